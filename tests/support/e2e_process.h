// Program runs for the end-to-end tests, beyond the plain two-pipe run of
// cli_process.h: standard output on a terminal, and both streams on one pipe
// so that the order of lines across them can be checked.
#ifndef ZT_TESTS_E2E_PROCESS_H
#define ZT_TESTS_E2E_PROCESS_H

#include <string>
#include <vector>

#include "cli_process.h"

// Standard output on a pseudo-terminal in raw mode (bytes arrive exactly as
// written, "\n" is not turned into "\r\n"), standard error on a pipe,
// standard input from /dev/null. The child is killed (by its PID) after
// timeout_ms.
ProcessResult RunProgramOnTerminal(const std::string& path, const std::vector<std::string>& args,
                                   int timeout_ms = 10000);

// Standard output and standard error on one pipe: `out` holds everything in
// the order it was written, `err` stays empty.
ProcessResult RunProgramInterleaved(const std::string& path, const std::vector<std::string>& args,
                                    int timeout_ms = 10000);

#endif
