// Runs a program as a child process with its standard output and standard
// error captured through pipes.
#ifndef ZT_TESTS_CLI_PROCESS_H
#define ZT_TESTS_CLI_PROCESS_H

#include <string>
#include <vector>

#include "child_process.h"

// Runs the program at path with the arguments. extra_env entries
// ("NAME=value") are added to (or replace in) the environment. The child is
// killed (by its PID) after timeout_ms.
ProcessResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env = {}, int timeout_ms = 10000);

// The contents of a file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

#endif
