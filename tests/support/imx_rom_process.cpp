#include "imx_rom_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"

bool ImxRomProcess::start(const std::vector<std::string>& options, std::string* error)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    ChildCommand c;
    c.argv = {std::string(ZT_BIN_DIR) + "/zt-imx-sdp", "--log", scratch_ / "rom.log"};
    c.argv.insert(c.argv.end(), options.begin(), options.end());
    c.out = ChildStream::Fd(fds[1]);
    pid_ = ChildProcess_Start(c, error);
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    out_ = fds[0];
    std::string line = ChildProcess_ReadLine(out_, ChildClock::now() + std::chrono::seconds(10));
    if (line.rfind("pty: ", 0) != 0) {
        *error = "no port line: " + line;
        return false;
    }
    port_ = line.substr(5);
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) port_.pop_back();
    return true;
}

ImxRomProcess::~ImxRomProcess()
{
    if (pid_ > 0) ChildProcess_Stop(pid_, std::chrono::seconds(5));
    if (out_ >= 0) close(out_);
}

std::vector<std::string> ImxRomProcess::log() const
{
    std::vector<std::string> lines;
    std::ifstream in(scratch_ / "rom.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

uint32_t ReadWord(SDPLoader_Interface& transport, uint32_t address)
{
    transport.writeData(SDPLoader::_create4ByteReadRegisterPacket(address));
    std::vector<uint8_t> reply;
    // The reply is decoded from offset 0 after a 100 ms read; a failed decode leaves word at 0,
    // and that 0 is returned once the test failure is recorded.
    transport.readData(reply, 100);
    uint32_t word = 0;
    EXPECT_TRUE(transport.getDataFromBuffer(reply, 0, word)) << reply.size() << " reply bytes";
    return word;
}
