// Internals shared by the link engine's files: the link table, the reader's
// byte path and the writer. Not for callers of the engine.
#ifndef ZT_ALINK_INTERNAL_H
#define ZT_ALINK_INTERNAL_H

#include <cstdint>
#include <memory>

#include "aLink.h"
#include "aLink_writes.h"

// Transport types of table entries (the numbers of linkType; 0 is a stream
// supplied by the caller).
#define aLINK_TYPE_LEGACY 0u
#define aLINK_TYPE_USB 1u
#define aLINK_TYPE_TCPIP 2u
#define aLINK_TYPE_SERIAL 3u
#define aLINK_TYPE_CLIENT 4u

#define aLINK_PATH_SIZE 4096

typedef struct aLinkEntry {
    aLinkRef linkRef;
    aLinkRef ownerRef;       // for a client link of a link server: the USB link it serves
    void* server;            // link server attached to a USB link; null
    uint32_t endpoint;       // serial number (USB, serial) or IPv4 address (TCP, client)
    uint32_t port;           // TCP and client links
    uint32_t clientIndex;    // client links
    uint32_t type;           // aLINK_TYPE_*
    int16_t useCount;
    aLink link;
    aLinkEntry* next;
    bool ready;              // creation finished; only ready entries are shared
    char path[aLINK_PATH_SIZE]; // serial links: the port path
} aLinkEntry;

// What callers need of a link, copied under the table mutex, so that a link
// destroyed meanwhile is never touched: FIFO operations on identifiers that
// are gone simply find nothing.
typedef struct aLinkSnapshot {
    aLink* link;
    aPacketFifo inFifo;
    aPacketFifo outFifo;
    uint8_t running;
    uint8_t pooled;
    uint32_t unsent;
    uint32_t status;
    std::shared_ptr<aLinkWrites> writes;
    uint64_t writesSeen;  // read before unsent: a write made after it changes the count
} aLinkSnapshot;

// The table mutex, made on first use.
void aLinkTable_Lock(void);
void aLinkTable_Unlock(void);
// Entry with this identifier (ready or not); call with the table locked.
aLinkEntry* aLinkTable_FindLocked(aLinkRef linkRef);
// The record of a link, or null. The caller must know the link stays.
aLink* aLink_Lookup(aLinkRef linkRef);
// false for an unknown identifier or an entry without initialised record.
bool aLink_Snapshot(aLinkRef linkRef, aLinkSnapshot* snapshot);

// Reader and writer thread procedures.
void* sInPipeProcess(void* arg);
void* sOutPipeProcess(void* arg);

// The reader's handling of one received byte (sync handshake or packet
// assembly, heartbeats, user filter, in-FIFO), and of a read that found
// nothing after the line was silent for silentMS. Used by the reader thread
// and by the fuzz target, which drives them without threads.
void aLinkReader_HandleByte(aLink* link, uint8_t byte);
void aLinkReader_HandleSilence(aLink* link, uint64_t silentMS);
// Starts the sync handshake over: resets the packet under construction and
// queues the identify request six times.
void aLinkReader_StartSync(aLink* link);

// Records a packet in the link's packet log, when there is one.
void aLink_LogPacket(aLink* link, uint8_t tag, const aPacket* packet);
// The count packets of an array, under one lock.
void aLink_LogPackets(aLink* link, uint8_t tag, const aPacket* packets, size_t count);

// Silence while syncing after which the identify requests are sent again.
#define aLINK_SYNC_RETRY_MS 100
// Longest single wait of the reader for input: bounds how late it notices a
// stop request.
#define aLINK_READER_WAIT_MS 100
// After traffic, the reader, the writer and a caller waiting for a reply look
// again for this long (yielding the processor in between) before they block:
// an answer that follows within it is taken without a thread wake-up. Idle
// links never spin. Long enough for the answer to a pooled piece (its bytes
// on the wire, the module's handling of every packet, a round trip) when the
// processors are shared with other busy threads.
#define aLINK_SPIN_US 200u
// When what waits to be written (queued, or taken by the writer and not
// written yet) leaves in more than one write, an answer to it is a while off
// and a thread that spins for it only takes the processor from the writer:
// then sleeps until the writer has made a write after `seen` (a count read
// before unsent), at most timeoutMS, and returns true. Otherwise returns
// false at once.
bool aLink_AwaitManyWrites(aLinkWrites* writes, uint64_t seen, aPacketFifo outFifo, uint32_t unsent, bool pooled,
                           uint64_t timeoutMS);
// Microseconds of the steady clock.
uint64_t aLink_NowMicros(void);
// Pause after a failed read.
#define aLINK_READ_ERROR_PAUSE_MS 100

#endif
