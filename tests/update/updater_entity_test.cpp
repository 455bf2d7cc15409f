// The upgrade protocol entity against the module stand-in on loopback TCP:
// how a firmware block is cut into pieces and data requests, the sum check
// and the write per piece, resends, refusals, and the reboot through a router.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Module.h"
#include "UpdaterEntity.h"
#include "module_stand_in.h"

namespace {

using Halvorn::Zentrel::Module;

// Keeps what the entity showed.
class RecordingDisplay : public UpdaterDisplayInterface {
public:
    // events keeps progress toggles, spinner turns and messages in one ordered list so tests can
    // compare whole sequences, while fractions holds only the progress values.
    void display_progress(bool show) override { events.push_back(show ? "progress on" : "progress off"); }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool active, const char* label) override
    {
        // The label follows spin or stop, giving entries such as spin Waiting for loader.
        events.push_back(std::string(active ? "spin " : "stop ") + label);
    }
    void info_message(const char* text) override { events.push_back(text); }
    void error_message(const char* text) override { events.push_back(text); }

    std::vector<std::string> events;
    std::vector<double> fractions;
};

// The upgrade requests the module received, as its packet log describes them.
std::vector<std::string> UpgradeRequests(const std::string& log)
{
    std::vector<std::string> requests;
    std::istringstream in(log);
    std::string line;
    // Keeps only lines with host> and an upgrade request, taken from the word upgrade on; a
    // trailing fault note starting with three spaces and [fault is cut off with the spaces, so a
    // faulted request compares like a plain one.
    while (std::getline(in, line)) {
        if (line.find("host>") == std::string::npos)
            continue;
        size_t at = line.find("upgrade ");
        if (at == std::string::npos)
            continue;
        std::string text = line.substr(at);
        size_t fault = text.find("   [fault");
        if (fault != std::string::npos)
            text = text.substr(0, fault);
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        requests.push_back(text);
    }
    return requests;
}

// A firmware block: load address 0x4000, then `size` code bytes.
std::vector<uint8_t> Block(size_t size)
{
    // The first four bytes are the load address 0x4000 big-endian; the code bytes follow i * 7 +
    // 3, so the block is size + 4 bytes long.
    std::vector<uint8_t> block = {0x00, 0x00, 0x40, 0x00};
    for (size_t i = 0; i < size; i++)
        block.push_back(static_cast<uint8_t>(i * 7 + 3));
    return block;
}

class Entity : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args)
    {
        // The common options come after the test's own: a fixed serial, heartbeat 0 and a module
        // that starts in its loader; calling Start again replaces both the module process and the
        // Module.
        args.insert(args.end(), {"--serial", "40F5849A", "--heartbeat", "0", "--start-in-loader"});
        stand_in_ = std::make_unique<ModuleStandIn>(ModuleStandIn::kTcp, args);
        module_ = std::make_unique<Module>(0x02, static_cast<uint8_t>(0));
        aTelvoConfig config;  // sharing off, no fallback
        config.enabled = 0;
        config.fallback = 0;
        config.localOnly = 0;
        config.port = 0;
        config.interfaceAddress = 0;
        ASSERT_EQ(module_->setConfig(config), aErrNone);
        linkSpec spec;
        memset(&spec, 0, sizeof(spec));
        spec.type = TCPIP;
        // The link targets the loopback address in network byte order on the port the module
        // process reports.
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.ip_port = static_cast<uint16_t>(stand_in_->port());
        ASSERT_EQ(module_->connectFromSpec(spec), aErrNone);
    }

    // The module's log is read again on each call, so the list holds every upgrade request
    // received up to then.
    std::vector<std::string> Requests() const { return UpgradeRequests(stand_in_->LogText()); }

    std::unique_ptr<ModuleStandIn> stand_in_;
    std::unique_ptr<Module> module_;
    RecordingDisplay display_;
};

TEST_F(Entity, ABlockGoesOutInPiecesOfTheBlockSizeEachCheckedAndWritten)
{
    Start({"--block-size", "64"});
    UpdaterEntity entity;
    entity.init(module_.get(), 0, true, false);
    std::vector<uint8_t> block = Block(100);
    uint16_t block_size = 0;
    // The 104-byte block is 4 address bytes sent with the prepare and 100 code bytes, split into
    // pieces of 64 and 36; each piece goes as data requests of at most 26 bytes (26 + 26 + 12,
    // then 26 + 10), followed by a sum and a write of that piece.
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 2, block_size), aErrNone);
    EXPECT_EQ(block_size, 64);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), block.size(), block_size, display_), aErrNone);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"upgrade prepare flags 2 address 0x00004000", "upgrade data 26 bytes",
                                                    "upgrade data 26 bytes", "upgrade data 12 bytes", "upgrade sum",
                                                    "upgrade write 64 bytes", "upgrade data 26 bytes",
                                                    "upgrade data 10 bytes", "upgrade sum", "upgrade write 36 bytes"}));
    // The bar moves after each piece and reaches the end.
    ASSERT_EQ(display_.fractions.size(), 2u);
    // 68 / 104 is the 4 address bytes plus the first 64-byte piece, out of the whole 104-byte
    // block.
    EXPECT_DOUBLE_EQ(display_.fractions[0], 68.0 / 104.0);
    EXPECT_DOUBLE_EQ(display_.fractions[1], 1.0);
    EXPECT_EQ(display_.events, (std::vector<std::string>{"progress on", "progress off"}));
}

// module holds extra options for the module process, verify is passed to init, and requests lists
// the expected upgrade requests after the prepare.
struct PieceFault {
    const char* name;
    std::vector<std::string> module;
    bool verify;
    aErr result;
    std::vector<std::string> requests;
};

class EntityFault : public Entity, public ::testing::WithParamInterface<PieceFault> {};

TEST_P(EntityFault, OnePieceOf30Bytes)
{
    const PieceFault& c = GetParam();
    std::vector<std::string> args = {"--block-size", "64"};
    args.insert(args.end(), c.module.begin(), c.module.end());
    Start(args);
    UpdaterEntity entity;
    entity.init(module_.get(), 0, c.verify, false);
    std::vector<uint8_t> block = Block(30);
    uint16_t block_size = 0;
    aErr prepared = entity.TransferPrepare(block.data(), block.size(), 0, block_size);
    // A refused prepare returns its error at once and FirmwareTransfer is not called, so those
    // rows expect nothing after the prepare.
    aErr result = prepared == aErrNone ? entity.FirmwareTransfer(block.data(), block.size(), block_size, display_)
                                       : prepared;
    EXPECT_EQ(result, c.result);
    std::vector<std::string> requests = Requests();
    ASSERT_FALSE(requests.empty());
    requests.erase(requests.begin());  // the prepare
    EXPECT_EQ(requests, c.requests);
}

// A 30-byte piece goes as 26 + 4 data bytes; the rows show no sum without verify, no write after a
// wrong sum, one resend of a chunk after a short count, and at most kMaxChunkResends resends, so
// kMaxChunkResends + 1 sends, before aErrPacket.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntityFault,
    ::testing::Values(
        PieceFault{"Plain", {}, true, aErrNone,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum", "upgrade write 30 bytes"}},
        PieceFault{"VerifyOffSendsNoSum", {}, false, aErrNone,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade write 30 bytes"}},
        PieceFault{"SumOneOffFailsWithoutWrite", {"--fault", "wrong-sum"}, true, aErrInvalidOption,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum"}},
        PieceFault{"ShortCountResendsTheChunk", {"--fault", "short-data@1"}, true, aErrNone,
                   {"upgrade data 26 bytes", "upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum",
                    "upgrade write 30 bytes"}},
        PieceFault{"CountAlwaysShortIsBounded", {"--fault", "short-data"}, true, aErrPacket,
                   std::vector<std::string>(UpdaterEntity::kMaxChunkResends + 1, "upgrade data 26 bytes")},
        PieceFault{"RefusedPrepare", {"--fault", "refuse-prepare"}, true, aErrInvalidOption, {}},
        PieceFault{"BlockSizeZeroIsRefused", {"--fault", "zero-block-size"}, true, aErrInvalidOption, {}},
        PieceFault{"NoSumReply", {"--fault", "no-reply:sum"}, true, aErrPacket,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum"}},
        PieceFault{"RefusedWrite", {"--fault", "no-reply:write"}, true, aErrInvalidOption,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum", "upgrade write 30 bytes"}},
        // A "written" status sent after the sum reply is not the write's.
        PieceFault{"StrayWrittenStatusDoesNotHideAFailedWrite",
                   {"--fault", "stray:sum=5F0700", "--fault", "fail-write"}, true, aErrInvalidOption,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum", "upgrade write 30 bytes"}},
        // Nor is a sum status sent after the prepare's reply taken for the sum's.
        PieceFault{"StrayStatusBeforeTheSumIsDropped", {"--fault", "stray:prepare=5F070000000000"}, true, aErrNone,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum", "upgrade write 30 bytes"}},
        // A module that stops answering identify requests (the connection's
        // was answered) is still served, its replies taken as they come.
        PieceFault{"NoIdentifyAnswerDuringTheUpgrade", {"--fault", "no-reply:identify@2"}, true, aErrNone,
                   {"upgrade data 26 bytes", "upgrade data 4 bytes", "upgrade sum", "upgrade write 30 bytes"}}),
    [](const ::testing::TestParamInfo<PieceFault>& info) { return std::string(info.param.name); });

TEST_F(Entity, TheSpinnerTurnsWhileTheEntityReconnectsToALoaderThatDidNotAnswer)
{
    // The loader drops the link without answering and is back after 1.6 s:
    // the first reconnections fail and their pauses turn the spinner.
    Start({"--loader-start", "late", "--loader-ms", "1600"});
    UpdaterEntity entity;
    entity.init(module_.get(), 0, true, false);
    EXPECT_EQ(entity.LoaderStart(display_), aErrNone);
    EXPECT_TRUE(module_->isConnected());
    ASSERT_FALSE(display_.events.empty());
    const long spins = std::count(display_.events.begin(), display_.events.end(), "spin Waiting for loader");
    EXPECT_GE(spins, 5) << "one turn per attempt and per 100 ms of each 500 ms pause";
    EXPECT_EQ(display_.events.back(), "stop Waiting for loader");
    EXPECT_EQ(spins + 1, static_cast<long>(display_.events.size()));

    // A loader that answers at once shows nothing.
    Start({});
    // After Start replaces the module and connection, a new entity on the new Module gets through
    // LoaderStart without any display call.
    RecordingDisplay quiet;
    UpdaterEntity again;
    again.init(module_.get(), 0, true, false);
    EXPECT_EQ(again.LoaderStart(quiet), aErrNone);
    EXPECT_TRUE(quiet.events.empty());
}

TEST_F(Entity, ThroughARouterTheRebootReturnsAfterOnePassWithTheLinkStillUp)
{
    // The module ignores the reboot request; with true as init's last argument, LoaderReboot is
    // expected to return aErrNone after one spin and stop, with the link still connected.
    Start({"--fault", "ignore:reboot"});
    UpdaterEntity entity;
    entity.init(module_.get(), 0, true, true);
    EXPECT_EQ(entity.LoaderReboot(display_), aErrNone);
    EXPECT_TRUE(module_->isConnected());
    EXPECT_EQ(display_.events, (std::vector<std::string>{"spin Verifying Update", "stop Verifying Update"}));
}

TEST_F(Entity, UeiBytesModeSendsAPieceAsOneStringWithOneSum)
{
    Start({"--block-size", "64"});
    UpdaterEntity entity;
    entity.init(module_.get(), 0, true, false);
    // Once both support checks pass, neither piece produces a data request: each of the 64- and
    // 36-byte pieces gets one sum and one write.
    ASSERT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    EXPECT_EQ(entity.CheckPooledPacketsSupport(), aErrNone);
    std::vector<uint8_t> block = Block(100);
    uint16_t block_size = 0;
    ASSERT_EQ(entity.TransferPrepare(block.data(), block.size(), 0, block_size), aErrNone);
    ASSERT_EQ(entity.FirmwareTransfer(block.data(), block.size(), block_size, display_), aErrNone);
    std::vector<std::string> requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "upgrade sum"), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "upgrade write 64 bytes"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "upgrade write 36 bytes"), 1);
    for (const std::string& r : requests)
        EXPECT_EQ(r.find("upgrade data "), std::string::npos) << r;
}

TEST_F(Entity, AModuleWithoutUeiBytesKeepsThePlainPath)
{
    Start({"--no-uei-bytes"});
    UpdaterEntity entity;
    entity.init(module_.get(), 0, true, false);
    // Only the support check is asserted: it must report an error when the module is started with
    // --no-uei-bytes.
    EXPECT_NE(entity.CheckUEIDataSupport(), aErrNone);
}

}  // namespace
