// The example programs of examples/, as built, against the module stand-in on
// the virtual USB bus: each prints what the module reports (its name,
// version and input voltage, the values it streams, a store slot written and
// read back; list-modules the module found). The count of dropped callbacks
// may be any number: a value can arrive as the subscription ends. Then the
// same programs, and zentrel-watch, while zentrel-share holds the module:
// they reach it through its link server. With the library's defaults a
// program that opens a module shares it through a server, which announces
// itself by multicast, so these tests run inside a private network.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli_process.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "private_network.h"

namespace {

const std::string kBin = ZT_BIN_DIR;
const std::vector<std::string> kEnv = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};

// zt-module on the virtual USB bus, named "bench A", streaming 20 values a
// second, running the command.
ProcessResult OnTheBus(const std::vector<std::string>& command)
{
    std::vector<std::string> args = {"--usb",        "--serial",      "40F5849A", "--model", "13", "--name",
                                     "bench A",      "--heartbeat",   "100",      "--stream-rate", "20",
                                     "--version",    "1.10.2",        "--"};
    args.insert(args.end(), command.begin(), command.end());
    return RunProgram(ModuleProgram(), args, kEnv, 60000);
}

// "V" lines of microvolts as the stand-in streams them: 5 V and a little.
const std::string kVolts = R"(5\.00[0-9]{4} V)";

struct Case {
    std::vector<std::string> command;
    std::string output;  // a regular expression for the whole standard output
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {{"list-modules", "usb"}, "USB 40F5849A ZT-HUB-13\n"},
        {{"module-info", "40F5849A"},
         R"(module \[40F5849A\] over USB
  firmware 1\.10\.2
  name     bench A
  input    5\.00[0-9] V
)"},
        {{"watch-value", "40F5849A", "3"},
         kVolts + "\n" + kVolts + "\n" + kVolts + "\nlatest " + kVolts + R"( \((fresh|already read)\)
dropped [0-9]+
)"},
        {{"store-slot", "40F5849A", "1", "2", "hello world"},
         "wrote 11 bytes to store 1 slot 2\nslot holds 11 of [0-9]+ bytes\nread back: hello world\n"},
    };
    return cases;
}

TEST(Examples, EachPrintsWhatTheModuleReports)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    for (const Case& c : Cases()) {
        std::vector<std::string> command = c.command;
        command[0] = kBin + "/" + command[0];
        ProcessResult r = OnTheBus(command);
        EXPECT_EQ(r.exit_status, 0) << c.command[0] << ": " << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.output))) << c.command[0] << " printed:\n" << r.out;
        EXPECT_EQ(r.err, "") << c.command[0];
    }
}

TEST(Examples, RefuseBadArgumentsAndAbsentModules)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ProcessResult usage = RunProgram(kBin + "/store-slot", {"40F5849A", "1"}, kEnv);
    EXPECT_EQ(usage.exit_status, 1);
    EXPECT_EQ(usage.err, "usage: store-slot SERIAL STORE SLOT TEXT\n");
    usage = RunProgram(kBin + "/list-modules", {"serial"}, kEnv);
    EXPECT_EQ(usage.exit_status, 1);
    EXPECT_EQ(usage.err, "usage: list-modules [usb|tcpip]\n");
    ProcessResult absent = OnTheBus({kBin + "/module-info", "1A2B3C4D"});
    EXPECT_EQ(absent.exit_status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err.rfind("module-info: cannot reach module [1A2B3C4D]: ", 0), 0u) << absent.err;
}

// zentrel-share holds the module; the examples and zentrel-watch, started
// after it, find its server by link-sharing discovery and work through it.
TEST(Examples, WorkThroughTheServerOfAModuleZentrelShareHolds)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ScratchDir scratch;
    const std::string script =
        "set -u\n"
        "'" + kBin + "/zentrel-share' -d 40F5849A > share.out & share=$!\n"
        "for i in $(seq 200); do [ -s share.out ] && break; sleep 0.05; done\n"
        "cat share.out\n"
        "echo '# module-info'; '" + kBin + "/module-info' 40F5849A\n"
        "echo '# watch-value'; '" + kBin + "/watch-value' 40F5849A 2\n"
        "echo '# store-slot'; '" + kBin + "/store-slot' 40F5849A 0 1 shared\n"
        "echo '# zentrel-watch'; '" + kBin + "/zentrel-watch' -d 40F5849A -n 3\n"
        "status=$?\n"
        "kill -INT $share; wait $share; echo \"# share $?\"\n"
        "exit $status\n";
    ProcessResult r = OnTheBus({"/bin/sh", "-c", "cd '" + scratch.path() + "'\n" + script});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex(R"(^Sharing module \[40F5849A\] \(ZT-HUB-13\) at 127\.0\.0\.1:(\d+)\n)")))
        << r.out << r.err;
    const std::string port = m[1];
    const std::string expected = "# module-info\n"
                                 "module \\[40F5849A\\] through the link server at 127\\.0\\.0\\.1:" + port + "\n"
                                 "  firmware 1\\.10\\.2\n"
                                 "  name     bench A\n"
                                 "  input    5\\.00[0-9] V\n"
                                 "# watch-value\n" +
                                 kVolts + "\n" + kVolts + "\nlatest " + kVolts + " \\((fresh|already read)\\)\n"
                                 "dropped [0-9]+\n"
                                 "# store-slot\n"
                                 "wrote 6 bytes to store 0 slot 1\n"
                                 "slot holds 6 of [0-9]+ bytes\n"
                                 "read back: shared\n"
                                 "# zentrel-watch\n"
                                 "12 5[0-9]{6}\n12 5[0-9]{6}\n12 5[0-9]{6}\n"
                                 "# share 0\n";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(expected))) << r.out << r.err;
}

}  // namespace
