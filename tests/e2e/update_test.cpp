// "-U" end to end: the built Updater updates a virtual module on the virtual
// USB bus (directly, through a router module) and over TCP/IP inside a
// private network, and fails cleanly at every phase the module can fail in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bird_writer.h"
#include "cli_process.h"
#include "e2e_fixture.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "private_network.h"
#include "update_server_stand_in.h"

namespace {

using e2e::CodeOf;
using e2e::Contains;
using e2e::FileBytes;
using e2e::RunCommandLine;

const std::string kBin = ZT_BIN_DIR;
constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kSerialAddress = 0x00004010;

// A module of model 13 (the stand-in's default): two loader blocks and two
// firmware blocks, the second longer than the stand-in's block size so that
// it goes out in several pieces, and a serial number word to patch.
BirdContent Image(uint32_t build, const std::string& model = "ZT-HUB-13", uint32_t serial = 0)
{
    BirdContent content;
    content.model = model;
    content.serial = serial;
    content.build = build;
    content.version = "1.9.16";
    content.loaders.push_back({0x10000000, BirdWriter_NoiseBytes(300, 1), 1});
    content.loaders.push_back({0x10001000, BirdWriter_NoiseBytes(57, 2), 0});
    content.firmware.push_back({0x00004000, BirdWriter_NoiseBytes(100, 3), 2});
    content.firmware.push_back({0x00008000, BirdWriter_NoiseBytes(2500, 4), 0});
    content.serialOffsets = BirdSerialOffsets{kSerialAddress, 0};
    return content;
}

// The firmware code as the module must receive it: the serial number word
// written little-endian at its address.
std::vector<uint8_t> PatchedFirmware(const BirdContent& content, uint32_t serial)
{
    BirdContent patched = content;
    BirdImage& first = patched.firmware[0];
    size_t at = kSerialAddress - first.address;
    for (int i = 0; i < 4; i++)
        first.code[at + i] = static_cast<uint8_t>(serial >> (8 * i));
    return CodeOf(patched.firmware);
}

class Update : public ::testing::Test {
protected:
    // A loopback port that refuses connections: a server query fails at once
    // without leaving the host.
    std::string NoServer() const { return no_server_.url(); }
    std::string StoreDir() const { return store_.path() + "/updater/40F5849A"; }
    std::string Path(const std::string& name) const { return store_.path() + "/" + name; }

    // zt-module on the virtual USB bus, running the Updater with `args`.
    ProcessResult RunOnUsb(const std::vector<std::string>& module_args, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}, int timeout_ms = 120000)
    {
        std::vector<std::string> command = {"--usb", "--serial", "40F5849A", "--heartbeat", "0", "--reboot-ms",
                                            "300", "--save-loader", Path("loader.bin"), "--save-firmware",
                                            Path("firmware.bin"), "--log", Path("packets.log")};
        command.insert(command.end(), module_args.begin(), module_args.end());
        command.push_back("--");
        command.push_back(kBin + "/Updater");
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {"-u", NoServer(), "-i", store_.path()});
        std::vector<std::string> environment = e2e::kPreloadEnv;
        environment.insert(environment.end(), env.begin(), env.end());
        ProcessResult result = RunProgram(ModuleProgram(), command, environment, timeout_ms);
        EXPECT_FALSE(result.timed_out) << result.out << result.err;
        return result;
    }

    std::string WriteImage(const std::string& name, const BirdContent& content)
    {
        std::string path = Path(name);
        EXPECT_TRUE(BirdWriter_WriteFile(path, content));
        return path;
    }

    void MakeStoreDir() const
    {
        std::error_code error;
        std::filesystem::create_directories(StoreDir(), error);
        EXPECT_FALSE(error) << StoreDir() << ": " << error.message();
    }

    std::string StoreImage(const BirdContent& content)
    {
        MakeStoreDir();
        std::string path = StoreDir() + "/" + std::to_string(content.build) + ".bird";
        EXPECT_TRUE(BirdWriter_WriteFile(path, content));
        return path;
    }

    std::string Attributes() const { return ReadWholeFile(StoreDir() + "/.settings"); }

    void ExpectReceived(const BirdContent& content)
    {
        EXPECT_EQ(FileBytes(Path("loader.bin")), CodeOf(content.loaders));
        EXPECT_EQ(FileBytes(Path("firmware.bin")), PatchedFirmware(content, kSerial));
    }

    ScratchDir store_;
    RefusingLoopbackPort no_server_;
};

TEST_F(Update, StoredBuildReachesTheModuleWithItsSerialNumberAndIsRecorded)
{
    BirdContent content = Image(1204);
    StoreImage(content);
    // Plain data requests and UEIBytes strings with pooled packets.
    for (bool uei : {false, true}) {
        SCOPED_TRACE(uei ? "UEIBytes" : "plain data");
        std::vector<std::string> args = {"-U", "-d", "40F5849A", "-b", "1204"};
        if (!uei)
            args.insert(args.end(), {"-m", "0"});
        ProcessResult result = RunOnUsb({"--block-size", "1024"}, args);
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        ExpectReceived(content);
        EXPECT_TRUE(Contains(result.out, "Transferring loader block 1 of 2, 304 bytes")) << result.out;
        EXPECT_TRUE(Contains(result.out, "Transferred 2 blocks, 2608 total bytes")) << result.out;
        EXPECT_TRUE(Contains(result.out, "Update time: ")) << result.out;
        // The module is found again after its reboot and tells what it runs
        // (the stand-in's next version and build by default).
        EXPECT_TRUE(Contains(result.out, "Module [40F5849A] now runs firmware 1.9.16, build 1188\n")) << result.out;
        EXPECT_TRUE(Contains(Attributes(), "LATEST_TRANSFER=1204.bird\n")) << Attributes();
        EXPECT_TRUE(Contains(Attributes(), "LAST_TRANSFER_DATE")) << Attributes();
        std::string log = ReadWholeFile(Path("packets.log"));
        EXPECT_EQ(Contains(log, "uei-data") || Contains(log, "upgrade data-uei") || Contains(log, "UEIBytes"), uei)
            << "data path";
    }
}

}  // namespace

namespace {

// One way an update goes wrong (or recovers), over the virtual USB bus.
struct FailureCase {
    FailureCase(const char* name_, std::vector<std::string> module_, std::vector<std::string> updater_, int status,
                std::vector<std::string> shown_, std::vector<std::string> not_shown_, bool store_image_ = true,
                std::vector<std::string> env_ = {}, std::string settings_ = "")
        : name(name_), module(std::move(module_)), updater(std::move(updater_)), exit_status(status),
          shown(std::move(shown_)), not_shown(std::move(not_shown_)), store_image(store_image_),
          env(std::move(env_)), settings(std::move(settings_))
    {
    }

    const char* name;
    std::vector<std::string> module;    // extra zt-module arguments
    std::vector<std::string> updater;   // after -U -d 40F5849A
    int exit_status;
    std::vector<std::string> shown;     // lines the Updater must print (in order)
    std::vector<std::string> not_shown;
    bool store_image;                   // 1204.bird in the store
    std::vector<std::string> env;
    std::string settings;               // the module's attribute file beforehand
};

class UpdateFailure : public Update, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UpdateFailure, EndsWithTheRightStatusAndMessagesAndRecordsOnlySuccess)
{
    const FailureCase& c = GetParam();
    BirdContent content = Image(1204);
    if (c.store_image)
        StoreImage(content);
    if (!c.settings.empty()) {
        MakeStoreDir();
        std::ofstream(StoreDir() + "/.settings") << c.settings;
    }
    std::string other = WriteImage("other.bird", Image(77, "ZT-ANA-14"));
    std::vector<std::string> args = {"-U", "-d", "40F5849A"};
    for (const std::string& word : c.updater)
        args.push_back(word == "OTHER" ? other : word);
    ProcessResult result = RunOnUsb(c.module, args, c.env);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.out << result.err;
    // Information goes to standard output, errors to standard error.
    const std::string text = result.out + result.err;
    size_t from = 0;
    for (std::string line : c.shown) {
        if (size_t store = line.find("STORE"); store != std::string::npos)
            line.replace(store, 5, StoreDir());  // the module's store directory
        size_t at = text.find(line + "\n", from);
        EXPECT_NE(at, std::string::npos) << "missing (in order): " << line << "\n" << result.out << result.err;
        if (at != std::string::npos)
            from = at + line.size();
    }
    for (const std::string& line : c.not_shown)
        EXPECT_FALSE(Contains(text, line)) << line << "\n" << text;
    if (c.exit_status == 0) {
        EXPECT_TRUE(Contains(result.out, "Update time: ")) << result.out;
        EXPECT_TRUE(Contains(Attributes(), "LAST_TRANSFER_DATE=")) << Attributes();
    } else {
        EXPECT_FALSE(Contains(result.out, "Update time: ")) << result.out;
        EXPECT_FALSE(Contains(Attributes(), "LATEST_TRANSFER")) << Attributes();
        EXPECT_FALSE(Contains(Attributes(), "LAST_TRANSFER_DATE")) << Attributes();
    }
}

const char* const kModelMismatch = "Connected device model and Bird file model do not match [ZT-HUB-13] (0)";

INSTANTIATE_TEST_SUITE_P(
    UsbModule, UpdateFailure,
    ::testing::Values(
        FailureCase{"NoBuildAnywhere", {}, {}, 1, {"Could not find valid build for this device."}, {}, false},
        FailureCase{"LatestDownloadIsUsed",
                    {},
                    {},
                    0,
                    {"Updating with the Latest Download", "Updating firmware with build: 1204"},
                    {"Updating with the Latest Transfer"},
                    true,
                    {},
                    "LATEST_DOWNLOAD=1204.bird\nLATEST_TRANSFER=1100.bird\n"},
        FailureCase{"LatestTransferIsUsed",
                    {},
                    {},
                    0,
                    {"Updating with the Latest Transfer", "Updating firmware with build: 1204"},
                    {},
                    true,
                    {},
                    "LATEST_TRANSFER=1204.bird\n"},
        FailureCase{"BuildNotInStore", {}, {"-b", "999"}, 1,
                    {"Failed to load bird file: Error reading birdfile: Invalid bird STORE/999.bird: No such file or "
                     "directory"},
                    {}},
        FailureCase{"OtherModel", {}, {"-f", "OTHER"}, 1, {kModelMismatch, "Birdfile failed validation"}, {}},
        FailureCase{"OtherModelOverridden", {}, {"-f", "OTHER", "-OVERRIDE"}, 0, {}, {kModelMismatch}},
        FailureCase{"TwoFailedSumsThenSuccess",
                    {"--fault", "fail-block=2"},
                    {"-b", "1204"},
                    0,
                    {"Transferring firmware block 1 of 2, 104 bytes", "  Retry 1", "  Retry 2",
                     "Transferring firmware block 2 of 2, 2504 bytes", "  Retry 2"},
                    {"  Retry 3"}},
        FailureCase{"FiveFailedSums",
                    {"--fault", "fail-block=5"},
                    {"-b", "1204"},
                    1,
                    {"  Retry 1", "  Retry 2", "  Retry 3", "  Retry 4"},
                    {"  Retry 5", "Transferring firmware block 2 of 2"}},
        FailureCase{"WrongSumOnceIsRetried", {"--fault", "wrong-sum@3"}, {"-b", "1204"}, 0, {"  Retry 1"}, {}},
        FailureCase{"RefusedFirmwarePrepareIsNotRetried",
                    {"--fault", "refuse-prepare@3"},
                    {"-b", "1204"},
                    1,
                    {"Transferring firmware block 1 of 2, 104 bytes"},
                    {"  Retry 1"}},
        FailureCase{"RefusedLoaderPrepare", {"--fault", "refuse-prepare@1"}, {"-b", "1204"}, 1, {}, {"Starting Load"}},
        // A block size of 0 would leave the transfer without progress.
        FailureCase{"LoaderBlockSizeZero",
                    {"--fault", "zero-block-size@1"},
                    {"-b", "1204"},
                    1,
                    {"NETWORK: The module announced a block size of 0 for the block at 0x10000000"},
                    {"Starting Load"}},
        FailureCase{"FirmwareBlockSizeZero",
                    {"--fault", "zero-block-size@3"},
                    {"-b", "1204"},
                    1,
                    {"Transferring firmware block 1 of 2, 104 bytes", "Transferred 0 blocks, 0 total bytes",
                     "NETWORK: The module announced a block size of 0 for the block at 0x00004000"},
                    {"  Retry 1"}},
        FailureCase{"NoInitReply", {"--fault", "no-reply:init"}, {"-b", "1204"}, 1, {}, {"Transferring loader"}},
        FailureCase{"NoDataReplies", {"--fault", "no-reply:data"}, {"-b", "1204"}, 1, {}, {"Starting Load"}},
        FailureCase{"DataCountAlwaysShort", {"--fault", "short-data"}, {"-b", "1204", "-m", "0"}, 1, {}, {}},
        FailureCase{"DataCountShortOnce",
                    {"--fault", "short-data@5"},
                    {"-b", "1204", "-m", "0"},
                    0,
                    {},
                    {"  Retry 1"}},
        FailureCase{"NoWriteReply", {"--fault", "no-reply:write"}, {"-b", "1204"}, 1, {"  Retry 4"}, {}},
        FailureCase{"LoaderStartUnansweredStillContinues",
                    {"--fault", "no-reply:load"},
                    {"-b", "1204"},
                    0,
                    {"Starting Load on Device", "Transferring firmware block 1 of 2, 104 bytes"},
                    {}},
        FailureCase{"LoaderAnswersAfterReconnect",
                    {"--loader-start", "late", "--loader-ms", "300"},
                    {"-b", "1204"},
                    0,
                    {"Starting Load on Device", "Transferring firmware block 1 of 2, 104 bytes"},
                    {}},
        FailureCase{"LoaderAnswersTheStartThenDropsItsLink",
                    {"--loader-start", "drop", "--loader-ms", "300"},
                    {"-b", "1204"},
                    0,
                    {"Starting Load on Device", "Transferring firmware block 1 of 2, 104 bytes",
                     "Transferred 2 blocks, 2608 total bytes"},
                    {"  Retry 1"}},
        // The loader comes back only under the loaders' own serial number:
        // five reconnections by the module's fail, the first connection by
        // that serial number finds it.
        FailureCase{"LoaderAnswersUnderTheDefaultSerialAfterReconnect",
                    {"--loader-start", "late", "--loader-ms", "300", "--loader-serial", "BDEAAACA"},
                    {"-b", "1204", "-X", "0x100"},
                    0,
                    {"Starting Load on Device", "Transferring firmware block 1 of 2, 104 bytes",
                     "Transferred 2 blocks, 2608 total bytes",
                     // the trace, on standard error
                     "NETWORK: Attempting to reconnect. Attempt: 5 of 5",
                     "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: 1 of 5", "NETWORK: Reconnected to device"},
                    {"DEFAULT sn. Attempt: 2 of 5"}},
        FailureCase{"ModuleNeverRestarts",
                    {"--fault", "ignore:reboot"},
                    {"-b", "1204"},
                    1,
                    {"Module did not restart within 1.5 sec of the reboot request"},
                    {},
                    true,
                    {"ZT_UPDATER_REBOOT_WAIT_MS=1500"}},
        // After the reboot the module is read back.
        FailureCase{"ModuleComesBackWithItsOldFirmware",
                    {"--fault", "keep-firmware"},
                    {"-b", "1204"},
                    1,
                    {"Transferred 2 blocks, 2608 total bytes", "Module [40F5849A] now runs firmware 1.9.15, build 1187",
                     "Module [40F5849A] came back with its old build 1187 instead of build 1204: the new firmware "
                     "was not taken"},
                    {}},
        FailureCase{"ModuleDoesNotComeBackAfterItsReboot",
                    {"--fault", "disconnect:reboot=forever"},
                    {"-b", "1204"},
                    1,
                    {"Transferred 2 blocks, 2608 total bytes",
                     "Module [40F5849A] did not come back within 1.5 sec of its reboot"},
                    {"now runs firmware"},
                    true,
                    {"ZT_UPDATER_REBOOT_WAIT_MS=1500"}},
        // After a reconnect to the loader, the board is checked before the
        // first firmware block. Another board sits in its loader under the
        // loaders' serial number while this module's loader never starts:
        // their unique identifiers differ.
        FailureCase{"AnotherBoardInItsLoaderIsNotFlashed",
                    {"--loader-start", "never", "--usb-module", "BDEAAACA:13"},
                    {"-b", "1204"},
                    1,
                    {"Starting Load on Device",
                     "The loader under serial number [BDEAAACA] runs on another board than the module being updated "
                     "[40F5849A] (unique identifiers differ); no firmware was sent"},
                    {"Transferring firmware block"}},
        // Without a unique identifier, a loader under the loaders' serial
        // number is taken only when it is the only one and came after the
        // start.
        FailureCase{"ALoaderAloneUnderTheDefaultSerialIsTakenWithoutUniqueIdentifier",
                    {"--loader-start", "late", "--loader-ms", "300", "--loader-serial", "BDEAAACA", "--fault",
                     "no-reply:get:39"},
                    {"-b", "1204"},
                    0,
                    {"Starting Load on Device", "Transferred 2 blocks, 2608 total bytes",
                     "Module [40F5849A] now runs firmware 1.9.16, build 1188"},
                    {}},
        // A loader that answers its start, drops the link and comes back
        // only under the loaders' serial number is found there.
        FailureCase{"ALoaderThatRestartsUnderTheDefaultSerialIsFoundThere",
                    {"--loader-start", "drop", "--loader-ms", "300", "--loader-serial", "BDEAAACA"},
                    {"-b", "1204"},
                    0,
                    {"Starting Load on Device", "Transferred 2 blocks, 2608 total bytes",
                     "Module [40F5849A] now runs firmware 1.9.16, build 1188"},
                    {}},
        FailureCase{"ALoaderUnderTheDefaultSerialIsAmbiguousWhenOneWasThereBefore",
                    {"--loader-start", "late", "--loader-ms", "300", "--loader-serial", "BDEAAACA", "--fault",
                     "no-reply:get:39", "--usb-module", "BDEAAACA:13"},
                    {"-b", "1204"},
                    1,
                    {"Starting Load on Device", "Cannot tell whether the loader under serial number [BDEAAACA] is the "
                                                "module being updated [40F5849A]; no firmware was sent"},
                    {"Transferring firmware block"}},
        // A loader that never comes back is reported as such.
        FailureCase{"ALoaderThatNeverComesBackIsReported",
                    {"--loader-start", "never"},
                    {"-b", "1204"},
                    1,
                    {"Starting Load on Device",
                     "Module [40F5849A] did not come back after starting its loader (15 attempts 1000 ms apart)"},
                    {"Transferring firmware block", "Transferred 0 blocks"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A reply that comes late or twice must neither confirm a request it does
// not answer nor derail the retry: each case ends with the whole firmware
// written, after a retry of the block concerned.
struct StrayReplyCase {
    const char* name;
    std::vector<std::string> faults;
};

class StrayReply : public Update, public ::testing::WithParamInterface<StrayReplyCase> {};

TEST_P(StrayReply, NeitherConfirmsNorDerailsAndTheBlockIsRetried)
{
    BirdContent content = Image(1204);
    StoreImage(content);
    for (bool uei : {false, true}) {
        SCOPED_TRACE(uei ? "UEIBytes" : "plain data");
        std::vector<std::string> args = {"-U", "-d", "40F5849A", "-b", "1204"};
        if (!uei)
            args.insert(args.end(), {"-m", "0"});
        ProcessResult result = RunOnUsb(GetParam().faults, args);
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, "  Retry 1\n")) << result.out;
        EXPECT_FALSE(Contains(result.out, "  Retry 2\n")) << result.out;
        ExpectReceived(content);
        EXPECT_TRUE(Contains(Attributes(), "LATEST_TRANSFER=1204.bird\n")) << Attributes();
    }
}

// Two loader sums, then one sum for the 100-byte block and three for the
// 2500-byte one (block size 1024); four writes.
INSTANTIATE_TEST_SUITE_P(
    UsbModule, StrayReply,
    ::testing::Values(
        // A stale "written" status after the last sum reply, and the last
        // write fails.
        StrayReplyCase{"StaleWriteStatusBeforeAFailedWrite", {"--fault", "stray:sum@6=5F0700", "--fault", "fail-write@4"}},
        // A sum reply 1.1 s late, after its wait ended: the retry's prepare
        // must not take it for its own reply.
        StrayReplyCase{"LateSumReply", {"--fault", "stall:sum@4=1100"}},
        // The same for a write reply.
        StrayReplyCase{"LateWriteReply", {"--fault", "stall:write@2=1100"}}),
    [](const ::testing::TestParamInfo<StrayReplyCase>& info) { return std::string(info.param.name); });

TEST_F(Update, OverTcpIpWhenTheModuleIsNotOnUsbAndTheRebootEndsWithTheClosedConnection)
{
    ZT_IN_PRIVATE_NETWORK();
    BirdContent content = Image(1204);
    StoreImage(content);
    // A loader that stays on the link, and one that answers its start and
    // then drops the connection while it restarts.
    const std::vector<std::vector<std::string>> loaders = {{}, {"--loader-start", "drop", "--loader-ms", "300"}};
    for (const std::vector<std::string>& loader : loaders) {
        SCOPED_TRACE(loader.empty() ? "loader stays" : "loader drops the link");
        std::vector<std::string> module_args = {"--discovery", "--serial", "40F5849A", "--heartbeat", "0",
                                                "--reboot-ms", "300", "--save-loader", Path("loader.bin"),
                                                "--save-firmware", Path("firmware.bin")};
        module_args.insert(module_args.end(), loader.begin(), loader.end());
        ModuleStandIn module(ModuleStandIn::kTcp, module_args);
        // An empty USB bus: the module is not found there, so TCP/IP is tried.
        ProcessResult result = RunCommandLine({kBin + "/zt-usb-bus", "--", kBin + "/Updater", "-U", "-d",
                                               "40F5849A", "-b", "1204", "-u", NoServer(), "-i", store_.path()});
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        EXPECT_TRUE(Contains(result.out, "Transferred 2 blocks, 2608 total bytes")) << result.out;
        EXPECT_TRUE(Contains(result.out, "Update time: ")) << result.out;
        EXPECT_TRUE(Contains(Attributes(), "LATEST_TRANSFER=1204.bird\n")) << Attributes();
        EXPECT_EQ(module.Stop(), 0);
        ExpectReceived(content);
    }
}

TEST_F(Update, AModuleFoundNowhereIsReported)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    StoreImage(Image(1204));
    ProcessResult result = RunCommandLine({kBin + "/zt-usb-bus", "--", kBin + "/Updater", "-U", "-d", "40F5849A",
                                           "-b", "1204", "-u", NoServer(), "-i", store_.path()});
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "Failed to connect to module [40F5849A]\n")) << result.err;
}

// A router module on USB with device modules on its network.
class RoutedUpdate : public Update {
protected:
    ProcessResult Run(const std::string& device, const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {ModuleProgram(), "--usb", "--serial", "D272031D", "--address", "4",
                                            "--heartbeat", "0", "--reboot-ms", "300", "--device", device,
                                            "--log", Path("router.log"), "--", kBin + "/Updater", "-U", "-d",
                                            "40F5849A", "-r", "D272031D", "-u", NoServer(), "-i", store_.path()};
        command.insert(command.end(), args.begin(), args.end());
        return RunCommandLine(command, 180000);
    }
};

TEST_F(RoutedUpdate, ThroughARouterTheDeviceIsFoundOnItsNetworkAndUpdated)
{
    StoreImage(Image(1204));
    ProcessResult result = Run("6:40F5849A:13:1.9.15:1187", {"-b", "1204"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Transferred 2 blocks, 2608 total bytes")) << result.out;
    EXPECT_TRUE(Contains(result.out, "Update time: ")) << result.out;
    EXPECT_TRUE(Contains(Attributes(), "LATEST_TRANSFER=1204.bird\n")) << Attributes();
    std::string log = ReadWholeFile(Path("router.log"));
    EXPECT_TRUE(Contains(log, "upgrade reboot")) << "the device was not rebooted";
}

TEST_F(RoutedUpdate, ADeviceNotOnTheRoutersNetworkIsReported)
{
    StoreImage(Image(1204));
    ProcessResult result = Run("6:2181F0EE:13", {"-b", "1204"});
    EXPECT_EQ(result.exit_status, 1) << result.out << result.err;
    EXPECT_TRUE(Contains(result.err, "Module address required for indirect firmware update, could not find serial "
                                     "number [0x40F5849A] on network\n"))
        << result.err;
    EXPECT_FALSE(Contains(Attributes(), "LATEST_TRANSFER")) << Attributes();
}

}  // namespace


namespace {

// With the update-server stand-in and its sample builds (module 40F5849A,
// model 13, current build 1204).
class UpdateWithServer : public Update {
protected:
    void SetUp() override
    {
        ProcessResult made = RunUpdateServer({"--make-sample", server_.dir()});
        ASSERT_EQ(made.exit_status, 0) << made.out << made.err;
    }

    ProcessResult RunWithServer(const std::vector<std::string>& args)
    {
        std::vector<std::string> command = {ModuleProgram(), "--usb", "--serial", "40F5849A", "--heartbeat", "0",
                                            "--reboot-ms", "300", "--log", Path("packets.log"), "--",
                                            kBin + "/Updater"};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {"-u", server_.url(), "-i", store_.path()});
        return RunCommandLine(command);
    }

    UpdateServerStandIn server_;
};

TEST_F(UpdateWithServer, DownloadAndUpdateInOneRun)
{
    ProcessResult result = RunWithServer({"-G", "-U", "-d", "40F5849A"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Updating firmware with build: 1204\n")) << result.out;
    EXPECT_TRUE(Contains(Attributes(), "LATEST_DOWNLOAD=1204.bird\n")) << Attributes();
    EXPECT_TRUE(Contains(Attributes(), "LATEST_TRANSFER=1204.bird\n")) << Attributes();
}

TEST_F(UpdateWithServer, TheServersCurrentBuildIsUsedWhenStoredElseTheLatestDownload)
{
    // The current build is not in the store yet: nothing is downloaded, the
    // latest download is used instead.
    ProcessResult got = RunWithServer({"-G", "-d", "40F5849A", "-b", "1187"});
    ASSERT_EQ(got.exit_status, 0) << got.out << got.err;
    ProcessResult result = RunWithServer({"-U", "-d", "40F5849A"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out,
                         "New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
                         "Updating with the Latest Download\n"
                         "Updating firmware with build: 1187\n"))
        << result.out;
    EXPECT_FALSE(Contains(ReadWholeFile(StoreDir() + "/1204.bird"), "bird")) << "downloaded by -U";

    // Once stored, the current build is taken as it is.
    got = RunWithServer({"-G", "-d", "40F5849A", "-b", "1204"});
    ASSERT_EQ(got.exit_status, 0) << got.out << got.err;
    got = RunWithServer({"-G", "-d", "40F5849A", "-b", "1187"});  // the latest download is 1187 again
    ASSERT_EQ(got.exit_status, 0) << got.out << got.err;
    result = RunWithServer({"-U", "-d", "40F5849A"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(Contains(result.out, "Updating firmware with build: 1204\n")) << result.out;
    EXPECT_FALSE(Contains(result.out, "New firmware is available")) << result.out;
}

}  // namespace
