// Thread-safe packet queues named by 64-bit identifiers. They hand packets
// between a link's reader and writer threads and its callers.
//
// Every operation on an identifier that names no FIFO (0, never made, or
// destroyed) does nothing and returns the value given for that case. A queue
// holds at most 1000 packets: the put that would make it 1001 discards the
// whole queue instead (silently; the put still succeeds). Packets handed out
// belong to the caller, who releases them with aPacket_Destroy. No operation
// throws.
#ifndef ZT_PACKETFIFO_H
#define ZT_PACKETFIFO_H

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

typedef uint64_t aPacketFifo;

#define aPACKETFIFO_CAPACITY 1000

// Identifier of a new, open, empty FIFO; 0 when it cannot be made.
aPacketFifo aPacketFifo_Create(void);
// Empties and closes the FIFO, wakes every waiter (they return null) and sets
// the caller's identifier to 0. aErrParam for a null address, aErrNotFound for
// an identifier that names no FIFO, aErrUnknown on an unexpected failure.
aErr aPacketFifo_Destroy(aPacketFifo* fifo);

// Number of packets put so far (each packet of a put of many counts), read
// without waiting for the FIFO's lock: a waiter that spins can see whether
// anything arrived since it last looked without getting in the way of the
// put. It changes once a put is complete (every packet of it queued and the
// lock released), and never goes back. 0 for an unknown identifier.
uint64_t aPacketFifo_GetPutCount(aPacketFifo fifo);
// Number of queued packets; 0 for an unknown identifier.
size_t aPacketFifo_GetLength(aPacketFifo fifo);
// Appends a copy of the packet (the caller keeps its own). aErrParam for an
// unknown identifier, an invalid packet or a failed copy; aErrResource when
// the queue cannot grow.
aErr aPacketFifo_Put(aPacketFifo fifo, const aPacket* packet);
// As aPacketFifo_Put for each of count packets in order, all queued at once:
// a waiter wakes once and finds every one of them. Nothing is queued when a
// packet is invalid or a copy fails (aErrParam), or the queue cannot grow
// (aErrResource; the packets before it stay queued).
aErr aPacketFifo_PutAll(aPacketFifo fifo, const aPacket* const* packets, size_t count);

// Removes and returns the oldest packet; null when empty or unknown.
aPacket* aPacketFifo_Get(aPacketFifo fifo);
// Removes up to max of the oldest packets, in order, copying them into the
// caller's records (room for max; nothing is allocated); returns how many. 0
// when empty or unknown, or for null records.
size_t aPacketFifo_GetMany(aPacketFifo fifo, aPacket* records, size_t max);
// As aPacketFifo_Get, waiting up to timeoutMS milliseconds for a packet.
aPacket* aPacketFifo_Await(aPacketFifo fifo, uint64_t timeoutMS);

// Removes and returns the oldest packet the filter selects; never waits.
// Null when none is selected, for a null filter and for an unknown identifier.
aPacket* aPacketFifo_GetFirst(aPacketFifo fifo, aPacketFilter filter, void* ref);
// As aPacketFifo_GetFirst, waiting up to timeoutMS milliseconds for a selected
// packet. The filter sees each queued packet at most once per call, however
// often the waiter is woken; the packets it rejects stay queued in order.
aPacket* aPacketFifo_AwaitFirst(aPacketFifo fifo, aPacketFilter filter, void* ref,
                                uint64_t timeoutMS);

// Removes and frees every packet the filter selects, keeping the others in
// their order; returns how many were removed (0 for an unknown identifier or
// a null filter).
size_t aPacketFifo_DrainPackets(aPacketFifo fifo, aPacketFilter filter, void* ref);

#endif
