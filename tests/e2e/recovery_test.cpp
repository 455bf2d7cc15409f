// "-N" and "-U -t RECOVER" end to end: the Updater program against the LPC
// boot-ROM stand-in on a pty and the update-server stand-in on loopback.
// The fingerprint as the chip sends it, the recovery image fetched for that
// fingerprint, unscrambled and programmed (the stand-in's flash must hold
// the plain firmware), and the failures with their messages and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "bird_writer.h"
#include "e2e_fixture.h"
#include "cli_process.h"
#include "lpc_isp_stand_in.h"
#include "update_server_data.h"

namespace e2e {
namespace {

// The chip's serial number words as the stand-in is told to send them.
const std::array<uint32_t, 4> kChip = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
const std::string kChipOption = "0x0A1B2C3D,0x4E5F6071,0x8293A4B5,0xC6D7E8F9";
const std::string kFingerprintLine = "[ 0A1B2C3D 4E5F6071 8293A4B5 C6D7E8F9 ]";
constexpr uint32_t kRecoveryBuild = 2001;
constexpr uint32_t kFlashSize = 512 * 1024;

// A recovery image: no serial-offsets block, firmware scrambled for `key`.
std::vector<uint8_t> RecoveryImage(const std::vector<BirdImage>& firmware, const std::array<uint32_t, 4>& key,
                                   uint32_t build = kRecoveryBuild)
{
    BirdContent content;
    content.model = "ZT-HUB-13";
    content.serial = kSerial;
    content.build = build;
    content.version = "9.0.1";
    content.firmware = firmware;
    content.scrambleKey = key;
    return BirdWriter_Make(content);
}

// Whether the flash holds exactly the code of each block at its address, and
// is erased wherever no programming step reached. Each step copies a whole
// RAM buffer (256, 512, 1024 or 4096 bytes), so the tail of a block's last
// step holds whatever the buffer held: those bytes are not checked.
::testing::AssertionResult FlashHolds(const std::vector<uint8_t>& flash, const std::vector<BirdImage>& firmware)
{
    if (flash.size() != kFlashSize)
        return ::testing::AssertionFailure() << "flash dump of " << flash.size() << " bytes";
    std::vector<bool> written(kFlashSize, false);
    for (const BirdImage& image : firmware) {
        for (size_t i = 0; i < image.code.size(); i++)
            if (flash[image.address + i] != image.code[i])
                return ::testing::AssertionFailure()
                       << "byte " << i << " of the block at " << image.address << " differs";
        size_t last = image.code.size() % 4096;
        size_t copied = image.code.size() - last;
        if (last != 0)
            copied += last <= 256 ? 256 : last <= 512 ? 512 : last <= 1024 ? 1024 : 4096;
        for (size_t i = 0; i < copied; i++)
            written[image.address + i] = true;
    }
    for (size_t a = 0; a < kFlashSize; a++)
        if (!written[a] && flash[a] != 0xFF)
            return ::testing::AssertionFailure() << "flash at " << a << " was programmed outside every block";
    return ::testing::AssertionSuccess();
}

class RecoveryE2E : public UpdaterE2E {
protected:
    // The server knows the chip: recovery build 2001 of 40F5849A, listed
    // among its builds, with the image given.
    void ServeRecovery(const std::vector<uint8_t>& image, uint32_t build = kRecoveryBuild)
    {
        const std::string& dir = server_->dir();
        UpdateServerData::AddRecovery(dir, {{kChip[0], kChip[1], kChip[2], kChip[3]}, kSerial, build});
        UpdateServerData::WriteBuilds(dir, kSerial,
                                      {{"1130", "1.4.0"}, {"1204", "1.10.2"}, {"1021", "1.2.7"},
                                       {std::to_string(build), "9.0.1"}});
        UpdateServerData::WriteBird(dir, kSerial, build, image);
    }

    // A recovery image with a loader but no firmware block.
    std::string NoFirmwareBird()
    {
        BirdContent content;
        content.model = "ZT-HUB-13";
        content.serial = kSerial;
        content.build = 5;
        content.version = "1.0.0";
        content.loaders.push_back({0x20000000, BirdWriter_NoiseBytes(64, 6)});
        std::string path = Root() + "/no-firmware.bird";
        EXPECT_TRUE(BirdWriter_WriteFile(path, content));
        return path;
    }

    // An ordinary firmware file (it has serial offsets) in the scratch store root.
    std::string ScratchBird()
    {
        BirdContent content;
        content.model = "ZT-HUB-13";
        content.serial = kSerial;
        content.build = 1204;
        content.version = "1.10.2";
        content.firmware.push_back({0x00000000, BirdWriter_NoiseBytes(2000, 4)});
        content.serialOffsets = BirdSerialOffsets{0x00000100, 0x00000200};
        std::string path = Root() + "/ordinary.bird";
        EXPECT_TRUE(BirdWriter_WriteFile(path, content));
        return path;
    }
};

// ---------------------------------------------------------------------------
// "-N"

const char* const kNoResponseText = "Got no response from chip";

TEST_F(RecoveryE2E, FingerprintKeepsTheChipsWordOrder)
{
    LpcIspStandIn chip({"--serial", kChipOption});
    ProcessResult r = Run({"-N", "-s", chip.Port()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kVersionLine) + kFingerprintLine + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(chip.CountInLog("N"), 1) << chip.Log();
    EXPECT_TRUE(NewRequests().empty()) << "an LPC fingerprint needs no server";
}

TEST_F(RecoveryE2E, FingerprintTwiceInARow)
{
    // The first run leaves the boot loader synchronised; nothing resets the
    // chip in between (closing the port does not drop its lines), so the
    // second run finds it still in command mode.
    LpcIspStandIn chip({"--serial", kChipOption, "--reset-on-hangup"});
    for (int run = 1; run <= 2; ++run) {
        ProcessResult r = Run({"-N", "-s", chip.Port()});
        EXPECT_EQ(r.exit_status, 0) << "run " << run << ": " << r.err << chip.Log();
        EXPECT_EQ(r.out, std::string(kVersionLine) + kFingerprintLine + "\n") << "run " << run;
        EXPECT_EQ(r.err, "") << "run " << run;
    }
    EXPECT_EQ(chip.CountInLog("N"), 2) << chip.Log();
    EXPECT_EQ(chip.CountInLog("reset:"), 0) << chip.Log();
    EXPECT_EQ(chip.CountInLog("synchronized"), 1) << chip.Log();
}

TEST_F(RecoveryE2E, FingerprintAfterTheBoardWasResetByAnotherHost)
{
    // Another ISP host closes the port with HUPCL set: DTR drops and the
    // board resets into its boot ROM, which then wants "?" again.
    LpcIspStandIn chip({"--serial", kChipOption, "--reset-on-hangup"});
    ProcessResult first = Run({"-N", "-s", chip.Port()});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    int fd = open(chip.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
    ProcessResult second = Run({"-N", "-s", chip.Port()});
    EXPECT_EQ(second.exit_status, 0) << second.err << chip.Log();
    EXPECT_EQ(second.out, std::string(kVersionLine) + kFingerprintLine + "\n");
    EXPECT_EQ(chip.CountInLog("reset:"), 1) << chip.Log();
    EXPECT_EQ(chip.CountInLog("synchronized"), 2) << chip.Log();
}

TEST_F(RecoveryE2E, PseudoTerminalMasterAsPortDoesNotHang)
{
    // /dev/ptmx opens as a new terminal master that no one answers on.
    ProcessResult r = Run({"-N", "-s", "/dev/ptmx"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(Contains(r.err, kNoResponseText)) << r.err;
}

struct FingerprintFailure {
    std::string name;
    std::vector<std::string> chip;  // stand-in options; empty: the port is /dev/null
    std::vector<std::string> args;  // after "-N -s PORT"
    std::vector<std::string> errors;
};

void PrintTo(const FingerprintFailure& c, std::ostream* os)
{
    *os << c.name;
}

class FingerprintFailures : public RecoveryE2E, public ::testing::WithParamInterface<FingerprintFailure> {};

TEST_P(FingerprintFailures, ReportNoResponseAndExitOne)
{
    const FingerprintFailure& c = GetParam();
    std::unique_ptr<LpcIspStandIn> chip;
    std::string port = "/dev/null";
    if (!c.chip.empty()) {
        chip = std::make_unique<LpcIspStandIn>(c.chip);
        port = chip->Port();
    }
    std::vector<std::string> args = {"-N", "-s", port};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kVersionLine);
    std::string err;
    for (const std::string& line : c.errors)
        err += line + "\n";
    EXPECT_EQ(r.err, err);
}

const char* const kNoResponse = kNoResponseText;
const char* const kAddSerial = "Add serial number or remove the bird filename to use a default recovery image.";

INSTANTIATE_TEST_SUITE_P(
    E2E, FingerprintFailures,
    ::testing::Values(
        // A port that cannot be used says why; no chip was asked.
        FingerprintFailure{"NotATerminal", {}, {}, {"Cannot open serial port /dev/null: not a serial port"}},
        FingerprintFailure{"NoSuchPort", {}, {"-s", "/dev/ttyS99"},
                           {"Cannot open serial port /dev/ttyS99: No such file or directory"}},
        FingerprintFailure{"BaudRateTheSerialLayerCannotSet", {"--serial", kChipOption}, {"-o", "460800"},
                           {"Baud rate 460800 cannot be set on a serial port (at most 230400)"}},
        // An LPC boot loader that answers, but not with four decimal words.
        FingerprintFailure{"SilentOnSerialNumber", {"--silent", "N"}, {},
                           {"The chip did not accept the command to read its serial number", kNoResponse}},
        FingerprintFailure{"GarbageForSerialNumber", {"--garbage", "N"}, {},
                           {"The chip did not accept the command to read its serial number", kNoResponse}},
        FingerprintFailure{"SerialNumberCutShort", {"--serial-words", "2"}, {},
                           {"The chip's serial number lacks its third word of four", kNoResponse}},
        FingerprintFailure{"SerialNumberWordGarbled", {"--garble-serial", "3"}, {},
                           {"The third word of the chip's serial number is not a decimal number: \"12#4?x\\r\\n\"",
                            kNoResponse}},
        FingerprintFailure{"BabblingChip", {"--babble"}, {}, {kNoResponse}},
        // No LPC boot loader on the port: the i.MX way is taken.
        FingerprintFailure{"BirdFileWithoutSerial", {"--babble"}, {"-f", "/tmp/none.bird"}, {kAddSerial, kNoResponse}},
        // "-d" counts as the serial number for the BIRD file.
        FingerprintFailure{"BirdFileWithSerial", {"--babble"}, {"-f", "/tmp/none.bird", "-d", "40F5849A"},
                           {kNoResponse}}),
    [](const ::testing::TestParamInfo<FingerprintFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// "-U -t RECOVER"

TEST_F(RecoveryE2E, RecoveryProgramsTheUnscrambledFirmware)
{
    // A block that spans chunks and sectors, one that ends mid-sector, and a
    // 4-byte block that ends the transfer before the block after it.
    std::vector<BirdImage> firmware = {{0x00000000, BirdWriter_NoiseBytes(5000, 7)},
                                       {0x00010000, BirdWriter_NoiseBytes(10000, 8)}};
    std::vector<BirdImage> served = firmware;
    served.push_back({0x00020000, {1, 2, 3, 4}});
    served.push_back({0x00030000, BirdWriter_NoiseBytes(300, 9)});
    ServeRecovery(RecoveryImage(served, kChip));

    LpcIspStandIn chip({"--serial", kChipOption});
    ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {"Recovering firmware with build: 2001\n",
                             "Transferring firmware block 1 of 3, 5000 bytes\n",
                             "Transferring firmware block 2 of 3, 10000 bytes\n",
                             "Transferred 3 blocks, 15000 total bytes\n", "Rebooting Device\n", "Update time: "})
        EXPECT_TRUE(Contains(r.out, line)) << line << " missing from\n" << r.out;
    EXPECT_FALSE(Contains(r.out, "block 3 of 3")) << r.out;

    std::vector<std::string> requests = NewRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(Contains(requests[0], "op=fix")) << requests[0];
    EXPECT_TRUE(Contains(requests[0], "0A1B2C3D%204E5F6071%208293A4B5%20C6D7E8F9")) << requests[0];

    // The whole flash is prepared and erased first; the 10000 bytes at
    // 0x10000 go in steps of 4096, 4096 and 1808 bytes, each prepared for
    // sector 16 alone and copied as a whole 4096-byte buffer.
    std::string log = chip.Log();
    EXPECT_EQ(chip.CountInLog("command [P 0 29] -> 0"), 1) << log;
    EXPECT_EQ(chip.CountInLog("command [E 0 29] -> 0"), 1) << log;
    EXPECT_EQ(chip.CountInLog("command [P 16 16] -> 0"), 3) << log;
    for (const char* copy : {"command [C 65536 268439552 4096] -> 0", "command [C 69632 268439552 4096] -> 0",
                             "command [C 73728 268439552 4096] -> 0", "command [C 4096 268439552 1024] -> 0"})
        EXPECT_EQ(chip.CountInLog(copy), 1) << copy << "\n" << log;
    EXPECT_EQ(chip.CountInLog("command [G 0 T] -> 0"), 1) << log;
    EXPECT_TRUE(FlashHolds(chip.StopAndDumpFlash(), firmware)) << log;
}

TEST_F(RecoveryE2E, ACutShortOrGarbledSerialNumberDrivesNoRecovery)
{
    // With a BIRD file no server is asked: the fingerprint alone would
    // unscramble the image, so a guessed word would flash a wrong image.
    std::string bird = Root() + "/recovery.bird";
    ASSERT_TRUE(BirdWriter_WriteFile(bird, RecoveryImage({{0x00000000, BirdWriter_NoiseBytes(3000, 3)}}, kChip)));
    struct Case {
        std::vector<std::string> chip;
        const char* cause;
    } cases[] = {{{"--serial-words", "3"}, "The chip's serial number lacks its fourth word of four"},
                 {{"--serial-words", "0"}, "The chip's serial number lacks its first word of four"},
                 {{"--garble-serial", "1"},
                  "The first word of the chip's serial number is not a decimal number: \"12#4?x\\r\\n\""}};
    for (const Case& c : cases) {
        std::vector<std::string> options = {"--serial", kChipOption};
        options.insert(options.end(), c.chip.begin(), c.chip.end());
        LpcIspStandIn chip(options);
        ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-d", kSerialText, "-f", bird});
        EXPECT_EQ(r.exit_status, 1) << c.cause << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, std::string(c.cause) + "\nCould not get Device Identifier\n");
        EXPECT_EQ(chip.CountInLog("command [E "), 0) << chip.Log();
        EXPECT_EQ(chip.CountInLog("command [U "), 0) << chip.Log();
        std::vector<uint8_t> flash = chip.StopAndDumpFlash();
        EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(RecoveryE2E, GivenBuildReplacesTheServersBuild)
{
    std::vector<BirdImage> firmware = {{0x00000000, BirdWriter_NoiseBytes(3000, 3)}};
    ServeRecovery(RecoveryImage(firmware, kChip));
    UpdateServerData::WriteBird(server_->dir(), kSerial, 1204, RecoveryImage(firmware, kChip, 1204));

    LpcIspStandIn chip({"--serial", kChipOption});
    ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Port(), "-b", "1204"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Recovering firmware with build: 1204\n")) << r.out;
    std::vector<std::string> requests = NewRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(Contains(requests[0], "op=fix")) << "the server is still asked";
    EXPECT_TRUE(FlashHolds(chip.StopAndDumpFlash(), firmware));
}

// The stand-in's sample data recovers the LPC stand-in's default chip.
TEST_F(RecoveryE2E, SampleDataRecoversTheDefaultChip)
{
    ProcessResult made = RunUpdateServer({"--make-sample", server_->dir()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    BirdFile image(server_->dir() + "/5EC0FE12/1300.bird");
    image.DecodeFirmwareBlocks(0x1A05A00D, 0x5E1A4F37, 0x2C4B8E19, 0xF5003E51);
    std::vector<BirdImage> expected;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE))
        if (block.length != 8)  // the 4-code-byte block that ends the transfer
            expected.push_back({block.address, std::vector<uint8_t>(block.data + 4, block.data + block.length)});
    ASSERT_EQ(expected.size(), 2u);

    LpcIspStandIn chip;
    ProcessResult r = Run({"-U", "-t", "RECOVER", "-s", chip.Port()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Recovering firmware with build: 1300\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Transferred 2 blocks, 17288 total bytes\n")) << r.out;
    EXPECT_TRUE(FlashHolds(chip.StopAndDumpFlash(), expected));
}

// ---------------------------------------------------------------------------
// The i.MX way: the i.MX boot-ROM stand-in takes the recovery loader through
// its USB HID device or its UART (a pty), jumps to it, and the loader
// presents the module on the virtual USB bus. "-N" reads its unique
// identifier (value j into word 3 - j) and resets it; recovery updates it.

const char* const kFuseLow = "DEADBEEF";
const char* const kFuseHigh = "0BADF00D";
const std::string kImxFingerprintLine = "[ 00000000 00000000 0BADF00D DEADBEEF ]";
constexpr uint32_t kPlaceholder = 0xBDEAAACA;

// Where the boot ROM listens: "-s USB" or "-s <serial device>".
enum class ImxPort { kHid, kSerial };

std::string PortName(ImxPort port)
{
    return port == ImxPort::kHid ? "Hid" : "Serial";
}

struct ImxRun {
    ProcessResult result;
    std::string rom_log;
    std::vector<uint8_t> loaded;    // every file the ROM took, in order
    std::vector<uint8_t> firmware;  // the firmware code the started loader took
};

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want)
{
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size();
    auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    if (diff.first != got.end())
        return ::testing::AssertionFailure() << "byte " << (diff.first - got.begin()) << " differs";
    return ::testing::AssertionSuccess();
}

// A recovery loader of two blocks, started at 0x20001000.
const std::vector<BirdImage> kLoader = {{0x20000000, BirdWriter_NoiseBytes(1500, 1)},
                                        {0x20001000, BirdWriter_NoiseBytes(700, 2)}};
constexpr uint32_t kLoaderEntry = 0x20001000;
// Firmware of two blocks, the first over a kilobyte boundary.
const std::vector<BirdImage> kImxFirmware = {{0x60002000, BirdWriter_NoiseBytes(3000, 3)},
                                             {0x60010000, BirdWriter_NoiseBytes(517, 4)}};

class ImxE2E : public RecoveryE2E, public ::testing::WithParamInterface<ImxPort> {
protected:
    // A recovery image for `serial`: the loader blocks, and firmware blocks
    // when any are given (no serial offsets: not an ordinary firmware file).
    std::vector<uint8_t> LoaderImage(uint32_t serial, uint32_t build, const std::vector<BirdImage>& firmware = {})
    {
        BirdContent content;
        content.model = "ZT-HUB-13";
        content.serial = serial;
        content.build = build;
        content.version = "1.0.0";
        content.loaders = kLoader;
        content.loaderStart = kLoaderEntry;
        content.firmware = firmware;
        return BirdWriter_Make(content);
    }

    std::string WriteImage(const std::string& name, const std::vector<uint8_t>& image)
    {
        std::string path = Root() + "/" + name;
        EXPECT_TRUE(BirdWriter_WriteFile(path, image));
        return path;
    }

    // Runs the Updater with `args` ("PORT" stands for the port's name) on the
    // ROM stand-in of this test's port; `rom` adds stand-in options.
    ImxRun RunOnRom(const std::vector<std::string>& args, const std::vector<std::string>& rom = {})
    {
        ImxRun run;
        std::string log = Root() + "/rom.log";
        std::string loaded = Root() + "/rom-loaded.bin";
        std::string firmware = Root() + "/loader-firmware.bin";
        std::string tty = Root() + "/imx-tty";
        std::remove(loaded.c_str());
        std::remove(firmware.c_str());
        std::vector<std::string> all = {GetParam() == ImxPort::kHid ? "--hid" : "--usb-loader", "--log", log,
                                        "--save-loaded", loaded, "--save-firmware", firmware};
        if (test_fuses_)
            all.insert(all.end(), {"--fuse-low", kFuseLow, "--fuse-high", kFuseHigh});
        if (GetParam() == ImxPort::kSerial)
            all.insert(all.end(), {"--link", tty});
        all.insert(all.end(), rom.begin(), rom.end());
        all.push_back("--");
        if (close_stdin_)  // as a service started with standard input closed
            all.insert(all.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 0<&-"});
        all.push_back(std::string(ZT_BIN_DIR) + "/Updater");
        for (const std::string& a : args)
            all.push_back(a != "PORT" ? a : GetParam() == ImxPort::kHid ? "USB" : tty);
        all.insert(all.end(), {"-i", Root(), "-u", url_});
        run.result = RunProgram(std::string(ZT_BIN_DIR) + "/zt-imx-sdp", all, {}, 60000);
        EXPECT_FALSE(run.result.timed_out);
        run.rom_log = UpdateServerData::ReadWholeFile(log).value_or("");
        run.loaded = FileBytes(loaded);
        run.firmware = FileBytes(firmware);
        return run;
    }

    bool test_fuses_ = true;  // false: the stand-in's own fuse words
    bool close_stdin_ = false;  // the Updater runs with descriptor 0 closed
};

TEST_P(ImxE2E, BirdFileAndSerialNumberGiveTheLoadersIdentifier)
{
    std::string bird = WriteImage("loader.bird", LoaderImage(kSerial, 77));
    ImxRun run = RunOnRom({"-N", "-s", "PORT", "-d", kSerialText, "-f", bird});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err << run.rom_log;
    EXPECT_EQ(run.result.out, std::string(kVersionLine) + kImxFingerprintLine + "\n");
    EXPECT_TRUE(Contains(run.rom_log, "file 20000000 1500 bytes")) << run.rom_log;
    EXPECT_TRUE(Contains(run.rom_log, "file 20001000 700 bytes")) << run.rom_log;
    EXPECT_TRUE(Contains(run.rom_log, "jump 20001000")) << run.rom_log;
    EXPECT_TRUE(Contains(run.rom_log, "reset")) << run.rom_log;
    EXPECT_TRUE(SameBytes(run.loaded, CodeOf(kLoader))) << "the loader the ROM took";
    EXPECT_TRUE(run.firmware.empty()) << "a fingerprint writes no firmware";
    EXPECT_TRUE(NewRequests().empty()) << "a named BIRD file needs no server";
}

TEST_P(ImxE2E, WorksWithStandardInputClosed)
{
    // The first descriptor the Updater opens is then 0: over a serial port
    // that is the port itself, which must serve as well as any other.
    close_stdin_ = true;
    std::string bird = WriteImage("loader.bird", LoaderImage(kSerial, 77));
    ImxRun run = RunOnRom({"-N", "-s", "PORT", "-d", kSerialText, "-f", bird});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err << run.rom_log;
    EXPECT_EQ(run.result.out, std::string(kVersionLine) + kImxFingerprintLine + "\n");
    EXPECT_TRUE(Contains(run.rom_log, "jump 20001000")) << run.rom_log;
    EXPECT_TRUE(SameBytes(run.loaded, CodeOf(kLoader))) << "the loader the ROM took";
}

TEST_P(ImxE2E, RecoveryStartsTheLoaderAndUpdatesTheModuleItPresents)
{
    // The loader blocks start the recovery loader; the firmware blocks then
    // go to the module it presents as an ordinary update.
    std::string bird = WriteImage("recovery.bird", LoaderImage(kSerial, 78, kImxFirmware));
    ImxRun run = RunOnRom({"-U", "-t", "RECOVER", "-s", "PORT", "-d", kSerialText, "-f", bird});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err << run.rom_log;
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(Contains(run.rom_log, "jump 20001000")) << run.rom_log;
    for (const char* line : {"Recovering from Birdfile: ", "Transferring firmware block 1 of 2, 3004 bytes\n",
                             "Transferring firmware block 2 of 2, 521 bytes\n",
                             "Transferred 2 blocks, 3525 total bytes\n", "Update time: "})
        EXPECT_TRUE(Contains(run.result.out, line)) << line << " missing from\n" << run.result.out;
    EXPECT_TRUE(SameBytes(run.loaded, CodeOf(kLoader))) << "the loader the ROM took";
    EXPECT_TRUE(SameBytes(run.firmware, CodeOf(kImxFirmware))) << "the firmware the loader's module took";
    if (GetParam() == ImxPort::kSerial) {
        // The LPC boot loader was looked for first: its "?" reached the ROM.
        EXPECT_TRUE(Contains(run.rom_log, "dropped 1 stray bytes")) << run.rom_log;
    }
    EXPECT_FALSE(Contains(run.rom_log, "reset")) << "recovery leaves the loader running for the update\n"
                                                 << run.rom_log;
    EXPECT_TRUE(NewRequests().empty()) << "a named BIRD file needs no server";
}

TEST_P(ImxE2E, RecoveryAsksTheServerForTheModulesImage)
{
    // The default recovery image of BDEAAACA starts the loader; the server
    // names the module and build for the identifier read from it.
    const std::string& dir = server_->dir();
    UpdateServerData::WriteDevice(dir, kPlaceholder, "12", "1.0.0");
    UpdateServerData::WriteBuilds(dir, kPlaceholder, {{"12", "1.0.0"}});
    UpdateServerData::WriteBird(dir, kPlaceholder, 12, LoaderImage(kPlaceholder, 12));
    UpdateServerData::AddRecovery(dir, {{0x00000000, 0x00000000, 0x0BADF00D, 0xDEADBEEF}, kSerial, 79});
    UpdateServerData::WriteBuilds(dir, kSerial, {{"1204", "1.10.2"}, {"79", "1.0.0"}});
    UpdateServerData::WriteBird(dir, kSerial, 79, LoaderImage(kSerial, 79, kImxFirmware));

    ImxRun run = RunOnRom({"-U", "-t", "RECOVER", "-s", "PORT"});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err << run.rom_log;
    EXPECT_TRUE(Contains(run.result.out, "Recovering firmware with build: 79\n")) << run.result.out;
    std::vector<std::string> requests = NewRequests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        return Contains(r, "op=fix") && Contains(r, "00000000%2000000000%200BADF00D%20DEADBEEF");
    })) << ::testing::PrintToString(requests);
    EXPECT_FALSE(FileBytes(StorePath() + "/BDEAAACA/12.bird").empty());
    EXPECT_TRUE(SameBytes(run.loaded, CodeOf(kLoader)));
    EXPECT_TRUE(SameBytes(run.firmware, CodeOf(kImxFirmware)));
}

TEST_P(ImxE2E, RomFaultsFailTheRecoveryWithoutAnyJump)
{
    std::string bird = WriteImage("recovery.bird", LoaderImage(kSerial, 78, kImxFirmware));
    const std::vector<std::vector<std::string>> faults = {
        {"--silent"}, {"--bad-completion"}, {"--unsolicited"}, {"--no-security-word"}, {"--vanish-after", "700"}};
    for (const std::vector<std::string>& fault : faults) {
        SCOPED_TRACE(fault[0]);
        ImxRun run = RunOnRom({"-U", "-t", "RECOVER", "-s", "PORT", "-d", kSerialText, "-f", bird}, fault);
        EXPECT_EQ(run.result.exit_status, 1) << run.result.out;
        EXPECT_EQ(run.result.err, "Could not get Device Identifier\n");
        EXPECT_FALSE(Contains(run.result.out, "Update time")) << run.result.out;
        EXPECT_FALSE(Contains(run.rom_log, "jump")) << run.rom_log;
        EXPECT_TRUE(run.firmware.empty());
    }
}

TEST_P(ImxE2E, ImageWithoutLoaderBlocksIsRefusedBeforeAnyJump)
{
    BirdContent content;
    content.model = "ZT-HUB-13";
    content.serial = kSerial;
    content.build = 78;
    content.version = "1.0.0";
    content.firmware.push_back({0x00000000, BirdWriter_NoiseBytes(100, 3)});
    std::string bird = Root() + "/no-loader.bird";
    ASSERT_TRUE(BirdWriter_WriteFile(bird, content));
    ImxRun run = RunOnRom({"-N", "-s", "PORT", "-d", kSerialText, "-f", bird});
    EXPECT_EQ(run.result.exit_status, 1);
    EXPECT_EQ(run.result.out, kVersionLine);
    EXPECT_EQ(run.result.err, "Got no response from chip\n");
    EXPECT_FALSE(Contains(run.rom_log, "jump")) << run.rom_log;
    EXPECT_TRUE(run.loaded.empty());
}

INSTANTIATE_TEST_SUITE_P(E2E, ImxE2E, ::testing::Values(ImxPort::kHid, ImxPort::kSerial),
                         [](const ::testing::TestParamInfo<ImxPort>& info) { return PortName(info.param); });

// The stand-in's sample data recovers the i.MX stand-in's default chip, as
// the demo does: the loader from the default image of BDEAAACA, the firmware
// of the module the server names for the chip's identifier.
class ImxSampleE2E : public ImxE2E {};

TEST_P(ImxSampleE2E, SampleDataRecoversTheDefaultChip)
{
    ProcessResult made = RunUpdateServer({"--make-sample", server_->dir()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    auto code_of = [](const std::string& path, uint8_t type) {
        BirdFile image(path);
        std::vector<uint8_t> all;
        for (const BirdBlock& block : image.FindBlocks(type))
            all.insert(all.end(), block.data + 4, block.data + block.length);
        return all;
    };
    std::vector<uint8_t> loader = code_of(server_->dir() + "/BDEAAACA/1350.bird", BirdFile::BLOCK_LOADER);
    std::vector<uint8_t> firmware = code_of(server_->dir() + "/1B7E1050/1400.bird", BirdFile::BLOCK_FIRMWARE);
    ASSERT_FALSE(loader.empty());
    ASSERT_FALSE(firmware.empty());

    test_fuses_ = false;
    ImxRun run = RunOnRom({"-U", "-t", "RECOVER", "-s", "PORT"});
    EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err << run.rom_log;
    EXPECT_TRUE(Contains(run.result.out, "Recovering firmware with build: 1400\n")) << run.result.out;
    EXPECT_TRUE(Contains(run.rom_log, "jump 20000400")) << run.rom_log;
    EXPECT_TRUE(SameBytes(run.loaded, loader));
    EXPECT_TRUE(SameBytes(run.firmware, firmware));
}

INSTANTIATE_TEST_SUITE_P(E2E, ImxSampleE2E, ::testing::Values(ImxPort::kSerial),
                         [](const ::testing::TestParamInfo<ImxPort>& info) { return PortName(info.param); });

// A loader that never presents its module: the fifteen connection attempts,
// a second apart, run out and the recovery fails. The long wait is tried
// once, over HID.
class ImxNoLoaderE2E : public ImxE2E {};

TEST_P(ImxNoLoaderE2E, ModuleThatNeverAppearsFailsTheRecoveryInBoundedTime)
{
    std::string bird = WriteImage("recovery.bird", LoaderImage(kSerial, 78, kImxFirmware));
    auto start = std::chrono::steady_clock::now();
    ImxRun run = RunOnRom({"-U", "-t", "RECOVER", "-s", "PORT", "-d", kSerialText, "-f", bird}, {"--no-loader"});
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.result.exit_status, 1) << run.result.out;
    EXPECT_EQ(run.result.err, "Could not get Device Identifier\n");
    EXPECT_FALSE(Contains(run.result.out, "Update time")) << run.result.out;
    EXPECT_TRUE(Contains(run.rom_log, "jump 20001000")) << run.rom_log;
    EXPECT_TRUE(SameBytes(run.loaded, CodeOf(kLoader)));
    EXPECT_GE(seconds, 14) << "the attempts are a second apart";
    EXPECT_LT(seconds, 40);
}

INSTANTIATE_TEST_SUITE_P(E2E, ImxNoLoaderE2E, ::testing::Values(ImxPort::kHid),
                         [](const ::testing::TestParamInfo<ImxPort>& info) { return PortName(info.param); });

// The default image is the same whatever the port: tried once, over HID.
class ImxDefaultImageE2E : public ImxE2E {};

TEST_P(ImxDefaultImageE2E, DefaultRecoveryImageIsDownloadedOnceThenTakenFromTheStore)
{
    UpdateServerData::WriteDevice(server_->dir(), kPlaceholder, "12", "1.0.0");
    UpdateServerData::WriteBuilds(server_->dir(), kPlaceholder, {{"12", "1.0.0"}});
    UpdateServerData::WriteBird(server_->dir(), kPlaceholder, 12, LoaderImage(kPlaceholder, 12));

    ImxRun first = RunOnRom({"-N", "-s", "PORT"});
    EXPECT_EQ(first.result.exit_status, 0) << first.result.err << first.rom_log;
    EXPECT_EQ(first.result.out, std::string(kVersionLine) + kImxFingerprintLine + "\n");
    std::vector<std::string> requests = NewRequests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                            [](const std::string& r) { return Contains(r, "op=bird") && Contains(r, "BDEAAACA"); }));
    EXPECT_FALSE(FileBytes(StorePath() + "/BDEAAACA/12.bird").empty());

    ImxRun second = RunOnRom({"-N", "-s", "PORT"});
    EXPECT_EQ(second.result.exit_status, 0) << second.result.err;
    EXPECT_EQ(second.result.out, std::string(kVersionLine) + kImxFingerprintLine + "\n");
    EXPECT_TRUE(NewRequests().empty()) << "the stored image is used";
    EXPECT_TRUE(SameBytes(second.loaded, CodeOf(kLoader)));
}

INSTANTIATE_TEST_SUITE_P(E2E, ImxDefaultImageE2E, ::testing::Values(ImxPort::kHid),
                         [](const ::testing::TestParamInfo<ImxPort>& info) { return PortName(info.param); });

struct RecoveryFailure {
    std::string name;
    std::vector<std::string> chip;  // stand-in options; {"none"}: the port is /dev/null
    std::string faults;             // the update server's faults file
    std::vector<std::string> args;  // after "-U -t RECOVER -s PORT"
    std::string error;              // the last line on standard error; empty: none
    bool reboots;                   // whether "Rebooting Device" may appear
};

void PrintTo(const RecoveryFailure& c, std::ostream* os)
{
    *os << c.name;
}

class RecoveryFailures : public RecoveryE2E, public ::testing::WithParamInterface<RecoveryFailure> {};

TEST_P(RecoveryFailures, ReportAndExitOne)
{
    const RecoveryFailure& c = GetParam();
    ServeRecovery(RecoveryImage({{0x00000000, BirdWriter_NoiseBytes(6000, 5)}}, kChip));
    server_->SetFaults(c.faults);
    std::unique_ptr<LpcIspStandIn> chip;
    std::string port = "/dev/null";
    if (c.chip.empty() || c.chip[0] != "none") {
        std::vector<std::string> options = {"--serial", kChipOption};
        options.insert(options.end(), c.chip.begin(), c.chip.end());
        chip = std::make_unique<LpcIspStandIn>(options);
        port = chip->Port();
    }
    std::vector<std::string> args = {"-U", "-t", "RECOVER", "-s", port};
    for (const std::string& a : c.args)
        args.push_back(a == "ORDINARY" ? ScratchBird() : a == "NOFIRMWARE" ? NoFirmwareBird() : a);
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    if (c.error.empty()) {
        // Failures while programming are traced, not shown; the status tells.
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Contains(r.out, "Update time: ")) << r.out;
    } else {
        ASSERT_FALSE(r.err.empty()) << r.out;
        std::string last = r.err.substr(0, r.err.size() - 1);
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        std::string error = c.error;  // "STORE" stands for the store directory
        if (size_t at = error.find("STORE"); at != std::string::npos)
            error.replace(at, 5, StorePath());
        EXPECT_EQ(last, error) << r.err;
    }
    EXPECT_EQ(Contains(r.out, "Rebooting Device"), c.reboots) << r.out;
    if (chip && c.name == "ImageWithoutFirmware") {
        EXPECT_EQ(chip->CountInLog("command [E "), 0) << "a chip is not erased for nothing\n" << chip->Log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, RecoveryFailures,
    ::testing::Values(
        RecoveryFailure{"NotATerminal", {"none"}, "", {}, "Could not get Device Identifier", false},
        RecoveryFailure{"SilentChip", {"--silent", "N"}, "", {}, "Could not get Device Identifier", false},
        RecoveryFailure{"GarbageChip", {"--garbage", "N"}, "", {}, "Could not get Device Identifier", false},
        RecoveryFailure{"ServerRefuses", {}, "refuse fix\n", {},
                        "Failed to retrieve recovery information from Halvorn server", false},
        RecoveryFailure{"ServerNamesNoBuild", {}, "raw fix=ok\\n40F5849A\\n\n", {},
                        "Failed to load bird file: Invalid bird STORE/40F5849A/0.bird: No such file or directory",
                        false},
        RecoveryFailure{"OrdinaryFirmwareFile", {}, "", {"-d", "40F5849A", "-f", "ORDINARY"},
                        "Updater does not support offline recovery", false},
        RecoveryFailure{"MissingBirdFile", {}, "", {"-f", "/nonexistent/recovery.bird"},
                        "Failed to load bird file: Failed to load bird data: /nonexistent/recovery.bird: No such file or "
                        "directory",
                        false},
        RecoveryFailure{"ImageWithoutFirmware", {}, "", {"-d", "40F5849A", "-f", "NOFIRMWARE"}, "", false},
        RecoveryFailure{"CopyFails", {"--status", "C=10,1"}, "", {}, "", false},
        RecoveryFailure{"EraseNeverAnswers", {"--silent", "E"}, "", {}, "", false}),
    [](const ::testing::TestParamInfo<RecoveryFailure>& info) { return info.param.name; });

} // namespace
} // namespace e2e
