// The link's reader: bytes from the stream into packets, the sync handshake,
// heartbeat answers, the user filter and the in-FIFO.
#include <chrono>
#include <sched.h>

#include "aLink_internal.h"
#include "aStream.h"
#include "unix_time.h"

namespace {

// Number of identify requests sent per handshake.
constexpr int kSyncRequests = 6;

uint64_t sSteadyMS()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A heartbeat (length 2, first data byte 0) is answered at once and consumed.
bool sHandleHBBackChannel(aLink* link, const aPacket* packet)
{
    if (packet->length != 2 || packet->data[0] != 0x00)
        return false;
    const uint8_t answer[2] = {0x00, static_cast<uint8_t>(packet->data[1] + 2)};
    aPacket* reply = aPacket_CreateWithData(packet->address, 2, answer);
    if (reply) {
        aPacketFifo_Put(link->outFifo, reply);
        aPacket_Destroy(&reply);
    }
    return true;
}

// A complete packet: log, user filter, heartbeat, in-FIFO. The packet under
// construction is reset in every case.
aErr sHandlePacket(aLink* link)
{
    aPacket* packet = link->packet;
    aErr result = aErrNone;
    aLink_LogPacket(link, aPACKETLOG_TAG_RECEIVED, packet);

    bool consumed = false;
    aMutex_Lock(link->filterMutex);
    if (link->userFilter)
        consumed = link->userFilter(packet, link->userFilterRef);
    aMutex_Unlock(link->filterMutex);

    if (!consumed && !sHandleHBBackChannel(link, packet))
        result = aPacketFifo_Put(link->inFifo, packet);
    aPacket_Reset(packet);
    return result;
}

void sSyncByte(aLink* link, uint8_t byte)
{
    switch (link->syncState.load()) {
    case kSyncStateByte1:
        if (byte != 0 && (byte & 1) == 0) {
            link->syncAddress = byte;
            link->syncState = kSyncStateByte2;
        } else {
            aLinkReader_StartSync(link);
        }
        break;
    case kSyncStateByte2:
        link->syncState = byte == 0x00 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = byte == link->syncAddress.load() ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0x00) {
            link->syncState = kSyncStateSynced;
            link->status = aLINK_STATUS_RUNNING;
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default:  // kSyncStateStart, or a sync requested from outside
        aLinkReader_StartSync(link);
        break;
    }
}

}  // namespace

uint64_t aLink_NowMicros(void)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void aLinkReader_StartSync(aLink* link)
{
    link->status = aLINK_STATUS_SYNCING;
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->packet);
    aPacket* request = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, reinterpret_cast<const uint8_t*>(""));
    if (!request)
        return;
    aErr err = aErrNone;
    for (int i = 0; i < kSyncRequests; i++)
        err = aPacketFifo_Put(link->outFifo, request);
    aPacket_Destroy(&request);
    if (err == aErrNone)
        link->syncState = kSyncStateByte1;
}

void aLinkReader_HandleByte(aLink* link, uint8_t byte)
{
    if (link->status.load() == aLINK_STATUS_SYNCING) {
        sSyncByte(link, byte);
        return;
    }
    if (aPacket_AddByte(link->packet, byte) != aErrNone) {
        // Out of step with the stream: find the packet boundaries again.
        aLinkReader_StartSync(link);
        return;
    }
    if (aPacket_IsComplete(link->packet) && sHandlePacket(link) != aErrNone)
        link->status = aLINK_STATUS_QUEUE_ERROR;
}

void aLinkReader_HandleSilence(aLink* link, uint64_t silentMS)
{
    // The module did not answer (or not all of it): ask again.
    if (link->status.load() == aLINK_STATUS_SYNCING && silentMS >= aLINK_SYNC_RETRY_MS)
        aLinkReader_StartSync(link);
}

void* sInPipeProcess(void* arg)
{
    aLink* link = static_cast<aLink*>(arg);
    link->syncState = kSyncStateSynced;
    link->syncAddress = 1;
    link->readerStarted = 1;
    link->status = aLINK_STATUS_RUNNING;

    uint64_t lastActivity = sSteadyMS();
    uint64_t lastByteUs = 0;
    bool spinning = false;
    while (link->running.load()) {
        // A sync asked for from outside starts at once, not with the next byte.
        if (link->status.load() == aLINK_STATUS_SYNCING && link->syncState.load() == kSyncStateSynced) {
            aLinkReader_StartSync(link);
            lastActivity = sSteadyMS();
        }

        // While spinning, bytes are looked for before they are read: a read
        // of a socket takes the socket's lock, which the writer holds while
        // it sends, and a reader that has to wait for it sleeps and costs the
        // writer a wake-up in the middle of its send.
        uint8_t byte = 0;
        aErr err = aErrNotReady;
        if (!spinning || aStream_WaitReadable(link->stream, 0) != aErrTimeout)
            err = aStream_Read(link->stream, &byte, 1);
        spinning = false;
        if (err == aErrNone) {
            lastActivity = sSteadyMS();
            lastByteUs = aLink_NowMicros();
            aLinkReader_HandleByte(link, byte);
            continue;
        }
        // While a request still waits to leave in several writes (packets
        // not pooled) its reply cannot come: sleep until the writer has
        // written what it holds, then spin for the reply. Bytes that come
        // meanwhile wait in the stream.
        if (err == aErrNotReady && link->status.load() == aLINK_STATUS_RUNNING) {
            const uint64_t seen = aLinkWrites_Count(link->writes.get());
            if (aLink_AwaitManyWrites(link->writes.get(), seen, link->outFifo, link->unsent.load(),
                                      link->pooled.load(), aLINK_READER_WAIT_MS)) {
                lastByteUs = aLink_NowMicros();
                continue;
            }
        }
        if (err == aErrNotReady && aLink_NowMicros() - lastByteUs < aLINK_SPIN_US) {
            spinning = true;
            sched_yield();
            continue;
        }
        if (err == aErrNotReady) {
            const uint64_t now = sSteadyMS();
            if (link->status.load() == aLINK_STATUS_SYNCING && now - lastActivity >= aLINK_SYNC_RETRY_MS) {
                aLinkReader_HandleSilence(link, now - lastActivity);
                lastActivity = now;
            }
            // Block until input comes (received bytes are handled at once),
            // but never so long that a stop request goes unnoticed.
            err = aStream_WaitReadable(link->stream, aLINK_READER_WAIT_MS);
            if (err == aErrNone || err == aErrTimeout)
                continue;
            // The transport will not deliver more by itself (a TCP peer that
            // closed its connection, a serial port that hung up): the link is
            // broken until it is synced or restarted. A handshake in progress
            // goes on: its requests are what makes a socket stream reconnect.
            if (link->status.load() != aLINK_STATUS_SYNCING)
                link->status = aLINK_STATUS_STREAM_ERROR;
            aTime_MSSleep(aLINK_READ_ERROR_PAUSE_MS);
            continue;
        }
        link->status = aLINK_STATUS_STREAM_ERROR;
        aTime_MSSleep(aLINK_READ_ERROR_PAUSE_MS);
    }
    return nullptr;
}
