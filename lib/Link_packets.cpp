// A link's packet traffic: the identify query, plain packets and UEI
// exchanges, and the stream value cache the UEI getters consult.
#include <cstring>
#include <mutex>

#include "Link.h"
#include "Link_impl.h"
#include "UEIFilter.h"

namespace Halvorn::Zentrel {

// How long a reply is awaited, and the longer wait for a big byte string.
static const uint64_t kReplyWaitMS = 1000;
// Used instead of kReplyWaitMS by sReceiveUEI only when the uei being received is a byte string
// whose size is above kLongReplyBytes; a size of exactly 1000 still gets the 1000 ms wait.
static const uint64_t kLongReplyWaitMS = 4000;
static const uint64_t kLongReplyBytes = 1000;

// Most data bytes after the command byte of a plain packet.
static const uint8_t kMaxPlainBytes = aPACKET_MAX_DATA - 1;

// Every send, receive and drop path checks this and answers aErrPacket: 0 and odd addresses are
// refused, so 2 passes while 0 and 3 fail.
static bool sBadModuleAddress(uint8_t address)
{
    return address == 0 || (address & 1);
}

// MatchMagic: an answer to the identify request carries no data bytes.
static bool MatchMagic(const aPacket* packet, void*)
{
    // Any valid empty packet from any address matches, and getModuleAddress reports the address of
    // whichever one comes first.
    return aVALIDPACKET(packet) && packet->length == 0;
}

// Reference for sCommandFilter; a count of 0 lets any valid packet match.
struct CommandMatch {
    const uint8_t* bytes;
    uint8_t count;
};

// sCommandFilter: the packet's first count data bytes are the match bytes.
static bool sCommandFilter(const aPacket* packet, void* ref)
{
    const CommandMatch* match = static_cast<const CommandMatch*>(ref);
    // Lengths above aPACKET_MAX_DATA are turned down before the compare, and a packet shorter than
    // the match bytes can never match.
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA || packet->length < match->count)
        return false;
    return memcmp(packet->data, match->bytes, match->count) == 0;
}

// Clears *address first, so every failure after the null check leaves it 0; aErrResource from the
// send is passed on, and any other send failure or a missing answer becomes aErrNotReady.
aErr Link::getModuleAddress(uint8_t* address)
{
    if (!address)
        return aErrParam;
    *address = 0;
    if (!isConnected())
        return aErrNotReady;
    const aErr err = sendIdentifyRequest();
    if (err == aErrResource)
        return aErrResource;
    if (err != aErrNone)
        return aErrNotReady;
    // The answer is taken off the queue and owned here, so it is destroyed once its address is
    // read.
    aPacket* answer = aLink_AwaitFirst(m_impl->linkID, MatchMagic, nullptr, kReplyWaitMS);
    if (!answer)
        return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* bytes)
{
    if (!isConnected())
        return aErrConnection;
    // kMaxPlainBytes leaves one data byte for the command; the checks run in order connection,
    // parameters, address, so a disconnected link reports aErrConnection even for bad arguments.
    if (length > kMaxPlainBytes || (length && !bytes))
        return aErrParam;
    if (sBadModuleAddress(address))
        return aErrPacket;
    // The command goes first and the caller's bytes follow; length 27 gives a 28-byte packet,
    // which the check above keeps within aPACKET_MAX_DATA.
    uint8_t data[aPACKET_MAX_DATA];
    data[0] = command;
    if (length)
        memcpy(data + 1, bytes, length);
    aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(length + 1), data);
    if (!packet)
        return aErrResource;
    // The local packet is destroyed here whatever the put returns.
    const aErr err = aLink_PutPacket(m_impl->linkID, packet);
    aPacket_Destroy(&packet);
    return err;
}

// The address is only validated; matching uses the first *count data bytes alone, and *count is
// both input (bytes to match) and output (reply length).
aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* count, uint8_t* buffer)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(address))
        return aErrPacket;
    // match may be null only when *count is 0; more than aPACKET_MAX_DATA bytes to match could
    // never be met.
    if (!count || !buffer || (*count && !match) || *count > aPACKET_MAX_DATA)
        return aErrParam;
    CommandMatch ref{match, *count};
    aPacket* reply = aLink_AwaitFirst(m_impl->linkID, sCommandFilter, &ref, kReplyWaitMS);
    if (!reply)
        return aErrTimeout;
    *count = reply->length;
    // buffer must hold the whole reply, up to aPACKET_MAX_DATA bytes, not only the matched part.
    memcpy(buffer, reply->data, reply->length);
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::sendIdentifyRequest()
{
    if (!isConnected())
        return aErrConnection;
    const uint8_t none = 0;
    // A zero-length packet to the magic address; &none only gives the create call a valid pointer.
    aPacket* request = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, &none);
    if (!request)
        return aErrResource;
    const aErr err = aLink_PutPacket(m_impl->linkID, request);
    aPacket_Destroy(&request);
    return err;
}

aErr Link::receivePacket(uint8_t address, aPacketFilter filter, void* ref, uint8_t* count, uint8_t* buffer,
                         uint64_t msTimeout)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(address))
        return aErrPacket;
    if (!filter || !count || !buffer)
        return aErrParam;
    // The caller's filter and timeout go straight to the engine; the reply copy is owned here and
    // destroyed after copying.
    aPacket* reply = aLink_AwaitFirst(m_impl->linkID, filter, ref, msTimeout);
    if (!reply)
        return aErrTimeout;
    *count = reply->length;
    memcpy(buffer, reply->data, reply->length);
    aPacket_Destroy(&reply);
    return aErrNone;
}

aErr Link::dropMatchingPackets(uint8_t address, aPacketFilter filter, void* ref, size_t* dropped)
{
    // Zeroed before any check, so every early error reports 0 dropped.
    if (dropped)
        *dropped = 0;
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(address))
        return aErrPacket;
    if (!filter)
        return aErrParam;
    // The engine's drain returns how many packets it removed.
    const size_t count = aLink_DrainPackets(m_impl->linkID, filter, ref);
    if (dropped)
        *dropped = count;
    return aErrNone;
}

// ---- UEI ----

// Queues one packet of the given data bytes to the module.
static aErr sPutData(aLinkRef linkID, uint8_t module, const uint8_t* data, uint8_t length)
{
    aPacket* packet = aPacket_CreateWithData(module, length, data);
    if (!packet)
        return aErrResource;
    const aErr err = aLink_PutPacket(linkID, packet);
    aPacket_Destroy(&packet);
    return err;
}

// Packets queued together: up to a pool buffer's worth (whole packets of the
// largest size), handed to the link in one put.
class PacketBatch {
public:
    // Fills the next slot in place; on failure the count stays unchanged, and sendUEI flushes as
    // soon as the batch is full, so add is never called on a full batch.
    aErr add(uint8_t module, const uint8_t* data, uint8_t length)
    {
        const aErr err = aPacket_Fill(&m_packets[m_count], module, length, data);
        if (err == aErrNone) {
            m_pointers[m_count] = &m_packets[m_count];
            m_count++;
        }
        return err;
    }
    bool full() const { return m_count == kCapacity; }
    aErr flush(aLinkRef linkID)
    {
        // The count is reset even when the put fails, leaving the batch empty for reuse.
        const aErr err = aLink_PutPackets(linkID, m_pointers, m_count);
        m_count = 0;
        return err;
    }

private:
    // How many packets of the largest size fit one pool buffer.
    static constexpr size_t kCapacity = aLINK_POOL_SIZE / aPACKET_MAX_SIZE;
    aPacket m_packets[kCapacity];
    const aPacket* m_pointers[kCapacity];
    size_t m_count = 0;
};

// Appends a single value by type; false for a type without a single value.
static bool sAppendValue(const uei& value, uint8_t* data, uint8_t* length)
{
    // Advances *length by the value's size: 0, 1, 2 or 4 bytes; after the 3-byte header an int
    // gives 7 data bytes, and byte strings return false.
    switch (value.type) {
    case UEI_TYPE_VOID:
        return true;
    case UEI_TYPE_BYTE:
        data[(*length)++] = value.v.byteVal;
        return true;
    case UEI_TYPE_SHORT:
        aUEI_StoreShort(data + *length, value.v.shortVal);
        *length = static_cast<uint8_t>(*length + 2);
        return true;
    case UEI_TYPE_INT:
        aUEI_StoreInt(data + *length, value.v.intVal);
        *length = static_cast<uint8_t>(*length + 4);
        return true;
    default:
        return false;
    }
}

aErr Link::sendUEI(const uei& value)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(value.module))
        return aErrPacket;
    // Command, option and index lead every packet; the remaining bytes start zeroed.
    uint8_t data[aPACKET_MAX_DATA] = {value.command, value.option, value.index};
    if (value.type != UEI_TYPE_BYTES) {
        uint8_t length = ueiHEADER_SIZE;
        if (!sAppendValue(value, data, &length))
            return aErrParam;
        return sPutData(m_impl->linkID, value.module, data, length);
    }
    const ueiBytes& bytes = value.v.bytes;
    if (bytes.size && !bytes.data)
        return aErrParam;
    // The parts are queued a pool buffer's worth at a time, so that a pooling
    // writer finds them together and sends them in one write.
    PacketBatch batch;
    uint64_t sent = 0;
    uint8_t counter = 0;
    // Each part is header, up to ueiBYTES_CHUNK data bytes, then a trailer with the continue flag
    // and the masked counter; an empty string still sends one part with chunk 0 and no continue
    // flag, and 2 × ueiBYTES_CHUNK + 1 bytes give three parts with counters 0, 1, 2, the last
    // without the flag.
    for (;;) {
        const uint64_t left = bytes.size - sent;
        const uint8_t chunk = static_cast<uint8_t>(left < ueiBYTES_CHUNK ? left : ueiBYTES_CHUNK);
        const bool more = sent + chunk < bytes.size;
        if (chunk)
            memcpy(data + ueiHEADER_SIZE, bytes.data + sent, chunk);
        data[ueiHEADER_SIZE + chunk] =
            static_cast<uint8_t>((more ? ueiBYTES_CONTINUE : 0) | (counter & ueiBYTES_SEQUENCE_MASK));
        counter++;
        sent += chunk;
        aErr err = batch.add(value.module, data, static_cast<uint8_t>(ueiHEADER_SIZE + chunk + 1));
        // Flushing on the last part or a full batch keeps the batch from overflowing and sends
        // everything by the end.
        if (err == aErrNone && (!more || batch.full()))
            err = batch.flush(m_impl->linkID);
        // Stops at the first failure; parts already flushed remain queued on the link.
        if (err != aErrNone || !more)
            return err;
    }
}

aErr Link::sendUEI(const uei& value, uint8_t subIndex)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(value.module))
        return aErrPacket;
    // The sub-index sits after the index, making the header one byte longer; sAppendValue turns
    // down byte strings and unknown types here.
    uint8_t data[aPACKET_MAX_DATA] = {value.command, value.option, value.index, subIndex};
    uint8_t length = ueiHEADER_SIZE + 1;
    if (!sAppendValue(value, data, &length))
        return aErrParam;
    return sPutData(m_impl->linkID, value.module, data, length);
}

// Takes the first reply the filter selects and reads it into the uei: as a
// part of a byte string when asked to, else as a single value.
static aErr sReceiveUEI(aLinkRef linkID, const ueiMatch& match, uei* value, aPacketFilter filter,
                        bool stringPart)
{
    // Picks the 4000 ms wait only for a byte string above kLongReplyBytes, judged by the size
    // already in *value.
    const uint64_t wait = value->type == UEI_TYPE_BYTES && value->v.bytes.size > kLongReplyBytes
                              ? kLongReplyWaitMS
                              : kReplyWaitMS;
    // The filter receives a local copy of the match as its reference.
    ueiMatch ref = match;
    aPacket* reply = aLink_AwaitFirst(linkID, filter, &ref, wait);
    if (!reply)
        return aErrTimeout;
    aErr err = aErrNone;
    // Only the filtered overload with a bytes uei takes a string part; otherwise the reply is read
    // as a single value and that read has no result to return.
    if (stringPart)
        err = ueiTakeBytes(reply, value);
    else
        ueiTakeValue(reply, value);
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* value)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(module))
        return aErrPacket;
    if (!value)
        return aErrParam;
    return sReceiveUEI(m_impl->linkID, ueiMatch{module, command, option, index, value}, value,
                       ueiDefaultFilter, false);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* value,
                      aPacketFilter filter)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(module))
        return aErrPacket;
    if (!value || !filter)
        return aErrParam;
    return sReceiveUEI(m_impl->linkID, ueiMatch{module, command, option, index, value}, value, filter,
                       value->type == UEI_TYPE_BYTES);
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index)
{
    if (!isConnected())
        return aErrConnection;
    if (sBadModuleAddress(module))
        return aErrPacket;
    // No uei is attached since nothing is read, and the drain count is not reported.
    ueiMatch match{module, command, option, index, nullptr};
    aLink_DrainPackets(m_impl->linkID, ueiDefaultFilter, &match);
    return aErrNone;
}

// ---- Stream value cache ----

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subIndex)
{
    // Module 2, command 0x10, option 1, index 3, sub-index 5 give 0x0502100103.
    return (static_cast<uint64_t>(subIndex) << 32) | (static_cast<uint64_t>(module) << 24) |
           (static_cast<uint64_t>(command) << 16) | (static_cast<uint64_t>(option) << 8) | index;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subIndex, uint32_t* value)
{
    if (!value)
        return aErrParam;
    // Without private state there is no cache, so nothing is found.
    if (!m_impl)
        return aErrNotFound;
    // The lock is needed because the reader thread's filter updates the map.
    std::lock_guard<std::mutex> guard(m_impl->streamMutex);
    auto entry = m_impl->streams.find(createStreamKey(module, command, option, index, subIndex));
    if (entry == m_impl->streams.end())
        return aErrNotFound;
    *value = entry->second.value;
    // The value is copied even when stale; clearing fresh makes a second read of the same value
    // return aErrStreamStale.
    if (!entry->second.fresh)
        return aErrStreamStale;
    entry->second.fresh = 0;
    return aErrNone;
}

}  // namespace Halvorn::Zentrel
