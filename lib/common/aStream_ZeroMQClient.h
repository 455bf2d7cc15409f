// The client side of a link server: a byte stream whose writes travel as
// ZeroMQ frames to the server's frontend and whose reads give, byte by byte,
// the frames the server sends back (packet frames and streamed batches).
// The link engine uses it for links of type ATELVO.
//
// What a caller may rely on:
// - aStream_CreateClient connects to tcp://address:port (address in network
//   byte order) and waits up to aCLIENT_CONNECT_WAIT_MS for the connection:
//   aErrNone with the stream; aErrParam for a null out pointer; aErrMemory
//   when a socket cannot be made; aErrConnection when the connection is
//   refused or not made in time; aErrResource when the stream object cannot
//   be made. On failure nothing is left behind and *stream is null.
// - A write of whole packets (address, length, data, one after another)
//   sends one frame per packet; bytes that do not end a whole packet go as
//   one frame of their own (the server drops it).
// - A read takes the next byte of the current frame; with none it waits up
//   to aCLIENT_READ_WAIT_MS for a frame: aErrNotReady when none came. Empty
//   frames are skipped.
// - Once the connection to the server is lost (the server process ended, or
//   its heartbeats stopped for aCLIENT_HEARTBEAT_TIMEOUT_MS), reads that
//   find nothing pending and writes answer aErrConnection, and the stream's
//   wait (aStream_WaitReadable) too, so a link on it leaves the running
//   state within a few seconds. Should the server come back on the same
//   port the stream reconnects by itself.
// - Threads: one reader and one writer, as for every stream; a background
//   broker moves the frames.
#ifndef ZT_ASTREAM_ZEROMQCLIENT_H
#define ZT_ASTREAM_ZEROMQCLIENT_H

#include <cstdint>

#include "aStream.h"

#define aCLIENT_CONNECT_WAIT_MS 2000
#define aCLIENT_READ_WAIT_MS 1000
#define aCLIENT_HEARTBEAT_IVL_MS 1000
#define aCLIENT_HEARTBEAT_TIMEOUT_MS 3000
#define aCLIENT_CHECK 0xDEAD

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

// Read-out of received frames, one byte at a time (used by the client stream,
// exposed for its tests and fuzz target). The reader owns the frame it holds.
typedef struct aClientFrames {
    uint8_t* data;
    size_t size;
    size_t position;
} aClientFrames;

// Makes a copy of the frame's bytes the current frame. An empty frame is
// skipped (false, nothing changes); false too when memory is short. Call only
// when aClientFrames_Next has nothing left.
bool aClientFrames_Take(aClientFrames* frames, const uint8_t* bytes, size_t size);
// The next byte of the current frame; false when there is none (the frame
// is released after its last byte).
bool aClientFrames_Next(aClientFrames* frames, uint8_t* byte);
bool aClientFrames_Pending(const aClientFrames* frames);
void aClientFrames_Release(aClientFrames* frames);

#endif
