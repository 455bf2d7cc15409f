#include "sample_data.h"

#include <cstdio>
#include <array>
#include <exception>

#include "aDefs.h"
#include "bird_writer.h"
#include "update_server_data.h"

namespace {

struct SampleModule {
    uint32_t serial;
    uint8_t model_code;
    const char* current_build;
    std::vector<UpdateServerData::BuildLine> builds;  // listed out of version order on purpose
    const char* token;
};

const SampleModule kModules[] = {
    {0x40F5849A, 13, "1204",
     {{"1130", "1.4.0"}, {"1021", "1.2.7"}, {"1204", "1.10.2"}, {"1187", "1.9.15"}},
     "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9."
     "eyJzbiI6IjQwRjU4NDlBIiwiZmVhdHVyZXMiOlsic3RyZWFtcyIsInN0b3JlLXNsb3RzIl19."
     "c2FtcGxlIHNpZ25hdHVyZSBmb3IgNDBGNTg0OUE"},
    {0x1A2B3C4D, 14, "310",
     {{"310", "2.0.1"}, {"298", "1.31.0"}, {"305", "2.0.0"}},
     "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9."
     "eyJzbiI6IjFBMkIzQzREIiwiZmVhdHVyZXMiOlsic3RyZWFtcyIsInN0b3JlLXNsb3RzIl19."
     "c2FtcGxlIHNpZ25hdHVyZSBmb3IgMUEyQjNDNEQ"},
};

const UpdateServerData::RecoveryEntry kRecovery[] = {
    {{0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978}, 0x40F5849A, 1204},
    {{0xCAFEBABE, 0x00C0FFEE, 0x8BADF00D, 0x0D15EA5E}, 0x1A2B3C4D, 305},
};

// An LPC module to recover: the server hands the chip whose serial number
// words are the LPC boot-ROM stand-in's default (zt-lpc-isp) a recovery image
// whose firmware is scrambled for exactly that chip.
constexpr uint32_t kLpcSerial = 0x5EC0FE12;
constexpr uint32_t kLpcRecoveryBuild = 1300;
const char* const kLpcRecoveryVersion = "1.11.0";
const std::array<uint32_t, 4> kLpcFingerprint = {0x1A05A00D, 0x5E1A4F37, 0x2C4B8E19, 0xF5003E51};

// An i.MX module to recover: the server hands out the default recovery image
// (the recovery loader, under the placeholder serial number BDEAAACA) and,
// for the unique identifier the i.MX boot-ROM stand-in's loader reports by
// default (zt-imx-sdp's fuse words), a recovery image of the module's firmware.
constexpr uint32_t kImxPlaceholder = 0xBDEAAACA;
constexpr uint32_t kImxLoaderBuild = 1350;
const char* const kImxLoaderVersion = "1.0.0";
constexpr uint32_t kImxSerial = 0x1B7E1050;
constexpr uint32_t kImxRecoveryBuild = 1400;
const char* const kImxRecoveryVersion = "1.12.0";
const std::array<uint32_t, 4> kImxFingerprint = {0x00000000, 0x00000000, 0x55667788, 0x11223344};

const char* const kFaultsTemplate =
    "# Fault directives, re-read on every request (see zt-update-server --help):\n"
    "#   status bird=500\n"
    "#   refuse qu=OK\n"
    "#   empty bird\n"
    "#   stall *=2000\n"
    "#   raw builds=ok\\n101;1.0.0\\r\\n\n"
    "#   chunk bird=64\n"
    "#   cut bird\n";

// A small firmware image whose bytes depend on the build, so every file differs.
std::vector<uint8_t> sCode(uint32_t seed, size_t length)
{
    std::vector<uint8_t> code(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : code) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return code;
}

std::string sVersionOf(const SampleModule& m, const std::string& build)
{
    for (const auto& [b, version] : m.builds)
        if (b == build)
            return version;
    return "";
}

// Publishes an image as the only build of its serial number: the device's
// current build, its list of builds and its BIRD file.
void sPublish(const std::string& dir, const BirdContent& content)
{
    std::string build = std::to_string(content.build);
    UpdateServerData::WriteDevice(dir, content.serial, build, content.version);
    UpdateServerData::WriteBuilds(dir, content.serial, {{build, content.version}});
    UpdateServerData::WriteBird(dir, content.serial, content.build, BirdWriter_Make(content));
}

// Names an image for a chip's fingerprint, and says so (`note` ends the line).
void sAddRecovery(const std::string& dir, const UpdateServerData::RecoveryEntry& r, const std::string& note = "")
{
    UpdateServerData::AddRecovery(dir, r);
    printf("recovery: %08X %08X %08X %08X -> %08X build %u%s\n", r.fingerprint[0], r.fingerprint[1],
           r.fingerprint[2], r.fingerprint[3], r.serial, r.build, note.c_str());
}

UpdateServerData::RecoveryEntry sRecoveryOf(const std::array<uint32_t, 4>& fingerprint, const BirdContent& content)
{
    return {{fingerprint[0], fingerprint[1], fingerprint[2], fingerprint[3]}, content.serial, content.build};
}

}  // namespace

bool MakeSampleData(const std::string& dir)
{
    try {
        for (const SampleModule& m : kModules) {
            UpdateServerData::WriteDevice(dir, m.serial, m.current_build, sVersionOf(m, m.current_build), m.token);
            UpdateServerData::WriteBuilds(dir, m.serial, m.builds);
            for (const auto& [build, version] : m.builds) {
                BirdContent content;
                content.model = aDefs_GetModelName(m.model_code);
                content.serial = m.serial;
                content.build = static_cast<uint32_t>(std::stoul(build));
                content.version = version;
                content.loaders.push_back({0x10000000, sCode(content.build + 7, 512), 0});
                content.firmware.push_back({0x00000000, sCode(content.build, 4096), 0});
                content.serialOffsets = BirdSerialOffsets{0x00000100, 0x00000200};
                UpdateServerData::WriteBird(dir, m.serial, content.build, BirdWriter_Make(content));
            }
            printf("%s: %s, current build %s, %zu builds, token\n", UpdateServerData::SerialText(m.serial).c_str(),
                   aDefs_GetModelName(m.model_code), m.current_build, m.builds.size());
        }
        UpdateServerData::WriteTextFile(dir + "/recovery", "");
        for (const auto& r : kRecovery)
            sAddRecovery(dir, r);
        BirdContent lpc;
        lpc.model = aDefs_GetModelName(13);
        lpc.serial = kLpcSerial;
        lpc.build = kLpcRecoveryBuild;
        lpc.version = kLpcRecoveryVersion;
        lpc.firmware.push_back({0x00000000, sCode(kLpcRecoveryBuild, 12288), 0});
        lpc.firmware.push_back({0x00010000, sCode(kLpcRecoveryBuild + 1, 5000), 0});
        // Recovery images end with a block of 4 code bytes, which ends the transfer.
        lpc.firmware.push_back({0x00020000, {0, 0, 0, 0}, 0});
        lpc.scrambleKey = kLpcFingerprint;
        sPublish(dir, lpc);
        sAddRecovery(dir, sRecoveryOf(kLpcFingerprint, lpc), " (LPC image scrambled for that chip)");

        // The recovery loader: RAM blocks started at the default entry address.
        std::vector<BirdImage> loader = {{0x20000000, sCode(kImxLoaderBuild, 6144), 0},
                                         {0x20002000, sCode(kImxLoaderBuild + 1, 1024), 0}};
        BirdContent placeholder;
        placeholder.model = aDefs_GetModelName(13);
        placeholder.serial = kImxPlaceholder;
        placeholder.build = kImxLoaderBuild;
        placeholder.version = kImxLoaderVersion;
        placeholder.loaders = loader;
        sPublish(dir, placeholder);
        BirdContent imx = placeholder;
        imx.serial = kImxSerial;
        imx.build = kImxRecoveryBuild;
        imx.version = kImxRecoveryVersion;
        imx.firmware.push_back({0x60000000, sCode(kImxRecoveryBuild, 8192), 0});
        imx.firmware.push_back({0x60010000, sCode(kImxRecoveryBuild + 1, 3000), 0});
        sPublish(dir, imx);
        sAddRecovery(dir, sRecoveryOf(kImxFingerprint, imx),
                     " (i.MX image; loader from BDEAAACA build " + std::to_string(kImxLoaderBuild) + ")");
        UpdateServerData::WriteFaults(dir, kFaultsTemplate);
        printf("sample data written to %s\n", dir.c_str());
        return true;
    } catch (const std::exception& e) {
        fprintf(stderr, "zt-update-server: %s\n", e.what());
        return false;
    }
}
