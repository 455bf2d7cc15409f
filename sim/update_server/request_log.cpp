/*
 * Open chooses between an appended file and standard error. Line writes one line under a mutex and
 * flushes it. The destructor closes only a file that Open opened.
 */
#include "request_log.h"

bool RequestLog::Open(const std::string& path)
{
    if (path.empty())
        return true;
    FILE* fh = fopen(path.c_str(), "a");
    if (!fh)
        return false;
    fh_ = fh;
    return true;
}

RequestLog::~RequestLog()
{
    if (fh_ != stderr)
        fclose(fh_);
}

void RequestLog::Line(const std::string& text)
{
    std::lock_guard<std::mutex> hold(lock_);
    fprintf(fh_, "%s\n", text.c_str());
    fflush(fh_);
}
