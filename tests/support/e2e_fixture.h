// The end-to-end fixture: the built Updater program run against the
// update-server stand-in, with a scratch store given by "-i" and the
// stand-in's URL always given by "-u" (the program never reaches for its
// default server).
#ifndef ZT_TESTS_E2E_FIXTURE_H
#define ZT_TESTS_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bird_writer.h"
#include "cli_process.h"
#include "platform_scratch.h"
#include "update_server_stand_in.h"

namespace e2e {

// The module the stand-in knows: current build 1204 (version 1.10.2); builds
// 1130 (1.4.0), 1204 (1.10.2) and 1021 (1.2.7), served in that order; BIRD
// files for 1204 and 1021; a token.
constexpr uint32_t kSerial = 0x40F5849A;
extern const char* const kSerialText;  // "40F5849A"
extern const char* const kToken;
extern const char* const kVersionLine;  // the program's first line

// Request lines as the stand-in logs them.
extern const char* const kPing;
extern const char* const kQuery;
extern const char* const kBuildList;
extern const char* const kJwtRequest;
std::string BirdRequest(const std::string& build, const std::string& fw = "1.10.2", bool no_cal = false);

// One line the program writes: to standard output (INFO) or standard error (ERROR).
struct Line {
    bool error;
    std::string text;
};
inline Line Info(const std::string& text) { return {false, text}; }
inline Line Error(const std::string& text) { return {true, text}; }

// The ctime form of the attribute files' time values.
extern const char* const kTimePattern;

// The path of the Updater program under test.
std::string UpdaterProgram();

// The lines of a text file without their "\n".
std::vector<std::string> FileLines(const std::string& path);
std::vector<uint8_t> FileBytes(const std::string& path);

bool Contains(const std::string& text, const std::string& part);
// The code of the blocks, one after the other.
std::vector<uint8_t> CodeOf(const std::vector<BirdImage>& blocks);

// What programs under the umockdev preload (zt-usb-bus, zt-module --usb)
// need in their environment with sanitizers.
extern const std::vector<std::string> kPreloadEnv;
// Runs a command line (its first word a program path) with kPreloadEnv and
// keeps what it wrote; a run killed at the timeout is a test failure.
ProcessResult RunCommandLine(const std::vector<std::string>& command, int timeout_ms = 120000);

class UpdaterE2E : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs Updater with args followed by "-i <root> -u <url>"; the root is
    // the test's scratch store root unless another one is given.
    ProcessResult Run(const std::vector<std::string>& args, const std::string& root = "");
    ProcessResult RunOnTerminal(const std::vector<std::string>& args, int timeout_ms = 10000);
    // Runs Updater as another user (root drops to uid/gid through setpriv)
    // with args followed by "-i <root> -u <url>".
    ProcessResult RunAsUser(unsigned uid, const std::vector<std::string>& args, const std::string& root);

    // Runs the arguments with the two streams apart, checking each stream
    // and the exit status; when both streams carry lines, runs them again
    // with both streams on one pipe, checking the order of the lines across
    // the streams. Each run gets a store root made ready by `prepare` (the
    // first run uses the test's own root, so its store can be looked at
    // afterwards). The version line comes first and is not listed in
    // `lines`. Returns the requests of the first run.
    std::vector<std::string> ExpectTranscript(const std::vector<std::string>& args, const std::vector<Line>& lines,
                                              int status,
                                              const std::function<void(const std::string& root)>& prepare = {});

    // Requests the stand-in received since the last call.
    std::vector<std::string> NewRequests();

    // Gives the stand-in this faults file, or for "down" points "-u" at a
    // loopback port that refuses connections. Returns the lines with "URL"
    // in a line replaced by the server URL.
    std::vector<Line> UseFaults(const std::string& faults, std::vector<Line> lines);

    std::string Root() const { return scratch_.path(); }
    std::string StorePath() const { return scratch_ / "updater"; }
    std::string DeviceDir() const;

    std::unique_ptr<UpdateServerStandIn> server_;
    std::string url_;  // what "-u" gives; the stand-in's URL unless a test changes it
    std::vector<uint8_t> bird1204_;
    std::vector<uint8_t> bird1021_;

private:
    ScratchDir scratch_;
    std::unique_ptr<RefusingLoopbackPort> refusing_;
    size_t seen_requests_ = 0;
};

} // namespace e2e

#endif
