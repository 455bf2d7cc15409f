#include "e2e_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

// Spawns the program with the given write ends as standard output and
// standard error (they may be the same) and collects what arrives on the
// read ends until both are closed on the child's side, or until the time-out.
ProcessResult Run(const std::string& path, const std::vector<std::string>& args, Channel& out, Channel* err,
                  int timeout_ms)
{
    ProcessResult result;
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err ? err->write_fd : out.write_fd, STDERR_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CloseFd(out.write_fd);
    if (err)
        CloseFd(err->write_fd);
    if (spawned != 0) {
        CloseFd(out.read_fd);
        if (err)
            CloseFd(err->read_fd);
        result.err = std::string("spawn failed: ") + strerror(spawned);
        return result;
    }

    pollfd fds[2] = {{out.read_fd, POLLIN, 0}, {err ? err->read_fd : -1, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A terminal whose other side is closed reads as EIO.
                fds[i].fd = -1;
            }
        }
    }
    CloseFd(out.read_fd);
    if (err)
        CloseFd(err->read_fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    return result;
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
