// What a virtual module is: its identity, how its link and loader behave,
// and the codes it speaks. Written from the module's side: nothing here comes
// from the tool's own headers.
#ifndef ZT_SIM_MODULE_CONFIG_H
#define ZT_SIM_MODULE_CONFIG_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ztmod {

// Error codes a module puts into error replies and status bytes.
enum ErrorCode : uint8_t {
    kErrNone = 0,
    kErrParam = 2,
    kErrNotFound = 3,
    kErrBusy = 5,
    kErrIO = 6,
    kErrMode = 7,
    kErrRange = 13,
    kErrSize = 14,
    kErrOverrun = 15,
    kErrShortCommand = 27,
    kErrInvalidEntity = 28,
    kErrInvalidOption = 29,
    kErrIndexRange = 26,
    kErrPacket = 24,
};

// Command bytes.
constexpr uint8_t kCmdSystem = 0x03;
constexpr uint8_t kCmdI2C = 0x08;
constexpr uint8_t kCmdEcho = 0x17;
constexpr uint8_t kCmdQuery = 0x49;
constexpr uint8_t kCmdUpgrade = 0x5F;
constexpr uint8_t kCmdSlot = 0x04;      // store slots
constexpr uint8_t kCmdStream = 0x5D;    // stream control (UEI layout)
constexpr uint8_t kCmdFactory = 0x5E;   // factory data

// Store slots the module keeps: stores 0 to kStores - 1, slots 0 to
// kSlotsPerStore - 1 in each.
constexpr uint8_t kStores = 4;
constexpr uint8_t kSlotsPerStore = 16;
// Factory data sets: codes 0-15, each at most this long.
constexpr size_t kFactoryMax = 1024;

// Upgrade codes (second data byte of a cmdUPGRADE packet).
enum UpgradeCode : uint8_t {
    kUpInit = 0,
    kUpData = 1,
    kUpLoad = 2,
    kUpPrepare = 3,
    kUpSum = 4,
    kUpWrite = 5,
    kUpReboot = 6,
    kUpStatus = 7,
};
constexpr uint8_t kUpgradeDataOption = 10;  // UEI option of cmdUPGRADE taking UEIBytes

// Packs major.minor.patch the way modules report their version: the current
// layout (0x2F marker) from 2.15 on, the legacy nibble layout below it.
uint32_t PackVersion(unsigned major, unsigned minor, unsigned patch);
// Parses "1.10.2"; false when it is not three numbers of 0-255.
bool ParseVersion(const std::string& text, uint32_t& packed);
std::string VersionText(uint32_t packed);

struct Identity {
    uint32_t serial = 0x40F5849A;
    uint8_t model = 13;
    uint32_t version = PackVersion(1, 9, 15);
    uint32_t build = 1187;
    std::string name = "virtual module";
    uint8_t address = 2;         // module address (even, non-zero)
    uint8_t router_address = 0;  // 0: the module's own address
    std::array<uint32_t, 4> unique_id{0, 0, 0, 0};  // all 0: derived from the serial number
    uint32_t features = 0x80000000;  // bit 31: pooled packets
    bool uei_bytes = true;           // accepts firmware as UEIBytes (cmdUPGRADE option 10)
};

// What starting the loader does to the link.
enum class LoaderStart {
    kStay,   // answer, keep the link
    kDrop,   // answer, drop the link for loader_down_ms, come back
    kLate,   // drop without answering; answer once the host is back
    kNever,  // drop without answering and never come back
};
bool ParseLoaderStart(const std::string& text, LoaderStart& mode);
const char* LoaderStartName(LoaderStart mode);

struct Behaviour {
    uint32_t heartbeat_ms = 1000;  // 0: no heartbeats
    uint16_t block_size = 1024;    // announced in prepare replies
    uint32_t load_base = 0x10000000;
    LoaderStart loader_start = LoaderStart::kStay;
    uint32_t loader_down_ms = 1000;
    uint32_t reboot_down_ms = 1000;  // link down after a reboot or reset
    uint32_t loader_serial = 0;      // serial number the running loader presents (0: the module's)
    uint32_t fault_down_ms = 1000;   // default for "disconnect" faults
    // Identity after a reboot that follows written firmware; 0: version patch
    // + 1 and build + 1.
    uint32_t next_version = 0;
    uint32_t next_build = 0;
    std::string save_loader;    // files for the received loader / firmware code
    std::string save_firmware;
    // Streams: samples per second of each streamed option.
    uint32_t stream_rate_hz = 50;
    uint16_t slot_capacity = 1024;  // bytes each store slot takes
    // Store slots and factory data the module starts with.
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> slots;
    std::map<uint8_t, std::vector<uint8_t>> factory;
    std::string state_file;  // rewritten whenever streams, slots or factory data change
};

}  // namespace ztmod

#endif
