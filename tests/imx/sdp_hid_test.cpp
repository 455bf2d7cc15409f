// The i.MX serial download client over USB HID (hidapi, hidraw) against the
// boot-ROM stand-in's HID side on a virtual USB bus. Each test runs its
// client half in this program again, as a child of the stand-in (which gives
// it the bus); the parent checks the exit status and what the ROM saw.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>

#include "HID_SDPLoader.h"
#include "Module.h"
#include "SystemClass.h"
#include "cli_process.h"
#include "imx_rom_process.h"
#include "platform_scratch.h"

using namespace Halvorn::Zentrel;

namespace {

// Set only in the environment that RunUnderHidRom passes to the re-run program, so its presence
// selects each test's client half; the parent half runs when it is absent.
bool InChild() { return getenv("ZT_IMX_HID_CHILD") != nullptr; }

std::string ChildCase()
{
    const char* c = getenv("ZT_IMX_HID_CASE");
    return c ? c : "";
}

struct HidRun {
    int status = -1;
    std::string out;
    std::vector<std::string> rom_log;
};

// Runs the current test's child half under `zt-imx-sdp --hid OPTIONS`.
HidRun RunUnderHidRom(const std::vector<std::string>& rom_options, const std::string& child_case = "")
{
    HidRun run;
    // The running test's suite and name build the --gtest_filter below, so the child copy runs
    // only this one test and not the whole program.
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    ScratchDir scratch;
    const std::string log = scratch / "rom.log";
    std::vector<std::string> args = {"--hid", "--log", log};
    args.insert(args.end(), rom_options.begin(), rom_options.end());
    char self[4096];
    // readlink does not end the path with a null byte, so one byte is kept free for it; when it
    // fails, n is -1 and the path is left empty.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    args.insert(args.end(), {"--", self, std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name()});
    // Both variables reach the child: the first makes InChild true there, and the second carries
    // child_case, which is empty unless a case is named.
    ProcessResult r = RunProgram(std::string(ZT_BIN_DIR) + "/zt-imx-sdp", args,
                                 {"ZT_IMX_HID_CHILD=1", "ZT_IMX_HID_CASE=" + child_case}, 60000);
    std::cerr << r.err;  // the ROM's and the child's standard error, as when they shared ours
    run.status = r.exit_status;
    run.out = r.out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) run.rom_log.push_back(l);
    return run;
}

// The client on the stand-in, its packets recorded.
struct HidClient {
    SDPLoader loader;
    // A second handle on the transport that loader now holds, kept so the tests can inspect what
    // was sent.
    RecordingTransport* rec = nullptr;

    explicit HidClient(uint16_t pid = IMX1050::PID)
    {
        // RecordingTransport wraps the HID transport and records every packet handed to it, along
        // with each write's result, in the same order, so packets[i] and results[i] belong
        // together.
        rec = new RecordingTransport(new HID_SDPLoader(IMX1050::VID, pid));
        loader.setLoader(rec);
    }
};

TEST(HidSdp, ImagesGoOutAsReportsOf1025Bytes)
{
    // Each data report carries 1024 image bytes plus a report-id byte. For 2500 bytes that gives
    // 1024+1 twice and then 2500-2048=452, plus 1, which is 453. For 1024 bytes it gives one 1025,
    // and for 3 bytes it gives one 4.
    struct Case {
        size_t size;
        std::vector<size_t> packets;
    } cases[] = {{2500, {1025, 1025, 453}}, {1024, {1025}}, {3, {4}}};
    if (InChild()) {
        HidClient c;
        ASSERT_EQ(c.loader.init(), SDPLoader::kOK);
        // The address moves on by 0x10000 for each case, which is more than the largest image of
        // 2500 bytes, so no image overwrites another.
        uint32_t address = 0x20000000;
        for (const Case& k : cases) {
            SCOPED_TRACE(k.size);
            // Clearing both records makes index 0 the status packet, index 1 the write-file
            // command and index 2 onward the data reports of this writeLoader alone.
            c.rec->packets.clear();
            c.rec->results.clear();
            std::vector<uint8_t> image = TestImage(k.size);
            ASSERT_EQ(c.loader.writeLoader(image, address), SDPLoader::kOK);
            ASSERT_EQ(c.rec->packets.size(), 2 + k.packets.size());
            EXPECT_EQ(c.rec->packets[1], SDPLoader::_createWriteFilePacket(address, uint32_t(k.size)));
            // The command is 17 bytes with its report id, and the HID write reports all 17 as
            // sent.
            EXPECT_EQ(c.rec->results[1], 17) << "the command goes out with its report id";
            for (size_t i = 0; i < k.packets.size(); ++i) {
                EXPECT_EQ(c.rec->packets[2 + i].size(), k.packets[i]);
                // Data reports carry report id 2, while command reports use id 1.
                EXPECT_EQ(c.rec->packets[2 + i][0], 2);
                EXPECT_EQ(c.rec->results[2 + i], ssize_t(k.packets[i]));
            }
            uint32_t expected = 0;
            // The expected first word is little-endian and only covers the image's length. For the
            // 3-byte case only bytes 0 to 2 count, so the top byte stays zero.
            for (size_t b = 0; b < 4 && b < k.size; ++b) expected |= uint32_t(image[b]) << (8 * b);
            EXPECT_EQ(ReadWord(*c.rec, address), expected);
            address += 0x10000;
        }
        return;
    }
    HidRun run = RunUnderHidRom({});
    ASSERT_EQ(run.status, 0) << run.out;
    // What the ROM received: the command reports and data reports of these sizes.
    std::vector<std::string> data;
    for (const std::string& l : run.rom_log)
        if (l.rfind("data report", 0) == 0) data.push_back(l);
    std::vector<std::string> expected;
    // The expected lines follow the cases one after another: 1025, 1025, 453, then 1025, then 4.
    for (const Case& k : cases)
        for (size_t p : k.packets) expected.push_back("data report " + std::to_string(p) + " bytes");
    EXPECT_EQ(data, expected);
    EXPECT_NE(std::find(run.rom_log.begin(), run.rom_log.end(), "file 20000000 2500 bytes"), run.rom_log.end());
}

TEST(HidSdp, FingerprintAndJump)
{
    if (InChild()) {
        HidClient c;
        ASSERT_EQ(c.loader.init(), SDPLoader::kOK);
        uint64_t id = 0;
        ASSERT_EQ(c.loader.getFingerprint(id), SDPLoader::kOK);
        EXPECT_EQ(id, 0x0BADF00DDEADBEEFull);
        c.loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
        return;
    }
    HidRun run = RunUnderHidRom({"--fuse-low", "DEADBEEF", "--fuse-high", "0BADF00D"});
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(std::find(run.rom_log.begin(), run.rom_log.end(), "jump 20000400"), run.rom_log.end());
}

// Connects to the started recovery loader over USB, trying for a few seconds.
std::unique_ptr<Module> ConnectLoader()
{
    // The two fields set to zero are applied to each fresh Module before it connects.
    aTelvoConfig sharingOff;
    sharingOff.enabled = 0;
    sharingOff.fallback = 0;
    // 50 attempts with 100 ms between them allow about five seconds for the loader to appear on
    // USB.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // A new Module is made for each attempt, so a failed connect leaves nothing behind for the
        // next try.
        auto module = std::make_unique<Module>(0x02, static_cast<uint8_t>(0));
        module->setConfig(sharingOff);
        if (module->connect(USB, 0xBDEAAACA) == aErrNone && module->isConnected()) return module;
        usleep(100 * 1000);
    }
    return nullptr;
}

TEST(HidSdp, JumpStartsTheRecoveryLoader)
{
    if (InChild()) {
        {
            HidClient c;
            ASSERT_EQ(c.loader.init(), SDPLoader::kOK);
            ASSERT_EQ(c.loader.writeLoader(TestImage(4096), 0x20000000), SDPLoader::kOK);
            c.loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
        }
        std::unique_ptr<Module> module = ConnectLoader();
        ASSERT_NE(module, nullptr) << "no module BDEAAACA on USB after the jump";
        {
            HidClient again;
            // After a successful jump the ROM's HID device has left the bus, so a new client
            // cannot initialise.
            EXPECT_EQ(again.loader.init(), SDPLoader::kInitFailed) << "the ROM's HID device is still there";
        }
        SystemClass system;
        // The module is lent to system; the unique_ptr still owns it.
        system.init(module.get(), 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        EXPECT_EQ(serial, 0xBDEAAACAu);
        const uint32_t uid[] = {0xDEADBEEF, 0x0BADF00D, 0, 0};
        for (uint8_t j = 0; j < 4; ++j) {
            // The word starts at 1, so a call that writes nothing cannot pass for one of the zero
            // entries.
            uint32_t word = 1;
            EXPECT_EQ(system.getUEI32(systemUniqueIdentifier, j, &word), aErrNone) << int(j);
            EXPECT_EQ(word, uid[j]) << int(j);
        }
        // A reset restarts it: it leaves the bus and comes back.
        system.reset();
        // The old module is destroyed before ConnectLoader makes new ones.
        module.reset();
        module = ConnectLoader();
        EXPECT_NE(module, nullptr) << "the loader did not come back after its reset";
        return;
    }
    HidRun run = RunUnderHidRom({"--fuse-low", "DEADBEEF", "--fuse-high", "0BADF00D"});
    EXPECT_EQ(run.status, 0) << run.out;
    // The exit status alone does not show that the child's test ran, so the parent also looks for
    // the passed-count line in the child's gtest output.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_NE(std::find(run.rom_log.begin(), run.rom_log.end(), "loader BDEAAACA plugged in"), run.rom_log.end());
}

TEST(HidSdp, RomFaultsGiveTheirResults)
{
    struct Case {
        const char* option;
        int load;
        int fingerprint;
    } cases[] = {
        {"--silent", SDPLoader::kNoAnswer, SDPLoader::kNoAnswer},
        {"--unsolicited", SDPLoader::kUnsolicitedData, SDPLoader::kOK},
        {"--bad-completion", SDPLoader::kNotCompleted, SDPLoader::kOK},
        // Report 4 alone is 65 bytes, not the 70 of a whole reply.
        {"--no-security-word", SDPLoader::kNoAnswer, SDPLoader::kNoAnswer},
    };
    if (InChild()) {
        for (const Case& k : cases) {
            if (ChildCase() != k.option) continue;
            HidClient c;
            ASSERT_EQ(c.loader.init(), SDPLoader::kOK);
            uint64_t id = 0;
            EXPECT_EQ(c.loader.getFingerprint(id), k.fingerprint);
            EXPECT_EQ(c.loader.writeLoader(TestImage(64 * 1024), 0x20000000), k.load);
        }
        return;
    }
    for (const Case& k : cases) {
        HidRun run = RunUnderHidRom({k.option}, k.option);
        EXPECT_EQ(run.status, 0) << k.option << "\n" << run.out;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        // The client reached the ROM: its status commands are in the ROM's log.
        EXPECT_NE(std::find(run.rom_log.begin(), run.rom_log.end(),
                            "command 0505 address 00000000 format 00 count 0 data 00000000"),
                  run.rom_log.end())
            << k.option;
    }
}

TEST(HidSdp, DeviceVanishingMidTransferEndsIt)
{
    if (InChild()) {
        HidClient c;
        ASSERT_EQ(c.loader.init(), SDPLoader::kOK);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(c.loader.writeLoader(TestImage(64 * 1024), 0x20000000), SDPLoader::kNotCompleted);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LT(ms.count(), 3000);
        EXPECT_NE(std::find(c.rec->results.begin(), c.rec->results.end(), -1), c.rec->results.end())
            << "writes to the vanished device fail";
        uint64_t id = 0;
        // Once the device is gone, later requests get no answer.
        EXPECT_EQ(c.loader.getFingerprint(id), SDPLoader::kNoAnswer);
        return;
    }
    HidRun run = RunUnderHidRom({"--vanish-after", "3000"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
    EXPECT_NE(std::find(run.rom_log.begin(), run.rom_log.end(), "vanished after 3000 file bytes"),
              run.rom_log.end());
}

TEST(HidSdp, ShortReportsYieldNoReplyWord)
{
    // Whole replies are exactly 70 bytes: report 3 cut to 5, report 4 of 65.
    HID_SDPLoader parser(IMX1050::VID, IMX1050::PID);
    // The reply built here is report 3's first five bytes followed by report 4's 65 bytes: 5 + 65
    // = 70.
    std::vector<uint8_t> rep3 = {3, 0x56, 0x78, 0x78, 0x56, 0xEE, 0xEE};  // padded: cut to 5
    std::vector<uint8_t> rep4(65, 0);
    rep4[0] = 4;
    // Bytes 1 to 4 of report 4 hold the status word, 0x88888888, which the only case that succeeds
    // must return.
    rep4[1] = rep4[2] = rep4[3] = rep4[4] = 0x88;
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> reports;
        bool found;
    } cases[] = {
        {"report 3 and report 4", {rep3, rep4}, true},
        {"report 4 alone", {rep4}, false},
        {"report 3 alone", {rep3}, false},
        {"report 4 short", {rep3, std::vector<uint8_t>(rep4.begin(), rep4.begin() + 10)}, false},
        {"an extra report", {rep3, rep4, rep3}, false},
        {"nothing", {}, false},
    };
    // appendReport builds each reply from the listed reports. getDataFromBuffer finds the word
    // only for exactly one report 3 followed by one whole report 4; a short, missing or extra
    // report gives a length other than 70.
    for (const Case& c : cases) {
        std::vector<uint8_t> reply;
        for (const auto& r : c.reports) HID_SDPLoader::appendReport(reply, r.data(), r.size());
        uint32_t word = 0;
        EXPECT_EQ(parser.getDataFromBuffer(reply, 0, word), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(reply.size(), 70u);
            EXPECT_EQ(word, 0x88888888u);
        }
    }
    // The valid reply from the first case is rebuilt and then refused once the offset passes the
    // limit.
    std::vector<uint8_t> reply;
    HID_SDPLoader::appendReport(reply, rep3.data(), rep3.size());
    HID_SDPLoader::appendReport(reply, rep4.data(), rep4.size());
    uint32_t word = 0;
    EXPECT_FALSE(parser.getDataFromBuffer(reply, 16, word)) << "offset above 15";
}

TEST(HidSdp, NoDeviceFailsInit)
{
    if (InChild()) {
        HidClient other(0x0131);  // nothing answers to this product id
        EXPECT_EQ(other.loader.init(), SDPLoader::kInitFailed);
        uint64_t id = 0;
        // After a failed init, getFingerprint returns kNoAnswer.
        EXPECT_EQ(other.loader.getFingerprint(id), SDPLoader::kNoAnswer);
        return;
    }
    HidRun run = RunUnderHidRom({});
    EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
