/*
 * Runs the zt-lpc-isp program as a child for one test. It passes the flash dump path and any
 * options, sends the child's stdout into a pipe to learn its port from the first line, and sends
 * stderr to log.txt in the scratch directory. Log and CountInLog read that file while the child
 * runs, and StopAndDumpFlash stops the child before reading flash.bin. Stop is shared by the
 * failed start, the dump and the destructor.
 */
#include "lpc_isp_stand_in.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"

LpcIspStandIn::LpcIspStandIn(const std::vector<std::string>& options)
{
    int fds[2];
    // On failure pid_ stays -1, so the destructor's Stop does nothing.
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    ChildCommand command;
    command.argv = {std::string(ZT_BIN_DIR) + "/zt-lpc-isp", "-v", "--dump", scratch_ / "flash.bin"};
    command.argv.insert(command.argv.end(), options.begin(), options.end());
    command.out = ChildStream::Fd(fds[1]);
    command.err = ChildStream::File(scratch_ / "log.txt");
    std::string error;
    pid_ = ChildProcess_Start(command, &error);
    if (pid_ < 0) {
        close(fds[0]);
        ADD_FAILURE() << "zt-lpc-isp did not start: " << error;
        return;
    }
    // Waits at most 10 s for the first line; the read end is closed right after, since only that
    // line is used.
    std::string line = ChildProcess_ReadLine(fds[0], ChildClock::now() + std::chrono::seconds(10));
    close(fds[0]);
    size_t end = line.find('\n');
    // Accepts only a complete line that starts with /dev/; e.g. "/dev/pts/5\n" gives the port
    // "/dev/pts/5".
    if (end == std::string::npos || line.rfind("/dev/", 0) != 0) {
        ADD_FAILURE() << "zt-lpc-isp printed no port: [" << line << "]\n" << Log();
        Stop();
        return;
    }
    port_ = line.substr(0, end);
}

LpcIspStandIn::~LpcIspStandIn() { Stop(); }

void LpcIspStandIn::Stop()
{
    // pid_ is reset to -1 so a second call, as from the destructor after StopAndDumpFlash, does
    // nothing.
    if (pid_ > 0)
        ChildProcess_Stop(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

std::string LpcIspStandIn::Log() const
{
    std::ifstream in(scratch_ / "log.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int LpcIspStandIn::CountInLog(const std::string& text) const
{
    std::istringstream in(Log());
    std::string line;
    int count = 0;
    // Counts matching lines, not matches: a line holding the text twice adds one.
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            ++count;
    return count;
}

std::vector<uint8_t> LpcIspStandIn::StopAndDumpFlash()
{
    // The child is stopped first because the dump is written as it stops; a file that cannot be
    // opened gives an empty vector.
    Stop();
    std::ifstream in(scratch_ / "flash.bin", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
