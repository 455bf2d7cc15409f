// One module packet: an address, a length and up to 28 data bytes, with the
// byte-wise builder the link's reader uses to assemble packets from a stream.
#ifndef ZT_APACKET_H
#define ZT_APACKET_H

#include <cstdint>

#include "aError.h"

#define aPACKET_CHECK 0xBEEF
// Most data bytes a packet holds, and most bytes it takes on a stream
// (address, length, data).
#define aPACKET_MAX_DATA 28
#define aPACKET_MAX_SIZE 30

// Link-level addresses.
#define aPACKET_MAGIC_ADDRESS 0xAD        // identify / sync request, no data
#define aPACKET_FORCE_ROUTE_ADDRESS 0xAF  // force route, one data byte (1 on, 0 off)

typedef struct aPacket {
    uint16_t check;                   // aPACKET_CHECK while the packet is valid
    uint8_t fillCount;                // bytes accepted by aPacket_AddByte (header included)
    uint8_t address;                  // module address; non-zero and even for module traffic
    uint8_t length;                   // number of data bytes, 0 to 28
    uint8_t data[aPACKET_MAX_DATA];   // command, option, index, payload
} aPacket;

// Selects a packet (true) for the selective FIFO and link operations. Runs with
// the queue's lock held: it must not call back into the same queue.
typedef bool (*aPacketFilter)(const aPacket* packet, void* ref);

inline bool aVALIDPACKET(const aPacket* packet)
{
    return packet != nullptr && packet->check == aPACKET_CHECK;
}

// A valid packet whose length fits its data array. A longer length can only
// come from a damaged record; copying it would hand the damage on.
inline bool aPacket_IsCopyable(const aPacket* packet)
{
    return aVALIDPACKET(packet) && packet->length <= aPACKET_MAX_DATA;
}

// A new, empty packet (all zeros but the check word); null when memory is short.
aPacket* aPacket_Create(void);
// A new complete packet holding a copy of length data bytes; null when data is
// null, length exceeds 28 or memory is short. The address is not validated.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
// Makes the caller's record a valid, complete packet holding a copy of length
// data bytes (the bytes after them are left as they are). aErrParam when the
// record or data is null or length exceeds 28. The address is not validated.
aErr aPacket_Fill(aPacket* packet, uint8_t address, uint8_t length, const uint8_t* data);
// A new packet with the same contents; null for an invalid packet.
aPacket* aPacket_Copy(const aPacket* packet);

// Data byte 0. aErrPacket when the packet is invalid or has no data bytes,
// aErrParam for a null out pointer.
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);
// Data byte 1, low 6 bits. aErrPacket when invalid or shorter than 2 data bytes.
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
// Data byte 2, low 5 bits. aErrPacket when invalid or shorter than 3 data bytes.
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

// Clears address, length, fill count and data.
aErr aPacket_Reset(aPacket* packet);
// Feeds one received byte: the address first (non-zero, even), then the length
// (at most 28), then the data bytes. aErrPacket for a byte the packet cannot
// take, aErrOverrun from the 31st byte on. After an error the packet must be
// reset before it is fed again.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
// True for a valid packet whose fill count is length + 2.
bool aPacket_IsComplete(const aPacket* packet);

// Frees the packet and sets the caller's reference to null; aErrParam when the
// reference is null or does not hold a valid packet.
aErr aPacket_Destroy(aPacket** packet);

#endif
