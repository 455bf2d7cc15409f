// Store slots and factory data of a Link: small request-reply exchanges that
// read and write blocks of bytes kept in the module.
#include <algorithm>
#include <cstring>

#include "Link.h"
#include "Link_impl.h"
#include "StoreReply.h"

namespace Halvorn::Zentrel {

namespace {

// Reply wait for every exchange here except opening a slot, which uses the longer kOpenReplyMS.
const uint64_t kReplyMS = 1000;
const uint64_t kOpenReplyMS = 3000;
const size_t kFactoryMaxLength = 0xFFFF;  // the closing request's 16-bit length

// Zero and odd module addresses are refused before anything is sent: 2 passes, while 0 and 3 fail.
// Callers turn this into aErrPacket.
bool sBadAddress(uint8_t module)
{
    return module == 0 || (module & 1);
}

struct Reply {
    uint8_t length = 0;
    uint8_t data[aPACKET_MAX_DATA] = {};
};

// One request (command byte, then length bytes) and its reply.
aErr sExchange(Link& link, uint8_t module, uint8_t command, const uint8_t* bytes, uint8_t length,
               aPacketFilter filter, void* match, uint64_t wait, Reply* reply)
{
    // The reply is awaited only after the send succeeded. The filter and match decide which
    // incoming packet counts as this request's reply.
    aErr err = link.sendPacket(module, command, length, bytes);
    if (err != aErrNone)
        return err;
    return link.receivePacket(module, filter, match, &reply->length, reply->data, wait);
}

// storeSlotSize and storeSlotCapacity differ only in sub. The match repeats the three request
// bytes, so slotReplyFilter takes only the reply to this question, and slotValueReply decodes it
// into *out.
aErr sSlotValue(Link& link, uint8_t sub, uint8_t module, uint8_t store, uint8_t slot, uint64_t* out)
{
    if (!link.isConnected())
        return aErrConnection;
    if (!out)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    const uint8_t request[] = {sub, store, slot};
    SlotMatch match{module, sub, store, slot};
    Reply reply;
    aErr err =
        sExchange(link, module, kSlotCommand, request, sizeof request, slotReplyFilter, &match, kReplyMS, &reply);
    return err != aErrNone ? err : slotValueReply(reply.data, reply.length, out);
}

// The handle of an opened slot; kSlotNoHandle when it could not be opened.
uint8_t sOpenSlot(Link& link, uint8_t module, uint8_t mode, uint8_t store, uint8_t slot)
{
    // Any failed exchange collapses into kSlotNoHandle, so callers report aErrMedia and the
    // exchange's own error code is lost.
    const uint8_t request[] = {mode, store, slot};
    SlotMatch match{module, mode, store, slot};
    Reply reply;
    aErr err = sExchange(link, module, kSlotCommand, request, sizeof request, slotReplyFilter, &match, kOpenReplyMS,
                         &reply);
    return err != aErrNone ? static_cast<uint8_t>(kSlotNoHandle) : slotOpenReply(reply.data, reply.length);
}

aErr sCloseSlot(Link& link, uint8_t module, uint8_t handle)
{
    // The handle stands in the store's place in the match, with 0 for the slot, tying the reply to
    // this handle.
    const uint8_t request[] = {kSlotClose, handle};
    SlotMatch match{module, kSlotClose, handle, 0};
    Reply reply;
    aErr err =
        sExchange(link, module, kSlotCommand, request, sizeof request, slotReplyFilter, &match, kReplyMS, &reply);
    return err != aErrNone ? err : slotCloseReply(reply.data, reply.length);
}

// The closing request of a factory data exchange: the total length.
aErr sCloseFactory(Link& link, uint8_t module, size_t total)
{
    // The total goes big-endian in two bytes: 300 becomes 0x01, 0x2C. Only the code bits of
    // kFactoryClose are matched.
    const uint8_t request[] = {kFactoryClose, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    FactoryMatch match{module, kFactoryClose & kFactoryCodeMask};
    Reply reply;
    aErr err = sExchange(link, module, kFactoryCommand, request, sizeof request, factoryReplyFilter, &match,
                         kReplyMS, &reply);
    return err != aErrNone ? err : factoryCloseReply(reply.data, reply.length);
}

}  // namespace

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size)
{
    return sSlotValue(*this, kSlotSize, module, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity)
{
    return sSlotValue(*this, kSlotCapacity, module, store, slot, capacity);
}

// The slot is opened for writing, then gets one write request per kSlotChunk bytes, then is
// closed. A length of 0 opens and closes without writing. Once the slot is open it is closed even
// after a failed write, and the write's error wins over the close's.
aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length)
{
    if (!isConnected())
        return aErrConnection;
    if (!bytes && length)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    const uint8_t handle = sOpenSlot(*this, module, kSlotOpenWrite, store, slot);
    if (handle == kSlotNoHandle)
        return aErrMedia;
    aErr err = aErrNone;
    for (size_t at = 0; at < length && err == aErrNone; at += kSlotChunk) {
        // The last chunk carries the remainder: length 2*kSlotChunk + 5 gives three requests, the
        // last with 5 data bytes.
        const uint8_t n = static_cast<uint8_t>(std::min<size_t>(kSlotChunk, length - at));
        uint8_t request[2 + kSlotChunk] = {kSlotWrite, handle};
        memcpy(request + 2, bytes + at, n);
        // An 8-bit wrapping sum of this chunk's data, handed to slotWriteReply with the reply.
        uint8_t sum = 0;
        for (uint8_t i = 0; i < n; i++)
            sum = static_cast<uint8_t>(sum + bytes[at + i]);
        SlotMatch match{module, kSlotWrite, handle, 0};
        Reply reply;
        err = sExchange(*this, module, kSlotCommand, request, static_cast<uint8_t>(2 + n), slotReplyFilter, &match,
                        kReplyMS, &reply);
        if (err == aErrNone)
            err = slotWriteReply(reply.data, reply.length, sum);
    }
    const aErr closed = sCloseSlot(*this, module, handle);
    return err != aErrNone ? err : closed;
}

// The slot size is asked first, which also rejects a bad address. Reading then continues until
// min(size, bufferLength) bytes are in buffer. *length holds the bytes read, also when an error is
// returned. A slot larger than the buffer still fills it and yields aErrOverrun: size 100 with
// bufferLength 64 reads 64 bytes.
aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                           size_t* length)
{
    if (!isConnected())
        return aErrConnection;
    if (!length || (!buffer && bufferLength))
        return aErrParam;
    *length = 0;
    uint64_t size = 0;
    aErr err = storeSlotSize(module, store, slot, &size);
    if (err != aErrNone)
        return err;
    const uint8_t handle = sOpenSlot(*this, module, kSlotOpenRead, store, slot);
    if (handle == kSlotNoHandle)
        return aErrMedia;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, bufferLength));
    size_t got = 0;
    while (got < count && err == aErrNone) {
        const uint8_t request[] = {kSlotRead, handle};
        SlotMatch match{module, kSlotRead, handle, 0};
        Reply reply;
        err = sExchange(*this, module, kSlotCommand, request, sizeof request, slotReplyFilter, &match, kReplyMS,
                        &reply);
        size_t taken = 0;
        if (err == aErrNone)
            err = slotReadReply(reply.data, reply.length, buffer + got, count - got, &taken);
        got += taken;
    }
    const aErr closed = sCloseSlot(*this, module, handle);
    *length = got;
    if (err != aErrNone)
        return err;
    if (closed != aErrNone)
        return closed;
    return size > bufferLength ? aErrOverrun : aErrNone;
}

// Only the first request carries kFactoryFirst. Each reply goes through factoryReadReply, which
// updates total and more, and the loop ends once more is false. The closing request with the total
// is sent even after a failure. *length is set only when both the read and the close succeed.
aErr Link::getFactoryData(uint8_t module, uint8_t code, uint8_t* buffer, size_t bufferLength, size_t* length)
{
    if (!isConnected())
        return aErrConnection;
    if (!length || (!buffer && bufferLength) || code > kFactoryCodeMask)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    *length = 0;
    // Capped so the total in the closing request fits its two bytes.
    const size_t capacity = std::min(bufferLength, kFactoryMaxLength);
    size_t total = 0;
    aErr err = aErrNone;
    for (bool first = true, more = true; more && err == aErrNone; first = false) {
        const uint8_t request = static_cast<uint8_t>(code | (first ? kFactoryFirst : 0));
        FactoryMatch match{module, code};
        Reply reply;
        err = sExchange(*this, module, kFactoryCommand, &request, 1, factoryReplyFilter, &match, kReplyMS, &reply);
        if (err == aErrNone)
            err = factoryReadReply(reply.data, reply.length, buffer, capacity, &total, &more);
    }
    // The module's read ends with the closing request in any case.
    const aErr closed = sCloseFactory(*this, module, total);
    if (err != aErrNone)
        return err;
    if (closed == aErrNone)
        *length = total;
    return closed;
}

// The do-while sends at least one request, so length 0 still sends the code byte with no data.
// Length kFactoryWriteChunk + 1 takes two requests, and only the first is flagged kFactoryFirst.
// The close always follows with the full length, even after a failed write.
aErr Link::setFactoryData(uint8_t module, uint8_t code, const uint8_t* bytes, size_t length)
{
    if (!isConnected())
        return aErrConnection;
    if ((!bytes && length) || code > kFactoryCodeMask)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    if (length > kFactoryMaxLength)
        return aErrSize;
    aErr err = aErrNone;
    size_t at = 0;
    bool first = true;
    do {
        const uint8_t n = static_cast<uint8_t>(std::min<size_t>(kFactoryWriteChunk, length - at));
        uint8_t request[1 + kFactoryWriteChunk] = {
            static_cast<uint8_t>(code | kFactoryWrite | (first ? kFactoryFirst : 0))};
        if (n)
            memcpy(request + 1, bytes + at, n);
        FactoryMatch match{module, code};
        Reply reply;
        err = sExchange(*this, module, kFactoryCommand, request, static_cast<uint8_t>(1 + n), factoryReplyFilter,
                        &match, kReplyMS, &reply);
        if (err == aErrNone)
            err = factoryWriteReply(reply.data, reply.length);
        at += n;
        first = false;
    } while (at < length && err == aErrNone);
    const aErr closed = sCloseFactory(*this, module, length);
    return err != aErrNone ? err : closed;
}

}  // namespace Halvorn::Zentrel
