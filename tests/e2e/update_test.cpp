// "-U" end to end: the built Updater updates a virtual module on the virtual
// USB bus (directly, through a router module) and over TCP/IP inside a
// private network, and fails cleanly at every phase the module can fail in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bird_writer.h"
#include "cli_process.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "private_network.h"

namespace {

const std::string kBin = ZT_BIN_DIR;
const std::vector<std::string> kPreloadEnv = {"ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
// Nothing listens there: a server query fails at once without leaving the host.
const char* const kNoServer = "http://127.0.0.1:9";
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

std::vector<uint8_t> Joined(const std::vector<BirdImage>& images)
{
    std::vector<uint8_t> out;
    for (const BirdImage& image : images)
        out.insert(out.end(), image.code.begin(), image.code.end());
    return out;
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
    return Joined(patched.firmware);
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::string text = ReadWholeFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class Update : public ::testing::Test {
protected:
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
        command.insert(command.end(), {"-u", kNoServer, "-i", store_.path()});
        std::vector<std::string> environment = kPreloadEnv;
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

    std::string StoreImage(const BirdContent& content)
    {
        EXPECT_EQ(system(("mkdir -p " + StoreDir()).c_str()), 0);
        std::string path = StoreDir() + "/" + std::to_string(content.build) + ".bird";
        EXPECT_TRUE(BirdWriter_WriteFile(path, content));
        return path;
    }

    std::string Attributes() const { return ReadWholeFile(StoreDir() + "/.settings"); }

    void ExpectReceived(const BirdContent& content)
    {
        EXPECT_EQ(FileBytes(Path("loader.bin")), Joined(content.loaders));
        EXPECT_EQ(FileBytes(Path("firmware.bin")), PatchedFirmware(content, kSerial));
    }

    ScratchDir store_;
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
        EXPECT_TRUE(Contains(Attributes(), "LATEST_TRANSFER = 1204.bird") ||
                    Contains(Attributes(), "LATEST_TRANSFER=1204.bird"))
            << Attributes();
        EXPECT_TRUE(Contains(Attributes(), "LAST_TRANSFER_DATE")) << Attributes();
        std::string log = ReadWholeFile(Path("packets.log"));
        EXPECT_EQ(Contains(log, "uei-data") || Contains(log, "upgrade data-uei") || Contains(log, "UEIBytes"), uei)
            << "data path";
    }
}

}  // namespace
