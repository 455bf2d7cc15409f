/*
 * Stores and reads big-endian 16- and 32-bit values, and classifies packets by their first, last
 * or first three data bytes. Each classifier checks the packet's validity, and where it indexes
 * data its length, before reading, and answers 0 or false for a null or invalid packet.
 * aUEI_isStreamPacket builds on aUEI_isUEIPayload, which negates aUEI_isNotUEIPayload.
 */
#include "aUEI.h"

void aUEI_StoreShort(uint8_t* buffer, uint16_t value)
{
    buffer[0] = static_cast<uint8_t>(value >> 8);
    buffer[1] = static_cast<uint8_t>(value);
}

uint16_t aUEI_RetrieveShort(const uint8_t* buffer)
{
    return static_cast<uint16_t>((buffer[0] << 8) | buffer[1]);
}

void aUEI_StoreInt(uint8_t* buffer, uint32_t value)
{
    buffer[0] = static_cast<uint8_t>(value >> 24);
    buffer[1] = static_cast<uint8_t>(value >> 16);
    buffer[2] = static_cast<uint8_t>(value >> 8);
    buffer[3] = static_cast<uint8_t>(value);
}

uint32_t aUEI_RetrieveInt(const uint8_t* buffer)
{
    return (static_cast<uint32_t>(buffer[0]) << 24) | (static_cast<uint32_t>(buffer[1]) << 16) |
           (static_cast<uint32_t>(buffer[2]) << 8) | static_cast<uint32_t>(buffer[3]);
}

// Each word's bytes are read as big-endian and the value stored back: on a little-endian host
// bytes 00 00 01 02 become 258, on a big-endian host the words stay as they are.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count)
{
    if (!words)
        return;
    for (size_t i = 0; i < count; i++)
        words[i] = aUEI_RetrieveInt(reinterpret_cast<const uint8_t*>(&words[i]));
}

// The last data byte of a packet that has one, else 0.
static uint8_t sLastDataByte(const aPacket* packet)
{
    // The upper bound keeps the index inside data; a last byte of 0x83 gives sequence 3 and
    // continue 0x80.
    if (!aVALIDPACKET(packet) || packet->length == 0 || packet->length > aPACKET_MAX_DATA)
        return 0;
    return packet->data[packet->length - 1];
}

uint8_t aUEI_getBytesSequence(const aPacket* packet)
{
    return static_cast<uint8_t>(sLastDataByte(packet) & ueiBYTES_SEQUENCE_MASK);
}

uint8_t aUEI_getBytesContinue(const aPacket* packet)
{
    return static_cast<uint8_t>(sLastDataByte(packet) & ueiBYTES_CONTINUE);
}

bool aUEI_getBytesFullPacket(const aPacket* packet)
{
    // 28 equals ueiHEADER_SIZE + ueiBYTES_CHUNK + 1.
    return aVALIDPACKET(packet) && (packet->length == 27 || packet->length == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet)
{
    if (!aVALIDPACKET(packet))
        return false;
    if (packet->length == 0)
        return true;
    switch (packet->data[0]) {
    case 0: case 1: case 2: case 4: case 8: case 9: case 23: case 24:
    case 73: case 94: case 95: case 173: case 175:
        return true;
    default:
        return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet)
{
    // A null or damaged packet carries nothing at all, UEI or not.
    return aVALIDPACKET(packet) && !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet)
{
    // More than 4 bytes means the header plus at least two value bytes; the length cap is checked
    // before data is read, and an option byte below 64 has neither 0x40 nor 0x80 set.
    return aVALIDPACKET(packet) && packet->length > 4 && packet->length <= aPACKET_MAX_DATA &&
           aUEI_isUEIPayload(packet) && packet->data[1] < 64 && (packet->data[2] & ueiINDEX_STREAM);
}
