// The link engine: turns a byte stream to a module into a packet link.
//
// Per running link a reader thread assembles received bytes into packets,
// answers heartbeats, offers each packet to an optional user filter and queues
// the rest for callers (the in-FIFO); a writer thread sends the packets callers
// queue (the out-FIFO). A sync handshake finds packet boundaries on the stream.
// Links are named by identifiers in a process-wide link table; creating a link
// to an end point that already has one shares it (a use count), and the last
// aLink_Destroy closes it. Identifiers are never reused.
//
// Wire format: address byte, length byte n (0 to 28), n data bytes; nothing
// else.
#ifndef ZT_ALINK_H
#define ZT_ALINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "aError.h"
#include "aPacket.h"
#include "packetfifo.h"
#include "unix_file.h"
#include "unix_mutex.h"
#include "unix_thread.h"

typedef struct aStream aStream;

// Names a link in the link table; 0 names none.
typedef int32_t aLinkRef;

#define aLINK_CHECK 0xCEED
#define aLOGGER_CHECK 0xDEED

// Size of the writer's buffer when packets are pooled into one stream write.
#define aLINK_POOL_SIZE 4096
// Packet log ring: the default size, and the largest size that may be asked for.
#define aLINK_DEFAULT_LOG_SIZE 0x10000u
#define aLINK_MAX_LOG_SIZE 0x4000000

// Link status (aLink_GetStatus).
typedef enum : uint32_t {
    aLINK_STATUS_STOPPED = 0,
    aLINK_STATUS_STARTING = 1,
    aLINK_STATUS_RUNNING = 2,     // packets flow
    aLINK_STATUS_STOPPING = 3,
    aLINK_STATUS_SYNCING = 4,
    aLINK_STATUS_NO_STREAM = 5,   // also the answer for an unknown identifier
    aLINK_STATUS_STREAM_ERROR = 6, // a read failed, or the peer has gone (a TCP peer that
                                   // closed its connection, a serial port that hung up);
                                   // stays until the next sync or restart
    aLINK_STATUS_QUEUE_ERROR = 8, // a received packet could not be queued; stays until
                                  // the next sync or restart
} aLinkStatus;

// States of the sync handshake; 0 is in step.
typedef enum : uint32_t {
    kSyncStateSynced = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
} aLinkSyncState;

// Packet log record tags.
#define aPACKETLOG_TAG_SENT 1
#define aPACKETLOG_TAG_RECEIVED 2
#define aPACKETLOG_TAG_TEXT 3

// A ring of records: tag byte, length byte (low 8 bits of the length), bytes.
typedef struct aPacketLog {
    uint8_t enabled;   // set by enabling, cleared by disabling; recording does not depend on it
    uint8_t* ring;
    uint32_t size;
    uint32_t readIndex;
    uint32_t writeIndex;
} aPacketLog;

struct aLinkWrites;

// One link. The status, running flag, started flags and sync fields are
// written by one thread and read by others; they are atomic words.
typedef struct aLink {
    std::atomic<uint16_t> check;      // aLINK_CHECK once initialised
    aLinkRef linkRef;
    std::atomic<uint8_t> running;     // the two threads loop while it is 1
    std::atomic<uint32_t> status;     // aLinkStatus
    aPacketFifo inFifo;               // received packets for callers
    aPacket* packet;                  // packet under construction
    aPacketFifo outFifo;              // packets to send
    aThread* reader;
    aThread* writer;
    aThreadProc readerProc;
    aThreadProc writerProc;
    std::atomic<uint8_t> readerStarted;
    std::atomic<uint8_t> writerStarted;
    aStream* stream;                  // owned by the link
    std::atomic<uint32_t> syncState;  // aLinkSyncState
    std::atomic<uint8_t> syncAddress; // module address of the first sync reply
    aPacketLog* packetLog;            // null until enabled
    uint32_t packetLogSize;           // ring size in bytes; 0 means the default
    aMutex* logMutex;                 // guards the packet log
    aPacketFilter userFilter;         // null when none; guarded by filterMutex
    void* userFilterRef;
    aMutex* filterMutex;
    std::atomic<uint8_t> pooled;      // writer concatenates queued packets
    std::atomic<uint32_t> unsent;     // packets the writer has taken but not written yet
    std::shared_ptr<aLinkWrites> writes;  // counts the writer's writes for those who wait on them
} aLink;

inline bool aVALIDLINK(const aLink* link)
{
    return link != nullptr && link->check.load() == aLINK_CHECK;
}

// ---- Creation and teardown (the identifier, 0 on failure) ----

// Link to the USB module with this serial number, started and synced. A
// second create for the same module shares the link (one more use); a module
// whose link has a link server attached is refused (0).
aLinkRef aLink_CreateUSB(uint32_t serialNumber);
// Link to a module's TCP port (address in network order), started; not synced.
aLinkRef aLink_CreateTCPIP(uint32_t address, uint16_t port);
// Link over a serial port at one of 2400, 4800, 9600, 19200, 38400, 57600,
// 115200 or 230400 bits per second (8 data bits, no parity, 1 stop bit),
// started. identifier names the module (its serial number).
aLinkRef aLink_CreateSerial(uint32_t identifier, const char* portPath, uint32_t bitsPerSecond);
// Link to a link server at an IPv4 address (network order) and port, over a
// client stream (aStream_ZeroMQClient.h), started; not synced. With existing
// non-zero, that link counts one more use and is returned (0 when there is no
// such link).
aLinkRef aLink_CreateClient(uint32_t address, uint16_t port, aLinkRef existing);
// Shares a USB link through a link server (aServer_ZeroMQ.h): makes (or
// shares) the USB link, attaches a started server to it, and returns a client
// link to that server, which owns the USB link: destroying the client link's
// last use destroys the USB link and its server. *interfaceAddress is the
// interface asked for (0: 127.0.0.1) and becomes the server's; *port the
// server's port. The server learns the module's address and model over the
// client link before it answers discovery. 0 on any failure, with nothing
// left behind; 0 too when the module's link has a server already.
aLinkRef aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            uint8_t localOnly);
// Legacy link on a stream made by the caller; the link takes the stream over
// (also when creation fails). Not started.
aLinkRef aLink_Create(aStream* stream);
// Initialises the record of the table entry with this identifier on the
// stream (null: status no stream). The identifier, 0 when there is no entry.
aLinkRef aLink_Init(aLinkRef linkRef, aStream* stream);

// Starts the reader and writer threads and queues force route 1. aErrNone at
// once for a running link; aErrParam for an unknown identifier;
// aErrConnection for a link without stream; aErrResource when a thread cannot
// be started; aErrIndexRange when the threads do not come up within 2 s.
aErr aLink_Start(aLinkRef linkRef);
// Queues force route 0, stops both threads (the writer sends what is queued
// first) and leaves the link stopped. aErrParam for a null record.
aErr aLink_Stop(aLink* link);
// Runs the sync handshake, waiting up to 2 s for it (aErrNotReady when it does
// not complete, and at once for a link that is not started), then discards
// unsent requests and late answers.
aErr aLink_Sync(aLinkRef linkRef);
// Queues the force-route packet (0xAF, one data byte). aErrNotFound for an
// unknown identifier.
aErr aLink_ForceRoute(aLinkRef linkRef, uint8_t flag);
// Rebuilds the link with a fresh stream and new FIFOs and starts it again;
// queued packets are lost. Only USB, TCP/IP and client links can be rebuilt
// (aErrParam otherwise: the link is left stopped).
aErr aLink_Reset(aLinkRef linkRef);
// Drops one use; the last use stops and frees the link. The caller's
// identifier becomes 0 in every case. aErrParam for an unknown identifier.
aErr aLink_Destroy(aLinkRef* linkRef);

// ---- Traffic and settings ----

// aLinkStatus; aLINK_STATUS_NO_STREAM for an unknown identifier.
uint32_t aLink_GetStatus(aLinkRef linkRef);
// Queues a copy of the packet for sending; the caller keeps its packet.
aErr aLink_PutPacket(aLinkRef linkRef, const aPacket* packet);
// Queues copies of count packets together (aPacketFifo_PutAll), so that a
// pooling writer sends them in as few writes as the pool buffer allows.
aErr aLink_PutPackets(aLinkRef linkRef, const aPacket* const* packets, size_t count);
// Oldest received packet, or null (no waiting).
aPacket* aLink_GetPacket(aLinkRef linkRef);
// Oldest received packet, waiting up to msTimeout.
aPacket* aLink_AwaitPacket(aLinkRef linkRef, uint64_t msTimeout);
// Oldest received packet the filter selects, or null (no waiting).
aPacket* aLink_GetFirst(aLinkRef linkRef, aPacketFilter filter, void* ref);
// Oldest received packet the filter selects, waiting up to msTimeout while the
// link is running. Returns null at once when the link is not running.
aPacket* aLink_AwaitFirst(aLinkRef linkRef, aPacketFilter filter, void* ref, uint64_t msTimeout);
// Removes the received packets the filter selects; their number.
size_t aLink_DrainPackets(aLinkRef linkRef, aPacketFilter filter, void* ref);
// Sets (or with null removes) the filter that sees every received packet
// first, on the reader thread; returning true consumes the packet. It must be
// short, must not wait for packets of the same link, and must not install or
// remove a filter.
aErr aLink_InstallUserPacketFilter(aLinkRef linkRef, aPacketFilter filter, void* ref);
// With the flag set the writer sends queued packets together, up to
// aLINK_POOL_SIZE bytes per stream write.
aErr aLink_EnablePooledPackets(aLinkRef linkRef, uint8_t flag);

// Packet log of a link: every packet sent (tag 1) and received (tag 2), and
// text records written by the caller (tag 3).
// Ring size for a log not made yet: aErrParam above aLINK_MAX_LOG_SIZE,
// aErrBusy when the log exists; a negative size means the default.
aErr aLink_PacketDebug_SetLogSize(aLinkRef linkRef, int32_t size);
// Makes the log when missing and marks it enabled; aErrResource when it cannot.
aErr aLink_PacketDebug_Enable(aLinkRef linkRef);
// aErrNotReady when there is no log.
aErr aLink_PacketDebug_Disable(aLinkRef linkRef);
// Takes the oldest record: *length is the buffer's size on entry and the
// record's length on return. aErrNotReady without a log, aErrNotFound when it
// is empty, aErrOverrun (record kept, *length set) when the buffer is short.
aErr aLink_PacketDebug_Read(aLinkRef linkRef, uint8_t* tag, uint32_t* length, uint8_t* buffer);
// Adds a record; aErrNotReady without a log, aErrOverrun when it can never fit.
aErr aLink_PacketDebug_Write(aLinkRef linkRef, uint8_t tag, uint32_t length, const uint8_t* bytes);

// ---- Packet log ring (used by the link; exposed for its tests) ----

// Null when memory is short or size is below 3.
aPacketLog* aPacketLog_Create(uint32_t size);
aErr aPacketLog_Destroy(aPacketLog** log);
// aErrOverrun when length + 2 is not smaller than the ring; older records are
// dropped to make room.
aErr aPacketLog_Put(aPacketLog* log, uint8_t tag, uint32_t length, const uint8_t* bytes);
// aErrNotFound when empty; aErrOverrun (record kept, *length set to its
// length) when *length is smaller than the record.
aErr aPacketLog_Get(aPacketLog* log, uint8_t* tag, uint32_t* length, uint8_t* buffer);

// ---- Logger: a thread that drains something into a file ----

// Called again and again while the logger is enabled; paces itself.
typedef void (*aLoggerDrainProc)(aFile* file, uint32_t argument);

typedef struct aLogger {
    uint32_t argument;
    aLoggerDrainProc drain;
    aFile* file;
    aThread* thread;
    std::atomic<uint8_t> enabled;
    uint16_t check;   // aLOGGER_CHECK
} aLogger;

inline bool aVALIDLOGGER(const aLogger* logger)
{
    return logger != nullptr && logger->check == aLOGGER_CHECK;
}

// Logger writing to the file (append, unbuffered); null when the file cannot
// be opened or the drain procedure is null.
aLogger* aLogger_Create(uint32_t argument, aLoggerDrainProc drain, const char* path);
// Starts the thread; aErrNone when it runs already, aErrResource when it cannot.
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread (does nothing on the logger's own thread);
// aErrUnknown when the join fails.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file, frees the logger and nulls the reference;
// aErrBusy (nothing freed) when called on the logger's own thread.
aErr aLogger_Destroy(aLogger** logger);

#endif
