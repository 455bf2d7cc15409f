// The packet log of a link: a ring of tagged records, guarded by the link's
// log mutex.
#include <cstdlib>
#include <cstring>

#include "aLink_internal.h"

namespace {

// Bytes held by records. Size is added before subtracting so the unsigned difference never wraps:
// size 10, writeIndex 2, readIndex 7 gives (2+10-7)%10 = 5. Equal indexes mean empty, so at most
// size-1 bytes are ever used.
uint32_t sUsed(const aPacketLog* log)
{
    return (log->writeIndex + log->size - log->readIndex) % log->size;
}

uint8_t sByteAt(const aPacketLog* log, uint32_t index)
{
    return log->ring[index % log->size];
}

// Drops the oldest record.
void sDropOldest(aPacketLog* log)
{
    // A record is a tag byte, a length byte and that many bytes, so the next record starts 2 +
    // length bytes on, wrapped by size.
    const uint32_t length = sByteAt(log, log->readIndex + 1);
    log->readIndex = (log->readIndex + 2 + length) % log->size;
}

bool sValidLog(const aPacketLog* log)
{
    return log != nullptr && log->ring != nullptr && log->size >= 3;
}

}  // namespace

// Below 3 bytes, not even an empty 2-byte record fits beside the one byte that must stay free.
// calloc leaves both indexes 0 (an empty ring) and enabled 0; the ring bytes themselves are not
// cleared.
aPacketLog* aPacketLog_Create(uint32_t size)
{
    if (size < 3)
        return nullptr;
    aPacketLog* log = static_cast<aPacketLog*>(calloc(1, sizeof(aPacketLog)));
    if (!log)
        return nullptr;
    log->ring = static_cast<uint8_t*>(malloc(size));
    if (!log->ring) {
        free(log);
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Destroy(aPacketLog** log)
{
    if (!log || !*log)
        return aErrParam;
    free((*log)->ring);
    free(*log);
    *log = nullptr;
    return aErrNone;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t tag, uint32_t length, const uint8_t* bytes)
{
    if (!sValidLog(log) || (length > 0 && !bytes))
        return aErrParam;
    // The length byte holds the whole length, so longer records cannot be
    // told apart when read back.
    if (length > UINT8_MAX)
        return aErrParam;
    const uint32_t needed = length + 2;
    // Refused when needed reaches size, because one byte always stays free. Otherwise the oldest
    // records are dropped until free space exceeds needed: size 10 with 5 used has 5 free, so a
    // 4-byte record fits at once and a 5-byte one drops a record first. An empty ring has size
    // bytes free, so the loop ends.
    if (needed >= log->size)
        return aErrOverrun;
    while (log->size - sUsed(log) <= needed)
        sDropOldest(log);
    log->ring[log->writeIndex] = tag;
    log->ring[(log->writeIndex + 1) % log->size] = static_cast<uint8_t>(length);
    for (uint32_t i = 0; i < length; i++)
        log->ring[(log->writeIndex + 2 + i) % log->size] = bytes[i];
    log->writeIndex = (log->writeIndex + needed) % log->size;
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* tag, uint32_t* length, uint8_t* buffer)
{
    if (!sValidLog(log) || !tag || !length)
        return aErrParam;
    if (log->readIndex == log->writeIndex)
        return aErrNotFound;
    const uint32_t recordLength = sByteAt(log, log->readIndex + 1);
    // A short buffer leaves the record in place and reports its length, so the caller can retry
    // with a larger buffer.
    if (*length < recordLength) {
        *length = recordLength;
        return aErrOverrun;
    }
    if (recordLength > 0 && !buffer)
        return aErrParam;
    *tag = sByteAt(log, log->readIndex);
    for (uint32_t i = 0; i < recordLength; i++)
        buffer[i] = sByteAt(log, log->readIndex + 2 + i);
    *length = recordLength;
    log->readIndex = (log->readIndex + 2 + recordLength) % log->size;
    return aErrNone;
}

void aLink_LogPacket(aLink* link, uint8_t tag, const aPacket* packet)
{
    aLink_LogPackets(link, tag, packet, 1);
}

void aLink_LogPackets(aLink* link, uint8_t tag, const aPacket* packets, size_t count)
{
    if (!link->logMutex || count == 0)
        return;
    aMutex_Lock(link->logMutex);
    // The log is checked under the mutex on every pass, and only its existence matters: the
    // enabled flag does not stop recording. Each record is the address, the length, then the data
    // bytes.
    for (size_t i = 0; i < count && link->packetLog; i++) {
        const aPacket* packet = &packets[i];
        uint8_t bytes[aPACKET_MAX_SIZE];
        bytes[0] = packet->address;
        bytes[1] = packet->length;
        memcpy(bytes + 2, packet->data, packet->length);
        aPacketLog_Put(link->packetLog, tag, static_cast<uint32_t>(packet->length) + 2, bytes);
    }
    aMutex_Unlock(link->logMutex);
}

// The packet log functions run with the table locked, so a link destroyed
// meanwhile (by another thread than the one draining its log) is never touched.
namespace {

template <typename Op>
aErr sWithLog(aLinkRef linkRef, Op op)
{
    // The table mutex is held around the log mutex, so the link cannot be freed while op runs.
    // aErrParam covers an unknown identifier, an uninitialised record and a link without a log
    // mutex.
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    aErr result = aErrParam;
    if (entry && aVALIDLINK(&entry->link) && entry->link.logMutex) {
        aLink* link = &entry->link;
        aMutex_Lock(link->logMutex);
        result = op(link);
        aMutex_Unlock(link->logMutex);
    }
    aLinkTable_Unlock();
    return result;
}

}  // namespace

aErr aLink_PacketDebug_SetLogSize(aLinkRef linkRef, int32_t size)
{
    if (size > aLINK_MAX_LOG_SIZE)
        return aErrParam;
    return sWithLog(linkRef, [size](aLink* link) {
        // The ring's size is fixed when it is made, so it can only change before the first enable.
        // A negative size stores 0, which enabling reads as aLINK_DEFAULT_LOG_SIZE.
        if (link->packetLog)
            return aErrBusy;
        link->packetLogSize = size < 0 ? 0 : static_cast<uint32_t>(size);
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Enable(aLinkRef linkRef)
{
    return sWithLog(linkRef, [](aLink* link) {
        if (!link->packetLog) {
            const uint32_t size = link->packetLogSize ? link->packetLogSize : aLINK_DEFAULT_LOG_SIZE;
            link->packetLog = aPacketLog_Create(size);
        }
        if (!link->packetLog)
            return aErrResource;
        link->packetLog->enabled = 1;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Disable(aLinkRef linkRef)
{
    return sWithLog(linkRef, [](aLink* link) {
        if (!link->packetLog)
            return aErrNotReady;
        link->packetLog->enabled = 0;
        return aErrNone;
    });
}

aErr aLink_PacketDebug_Read(aLinkRef linkRef, uint8_t* tag, uint32_t* length, uint8_t* buffer)
{
    return sWithLog(linkRef, [&](aLink* link) {
        return link->packetLog ? aPacketLog_Get(link->packetLog, tag, length, buffer) : aErrNotReady;
    });
}

aErr aLink_PacketDebug_Write(aLinkRef linkRef, uint8_t tag, uint32_t length, const uint8_t* bytes)
{
    return sWithLog(linkRef, [&](aLink* link) {
        return link->packetLog ? aPacketLog_Put(link->packetLog, tag, length, bytes) : aErrNotReady;
    });
}
