// Decoding of the replies a module's loader sends to upgrade requests
// (command 0x5F). Each function takes the reply's data bytes as they came in
// a packet (0x5F, the reply code, then its fields; `count` of them) and never
// reads past `count`. Multi-byte fields are big-endian.
#ifndef ZT_UPGRADEREPLY_H
#define ZT_UPGRADEREPLY_H

#include <cstdint>

// The codes of upgrade requests and replies (the byte after 0x5F).
enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};

// The serial number a started loader or recovery loader may present when it
// comes back. Recovery also takes it for "no serial number given".
constexpr uint32_t UPGRADE_DEFAULT_SERIAL = 0xBDEAAACA;

// Which packets answer a request: the reply code and the lengths (data
// bytes, 0x5F and the code included) a reply to it has. The three status
// replies share one code and differ only in length: prepare 5 (status,
// block size), sum 7 (status, sum), write 3 (status). A request that awaits
// no reply (reboot) or is unknown has an empty range (`max_length` 0).
struct UpgradeReplyShape {
    uint8_t code = 0;
    uint8_t min_length = 0;
    uint8_t max_length = 0;
};
UpgradeReplyShape UpgradeReply_ShapeFor(uint8_t request);
// True when the packet's data bytes are a reply of that shape.
bool UpgradeReply_Fits(const uint8_t* data, uint8_t count, const UpgradeReplyShape& shape);
// True for any plain reply of the upgrade protocol (init, data, load or a
// status); the UEIBytes acknowledgements are not among them.
bool UpgradeReply_IsPlainReply(const uint8_t* data, uint8_t count);

// Init reply (0x5F 0x00, load base): true with the load base when the reply
// holds at least 6 bytes.
bool UpgradeReply_LoadBase(const uint8_t* data, uint8_t count, uint32_t* load_base);

// Data reply (0x5F 0x01, bytes accepted): true with the count when present.
bool UpgradeReply_Accepted(const uint8_t* data, uint8_t count, uint8_t* accepted);

// What a prepare's status reply (0x5F 0x07, status, block size) says.
enum class UpgradePrepare {
    kAccepted,       // status 0 and a usable block size
    kRefused,        // a non-zero status, or too short to tell
    kZeroBlockSize,  // status 0 but a block size of 0: no transfer could progress
};
UpgradePrepare UpgradeReply_Prepare(const uint8_t* data, uint8_t count, uint16_t* block_size);

// A sum's status reply (0x5F 0x07, status, the module's sum): true when the
// status is 0 and the module's sum equals `sum`. The status (0xFF when
// missing) and the module's sum (0 when missing) are given back for the log.
bool UpgradeReply_SumGood(const uint8_t* data, uint8_t count, uint32_t sum, uint8_t* status, uint32_t* module_sum);

// A write's status reply (0x5F 0x07, status): true for status 0.
bool UpgradeReply_Written(const uint8_t* data, uint8_t count);

#endif
