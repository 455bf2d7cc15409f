#include "aPacket.h"

#include <cstdlib>
#include <cstring>

aPacket* aPacket_Create(void)
{
    aPacket* packet = static_cast<aPacket*>(calloc(1, sizeof(aPacket)));
    if (packet)
        packet->check = aPACKET_CHECK;
    return packet;
}

aErr aPacket_Fill(aPacket* packet, uint8_t address, uint8_t length, const uint8_t* data)
{
    if (!packet || !data || length > aPACKET_MAX_DATA)
        return aErrParam;
    packet->check = aPACKET_CHECK;
    packet->address = address;
    packet->length = length;
    packet->fillCount = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, data, length);
    return aErrNone;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data)
{
    if (!data || length > aPACKET_MAX_DATA)
        return nullptr;
    aPacket* packet = aPacket_Create();
    if (packet)
        aPacket_Fill(packet, address, length, data);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet)
{
    if (!aPacket_IsCopyable(packet))
        return nullptr;
    aPacket* copy = aPacket_Create();
    if (!copy)
        return nullptr;
    copy->fillCount = packet->fillCount;
    copy->address = packet->address;
    copy->length = packet->length;
    memcpy(copy->data, packet->data, sizeof(copy->data));
    return copy;
}

// Data byte `position` of a packet holding more than `position` data bytes.
static aErr sGetDataByte(const aPacket* packet, uint8_t position, uint8_t mask, uint8_t* out)
{
    if (!aVALIDPACKET(packet) || packet->length <= position)
        return aErrPacket;
    if (!out)
        return aErrParam;
    *out = static_cast<uint8_t>(packet->data[position] & mask);
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd)
{
    return sGetDataByte(packet, 0, 0xFF, cmd);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option)
{
    return sGetDataByte(packet, 1, 0x3F, option);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index)
{
    return sGetDataByte(packet, 2, 0x1F, index);
}

aErr aPacket_Reset(aPacket* packet)
{
    if (!aVALIDPACKET(packet))
        return aErrParam;
    packet->fillCount = 0;
    packet->address = 0;
    packet->length = 0;
    memset(packet->data, 0, sizeof(packet->data));
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte)
{
    if (!aVALIDPACKET(packet))
        return aErrParam;

    // The fill count saturates past the limit so that a packet fed on and on
    // keeps answering aErrOverrun instead of wrapping round to a fresh start.
    if (packet->fillCount <= aPACKET_MAX_SIZE)
        packet->fillCount++;
    if (packet->fillCount > aPACKET_MAX_SIZE)
        return aErrOverrun;

    if (packet->address == 0) {
        if (byte == 0 || (byte & 1))
            return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }

    if (packet->length == 0) {
        // The length is the second byte. A zero length completes the packet
        // after its header; a later byte would announce data for a packet
        // that is already complete, with the first data position skipped.
        if (packet->fillCount > 2)
            return aErrPacket;
        packet->length = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }

    if (packet->length > aPACKET_MAX_DATA || packet->fillCount > packet->length + 2)
        return aErrPacket;
    packet->data[packet->fillCount - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet)
{
    return aVALIDPACKET(packet) && packet->fillCount == packet->length + 2;
}

aErr aPacket_Destroy(aPacket** packet)
{
    if (!packet || !aVALIDPACKET(*packet))
        return aErrParam;
    (*packet)->check = 0;
    free(*packet);
    *packet = nullptr;
    return aErrNone;
}
