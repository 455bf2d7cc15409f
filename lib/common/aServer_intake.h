// What the link server does with the frames its clients send, kept apart from
// the sockets: packet frames are checked, the streaming switch is noted,
// multi-packet UEI-bytes sequences are pooled until complete, the force-route
// command is refused, and every request passed on to the module records who
// is waiting for its answer. The broker thread owns one intake; it is not
// shared between threads.
//
// What a caller may rely on:
// - A packet frame is address, length, data: 2 to 30 bytes, its size the
//   length byte + 2. Any other frame is dropped.
// - Each request handed to the forward procedure (one packet, or a complete
//   UEI-bytes run in order) is answered by exactly one reply from the worker;
//   the intake keeps one waiting entry per forwarded request, in order, so a
//   reply never reaches a client it was not meant for.
// - Memory is bounded: at most aSERVER_MAX_WAITING waiting entries (and
//   aSERVER_MAX_WAITING_PER_CLIENT per client), aSERVER_MAX_POOLS pools of at
//   most aSERVER_MAX_POOLED packets each, aSERVER_MAX_STREAMERS streaming
//   clients, identities of at most aSERVER_MAX_IDENTITY bytes. Requests past
//   a bound are dropped (the client gets no answer); the oldest pool gives
//   way to a new one.
// - Nothing here throws, prints or blocks.
#ifndef ZT_ASERVER_INTAKE_H
#define ZT_ASERVER_INTAKE_H

#include <cstddef>
#include <cstdint>

#include "aPacket.h"

#define aSERVER_POOL_TTL 2000
#define aSERVER_MAX_WAITING 1000
#define aSERVER_MAX_WAITING_PER_CLIENT 64
#define aSERVER_MAX_POOLS 64
#define aSERVER_MAX_POOLED 128
#define aSERVER_MAX_STREAMERS 256
#define aSERVER_MAX_IDENTITY 255

typedef struct aServerIntake aServerIntake;

// What became of one client frame.
typedef enum {
    aINTAKE_DROPPED = 0,    // not a packet, refused, out of sequence or over a bound
    aINTAKE_POOLED = 1,     // kept for a UEI-bytes sequence not complete yet
    aINTAKE_FORWARDED = 2,  // passed to the forward procedure (with any pooled packets before it)
} aServerIntakeResult;

// Hands a request (count packets, in order, to go out as one run) on to the
// worker. True when it was taken; false leaves nothing waiting for it.
typedef bool (*aServerForwardProc)(const aPacket* const* packets, size_t count, void* ref);

aServerIntake* aServerIntake_Create(void);
void aServerIntake_Destroy(aServerIntake** intake);

// The packet a frame holds, into *packet; false for a frame that is not one.
bool aServerIntake_FrameToPacket(const uint8_t* frame, size_t size, aPacket* packet);
// The force-route command (0xAF with one data byte), which clients may not send.
bool aServerIntake_IsBlacklisted(const aPacket* packet);

// Takes one frame from the client with this identity.
aServerIntakeResult aServerIntake_TakeFrame(aServerIntake* intake, const uint8_t* identity, size_t identitySize,
                                            const uint8_t* frame, size_t frameSize, aServerForwardProc forward,
                                            void* ref);

// The client waiting for the oldest outstanding reply, removed from the
// list: its identity copied to buffer (at most size bytes) and its size in
// *identitySize. False when nobody waits; true with *identitySize 0 when the
// reply is to be discarded (its client was forgotten by aServerIntake_Forget).
bool aServerIntake_TakeWaiting(aServerIntake* intake, uint8_t* buffer, size_t size, size_t* identitySize);
// Forgets every client waiting now: their replies will be discarded.
void aServerIntake_Forget(aServerIntake* intake);
// Number of outstanding replies.
size_t aServerIntake_WaitingCount(const aServerIntake* intake);

// Streaming clients: count, the i-th identity (null past the end), removal of
// one that has gone.
size_t aServerIntake_StreamerCount(const aServerIntake* intake);
const uint8_t* aServerIntake_Streamer(const aServerIntake* intake, size_t i, size_t* identitySize);
void aServerIntake_RemoveStreamer(aServerIntake* intake, const uint8_t* identity, size_t identitySize);

// Pools of unfinished UEI-bytes sequences.
size_t aServerIntake_PoolCount(const aServerIntake* intake);

#endif
