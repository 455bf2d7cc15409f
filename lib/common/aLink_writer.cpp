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

// Most packets sent at once: a pool buffer's worth of the largest.
constexpr size_t kTakeAtOnce = aLINK_POOL_SIZE / aPACKET_MAX_SIZE;

// Completes a batch whose first packet the writer took: what is already
// queued behind it, taken at once, up to kTakeAtOnce in all. Until written,
// its packets count as unsent. The batch is logged before it leaves, so that
// a quick answer is never logged first. Returns the batch's size.
size_t sFillBatch(aLink* link, aPacket* batch)
{
    const size_t count = 1 + aPacketFifo_GetMany(link->outFifo, batch + 1, kTakeAtOnce - 1);
    link->unsent = static_cast<uint32_t>(count);
    aLink_LogPackets(link, aPACKETLOG_TAG_SENT, batch, count);
    return count;
}

// Sends the batch in one write.
void sSendPooled(aLink* link, const aPacket* batch, size_t count)
{
    uint8_t buffer[aLINK_POOL_SIZE];
    size_t used = 0;
    for (size_t i = 0; i < count; i++)
        used += sAppend(buffer + used, &batch[i]);
    aStream_Write(link->stream, buffer, used);
}

// Sends the batch a packet a write.
void sSendEach(aLink* link, const aPacket* batch, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        sWriteOne(link, &batch[i]);
        link->unsent = static_cast<uint32_t>(count - i - 1);
    }
}

}  // namespace

bool aLink_AwaitManyWrites(aLinkWrites* writes, uint64_t seen, aPacketFifo outFifo, uint32_t unsent, bool pooled,
                           uint64_t timeoutMS)
{
    if (unsent + aPacketFifo_GetLength(outFifo) <= (pooled ? kTakeAtOnce : 1))
        return false;
    aLinkWrites_Await(writes, seen, timeoutMS);
    return true;
}

void* sOutPipeProcess(void* arg)
{
    aLink* link = static_cast<aLink*>(arg);
    link->writerStarted = 1;
    uint64_t lastSentUs = 0;
    uint64_t looked = 0;  // put count when the queue was last found empty
    aPacket batch[kTakeAtOnce];
    while (link->running.load()) {
        bool taken = false;
        if (aLink_NowMicros() - lastSentUs < aLINK_SPIN_US) {
            // Only look into the queue (and take its lock) when something
            // was put since it was last found empty.
            const uint64_t puts = aPacketFifo_GetPutCount(link->outFifo);
            taken = puts != looked && aPacketFifo_GetMany(link->outFifo, batch, 1) == 1;
            if (!taken) {
                looked = puts;
                sched_yield();
                continue;
            }
        } else if (aPacket* waited = aPacketFifo_Await(link->outFifo, kWriterWaitMS)) {
            batch[0] = *waited;
            aPacket_Destroy(&waited);
            taken = true;
        }
        if (!taken)
            continue;
        const size_t count = sFillBatch(link, batch);
        if (link->pooled.load())
            sSendPooled(link, batch, count);
        else
            sSendEach(link, batch, count);
        link->unsent = 0;
        aLinkWrites_Note(link->writes.get());
        lastSentUs = aLink_NowMicros();
    }
    // Stopping: what was queued before the stop (force route 0 among it)
    // still goes out.
    while (aPacketFifo_GetMany(link->outFifo, batch, 1) == 1)
        sWriteOne(link, batch);
    aLinkWrites_Note(link->writes.get());
    return nullptr;
}
