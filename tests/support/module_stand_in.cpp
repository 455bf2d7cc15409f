/*
 * Runs zt-module as a child process and learns where it listens from the first line it prints:
 * "listening on HOST:PORT" for TCP, "pty PATH" for a pseudo-terminal. Its packet log, faults file
 * and stderr live in the object's scratch directory. LogText reads the log, SetFaults replaces the
 * faults file while the child runs, and Stop ends the child once, whether called by the destructor
 * or by a test.
 */
#include "module_stand_in.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"

std::string ModuleProgram()
{
    std::error_code ec;
    // When /proc/self/exe cannot be read the path is empty and the result is the bare name
    // zt-module; otherwise e.g. /b/tests/unit gives /b/tests/zt-module.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "zt-module").string();
}

ModuleStandIn::ModuleStandIn(Transport transport, const std::vector<std::string>& extra)
{
    ChildCommand command;
    command.argv = {ModuleProgram()};
    // Port 0 leaves the choice of port to the child; the real one comes back in its first line.
    if (transport == kTcp)
        command.argv.insert(command.argv.end(), {"--tcp", "0"});
    else
        command.argv.push_back("--pty");
    command.argv.insert(command.argv.end(), {"--log", scratch_ / "packets.log", "--faults", scratch_ / "faults"});
    command.argv.insert(command.argv.end(), extra.begin(), extra.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    command.out = ChildStream::Fd(fds[1]);
    command.err = ChildStream::File(scratch_ / "stderr.txt");
    std::string error;
    pid_ = ChildProcess_Start(command, &error);
    if (pid_ < 0) {
        close(fds[0]);
        throw std::runtime_error(error);
    }
    std::string line = ChildProcess_ReadLine(fds[0], ChildClock::now() + std::chrono::seconds(10));
    close(fds[0]);
    size_t end = line.find('\n');
    if (end != std::string::npos)
        line.resize(end);
    const std::string tcp = "listening on ", pty = "pty ";
    size_t colon = line.rfind(':');
    if (transport == kTcp && line.rfind(tcp, 0) == 0 && colon != std::string::npos) {
        address_ = line.substr(tcp.size(), colon - tcp.size());
        port_ = atoi(line.c_str() + colon + 1);
    } else if (transport == kPty && line.rfind(pty, 0) == 0) {
        pty_ = line.substr(pty.size());
    } else {
        // The destructor does not run when the constructor throws, so the child is stopped here
        // before its stderr is read into the message.
        Stop();
        std::ifstream err(scratch_ / "stderr.txt");
        std::stringstream text;
        text << err.rdbuf();
        throw std::runtime_error("zt-module did not start: [" + line + "] " + text.str());
    }
}

ModuleStandIn::~ModuleStandIn() { Stop(); }

int ModuleStandIn::Stop()
{
    // Returns -1 when already stopped, so later calls, including the destructor's, do nothing.
    if (pid_ < 0)
        return -1;
    int status = ChildProcess_Stop(pid_, std::chrono::seconds(5));
    pid_ = -1;
    return status;
}

std::string ModuleStandIn::LogText() const
{
    std::ifstream in(scratch_ / "packets.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void ModuleStandIn::SetFaults(const std::string& text) const
{
    std::string tmp = scratch_ / "faults.tmp";
    std::ofstream(tmp) << text;
    // Writing a side file and renaming it over faults means the child sees either the old or the
    // new file, never a half-written one; the temporary stream is closed, and so flushed, before
    // the rename.
    std::filesystem::rename(tmp, scratch_ / "faults");
}
