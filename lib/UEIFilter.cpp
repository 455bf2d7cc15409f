/*
 * Implements the UEI reply filters that run on a link's queue, and the readers that decode a taken
 * reply into a uei. Single values match on address, command, option and index bits, and the
 * reply's length decides their type. Byte strings also match on a 7-bit sequence number held in
 * the receiving uei. Each accepted chunk is appended at *count, and the sequence number advances
 * so the next filter call expects the following packet.
 */
#include "UEIFilter.h"

#include <cstring>

namespace Halvorn::Zentrel {

// The error code of an error reply; one that names no error is still an error.
static aErr sReplyError(const aPacket* packet)
{
    // The code sits in byte 3, so it exists only when the reply has at least 4 bytes.
    if (packet->length < 4 || packet->data[3] == aErrNone)
        return aErrUnknown;
    return static_cast<aErr>(packet->data[3]);
}

bool ueiDefaultFilter(const aPacket* packet, void* ref)
{
    const ueiMatch* match = static_cast<const ueiMatch*>(ref);
    if (!match || !aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA)
        return false;
    // Requiring more than 2 data bytes makes bytes 0 to 2 safe to read.
    return packet->address == match->module && packet->length > 2 &&
           packet->data[0] == match->command && packet->data[1] == match->option &&
           (packet->data[2] & ueiINDEX_MASK) == match->index;
}

void ueiTakeValue(const aPacket* packet, uei* value)
{
    if (!value || !aVALIDPACKET(packet) || packet->length < 3 || packet->length > aPACKET_MAX_DATA)
        return;
    if (packet->data[2] & ueiINDEX_ERROR) {
        value->index = packet->data[2];
        // The code is stored as a byte; the caller tells it from a real value by bit 7 of
        // value->index.
        value->v.byteVal = static_cast<uint8_t>(sReplyError(packet));
        value->type = UEI_TYPE_BYTE;
        return;
    }
    const uint8_t* field = packet->data + ueiHEADER_SIZE;
    switch (packet->length) {
    case 3:
        value->type = UEI_TYPE_VOID;
        break;
    case 4:
        value->v.byteVal = field[0];
        value->type = UEI_TYPE_BYTE;
        break;
    case 5:
        value->v.shortVal = aUEI_RetrieveShort(field);
        value->type = UEI_TYPE_SHORT;
        break;
    case 7:
        value->v.intVal = aUEI_RetrieveInt(field);
        value->type = UEI_TYPE_INT;
        break;
    default:
        break;
    }
}

bool ueiBytesFilter(const aPacket* packet, void* ref)
{
    if (!ueiDefaultFilter(packet, ref))
        return false;
    const ueiMatch* match = static_cast<const ueiMatch*>(ref);
    // Error replies and packets too short to carry a sequence byte are accepted, so ueiTakeBytes
    // takes them and reports them.
    if ((packet->data[2] & ueiINDEX_ERROR) || packet->length < 4)
        return true;
    if (!match->value || match->value->type != UEI_TYPE_BYTES)
        return false;
    return aUEI_getBytesSequence(packet) == (match->value->v.bytes.sequence & ueiBYTES_SEQUENCE_MASK);
}

aErr ueiTakeBytes(const aPacket* packet, uei* value)
{
    if (!value || value->type != UEI_TYPE_BYTES || !value->v.bytes.count ||
        (!value->v.bytes.data && value->v.bytes.size))
        return aErrParam;
    if (!aVALIDPACKET(packet) || packet->length < 3 || packet->length > aPACKET_MAX_DATA)
        return aErrPacket;
    if (packet->data[2] & ueiINDEX_ERROR)
        return sReplyError(packet);
    if (packet->length < 4)
        return aErrPacket;
    ueiBytes& bytes = value->v.bytes;
    const uint64_t chunk = packet->length - 4u;
    // As in the store readers, *count is checked against size first so that size - *count cannot
    // wrap.
    if (*bytes.count > bytes.size || chunk > bytes.size - *bytes.count)
        return aErrMemory;
    if (chunk)
        memcpy(bytes.data + *bytes.count, packet->data + ueiHEADER_SIZE, chunk);
    *bytes.count += chunk;
    bytes.more = aUEI_getBytesContinue(packet) != 0;
    // The sequence number wraps within 7 bits, so 127 moves to 0.
    bytes.sequence = static_cast<uint8_t>((bytes.sequence + 1) & ueiBYTES_SEQUENCE_MASK);
    return aErrNone;
}

}  // namespace Halvorn::Zentrel
