// Offers arbitrary packets from a module to the decoding of upgrade replies
// (init, data, and the status replies of prepare, sum and write) the way the
// upgrade entity matches and reads them: the packet's data bytes, copied into a buffer of
// exactly the packet's length (so any read past it is caught). Checks each
// verdict against the fields it rests on.
//
// Input: a local sum (4 bytes), then packets as address, length (taken
// modulo 29) and that many data bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "UpgradeReply.h"
#include "aPacket.h"

namespace {

uint32_t Big32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void Check(const uint8_t* data, uint8_t count, uint32_t local_sum)
{
    const bool upgrade = count >= 2 && data[0] == 0x5F;

    uint32_t base = 0xA5A5A5A5;
    if (UpgradeReply_LoadBase(data, count, &base)) {
        if (!upgrade || data[1] != 0x00 || count < 6 || base != Big32(data + 2))
            abort();
    } else if (base != 0xA5A5A5A5) {
        abort();  // a refused reply leaves the output alone
    }

    uint8_t accepted = 0xA5;
    if (UpgradeReply_Accepted(data, count, &accepted)) {
        if (!upgrade || data[1] != 0x01 || count < 3 || accepted != data[2])
            abort();
    }

    uint16_t block_size = 0;
    switch (UpgradeReply_Prepare(data, count, &block_size)) {
    case UpgradePrepare::kAccepted:
        if (!upgrade || data[1] != 0x07 || count < 5 || data[2] != 0 || block_size == 0 ||
            block_size != ((data[3] << 8) | data[4]))
            abort();
        break;
    case UpgradePrepare::kZeroBlockSize:
        if (!upgrade || data[1] != 0x07 || count < 5 || data[2] != 0 || data[3] != 0 || data[4] != 0)
            abort();
        break;
    case UpgradePrepare::kRefused:
        if (upgrade && data[1] == 0x07 && count >= 5 && data[2] == 0)
            abort();  // an accepted status with a block size was refused
        break;
    }

    uint8_t status = 0;
    uint32_t module_sum = 0;
    const bool good = UpgradeReply_SumGood(data, count, local_sum, &status, &module_sum);
    const bool status_reply = upgrade && data[1] == 0x07;
    if (status != (status_reply && count >= 3 ? data[2] : 0xFF))
        abort();
    if (module_sum != (status_reply && count >= 7 ? Big32(data + 3) : 0))
        abort();
    if (good != (status_reply && count >= 7 && status == 0 && module_sum == local_sum))
        abort();

    if (UpgradeReply_Written(data, count) != (status_reply && count >= 3 && data[2] == 0))
        abort();

    // Each request's reply: its code, and for a status its exact length.
    static const struct {
        uint8_t request, code, min, max;
    } kShapes[] = {{0, 0x00, 6, 28}, {1, 0x01, 3, 3}, {2, 0x02, 2, 28}, {3, 0x07, 5, 5},
                   {4, 0x07, 7, 7},  {5, 0x07, 3, 3}, {6, 0, 0, 0},     {7, 0, 0, 0}};
    for (const auto& k : kShapes) {
        const bool fits = UpgradeReply_Fits(data, count, UpgradeReply_ShapeFor(k.request));
        if (fits != (k.max != 0 && upgrade && data[1] == k.code && count >= k.min && count <= k.max))
            abort();
    }
    const bool plain = upgrade && (data[1] == 0x00 || data[1] == 0x01 || data[1] == 0x02 || data[1] == 0x07);
    if (UpgradeReply_IsPlainReply(data, count) != plain)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t local_sum = Big32(bytes);
    size_t at = 4;
    while (at + 2 <= size) {
        const uint8_t address = bytes[at];
        const uint8_t length = bytes[at + 1] % (aPACKET_MAX_DATA + 1);
        at += 2;
        if (at + length > size)
            break;
        aPacket* packet = aPacket_CreateWithData(address, length, bytes + at);
        at += length;
        if (!packet)
            continue;  // not a packet the link would hand out
        uint8_t* data = static_cast<uint8_t*>(malloc(packet->length ? packet->length : 1));
        if (data) {
            memcpy(data, packet->data, packet->length);
            Check(data, packet->length, local_sum);
            free(data);
        }
        aPacket_Destroy(&packet);
    }
    return 0;
}
