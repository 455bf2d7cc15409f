// "-D" end to end: the built Updater lists virtual modules on the virtual USB
// bus, Ethernet modules found by TCP/IP discovery inside a private network,
// and the devices on a router module's I2C network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bird_writer.h"
#include "cli_process.h"
#include "discovery_responder.h"
#include "e2e_fixture.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "private_network.h"
#include "silent_tcp_port.h"

namespace {

using e2e::RunCommandLine;

const std::string kBin = ZT_BIN_DIR;
const char* const kVersionLine = "Updater (Version: 2.11.3 Jun  6 2025)";
const char* const kUsbHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char* const kNetworkHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class Discover : public ::testing::Test {
protected:
    std::vector<std::string> Updater(const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {kBin + "/Updater"};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {"-i", store_.path()});
        return command;
    }

    ScratchDir store_;
};

TEST_F(Discover, UsbModulesAreListedWithWhatTheyReportAndFailuresWithTheirError)
{
    // A module held elsewhere makes the updater look for a link server
    // sharing it (multicast discovery): only inside a private network.
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ModuleStandIn named(ModuleStandIn::kTcp, {"--serial", "40F5849A", "--model", "13", "--version", "1.9.15", "--build",
                                              "1187", "--name", "bench A", "--heartbeat", "0"});
    ModuleStandIn plain(ModuleStandIn::kTcp, {"--serial", "00001234", "--model", "14", "--version", "2.0.1", "--build",
                                              "310", "--address", "6", "--router-address", "4", "--name", "",
                                              "--heartbeat", "0"});
    // Its version is never answered: listed with the error, no name asked for.
    ModuleStandIn silent(ModuleStandIn::kTcp,
                         {"--serial", "0000ABCD", "--fault", "no-reply:get:7", "--heartbeat", "0"});
    auto bridge = [](const std::string& serial, const ModuleStandIn& module) {
        return std::vector<std::string>{"--tcp", serial + "=127.0.0.1:" + std::to_string(module.port()), "--pid",
                                        serial == "00001234" ? "000E" : "000D"};
    };
    std::vector<std::string> command = {kBin + "/zt-usb-bus"};
    for (const auto& part : {bridge("40F5849A", named), bridge("00001234", plain), bridge("0000ABCD", silent)})
        command.insert(command.end(), part.begin(), part.end());
    // A module someone else holds: its interface cannot be claimed.
    command.insert(command.end(), {"--echo", "0000BEEF", "--busy", "--"});
    for (const std::string& word : Updater({"-D"}))
        command.push_back(word);

    ProcessResult result = RunCommandLine(command, 60000);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 8u) << result.out << result.err;
    EXPECT_EQ(lines[0], kVersionLine);
    EXPECT_EQ(lines[1], "Searching for Zentrel devices");
    EXPECT_EQ(lines[2], "Discovered Devices: (USB)");
    EXPECT_EQ(lines[3], kUsbHeader);
    // The model name comes from the product id's low byte; the order is the bus's.
    std::vector<std::string> devices(lines.begin() + 4, lines.end());
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices[0], "    00001234  06       04      ZT-ANA-14      2.0.1 (       310)         ");
    EXPECT_EQ(devices[1], "    0000ABCD  [Error (18): Is someone else connected to this device?]");
    EXPECT_EQ(devices[2], "    0000BEEF  [Error (5): Is someone else connected to this device?]");
    // Held by another process that shares it with nobody: said so, once.
    EXPECT_NE(result.err.find("Module [0000BEEF] is in use by another process\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("link server"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("[0000ABCD]"), std::string::npos) << "a module that is not held: " << result.err;
    EXPECT_EQ(devices[3], "    40F5849A  02       02      ZT-HUB-13      1.9.15 (      1187)         bench A");
    EXPECT_EQ(silent.LogText().find("name"), std::string::npos) << "no name read after a failed version read";
}

// The README's one-liner: the module stand-in runs the command quietly (no
// packet log unless asked for) and modules added with --usb-module carry
// names of their own.
TEST_F(Discover, ModulesOnTheStandInsBusAreQuietAndNamedApart)
{
    std::vector<std::string> command = {ModuleProgram(), "--usb", "--serial", "40F5849A", "--name", "bench A",
                                        "--heartbeat", "0", "--usb-module", "00001234:14:2.0.1:310",
                                        "--usb-module", "00005678:15:1.2.7:1021:bench C", "--"};
    for (const std::string& word : Updater({"-D"}))
        command.push_back(word);
    ProcessResult result = RunCommandLine(command, 60000);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 7u) << result.out;
    std::vector<std::string> devices(lines.begin() + 4, lines.end());
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices[0], "    00001234  02       02      ZT-ANA-14      2.0.1 (       310)         virtual module 2");
    EXPECT_EQ(devices[1], "    00005678  02       02      ZT-ANA-15      1.2.7 (      1021)         bench C");
    EXPECT_EQ(devices[2], "    40F5849A  02       02      ZT-HUB-13      1.9.15 (      1187)         bench A");
}

TEST_F(Discover, RouterDevicesAreFoundByProbingEveryOtherAddress)
{
    std::string log = store_.path() + "/router.log";
    std::vector<std::string> command = {ModuleProgram(), "--usb", "--serial", "D272031D", "--address", "4",
                                        "--heartbeat", "0", "--device", "2:2181F0EE:14:2.0.1:310", "--device",
                                        "8:40F58400:15:1.2.7:1021", "--log", log, "--"};
    for (const std::string& word : Updater({"-D", "-r", "D272031D", "-t", "USB"}))
        command.push_back(word);

    ProcessResult result = RunCommandLine(command, 120000);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 6u) << result.out << result.err;
    EXPECT_EQ(lines[1], "Searching for Zentrel Network devices connected to D272031D");
    EXPECT_EQ(lines[2], "Discovered Devices: (USB)");
    EXPECT_EQ(lines[3], kUsbHeader);
    // Each device reports the router it sits behind.
    EXPECT_EQ(lines[4], "    2181F0EE  02       04      ZT-ANA-14      2.0.1 (       310)         ");
    EXPECT_EQ(lines[5], "    40F58400  08       04      ZT-ANA-15      1.2.7 (      1021)         ");

    // Every even address but the router's own is probed once; routing to the
    // router is switched on for the search and off at its end.
    std::string text = ReadWholeFile(log);
    for (int address = 2; address <= 252; address += 2) {
        char probe[32];
        snprintf(probe, sizeof probe, "i2c write 0x%02X,", address);
        std::string lower = probe;
        snprintf(probe, sizeof probe, "i2c write 0x%02x,", address);
        size_t found = text.find(probe) != std::string::npos ? text.find(probe) : text.find(lower);
        if (address == 4)
            EXPECT_EQ(found, std::string::npos) << "the router's own address is probed";
        else
            EXPECT_NE(found, std::string::npos) << "address " << address << " is not probed";
    }
}

TEST_F(Discover, AnAbsentRouterGivesAnEmptyList)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // No USB module and no network but loopback: the router is nowhere.
    std::vector<std::string> command = {kBin + "/zt-usb-bus", "--"};
    for (const std::string& word : Updater({"-D", "-r", "D272031D"}))
        command.push_back(word);
    ProcessResult result = RunCommandLine(command, 60000);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(Lines(result.out), (std::vector<std::string>{kVersionLine,
                                                           "Searching for Zentrel Network devices connected to D272031D",
                                                           "Discovered Devices: (Unknown)", "    No devices found."}));
    EXPECT_EQ(result.err, "");
}

TEST_F(Discover, EthernetModulesAreFoundInsideAPrivateNetwork)
{
    ZT_IN_PRIVATE_NETWORK();
    ModuleStandIn module(ModuleStandIn::kTcp, {"--discovery", "--serial", "40F5849A", "--model", "19", "--version",
                                               "1.10.2", "--build", "1204", "--name", "rack 3", "--heartbeat", "0"});
    ProcessResult result = RunCommandLine(Updater({"-D", "-t", "TCPIP"}), 60000);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out << result.err;
    EXPECT_EQ(lines[2], "Discovered Devices: (TCPIP)");
    EXPECT_EQ(lines[3], kNetworkHeader);
    EXPECT_EQ(lines[4], "    40F5849A  02       02      ZT-RLY-19      1.10.2 (      1204)        [" +
                            PrivateNetwork_Address() + "]        rack 3");
}

TEST_F(Discover, ANamesControlBytesAreShownEscaped)
{
    ZT_IN_PRIVATE_NETWORK();
    // A name that would set the window title, clear the screen and forge a row.
    ModuleStandIn module(ModuleStandIn::kTcp, {"--discovery", "--serial", "40F5849A", "--model", "19", "--version",
                                               "1.10.2", "--build", "1204", "--name", "\x1b]0;x\x07\x1b[2J\n    DEADBEEF",
                                               "--heartbeat", "0"});
    ProcessResult result = RunCommandLine(Updater({"-D", "-t", "TCPIP"}), 60000);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 5u) << result.out << result.err;
    EXPECT_EQ(lines[4], "    40F5849A  02       02      ZT-RLY-19      1.10.2 (      1204)        [" +
                            PrivateNetwork_Address() + "]        \\x1B]0;x\\x07\\x1B[2J\\x0A    DEADBEEF");
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
}

// A discovery answer that names a port whose connection requests are
// dropped: the connect is given up after a few seconds, the row says that
// the module could not be reached, and the reachable module is listed as ever.
class UnreachableModule : public Discover {
protected:
    // Answers discovery as 1234ABCD on the silent port.
    bool AnswerForTheSilentPort()
    {
        silent_ = std::make_unique<SilentTcpPort>();
        if (!silent_->ok()) {
            ADD_FAILURE() << silent_->error();
            return false;
        }
        DiscoveryResponderConfig config;
        config.interface_address = PrivateNetwork_Address();
        config.serial_number = 0x1234ABCD;
        config.tcp_port = silent_->port();
        std::string error;
        bool started = responder_.start(config, &error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    std::unique_ptr<SilentTcpPort> silent_;  // made inside the private network
    DiscoveryResponder responder_;
};

TEST_F(UnreachableModule, IsListedAsUnreachableInSeconds)
{
    ZT_IN_PRIVATE_NETWORK();
    ASSERT_TRUE(AnswerForTheSilentPort());
    ModuleStandIn module(ModuleStandIn::kTcp, {"--discovery", "--serial", "40F5849A", "--model", "19", "--version",
                                               "1.10.2", "--build", "1204", "--name", "rack 3", "--heartbeat", "0"});
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = RunCommandLine(Updater({"-D", "-t", "TCPIP"}), 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> lines = Lines(result.out);
    ASSERT_EQ(lines.size(), 6u) << result.out << result.err;
    std::vector<std::string> devices(lines.begin() + 4, lines.end());
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices[0], "    1234ABCD  [Error (25): Could not reach the device: Connection error]  [" +
                              PrivateNetwork_Address() + "]");
    EXPECT_EQ(devices[1], "    40F5849A  02       02      ZT-RLY-19      1.10.2 (      1204)        [" +
                              PrivateNetwork_Address() + "]        rack 3");
}

TEST_F(UnreachableModule, UpdateWithNoUsbModuleEndsInSeconds)
{
    ZT_IN_PRIVATE_NETWORK();
    ASSERT_TRUE(AnswerForTheSilentPort());
    BirdContent content;
    content.model = "ZT-HUB-13";
    content.serial = 0x1234ABCD;
    content.build = 77;
    content.version = "1.0.0";
    content.loaders.push_back({0x10000000, BirdWriter_NoiseBytes(300, 1), 1});
    content.firmware.push_back({0x00004000, BirdWriter_NoiseBytes(100, 3), 2});
    content.serialOffsets = BirdSerialOffsets{0x00004010, 0};
    const std::string bird = store_.path() + "/77.bird";
    ASSERT_TRUE(BirdWriter_WriteFile(bird, content));
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = RunCommandLine(Updater({"-U", "-d", "1234ABCD", "-f", bird}), 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    // The failure names the module it could not reach.
    EXPECT_NE(result.err.find("connect to module [1234ABCD]"), std::string::npos) << result.out << result.err;
}

} // namespace
