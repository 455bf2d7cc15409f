// "-B", "-L" and "-J" end to end: the Updater program against the
// update-server stand-in with a scratch store. The requests each makes (none
// for "-L"), the listing order (by version, not by build), and what a failure
// shows: an error line with its cause, no listing or token line, exit
// status 1; an answer without builds is the empty listing, exit status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bird_store_fixtures.h"
#include "bird_writer.h"
#include "e2e_fixture.h"
#include "update_server_data.h"

namespace e2e {
namespace {

std::string Row(const std::string& build, const std::string& version)
{
    char text[64];
    snprintf(text, sizeof(text), "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
    return text;
}

const Line kListTitle = Info("Build List for device [40F5849A]:\n");
const Line kListHeading = Info(Row("Build", "Version"));
const Line kNoBuilds = Info("No builds found for device [40F5849A]");

struct CommandCase {
    std::string name;
    std::vector<std::string> args;
    std::string faults;  // "down": the server URL is a port that refuses connections
    std::vector<Line> lines;  // "URL" in a line stands for the server URL
    std::vector<std::string> requests;
    int status = 0;
};

void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

class ServerCommand : public UpdaterE2E, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ServerCommand, ShowsItsResultAndExitsWithItsStatus)
{
    const CommandCase& c = GetParam();
    // Builds whose version order is neither their build order nor its reverse.
    UpdateServerData::WriteBuilds(server_->dir(), kSerial,
                                  {{"300", "1.2.0"}, {"299", "1.10.0"}, {"1000", "1.9.9"}, {"50", "2.0.0"}});
    std::vector<Line> lines = UseFaults(c.faults, c.lines);

    EXPECT_EQ(ExpectTranscript(c.args, lines, c.status), c.requests);
    EXPECT_TRUE(DirectoryNames(StorePath()).empty()) << "listings and tokens leave the store alone";
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ServerCommand,
    ::testing::Values(
        CommandCase{"ListBuildsInVersionOrder",
                    {"-B", "-d", "40F5849A"},
                    "",
                    {kListTitle, kListHeading, Info(Row("50", "2.0.0")), Info(Row("299", "1.10.0")),
                     Info(Row("1000", "1.9.9")), Info(Row("300", "1.2.0"))},
                    {kPing, kBuildList}},
        // A version that cannot be read goes last; the others stay newest first.
        CommandCase{"ListBuildsWithAnUnreadableVersion",
                    {"-B", "-d", "40F5849A"},
                    "raw builds=ok\\n1130;1.4.0\\n1021;1.2.7\\n1100;1100.txt\\n1204;1.10.2\\n1187;1.9.15\\n",
                    {kListTitle, kListHeading, Info(Row("1204", "1.10.2")), Info(Row("1187", "1.9.15")),
                     Info(Row("1130", "1.4.0")), Info(Row("1021", "1.2.7")), Info(Row("1100", "1100.txt"))},
                    {kPing, kBuildList}},
        CommandCase{"ListBuildsWithSeveralUnreadableVersions",
                    {"-B", "-d", "40F5849A"},
                    "raw builds=ok\\n9;beta\\n8;2.0.0\\n7;1.2\\n66;\\n5;1.0.0\\n4;x.y.z\\n",
                    {kListTitle, kListHeading, Info(Row("8", "2.0.0")), Info(Row("5", "1.0.0")), Info(Row("4", "x.y.z")),
                     Info(Row("66", "")), Info(Row("7", "1.2")), Info(Row("9", "beta"))},
                    {kPing, kBuildList}},
        // Columns are cut to 15 characters.
        CommandCase{"ListBuildsCutsLongTexts",
                    {"-B", "-d", "40F5849A"},
                    "raw builds=ok\\n12345678901234567890;1.0.0-rc1+build.77\\n",
                    {kListTitle, kListHeading, Info("123456789012345\t1.0.0-rc1+build")},
                    {kPing, kBuildList}},
        CommandCase{"ListBuildsServerDown",
                    {"-B", "-d", "40F5849A"},
                    "down",
                    {Error("Server request failed for URL: Couldn't connect to server")},
                    {},
                    1},
        CommandCase{"ListBuildsPingStatus500",
                    {"-B", "-d", "40F5849A"},
                    "status hi=500",
                    {Error("Server request failed for URL: HTTP status 500")},
                    {kPing},
                    1},
        CommandCase{"ListBuildsStatus500",
                    {"-B", "-d", "40F5849A"},
                    "status builds=500",
                    {Error("Failed to retrieve builds for 40F5849A: HTTP status 500")},
                    {kPing, kBuildList},
                    1},
        CommandCase{"ListBuildsUnknownModule",
                    {"-B", "-d", "12345678"},
                    "",
                    {Error("Failed to retrieve builds for 12345678: the server refused: error: unknown serial number "
                           "12345678")},
                    {kPing, "GET /cgi/u?op=builds&sn=12345678&"},
                    1},
        // An accepted reply without entries is an empty list, not a failure.
        CommandCase{"ListBuildsNoEntries", {"-B", "-d", "40F5849A"}, "empty builds", {kNoBuilds}, {kPing, kBuildList}},
        CommandCase{"Token", {"-J", "-d", "40F5849A"}, "", {Info(kToken)}, {kPing, kJwtRequest}},
        CommandCase{"TokenServerDown", {"-J", "-d", "40F5849A"}, "down",
                    {Error("Server request failed for URL: Couldn't connect to server")}, {}, 1},
        CommandCase{"TokenStatus500", {"-J", "-d", "40F5849A"}, "status ent_jwt=500",
                    {Error("Failed to retrieve jwt for 40F5849A: HTTP status 500")}, {kPing, kJwtRequest}, 1},
        CommandCase{"TokenRefused", {"-J", "-d", "40F5849A"}, "refuse ent_jwt",
                    {Error("Failed to retrieve jwt for 40F5849A: the server refused: error: refused")},
                    {kPing, kJwtRequest}, 1},
        // A token needs three parts of at least two characters each.
        CommandCase{"TokenMalformed", {"-J", "-d", "40F5849A"}, "raw ent_jwt=ok\\nab.c.de\\n",
                    {Error("Failed to retrieve jwt for 40F5849A: the reply could not be read")}, {kPing, kJwtRequest},
                    1},
        // "-B" comes before "-J" and "-L" when several are given: one command runs.
        CommandCase{"OnlyTheFirstListingRuns",
                    {"-J", "-L", "-B", "-d", "40F5849A"},
                    "empty builds",
                    {kNoBuilds},
                    {kPing, kBuildList}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// "-L": the store's files, never the server.

void WriteStoredBird(const std::string& root, uint32_t build, const std::string& version)
{
    BirdContent content;
    content.model = "ZT-HUB-13";
    content.serial = kSerial;
    content.build = build;
    content.version = version;
    content.firmware.push_back({0x00004000, std::vector<uint8_t>(32, 0x11)});
    std::filesystem::create_directories(root + "/updater/40F5849A");
    ASSERT_TRUE(BirdWriter_WriteFile(root + "/updater/40F5849A/" + std::to_string(build) + ".bird", content));
}

TEST_F(UpdaterE2E, LocalBuildsInVersionOrderWithoutAnyRequest)
{
    auto store = [](const std::string& root) {
        UpdateServerData::WriteTextFile(root + "/updater/40F5849A/.settings", "LATEST_DOWNLOAD=300.bird\n");
        WriteStoredBird(root, 300, "1.2.0");
        WriteStoredBird(root, 299, "1.10.0");
        WriteStoredBird(root, 1000, "1.9.9");
    };
    EXPECT_EQ(ExpectTranscript({"-L", "-d", kSerialText},
                               {kListTitle, kListHeading, Info(Row("299", "1.10.0")), Info(Row("1000", "1.9.9")),
                                Info(Row("300", "1.2.0"))},
                               0, store),
              std::vector<std::string>{});
}

TEST_F(UpdaterE2E, LocalBuildsListOtherFilesWithoutVersionAndHideDotFilesAndDirectories)
{
    std::string device = DeviceDir();
    ASSERT_NO_FATAL_FAILURE(WriteStoredBird(Root(), 100, "1.2.3"));
    UpdateServerData::WriteTextFile(device + "/notes.txt", "bench 4\n");
    UpdateServerData::WriteTextFile(device + "/broken.bird", "not a BIRD file");
    UpdateServerData::WriteTextFile(device + "/.hidden.bird", "hidden");
    UpdateServerData::WriteTextFile(device + "/.settings", "LATEST_DOWNLOAD=100.bird\n");
    ASSERT_EQ(mkdir((device + "/old").c_str(), 0755), 0);

    ProcessResult r = Run({"-L", "-d", kSerialText});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(NewRequests().empty());

    // Files without a version come after the builds, in name order; the
    // directory is no build, and the listing wrote nothing into it.
    std::string expected = std::string(kVersionLine) + kListTitle.text + "\n" + kListHeading.text + "\n";
    for (const std::string& row : {Row("100", "1.2.3"), Row("broken", ""), Row("notes.txt", "")})
        expected += row + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(DirectoryNames(device + "/old").empty());
}

TEST_F(UpdaterE2E, LocalBuildNamesWithControlCharactersAreShownNotSent)
{
    ASSERT_NO_FATAL_FAILURE(WriteStoredBird(Root(), 100, "1.2.3"));
    UpdateServerData::WriteTextFile(DeviceDir() + "/9\x1b[2J.bird", "not a BIRD file");
    ProcessResult r = Run({"-L", "-d", kSerialText});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(kVersionLine) + kListTitle.text + "\n" + kListHeading.text + "\n" +
                         Row("100", "1.2.3") + "\n" + Row("9\\x1B[2J", "") + "\n");
}

TEST_F(UpdaterE2E, LocalBuildsOfAnUnknownDevice)
{
    EXPECT_EQ(ExpectTranscript({"-L", "-d", kSerialText}, {kNoBuilds}, 0), std::vector<std::string>{});
}

} // namespace
} // namespace e2e
