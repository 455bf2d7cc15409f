// What scripts rely on: the exit status of a command line and the words its
// error lines carry. The Updater program runs against the update-server
// stand-in (or a loopback port that refuses connections) with a scratch
// store; every failure exits 1 and names its cause and its object, every
// success exits 0, and help asked for is written to standard output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "bird_writer.h"
#include "e2e_fixture.h"
#include "update_server_data.h"

namespace e2e {
namespace {

struct ExitCase {
    std::string name;
    std::vector<std::string> args;  // "SCRATCH" in a word stands for a scratch directory
    std::string faults;             // as UseFaults takes them; "down": nothing listens
    int status;
    std::vector<std::string> err_words;  // each must appear on standard error ("URL": the server URL)
    std::vector<std::string> out_words;  // each must appear on standard output
    std::vector<std::string> absent;     // none may appear on either stream
    bool asks_server;                    // whether any request may reach the server
};

void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kUsage = "Application Usage:";
const std::string kHelpLine = "--help for usage information";

class CommandLineExit : public UpdaterE2E, public ::testing::WithParamInterface<ExitCase> {
protected:
    void SetUp() override
    {
        UpdaterE2E::SetUp();
        std::vector<uint8_t> image = bird1204_;
        Write("truncated.bird", std::string(image.begin(), image.begin() + image.size() / 2));
        Write("notes.bird", "Bench 4 notes: calibrated on Tuesday.\n");
        Write("empty.bird", "");
    }

    void Write(const std::string& name, const std::string& text)
    {
        UpdateServerData::WriteTextFile(scratch_ / name, text);
    }

    ScratchDir scratch_;
};

TEST_P(CommandLineExit, ExitsWithItsStatusAndNamesTheCause)
{
    const ExitCase& c = GetParam();
    std::vector<Line> words;
    for (const std::string& w : c.err_words)
        words.push_back(Error(w));
    words = UseFaults(c.faults, words);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
        if (size_t at = arg.find("SCRATCH"); at != std::string::npos)
            arg.replace(at, 7, scratch_.path());
    NewRequests();

    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(kVersionLine, 0), 0u) << r.out;
    for (Line& word : words) {
        if (size_t at = word.text.find("SCRATCH"); at != std::string::npos)
            word.text.replace(at, 7, scratch_.path());
        EXPECT_NE(r.err.find(word.text), std::string::npos) << "\"" << word.text << "\" in:\n" << r.err;
    }
    for (const std::string& word : c.out_words)
        EXPECT_NE(r.out.find(word), std::string::npos) << "\"" << word << "\" in:\n" << r.out;
    for (const std::string& word : c.absent)
        EXPECT_EQ((r.out + r.err).find(word), std::string::npos) << "\"" << word << "\" in:\n" << r.out << r.err;
    if (c.status == 0 && c.err_words.empty()) {
        EXPECT_EQ(r.err, "");
    }
    if (!c.asks_server) {
        EXPECT_EQ(NewRequests(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, CommandLineExit,
    ::testing::Values(
        // Words the option table does not know are named and refused; nothing runs.
        ExitCase{"UnknownOption", {"-Q"}, "", 1, {"Unknown option: [-Q]", kHelpLine}, {}, {kUsage}, false},
        ExitCase{"TypoForACommand", {"-g", "-d", "40F5849A"}, "", 1, {"Unknown option: [-g]", kHelpLine}, {}, {},
                 false},
        ExitCase{"StrayWordAfterACommand", {"-B", "-d", "40F5849A", "--frobnicate"}, "", 1,
                 {"Unknown option: [--frobnicate]", kHelpLine}, {}, {"Build List"}, false},
        ExitCase{"JoinedOptions", {"-DU"}, "", 1, {"Unknown option: [-DU]"}, {}, {"Searching"}, false},
        ExitCase{"AttachedArgument", {"-B", "-d40F5849A"}, "", 1, {"Unknown option: [-d40F5849A]"}, {}, {}, false},
        ExitCase{"ValueOnAFlag", {"-B=1", "-d", "40F5849A"}, "", 1, {"Option takes no argument: [-B=1]", kHelpLine},
                 {}, {}, false},
        ExitCase{"WrongCase", {"-override", "-L", "-d", "40F5849A"}, "", 1, {"Unknown option: [-override]"}, {},
                 {}, false},
        // Malformed values are refused like any other.
        ExitCase{"BaudRateNotANumber", {"-N", "-s", "SCRATCH/tty", "-o", "abc"}, "", 1,
                 {"\"-o\" parameter", "[abc]"}, {}, {}, false},
        ExitCase{"BaudRateZero", {"-N", "-s", "SCRATCH/tty", "-o", "0"}, "", 1, {"\"-o\" parameter", "[0]"}, {}, {},
                 false},
        ExitCase{"ServerNotAUrl", {"-B", "-d", "40F5849A", "-u", "notaurl"}, "", 1, {"\"-u\" parameter", "[notaurl]"},
                 {}, {}, false},
        ExitCase{"ServerHostAndPortOnly", {"-J", "-d", "40F5849A", "-u", "127.0.0.1:1"}, "", 1,
                 {"\"-u\" parameter", "[127.0.0.1:1]"}, {}, {}, false},
        // "-B" and "-J" exit 0 only when the server answered.
        ExitCase{"ListBuildsServerDown", {"-B", "-d", "40F5849A"}, "down", 1,
                 {"Server request failed for URL: Couldn't connect to server"}, {}, {"No builds found"}, true},
        ExitCase{"ListBuildsPingStatus", {"-B", "-d", "40F5849A"}, "status hi=503", 1,
                 {"Server request failed for URL: HTTP status 503"}, {}, {"No builds found"}, true},
        ExitCase{"ListBuildsStatus", {"-B", "-d", "40F5849A"}, "status builds=500", 1,
                 {"Failed to retrieve builds for 40F5849A: HTTP status 500"}, {}, {"No builds found"}, true},
        ExitCase{"ListBuildsUnknownDevice", {"-B", "-d", "12345678"}, "", 1,
                 {"Failed to retrieve builds for 12345678: the server refused: "}, {}, {"No builds found"}, true},
        ExitCase{"ListBuildsUnreadableReply", {"-B", "-d", "40F5849A"}, "raw builds=<html>\\x01oops</html>\\n", 1,
                 {"Failed to retrieve builds for 40F5849A: the server refused: <html>?oops</html>"}, {},
                 {"No builds found", "\x01"}, true},
        ExitCase{"ListBuildsEmptyReply", {"-B", "-d", "40F5849A"}, "raw builds=", 1,
                 {"Failed to retrieve builds for 40F5849A: the server sent an empty reply"}, {}, {"No builds found"},
                 true},
        ExitCase{"ListBuildsNoneThere", {"-B", "-d", "40F5849A"}, "empty builds", 0, {},
                 {"No builds found for device [40F5849A]"}, {}, true},
        ExitCase{"TokenServerDown", {"-J", "-d", "40F5849A"}, "down", 1,
                 {"Server request failed for URL: Couldn't connect to server"}, {}, {}, true},
        ExitCase{"TokenStatus", {"-J", "-d", "40F5849A"}, "status ent_jwt=404", 1,
                 {"Failed to retrieve jwt for 40F5849A: HTTP status 404"}, {}, {}, true},
        ExitCase{"TokenMalformed", {"-J", "-d", "40F5849A"}, "raw ent_jwt=ok\\nab.c.de\\n", 1,
                 {"Failed to retrieve jwt for 40F5849A: the reply could not be read"}, {}, {}, true},
        ExitCase{"Token", {"-J", "-d", "40F5849A"}, "", 0, {}, {kToken}, {}, true},
        ExitCase{"DownloadUnknownDevice", {"-G", "-d", "12345678"}, "", 1,
                 {"No build information for device: the server refused: "}, {}, {}, true},
        ExitCase{"DownloadServerDown", {"-G", "-d", "40F5849A"}, "down", 1,
                 {"Server request failed for URL: Couldn't connect to server"}, {}, {}, true},
        // A BIRD file that cannot be loaded: which file, and what is wrong with it.
        ExitCase{"BirdFileMissing", {"-U", "-d", "40F5849A", "-f", "SCRATCH/missing.bird"}, "", 1,
                 {"Failed to load bird file", "SCRATCH/missing.bird: No such file or directory"}, {}, {}, false},
        ExitCase{"BirdFileIsADirectory", {"-U", "-d", "40F5849A", "-f", "SCRATCH"}, "", 1,
                 {"Failed to load bird file", "SCRATCH: is a directory"}, {}, {}, false},
        ExitCase{"BirdFileTruncated", {"-U", "-d", "40F5849A", "-f", "SCRATCH/truncated.bird"}, "", 1,
                 {"Failed to load bird file", "SCRATCH/truncated.bird: is truncated"}, {}, {}, false},
        ExitCase{"BirdFileNotABirdFile", {"-U", "-d", "40F5849A", "-f", "SCRATCH/notes.bird"}, "", 1,
                 {"Failed to load bird file", "SCRATCH/notes.bird: is not a BIRD file"}, {}, {}, false},
        ExitCase{"BirdFileEmpty", {"-U", "-d", "40F5849A", "-f", "SCRATCH/empty.bird"}, "", 1,
                 {"Failed to load bird file", "SCRATCH/empty.bird: is empty"}, {}, {}, false},
        // Recovery talks to a boot ROM through a port, which must be named.
        ExitCase{"RecoverWithoutPort", {"-U", "-t", "RECOVER"}, "", 1,
                 {"Must specify the serial port used for connecting", "-s"}, {}, {}, false},
        // Help asked for is output; the usage shown for want of a command is not.
        ExitCase{"HelpAskedFor", {"-h"}, "", 0, {}, {kUsage, "Sample usage:"}, {}, false},
        ExitCase{"LongHelpAskedFor", {"--help"}, "", 0, {}, {kUsage, "Sample usage:"}, {}, false},
        ExitCase{"NoCommand", {}, "", 0, {kUsage}, {}, {"Sample usage:"}, false},
        // The options the usage lists without a step behind them stay quiet.
        ExitCase{"DeviceInfoDoesNothing", {"-I"}, "", 0, {}, {}, {kUsage}, false},
        ExitCase{"CheckBirdDoesNothing", {"-C"}, "", 0, {}, {}, {kUsage}, false},
        ExitCase{"OptionZDoesNothing", {"-Z", "x"}, "", 0, {}, {}, {kUsage}, false}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// A store directory the user may not create: permission denied, and where.
TEST_F(UpdaterE2E, StoreDirectoryThatCannotBeCreatedNamesWhereAndWhy)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and /usr/bin/setpriv to run the program as an ordinary user";
    ScratchDir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
    std::string root = shared / "locked";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);  // root's: nobody else may create anything inside
    ProcessResult r = RunAsUser(65534, {"-L", "-d", kSerialText}, root);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "Could not find updater directory at " + root + "/updater: cannot create " + root +
                         "/updater: Permission denied\n");
}

} // namespace
} // namespace e2e
