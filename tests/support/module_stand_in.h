// The zt-module stand-in as a child process for tests: a virtual module on
// a loopback TCP port or on a pseudo-terminal, its packet log in a scratch
// file, stopped by its PID.
//
//   ModuleStandIn module(ModuleStandIn::kTcp, {"--serial", "40F5849A", "--heartbeat", "0"});
//   aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port());   // or RawConnect(module.port())
//   ModuleStandIn serial(ModuleStandIn::kPty);                   // serial.pty() is the port to open
#ifndef ZT_TESTS_MODULE_STAND_IN_H
#define ZT_TESTS_MODULE_STAND_IN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform_scratch.h"

class ModuleStandIn {
public:
    enum Transport { kTcp, kPty };
    // Starts `zt-module --tcp 0` or `--pty` with the extra arguments and
    // --log in a scratch directory. Throws std::runtime_error when it does
    // not come up within 10 s.
    explicit ModuleStandIn(Transport transport, const std::vector<std::string>& extra = {});
    ~ModuleStandIn();
    ModuleStandIn(const ModuleStandIn&) = delete;
    ModuleStandIn& operator=(const ModuleStandIn&) = delete;

    int port() const { return port_; }                // TCP
    const std::string& address() const { return address_; }  // TCP: where it listens
    const std::string& pty() const { return pty_; }   // pty slave path
    std::string LogText() const;                      // the packet log so far
    std::string Scratch(const std::string& name) const { return scratch_ / name; }
    // Replaces the faults file (given to the stand-in as --faults).
    void SetFaults(const std::string& text) const;
    // SIGTERM, then waits (SIGKILL after 5 s). Returns the exit status, or -1.
    int Stop();

private:
    ScratchDir scratch_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string address_;
    std::string pty_;
};

// The path of zt-module, next to the running test program.
std::string ModuleProgram();

#endif
