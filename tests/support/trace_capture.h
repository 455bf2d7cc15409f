// The diagnostic trace captured in a temporary file, and the text of such a
// file.
#ifndef ZT_TESTS_TRACE_CAPTURE_H
#define ZT_TESTS_TRACE_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "Log.h"

// Sends the trace of the given packages (only those; 0 for none but package
// 0) to a temporary file while it lives, then puts the trace's output and
// packages back as they were.
class TraceCapture {
public:
    explicit TraceCapture(uint32_t packages);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything traced so far.
    std::string Text() const;

private:
    FILE* out_;
    FILE* savedOut_;
    uint32_t savedMask_;
};

// Everything written so far to a file opened for update (tmpfile()); leaves
// its position at the end, so writing carries on after what was read.
std::string TempFileText(FILE* file);

#endif
