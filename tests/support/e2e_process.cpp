#include "e2e_process.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Both ends of a stream the child writes to: the end handed to the child
// and the end the parent reads.
struct Channel {
    int read_fd = -1;
    int write_fd = -1;
};

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool OpenPipe(Channel& channel)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    channel.read_fd = fds[0];
    channel.write_fd = fds[1];
    return true;
}

bool OpenRawTerminal(Channel& channel)
{
    if (openpty(&channel.read_fd, &channel.write_fd, nullptr, nullptr, nullptr) != 0)
        return false;
    fcntl(channel.read_fd, F_SETFD, FD_CLOEXEC);
    fcntl(channel.write_fd, F_SETFD, FD_CLOEXEC);
    termios mode;
    if (tcgetattr(channel.write_fd, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(channel.write_fd, TCSANOW, &mode);
    }
    return true;
}

// Runs the program with the given write ends as standard output and
// standard error (they may be the same) and collects what arrives on the
// read ends until both are closed on the child's side, or until the time-out.
ProcessResult Run(const std::string& path, const std::vector<std::string>& args, Channel& out, Channel* err,
                  int timeout_ms)
{
    ChildCommand command;
    command.argv = {path};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.in = ChildStream::File("/dev/null");
    command.out = ChildStream::Fd(out.write_fd);
    command.err = ChildStream::Fd(err ? err->write_fd : out.write_fd);
    std::string error;
    pid_t pid = ChildProcess_Start(command, &error);
    out.write_fd = -1;  // closed by ChildProcess_Start
    if (err)
        err->write_fd = -1;
    if (pid < 0) {
        CloseFd(out.read_fd);
        if (err)
            CloseFd(err->read_fd);
        ProcessResult result;
        result.err = error;
        return result;
    }
    return ChildProcess_Collect(pid, out.read_fd, err ? err->read_fd : -1,
                                ChildClock::now() + std::chrono::milliseconds(timeout_ms));
}

} // namespace

ProcessResult RunProgramOnTerminal(const std::string& path, const std::vector<std::string>& args, int timeout_ms)
{
    Channel out, err;
    if (!OpenRawTerminal(out))
        return ProcessResult{};
    if (!OpenPipe(err)) {
        CloseFd(out.read_fd);
        CloseFd(out.write_fd);
        return ProcessResult{};
    }
    return Run(path, args, out, &err, timeout_ms);
}

ProcessResult RunProgramInterleaved(const std::string& path, const std::vector<std::string>& args, int timeout_ms)
{
    Channel both;
    if (!OpenPipe(both))
        return ProcessResult{};
    return Run(path, args, both, nullptr, timeout_ms);
}
