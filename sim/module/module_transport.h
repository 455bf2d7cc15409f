// The virtual module on real transports: a TCP listener on loopback and a
// pseudo-terminal. Each runs one loop on the calling thread until its stop
// descriptor becomes readable (StopPipe::Trigger, or a signal handler writing
// to it). The module may be looked at from other threads through
// WithModule, which holds the loop's lock.
#ifndef ZT_SIM_MODULE_TRANSPORT_H
#define ZT_SIM_MODULE_TRANSPORT_H

#include <functional>
#include <mutex>
#include <string>

#include "pty_port.h"
#include "virtual_module.h"

namespace ztmod {

class StopPipe {
public:
    StopPipe();
    ~StopPipe();
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;
    int read_fd() const { return fds_[0]; }
    // Safe in signal handlers.
    void Trigger() const;

private:
    int fds_[2] = {-1, -1};
};

class ModuleTransport {
public:
    explicit ModuleTransport(VirtualModule& module) : vm_(module) {}
    virtual ~ModuleTransport() = default;
    virtual void Run(int stop_fd) = 0;
    void WithModule(const std::function<void(VirtualModule&)>& f)
    {
        std::lock_guard<std::mutex> hold(lock_);
        f(vm_);
    }

protected:
    // Sends what is due and runs the module's timers; returns false when the
    // write failed.
    bool Pump(int fd, Clock::time_point now);
    int WaitMs(Clock::time_point now, int cap_ms) const;

    VirtualModule& vm_;
    std::mutex lock_;
};

// One host connection at a time on 127.0.0.1; a new connection replaces the
// old. While the module's link is down the listener is closed (connections
// are refused) and the connection is reset.
class TcpModuleServer : public ModuleTransport {
public:
    using ModuleTransport::ModuleTransport;
    ~TcpModuleServer() override;
    // Returns an error text, empty when listening. The address is a local
    // IPv4 address ("127.0.0.1" unless inside a private network namespace).
    std::string Listen(int port, const std::string& address = "127.0.0.1");
    int port() const { return port_; }
    void Run(int stop_fd) override;

private:
    bool Reopen();
    int BoundSocket();
    void StopListening();
    void Drop(Clock::time_point now, const char* why);
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int reserve_fd_ = -1;  // the port, bound but not listening, while the module is down
    int port_ = 0;
    uint32_t address_ = 0;  // network order
};

// A pseudo-terminal: the host opens the slave (path()) as a serial port.
// While the module's link is down what the host sends is thrown away.
class PtyModule : public ModuleTransport {
public:
    using ModuleTransport::ModuleTransport;
    ~PtyModule() override;
    // Returns an error text, empty when the pty is ready. A non-empty link
    // is made a symbolic link to the slave (replacing an old link).
    std::string Open(const std::string& link = "");
    const std::string& path() const { return port_.path; }
    void Run(int stop_fd) override;

private:
    PtyPort port_;  // its slave kept open so the master never sees a hang-up
};

}  // namespace ztmod

#endif
