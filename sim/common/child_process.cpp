/*
 * Runs child programs with posix_spawn and supervises them until a deadline. ChildProcess_Start
 * turns a ChildCommand into spawn file actions and attributes, then closes the descriptors it was
 * handed. ChildProcess_Wait polls with a non-blocking wait4, sleeping on a process descriptor when
 * one can be opened, and kills and reaps the child at the deadline; Stop and Collect both finish
 * through it. Collect drains two descriptors with poll before waiting, and ReadLine reads one
 * descriptor until a newline. Deadlines are steady-clock time points, turned into poll timeouts by
 * sMillisecondsLeft.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

// Gives the milliseconds left to the deadline, clamped to 0 through 2^30 so it fits poll's int
// timeout; a passed deadline gives 0.
int sMillisecondsLeft(ChildClock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Our environment with the extra entries added or put in place of ours.
std::vector<std::string> sEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    // An entry is dropped when its name and '=' match the start of an extra entry, so an extra
    // "PATH=/x" takes the place of our PATH; extra entries are appended after the kept ones.
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into texts, which must outlive them and stay unchanged; the trailing null
// ends the list, as argv and envp require.
std::vector<char*> sPointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor is duplicated onto the target; a path is opened in the child, read-only for
// standard input and otherwise created and truncated with mode 0644; with neither, the child
// inherits ours.
void sAddStream(posix_spawn_file_actions_t* actions, const ChildStream& stream, int target)
{
    if (stream.fd >= 0)
        posix_spawn_file_actions_adddup2(actions, stream.fd, target);
    else if (!stream.path.empty())
        posix_spawn_file_actions_addopen(actions, target, stream.path.c_str(),
                                         target == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// One descriptor may serve more than one stream, such as both out and err, so distinct values are
// collected to close each only once.
void sCloseHandedOver(const ChildCommand& command)
{
    std::vector<int> fds;
    for (const ChildStream* s : {&command.in, &command.out, &command.err})
        if (s->fd >= 0 && std::find(fds.begin(), fds.end(), s->fd) == fds.end())
            fds.push_back(s->fd);
    for (int fd : fds)
        close(fd);
}

}  // namespace

pid_t ChildProcess_Start(const ChildCommand& command, std::string* error)
{
    // Handed-over descriptors are closed even on this early exit, so Start takes them over in
    // every case.
    if (command.argv.empty()) {
        sCloseHandedOver(command);
        if (error)
            *error = "no program to run";
        errno = EINVAL;
        return -1;
    }
    // Copied because posix_spawn takes non-const char pointers.
    std::vector<std::string> argv_texts = command.argv;
    std::vector<char*> argv = sPointers(argv_texts);
    std::vector<std::string> env_texts;
    std::vector<char*> env;
    // Without extra entries, the child gets environ unchanged.
    if (!command.extra_env.empty()) {
        env_texts = sEnvironment(command.extra_env);
        env = sPointers(env_texts);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    sAddStream(&actions, command.in, STDIN_FILENO);
    sAddStream(&actions, command.out, STDOUT_FILENO);
    sAddStream(&actions, command.err, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = 0;
    if (command.signal_mask) {
        posix_spawnattr_setsigmask(&attributes, &*command.signal_mask);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    if (!command.default_signals.empty()) {
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : command.default_signals)
            sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    char** envp = env.empty() ? environ : env.data();
    // posix_spawn returns an error number instead of setting errno, so rc is copied into errno
    // below.
    int rc = command.search_path ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp)
                                 : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // By now the child holds its own duplicates, so our copies are closed; a pipe write end left
    // open here would keep a reader from ever seeing end of file.
    sCloseHandedOver(command);
    if (rc != 0) {
        if (error)
            *error = "cannot start " + command.argv[0] + ": " + strerror(rc);
        errno = rc;
        return -1;
    }
    return pid;
}

sigset_t ChildProcess_MaskWithout(const sigset_t& unblock)
{
    sigset_t mask;
    // Starts from the calling thread's current mask and removes only the signals listed in
    // unblock.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&unblock, sig) == 1)
            sigdelset(&mask, sig);
    return mask;
}

bool ChildProcess_ProgramFailed(int err)
{
    // Only a lack of processes or memory counts against the system; every other error, ENOENT or
    // EACCES for instance, counts against the program.
    return err != EAGAIN && err != ENOMEM;
}

int ChildProcess_Wait(pid_t pid, ChildClock::time_point deadline, bool* timed_out, struct rusage* usage)
{
    if (pid <= 0)  // never a process group, never every process
        return -1;
    // A process descriptor becomes readable when the child ends, so the wait
    // neither sleeps past the end nor spins; without one, poll briefly.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    int result = -1;
    for (;;) {
        // Non-blocking, so the deadline can be checked between attempts; a normal exit gives its
        // status and a death by signal gives -1.
        pid_t r = wait4(pid, &status, WNOHANG, usage);
        if (r == pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        // Any other error, such as no such child, ends the wait with -1.
        if (r < 0 && errno != EINTR)
            break;
        if (ChildClock::now() >= deadline) {
            if (timed_out)
                *timed_out = true;
            // After SIGKILL the blocking reap returns promptly and keeps the child from lingering
            // as a zombie; result stays -1.
            kill(pid, SIGKILL);
            while (wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
            }
            break;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // Waits at least 1 ms so that a deadline less than a millisecond away does not spin on
            // zero timeouts.
            poll(&p, 1, std::max(1, sMillisecondsLeft(deadline)));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    return result;
}

int ChildProcess_Stop(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return -1;
    // If the child is still running when the grace period ends, ChildProcess_Wait kills it with
    // SIGKILL.
    kill(pid, SIGTERM);
    return ChildProcess_Wait(pid, ChildClock::now() + grace);
}

ProcessResult ChildProcess_Collect(pid_t pid, int out_fd, int err_fd, ChildClock::time_point deadline)
{
    ProcessResult result;
    // poll ignores entries whose descriptor is negative, so passing -1 leaves that stream out; the
    // loop ends once both entries are -1.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int left = sMillisecondsLeft(deadline);
        if (left <= 0) {
            // The wait below has the same deadline, which has passed, so it reaps the killed child
            // at once.
            result.timed_out = true;
            if (pid > 0)
                kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, left);
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; ready > 0 && i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so a closed writer shows up as a read that returns
            // 0 or an error.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // A terminal whose other side is closed reads as EIO.
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    // Descriptors still open after a timeout or a poll error are closed here, so Collect always
    // disposes of both.
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    bool killed = false;
    // With the same deadline, a child that closed its streams but keeps running is killed when the
    // deadline passes.
    result.exit_status = ChildProcess_Wait(pid, deadline, &killed);
    result.timed_out = result.timed_out || killed;
    return result;
}

std::string ChildProcess_ReadLine(int fd, ChildClock::time_point deadline)
{
    std::string text;
    // Stops once a newline appears anywhere in the text, so more than one line may be returned; a
    // timeout or end of file returns whatever was read, possibly nothing.
    while (text.find('\n') == std::string::npos) {
        int left = sMillisecondsLeft(deadline);
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}
