// Test helpers for the update-server client: the zt-update-server stand-in as
// a child process on a free loopback port, and a port that refuses
// connections. TraceCapture(DEBUG_ServerComm) captures the client's trace.
#ifndef ZT_TESTS_UPDATE_SERVER_STAND_IN_H
#define ZT_TESTS_UPDATE_SERVER_STAND_IN_H

#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include "platform_scratch.h"
#include "trace_capture.h"
#include "update_server_process.h"

// Starts zt-update-server on 127.0.0.1 port 0 with a scratch data directory
// (filled by the test through UpdateServerData) and a request log, reads the
// URL it prints, and stops it by PID when it goes.
class UpdateServerStandIn {
public:
    // extra: more command-line arguments (faults, --cert/--key). Throws
    // std::runtime_error when the server does not come up within 10 s.
    explicit UpdateServerStandIn(const std::vector<std::string>& extra = {});
    ~UpdateServerStandIn();
    UpdateServerStandIn(const UpdateServerStandIn&) = delete;
    UpdateServerStandIn& operator=(const UpdateServerStandIn&) = delete;

    const std::string& url() const { return process_->url(); }  // http(s)://127.0.0.1:PORT/cgi/u
    int port() const { return process_->port(); }
    const std::string& dir() const { return data_; }
    // Request lines logged so far ("GET /cgi/u?op=hi&rv=2&").
    std::vector<std::string> Requests() const;
    // The whole request log, complaints about the faults file included.
    std::string LogText() const;
    // Replaces DIR/faults (read by the server on every request).
    void SetFaults(const std::string& text) const;
    // SIGTERM, then waits (SIGKILL after 5 s). Returns the exit status, or -1.
    int Stop();

private:
    ScratchDir scratch_;
    std::string data_;
    std::string log_;
    std::unique_ptr<UpdateServerProcess> process_;
};

// Runs zt-update-server to completion (killed by PID after timeout_ms).
ProcessResult RunUpdateServer(const std::vector<std::string>& args, int timeout_ms = 10000);

// The path of the stand-in program, next to the running test program.
std::string UpdateServerProgram();

// A loopback port that refuses connections: bound (so nobody else can take
// it) but not listening, for as long as the object lives.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort();
    ~RefusingLoopbackPort();
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

#endif
