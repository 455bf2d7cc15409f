/*
 * Checks and decodes the replies a module's loader sends to upgrade requests. A caller maps the
 * request it sent to the reply shape it awaits and tests an incoming packet against it with the
 * fit check. It then takes the fields out with the decoder for that request. Each function checks
 * the command and reply code through one shared helper, and then the length, before it reads a
 * field.
 */
#include "UpgradeReply.h"

#include "aUEI.h"

namespace {

// The reply's first two bytes: the upgrade command and the expected code.
bool sIs(const uint8_t* data, uint8_t count, uint8_t code)
{
    return data && count >= 2 && data[0] == cmdUPGRADE && data[1] == code;
}

} // namespace

UpgradeReplyShape UpgradeReply_ShapeFor(uint8_t request)
{
    // 28 caps the replies whose length varies (init and load), so any length from the minimum up
    // to a full packet fits.
    constexpr uint8_t kMax = 28;  // data bytes of the largest packet
    switch (request) {
    case val_UPGRADE_INIT: return {val_UPGRADE_INIT, 6, kMax};
    case val_UPGRADE_DATA: return {val_UPGRADE_DATA, 3, 3};
    case val_UPGRADE_LOAD: return {val_UPGRADE_LOAD, 2, kMax};
    case val_UPGRADE_PREPARE: return {val_UPGRADE_STATUS, 5, 5};
    case val_UPGRADE_SUM: return {val_UPGRADE_STATUS, 7, 7};
    case val_UPGRADE_WRITE: return {val_UPGRADE_STATUS, 3, 3};
    // An empty shape has max_length 0, so Fits rejects every packet, because it also needs count
    // to be at least 2.
    default: return {};
    }
}

bool UpgradeReply_Fits(const uint8_t* data, uint8_t count, const UpgradeReplyShape& shape)
{
    return sIs(data, count, shape.code) && count >= shape.min_length && count <= shape.max_length;
}

bool UpgradeReply_IsPlainReply(const uint8_t* data, uint8_t count)
{
    if (!data || count < 2 || data[0] != cmdUPGRADE)
        return false;
    const uint8_t code = data[1];
    return code == val_UPGRADE_INIT || code == val_UPGRADE_DATA || code == val_UPGRADE_LOAD ||
           code == val_UPGRADE_STATUS;
}

bool UpgradeReply_LoadBase(const uint8_t* data, uint8_t count, uint32_t* load_base)
{
    if (!sIs(data, count, val_UPGRADE_INIT) || count < 6)
        return false;
    if (load_base)
        *load_base = aUEI_RetrieveInt(data + 2);
    return true;
}

bool UpgradeReply_Accepted(const uint8_t* data, uint8_t count, uint8_t* accepted)
{
    if (!sIs(data, count, val_UPGRADE_DATA) || count < 3)
        return false;
    if (accepted)
        *accepted = data[2];
    return true;
}

UpgradePrepare UpgradeReply_Prepare(const uint8_t* data, uint8_t count, uint16_t* block_size)
{
    // A non-zero status and a reply that is too short both give kRefused, and the block size is
    // read only once both checks pass.
    if (!sIs(data, count, val_UPGRADE_STATUS) || count < 5 || data[2] != 0)
        return UpgradePrepare::kRefused;
    const uint16_t size = aUEI_RetrieveShort(data + 3);
    if (size == 0)
        return UpgradePrepare::kZeroBlockSize;
    if (block_size)
        *block_size = size;
    return UpgradePrepare::kAccepted;
}

bool UpgradeReply_SumGood(const uint8_t* data, uint8_t count, uint32_t sum, uint8_t* status, uint32_t* module_sum)
{
    const bool is_status = sIs(data, count, val_UPGRADE_STATUS);
    // 0xFF marks a missing status. A reply of 3 to 6 bytes still reports its status, but the sum
    // stays 0 and the result is false.
    const uint8_t got_status = is_status && count >= 3 ? data[2] : 0xFF;
    const uint32_t got_sum = is_status && count >= 7 ? aUEI_RetrieveInt(data + 3) : 0;
    if (status)
        *status = got_status;
    if (module_sum)
        *module_sum = got_sum;
    return is_status && count >= 7 && got_status == 0 && got_sum == sum;
}

bool UpgradeReply_Written(const uint8_t* data, uint8_t count)
{
    return sIs(data, count, val_UPGRADE_STATUS) && count >= 3 && data[2] == 0;
}
