/*
 * Recognises and reads the replies to store slot and factory data requests. The two filters run on
 * the link's queue, so they only check a packet's validity, length, module address, command byte
 * and sub-command or code, with the error bit masked off so that error replies match too. Once a
 * reply is taken, the matching reader checks the error bit in byte 1, then the length, and only
 * then copies any payload. The readers share two helpers: one spots an error reply, the other maps
 * the module's code to an aErr.
 */
#include "StoreReply.h"

#include <cstring>

#include "aUEI.h"

namespace Halvorn::Zentrel {

namespace {

// Set in byte 1 of a reply, this bit marks it as an error reply.
const uint8_t kErrorBit = 0x80;
// Replies exactly this long are full, which tells factoryReadReply that another part follows.
const uint8_t kFullReply = aPACKET_MAX_DATA;

// An error reply whose code is aErrNone is still a failure, so code 0 becomes aErrUnknown.
aErr sModuleError(uint8_t code)
{
    return code == aErrNone ? aErrUnknown : static_cast<aErr>(code);
}

// Byte 1 is read only when the reply has at least 2 bytes, so a 1-byte reply never counts as an
// error reply.
bool sError(const uint8_t* data, uint8_t length)
{
    return length > 1 && (data[1] & kErrorBit);
}

}  // namespace

bool slotReplyFilter(const aPacket* packet, void* ref)
{
    const SlotMatch* m = static_cast<const SlotMatch*>(ref);
    // More than 3 data bytes are required so that bytes 2 and 3 can be compared below without
    // reading past the packet.
    if (!m || !aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA || packet->length <= 3 ||
        packet->address != m->module || packet->data[0] != kSlotCommand ||
        (packet->data[1] & ~kErrorBit) != m->sub)
        return false;
    // Sub-commands up to kSlotOpenWrite carry the store and the slot in bytes 2 and 3; later ones
    // carry only the handle in byte 2.
    if (m->sub <= kSlotOpenWrite)
        return packet->data[2] == m->b2 && packet->data[3] == m->b3;
    return packet->data[2] == m->b2;
}

bool factoryReplyFilter(const aPacket* packet, void* ref)
{
    const FactoryMatch* m = static_cast<const FactoryMatch*>(ref);
    return m && aVALIDPACKET(packet) && packet->length <= aPACKET_MAX_DATA && packet->length >= 2 &&
           packet->address == m->module && packet->data[0] == kFactoryCommand &&
           (packet->data[1] & ~kErrorBit) == m->code;
}

aErr slotValueReply(const uint8_t* data, uint8_t length, uint64_t* value)
{
    if (sError(data, length))
        return length > 4 ? sModuleError(data[4]) : aErrUnknown;
    if (length != 6)
        return aErrUnknown;
    *value = aUEI_RetrieveShort(data + 4);
    return aErrNone;
}

uint8_t slotOpenReply(const uint8_t* data, uint8_t length)
{
    if (sError(data, length) || length < 5)
        return kSlotNoHandle;
    return data[4];
}

aErr slotWriteReply(const uint8_t* data, uint8_t length, uint8_t sum)
{
    if (length != 4)
        return aErrNone;  // a reply of another length counts as accepted
    if (sError(data, length))
        return sModuleError(data[3]);
    // Byte 3 holds the module's 8-bit sum of the bytes it received; a mismatch means the data
    // arrived changed.
    return data[3] == sum ? aErrNone : aErrIO;
}

aErr slotReadReply(const uint8_t* data, uint8_t length, uint8_t* dest, size_t room, size_t* taken)
{
    *taken = 0;
    if (sError(data, length))
        return length > 3 ? sModuleError(data[3]) : aErrUnknown;
    if (length <= 3 || length > aPACKET_MAX_DATA)
        return aErrUnknown;
    // The copy is cut to the room left; for example, length 28 and room 10 give 25 payload bytes,
    // of which 10 are copied and 15 dropped.
    const size_t n = length - 3u < room ? length - 3u : room;
    if (n)
        memcpy(dest, data + 3, n);
    *taken = n;
    return aErrNone;
}

aErr slotCloseReply(const uint8_t* data, uint8_t length)
{
    if (length != 4)
        return aErrIO;
    return sError(data, length) ? sModuleError(data[3]) : aErrNone;
}

aErr factoryReadReply(const uint8_t* data, uint8_t length, uint8_t* buffer, size_t capacity, size_t* total,
                      bool* more)
{
    *more = false;
    if (length < 2 || length > aPACKET_MAX_DATA)
        return aErrUnknown;
    if (sError(data, length))
        return length > 2 ? sModuleError(data[2]) : aErrUnknown;
    const size_t payload = length - 2u;
    // Testing *total > capacity first keeps capacity - *total from wrapping; for example, capacity
    // 100, total 90 and payload 26 give aErrOverrun.
    if (*total > capacity || payload > capacity - *total)
        return aErrOverrun;
    if (payload)
        memcpy(buffer + *total, data + 2, payload);
    *total += payload;
    *more = length == kFullReply;
    return aErrNone;
}

aErr factoryWriteReply(const uint8_t* data, uint8_t length)
{
    if (sError(data, length))
        return length > 2 ? sModuleError(data[2]) : aErrUnknown;
    // A reply that is not an error must be only the 2-byte header.
    return length == 2 ? aErrNone : aErrSize;
}

aErr factoryCloseReply(const uint8_t* data, uint8_t length)
{
    if (sError(data, length))
        return length == 3 ? sModuleError(data[2]) : aErrUnknown;
    return aErrNone;
}

}  // namespace Halvorn::Zentrel
