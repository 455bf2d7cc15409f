// Feeds arbitrary bytes from a module through a link's reader: the sync
// handshake, packet assembly, heartbeat answers, the user filter and the
// queues, without threads. The first input byte picks the starting state and
// whether a user filter takes part; every 97th stream byte is followed by a
// read that found the line silent. Checks that nothing malformed is queued,
// that every status and sync state stays one of the known values and that
// the queues stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aLink_internal.h"

namespace {

aLinkRef gLink = 0;

bool ConsumeOddLengths(const aPacket* packet, void*)
{
    return packet->length % 2 == 1;
}

bool Everything(const aPacket*, void*)
{
    return true;
}

void Check(bool condition)
{
    if (!condition)
        abort();
}

void CheckQueues(aLink* link)
{
    Check(aPacketFifo_GetLength(link->inFifo) <= aPACKETFIFO_CAPACITY);
    Check(aPacketFifo_GetLength(link->outFifo) <= aPACKETFIFO_CAPACITY);
    while (aPacket* packet = aPacketFifo_Get(link->inFifo)) {
        Check(aPacket_IsComplete(packet));
        Check(packet->address != 0 && (packet->address & 1) == 0 && packet->length <= aPACKET_MAX_DATA);
        aPacket_Destroy(&packet);
    }
    while (aPacket* packet = aPacketFifo_Get(link->outFifo)) {
        const bool request = packet->address == aPACKET_MAGIC_ADDRESS && packet->length == 0;
        const bool heartbeat = packet->length == 2 && packet->data[0] == 0x00;
        Check(request || heartbeat);
        aPacket_Destroy(&packet);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (!gLink)
        gLink = aLink_Create(nullptr);
    aLink* link = aLink_Lookup(gLink);
    if (!link || size == 0)
        return 0;
    const uint8_t mode = bytes[0];
    aPacket_Reset(link->packet);
    aPacketFifo_DrainPackets(link->inFifo, Everything, nullptr);
    aPacketFifo_DrainPackets(link->outFifo, Everything, nullptr);
    link->status = (mode & 1) ? aLINK_STATUS_SYNCING : aLINK_STATUS_RUNNING;
    link->syncState = (mode & 2) ? kSyncStateByte1 : kSyncStateSynced;
    aLink_InstallUserPacketFilter(gLink, (mode & 4) ? ConsumeOddLengths : nullptr, nullptr);

    for (size_t i = 1; i < size; i++) {
        aLinkReader_HandleByte(link, bytes[i]);
        if (i % 97 == 0)
            aLinkReader_HandleSilence(link, aLINK_SYNC_RETRY_MS);
        const uint32_t status = link->status.load();
        Check(status == aLINK_STATUS_RUNNING || status == aLINK_STATUS_SYNCING ||
              status == aLINK_STATUS_QUEUE_ERROR);
        Check(link->syncState.load() <= kSyncStateByte4);
        Check(link->packet->fillCount <= aPACKET_MAX_SIZE);
        if (i % 512 == 0)
            CheckQueues(link);
    }
    CheckQueues(link);
    return 0;
}
