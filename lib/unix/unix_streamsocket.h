// The TCP socket stream's transport record. aStream_CreateSocket (aStream.h)
// makes it; nothing outside the socket stream needs its fields.
#ifndef ZT_UNIX_STREAMSOCKET_H
#define ZT_UNIX_STREAMSOCKET_H

#include <netinet/in.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "aStream.h"

#define aSOCKET_CONNECTED 0x1u
// Bytes the reader takes from the kernel in one call and serves one by one.
#define aSOCKET_RX_BUFFER 4096

typedef struct aSocketStream {
    uint16_t port;              // host order
    struct sockaddr_in address;  // family, port and address in network order
    int fd;                     // -1 when closed
    uint32_t flags;             // aSOCKET_CONNECTED
    uint16_t check;             // aSOCKET_STREAM_CHECK while the record is valid

    // Guards fd, flags and generation. The reader's receive and the writer's
    // send share it (they may overlap each other); a reconnection or a close
    // takes it alone, so it never overlaps either.
    pthread_rwlock_t connection;
    bool lockMade;              // connection initialised
    // Changes whenever the descriptor is closed or replaced, so a thread can
    // tell whether the connection it found broken is still the current one.
    uint64_t generation;

    // Reader side only (get and wait).
    uint8_t rx[aSOCKET_RX_BUFFER];
    size_t rxCount;
    size_t rxNext;
    int waitFd;                 // the reader's own duplicate of fd, for poll
    uint64_t waitGeneration;    // generation waitFd belongs to
} aSocketStream;

inline bool aVALIDSOCKETSTREAM(const aSocketStream* s)
{
    return s != nullptr && s->check == aSOCKET_STREAM_CHECK;
}

// The connection's generation: it changes whenever the descriptor is closed
// or replaced. 0 for an invalid record.
uint64_t aSocketStream_Generation(aSocketStream* s);
// Reconnects the stream after its connection of generation seen was found
// broken. When that connection has been replaced meanwhile (the other thread
// reconnected first, or tried and failed), nothing is done and the outcome of
// that reconnection is returned: aErrNone when connected, else
// aErrConnection. Otherwise the connect's result (aErrConnection, aErrIO;
// aErrInitialization for an invalid record).
aErr aSocketStream_Reconnect(aSocketStream* s, uint64_t seen);

#endif
