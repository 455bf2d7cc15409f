// The boot-ROM stand-in on its own: its command line, and its answers to raw
// bytes written to its pty (no ISP client involved).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "lpc_isp_stand_in.h"

namespace {

ProcessResult sRunStandIn(const std::vector<std::string>& args)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {};
    ChildCommand command;
    command.argv = {std::string(ZT_BIN_DIR) + "/zt-lpc-isp"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.out = ChildStream::Fd(out[1]);
    command.err = ChildStream::Fd(err[1]);
    std::string error;
    pid_t pid = ChildProcess_Start(command, &error);
    if (pid < 0) {
        ADD_FAILURE() << error;
        return {};
    }
    return ChildProcess_Collect(pid, out[0], err[0], ChildClock::now() + std::chrono::seconds(10));
}

// The host's end of the stand-in's port, raw.
class HostPort {
public:
    explicit HostPort(const std::string& path)
    {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << path;
        struct termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~HostPort()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Sends the bytes and returns what came back until `ending` was seen (or
    // half a second passed).
    std::string Ask(const std::string& bytes, const std::string& ending)
    {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (got.size() < ending.size() || got.compare(got.size() - ending.size(), ending.size(), ending) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                break;
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buffer[512];
                ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, static_cast<size_t>(n));
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

}  // namespace

TEST(LpcIspStandIn, HelpAndBadOptions)
{
    ProcessResult help = sRunStandIn({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: zt-lpc-isp"), std::string::npos);
    EXPECT_NE(help.out.find("--babble"), std::string::npos);

    const std::vector<std::vector<std::string>> bad = {
        {"--frobnicate"}, {"--status", "P"}, {"--status", "p=1"}, {"--serial", "1,2,3"},
        {"--noise", "\\q"}, {"--resend"},  {"--boot-version", "8"}, {"--load", "/nonexistent/flash.bin"},
        {"--serial-words", "4"}, {"--garble-serial", "0"}, {"--garble-serial", "5"},
    };
    for (const auto& args : bad) {
        ProcessResult run = sRunStandIn(args);
        EXPECT_NE(run.exit_status, 0) << args[0];
        EXPECT_NE(run.err.find("zt-lpc-isp: "), std::string::npos) << args[0];
    }
}

TEST(LpcIspStandIn, SynchronisesAndAnswersLikeTheChip)
{
    LpcIspStandIn chip;
    ASSERT_FALSE(chip.Port().empty());
    HostPort host(chip.Port());
    EXPECT_EQ(host.Ask("?", "\r\n"), "Synchronized\r\n");
    EXPECT_EQ(host.Ask("Synchronized\r\n", "OK\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(host.Ask("12000\r\n", "OK\r\n"), "12000\r\nOK\r\n");
    struct Case {
        std::string sent, answer;
    } cases[] = {
        {"J\r\n", "J\r\n0\r\n637615927\r\n"},
        {"X 1\r\n", "X 1\r\n1\r\n"},                // unknown command
        {"P 1\r\n", "P 1\r\n12\r\n"},               // too few arguments
        {"P 5 4\r\n", "P 5 4\r\n7\r\n"},            // reversed range
        {"E 0 0\r\n", "E 0 0\r\n15\r\n"},           // locked
        {"U 1852\r\n", "U 1852\r\n16\r\n"},
        {"U 23130\r\n", "U 23130\r\n0\r\n"},
        {"E 0 0\r\n", "E 0 0\r\n9\r\n"},            // not prepared
        {"I 0 29\r\n", "I 0 29\r\n0\r\n"},          // blank
        {"C 256 268435456 100\r\n", "C 256 268435456 100\r\n6\r\n"},
        {"C 128 268435456 256\r\n", "C 128 268435456 256\r\n3\r\n"},
        {"M 0 268435456 4\r\n", "M 0 268435456 4\r\n10\r\n0\r\n"},  // erased flash against zeroed RAM
        {"B 1234 1\r\n", "B 1234 1\r\n17\r\n"},
        {"B 9600 3\r\n", "B 9600 3\r\n18\r\n"},
        {"G 0 A\r\n", "G 0 A\r\n12\r\n"},
        {"A 0\r", "A 0\r0\r\n"},                    // CR alone ends a line too
        {"K\r\n", "0\r\n8\r\n4\r\n"},               // no echo any more
    };
    for (const Case& c : cases)
        EXPECT_EQ(host.Ask(c.sent, c.answer), c.answer) << c.sent;
}

TEST(LpcIspStandIn, LoadedFlashIsReadAndDumped)
{
    LpcIspStandIn writer;
    const std::string image = writer.ScratchFile("load.bin");
    std::ofstream(image, std::ios::binary) << "abcdefgh";
    LpcIspStandIn chip({"--synced", "--load", image});
    ASSERT_FALSE(chip.Port().empty());
    HostPort host(chip.Port());
    // "abc" "def" "gh\0": 8 bytes on one line, then the checksum.
    EXPECT_EQ(host.Ask("R 0 8\r\n", "804\r\n"), "R 0 8\r\n0\r\n(86)C9&5F9V@`\r\n804\r\n");
    EXPECT_EQ(host.Ask("OK\r\n", "OK\r\n"), "OK\r\n");
    std::vector<uint8_t> flash = chip.StopAndDumpFlash();
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_EQ(std::string(flash.begin(), flash.begin() + 8), "abcdefgh");
    EXPECT_EQ(flash[8], 0xFF);
}

// Paced, the line carries one character per 87 us (115200 baud, 8N1) and one
// direction at a time, also for what the host sends in one burst: the OK
// after twenty data lines written at once comes no sooner than every
// character of the exchange before it could have crossed the line. (An
// answer is written as it starts on the line, so the OK itself is read
// before its own four characters could have crossed.)
TEST(LpcIspStandIn, PaceHoldsTheHostsBytesToTheLineRateToo)
{
    const std::string line = "M" + std::string(60, '`') + "\r\n";  // 45 zero bytes
    std::string burst;
    for (int i = 0; i < 20; ++i)
        burst += line;
    burst += "0\r\n";  // their checksum
    // Characters on the line from the write command on, up to the OK: the
    // command, its status and the burst.
    const size_t characters = std::string("W 268435456 900\r\n").size() + 3 + burst.size();
    const double floor_ms = characters * 1000.0 / 11520.0;

    {
        LpcIspStandIn chip({"--synced", "--pace"});
        ASSERT_FALSE(chip.Port().empty());
        HostPort host(chip.Port());
        ASSERT_EQ(host.Ask("A 0\r\n", "0\r\n"), "A 0\r\n0\r\n");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(host.Ask("W 268435456 900\r\n", "0\r\n"), "0\r\n");
        ASSERT_EQ(host.Ask(burst, "OK\r\n"), "OK\r\n");
        const double elapsed_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(elapsed_ms, floor_ms);
        chip.StopAndDumpFlash();
        // "A 0\r\n" and its echo and status are 5 + 8 more.
        EXPECT_EQ(chip.CountInLog("line: " + std::to_string(5 + 17 + burst.size()) + " bytes received, " +
                                  std::to_string(8 + 3 + 4) + " bytes sent"),
                  1)
            << chip.Log();
    }
}
