// Stream subscriptions of a Link: the reader thread's filter that takes every
// stream packet, the value cache, the callback queue and its worker thread,
// and the stream packet decoding helpers.
#include <chrono>
#include <new>
#include <system_error>

#include "Link.h"
#include "Link_impl.h"

namespace Halvorn::Zentrel {

namespace {

// Stream control: a UEI of this command, option 0x81 enable, 0x82 disable,
// 0x41 query, always with the request index.
const uint8_t kStreamCommand = 0x5D;
const uint8_t kStreamEnable = 0x81;
const uint8_t kStreamDisable = 0x82;
const uint8_t kStreamQuery = 0x41;
// 0xFF in a filter argument matches any value. registerStreamCallback stores its keys with this as
// the sub-index.
const uint8_t kAnyElement = 0xFF;

// Wildcard masks over a stream key: every combination of 0xFF in the index,
// option, command and sub-index fields (never the module address).
const uint64_t kWildcardMasks[] = {
    0xFFull,         0xFF00ull,       0xFFFFull,       0xFF0000ull,     0xFF00FFull,
    0xFFFF00ull,     0xFFFFFFull,     0xFF00000000ull, 0xFF000000FFull, 0xFF0000FF00ull,
    0xFF0000FFFFull, 0xFF00FF0000ull, 0xFF00FF00FFull, 0xFF00FFFF00ull, 0xFF00FFFFFFull,
};

// Data bytes of a sample of each kind (index = kind); 0 for kinds that have
// no samples.
const uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

const std::chrono::milliseconds kWorkerPause(1);

// Only the wanted argument acts as a wildcard: a stored 0xFF equals only a wanted 0xFF. So a
// concrete subIndex of 3 does not match an entry registered with any sub-index.
bool sElementMatches(uint64_t key, Link::STREAM_KEY element, uint8_t wanted)
{
    return wanted == kAnyElement || Link::getStreamKeyElement(key, element) == wanted;
}

bool sKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex)
{
    return sElementMatches(key, Link::STREAM_KEY_MODULE_ADDRESS, module) &&
           sElementMatches(key, Link::STREAM_KEY_COMMAND, command) &&
           sElementMatches(key, Link::STREAM_KEY_OPTION, option) &&
           sElementMatches(key, Link::STREAM_KEY_INDEX, index) &&
           sElementMatches(key, Link::STREAM_KEY_SUBINDEX, subIndex);
}

// False when any element from STREAM_KEY_MODULE_ADDRESS through STREAM_KEY_SUBINDEX is 0xFF. This
// separates values cached for real packets from wildcard subscriptions.
bool sConcreteKey(uint64_t key)
{
    for (uint8_t e = Link::STREAM_KEY_MODULE_ADDRESS; e <= Link::STREAM_KEY_SUBINDEX; e++)
        if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) == kAnyElement)
            return false;
    return true;
}

// The module's answer to a stream control request: its error code, or
// aErrNone with the reply in *reply.
aErr sStreamExchange(Link& link, uint8_t module, uint8_t option, const uei& request, uei* reply)
{
    aErr err = link.sendUEI(request);
    if (err != aErrNone)
        return err;
    *reply = uei{};
    err = link.receiveUEI(module, kStreamCommand, option, 0, reply);
    if (err != aErrNone)
        return err;
    // An error reply carries its code in the byte value. A zero code becomes aErrUnknown, so an
    // error reply never reads as success.
    if (reply->index & ueiINDEX_ERROR)
        return reply->v.byteVal != aErrNone ? static_cast<aErr>(reply->v.byteVal) : aErrUnknown;
    return aErrNone;
}

}  // namespace

// ---- the filter, the queue and the worker ----

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet)
{
    // This runs on the reader thread with streamMutex held, as the queue's only producer. Entries
    // without a callback, such as cached values, queue nothing. A failed packet copy or a full
    // queue counts as a dropped callback instead of blocking the reader.
    if (!entry.callback)
        return;
    asyncPacket item;
    item.packet.reset(aPacket_Copy(packet));
    if (!item.packet) {
        droppedCallbacks.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    item.callback = entry.callback;
    item.ref = entry.callbackRef;
    if (!callbackQueue.push(item))
        droppedCallbacks.fetch_add(1, std::memory_order_relaxed);  // item and its copy go here
}

// Runs on the link's reader thread for each incoming packet, with the impl as ref. Non-stream
// packets return false.
bool Link::impl::linkStreamFilter(const aPacket* packet, void* ref)
{
    impl* self = static_cast<impl*>(ref);
    const STREAM_PACKET kind = getStreamPacketType(packet);
    if (kind == STREAM_PACKET_NONE || !self)
        return false;
    const uint8_t subIndex = isSubindexType(kind) ? packet->data[4] : 0;
    // The packet's own key, with sub-index 0 for kinds that carry none.
    const uint64_t key = createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                                         packet->data[2] & ueiINDEX_MASK, subIndex);
    uint32_t value = 0;
    // Only a well-formed sample refreshes cached values; other stream packets still reach
    // callbacks.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> guard(self->streamMutex);
    auto exact = self->streams.find(key);
    if (exact != self->streams.end()) {
        self->queueAsyncCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = 1;
        }
    }
    bool wildcard = false;
    // Each mask sets some fields to 0xFF, finding subscriptions registered with wildcards there. A
    // registerStreamCallback key has sub-index 0xFF, so a packet from module 2, command 0x10,
    // option 1, index 0, sub-index 0 is found through the 0xFF00000000 mask. Each matching
    // subscription queues its own callback.
    for (uint64_t mask : kWildcardMasks) {
        auto entry = self->streams.find(key | mask);
        if (entry == self->streams.end())
            continue;
        wildcard = true;
        self->queueAsyncCallback(entry->second, packet);
    }
    // The first sample of a key seen only through a wildcard creates a cache entry without a
    // callback. Later packets of that key hit it as the exact entry and only refresh its value.
    if (exact == self->streams.end() && wildcard && sample) {
        StreamEntry cached;
        cached.key = key;
        cached.fresh = 1;
        cached.value = value;
        self->streams.emplace(key, std::move(cached));
    }
    // Every stream packet stops here, subscribed or not.
    return true;
}

// The queue's only consumer. Every pause it drains the queue and calls each callback outside
// streamMutex, until the end signal is set.
void Link::impl::asyncWork(std::shared_future<void> end)
{
    asyncPacket item;
    while (end.wait_for(kWorkerPause) != std::future_status::ready) {
        while (callbackQueue.pop(item)) {
            item.callback(item.packet.get(), item.ref);
            item = asyncPacket();
        }
    }
}

// On, it installs linkStreamFilter and starts the worker once; a repeat call reinstalls the filter
// and keeps the worker. A failed thread start turns everything off and returns aErrResource. Off,
// it clears every subscription and cached value and stops the worker. Without a link ID it returns
// aErrConnection, yet still clears local state.
aErr Link::impl::installStreamFilter(bool on)
{
    if (on) {
        if (!linkID)
            return aErrConnection;
        aErr err = aLink_InstallUserPacketFilter(linkID, linkStreamFilter, this);
        if (err != aErrNone)
            return err;
        streamFilterInstalled = true;
        if (!asyncWorker) {
            try {
                asyncWorker = std::make_unique<std::thread>(&impl::asyncWork, this, workerEnd.get_future().share());
            } catch (const std::exception&) {
                installStreamFilter(false);
                return aErrResource;
            }
        }
        return aErrNone;
    }
    aErr err = aErrConnection;
    if (linkID) {
        // Once this returns the reader is out of the filter for good.
        err = aLink_InstallUserPacketFilter(linkID, nullptr, nullptr);
    }
    streamFilterInstalled = false;
    {
        std::lock_guard<std::mutex> guard(streamMutex);
        streams.clear();
    }
    if (asyncWorker) {
        workerEnd.set_value();
        asyncWorker->join();
        asyncWorker.reset();
        // A promise gives out its future only once, so the next worker needs a fresh one.
        workerEnd = std::promise<void>();
    }
    // The reader no longer fills the queue and the worker is gone: what is
    // left is never called, and counted with the callbacks dropped.
    asyncPacket item;
    while (callbackQueue.pop(item)) {
        item = asyncPacket();
        droppedCallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    return err;
}

// ---- subscriptions ----

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  StreamCallback callback, void* ref)
{
    if (!isConnected())
        return aErrConnection;
    if (module == 0 || (module & 1))
        return aErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, kAnyElement);
    // Erases the subscription and every value cached under it, whatever the sub-index, and reports
    // whether the map is now empty. It passes lock = false because streamMutex is already held
    // here.
    auto removeMatching = [&] {
        std::lock_guard<std::mutex> guard(m_impl->streamMutex);
        for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kAnyElement, false))
            m_impl->streams.erase(k);
        return m_impl->streams.empty();
    };

    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    request.option = enable ? kStreamEnable : kStreamDisable;
    request.index = ueiINDEX_REQUEST;
    request.v.intVal = static_cast<uint32_t>(key);  // module address, command, option, index
    request.type = UEI_TYPE_INT;
    // Enable and disable replies come back with ueiOPTION_ACK added to the request's option.
    const uint8_t replyOption = static_cast<uint8_t>(request.option | ueiOPTION_ACK);
    uei reply{};

    if (!enable) {
        // The module is told first: what it sends until it stops still goes
        // to the subscription and never reaches the link's queue. The
        // subscription ends whatever the module answers.
        aErr err = sStreamExchange(*this, module, replyOption, request, &reply);
        const bool empty = removeMatching();
        if (empty && m_impl->streamFilterInstalled) {
            aErr off = m_impl->installStreamFilter(false);
            if (err == aErrNone)
                err = off;
        }
        return err;
    }

    {
        std::lock_guard<std::mutex> guard(m_impl->streamMutex);
        // Registering the same stream again replaces its callback and ref.
        StreamEntry& entry = m_impl->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.callbackRef = ref;
    }
    // The entry is in place before the filter is installed and the module asked, so the first
    // packets already find it. On failure the subscription is removed, and the filter comes out if
    // nothing else is subscribed.
    aErr err = m_impl->installStreamFilter(true);
    if (err == aErrNone)
        err = sStreamExchange(*this, module, replyOption, request, &reply);
    if (err != aErrNone && removeMatching() && m_impl->streamFilterInstalled)
        m_impl->installStreamFilter(false);
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable)
{
    // Without a callback the filter still consumes the stream's packets and caches their sample
    // values for getStreamStatus.
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* state)
{
    if (!isConnected())
        return aErrConnection;
    if (!state)
        return aErrParam;
    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    request.option = kStreamQuery;
    request.index = ueiINDEX_REQUEST;
    request.type = UEI_TYPE_VOID;
    uei reply{};
    aErr err = sStreamExchange(*this, module, kStreamQuery & ueiOPTION_MASK, request, &reply);
    if (err != aErrNone)
        return err;
    if (reply.type != UEI_TYPE_BYTE)
        return aErrUnknown;
    *state = reply.v.byteVal;
    return aErrNone;
}

// Matches wildcard subscriptions and cached values alike, with 0xFF arguments matching any field.
// Callers already holding streamMutex pass lock = false.
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subIndex, bool lock)
{
    std::vector<uint64_t> keys;
    if (!m_impl)
        return keys;
    std::unique_lock<std::mutex> guard(m_impl->streamMutex, std::defer_lock);
    if (lock)
        guard.lock();
    for (const auto& entry : m_impl->streams)
        if (sKeyMatches(entry.first, module, command, option, index, subIndex))
            keys.push_back(entry.first);
    return keys;
}

// Reports the cached value of each concrete matching key, skipping wildcard subscriptions. The
// lock spans the scan, so each key found is still in the map. More matches than capacity return
// aErrSize with capacity entries filled.
aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count)
{
    if (!isConnected())
        return aErrConnection;
    if (!entries || !count || capacity == 0)
        return aErrParam;
    *count = 0;
    std::lock_guard<std::mutex> guard(m_impl->streamMutex);
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subIndex, false)) {
        if (!sConcreteKey(key))
            continue;
        if (*count == capacity)
            return aErrSize;
        entries[*count].key = key;
        entries[*count].value = m_impl->streams[key].value;
        ++*count;
    }
    return aErrNone;
}

uint64_t Link::droppedStreamCallbacks() const
{
    return m_impl ? m_impl->droppedCallbacks.load(std::memory_order_relaxed) : 0;
}

// ---- keys and packet decoding ----

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element)
{
    // Index is in bits 0-7, option in 8-15, command in 16-23, module in 24-31 and sub-index in
    // 32-39. Module 0x02, command 0x10, option 0x01, index 0x00 and sub-index 0x03 give
    // 0x0302100100.
    switch (element) {
    case STREAM_KEY_MODULE_ADDRESS: return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_COMMAND: return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8_t>(key >> 32);
    }
    return 0;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low)
{
    if (high)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low)
        *low = static_cast<uint32_t>(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet)
{
    return aUEI_isStreamPacket(packet);
}

Link::STREAM_PACKET Link::getStreamPacketType(const aPacket* packet)
{
    if (!aUEI_isStreamPacket(packet))
        return STREAM_PACKET_NONE;
    // Byte-sequence packets are typed as bytes before the kind byte is read. A kind outside the
    // known range is not a stream packet.
    if (aUEI_getBytesSequence(packet) != 0 || aUEI_getBytesContinue(packet) != 0)
        return STREAM_PACKET_BYTES;
    const uint8_t kind = packet->data[3];
    return kind >= STREAM_PACKET_BYTE && kind <= STREAM_PACKET_INT_SUBINDEX ? static_cast<STREAM_PACKET>(kind)
                                                                             : STREAM_PACKET_NONE;
}

bool Link::isSubindexType(STREAM_PACKET kind)
{
    return kind >= STREAM_PACKET_BYTE_SUBINDEX && kind <= STREAM_PACKET_INT_SUBINDEX;
}

bool Link::isStreamSample(const aPacket* packet)
{
    const STREAM_PACKET kind = getStreamPacketType(packet);
    if (kind == STREAM_PACKET_NONE || kind == STREAM_PACKET_BYTES)
        return false;
    // A sample has exactly the length kSampleLength lists for its kind and a zero final byte.
    return packet->length == kSampleLength[kind] && packet->data[packet->length - 1] == 0;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subIndex)
{
    const STREAM_PACKET kind = getStreamPacketType(packet);
    if (kind == STREAM_PACKET_NONE)
        return aErrPacket;
    if (kind == STREAM_PACKET_BYTES)
        return aErrSize;
    if (!isStreamSample(packet))
        return aErrPacket;
    const bool hasSub = isSubindexType(kind);
    // The payload follows four header bytes, plus the sub-index at data[4] when present. It holds
    // an 8-byte timestamp as two 32-bit halves, high first, then a value whose width follows the
    // kind.
    const uint8_t* at = packet->data + (hasSub ? 5 : 4);
    if (timestamp)
        *timestamp = static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    at += 8;
    if (value) {
        switch (kind) {
        case STREAM_PACKET_BYTE:
        case STREAM_PACKET_BYTE_SUBINDEX: *value = at[0]; break;
        case STREAM_PACKET_SHORT:
        case STREAM_PACKET_SHORT_SUBINDEX: *value = aUEI_RetrieveShort(at); break;
        default: *value = aUEI_RetrieveInt(at); break;
        }
    }
    if (subIndex)
        *subIndex = hasSub ? packet->data[4] : 0;
    return aErrNone;
}

}  // namespace Halvorn::Zentrel
