// A benchmark's helper program, started with pipes on its standard input and
// output: the benchmark reads its result lines and ends it when done.
#ifndef ZT_BENCH_CHILD_H
#define ZT_BENCH_CHILD_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "aDirectory.h"
#include "child_process.h"

struct BenchChild {
    pid_t pid = -1;
    int in = -1;   // the child's standard input (writing end)
    int out = -1;  // the child's standard output (reading end)
};

// Starts argv with env added to the environment; pid -1 when it could not.
inline BenchChild BenchChild_Start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    BenchChild p;
    int i[2], o[2];
    if (pipe2(i, O_CLOEXEC) != 0)
        return p;
    if (pipe2(o, O_CLOEXEC) != 0) {
        close(i[0]);
        close(i[1]);
        return p;
    }
    ChildCommand c;
    c.argv = argv;
    c.extra_env = env;
    c.in = ChildStream::Fd(i[0]);
    c.out = ChildStream::Fd(o[1]);
    std::string error;
    p.pid = ChildProcess_Start(c, &error);
    p.in = i[1];
    p.out = o[0];
    return p;
}

// The child's next output line, with its "\n"; empty after `seconds`.
inline std::string BenchChild_Line(const BenchChild& p, int seconds = 30)
{
    return ChildProcess_ReadLine(p.out, ChildClock::now() + std::chrono::seconds(seconds));
}

// This program's own path, for starting it again in a child role; empty
// when it cannot be read.
inline std::string BenchChild_Self()
{
    char self[4096];
    return aDirectory_ExecutableFilePath(self, sizeof self) == aErrNone ? self : "";
}

// Closes its input, stops it (up to 5 s) and closes its output.
inline void BenchChild_End(BenchChild& p)
{
    if (p.in >= 0)
        close(p.in);
    if (p.pid > 0)
        ChildProcess_Stop(p.pid, std::chrono::seconds(5));
    if (p.out >= 0)
        close(p.out);
    p = BenchChild{};
}

#endif
