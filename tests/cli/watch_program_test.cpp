// zentrel-watch, the built program, against the module stand-in on the
// virtual USB bus: it prints "OPTION VALUE" lines and ends with status 0
// after -n values, or without -n when it is stopped (ending its
// subscriptions); a module that is not there and a stream the module
// refuses end it with status 1 and a message naming the module. With the
// library's defaults it shares the module through a link server, which
// answers discovery by multicast: the tests run inside a private network.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "private_network.h"

namespace {

const std::string kWatch = std::string(ZT_BIN_DIR) + "/zentrel-watch";

// zt-module on the virtual USB bus running zentrel-watch with the arguments.
ProcessResult WatchOnBus(const std::string& moduleSerial, const std::vector<std::string>& watchArgs)
{
    std::vector<std::string> args = {"--usb", "--serial", moduleSerial, "--heartbeat", "0", "--stream-rate", "200",
                                     "--", kWatch};
    args.insert(args.end(), watchArgs.begin(), watchArgs.end());
    return RunProgram(ModuleProgram(), args, {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}, 60000);
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(WatchProgram, PrintsOptionAndValueAndEndsAfterTheCount)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ProcessResult r = WatchOnBus("40F5849A", {"-d", "40F5849A", "-n", "6", "-o", "12", "-o", "27"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    bool voltage = false, temperature = false;
    std::smatch m;
    for (const std::string& line : lines) {
        ASSERT_TRUE(std::regex_match(line, m, std::regex("(12|27) ([0-9]+)"))) << line;
        const unsigned long value = std::stoul(m[2]);
        if (m[1] == "12") {
            voltage = true;
            EXPECT_GE(value, 5000000u);  // the stand-in's microvolts
        } else {
            temperature = true;
            EXPECT_GE(value, 35500000u);
        }
    }
    EXPECT_TRUE(voltage && temperature) << r.out;
}

TEST(WatchProgram, WithoutACountRunsUntilStoppedAndEndsItsSubscriptions)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ScratchDir scratch;
    const std::string log = scratch / "packets.log";
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ChildCommand command;
    command.argv = {ModuleProgram(), "--usb", "--serial", "40F5849A", "--heartbeat", "0", "--stream-rate", "200",
                    "--log", log, "--", kWatch, "-d", "40F5849A"};
    command.out = ChildStream::Fd(out[1]);
    command.extra_env = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    std::string error;
    const pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    const std::string first = ChildProcess_ReadLine(out[0], ChildClock::now() + std::chrono::seconds(30));
    // The read end stays open until it has ended: a value written to a closed
    // pipe would end it with a write error instead.
    // SIGINT to zentrel-watch, the stand-in's child (the stand-in passes on
    // its exit status).
    std::string children = ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    const pid_t watch = static_cast<pid_t>(atoi(children.c_str()));
    ASSERT_GT(watch, 0) << children;
    ASSERT_EQ(kill(watch, SIGINT), 0);
    bool timedOut = false;
    EXPECT_EQ(ChildProcess_Wait(pid, ChildClock::now() + std::chrono::seconds(20), &timedOut), 0);
    EXPECT_FALSE(timedOut);
    close(out[0]);
    EXPECT_TRUE(std::regex_search(first, std::regex("^12 [0-9]+\n"))) << first;
    const std::string packets = ReadWholeFile(log);
    EXPECT_NE(packets.find("host> 02 [7] 5D 82 20 02 03 0C 00   stream disable module 2 cmd 0x03 option 12 index 0"),
              std::string::npos)
        << packets.substr(packets.size() > 3000 ? packets.size() - 3000 : 0);
}

TEST(WatchProgram, FailsWithAMessage)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    struct Case {
        const char* what;
        const char* moduleSerial;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"no such module", "1A2B3C4D", {"-d", "40F5849A", "-n", "1"}, "zentrel-watch: cannot reach module 40F5849A: "},
        {"a stream the module refuses", "40F5849A", {"-d", "40F5849A", "-n", "1", "-o", "9"},
         "zentrel-watch: module 40F5849A refused the stream of option 9: "},
    };
    for (const Case& c : cases) {
        ProcessResult r = WatchOnBus(c.moduleSerial, c.args);
        EXPECT_EQ(r.exit_status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.what << ": " << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << c.what << ": " << r.err;
    }
    ProcessResult usage = RunProgram(kWatch, {"-n", "3"});
    EXPECT_EQ(usage.exit_status, 1);
    EXPECT_NE(usage.err.find("Usage: zentrel-watch -d SERIAL"), std::string::npos);
}

}  // namespace
