// The LPC boot-ROM stand-in (zt-lpc-isp) run by a test: started with the
// given options (and -v), its pty path read from its first line, its log kept
// in a scratch file, and stopped (SIGTERM, by its PID) when the object goes.
#ifndef ZT_TESTS_LPC_ISP_STAND_IN_H
#define ZT_TESTS_LPC_ISP_STAND_IN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform_scratch.h"

class LpcIspStandIn {
public:
    // Starts zt-lpc-isp with the options; the test fails (and Port() is
    // empty) when it does not come up.
    explicit LpcIspStandIn(const std::vector<std::string>& options = {});
    ~LpcIspStandIn();
    LpcIspStandIn(const LpcIspStandIn&) = delete;
    LpcIspStandIn& operator=(const LpcIspStandIn&) = delete;

    const std::string& Port() const { return port_; }
    // Its log so far (every command, checksum exchange and fault).
    std::string Log() const;
    // Lines of the log that contain the text.
    int CountInLog(const std::string& text) const;
    // Stops it (writing the flash dump) and returns the 512 KiB of flash.
    std::vector<uint8_t> StopAndDumpFlash();
    // A file in the stand-in's scratch directory.
    std::string ScratchFile(const std::string& name) const { return scratch_ / name; }

private:
    void Stop();

    ScratchDir scratch_;
    pid_t pid_ = -1;
    std::string port_;
};

#endif
