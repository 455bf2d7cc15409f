#include "update_server_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "update_server_data.h"

// Test programs and stand-ins land in the same bin directory.
std::string UpdateServerProgram()
{
    std::error_code ec;
    // When the link cannot be read, self is empty and the result is the bare program name.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "zt-update-server").string();
}

// data_ and log_ are built from scratch_, which is declared before them and so constructed first.
UpdateServerStandIn::UpdateServerStandIn(const std::vector<std::string>& extra)
    : data_(scratch_ / "data"), log_(scratch_ / "requests.log")
{
    std::filesystem::create_directories(data_);
    process_ = std::make_unique<UpdateServerProcess>(UpdateServerProgram(), data_, log_, extra,
                                                     scratch_ / "stderr.txt");
}

UpdateServerStandIn::~UpdateServerStandIn() { Stop(); }

int UpdateServerStandIn::Stop() { return process_->Stop(); }

std::vector<std::string> UpdateServerStandIn::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream in(LogText());
    std::string line;
    // rfind from position 0 matches only at the start, so only lines beginning with "GET " are
    // kept.
    while (std::getline(in, line))
        if (line.rfind("GET ", 0) == 0)
            lines.push_back(line);
    return lines;
}

// When ReadWholeFile gives no value, the log reads as empty text.
std::string UpdateServerStandIn::LogText() const { return UpdateServerData::ReadWholeFile(log_).value_or(""); }

void UpdateServerStandIn::SetFaults(const std::string& text) const { UpdateServerData::WriteFaults(data_, text); }

ProcessResult RunUpdateServer(const std::vector<std::string>& args, int timeout_ms)
{
    return RunProgram(UpdateServerProgram(), args, {}, timeout_ms);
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
    // Port 0 takes a free loopback port, read back by getsockname. Because listen is never called,
    // connects to it are refused.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        throw std::runtime_error("bind failed");
    }
    port_ = ntohs(addr.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() { close(fd_); }
