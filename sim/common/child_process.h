// Programs run as child processes by tests, benchmarks and tools: the
// argument and environment lists, where the child's standard streams go, a
// wait that kills the child (by its PID) at a deadline, and reading what it
// writes through pipes or a terminal.
//
//   ChildCommand command;
//   command.argv = {"/path/to/program", "--flag"};
//   command.out = ChildStream::Fd(pipe_write_end);   // closed here once handed over
//   command.err = ChildStream::File("/dev/null");
//   pid_t pid = ChildProcess_Start(command, &error);
//   ProcessResult result = ChildProcess_Collect(pid, pipe_read_end, -1, deadline);
#ifndef ZT_SIM_CHILD_PROCESS_H
#define ZT_SIM_CHILD_PROCESS_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using ChildClock = std::chrono::steady_clock;

// One of the child's standard streams: a descriptor of ours handed over, a
// file opened for it, or (neither) the parent's own.
struct ChildStream {
    int fd = -1;
    std::string path;  // read-only for standard input; else written, created and truncated

    static ChildStream Fd(int fd) { return {fd, ""}; }
    static ChildStream File(const std::string& path) { return {-1, path}; }
};

struct ChildCommand {
    std::vector<std::string> argv;       // argv[0]: the program's path
    std::vector<std::string> extra_env;  // "NAME=value": added to, or replacing in, our environment
    bool search_path = false;            // look argv[0] up on PATH
    std::optional<sigset_t> signal_mask; // the child's signal mask; none: the caller's
    std::vector<int> default_signals;    // signals set back to their default action (ones we ignore)
    ChildStream in, out, err;
};

struct ProcessResult {
    int exit_status = -1;  // -1 when the child did not exit normally (or was killed)
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Starts the child. Descriptors handed over in the streams are closed here,
// whether or not the child started. Returns its PID, or -1 with the reason
// in *error and errno set to its code.
pid_t ChildProcess_Start(const ChildCommand& command, std::string* error);

// The calling thread's signal mask without the signals in `unblock`: the
// mask for a child of a program that blocks signals to wait for them.
sigset_t ChildProcess_MaskWithout(const sigset_t& unblock);

// Whether a start that failed with this errno failed for the program (it
// cannot run: not found, not executable; a shell's status 127) rather than
// for want of a process.
bool ChildProcess_ProgramFailed(int err);

// Waits for the child to end. When it is still running at the deadline it is
// killed by its PID (SIGKILL) and reaped, and *timed_out is set. Returns the
// exit status, or -1 when it did not exit normally. `usage`, when given,
// receives the child's resource use (ru_maxrss: its peak resident memory).
int ChildProcess_Wait(pid_t pid, ChildClock::time_point deadline, bool* timed_out = nullptr,
                      struct rusage* usage = nullptr);

// SIGTERM, then ChildProcess_Wait for at most `grace`.
int ChildProcess_Stop(pid_t pid, std::chrono::milliseconds grace);

// Reads what the child writes on out_fd and err_fd (-1: none) until it has
// closed both (a terminal whose other side is closed counts as closed), then
// waits for it; a child still running at the deadline is killed. Closes both
// descriptors.
ProcessResult ChildProcess_Collect(pid_t pid, int out_fd, int err_fd, ChildClock::time_point deadline);

// Reads from fd until a whole line has come, the writer closes it, or the
// deadline passes. Returns everything read (which may go past the line).
std::string ChildProcess_ReadLine(int fd, ChildClock::time_point deadline);

#endif
