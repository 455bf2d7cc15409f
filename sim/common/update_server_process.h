// The zt-update-server stand-in as a child process on a free loopback port,
// for tests and benchmarks: started with a data directory and a request log,
// its URL read from the first line it prints, stopped by its PID.
#ifndef ZT_SIM_UPDATE_SERVER_PROCESS_H
#define ZT_SIM_UPDATE_SERVER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

class UpdateServerProcess {
public:
    // Runs `program --port 0 --data DATA --log LOG` followed by extra, with
    // its standard error written to err_path ("": ours). Throws
    // std::runtime_error when it cannot start or names no URL within 10 s.
    UpdateServerProcess(const std::string& program, const std::string& data, const std::string& log,
                        const std::vector<std::string>& extra = {}, const std::string& err_path = "");
    ~UpdateServerProcess();
    UpdateServerProcess(const UpdateServerProcess&) = delete;
    UpdateServerProcess& operator=(const UpdateServerProcess&) = delete;

    const std::string& url() const { return url_; }  // http(s)://127.0.0.1:PORT/cgi/u
    int port() const { return port_; }
    // SIGTERM, then waits (SIGKILL after 5 s). Returns the exit status, or -1
    // (also when it was stopped before).
    int Stop();

private:
    std::string url_;
    int port_ = 0;
    pid_t pid_ = -1;
};

#endif
