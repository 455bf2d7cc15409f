/*
 * Implements the entity base on top of the module's Link. Each exchange first resolves the link
 * through the module bound by init, then sends a request and waits for the reply matched by module
 * address, command, option and index. Reads try the link's stream cache before a get exchange.
 * Writes and actions all go through setExchange, which sends a set request and waits for its
 * acknowledgement. The private impl holds the binding, so an entity that was never bound, or whose
 * impl failed to allocate, answers aErrResource.
 */
#include "Entity.h"

#include <new>

#include "Link.h"
#include "Module.h"
#include "UEIFilter.h"

namespace Halvorn::Zentrel {

// The binding of one entity: the module it talks through, its entity class (command) and its
// instance (index); both stay 0 until init.
struct EntityClass::impl {
    EntityClass* owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    // The back-pointer to the owning entity is fixed at construction; only init changes the other
    // fields.
    explicit impl(EntityClass* entity) : owner(entity) {}

    // The module's link, or null when there is no module or link.
    Link* link() const { return module ? module->getLink() : nullptr; }
    // Dereferences module without a check; every caller first gets a non-null link(), which can
    // only happen when module is set.
    uint8_t address() const { return module->getModuleAddress(); }
};

// With std::nothrow a failed allocation leaves m_impl null instead of throwing; every method
// checks for that and then returns aErrResource, 0 or does nothing.
EntityClass::EntityClass() : m_impl(new (std::nothrow) impl(this)) {}

EntityClass::~EntityClass() = default;

// May be called again to rebind the entity; nothing is sent.
void EntityClass::init(Module* module, uint8_t command, uint8_t index)
{
    if (!m_impl)
        return;
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const
{
    // An entity without impl reports index 0.
    return m_impl ? m_impl->index : 0;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* bytes)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // A plain packet to the bound module's address, outside the UEI option scheme.
    return link->sendPacket(m_impl->address(), command, length, bytes);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* count, uint8_t* buffer)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // The module address is passed through with the match bytes; the matching itself is the
    // link's.
    return link->receivePacket(m_impl->address(), match, count, buffer);
}

// The uei header of a request to this entity.
static uei sRequest(uint8_t module, uint8_t command, uint8_t option, uint8_t index)
{
    uei request{};
    request.module = module;
    request.command = command;
    request.option = option;
    // The request bit in the index marks the packet as a request, so it is not matched as the
    // module's answer.
    request.index = static_cast<uint8_t>(index | ueiINDEX_REQUEST);
    // Type void: the header carries no value unless the caller adds one afterwards.
    request.type = UEI_TYPE_VOID;
    return request;
}

// The module's error code of an error reply read by receiveUEI.
static aErr sReplyError(const uei& reply)
{
    // An error reply carries the module's error code in its byte value.
    return static_cast<aErr>(reply.v.byteVal);
}

aErr EntityClass::getValue(uint8_t option, const uei& request, uei& reply, bool* cached)
{
    *cached = false;
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // Options and indexes must fit their masks, because request bits are ORed into these same
    // bytes.
    if (option > ueiOPTION_MASK || m_impl->index > ueiINDEX_MASK)
        return aErrParam;
    const uint8_t module = m_impl->address();
    // A byte-typed request carries the sub-index; any other type means sub-index 0.
    const uint8_t subIndex = request.type == UEI_TYPE_BYTE ? request.v.byteVal : 0;
    uint32_t value = 0;
    // Stream cache first. A hit, fresh or stale, always comes back as a 32-bit INT with cached
    // set, so callers know no width check applies.
    aErr err = link->getStreamValue(module, m_impl->command, option, m_impl->index, subIndex, &value);
    if (err == aErrNone || err == aErrStreamStale) {
        reply.v.intVal = value;
        reply.type = UEI_TYPE_INT;
        *cached = true;
        return err;
    }
    // A cache miss becomes a get request; the GET bit goes into the option byte.
    uei get = sRequest(module, m_impl->command, static_cast<uint8_t>(option | ueiOPTION_GET), m_impl->index);
    // The sub-index travels as the request's byte payload.
    if (request.type == UEI_TYPE_BYTE) {
        get.type = UEI_TYPE_BYTE;
        get.v.byteVal = subIndex;
    }
    err = link->sendUEI(get);
    if (err != aErrNone)
        return err;
    // The answer's header is filled in before the wait, so receiveUEI knows which module, command,
    // option and index to match.
    uei answer{};
    answer.module = module;
    answer.command = m_impl->command;
    answer.option = option;
    answer.index = m_impl->index;
    answer.type = UEI_TYPE_VOID;
    err = link->receiveUEI(module, m_impl->command, option, m_impl->index, &answer);
    if (err != aErrNone)
        return err;
    // The error bit in the answer's index turns the reply into the module's own error code.
    if (answer.index & ueiINDEX_ERROR)
        return sReplyError(answer);
    // Only the value and type are copied; the header fields of the caller's reply stay as they
    // were.
    reply.v = answer.v;
    reply.type = answer.type;
    return aErrNone;
}

aErr EntityClass::getUEI(uint8_t option, uei& value)
{
    // reply starts as a copy of the request, so its header fields come from the caller's uei.
    uei reply = value;
    bool cached = false;
    const aErr err = getValue(option, value, reply, &cached);
    // The caller's uei changes only on success or a stale cache hit; after any other error it is
    // left untouched.
    if (err == aErrNone || err == aErrStreamStale) {
        value.v = reply.v;
        value.type = reply.type;
    }
    return err;
}

aErr EntityClass::getTyped(uint8_t option, bool hasSubIndex, uint8_t subIndex, uint8_t type,
                           uint32_t* out)
{
    uei request{};
    request.type = hasSubIndex ? UEI_TYPE_BYTE : UEI_TYPE_VOID;
    request.v.byteVal = subIndex;
    uei reply{};
    bool cached = false;
    const aErr err = getValue(option, request, reply, &cached);
    if (err != aErrNone && err != aErrStreamStale)
        return err;
    // Cached values are always 32-bit and skip the width check below; getNarrowed then cuts them
    // to the caller's width.
    if (cached) {
        *out = reply.v.intVal;
        return err;
    }
    // A reply of another width carries no value of this type.
    if (reply.type != type)
        return aErrSize;
    // Widens the value from the member that matches the reply's type. Any type other than byte or
    // short reads intVal.
    switch (type) {
    case UEI_TYPE_BYTE:
        *out = reply.v.byteVal;
        break;
    case UEI_TYPE_SHORT:
        *out = reply.v.shortVal;
        break;
    default:
        *out = reply.v.intVal;
        break;
    }
    return err;
}

template <typename T>
aErr EntityClass::getNarrowed(uint8_t option, bool hasSubIndex, uint8_t subIndex, uint8_t type, T* out)
{
    if (!out)
        return aErrParam;
    uint32_t value = 0;
    const aErr err = getTyped(option, hasSubIndex, subIndex, type, &value);
    // Narrowing truncates: a 32-bit value of 0x1234 read through getUEI8 gives 0x34.
    if (err == aErrNone || err == aErrStreamStale)
        *out = static_cast<T>(value);
    return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* out)
{
    return getNarrowed(option, false, 0, UEI_TYPE_BYTE, out);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subIndex, uint8_t* out)
{
    return getNarrowed(option, true, subIndex, UEI_TYPE_BYTE, out);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* out)
{
    return getNarrowed(option, false, 0, UEI_TYPE_SHORT, out);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subIndex, uint16_t* out)
{
    return getNarrowed(option, true, subIndex, UEI_TYPE_SHORT, out);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* out)
{
    return getNarrowed(option, false, 0, UEI_TYPE_INT, out);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subIndex, uint32_t* out)
{
    return getNarrowed(option, true, subIndex, UEI_TYPE_INT, out);
}

aErr EntityClass::setExchange(uint8_t option, bool hasSubIndex, uint8_t subIndex, const uei& value)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    if (option > ueiOPTION_MASK || m_impl->index > ueiINDEX_MASK)
        return aErrParam;
    const uint8_t module = m_impl->address();
    // The copy keeps the caller's value and type; the header fields are then overwritten with
    // those of a set request.
    uei set = value;
    const uei header = sRequest(module, m_impl->command, static_cast<uint8_t>(option | ueiOPTION_SET), m_impl->index);
    set.module = header.module;
    set.command = header.command;
    set.option = header.option;
    set.index = header.index;
    // The sub-index overload hands the sub-index to the link's sendUEI separately from the value.
    aErr err = hasSubIndex ? link->sendUEI(set, subIndex) : link->sendUEI(set);
    if (err != aErrNone)
        return err;
    // The acknowledgement carries both request bits; the wait follows the
    // size of what was sent.
    uei ack = set;
    // The acknowledgement is matched on the option with the ACK bit set.
    const uint8_t ackOption = static_cast<uint8_t>(option | ueiOPTION_ACK);
    ack.option = ackOption;
    // The index of the expected acknowledgement is the plain index, without the request bit that
    // was sent.
    ack.index = m_impl->index;
    err = link->receiveUEI(module, m_impl->command, ackOption, m_impl->index, &ack);
    if (err != aErrNone)
        return err;
    if (ack.index & ueiINDEX_ERROR)
        return sReplyError(ack);
    return aErrNone;
}

aErr EntityClass::setUEI(uint8_t option, const uei& value)
{
    return setExchange(option, false, 0, value);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subIndex, const uei& value)
{
    return setExchange(option, true, subIndex, value);
}

aErr EntityClass::callUEI(uint8_t option)
{
    // An action is a set whose value has type void, so only the header is sent.
    uei value{};
    value.type = UEI_TYPE_VOID;
    return setExchange(option, false, 0, value);
}

// Builds a value uei of the given type. Byte and short truncate, e.g. 0x1234 as a byte becomes
// 0x34; any other type keeps all 32 bits in intVal.
static uei sValue(uint8_t type, uint32_t value)
{
    uei out{};
    out.type = type;
    switch (type) {
    case UEI_TYPE_BYTE:
        out.v.byteVal = static_cast<uint8_t>(value);
        break;
    case UEI_TYPE_SHORT:
        out.v.shortVal = static_cast<uint16_t>(value);
        break;
    default:
        out.v.intVal = value;
        break;
    }
    return out;
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value)
{
    return setExchange(option, false, 0, sValue(UEI_TYPE_BYTE, value));
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subIndex, uint8_t value)
{
    return setExchange(option, true, subIndex, sValue(UEI_TYPE_BYTE, value));
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value)
{
    return setExchange(option, false, 0, sValue(UEI_TYPE_SHORT, value));
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subIndex, uint16_t value)
{
    return setExchange(option, true, subIndex, sValue(UEI_TYPE_SHORT, value));
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value)
{
    return setExchange(option, false, 0, sValue(UEI_TYPE_INT, value));
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subIndex, uint32_t value)
{
    return setExchange(option, true, subIndex, sValue(UEI_TYPE_INT, value));
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* bytes, uint64_t length)
{
    // A null pointer with length 0 is allowed and sends an empty byte string.
    if (!bytes && length)
        return aErrParam;
    uei value{};
    value.type = UEI_TYPE_BYTES;
    value.v.bytes.data = const_cast<uint8_t*>(bytes);  // only read when sending
    value.v.bytes.size = length;
    return setExchange(option, false, 0, value);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity, uint64_t* count)
{
    // These are checked before *count is written, so a null count is never touched.
    if (!buffer || !count || capacity == 0)
        return aErrParam;
    *count = 0;
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    if (option > ueiOPTION_MASK || m_impl->index > ueiINDEX_MASK)
        return aErrParam;
    const uint8_t module = m_impl->address();
    const uint8_t command = m_impl->command;
    const uint8_t index = m_impl->index;
    // Parts of an earlier answer that were left over (a repeated or late
    // part) would otherwise be taken as the start of this one.
    aErr err = link->dropMatchingUEIPackets(module, command, option, index);
    if (err != aErrNone)
        return err;
    // Sent only after the drain, so any part received from here on belongs to this request.
    err = link->sendUEI(sRequest(module, command, static_cast<uint8_t>(option | ueiOPTION_GET), index));
    if (err != aErrNone)
        return err;
    // The descriptor that receiveUEI fills, part after part: it points at the caller's buffer and
    // capacity and carries count as the running total.
    uei string{};
    string.module = module;
    string.command = command;
    string.option = option;
    string.index = index;
    string.type = UEI_TYPE_BYTES;
    string.v.bytes.data = buffer;
    string.v.bytes.size = capacity;
    string.v.bytes.count = count;
    // One iteration per part. For example, parts of 24, 24 and 10 bytes, the last one without
    // more, leave *count at 58.
    for (;;) {
        const uint64_t before = *count;
        err = link->receiveUEI(module, command, option, index, &string, ueiBytesFilter);
        if (err != aErrNone)
            return err;
        if (!string.v.bytes.more)
            return aErrNone;
        // A part that announces more but carries nothing would never end.
        if (*count == before)
            return aErrPacket;
    }
}

aErr EntityClass::getUEIBytesCheck(uint64_t* count, uint64_t elementSize)
{
    if (!count || elementSize == 0)
        return aErrParam;
    // For a count of 10 and an element size of 4, the remainder is 2, so the call returns 1 and
    // *count stays 10; a count of 12 becomes 3.
    if (*count % elementSize)
        return static_cast<aErr>(1);
    *count /= elementSize;
    return aErrNone;
}

aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* out, uint32_t unused)
{
    (void)unused;
    if (!out)
        return aErrParam;
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // Only the index is preset. Nothing is sent; the call only waits for a packet the module sends
    // on its own.
    uei value{};
    value.index = m_impl->index;
    value.type = UEI_TYPE_VOID;
    const aErr err = link->receiveUEI(m_impl->address(), m_impl->command, option, m_impl->index, &value);
    if (err != aErrNone)
        return err;
    if (value.index & ueiINDEX_ERROR)
        return sReplyError(value);
    // Only a 32-bit value is accepted; any other type yields aErrSize and *out is not written.
    if (value.type != UEI_TYPE_INT)
        return aErrSize;
    *out = value.v.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // Drops packets matched by module, command, option and index that are already queued, as
    // getUEIBytes does before its request.
    return link->dropMatchingUEIPackets(m_impl->address(), m_impl->command, option, m_impl->index);
}

// ---- streams ----

aErr EntityClass::setStreamEnabled(uint8_t enable)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // Option 0xFF addresses every option of this entity at once.
    return link->enableStream(m_impl->address(), m_impl->command, 0xFF, m_impl->index, enable != 0);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* ref)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // The callback is moved into the link, which runs it on its own thread.
    return link->registerStreamCallback(m_impl->address(), m_impl->command, option, m_impl->index, enable,
                                        std::move(callback), ref);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    Link* link = m_impl ? m_impl->link() : nullptr;
    if (!link)
        return aErrResource;
    // 0xFF for both option and sub-index asks for every cached entry of this entity.
    return link->getStreamStatus(m_impl->address(), m_impl->command, 0xFF, m_impl->index, 0xFF, entries, capacity,
                                 count);
}

}  // namespace Halvorn::Zentrel
