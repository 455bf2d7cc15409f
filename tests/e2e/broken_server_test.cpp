// The Updater program against an update server that misbehaves: one that
// goes silent in the middle of a reply, replies that are junk, cut short or
// far too large, CR LF line ends, values that need encoding in the URL, and
// server texts carrying terminal control sequences. Whatever the server does,
// the run ends, says what failed, and the store keeps what it held.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "bird_store_fixtures.h"
#include "e2e_fixture.h"
#include "update_server_data.h"

namespace e2e {
namespace {

const std::vector<std::string> kGetLatest = {"-G", "-d", "40F5849A"};

std::string Transcript(const std::vector<std::string>& lines)
{
    std::string text = kVersionLine;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

const std::vector<std::string> kUpToValid = {"Retrieving firmware for device with serial number 40F5849A",
                                             "No build specified",
                                             "Using Latest build",
                                             "Retrieving build 1204",
                                             "Validating build 1204 with server",
                                             "Build 1204 is valid"};

// ---------------------------------------------------------------------------
// A server that sends the headers and part of the body, then nothing: the
// program's own stall bound (30 s) ends the download. The one slow test of
// the suite; the bound's details are tested with a short bound elsewhere.

TEST_F(UpdaterE2E, DownloadFromAServerThatStallsAfterTheHeadersFailsWithinTheBound)
{
    server_->SetFaults("pause bird=120000\n");
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunOnTerminal(kGetLatest, 90000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_GE(seconds, 30.0);
    EXPECT_LT(seconds, 45.0) << "30 s below 1 byte/s, and libcurl's few seconds of averaging";
    EXPECT_EQ(r.err, "Download failed\nFailed to retrieve a valid BIRD file\nTimeout was reached\n");
    const std::string lines = Transcript(kUpToValid);
    ASSERT_EQ(r.out.substr(0, lines.size()), lines);

    // The spinner turned every 100 ms until the request ended, then the line was cleared.
    const char* const frames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};
    const std::string spinning = r.out.substr(lines.size());
    size_t count = 0;
    std::string expected;
    for (size_t at = spinning.find("\r (Downloading) "); at != std::string::npos;
         at = spinning.find("\r (Downloading) ", at + 1))
        expected += std::string("\r (Downloading) ") + frames[count++ % 8] + "      \r";
    expected += "\r" + std::string(88, ' ') + "\r";
    EXPECT_EQ(spinning, expected);
    EXPECT_GE(count, 250u) << "turns over at least 30 s";

    EXPECT_EQ(NewRequests(), (std::vector<std::string>{kPing, kQuery, kBuildList, BirdRequest("1204")}));
    EXPECT_EQ(DirectoryNames(DeviceDir()), std::vector<std::string>{".settings"}) << "no file in the store";
}

// ---------------------------------------------------------------------------
// Replies that are no BIRD file, or no whole reply: the stored file and the
// attributes stay exactly as they were, the run says so and exits with 1.

struct BadReplyCase {
    std::string name;
    std::string faults;
    std::vector<std::string> errors;
    double within = 20;  // seconds
};

void PrintTo(const BadReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadReply : public UpdaterE2E, public ::testing::WithParamInterface<BadReplyCase> {};

const std::vector<std::string> kNotValid = {"Failed to retrieve a valid BIRD file"};
// A failed request: both messages, then its cause.
std::vector<std::string> FailedRequest(const std::string& cause)
{
    return {"Download failed", "Failed to retrieve a valid BIRD file", cause};
}

TEST_P(BadReply, LeavesTheStoredFileAndTheAttributesAlone)
{
    const BadReplyCase& c = GetParam();
    // An earlier good download of 1204 and the history of the device.
    const std::string settings = "CREATED_TIME=Mon Jan  1 00:00:00 2024\nLAST_DOWNLOAD_DATE=Tue Jan  2 00:00:00 "
                                 "2024\nLATEST_DOWNLOAD=1204.bird\nOWNER=lab-7\n";
    UpdateServerData::WriteTextFile(DeviceDir() + "/.settings", settings);
    WriteBytes(DeviceDir() + "/1204.bird", bird1204_);
    server_->SetFaults(c.faults);

    auto start = std::chrono::steady_clock::now();
    ProcessResult r = Run(kGetLatest);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, Transcript(kUpToValid));
    EXPECT_EQ(r.err, Transcript(c.errors).substr(std::string(kVersionLine).size()));
    EXPECT_LT(seconds, c.within);
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
    EXPECT_EQ(ReadText(DeviceDir() + "/.settings"), settings);
    EXPECT_EQ(DirectoryNames(DeviceDir()), (std::vector<std::string>{".settings", "1204.bird"}));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, BadReply,
    ::testing::Values(
        // Characters outside the alphabet once decoded to zero bytes.
        BadReplyCase{"NotBase64", "raw bird=ok\\n!!!!!!!!\\n", kNotValid},
        BadReplyCase{"Base64InsideJunk", "raw bird=ok\\nQUJD RA==\\n", kNotValid},
        // Clean Base64, but "ABCD" is no BIRD file.
        BadReplyCase{"Base64OfSomethingElse", "raw bird=ok\\nQUJDRA==\\n", kNotValid},
        // A BIRD header followed by nothing that loads.
        BadReplyCase{"BirdHeaderOnly", "raw bird=ok\\nYmlyZAEBAAAAAAAAAAAAAAAA\\n", kNotValid},
        // Half the reply, then the connection closes without a length: the
        // transfer looks complete, the file inside it is not.
        BadReplyCase{"CutShortWithoutALength", "short bird", kNotValid},
        // Half of an announced length, then the connection drops.
        BadReplyCase{"ShorterThanAnnounced", "cut bird", FailedRequest("Transferred a partial file")},
        // 400 MiB announced: refused before it is received.
        BadReplyCase{"HugeAnnounced", "huge bird=400", FailedRequest("Maximum file size exceeded"), 10},
        // 200 MiB without a length: received up to the bound, then refused.
        BadReplyCase{"HugeWithoutALength", "huge bird=200\nchunk bird=1048576",
                     FailedRequest("Maximum file size exceeded")}),
    [](const ::testing::TestParamInfo<BadReplyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// CR LF line ends in every reply: the download decodes as with LF alone.

TEST_F(UpdaterE2E, RepliesWithCarriageReturnLineEndsDownloadTheBuild)
{
    server_->SetFaults("crlf *\n");
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, Transcript(kUpToValid));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
    std::vector<std::string> settings = FileLines(DeviceDir() + "/.settings");
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[2], "LATEST_DOWNLOAD=1204.bird");
}

// ---------------------------------------------------------------------------
// A current version that holds characters a URL cannot carry as they are:
// they go out percent-encoded and the download works.

TEST_F(UpdaterE2E, VersionTextsThatNeedEncodingReachTheServerIntact)
{
    struct Case {
        std::string version;
        std::string sent;
    } cases[] = {
        {"1.10.2 beta", "1.10.2%20beta"},
        {"1.10.2&rc=1#2", "1.10.2%26rc=1%232"},
        {"1.10.2-100%", "1.10.2-100%25"},
        {"1.10.2", "1.10.2"},  // nothing to encode: sent as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        UpdateServerData::WriteDevice(server_->dir(), kSerial, "1204", c.version, kToken);
        NewRequests();
        ProcessResult r = Run(kGetLatest);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> requests = NewRequests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[3], BirdRequest("1204", c.sent));
        EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
    }
}

// ---------------------------------------------------------------------------
// Server texts with control characters reach the terminal made visible.

TEST_F(UpdaterE2E, ControlCharactersFromTheServerAreShownNotSent)
{
    server_->SetFaults("raw ent_jwt=ok\\nab\\x1b[2J.cd\\x07x.ef\\x1b]0;owned\\x07\\n\n"
                       "raw builds=ok\\n1204;1.10.2\\x1b[31m\\n12\\x1b05;1.0.0\\n\n");
    ProcessResult token = Run({"-J", "-d", kSerialText});
    EXPECT_EQ(token.exit_status, 0);
    EXPECT_EQ(token.out, Transcript({"ab\\x1B[2J.cd\\x07x.ef\\x1B]0;owned\\x07"}));

    ProcessResult list = Run({"-B", "-d", kSerialText});
    EXPECT_EQ(list.exit_status, 0);
    EXPECT_EQ(list.out, Transcript({"Build List for device [40F5849A]:\n", "Build          \tVersion        ",
                                    "1204           \t1.10.2\\x1B[31m ", "12\\x1B05       \t1.0.0          "}));
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(token.out.find('\x07'), std::string::npos);
}

} // namespace
} // namespace e2e
