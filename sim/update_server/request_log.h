// The stand-in's log: one line per request and per complaint, to a file or
// standard error, flushed at once so that tests can read it while it runs.
#ifndef ZT_SIM_REQUEST_LOG_H
#define ZT_SIM_REQUEST_LOG_H

#include <cstdio>
#include <mutex>
#include <string>

class RequestLog {
public:
    // Appends to path, or writes to standard error when path is empty.
    bool Open(const std::string& path);
    ~RequestLog();
    void Line(const std::string& text);

private:
    std::mutex lock_;
    FILE* fh_ = stderr;
};

#endif
