// Offers arbitrary packets from a module to the readers of stream packets,
// store slot replies and factory data replies: the stream packet decoding
// and the link's stream filter (with a wildcard subscription whose callbacks
// fill the callback queue past full), the reply filters, and the readers
// that copy reply bytes into buffers of exactly their room (so any write
// past it is caught). Checks that the decoding functions agree with each
// other, that every stream packet is taken and nothing else, that cached
// values are the samples' own, and that no count passes its room.
//
// Input: room (1 byte), capacity (2 bytes), a byte for the matches, then
// packets as address, length (taken modulo 29) and that many data bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Link.h"
#include "Link_impl.h"
#include "StoreReply.h"

using namespace Halvorn::Zentrel;

namespace {

const uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

void sCheckDecoding(const aPacket* packet)
{
    const Link::STREAM_PACKET kind = Link::getStreamPacketType(packet);
    if (kind != Link::STREAM_PACKET_NONE && !Link::isStreamPacket(packet))
        abort();
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t sub = 0xEE;
    const aErr err = Link::getStreamSample(packet, &timestamp, &value, &sub);
    const bool sample = Link::isStreamSample(packet);
    if (sample != (err == aErrNone))
        abort();
    if (kind == Link::STREAM_PACKET_NONE && err != aErrPacket)
        abort();
    if (kind == Link::STREAM_PACKET_BYTES && err != aErrSize)
        abort();
    if (sample) {
        if (packet->length != kSampleLength[kind] || packet->data[packet->length - 1] != 0)
            abort();
        if (!Link::isSubindexType(kind) && sub != 0)
            abort();
        if ((kind == Link::STREAM_PACKET_BYTE || kind == Link::STREAM_PACKET_BYTE_SUBINDEX) && value > 0xFF)
            abort();
        if ((kind == Link::STREAM_PACKET_SHORT || kind == Link::STREAM_PACKET_SHORT_SUBINDEX) && value > 0xFFFF)
            abort();
    }
    // Null outputs are allowed.
    if (Link::getStreamSample(packet, nullptr, nullptr, nullptr) != err)
        abort();
}

void sCheckFilter(Link::impl& impl, const aPacket* packet)
{
    const Link::STREAM_PACKET kind = Link::getStreamPacketType(packet);
    const bool taken = Link::impl::linkStreamFilter(packet, &impl);
    if (taken != (kind != Link::STREAM_PACKET_NONE))
        abort();
    uint32_t value = 0;
    uint8_t sub = 0;
    if (taken && Link::getStreamSample(packet, nullptr, &value, &sub) == aErrNone) {
        const uint64_t key = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & 0x3F,
                                                   packet->data[2] & 0x1F, sub);
        std::lock_guard<std::mutex> guard(impl.streamMutex);
        auto entry = impl.streams.find(key);
        // Cached under its exact key when any subscription covers it.
        if (entry != impl.streams.end() && (entry->second.value != value || !entry->second.fresh))
            abort();
    }
}

void sCheckReplies(const aPacket* packet, uint8_t matchByte, uint8_t room, size_t capacity, uint8_t* roomBuffer,
                   uint8_t* capacityBuffer, size_t* factoryTotal)
{
    const uint8_t b2 = packet->length > 2 ? packet->data[2] : 0, b3 = packet->length > 3 ? packet->data[3] : 0;
    SlotMatch slot{packet->address, static_cast<uint8_t>(matchByte & 0x0F), b2, b3};
    if (slotReplyFilter(packet, &slot) && (packet->length <= 3 || packet->data[0] != kSlotCommand))
        abort();
    FactoryMatch factory{packet->address, static_cast<uint8_t>(matchByte >> 4)};
    if (factoryReplyFilter(packet, &factory) && (packet->length < 2 || packet->data[0] != kFactoryCommand))
        abort();
    const uint8_t* data = packet->data;
    const uint8_t length = packet->length;

    uint64_t value = 0;
    if (slotValueReply(data, length, &value) == aErrNone && value > 0xFFFF)
        abort();
    slotOpenReply(data, length);
    slotWriteReply(data, length, matchByte);
    size_t taken = 0;
    if (slotReadReply(data, length, roomBuffer, room, &taken) == aErrNone && (taken > room || (taken == 0 && room != 0)))
        abort();
    if (taken > room)
        abort();
    slotCloseReply(data, length);
    bool more = false;
    const size_t before = *factoryTotal;
    const aErr err = factoryReadReply(data, length, capacityBuffer, capacity, factoryTotal, &more);
    if (*factoryTotal > capacity || (err != aErrNone && *factoryTotal != before))
        abort();
    if (more && length != aPACKET_MAX_DATA)
        abort();
    factoryWriteReply(data, length);
    factoryCloseReply(data, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 4)
        return 0;
    const uint8_t room = bytes[0];
    const size_t capacity = static_cast<size_t>(bytes[1]) << 8 | bytes[2];
    const uint8_t matchByte = bytes[3];
    size_t at = 4;
    // Exactly their room: ASan sees any write past it.
    uint8_t* roomBuffer = static_cast<uint8_t*>(malloc(room ? room : 1));
    uint8_t* capacityBuffer = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    size_t factoryTotal = 0;

    // A link's stream state without a link: a subscription to every option
    // and index of command 3 at module 2, with a callback (the worker never
    // runs, so the queue fills and drops).
    Link::impl impl(nullptr, "fuzz");
    const uint64_t wildcard = Link::createStreamKey(0x02, 0x03, 0xFF, 0xFF, 0xFF);
    impl.streams[wildcard].key = wildcard;
    impl.streams[wildcard].callback = [](const aPacket*, void*) -> uint8_t { return 0; };

    while (roomBuffer && capacityBuffer && at + 2 <= size) {
        const uint8_t address = bytes[at];
        const uint8_t length = bytes[at + 1] % (aPACKET_MAX_DATA + 1);
        at += 2;
        if (at + length > size)
            break;
        aPacket* packet = aPacket_CreateWithData(address, length, bytes + at);
        at += length;
        if (!packet)
            break;
        sCheckDecoding(packet);
        sCheckFilter(impl, packet);
        sCheckReplies(packet, matchByte, room, capacity, roomBuffer, capacityBuffer, &factoryTotal);
        aPacket_Destroy(&packet);
    }
    free(roomBuffer);
    free(capacityBuffer);
    return 0;
}
