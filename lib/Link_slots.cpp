// Store slots and factory data of a Link: small request-reply exchanges that
// read and write blocks of bytes kept in the module.
#include <algorithm>
#include <cstring>

#include "Link.h"
#include "Link_impl.h"

namespace Halvorn::Zentrel {

namespace {

// Store slots: command 0x04 and its sub-commands; bit 7 of a reply's
// sub-command marks an error.
const uint8_t kSlotCommand = 0x04;
const uint8_t kSlotCapacity = 1;
const uint8_t kSlotSize = 2;
const uint8_t kSlotOpenRead = 3;
const uint8_t kSlotOpenWrite = 4;
const uint8_t kSlotRead = 6;
const uint8_t kSlotWrite = 7;
const uint8_t kSlotClose = 8;
const uint8_t kSlotChunk = 25;
const uint8_t kNoHandle = 255;

// Factory data: command 0x5E; code bit 6 the first request, bit 4 a write,
// 0x20 the closing length request; bit 7 of a reply's code marks an error.
const uint8_t kFactoryCommand = 0x5E;
const uint8_t kFactoryFirst = 0x40;
const uint8_t kFactoryWrite = 0x10;
const uint8_t kFactoryClose = 0x20;
const uint8_t kFactoryCodeMask = 0x0F;
const uint8_t kFactoryWriteChunk = 26;
const uint8_t kFullReply = aPACKET_MAX_DATA;

const uint8_t kErrorBit = 0x80;
const uint64_t kReplyMS = 1000;
const uint64_t kOpenReplyMS = 3000;

bool sBadAddress(uint8_t module)
{
    return module == 0 || (module & 1);
}

// The module's error code in an error reply; one naming no error is still
// an error.
aErr sModuleError(uint8_t code)
{
    return code == aErrNone ? aErrUnknown : static_cast<aErr>(code);
}

struct SlotMatch {
    uint8_t module;
    uint8_t sub;  // the request's sub-command
    uint8_t b2;   // store (1-4) or handle (5-8)
    uint8_t b3;   // slot (1-4)
};

// A reply to a store slot request: more than 3 data bytes, the command, the
// request's sub-command with or without the error bit, and its store and
// slot (or its handle).
bool sSlotFilter(const aPacket* packet, void* ref)
{
    const SlotMatch* m = static_cast<const SlotMatch*>(ref);
    if (!aVALIDPACKET(packet) || packet->length > aPACKET_MAX_DATA || packet->length <= 3 ||
        packet->address != m->module || packet->data[0] != kSlotCommand ||
        (packet->data[1] & ~kErrorBit) != m->sub)
        return false;
    if (m->sub <= kSlotOpenWrite)
        return packet->data[2] == m->b2 && packet->data[3] == m->b3;
    return packet->data[2] == m->b2;
}

struct FactoryMatch {
    uint8_t module;
    uint8_t code;  // low 4 bits of the request's code
};

// A reply to a factory data request: at least 2 data bytes, the command and
// the request's code (low 4 bits) with or without the error bit.
bool sFactoryFilter(const aPacket* packet, void* ref)
{
    const FactoryMatch* m = static_cast<const FactoryMatch*>(ref);
    return aVALIDPACKET(packet) && packet->length <= aPACKET_MAX_DATA && packet->length >= 2 &&
           packet->address == m->module && packet->data[0] == kFactoryCommand &&
           (packet->data[1] & ~kErrorBit) == m->code;
}

struct Reply {
    uint8_t length = 0;
    uint8_t data[aPACKET_MAX_DATA] = {};
    bool error() const { return data[1] & kErrorBit; }
};

// One request (command byte, then length bytes) and its reply.
aErr sExchange(Link& link, uint8_t module, uint8_t command, const uint8_t* bytes, uint8_t length,
               aPacketFilter filter, void* match, uint64_t wait, Reply* reply)
{
    aErr err = link.sendPacket(module, command, length, bytes);
    if (err != aErrNone)
        return err;
    return link.receivePacket(module, filter, match, &reply->length, reply->data, wait);
}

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
    aErr err = sExchange(link, module, kSlotCommand, request, sizeof request, sSlotFilter, &match, kReplyMS, &reply);
    if (err != aErrNone)
        return err;
    if (reply.error())
        return reply.length > 4 ? sModuleError(reply.data[4]) : aErrUnknown;
    if (reply.length != 6)
        return aErrUnknown;
    *out = aUEI_RetrieveShort(reply.data + 4);
    return aErrNone;
}

// The handle of an opened slot; kNoHandle when it could not be opened.
uint8_t sOpenSlot(Link& link, uint8_t module, uint8_t mode, uint8_t store, uint8_t slot)
{
    const uint8_t request[] = {mode, store, slot};
    SlotMatch match{module, mode, store, slot};
    Reply reply;
    aErr err =
        sExchange(link, module, kSlotCommand, request, sizeof request, sSlotFilter, &match, kOpenReplyMS, &reply);
    if (err != aErrNone || reply.error() || reply.length < 5)
        return kNoHandle;
    return reply.data[4];
}

aErr sCloseSlot(Link& link, uint8_t module, uint8_t handle)
{
    const uint8_t request[] = {kSlotClose, handle};
    SlotMatch match{module, kSlotClose, handle, 0};
    Reply reply;
    aErr err = sExchange(link, module, kSlotCommand, request, sizeof request, sSlotFilter, &match, kReplyMS, &reply);
    if (err != aErrNone)
        return err;
    if (reply.length != 4)
        return aErrIO;
    return reply.error() ? sModuleError(reply.data[3]) : aErrNone;
}

// The closing request of a factory data exchange: the total length.
aErr sCloseFactory(Link& link, uint8_t module, size_t total)
{
    const uint8_t request[] = {kFactoryClose, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    FactoryMatch match{module, kFactoryClose & kFactoryCodeMask};
    Reply reply;
    aErr err =
        sExchange(link, module, kFactoryCommand, request, sizeof request, sFactoryFilter, &match, kReplyMS, &reply);
    if (err != aErrNone)
        return err;
    if (reply.error())
        return reply.length == 3 ? sModuleError(reply.data[2]) : aErrUnknown;
    return aErrNone;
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

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length)
{
    if (!isConnected())
        return aErrConnection;
    if (!bytes && length)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    const uint8_t handle = sOpenSlot(*this, module, kSlotOpenWrite, store, slot);
    if (handle == kNoHandle)
        return aErrMedia;
    aErr err = aErrNone;
    for (size_t at = 0; at < length && err == aErrNone; at += kSlotChunk) {
        const uint8_t n = static_cast<uint8_t>(std::min<size_t>(kSlotChunk, length - at));
        uint8_t request[2 + kSlotChunk] = {kSlotWrite, handle};
        memcpy(request + 2, bytes + at, n);
        uint8_t sum = 0;
        for (uint8_t i = 0; i < n; i++)
            sum = static_cast<uint8_t>(sum + bytes[at + i]);
        SlotMatch match{module, kSlotWrite, handle, 0};
        Reply reply;
        err = sExchange(*this, module, kSlotCommand, request, static_cast<uint8_t>(2 + n), sSlotFilter, &match,
                        kReplyMS, &reply);
        if (err != aErrNone || reply.length != 4)
            continue;  // a reply of another length counts as accepted
        if (reply.error())
            err = sModuleError(reply.data[3]);
        else if (reply.data[3] != sum)
            err = aErrIO;
    }
    const aErr closed = sCloseSlot(*this, module, handle);
    return err != aErrNone ? err : closed;
}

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
    if (handle == kNoHandle)
        return aErrMedia;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(size, bufferLength));
    size_t got = 0;
    while (got < count) {
        const uint8_t request[] = {kSlotRead, handle};
        SlotMatch match{module, kSlotRead, handle, 0};
        Reply reply;
        err = sExchange(*this, module, kSlotCommand, request, sizeof request, sSlotFilter, &match, kReplyMS, &reply);
        if (err != aErrNone)
            break;
        if (reply.error()) {
            err = sModuleError(reply.data[3]);
            break;
        }
        if (reply.length <= 3) {
            err = aErrUnknown;
            break;
        }
        const size_t n = std::min<size_t>(reply.length - 3u, count - got);
        memcpy(buffer + got, reply.data + 3, n);
        got += n;
    }
    const aErr closed = sCloseSlot(*this, module, handle);
    *length = got;
    if (err != aErrNone)
        return err;
    if (closed != aErrNone)
        return closed;
    return size > bufferLength ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t module, uint8_t code, uint8_t* buffer, size_t bufferLength, size_t* length)
{
    if (!isConnected())
        return aErrConnection;
    if (!length || (!buffer && bufferLength) || code > kFactoryCodeMask)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    *length = 0;
    size_t total = 0;
    aErr err = aErrNone;
    for (bool first = true;; first = false) {
        const uint8_t request = static_cast<uint8_t>(code | (first ? kFactoryFirst : 0));
        FactoryMatch match{module, code};
        Reply reply;
        err = sExchange(*this, module, kFactoryCommand, &request, 1, sFactoryFilter, &match, kReplyMS, &reply);
        if (err != aErrNone)
            break;
        if (reply.error()) {
            err = reply.length > 2 ? sModuleError(reply.data[2]) : aErrUnknown;
            break;
        }
        const size_t payload = reply.length - 2u;
        if (total + payload > bufferLength || total + payload > 0xFFFF) {
            err = aErrOverrun;
            break;
        }
        memcpy(buffer + total, reply.data + 2, payload);
        total += payload;
        if (reply.length < kFullReply)
            break;
    }
    // The module's read ends with the closing request in any case.
    const aErr closed = sCloseFactory(*this, module, total);
    if (err != aErrNone)
        return err;
    if (closed == aErrNone)
        *length = total;
    return closed;
}

aErr Link::setFactoryData(uint8_t module, uint8_t code, const uint8_t* bytes, size_t length)
{
    if (!isConnected())
        return aErrConnection;
    if ((!bytes && length) || code > kFactoryCodeMask)
        return aErrParam;
    if (sBadAddress(module))
        return aErrPacket;
    if (length > 0xFFFF)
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
        err = sExchange(*this, module, kFactoryCommand, request, static_cast<uint8_t>(1 + n), sFactoryFilter, &match,
                        kReplyMS, &reply);
        if (err == aErrNone && reply.error())
            err = reply.length > 2 ? sModuleError(reply.data[2]) : aErrUnknown;
        else if (err == aErrNone && reply.length != 2)
            err = aErrSize;
        at += n;
        first = false;
    } while (at < length && err == aErrNone);
    const aErr closed = sCloseFactory(*this, module, length);
    return err != aErrNone ? err : closed;
}

}  // namespace Halvorn::Zentrel
