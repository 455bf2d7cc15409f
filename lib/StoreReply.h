// How the replies of a module's store slot (command 0x04) and factory data
// (command 0x5E) exchanges are recognised among the packets a link received
// and read. The filters run on the link's queue with its lock held and only
// look at the packet; the readers take a reply's data bytes once it has been
// taken, check every length before they copy, and never write past the room
// they are given.
#ifndef ZT_STOREREPLY_H
#define ZT_STOREREPLY_H

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

namespace Halvorn::Zentrel {

// Store slots: the command, its sub-commands; bit 7 of a reply's
// sub-command marks an error.
enum : uint8_t {
    kSlotCommand = 0x04,
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
    kSlotChunk = 25,     // bytes a write request carries at most
    kSlotNoHandle = 255  // the handle of a slot that could not be opened
};

// Factory data: the command; code bit 6 the first request, bit 4 a write,
// 0x20 the closing length request; bit 7 of a reply's code marks an error.
enum : uint8_t {
    kFactoryCommand = 0x5E,
    kFactoryFirst = 0x40,
    kFactoryWrite = 0x10,
    kFactoryClose = 0x20,
    kFactoryCodeMask = 0x0F,
    kFactoryWriteChunk = 26  // bytes a write request carries at most
};

// What a store slot reply must carry: the module address, the request's
// sub-command (with or without the error bit), and its store and slot
// (sub-commands 1-4) or its handle (in b2, sub-commands 5-8).
struct SlotMatch {
    uint8_t module;
    uint8_t sub;
    uint8_t b2;
    uint8_t b3;
};
// An aPacketFilter (ref: a SlotMatch): more than 3 data bytes and the above.
bool slotReplyFilter(const aPacket* packet, void* ref);

// What a factory data reply must carry: the module address and the low 4
// bits of the request's code (with or without the error bit).
struct FactoryMatch {
    uint8_t module;
    uint8_t code;
};
// An aPacketFilter (ref: a FactoryMatch): at least 2 data bytes and the above.
bool factoryReplyFilter(const aPacket* packet, void* ref);

// The readers take a reply's data bytes (length at most 28). An error reply
// gives the module's own code (aErrUnknown when it names none).

// Capacity or size: 6 bytes, the value in bytes 4-5; another length
// aErrUnknown.
aErr slotValueReply(const uint8_t* data, uint8_t length, uint64_t* value);
// Opening: the handle in byte 4; kSlotNoHandle for an error or a reply too
// short to carry one.
uint8_t slotOpenReply(const uint8_t* data, uint8_t length);
// A write of bytes summing (8-bit) to sum: a 4-byte reply carries the
// module's sum (aErrIO when it differs); a reply of another length counts as
// accepted.
aErr slotWriteReply(const uint8_t* data, uint8_t length, uint8_t sum);
// A read: the bytes from byte 3 on, at most room of them, go to dest;
// *taken says how many. A reply of 3 bytes or fewer: aErrUnknown.
aErr slotReadReply(const uint8_t* data, uint8_t length, uint8_t* dest, size_t room, size_t* taken);
// Closing: 4 bytes; another length aErrIO.
aErr slotCloseReply(const uint8_t* data, uint8_t length);

// A part of factory data being read: the bytes from byte 2 on are added to
// buffer at *total (aErrOverrun, nothing added, when they would pass
// capacity); *more says whether the reply was full (28 bytes), so that
// another part follows.
aErr factoryReadReply(const uint8_t* data, uint8_t length, uint8_t* buffer, size_t capacity, size_t* total,
                      bool* more);
// A part written: an error reply gives its code; any other reply must have 2
// bytes (aErrSize).
aErr factoryWriteReply(const uint8_t* data, uint8_t length);
// The closing length request's reply: only an error reply of 3 bytes
// carries a code; other error replies give aErrUnknown.
aErr factoryCloseReply(const uint8_t* data, uint8_t length);

}  // namespace Halvorn::Zentrel

#endif
