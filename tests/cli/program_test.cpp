// The Updater program as users run it: usage text, exit statuses, the store
// directory, and the commands that cannot run yet.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli_process.h"
#include "platform_scratch.h"
#include "update_server_stand_in.h"

namespace {

const std::string kProgram = std::string(ZT_BIN_DIR) + "/Updater";
const std::string kGolden = std::string(ZT_SOURCE_DIR) + "/tests/cli/golden/";
const std::string kVersion = "Updater (Version: 2.11.3 Jun  6 2025)\n";
const std::string kNotice = "Copyright (c) 2025 Halvorn. All rights reserved.\n";

std::string Block(int n)
{
    std::string text = ReadWholeFile(kGolden + "usage_block" + std::to_string(n) + ".txt");
    EXPECT_FALSE(text.empty()) << "golden usage block " << n;
    return text;
}

// Runs the program; every command line that gets to the store names a
// scratch "-i" directory.
class Program : public ::testing::Test {
protected:
    ProcessResult Run(const std::vector<std::string>& args)
    {
        ProcessResult r = RunProgram(kProgram, args);
        EXPECT_FALSE(r.timed_out);
        // Redirected output never carries progress drawing.
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
        return r;
    }
};

struct UsageCase {
    std::vector<std::string> args;
    std::vector<int> blocks;
    std::string errors_before; // error lines before the usage
    bool asked = true;         // help asked for: the usage is output, else it goes with the errors
};

class ProgramUsage : public Program, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ProgramUsage, PrintsExactlyTheseBlocks)
{
    ProcessResult r = Run(GetParam().args);
    std::string usage;
    for (int n : GetParam().blocks)
        usage += Block(n);
    EXPECT_EQ(r.exit_status, 0);
    if (GetParam().asked) {
        EXPECT_EQ(r.out, kVersion + kNotice + usage);
        EXPECT_EQ(r.err, GetParam().errors_before);
    } else {
        EXPECT_EQ(r.out, kVersion + kNotice);
        EXPECT_EQ(r.err, GetParam().errors_before + usage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    HelpAndNoCommand, ProgramUsage,
    ::testing::Values(UsageCase{{}, {1}, "", false},
                      UsageCase{{"-h"}, {1, 2, 4}, ""},
                      UsageCase{{"-H"}, {1, 2, 4}, ""},
                      UsageCase{{"--help"}, {1, 2, 4}, ""},
                      UsageCase{{"--he"}, {1, 2, 4}, ""},
                      UsageCase{{"-X", "1", "-h"}, {1, 2, 3, 4}, ""},
                      UsageCase{{"-h", "-X", "1"}, {1, 2, 4}, ""},
                      UsageCase{{"-X", "1"}, {1}, "", false},    // no command: short usage only
                      UsageCase{{"-D", "-h"}, {1, 2, 4}, ""},    // help wins over commands
                      UsageCase{{"-h", "-d", "zz"}, {1, 2, 4}, ""},
                      UsageCase{{"-d", "zz", "-h"}, {1, 2, 4}, "Invalid serial number obtained from argument [zz]\n"},
                      UsageCase{{"stray", "words"}, {1}, "", false}));

TEST_F(Program, UsageBlocksHaveTheirFixedShape)
{
    // The defaults line of the extended block names our update server.
    EXPECT_NE(Block(3).find("\n                                Default: updates.halvorn.com:8080\n"),
              std::string::npos);
    EXPECT_NE(Block(2).find("used for storage of \n"), std::string::npos);
    EXPECT_EQ(Block(1).substr(0, 21), "\nApplication Usage:\nU");
}

struct RejectCase {
    std::vector<std::string> args;
    std::string errors;
};

class ProgramRejects : public Program, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(ProgramRejects, ShowsErrorVersionAndShortUsage)
{
    ProcessResult r = Run(GetParam().args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersion + kNotice);
    EXPECT_EQ(r.err, GetParam().errors + Block(1));
}

INSTANTIATE_TEST_SUITE_P(
    BadOptions, ProgramRejects,
    ::testing::Values(RejectCase{{"-Y"}, "Unhandled command: [-Y]\n"},
                      RejectCase{{"-D", "-d", "0"}, "Invalid serial number obtained from argument [0]\n"},
                      RejectCase{{"-D", "-d", "xyz"}, "Invalid serial number obtained from argument [xyz]\n"},
                      RejectCase{{"-D", "-r", "nope"}, "Invalid router serial number obtained from argument [nope]\n"},
                      RejectCase{{"-D", "-t", "tcp"},
                                 "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"}));

// A command line that gets past parsing: its standard output after the
// version line, its standard error and its exit status.
struct CommandCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err; // "BLOCK1" is replaced by usage block 1
    int status;
};

class ProgramCommands : public Program, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ProgramCommands, RunInTheirOrderAndExit)
{
    ScratchDir store;
    // "REFUSING" is a loopback port that refuses connections: the server
    // for the chip-less fingerprint's recovery image and for the update.
    RefusingLoopbackPort refusing;
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
        if (arg == "REFUSING")
            arg = refusing.url();
    args.insert(args.end(), {"-i", store.path()});
    ProcessResult r = Run(args);
    std::string err = GetParam().err;
    size_t marker = err.find("BLOCK1");
    if (marker != std::string::npos)
        err.replace(marker, 6, Block(1));
    EXPECT_EQ(r.exit_status, GetParam().status);
    EXPECT_EQ(r.out, kVersion + GetParam().out);
    EXPECT_EQ(r.err, err);
    struct stat st;
    ASSERT_EQ(stat((store.path() + "/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, ProgramCommands,
    ::testing::Values(
        CommandCase{"DeviceInfoRunsNoStep", {"-I"}, "", "", 0},
        CommandCase{"CheckBirdRunsNoStep", {"-C"}, "", "", 0},
        CommandCase{"OptionZRunsNoStep", {"-Z", "x"}, "", "", 0},
        CommandCase{"FingerprintNeedsPort", {"-N", "-D"}, "", "Must specify the serial port used for connecting\n", 1},
        // /dev/ptmx: a terminal that no chip answers on.
        CommandCase{"FingerprintNoChip", {"-N", "-s", "/dev/ptmx", "-u", "REFUSING"}, "", "Got no response from chip\n", 1},
        CommandCase{"FingerprintPortIsNoSerialPort", {"-N", "-s", "/dev/null", "-u", "REFUSING"}, "",
                    "Cannot open serial port /dev/null: not a serial port\n", 1},
        CommandCase{"FingerprintBirdFileNeedsSerial", {"-N", "-s", "/dev/ptmx", "-f", "x.bird", "-u", "REFUSING"}, "",
                    "Add serial number or remove the bird filename to use a default recovery image.\n"
                    "Got no response from chip\n",
                    1},
        CommandCase{"GetBuildNeedsSerial", {"-G", "-D"}, "",
                    "-G must specify a specific device via -d\n--help for usage information\n", 1},
        // Discovery over USB only (no USB here): anything that could reach
        // TCP/IP discovery multicasts, so it is tested in a private network.
        CommandCase{"DiscoverBeforeUpdate", {"-U", "-D"},
                    "Searching for Zentrel devices\nDiscovered Devices: (USB)\n    No devices found.\n", "", 0},
        CommandCase{"UpdateNeedsSerial", {"-U"}, "", "Must specify the specific device to be updated\n", 1},
        // The server port refuses connections and the store is empty: no build to use.
        CommandCase{"UpdateWithoutAnyBuild", {"-U", "-d", "1", "-u", "REFUSING"}, "",
                    "Could not find valid build for this device.\n", 1},
        CommandCase{"RecoverNoChip", {"-U", "-t", "RECOVER", "-s", "/dev/ptmx", "-u", "REFUSING"}, "",
                    "Could not get Device Identifier\n", 1},
        CommandCase{"ListBuildsNeedsSerial", {"-B"}, "",
                    "Error must supply a serial number for the List Builds command\nBLOCK1", 1},
        CommandCase{"ListLocalNeedsSerial", {"-L"}, "",
                    "Error must supply a serial number for the List Local Builds command\nBLOCK1", 1},
        CommandCase{"ListLocalEmptyStore", {"-L", "-d", "1"}, "No builds found for device [00000001]\n", "", 0},
        CommandCase{"JwtNeedsSerial", {"-J"}, "", "Error must supply a serial number for the Get JWT command\nBLOCK1",
                    1},
        CommandCase{"UpdateBeforeListings", {"-J", "-L", "-B", "-U"}, "",
                    "Must specify the specific device to be updated\n", 1}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(Program, StoreDirectoryUnderTheHomeDirectory)
{
    // The home directory comes from the password database, so the run
    // happens in private user and mount namespaces with an empty file
    // system over it: nothing of the real home is touched.
    const char* script =
        "home=$(getent passwd \"$(id -u)\" | cut -d: -f6); "
        "[ -n \"$home\" ] && mount -t tmpfs none \"$home\" || exit 99; "
        "umask 022; "
        "\"$0\" -X 1 >/dev/null 2>&1; echo \"no-command:$? $(ls -A \"$home\")\"; "
        "\"$0\" -I; echo \"info:$? $(stat -c %a \"$home/.halvorn\" \"$home/.halvorn/updater\" | tr '\\n' ' ')\"";
    ProcessResult r = RunProgram("/usr/bin/unshare", {"-rm", "sh", "-c", script, kProgram});
    if (r.exit_status == 99 || r.exit_status == 1 || r.out.empty())
        GTEST_SKIP() << "no private namespaces here: " << r.err;
    EXPECT_EQ(r.out, "no-command:0 \n" + kVersion + "info:0 755 755 \n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Program, UnusableStoreDirectoryEndsTheRun)
{
    ScratchDir scratch;
    std::string file = scratch.write("plain", "not a directory");
    ProcessResult r = Run({"-D", "-i", file});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err,
              "Could not find updater directory at " + file + "/updater: " + file + " is not a directory\n");
}

TEST_F(Program, TraceShowsTheParametersWhenAsked)
{
    ScratchDir store;
    ProcessResult r = Run({"note", "-X", "0x10000", "-I", "-i", store.path()});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "\nApplication parameters:[Updater]\n\t[" + kProgram + "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n\t[" +
                         store.path() + "]\n\t[note]\n");
}

} // namespace
