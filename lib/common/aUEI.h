// The UEI command layer's packet layout: the record one UEI value travels in,
// the bits of the option and index bytes, and the small functions that store
// big-endian values and classify packets.
//
// Data bytes of a UEI packet: command (the entity class), option byte (code in
// bits 0-5; 0x40 get request, 0x80 set request, 0xC0 set acknowledgement, the
// plain code in a get reply), index byte (entity index in bits 0-4; 0x20 in
// every request from the host, 0x40 a streamed value, 0x80 an error reply),
// then the value (big-endian) or, in an error reply, the error code.
//
// UEIBytes: a byte string travels as packets of command, option, index, up to
// 24 string bytes and one sequence byte (sequence number in bits 0-6, 0x80
// when more packets follow).
#ifndef ZT_AUEI_H
#define ZT_AUEI_H

#include <cstddef>
#include <cstdint>

#include "aPacket.h"

// Entity classes (command bytes).
#define cmdSYSTEM 3
#define cmdI2C 8
#define cmdUPGRADE 95

// Option byte bits.
#define ueiOPTION_MASK 0x3F
#define ueiOPTION_GET 0x40
#define ueiOPTION_SET 0x80
#define ueiOPTION_ACK 0xC0

// Index byte bits.
#define ueiINDEX_MASK 0x1F
#define ueiINDEX_REQUEST 0x20
#define ueiINDEX_STREAM 0x40
#define ueiINDEX_ERROR 0x80

// Data bytes in front of a value: command, option, index.
#define ueiHEADER_SIZE 3
// String bytes one UEIBytes packet carries, and the sequence byte's bits.
#define ueiBYTES_CHUNK 24
#define ueiBYTES_CONTINUE 0x80
#define ueiBYTES_SEQUENCE_MASK 0x7F

typedef enum : uint8_t {
    UEI_TYPE_VOID = 0,
    UEI_TYPE_BYTE = 1,
    UEI_TYPE_SHORT = 2,
    UEI_TYPE_INT = 4,
    UEI_TYPE_BYTES = 5,
} ueiType;

// A byte string: what to send, or where received bytes go.
typedef struct ueiBytes {
    uint8_t* data;      // the string to send, or the receiving buffer
    uint8_t sequence;   // next expected sequence number (receiving)
    bool more;          // continue flag of the last packet taken (receiving)
    uint64_t size;      // string length to send, or the buffer's capacity
    uint64_t* count;    // bytes received so far (receiving)
} ueiBytes;

typedef struct uei {
    uint8_t module;   // module address
    uint8_t command;  // entity class
    uint8_t option;   // option byte, with its request or reply bits
    uint8_t index;    // index byte, with its flag bits
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        ueiBytes bytes;
    } v;
    uint8_t type;     // ueiType of the value
} uei;

// Big-endian stores and reads of 16- and 32-bit values.
void aUEI_StoreShort(uint8_t* buffer, uint16_t value);
uint16_t aUEI_RetrieveShort(const uint8_t* buffer);
void aUEI_StoreInt(uint8_t* buffer, uint32_t value);
uint32_t aUEI_RetrieveInt(const uint8_t* buffer);
// Turns count 32-bit words in place from big-endian into the host's order.
void aUEI_ModifyIntBuffer(uint32_t* words, size_t count);

// The UEIBytes sequence number of a packet: its last data byte without bit 7
// (0 for a null, invalid or empty packet).
uint8_t aUEI_getBytesSequence(const aPacket* packet);
// Bit 7 of the packet's last data byte, "more packets follow" (0 for a null,
// invalid or empty packet).
uint8_t aUEI_getBytesContinue(const aPacket* packet);
// True when the packet holds 27 or 28 data bytes.
bool aUEI_getBytesFullPacket(const aPacket* packet);

// True when the packet's command byte is one of the plain-packet commands
// (0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175); false for a null packet.
// A valid packet without data bytes has no UEI payload either.
bool aUEI_isNotUEIPayload(const aPacket* packet);
// The negation, but false for a null or invalid packet.
bool aUEI_isUEIPayload(const aPacket* packet);
// True for a UEI payload of more than 4 data bytes whose option byte carries
// no request bits (below 64) and whose index byte marks a streamed value.
bool aUEI_isStreamPacket(const aPacket* packet);

#endif
