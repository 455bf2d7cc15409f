// How UEI replies are recognised among the packets a link received, and how a
// taken reply is read into a uei: the default rule for single values, and the
// sequence rule and reassembly of UEIBytes strings.
//
// The filters run on the link's queue with its lock held, so they only look at
// the packet; reading it into the uei happens once it has been taken.
#ifndef ZT_UEIFILTER_H
#define ZT_UEIFILTER_H

#include <cstdint>

#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"

namespace Halvorn::Zentrel {

// What a reply must carry to match: the module address, the command, the
// option byte (compared whole, request and reply bits included) and the plain
// entity index (compared with the low 5 bits of the packet's index byte).
// value is the uei being received; the UEIBytes rule reads its next expected
// sequence number from it.
struct ueiMatch {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    const uei* value;
};

// The default rule (an aPacketFilter; ref is a ueiMatch): the address, more
// than 2 data bytes, the command, the option byte and the index bits.
bool ueiDefaultFilter(const aPacket* packet, void* ref);

// Reads a taken reply into the uei. An error reply (index bit 7) copies its
// index byte and its error code into the uei (index, v.byteVal, type byte);
// an error reply without a code, or with code 0, counts as aErrUnknown.
// Otherwise the value goes by length: 3 data bytes no value (type void),
// 4 a byte, 5 a 16-bit value, 7 a 32-bit value, both big-endian; any other
// length leaves value and type as they were.
void ueiTakeValue(const aPacket* packet, uei* value);

// The UEIBytes rule (an aPacketFilter; ref is a ueiMatch whose value is a
// uei of type bytes): the default rule, and then either an error reply, a
// packet too short to carry a sequence byte, or the sequence number that
// value->v.bytes.sequence expects (7 bits, as the packets carry it).
bool ueiBytesFilter(const aPacket* packet, void* ref);

// Adds a packet taken by ueiBytesFilter to the string being received in
// value->v.bytes: its chunk (the bytes between the index byte and the
// sequence byte) goes to data at *count, *count grows by its length, `more`
// takes the packet's continue bit and `sequence` moves to the next number.
// Results: aErrNone; the module's error code for an error reply (aErrUnknown
// when it carries none); aErrPacket for a packet without a sequence byte;
// aErrMemory when the chunk would take the count past the capacity (size),
// leaving buffer and count as they were; aErrParam for a uei that is not a
// usable bytes receiver.
aErr ueiTakeBytes(const aPacket* packet, uei* value);

}  // namespace Halvorn::Zentrel

#endif
