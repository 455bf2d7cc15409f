// Download_Firmware and load_bird called on an Updater object, against the
// update-server stand-in and a scratch store: the argument checks the
// command line never reaches, a store that cannot be opened, and the ways
// load_bird finds its file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HTTPRequest.h"
#include "Updater.h"
#include "bird_store_fixtures.h"
#include "cli_capture.h"
#include "e2e_fixture.h"
#include "update_server_data.h"

namespace e2e {
namespace {

// Fixture for calling Updater methods directly rather than through the command line; the server,
// the store path and the request log come from UpdaterE2E.
class UpdaterCalls : public UpdaterE2E {
protected:
    // Builds the Updater on the first call only, so a test can first lay out the store or the
    // server's faults, and every later call in the test reuses the same object and the same
    // capture, whose output therefore builds up across calls.
    Updater& Object()
    {
        if (!updater_)
            updater_ = std::make_unique<Updater>(url_.c_str(), StorePath().c_str(), capture_.display());
        return *updater_;
    }
    // Path of a file in the device's directory, for example DeviceDir() + "/1204.bird" for
    // "1204.bird".
    std::string StoredFile(const std::string& name) const { return DeviceDir() + "/" + name; }

    // Collects what the Updater returned by Object() shows, split into standard output and
    // standard error.
    CapturedDisplay capture_;
    // Empty until Object() is first called.
    std::unique_ptr<Updater> updater_;
};

// ---------------------------------------------------------------------------
// Download_Firmware

TEST_F(UpdaterCalls, BuildTextMustBeAWholeNumberBeforeAnyRequest)
{
    // Past 32 bits too: the low bits would name another build.
    for (const std::string text :
         {"12x", "abc", "-1", "1.5", " ", "99999999999999999999999", "4294968317", "4294967296"}) {
        // Names the failing text in any assertion message from this pass of the loop.
        SCOPED_TRACE(text);
        // A fresh capture and Updater for each text, so that each error line is compared on its
        // own and not after the ones from earlier texts.
        CapturedDisplay capture;
        Updater updater(url_.c_str(), StorePath().c_str(), capture.display());
        // 0 is what Download_Firmware returns when no build was fetched. "4294968317" is 2^32 +
        // 1021, so if it were cut to 32 bits it would become 1021, a build the server lists; the
        // call must refuse it.
        EXPECT_EQ(updater.Download_Firmware(kSerial, text, false, false), 0u);
        EXPECT_EQ(capture.Err(), "Build number '" + text + "' must be an number\n");
        EXPECT_EQ(capture.Out(), "");
    }
    // Checked once after the loop: none of the eight texts caused a request.
    EXPECT_TRUE(NewRequests().empty());
}

// Serial number 0 is refused before the build text is read and before the server is pinged.
TEST_F(UpdaterCalls, SerialNumberZeroIsRefusedBeforeAnyRequest)
{
    EXPECT_EQ(Object().Download_Firmware(0, "", false, false), 0u);
    EXPECT_EQ(capture_.Err(), "Serial Number must be non-zero\n");
    EXPECT_TRUE(NewRequests().empty());
}

// 4294967295 is the largest 32-bit value, so it must pass the number check. The server lists it
// but has no file for it, which means the call gets as far as the BIRD request and fails there.
TEST_F(UpdaterCalls, LargestBuildNumberIsAsked)
{
    // Puts 4294967295 in the device's build list with version 1.10.2, so that validation passes.
    UpdateServerData::WriteBuilds(server_->dir(), kSerial, {{"4294967295", "1.10.2"}});
    EXPECT_EQ(Object().Download_Firmware(kSerial, "4294967295", false, false), 0u);
    EXPECT_EQ(capture_.Out(),
              "Retrieving build 4294967295\nValidating build 4294967295 with server\nBuild 4294967295 is valid\n");
    EXPECT_EQ(NewRequests(), (std::vector<std::string>{kPing, kQuery, kBuildList, BirdRequest("4294967295")}));
    // The two download failure lines come first, and then the server's own refusal text.
    EXPECT_EQ(capture_.Err(), "Download failed\nFailed to retrieve a valid BIRD file\n"
                              "the server refused: error: no firmware file for build 4294967295\n");
}

// With both flags set, the build list request is skipped, as the override message shows, and the
// BIRD request carries the current version 1.10.2 with its last flag set. The call returns the
// latest build, 1204.
TEST_F(UpdaterCalls, NoCalIsPassedToTheServer)
{
    EXPECT_EQ(Object().Download_Firmware(kSerial, "", true, true), 1204u);
    EXPECT_EQ(capture_.Out(), "Retrieving build 1204\nOverride specified, skipping validation of build 1204\n");
    EXPECT_EQ(NewRequests(), (std::vector<std::string>{kPing, kQuery, BirdRequest("1204", "1.10.2", true)}));
    // The download still files the served bytes under the build number.
    EXPECT_EQ(FileBytes(StoredFile("1204.bird")), bird1204_);
}

// Everything the download shows, in order: messages and spinner calls,
// each with the time since the display was made.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    // One thing the download showed, together with the number of seconds since the display was
    // made.
    struct Event {
        std::string what;  // "spin", "stop", "info: ..." or "error: ..."
        double seconds;
    };
    // The progress bar calls are ignored; only messages and spinner calls are recorded.
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    // A null label is recorded as "", which the check in Record then rejects.
    void update_spinner(bool active, const char* label) override
    {
        Record(active ? "spin" : "stop", label ? label : "");
    }
    void info_message(const char* text) override { Record("info: ", text); }
    void error_message(const char* text) override { Record("error: ", text); }
    std::vector<Event> events;

private:
    // Every spinner call must carry the label "Downloading"; a message is stored with its "info: "
    // or "error: " prefix so it can be compared as text.
    void Record(const std::string& what, const std::string& text)
    {
        if (what == "spin" || what == "stop") {
            EXPECT_EQ(text, "Downloading");
        }
        events.push_back({what == "spin" || what == "stop" ? what : what + text,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()});
    }
    // Set when the display is made, so event times count from just before the Updater is built.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The program's own bound is 30 s (tested once end to end); here it is 1 s.
TEST_F(UpdaterCalls, SpinnerTurnsUntilAStalledDownloadFails)
{
    // The saved limits are put back right after the call, so tests that run later use the usual
    // stall bound.
    HTTPLimits saved = HTTPRequest::DefaultLimits();
    HTTPLimits limits = saved;
    // A stall bound of 1 second keeps the test short; the server pauses the BIRD reply much longer
    // than that, which makes the request time out.
    limits.stallSeconds = 1;
    HTTPRequest::SetDefaultLimits(limits);
    // Only the BIRD request is held up. Ping, query and build list answer as usual, so the three
    // info lines come first.
    server_->SetFaults("pause bird=30000\n");
    RecordingDisplay display;
    Updater updater(url_.c_str(), StorePath().c_str(), display);
    // A timed out download returns 0, as every failed download does.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 0u);
    HTTPRequest::SetDefaultLimits(saved);

    // Messages, then spin... stop, then the two failure lines; nothing after.
    std::vector<std::string> order;
    // Spins are counted one by one, but a run of them goes into order only once, so the expected
    // sequence does not depend on how many turns happened.
    size_t spins = 0;
    double first_spin = -1, stop = -1;
    for (const auto& e : display.events) {
        if (e.what == "spin") {
            if (first_spin < 0)
                first_spin = e.seconds;
            ++spins;
            // A spin after some other event would start a new "spin" entry, and the comparison
            // below would then fail.
            if (order.empty() || order.back() != "spin")
                order.push_back("spin");
        } else {
            // Keeps the time of the last "stop" event, if any.
            if (e.what == "stop")
                stop = e.seconds;
            order.push_back(e.what);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"info: Retrieving build 1204", "info: Validating build 1204 with server",
                                               "info: Build 1204 is valid", "spin", "stop", "error: Download failed",
                                               "error: Failed to retrieve a valid BIRD file", "error: Timeout was reached"}));
    // The bound of 1 s counts from when libcurl's average speed, taken over
    // the last few seconds, fell below 1 byte/s: 100 ms turns all along.
    EXPECT_GE(stop - first_spin, 0.9);
    // The upper bound catches a stall that runs far past the 1 s bound.
    EXPECT_LT(stop - first_spin, 10.0);
    // The spinner turns about every 100 ms, so at least 70% of ten spins per second is required;
    // for example a gap of 1.2 s between the first spin and the stop needs at least 8 spins (1.2 *
    // 10 * 0.7 = 8.4, truncated).
    EXPECT_GE(spins, static_cast<size_t>((stop - first_spin) * 10 * 0.7));
    // Only the attribute file is in the device directory: the failed download left no BIRD file
    // behind.
    EXPECT_EQ(DirectoryNames(DeviceDir()), std::vector<std::string>{".settings"});
}

// Every operation that opens the store names itself when the store path is
// a plain file. The download asks the server first whether it is there.
TEST_F(UpdaterCalls, StoreThatIsAPlainFile)
{
    // A plain file where the store directory should be.
    UpdateServerData::WriteTextFile(StorePath(), "not a directory");
    // Each of the three operations reports this same cause after naming itself.
    const std::string reason = " - Exception: UpdaterStore: " + StorePath() + " exists and is a file\n";

    EXPECT_EQ(Object().Download_Firmware(kSerial, "", false, false), 0u);
    EXPECT_EQ(capture_.Err(), "Failed to Create UpdaterStore in: Download_Firmware" + reason);
    // Only the ping was made: the download fails when it opens the store, before the query.
    EXPECT_EQ(NewRequests(), std::vector<std::string>{kPing});

    // A separate Updater and capture for each operation, so each error line can be compared
    // exactly.
    CapturedDisplay local_capture;
    Updater local(url_.c_str(), StorePath().c_str(), local_capture.display());
    EXPECT_TRUE(local.Get_BuildListLocal(kSerial).empty());
    EXPECT_EQ(local_capture.Err(), "Failed to Create UpdaterStore in: Get_BuildListLocal" + reason);

    CapturedDisplay bird_capture;
    Updater bird(url_.c_str(), StorePath().c_str(), bird_capture.display());
    // Even with downloading allowed, load_bird returns an empty BirdFile here rather than
    // throwing.
    BirdFile none = bird.load_bird("Updating", "", kSerial, 1204, true);
    EXPECT_EQ(none.BlockCount(), 0u);
    EXPECT_TRUE(none.Blocks().empty());
    EXPECT_EQ(bird_capture.Err(), "Failed to Create UpdaterStore in: load_bird" + reason);
    EXPECT_EQ(bird_capture.Out(), "");

    // NewRequests gives the requests made since it was last called, so this shows that the listing
    // and load_bird asked the server nothing.
    EXPECT_TRUE(NewRequests().empty());
    // The plain file is left as it was.
    EXPECT_EQ(ReadText(StorePath()), "not a directory");
}

// ---------------------------------------------------------------------------
// load_bird

TEST_F(UpdaterCalls, LoadsANamedFileWithoutLookingAtTheStore)
{
    // A directory outside the store, so the file cannot be taken for a stored build.
    ScratchDir elsewhere;
    std::string path = elsewhere / "given.bird";
    WriteBytes(path, bird1021_);

    // The build argument 1204 is ignored when a path is given: the file itself is build 1021.
    BirdFile file = Object().load_bird("Updating", path, kSerial, 1204, true);
    EXPECT_EQ(file.GetVersion(), "1.2.7");
    EXPECT_EQ(file.GetBuild(), 1021u);
    EXPECT_EQ(capture_.Out(), "Updating from Birdfile: " + path + "\n");
    EXPECT_EQ(capture_.Err(), "");
    // A named file does not make the store create the device's directory.
    EXPECT_TRUE(DirectoryNames(StorePath()).empty()) << "no device directory is made";
    EXPECT_TRUE(NewRequests().empty());

    std::string junk = elsewhere.write("junk.bird", "not a BIRD file");
    // A file that cannot be read as BIRD throws, and so does a path with nothing behind it;
    // neither leads to a download, even though downloading is allowed.
    EXPECT_THROW(Object().load_bird("Updating", junk, kSerial, 1204, true), std::runtime_error);
    EXPECT_THROW(Object().load_bird("Updating", elsewhere / "missing.bird", kSerial, 1204, true), std::runtime_error);
    EXPECT_TRUE(NewRequests().empty()) << "a named file is never downloaded";
}

TEST_F(UpdaterCalls, LoadsTheStoredBuild)
{
    // The device directory has to exist before the stored file can be written into it.
    std::filesystem::create_directories(DeviceDir());
    WriteBytes(StoredFile("1021.bird"), bird1021_);
    // Downloading is not allowed, so the file must come from the store.
    BirdFile file = Object().load_bird("Updating", "", kSerial, 1021, false);
    EXPECT_EQ(file.GetVersion(), "1.2.7");
    EXPECT_EQ(file.GetBuild(), 1021u);
    EXPECT_EQ(capture_.Out(), "Updating firmware with build: 1021\n");
    EXPECT_EQ(capture_.Err(), "");
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(UpdaterCalls, MissingBuildWithoutDownloadThrows)
{
    // Build 1204 is stored as junk and build 1021 is not stored at all, so each case fails in a
    // different way.
    UpdateServerData::WriteTextFile(StoredFile("1204.bird"), "not a BIRD file");
    // The text names the file and what is wrong with it.
    const struct {
        uint32_t build;
        const char* cause;
    } cases[] = {{1021u, "No such file or directory"}, {1204u, "is not a BIRD file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        try {
            // Downloading is not allowed, so the error from reading the stored file is thrown to
            // the caller.
            Object().load_bird("Updating", "", kSerial, c.build, false);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // The message gives the full path of the stored file, then the cause, for example
            // ".../1021.bird: No such file or directory".
            EXPECT_EQ(std::string(e.what()), "Error reading birdfile: Invalid bird " +
                                                 StoredFile(std::to_string(c.build) + ".bird") + ": " + c.cause);
        }
    }
    // Both cases used the same Updater from Object(), so its output holds both lines in case
    // order.
    EXPECT_EQ(capture_.Out(), "Updating firmware with build: 1021\nUpdating firmware with build: 1204\n");
    EXPECT_EQ(capture_.Err(), "");
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(UpdaterCalls, MissingOrUnreadableBuildIsDownloadedWhenAllowed)
{
    // As above, 1204 starts out as junk, while 1021 is absent.
    UpdateServerData::WriteTextFile(StoredFile("1204.bird"), "not a BIRD file");
    struct Case {
        uint32_t build;
        const std::vector<uint8_t>& served;
        std::string version;
    } cases[] = {{1021, bird1021_, "1.2.7"}, {1204, bird1204_, "1.10.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        CapturedDisplay capture;
        // A new Updater per case keeps each transcript apart; NewRequests still gives only this
        // case's requests.
        Updater updater(url_.c_str(), StorePath().c_str(), capture.display());
        std::string build = std::to_string(c.build);
        // Downloading is allowed, so the absent or junk file is fetched and the read is tried
        // again; "Recovering" is the word that starts the first line.
        BirdFile file = updater.load_bird("Recovering", "", kSerial, c.build, true);
        EXPECT_EQ(file.GetVersion(), c.version);
        EXPECT_EQ(capture.Out(), "Recovering firmware with build: " + build + "\nDownloading firmware build " + build +
                                     "\nRetrieving build " + build + "\nValidating build " + build +
                                     " with server\nBuild " + build + " is valid\n");
        EXPECT_EQ(capture.Err(), "");
        EXPECT_EQ(NewRequests(), (std::vector<std::string>{kPing, kQuery, kBuildList, BirdRequest(build)}));
        // The junk 1204 file has been replaced by the served bytes.
        EXPECT_EQ(FileBytes(StoredFile(build + ".bird")), c.served);
    }
}

TEST_F(UpdaterCalls, FailedDownloadLeavesTheReadsExceptionToTheCaller)
{
    // The server answers the BIRD request with status 500.
    server_->SetFaults("status bird=500");
    // After the download fails, the read of the still missing file throws, and that exception
    // reaches the caller.
    EXPECT_THROW(Object().load_bird("Updating", "", kSerial, 1021, true), std::runtime_error);
    EXPECT_EQ(capture_.Out(), "Updating firmware with build: 1021\nDownloading firmware build 1021\n"
                              "Retrieving build 1021\nValidating build 1021 with server\nBuild 1021 is valid\n");
    EXPECT_EQ(capture_.Err(), "Download failed\nFailed to retrieve a valid BIRD file\nHTTP status 500\n");
    // Nothing was filed; only the attribute file made with the directory remains.
    EXPECT_EQ(DirectoryNames(DeviceDir()), std::vector<std::string>{".settings"});
}

} // namespace
} // namespace e2e
