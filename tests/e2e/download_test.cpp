// "-G" end to end: the Updater program against the update-server stand-in
// with a scratch store. The requests it makes, the files and attributes it
// leaves in the store, every failure's messages with their streams, order
// and exit status, "-G" before another command, and the spinner, which only
// a terminal gets to see.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bird_store_fixtures.h"
#include "e2e_fixture.h"
#include "update_server_data.h"

namespace e2e {
namespace {

// Info lines of a "-G -d 40F5849A" run that names no build.
const std::vector<Line> kLatest = {Info("Retrieving firmware for device with serial number 40F5849A"),
                                   Info("No build specified"), Info("Using Latest build")};

// Takes first by value, so the lists passed in are left unchanged.
std::vector<Line> Join(std::vector<Line> first, const std::vector<Line>& then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Lines up to "Build %u is valid" for a build that passes validation.
std::vector<Line> Validated(const std::string& build)
{
    return {Info("Retrieving build " + build), Info("Validating build " + build + " with server"),
            Info("Build " + build + " is valid")};
}

// Standard output of a run that prints these INFO lines.
std::string Transcript(const std::vector<Line>& lines)
{
    // Every run prints the version line before anything else.
    std::string text = kVersionLine;
    for (const Line& line : lines)
        text += line.text + "\n";
    return text;
}

// Uses stat, so a symbolic link to a directory also counts as a directory.
bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The attribute file after a download: the four keys in key order, the time
// values in ctime form, LATEST_DOWNLOAD naming the file.
void ExpectDownloadAttributes(const std::string& settings, const std::string& file)
{
    // Exactly four lines are expected; if not, the whole file is printed and the checks below are
    // skipped.
    std::vector<std::string> lines = FileLines(settings);
    ASSERT_EQ(lines.size(), 4u) << ReadText(settings);
    // kTimePattern is a regular expression, so each time line has to match it as a whole.
    const std::string time = kTimePattern;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("CREATED_TIME=" + time))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("LAST_DOWNLOAD_DATE=" + time))) << lines[1];
    EXPECT_EQ(lines[2], "LATEST_DOWNLOAD=" + file);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("UPDATED_TIME=" + time))) << lines[3];
}

// ---------------------------------------------------------------------------
// Successful downloads: transcript, requests, store contents.

struct DownloadCase {
    std::string name;
    // Appended to "-G -d 40F5849A".
    std::vector<std::string> args;  // after "-G -d 40F5849A"
    std::string faults;             // the stand-in's faults file
    std::vector<Line> lines;
    // Requests in the order the server received them.
    std::vector<std::string> requests;
    std::string build;  // the build filed
};

// Lets gtest print a case by its name instead of by its bytes.
void PrintTo(const DownloadCase& c, std::ostream* os)
{
    *os << c.name;
}

class Download : public UpdaterE2E, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Download, FilesTheServedBuildInTheStore)
{
    // The faults apply only to this case; an empty text means the server behaves normally.
    const DownloadCase& c = GetParam();
    server_->SetFaults(c.faults);
    std::vector<std::string> args = {"-G", "-d", kSerialText};
    args.insert(args.end(), c.args.begin(), c.args.end());

    EXPECT_EQ(ExpectTranscript(args, c.lines, 0), c.requests);

    // The cases file only 1204 or 1021, and this picks the bytes the server serves for each.
    const std::vector<uint8_t>& served = c.build == "1204" ? bird1204_ : bird1021_;
    // The store holds only the device's directory, and that directory holds only the attribute
    // file and the one BIRD file.
    EXPECT_EQ(DirectoryNames(StorePath()), std::vector<std::string>{kSerialText});
    EXPECT_EQ(DirectoryNames(DeviceDir()), (std::vector<std::string>{".settings", c.build + ".bird"}));
    EXPECT_EQ(FileBytes(DeviceDir() + "/" + c.build + ".bird"), served);
    ExpectDownloadAttributes(DeviceDir() + "/.settings", c.build + ".bird");
}

// Each case is named by its name field in the test output.
INSTANTIATE_TEST_SUITE_P(
    E2E, Download,
    ::testing::Values(
        DownloadCase{"Latest", {}, "", Join(kLatest, Validated("1204")),
                     {kPing, kQuery, kBuildList, BirdRequest("1204")}, "1204"},
        // The version sent along is always the one of the current build.
        DownloadCase{"Requested",
                     {"-b", "1021"},
                     "",
                     Join({Info("Retrieving firmware for device with serial number 40F5849A"),
                           Info("Retrieving firmware build 1021")},
                          Validated("1021")),
                     {kPing, kQuery, kBuildList, BirdRequest("1021", "1.10.2")},
                     "1021"},
        DownloadCase{"OverrideSkipsTheBuildList",
                     {"-b", "1021", "-OVERRIDE"},
                     "",
                     {Info("Retrieving firmware for device with serial number 40F5849A"),
                      Info("Retrieving firmware build 1021"), Info("Retrieving build 1021"),
                      Info("Override specified, skipping validation of build 1021")},
                     {kPing, kQuery, BirdRequest("1021")},
                     "1021"},
        // Build texts from the server are read like stoul: what follows the number is ignored.
        DownloadCase{"CurrentBuildTextWithTrailingCharacters", {}, "raw qu=ok\\r\\n1204\\r\\n1.10.2\\r\\n",
                     Join(kLatest, Validated("1204")), {kPing, kQuery, kBuildList, BirdRequest("1204")}, "1204"},
        DownloadCase{"ListedBuildTextWithTrailingCharacters", {}, "raw builds=ok\\n1204 (current);1.10.2\\n",
                     Join(kLatest, Validated("1204")), {kPing, kQuery, kBuildList, BirdRequest("1204")}, "1204"}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) { return info.param.name; });

// Two runs in a row against a device directory that already exists.
TEST_F(UpdaterE2E, LaterDownloadsKeepTheAttributeHistoryAndReplaceFiles)
{
    // A device directory from an earlier run: a stale 1204.bird, an attribute
    // file with its creation time and a key of its own.
    const std::string created = "CREATED_TIME=Mon Jan  1 00:00:00 2024";
    // The attribute file from the earlier run carries a key the program does not write itself,
    // which must survive both runs.
    UpdateServerData::WriteTextFile(DeviceDir() + "/.settings", created + "\nOWNER=lab 3\n");
    UpdateServerData::WriteTextFile(DeviceDir() + "/1204.bird", "stale");

    // The second run's listing then shows that the stale 1204.bird was replaced.
    ProcessResult first = Run({"-G", "-d", kSerialText, "-X", "0x10000"});
    EXPECT_EQ(first.exit_status, 0) << first.err;
    // An existing device directory means the device is known, so the history message is not
    // printed.
    EXPECT_EQ(first.err.find("Could not find device in our update history."), std::string::npos)
        << "the device is known";
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);

    ProcessResult second = Run({"-G", "-d", kSerialText, "-b", "1021"});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    // The download writes each BIRD file without leaving any other file in the directory.
    EXPECT_EQ(DirectoryNames(DeviceDir()), (std::vector<std::string>{".settings", "1021.bird", "1204.bird"}))
        << "no temporary files are left behind";
    EXPECT_EQ(FileBytes(DeviceDir() + "/1021.bird"), bird1021_);
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);

    // Five lines in key order: the old CREATED_TIME is kept, OWNER stays between LATEST_DOWNLOAD
    // and UPDATED_TIME, and LATEST_DOWNLOAD names the build of the second run.
    std::vector<std::string> lines = FileLines(DeviceDir() + "/.settings");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], created);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("LAST_DOWNLOAD_DATE=") + kTimePattern)));
    EXPECT_EQ(lines[2], "LATEST_DOWNLOAD=1021.bird");
    EXPECT_EQ(lines[3], "OWNER=lab 3");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(std::string("UPDATED_TIME=") + kTimePattern)));
}

// With no directory for the device, making one prints the history message on standard error.
TEST_F(UpdaterE2E, ANewDeviceIsTracedWhenItsDirectoryIsMade)
{
    ProcessResult r = Run({"-G", "-d", kSerialText, "-X", "0x10000"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Could not find device in our update history.\n"), std::string::npos) << r.err;
    EXPECT_TRUE(IsDirectory(DeviceDir()));
}

// ---------------------------------------------------------------------------
// Failed downloads: one ERROR line each (two for a failed request), exit 1,
// nothing filed.

struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    // Any other text is written to the server as its faults file.
    std::string faults;       // "down": the server URL is a port that refuses connections
    std::vector<Line> lines;  // "URL" in a line stands for the server URL
    std::vector<std::string> requests;
    // When this is empty, the store must have no entries at all after the run.
    std::string device;  // the device directory made before the failure, "" for none
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class DownloadFailure : public UpdaterE2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailure, ReportsAndFilesNothing)
{
    const FailureCase& c = GetParam();
    // UseFaults applies the faults and gives back the lines, with "URL" in them replaced.
    std::vector<Line> lines = UseFaults(c.faults, c.lines);

    // Each failure exits with status 1.
    EXPECT_EQ(ExpectTranscript(c.args, lines, 1), c.requests);

    // Failures that happen before the store is opened leave it empty.
    if (c.device.empty()) {
        EXPECT_TRUE(DirectoryNames(StorePath()).empty());
        return;
    }
    // The device directory exists now, with a fresh attribute file only.
    EXPECT_EQ(DirectoryNames(StorePath()), std::vector<std::string>{c.device});
    const std::string device = StorePath() + "/" + c.device;
    // The attribute file was made along with the directory, and no BIRD file was filed.
    EXPECT_EQ(DirectoryNames(device), std::vector<std::string>{".settings"});
    std::vector<std::string> settings = FileLines(device + "/.settings");
    ASSERT_EQ(settings.size(), 2u);
    // rfind with position 0 only matches at the start, which makes it a prefix test.
    EXPECT_EQ(settings[0].rfind("CREATED_TIME=", 0), 0u);
    EXPECT_EQ(settings[1].rfind("UPDATED_TIME=", 0), 0u);
}

// Latest build of the known device, with no other options.
const std::vector<std::string> kGetLatest = {"-G", "-d", "40F5849A"};

std::vector<Line> UpToValid()
{
    return Join(kLatest, Validated("1204"));
}

// Lines of a run whose build 1204 is not in the server's build list.
std::vector<Line> UpToValidation()
{
    return Join(kLatest, {Info("Retrieving build 1204"), Info("Validating build 1204 with server"),
                          Error("No valid build 1204")});
}

// The four requests of a download that gets as far as asking for the BIRD file.
const std::vector<std::string> kAllFour = {kPing, kQuery, kBuildList, BirdRequest("1204")};

// Cases go from failing earliest to failing latest. The device column shows that the directory
// exists from the query on, but not after a failed ping.
INSTANTIATE_TEST_SUITE_P(
    E2E, DownloadFailure,
    ::testing::Values(
        FailureCase{"NoDevice", {"-G"}, "",
                    {Error("-G must specify a specific device via -d"), Error("--help for usage information")},
                    {}, ""},
        FailureCase{"ServerDown", kGetLatest, "down",
                    Join(kLatest, {Error("Server request failed for URL: Couldn't connect to server")}), {}, ""},
        FailureCase{"PingStatus500", kGetLatest, "status hi=500",
                    Join(kLatest, {Error("Server request failed for URL: HTTP status 500")}), {kPing}, ""},
        FailureCase{"QueryStatus500", kGetLatest, "status qu=500",
                    Join(kLatest, {Error("No build information for device: HTTP status 500")}), {kPing, kQuery},
                    "40F5849A"},
        FailureCase{"UnknownModule",
                    {"-G", "-d", "12345678"},
                    "",
                    {Info("Retrieving firmware for device with serial number 12345678"), Info("No build specified"),
                     Info("Using Latest build"),
                     Error("No build information for device: the server refused: error: unknown serial number "
                           "12345678")},
                    {kPing, "GET /cgi/u?op=qu&sn=12345678&"},
                    "12345678"},
        FailureCase{"CurrentBuildNotANumber", kGetLatest, "raw qu=ok\\nnext\\n1.10.2\\n",
                    Join(kLatest, {Info("Retrieving build 0"), Info("Validating build 0 with server"),
                                   Error("No valid build 0")}),
                    {kPing, kQuery, kBuildList}, "40F5849A"},
        FailureCase{"BuildListStatus500", kGetLatest, "status builds=500", UpToValidation(),
                    {kPing, kQuery, kBuildList}, "40F5849A"},
        FailureCase{"UnknownBuild",
                    {"-G", "-d", "40F5849A", "-b", "999"},
                    "",
                    {Info("Retrieving firmware for device with serial number 40F5849A"),
                     Info("Retrieving firmware build 999"), Info("Retrieving build 999"),
                     Info("Validating build 999 with server"), Error("No valid build 999")},
                    {kPing, kQuery, kBuildList}, "40F5849A"},
        // A failed request leaves no data: both messages, then the cause.
        FailureCase{"BirdStatus500", kGetLatest, "status bird=500",
                    Join(UpToValid(), {Error("Download failed"), Error("Failed to retrieve a valid BIRD file"),
                                       Error("HTTP status 500")}),
                    kAllFour, "40F5849A"},
        FailureCase{"BirdRefused", kGetLatest, "refuse bird",
                    Join(UpToValid(), {Error("Download failed"), Error("Failed to retrieve a valid BIRD file"),
                                       Error("the server refused: error: refused")}),
                    kAllFour, "40F5849A"},
        FailureCase{"BirdConnectionDropped", kGetLatest, "cut bird",
                    Join(UpToValid(), {Error("Download failed"), Error("Failed to retrieve a valid BIRD file"),
                                       Error("Transferred a partial file")}),
                    kAllFour, "40F5849A"},
        // An accepted reply without its data line is not a failed request.
        FailureCase{"BirdWithoutDataLine", kGetLatest, "empty bird",
                    Join(UpToValid(), {Error("Failed to retrieve a valid BIRD file")}), kAllFour, "40F5849A"},
        // A reply that is not a BIRD file is no download.
        FailureCase{"BirdNotBase64", kGetLatest, "raw bird=ok\\nabcde\\n",
                    Join(UpToValid(), {Error("Failed to retrieve a valid BIRD file")}), kAllFour, "40F5849A"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A reply that turns out bad on the way, or a file that turns out no BIRD
// file once it is all there, leaves the store as it was: the earlier file of
// the build, the attribute file, and no temporary file beside them.
struct SpoiltCase {
    // Only the fields the cases set are listed; cause is needed only when request_fails is set.
    std::string name;
    std::string faults;
    size_t served_cut;  // bytes taken off the end of the served BIRD file
    // A failed request adds "Download failed" and its cause around the final ERROR line.
    bool request_fails;
    std::string cause = "";  // of a failed request
};

void PrintTo(const SpoiltCase& c, std::ostream* os)
{
    *os << c.name;
}

class SpoiltDownload : public UpdaterE2E, public ::testing::WithParamInterface<SpoiltCase> {};

TEST_P(SpoiltDownload, LeavesTheStoreAsItWas)
{
    // The store starts with an old 1204.bird that holds build 1021's bytes, so any replacement of
    // the file would show up.
    const SpoiltCase& c = GetParam();
    // A cut greater than 0 replaces what the server holds for build 1204 with a shorter copy.
    if (c.served_cut > 0) {
        std::vector<uint8_t> cut(bird1204_.begin(), bird1204_.end() - static_cast<long>(c.served_cut));
        UpdateServerData::WriteBird(server_->dir(), kSerial, 1204, cut);
    }
    const std::string settings = "CREATED_TIME=Mon Jan  1 00:00:00 2024\nLATEST_DOWNLOAD=1204.bird\n";
    // Runs before the program starts, against the root that holds the store.
    auto prepare = [&](const std::string& root) {
        const std::string device = root + "/updater/" + kSerialText;
        UpdateServerData::WriteTextFile(device + "/.settings", settings);
        WriteBytes(device + "/1204.bird", bird1021_);
    };
    // The run ends with one ERROR line when the reply was received but was not a BIRD file.
    std::vector<Line> lines = Join(UpToValid(), {Error("Failed to retrieve a valid BIRD file")});
    if (c.request_fails) {
        // Puts "Download failed" before the last line and the cause after it, giving "... is
        // valid", "Download failed", "Failed to retrieve a valid BIRD file", cause.
        lines.insert(lines.end() - 1, Error("Download failed"));
        lines.push_back(Error(c.cause));
    }
    ExpectTranscript(kGetLatest, UseFaults(c.faults, lines), 1, prepare);

    EXPECT_EQ(DirectoryNames(DeviceDir()), (std::vector<std::string>{".settings", "1204.bird"}));
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1021_);
    // The attribute file is byte for byte unchanged: neither LATEST_DOWNLOAD nor any time line is
    // written.
    EXPECT_EQ(ReadText(DeviceDir() + "/.settings"), settings);
}

// 6000 base64 characters, one '*' that is not in the base64 alphabet, then 6000 more, so the fault
// is found only partway through the reply.
const std::string kMidwayJunk = "raw bird=ok\\n" + std::string(6000, 'A') + "*" + std::string(6000, 'A') + "\\n";

// Cases with request_fails set fail in the transfer itself; the others fail once the body has been
// read.
INSTANTIATE_TEST_SUITE_P(
    E2E, SpoiltDownload,
    ::testing::Values(SpoiltCase{"ConnectionDroppedHalfWay", "cut bird", 0, true, "Transferred a partial file"},
                      SpoiltCase{"BodyEndsHalfWay", "short bird", 0, false},
                      SpoiltCase{"NotBase64HalfWay", kMidwayJunk, 0, false},
                      SpoiltCase{"Base64OfNoBirdFile", "raw bird=ok\\naGVsbG8gd29ybGQh\\n", 0, false},
                      SpoiltCase{"TruncatedBirdFile", "", 10, false},
                      SpoiltCase{"ReplyPastTheSizeBound", "huge bird=129", 0, true, "Maximum file size exceeded"},
                      SpoiltCase{"UnannouncedReplyPastTheSizeBound", "huge bird=129\nchunk bird=4194304", 0, true,
                                 "Maximum file size exceeded"}),
    [](const ::testing::TestParamInfo<SpoiltCase>& info) { return info.param.name; });

TEST_F(UpdaterE2E, DeviceEntryThatIsAPlainFileIsNoDeviceDirectory)
{
    // A plain file where the device's directory should be.
    UpdateServerData::WriteTextFile(DeviceDir(), "not a directory");
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 1);
    // Only the three kLatest lines reach standard output, and the run fails before the query.
    EXPECT_EQ(r.out, Transcript(kLatest));
    EXPECT_EQ(r.err, "Could not create directory for storing BIRD file\nUpdaterStore: " + DeviceDir() +
                         " exists and is a file\n");
    EXPECT_EQ(NewRequests(), std::vector<std::string>{kPing});
    EXPECT_EQ(ReadText(DeviceDir()), "not a directory");
    // The plain file is left in place, and nothing is created beside it.
    EXPECT_EQ(DirectoryNames(StorePath()), std::vector<std::string>{kSerialText});
}

// "-b" takes a build number or nothing happens: no request, nothing stored,
// exit 1, whatever other command was asked for (with "-U" the wrong build
// would be installed).
TEST_F(UpdaterE2E, BuildThatIsNotA32BitNumberIsRefusedBeforeAnyRequest)
{
    // Covers an empty text, a hexadecimal form, a fraction and a value above 32 bits; each is
    // refused.
    for (const std::string text : {"12x", "abc", "", "4294968317", "1.5", "0x4BC"}) {
        // The same refusal is checked for "-G" alone and for "-G -U".
        for (const std::vector<std::string>& command : {kGetLatest, std::vector<std::string>{"-G", "-U", "-d", "40F5849A"}}) {
            SCOPED_TRACE(text + " with " + command[1]);
            std::vector<std::string> args = command;
            args.insert(args.end(), {"-b", text});
            ProcessResult r = Run(args);
            EXPECT_EQ(r.exit_status, 1);
            // Only the start of standard error is compared, so usage text that follows does not
            // matter.
            EXPECT_EQ(r.err.rfind("Invalid format for \"-b\" parameter, not a build number from 0 to 4294967295 [" +
                                      text + "]\n",
                                  0),
                      0u)
                << r.err;
            EXPECT_EQ(r.out.rfind(kVersionLine, 0), 0u);
            EXPECT_EQ(r.out.find("Retrieving"), std::string::npos);
            EXPECT_TRUE(NewRequests().empty());
            // The store path must not exist afterwards, which shows that the run ends before the
            // store is made.
            EXPECT_FALSE(std::filesystem::exists(StorePath())) << "the run ends before the store is made";
        }
    }
}

// The store root itself is a plain file, which ends the run before the ping.
TEST_F(UpdaterE2E, StoreThatIsAPlainFileEndsTheRunBeforeAnyRequest)
{
    UpdateServerData::WriteTextFile(StorePath(), "not a directory");
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err,
              "Could not find updater directory at " + StorePath() + ": " + StorePath() + " is not a directory\n");
    EXPECT_TRUE(NewRequests().empty());
}

// ---------------------------------------------------------------------------
// "-G" before another command: the download first, then the command, whose
// result is the exit status.

const std::vector<Line> kServerListing = {Info("Build List for device [40F5849A]:\n"),
                                          Info("Build          \tVersion        "),
                                          Info("1204           \t1.10.2         "),
                                          Info("1130           \t1.4.0          "),
                                          Info("1021           \t1.2.7          ")};

// After the download, the listing sends its own ping and build list request.
TEST_F(UpdaterE2E, DownloadThenListTheServersBuilds)
{
    EXPECT_EQ(ExpectTranscript({"-G", "-B", "-d", kSerialText}, Join(UpToValid(), kServerListing), 0),
              (std::vector<std::string>{kPing, kQuery, kBuildList, BirdRequest("1204"), kPing, kBuildList}));
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
}

// "-B" is given before "-G", but the download still runs first, and the listing's success decides
// the exit status of 0.
TEST_F(UpdaterE2E, FailedDownloadStillListsAndTheListingSetsTheExitStatus)
{
    server_->SetFaults("status bird=500");
    EXPECT_EQ(ExpectTranscript({"-B", "-G", "-d", kSerialText},
                               Join(Join(UpToValid(), {Error("Download failed"),
                                                       Error("Failed to retrieve a valid BIRD file"),
                                                       Error("HTTP status 500")}),
                                    kServerListing),
                               0),
              (std::vector<std::string>{kPing, kQuery, kBuildList, BirdRequest("1204"), kPing, kBuildList}));
}

// The local listing reads the store the download just filled and asks the server nothing more.
TEST_F(UpdaterE2E, DownloadThenListTheLocalBuilds)
{
    EXPECT_EQ(ExpectTranscript({"-L", "-G", "-d", kSerialText},
                               Join(UpToValid(), {Info("Build List for device [40F5849A]:\n"),
                                                  Info("Build          \tVersion        "),
                                                  Info("1204           \t1.10.2         ")}),
                               0),
              kAllFour);
}

// The token request comes after the download's four requests and a second ping.
TEST_F(UpdaterE2E, DownloadThenFetchTheToken)
{
    EXPECT_EQ(ExpectTranscript({"-G", "-J", "-d", kSerialText}, Join(UpToValid(), {Info(kToken)}), 0),
              (std::vector<std::string>{kPing, kQuery, kBuildList, BirdRequest("1204"), kPing, kJwtRequest}));
}

// Discovery comes after the failed download; only the start of each stream is compared, because
// what discovery prints after its first line is not fixed.
TEST_F(UpdaterE2E, FailedDownloadThenDiscoveryExitsWithZero)
{
    server_->SetFaults("status bird=500");
    ProcessResult r = Run({"-G", "-D", "-d", kSerialText});
    const std::string before = Transcript(Join(UpToValid(), {Info("Searching for Zentrel devices")}));
    EXPECT_EQ(r.out.substr(0, before.size()), before);
    EXPECT_EQ(r.err.rfind("Download failed\nFailed to retrieve a valid BIRD file\n", 0), 0u) << r.err;
    EXPECT_EQ(r.exit_status, 0) << "discovery ends the run with 0 whatever the download did";
    EXPECT_EQ(NewRequests(), kAllFour);
}

// ---------------------------------------------------------------------------
// The spinner turns while the download runs, on a terminal only.

TEST_F(UpdaterE2E, SpinnerTurnsOnATerminalWhileTheDownloadStalls)
{
    // The BIRD reply is delayed but still arrives, so the run succeeds.
    server_->SetFaults("stall bird=600");
    ProcessResult r = RunOnTerminal(kGetLatest);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const std::string lines = Transcript(UpToValid());
    // The transcript lines come first; everything after them is spinner output.
    ASSERT_EQ(r.out.substr(0, lines.size()), lines);

    // Then frame after frame from the first one on, and the cleared line last.
    const char* const frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    // Each frame is "\r (Downloading) " with the dots and padding after it, and the frames are
    // counted by that prefix.
    const std::string spinning = r.out.substr(lines.size());
    size_t count = 0;
    for (size_t at = spinning.find("\r (Downloading) "); at != std::string::npos;
         at = spinning.find("\r (Downloading) ", at + 1))
        ++count;
    EXPECT_GE(count, 3u) << "a 600 ms stall lasts several 100 ms turns";
    std::string expected;
    // The frames cycle with a period of eight, so turn 9 shows "." again.
    for (size_t i = 0; i < count; ++i)
        expected += std::string("\r (Downloading) ") + frames[i % 8] + "      \r";
    // The closing sequence blanks the line with 88 spaces between carriage returns.
    expected += "\r" + std::string(88, ' ') + "\r";
    EXPECT_EQ(spinning, expected);
    // The file is still filed after the stall.
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
}

TEST_F(UpdaterE2E, NoSpinnerWhenTheOutputIsAPipe)
{
    // The reply is delayed, but with output going to a pipe no spinner frame is written.
    server_->SetFaults("stall bird=300");
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, Transcript(UpToValid()));
    EXPECT_EQ(r.err, "");
    // No carriage return anywhere in standard output shows that no spinner frame and no clearing
    // line were written.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

} // namespace
} // namespace e2e
