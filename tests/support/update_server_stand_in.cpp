#include "update_server_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Log.h"
#include "update_server_data.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string sReadFile(const std::string& path)
{
    return UpdateServerData::ReadWholeFile(path).value_or("");
}

std::vector<char*> sArgv(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Waits for the child until the deadline; kills it (by PID) when it is still
// running then. Returns the exit status, or -1.
int sWaitFor(pid_t pid, Clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// Test programs and stand-ins land in the same bin directory.
std::string UpdateServerProgram()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "zt-update-server").string();
}

UpdateServerStandIn::UpdateServerStandIn(const std::vector<std::string>& extra)
    : data_(scratch_ / "data"), log_(scratch_ / "requests.log")
{
    std::filesystem::create_directories(data_);
    std::vector<std::string> words = {UpdateServerProgram(), "--port", "0", "--data", data_, "--log", log_};
    words.insert(words.end(), extra.begin(), extra.end());
    std::string err_path = scratch_ / "stderr.txt";

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = sArgv(words);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + words[0] + ": " + strerror(rc));
    }

    // The first line of standard output names the URL.
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0)
            break;
        char buffer[256];
        ssize_t n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    const std::string prefix = "listening on ";
    size_t colon = line.rfind(':');
    if (line.rfind(prefix, 0) != 0 || line.find('\n') == std::string::npos || colon == std::string::npos) {
        Stop();
        throw std::runtime_error("zt-update-server did not start: [" + line + "] " + sReadFile(err_path));
    }
    url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
    port_ = atoi(line.c_str() + colon + 1);
}

UpdateServerStandIn::~UpdateServerStandIn() { Stop(); }

int UpdateServerStandIn::Stop()
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = sWaitFor(pid_, Clock::now() + std::chrono::seconds(5));
    pid_ = -1;
    return status;
}

std::vector<std::string> UpdateServerStandIn::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream in(sReadFile(log_));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("GET ", 0) == 0)
            lines.push_back(line);
    return lines;
}

std::string UpdateServerStandIn::LogText() const { return sReadFile(log_); }

void UpdateServerStandIn::SetFaults(const std::string& text) const { UpdateServerData::WriteFaults(data_, text); }

StandInRun RunUpdateServer(const std::vector<std::string>& args, int timeout_ms)
{
    ScratchDir scratch;
    std::string out_path = scratch / "out.txt";
    std::string err_path = scratch / "err.txt";
    std::vector<std::string> words = {UpdateServerProgram()};
    words.insert(words.end(), args.begin(), args.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv = sArgv(words);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + words[0] + ": " + strerror(rc));
    StandInRun run;
    run.exit_status = sWaitFor(pid, Clock::now() + std::chrono::milliseconds(timeout_ms));
    run.out = sReadFile(out_path);
    run.err = sReadFile(err_path);
    return run;
}

RefusingLoopbackPort::RefusingLoopbackPort()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { close(fd_); }

ServerCommTrace::ServerCommTrace() : file_(tmpfile()), saved_out_(Log::fh), saved_mask_(Log::package_bitmask)
{
    if (!file_)
        throw std::runtime_error("tmpfile failed");
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(DEBUG_ServerComm);
    Log::SetOutput(file_);
}

ServerCommTrace::~ServerCommTrace()
{
    Log::SetOutput(saved_out_);
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(saved_mask_);
    fclose(file_);
}

std::string ServerCommTrace::Text() const
{
    fflush(file_);
    std::string text;
    rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0)
        text.append(buffer, n);
    fseek(file_, 0, SEEK_END);
    return text;
}
