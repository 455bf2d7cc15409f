// A console display whose two streams are temporary files, for tests of the
// command line and the listings (TraceCapture captures the trace).
#ifndef ZT_TESTS_CLI_CAPTURE_H
#define ZT_TESTS_CLI_CAPTURE_H

#include <cstdio>
#include <string>

#include "CLI_Display.h"
#include "trace_capture.h"

class CapturedDisplay {
public:
    CapturedDisplay();
    ~CapturedDisplay();
    CapturedDisplay(const CapturedDisplay&) = delete;
    CapturedDisplay& operator=(const CapturedDisplay&) = delete;

    CLI_Display& display() { return *display_; }
    // Everything written so far to the information and error streams.
    std::string Out() const { return TempFileText(out_); }
    std::string Err() const { return TempFileText(err_); }

private:
    FILE* out_;
    FILE* err_;
    CLI_Display* display_;
};

#endif
