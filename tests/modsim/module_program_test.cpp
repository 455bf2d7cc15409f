// zt-module as a program: its command line, a module on a pseudo-terminal
// opened as a serial port, a faults file changed while it runs, and the
// files it leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli_process.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "raw_packet_io.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

TEST(ModuleProgram, HelpAndBadCommandLines)
{
    ProcessResult help = RunProgram(ModuleProgram(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // `rfind` with start position 0 checks only for a match at the start, so the help text must
    // begin with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: zt-module", 0), 0u);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "name a transport"},
        {{"--tcp", "--pty"}, "only one of"},
        {{"--tcp", "70000"}, "bad port '70000'"},
        {{"--pty", "--serial", "XYZ"}, "bad serial number 'XYZ'"},
        {{"--pty", "--address", "3"}, "bad module address '3'"},
        {{"--pty", "--version", "1.2"}, "bad version '1.2'"},
        {{"--pty", "--loader-start", "sometimes"}, "bad loader start"},
        {{"--pty", "--fault", "explode"}, "unknown fault 'explode'"},
        {{"--pty", "--fault", "no-reply"}, "needs a request"},
        {{"--pty", "--fault", "stall:sum"}, "needs a value"},
        {{"--pty", "--fault", "no-reply:launch"}, "unknown request 'launch'"},
        {{"--pty", "--fault", "6/wrong-sum"}, "names no device"},
        {{"--pty", "--device", "2"}, "share the router's address"},
        {{"--pty", "--device", "6", "--device", "6"}, "two devices at one address"},
        {{"--pty", "--heartbeat", "50"}, "--heartbeat takes"},
        {{"--pty", "--name", std::string(33, 'n')}, "at most 32 bytes"},
        {{"--pty", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--pty", "--serial"}, "needs a value"},
        {{"--pty-link", "/tmp/x", "--tcp"}, "--pty-link goes with --pty"},
        {{"--tcp", "--interface", "10.1.2.3"}, "refusing to use 10.1.2.3 outside a private network namespace"},
        {{"--pty", "--discovery"}, "--discovery goes with --tcp"},
        {{"--pty", "--", "true"}, "goes with --usb"},
    };
    // Every bad command line must end with exit status 2 and put its message on standard error.
    for (const Case& c : cases) {
        ProcessResult r = RunProgram(ModuleProgram(), c.args);
        EXPECT_EQ(r.exit_status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "got: " << r.err;
    }
}

TEST(ModuleProgram, AModuleOnAPseudoTerminalAnswersLikeASerialPort)
{
    ModuleStandIn module(ModuleStandIn::kPty, {"--heartbeat", "0", "--serial", "1A2B3C4D", "--model", "14"});
    int fd = RawOpenSerial(module.pty());
    ASSERT_GE(fd, 0) << module.pty();
    RawPacketIO io(fd, true);
    ASSERT_TRUE(io.SendBytes({0xAD, 0x00, 0xAD, 0x00}));
    EXPECT_EQ(io.ReadBytes(1000ms, 4), (Bytes{0x02, 0x00, 0x02, 0x00}));
    // The serial number from `--serial` comes back big-endian in the query reply.
    EXPECT_EQ(io.Ask(0x02, {0x03, 0x49, 0x20}), (RawPacket{0x02, {0x03, 0x09, 0x00, 0x1A, 0x2B, 0x3C, 0x4D}}));
    EXPECT_EQ(io.Ask(0x02, {0x03, 0x48, 0x20}), (RawPacket{0x02, {0x03, 0x08, 0x00, 14}}));
    // Every byte value passes: an echo of all 256 values in 27-byte packets.
    for (int start = 0; start < 256; start += 27) {
        Bytes data{0x17};
        for (int v = start; v < std::min(256, start + 27); ++v)
            data.push_back(uint8_t(v));
        EXPECT_EQ(io.Ask(0x02, data), (RawPacket{0x02, data}));
    }
    std::string log = module.LogText();
    // Each log line gives the direction, the address, the length in brackets, the bytes in hex and
    // a decoded description.
    EXPECT_NE(log.find("host> 02 [3] 03 49 20   system get 9 serial-number"), std::string::npos) << log;
    EXPECT_NE(log.find(">host 02 [7] 03 09 00 1A 2B 3C 4D   system 9 = 0x1A2B3C4D serial-number"), std::string::npos);
    EXPECT_EQ(module.Stop(), 0);
}

TEST(ModuleProgram, TheFaultsFileIsReadAgainWhenItChanges)
{
    ModuleStandIn module(ModuleStandIn::kPty, {"--heartbeat", "0"});
    int fd = RawOpenSerial(module.pty());
    ASSERT_GE(fd, 0);
    RawPacketIO io(fd, true);
    const Bytes serial_request{0x03, 0x49, 0x20};
    EXPECT_TRUE(io.Ask(0x02, serial_request).has_value());
    // The running module rereads the file, and from then on only the serial-number get goes
    // unanswered.
    module.SetFaults("# the serial number goes unanswered\nno-reply:get:9\n");
    EXPECT_FALSE(io.Ask(0x02, serial_request, 300ms).has_value());
    EXPECT_TRUE(io.Ask(0x02, {0x03, 0x48, 0x20}).has_value()) << "other requests are answered";
    // The valid stall line takes effect even though the line after it is rejected and logged. The
    // 190 ms bound leaves 10 ms of slack under the 200 in the fault.
    module.SetFaults("stall:get:9=200\nbogus line\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(io.Ask(0x02, serial_request).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_NE(module.LogText().find("unknown fault 'bogus line'"), std::string::npos);
    std::filesystem::remove(module.Scratch("faults"));
    // The 150 ms limit is shorter than the stall, so an answer in time shows the removed file's
    // stall is no longer in force.
    EXPECT_TRUE(io.Ask(0x02, serial_request, 150ms).has_value()) << "a removed file takes its faults with it";
}

TEST(ModuleProgram, ATcpModuleSavesWhatItReceivedWhenStopped)
{
    ScratchDir scratch;
    std::string firmware = scratch / "fw.bin";
    ModuleStandIn module(ModuleStandIn::kTcp, {"--heartbeat", "0", "--save-firmware", firmware});
    int fd = RawConnect(module.port());
    ASSERT_GE(fd, 0);
    RawPacketIO io(fd, true);
    Bytes code{1, 2, 3, 4, 5};
    // A minimal upgrade exchange done by hand. The prepare reply carries block size 04 00 (1024),
    // the five data bytes are counted back as 5, and the write of 5 is acknowledged.
    EXPECT_TRUE(io.Ask(0x02, {0x5F, 0x00}).has_value());
    EXPECT_TRUE(io.Ask(0x02, {0x5F, 0x02}).has_value());
    EXPECT_EQ(io.Ask(0x02, {0x5F, 0x03, 0x00, 0, 0, 0, 0}), (RawPacket{0x02, {0x5F, 0x07, 0x00, 0x04, 0x00}}));
    EXPECT_EQ(io.Ask(0x02, {0x5F, 0x01, 1, 2, 3, 4, 5}), (RawPacket{0x02, {0x5F, 0x01, 5}}));
    EXPECT_EQ(io.Ask(0x02, {0x5F, 0x05, 0x00, 0x05}), (RawPacket{0x02, {0x5F, 0x07, 0x00}}));
    // The firmware file is written on stop, so it is read only after `Stop` returns 0.
    EXPECT_EQ(module.Stop(), 0);
    std::ifstream in(firmware, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), code);
}

}  // namespace
