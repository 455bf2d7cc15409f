// The link's writer: packets from the out-FIFO onto the stream, one write per
// packet, or pooled into writes of up to aLINK_POOL_SIZE bytes.
#include <cstring>
#include <sched.h>

#include "aLink_internal.h"
#include "aStream.h"

namespace {

// Longest wait for a packet. It bounds how late the writer notices a stop
// request: the force-route packet a stop queues wakes it, but it may find the
// running flag still set and wait again before the flag is cleared.
constexpr uint64_t kWriterWaitMS = 100;

size_t sAppend(uint8_t* buffer, const aPacket* packet)
{
    buffer[0] = packet->address;
    buffer[1] = packet->length;
    memcpy(buffer + 2, packet->data, packet->length);
    return static_cast<size_t>(packet->length) + 2;
}

// Writes one packet on its own; write failures drop the packet.
void sWriteOne(aLink* link, const aPacket* packet)
{
    uint8_t bytes[aPACKET_MAX_SIZE];
    const size_t length = sAppend(bytes, packet);
    aStream_Write(link->stream, bytes, length);
}

// Most packets taken from the queue at once: a pool buffer's worth.
constexpr size_t kTakeAtOnce = aLINK_POOL_SIZE / aPACKET_MAX_SIZE;

// Sends the packet and everything already queued behind it, as many whole
// packets as fit in one buffer, in one write.
void sSendPooled(aLink* link, const aPacket* first)
{
    uint8_t buffer[aLINK_POOL_SIZE];
    size_t used = sAppend(buffer, first);
    // Everything already queued that fits, taken at once.
    aPacket more[kTakeAtOnce];
    const size_t count = aPacketFifo_GetMany(link->outFifo, more, (sizeof(buffer) - used) / aPACKET_MAX_SIZE);
    for (size_t i = 0; i < count; i++)
        used += sAppend(buffer + used, &more[i]);
    // Logged before they leave, so that a quick answer is never logged first.
    aLink_LogPacket(link, aPACKETLOG_TAG_SENT, first);
    aLink_LogPackets(link, aPACKETLOG_TAG_SENT, more, count);
    aStream_Write(link->stream, buffer, used);
}

// Sends the packet and what is already queued behind it (up to a pool
// buffer's worth), each packet in a write of its own. The queue is looked
// into once for all of them; until they are written they count as unsent.
void sSendEach(aLink* link, const aPacket* first)
{
    aPacket more[kTakeAtOnce - 1];
    const size_t count = aPacketFifo_GetMany(link->outFifo, more, kTakeAtOnce - 1);
    link->unsent = static_cast<uint32_t>(count + 1);
    aLink_LogPacket(link, aPACKETLOG_TAG_SENT, first);
    aLink_LogPackets(link, aPACKETLOG_TAG_SENT, more, count);
    sWriteOne(link, first);
    link->unsent = static_cast<uint32_t>(count);
    for (size_t i = 0; i < count; i++) {
        sWriteOne(link, &more[i]);
        link->unsent = static_cast<uint32_t>(count - i - 1);
    }
}

}  // namespace

bool aLink_ManyWritesPending(aPacketFifo outFifo, uint32_t unsent, bool pooled)
{
    return unsent + aPacketFifo_GetLength(outFifo) > (pooled ? kTakeAtOnce : 1);
}

void* sOutPipeProcess(void* arg)
{
    aLink* link = static_cast<aLink*>(arg);
    link->writerStarted = 1;
    uint64_t lastSentUs = 0;
    uint64_t looked = 0;  // put count when the queue was last found empty
    while (link->running.load()) {
        aPacket packet{};
        bool taken = false;
        if (aLink_NowMicros() - lastSentUs < aLINK_SPIN_US) {
            // Only look into the queue (and take its lock) when something
            // was put since it was last found empty.
            const uint64_t puts = aPacketFifo_GetPutCount(link->outFifo);
            taken = puts != looked && aPacketFifo_GetMany(link->outFifo, &packet, 1) == 1;
            if (!taken) {
                looked = puts;
                sched_yield();
                continue;
            }
        } else if (aPacket* waited = aPacketFifo_Await(link->outFifo, kWriterWaitMS)) {
            packet = *waited;
            aPacket_Destroy(&waited);
            taken = true;
        }
        if (!taken)
            continue;
        if (link->pooled.load())
            sSendPooled(link, &packet);
        else
            sSendEach(link, &packet);
        aLinkWrites_Note(link->writes.get());
        lastSentUs = aLink_NowMicros();
    }
    // Stopping: what was queued before the stop (force route 0 among it)
    // still goes out.
    aPacket packet{};
    while (aPacketFifo_GetMany(link->outFifo, &packet, 1) == 1)
        sWriteOne(link, &packet);
    aLinkWrites_Note(link->writes.get());
    return nullptr;
}
