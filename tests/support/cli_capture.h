// A console display whose two streams are temporary files, and the captured
// diagnostic log, for tests of the command line and the listings.
#ifndef ZT_TESTS_CLI_CAPTURE_H
#define ZT_TESTS_CLI_CAPTURE_H

#include <cstdio>
#include <string>

#include "CLI_Display.h"

class CapturedDisplay {
public:
    CapturedDisplay();
    ~CapturedDisplay();
    CapturedDisplay(const CapturedDisplay&) = delete;
    CapturedDisplay& operator=(const CapturedDisplay&) = delete;

    CLI_Display& display() { return *display_; }
    // Everything written so far to the information and error streams.
    std::string Out() const { return Contents(out_); }
    std::string Err() const { return Contents(err_); }

private:
    static std::string Contents(FILE* file);
    FILE* out_;
    FILE* err_;
    CLI_Display* display_;
};

// Sends the diagnostic log to a temporary file with every package off, and
// restores the previous output (all packages off) when it goes.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string Text() const;

private:
    FILE* file_;
    FILE* previous_;
};

#endif
