// The object interface to one link of the link engine: it holds how to reach
// the module (the link specifier) and the link-sharing configuration, creates
// or shares the engine link on connecting, and offers plain packets, UEI
// exchanges, the identify query and packet logging to a file on top of it.
//
// Results are aErr codes; nothing is printed and nothing is thrown. Members
// are called from one thread at a time; engine link creation is serialised
// across all links of the process.
#ifndef ZT_LINK_H
#define ZT_LINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"
#include "discover.h"

// A link's link-sharing configuration, copied by value.
struct aTelvoConfig {
    // USB connections go through a link server, and connections to a link
    // server (ATELVO) are allowed.
    uint8_t enabled;
    // A failed discover-and-connect over USB or ATELVO is retried once over
    // the other of the two.
    uint8_t fallback;
    // The link server listens on the loopback interface only.
    uint8_t localOnly;
    // The link server's port, filled in when a server is made.
    uint16_t port;
    // The server's interface address (network order), also the interface
    // handed to discovery.
    uint32_t interfaceAddress;

    aTelvoConfig() : enabled(1), fallback(1), localOnly(1), port(0), interfaceAddress(0x0100007Fu) {}
};

namespace Halvorn::Zentrel {

class Link {
public:
    struct impl;

    // Names longer than 1024 characters are cut there.
    Link(const linkSpec& spec, const char* name);
    explicit Link(const char* name);
    // Releases this link's use of its engine link and stops its packet log.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // aErrParam for a null pointer.
    aErr getConfig(aTelvoConfig* config) const;
    // aErrMode while connected (the configuration is then unchanged).
    aErr setConfig(const aTelvoConfig& config);
    // aErrNotFound when the link has no specifier, aErrParam for null.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);
    const char* getName() const;

    // Creates (or shares) the engine link the specifier names and waits until
    // it runs. aErrConfiguration without a specifier and for link sharing;
    // aErrMode for an unknown link type; aErrConnection when the link already
    // has an engine link, when none can be made or when it does not come up
    // in 2 s (it is then kept until disconnect); aErrBusy when it is stopping.
    aErr connect();
    // Finds the module by serial number over the link type (serial number 0:
    // the first module of the given model, any model for 0), takes its
    // specifier and connects. aErrNotFound when no module is found. A USB or
    // ATELVO attempt failing with aErrNotFound, aErrInitialization or
    // aErrConnection is retried over the other type when fallback is set.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Shares the engine link of another link (a router module's) through this
    // link's specifier. aErrInitialization when the other has no engine link;
    // aErrConnection when this link has one already.
    aErr connectThroughLinkModule(const Link& other);
    // There is an engine link and it is running.
    bool isConnected() const;
    // The engine link's status; 8 when there is no engine link.
    uint32_t getStatus() const;
    // Gives up this link's use of the engine link; always aErrNone.
    aErr disconnect();
    // Rebuilds the engine link with a fresh stream; always aErrNone.
    aErr reset();

    // The address of the module at the link's end point, from its answer to
    // the identify request (up to 1000 ms). aErrNotReady when not connected or
    // when nothing answered; aErrParam for null.
    aErr getModuleAddress(uint8_t* address);

    // Queues a packet to the module: command byte, then length bytes (at most
    // 27). aErrConnection when not connected, aErrParam for more than 27 bytes
    // (or none given), aErrPacket for address 0 or an odd address; the queue's
    // own failure otherwise.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* bytes);
    // Waits up to 1000 ms for the oldest received packet whose first *count
    // data bytes equal match (from any address), copies all its data bytes to
    // buffer (room for 28 needed) and sets *count to its length.
    // aErrConnection, aErrPacket as for sendPacket; aErrParam for null
    // pointers or more than 28 bytes to match; aErrTimeout when none came.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* count, uint8_t* buffer);
    // The same with the caller's rule: waits up to msTimeout for the oldest
    // received packet the filter accepts (called under the queue's lock; it
    // must not block) and copies it out as above. Packets the filter turns
    // down stay queued. aErrParam for a null filter, count or buffer.
    aErr receivePacket(uint8_t address, aPacketFilter filter, void* ref, uint8_t* count, uint8_t* buffer,
                       uint64_t msTimeout = 1000);
    // Queues the identify request (address 0xAD, no data) without waiting.
    // A module answers it with an empty packet in turn with its other
    // answers, so whatever it sent before reaching this request arrives
    // before that answer. aErrConnection when not connected.
    aErr sendIdentifyRequest();
    // Discards, without waiting, every received packet the filter accepts;
    // *dropped (when given) says how many. aErrConnection, aErrPacket as for
    // sendPacket; aErrParam for a null filter.
    aErr dropMatchingPackets(uint8_t address, aPacketFilter filter, void* ref, size_t* dropped = nullptr);
    // Lets the engine send queued packets together. aErrConnection without an
    // engine link.
    aErr enablePooledPackets(bool enable);

    // Writes every packet of the link to the file, one line each, on a thread
    // of its own. aErrConfiguration without an engine link.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // ---- UEI exchanges ----

    // Queues one packet (a series for UEIBytes) built from the uei: command,
    // option byte, index byte, then the value by type (big-endian).
    // aErrConnection when not connected, aErrPacket for module address 0 or
    // odd, aErrParam for an unknown type or missing string bytes, aErrResource
    // when a packet cannot be made.
    aErr sendUEI(const uei& value);
    // One packet with the sub-index inserted after the index byte; types void,
    // byte, short and int only (aErrParam otherwise).
    aErr sendUEI(const uei& value, uint8_t subIndex);
    // Waits for the first matching reply (the default rule: address, command,
    // option byte, index bits) and reads it into value; an error reply sets
    // bit 7 of value->index and puts the module's code in value->v.byteVal.
    // The wait is 1000 ms, 4000 ms for a byte string of more than 1000 bytes.
    // aErrConnection, aErrPacket as above; aErrParam for null; aErrTimeout.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* value);
    // The same with another matching rule (its ref is a ueiMatch). For a uei
    // of type bytes the reply is added to the string being received
    // (ueiTakeBytes) and that step's result is returned.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* value,
                    aPacketFilter filter);
    // Discards every received packet the default rule selects.
    // aErrConnection when not connected, aErrPacket for a bad address.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // ---- Stream value cache ----

    // The cached value of a stream: aErrNone for a fresh value (then marked
    // read), aErrStreamStale for one read before, aErrNotFound for none.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subIndex, uint32_t* value);
    // Bits 24-31 module address, 16-23 command, 8-15 option, 0-7 index,
    // 32-39 sub-index.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subIndex);

    // ---- Stream subscriptions ----
    //
    // A subscription asks the module to push an entity's values. While any
    // subscription (or cached value) exists, a filter on the engine link's
    // reader thread takes every stream packet of the link off its queue,
    // keeps the latest value of each stream for getStreamValue and hands the
    // packet to the subscription's callback, which runs on a worker thread of
    // this link (never on the reader). Callbacks wait in a ring of
    // kCallbackQueueSlots - 1 places; when it is full a callback is dropped
    // (the cached value is still updated) and droppedStreamCallbacks counts
    // it, as it counts the callbacks still queued when the last subscription
    // ends. A callback must not subscribe or unsubscribe. Links sharing one
    // engine link share its single filter: the last one to subscribe receives
    // the stream packets, and any of them ending its last subscription ends
    // them for all.

    // The elements of a stream key, for getStreamKeyElement.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE_ADDRESS = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // The kind of a stream packet.
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_NONE = 0,          // not a stream packet
        STREAM_PACKET_BYTE = 1,
        STREAM_PACKET_SHORT = 2,
        STREAM_PACKET_INT = 3,
        STREAM_PACKET_BYTES = 4,         // part of a byte string
        STREAM_PACKET_BYTE_SUBINDEX = 5,
        STREAM_PACKET_SHORT_SUBINDEX = 6,
        STREAM_PACKET_INT_SUBINDEX = 7,
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    // Called with the stream packet and the reference given; the result is
    // not used. The packet is valid only during the call.
    using StreamCallback = std::function<uint8_t(const aPacket* packet, void* ref)>;
    static const uint16_t kCallbackQueueSlots = 500;

    // Subscribes (enable true) to or unsubscribes from the streams of one
    // entity option; option 0xFF (or command, index 0xFF) covers every one,
    // and the values are then cached under their exact keys. Subscribing
    // again replaces the callback; unsubscribing removes every cached value
    // of that option (any sub-index). The module is told and its reply
    // awaited (1000 ms). aErrConnection when not connected, aErrParam for an
    // odd module address, 0 or 0xFF; aErrTimeout without a reply; the
    // module's own error code when it refuses, and the subscription is then
    // undone.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                StreamCallback callback, void* ref);
    // registerStreamCallback without a callback: values go to the cache only.
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Asks the module whether it is streaming; *state is its answer.
    aErr isLinkStreaming(uint8_t module, uint8_t* state);
    // Lists the cached values of concrete keys (no element 0xFF) that match
    // the arguments, 0xFF in an argument matching anything, in key order.
    // aErrConnection when not connected; aErrParam for a null array or count
    // or a capacity of 0; aErrSize when more keys match than fit (the array
    // is then full and *count its capacity).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subIndex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    // The keys of cached values and subscriptions whose elements equal the
    // arguments, 0xFF in an argument matching anything, in key order. With
    // lock false the caller already holds the stream lock.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subIndex, bool lock = true);
    // Callbacks that never ran, since the link was made: dropped because the
    // callback queue was full, or still queued when the last subscription
    // ended. Every stream packet a subscription with a callback receives is
    // either called back or counted here.
    uint64_t droppedStreamCallbacks() const;

    // Key packing and stream packet decoding; all safe with a null packet.
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    // The high and low 32 bits of a 64-bit timestamp.
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    static bool isStreamPacket(const aPacket* packet);
    // A stream packet of kind 1-3 or 5-7 with sequence byte 0 and exactly
    // the length of its kind (14, 15, 17; 15, 16, 18 data bytes).
    static bool isStreamSample(const aPacket* packet);
    static STREAM_PACKET getStreamPacketType(const aPacket* packet);
    static bool isSubindexType(STREAM_PACKET kind);
    // Reads a sample: the outputs given (any may be null) take its timestamp,
    // value and sub-index (0 for kinds without one). aErrPacket for a packet
    // that is not a stream sample, aErrSize for a byte-string part.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subIndex);

    // ---- Store slots and factory data ----
    //
    // Request-reply exchanges with the module's stores; nothing is kept
    // between calls and an opened slot is always closed again. Replies are
    // awaited 1000 ms (3000 ms to open a slot): aErrTimeout when one does not
    // come. Errors the module reports come back as its own error code.
    // aErrConnection when not connected, aErrParam for null pointers (or a
    // factory code above 15), aErrPacket for an odd or zero module address.

    // Writes length bytes into a slot, 25 bytes a packet, each checked
    // against the module's 8-bit sum (aErrIO on a mismatch). aErrMedia when
    // the slot cannot be opened.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* bytes, size_t length);
    // Reads a slot into buffer; *length is the number of bytes read.
    // aErrOverrun when the slot holds more than the buffer takes (the buffer
    // is then full); aErrMedia when the slot cannot be opened.
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t bufferLength,
                         size_t* length);
    // The bytes a slot holds / can hold.
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size);
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity);
    // Reads the factory data of a code (0-15) into buffer; *length is its
    // size. aErrOverrun when it does not fit.
    aErr getFactoryData(uint8_t module, uint8_t code, uint8_t* buffer, size_t bufferLength, size_t* length);
    // Writes the factory data of a code (0-15), 26 bytes a packet; at most
    // 65535 bytes (aErrSize beyond).
    aErr setFactoryData(uint8_t module, uint8_t code, const uint8_t* bytes, size_t length);

private:
    impl* m_impl;
};

}  // namespace Halvorn::Zentrel

#endif
