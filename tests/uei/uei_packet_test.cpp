// The UEI packet layer on its own: big-endian stores, packet classification,
// the reply matching rules and the reading of replies and UEIBytes parts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "UEIFilter.h"
#include "aUEI.h"
#include "packet_test_helpers.h"

namespace {

using namespace Halvorn::Zentrel;

OwnedPacket Make(uint8_t address, const std::vector<uint8_t>& data)
{
    static const uint8_t none = 0;
    return OwnedPacket(aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()),
                                              data.empty() ? &none : data.data()));
}

// Each store puts the most significant byte first and the matching retrieve reads it back, so
// 0xA1B2 lands as A1 B2 and 0x40F5849A as 40 F5 84 9A.
TEST(UEIValues, StoresAndRetrievesBigEndian)
{
    uint8_t buffer[4] = {};
    aUEI_StoreShort(buffer, 0xA1B2);
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_EQ(buffer[1], 0xB2);
    EXPECT_EQ(aUEI_RetrieveShort(buffer), 0xA1B2);

    // The same buffer is reused: the int store overwrites all four bytes, so nothing of the
    // earlier short survives into the comparison.
    aUEI_StoreInt(buffer, 0x40F5849A);
    const uint8_t expected[] = {0x40, 0xF5, 0x84, 0x9A};
    EXPECT_EQ(memcmp(buffer, expected, 4), 0);
    EXPECT_EQ(aUEI_RetrieveInt(buffer), 0x40F5849Au);
}

TEST(UEIValues, ModifyIntBufferTurnsBigEndianWordsIntoHostOrder)
{
    // The words are copied raw from big-endian wire bytes, so on a little-endian host words[0]
    // holds 0x01000000 until aUEI_ModifyIntBuffer swaps each of the three words in place.
    const uint8_t wire[] = {0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xEE, 0xDD, 0xCC};
    uint32_t words[3];
    memcpy(words, wire, sizeof(words));
    aUEI_ModifyIntBuffer(words, 3);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x12345678u);
    EXPECT_EQ(words[2], 0xFFEEDDCCu);
    aUEI_ModifyIntBuffer(nullptr, 3);  // nothing to do, no crash
}

// One row per packet: its data bytes and the sequence number, continue bit (0x80 or 0) and
// full-packet flag the three classifiers are expected to report.
struct SequenceCase {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t sequence;
    uint8_t more;
    bool full;
};

TEST(UEIClassify, SequenceContinueAndFullPacket)
{
    // The rows show the last data byte carries the sequence in its low 7 bits and the continue
    // flag in bit 7, so 0x85 gives sequence 5 with more to come and 0x7F gives 127 with none; only
    // the 27- and 28-byte packets count as full.
    std::vector<uint8_t> full27(27, 0x11), full28(28, 0x22), short26(26, 0x33);
    full27.back() = 0x85;
    full28.back() = 0x7F;
    short26.back() = 0x02;
    const SequenceCase cases[] = {
        {"first of several", {3, 0x80 | 32, 0x20, 'a', 0x80}, 0, 0x80, false},
        {"second of several", {3, 0x80 | 32, 0x20, 'b', 0x81}, 1, 0x80, false},
        {"last", {3, 0x80 | 32, 0x20, 'c', 0x02}, 2, 0, false},
        {"27 bytes", full27, 5, 0x80, true},
        {"28 bytes", full28, 0x7F, 0, true},
        {"26 bytes", short26, 2, 0, false},
        {"no data", {}, 0, 0, false},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedPacket packet = Make(0x04, c.data);
        ASSERT_TRUE(packet);
        EXPECT_EQ(aUEI_getBytesSequence(packet.get()), c.sequence);
        EXPECT_EQ(aUEI_getBytesContinue(packet.get()), c.more);
        EXPECT_EQ(aUEI_getBytesFullPacket(packet.get()), c.full);
    }
    // A null packet reads as sequence 0, no continuation and not full.
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_EQ(aUEI_getBytesContinue(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIClassify, PlainPacketCommandsAreNotUEIPayloads)
{
    // Only these thirteen first bytes are expected to be plain packets; each of the other command
    // values up to 255 is classed as a UEI payload, and for a packet with data the two predicates
    // are always opposites.
    const std::vector<uint8_t> plain = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (int command = 0; command < 256; command++) {
        SCOPED_TRACE(command);
        OwnedPacket packet = Make(0x04, {static_cast<uint8_t>(command), 0x01, 0x00});
        const bool isPlain = std::find(plain.begin(), plain.end(), command) != plain.end();
        EXPECT_EQ(aUEI_isNotUEIPayload(packet.get()), isPlain);
        EXPECT_EQ(aUEI_isUEIPayload(packet.get()), !isPlain);
    }
    // An empty packet counts as plain, but a null packet is neither plain nor UEI, so the two
    // calls are not complements there.
    OwnedPacket empty = Make(0x04, {});
    EXPECT_TRUE(aUEI_isNotUEIPayload(empty.get()));
    EXPECT_FALSE(aUEI_isUEIPayload(empty.get()));
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_FALSE(aUEI_isUEIPayload(nullptr));
}

struct StreamCase {
    const char* name;
    std::vector<uint8_t> data;
    bool stream;
};

TEST(UEIClassify, StreamPackets)
{
    // The rows show a stream packet needs at least 5 data bytes, a non-plain command, an option
    // byte with its top two bits clear (9 and 63 pass, 0x49 and 0xC9 fail) and bit 6 (0x40) of the
    // index byte set; bit 5 set as well does not change that.
    const StreamCase cases[] = {
        {"byte sample", {3, 9, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7, 0}, true},
        {"index with the request bit too", {3, 9, 0x60, 1, 0, 0}, true},
        {"only 4 bytes", {3, 9, 0x40, 1}, false},
        {"get request option", {3, 0x49, 0x40, 1, 0}, false},
        {"set acknowledgement option", {3, 0xC9, 0x40, 1, 0}, false},
        {"no stream bit", {3, 9, 0x20, 1, 0}, false},
        {"plain-packet command", {8, 9, 0x40, 1, 0}, false},
        {"option 63", {3, 63, 0x40, 1, 0}, true},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedPacket packet = Make(0x04, c.data);
        EXPECT_EQ(aUEI_isStreamPacket(packet.get()), c.stream);
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

// ---- reply matching ----

struct MatchCase {
    const char* name;
    uint8_t address;
    std::vector<uint8_t> data;
    bool matches;
};

TEST(UEIReplyFilter, DefaultRule)
{
    // A get of option 9 of entity 2 of the system class on module 4.
    const uei target{};
    // The initializer gives module 0x04, command cmdSYSTEM, option 9, index 2 and the uei to fill,
    // as the comment above describes.
    const ueiMatch match{0x04, cmdSYSTEM, 9, 2, &target};
    // The rows show a reply matches when address, command and option byte are equal and the index
    // byte's low five bits equal 2 whatever bits 5 to 7 hold, so 0x22, 0x42 and the error form
    // 0x82 all match; fewer than three data bytes never match.
    const MatchCase cases[] = {
        {"plain reply", 0x04, {3, 9, 2, 1, 2, 3, 4}, true},
        {"index with the request bit", 0x04, {3, 9, 0x22, 1, 2, 3, 4}, true},
        {"error reply", 0x04, {3, 9, 0x82, 29}, true},
        {"other module", 0x06, {3, 9, 2, 1, 2, 3, 4}, false},
        {"other command", 0x04, {4, 9, 2, 1, 2, 3, 4}, false},
        {"option with request bits", 0x04, {3, 0x49, 2, 1, 2, 3, 4}, false},
        {"set acknowledgement", 0x04, {3, 0xC9, 2}, false},
        {"other index", 0x04, {3, 9, 3, 1, 2, 3, 4}, false},
        {"index 2 + 32 bits only in the high bits", 0x04, {3, 9, 0x42, 1}, true},
        {"two data bytes", 0x04, {3, 9}, false},
        {"no data", 0x04, {}, false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedPacket packet = Make(c.address, c.data);
        // The const_cast is needed because ueiDefaultFilter takes a non-const ueiMatch pointer
        // while the match here is const.
        EXPECT_EQ(ueiDefaultFilter(packet.get(), const_cast<ueiMatch*>(&match)), c.matches);
    }
    // A null packet or a null match gives false rather than a match.
    EXPECT_FALSE(ueiDefaultFilter(nullptr, const_cast<ueiMatch*>(&match)));
    OwnedPacket reply = Make(0x04, {3, 9, 2, 1});
    EXPECT_FALSE(ueiDefaultFilter(reply.get(), nullptr));
}

struct TakeCase {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t type;      // type after the reply
    uint32_t value;    // the value of that type
    bool error;        // index bit 7 in the uei
};

TEST(UEIReplyFilter, ValueByLength)
{
    // The rows show the type follows the count of bytes after the three header bytes: none gives
    // void, 1 a byte, 2 a short, 4 a big-endian int, while 3 or 5 leave type and value untouched;
    // an error index (bit 7) gives a byte holding the code, or aErrUnknown when the code is
    // missing or 0.
    const TakeCase cases[] = {
        {"no value", {3, 10, 0}, UEI_TYPE_VOID, 0, false},
        {"byte", {3, 8, 0, 0x13}, UEI_TYPE_BYTE, 0x13, false},
        {"short", {3, 8, 0, 0x12, 0x34}, UEI_TYPE_SHORT, 0x1234, false},
        {"int", {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}, UEI_TYPE_INT, 0x40F5849A, false},
        {"6 bytes leave the uei as it was", {3, 9, 0, 1, 2, 3}, 0xEE, 0xA5A5A5A5, false},
        {"8 bytes leave the uei as it was", {3, 9, 0, 1, 2, 3, 4, 5}, 0xEE, 0xA5A5A5A5, false},
        {"error with its code", {3, 9, 0x80, 29}, UEI_TYPE_BYTE, 29, true},
        {"error without a code", {3, 9, 0x80}, UEI_TYPE_BYTE, aErrUnknown, true},
        {"error with code 0", {3, 9, 0x80, 0}, UEI_TYPE_BYTE, aErrUnknown, true},
    };
    for (const TakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Type 0xEE and the value 0xA5A5A5A5 are sentinels, so a row that must leave the uei alone
        // is checked by both surviving unchanged.
        uei value{};
        value.index = 0;
        value.type = 0xEE;
        value.v.intVal = 0xA5A5A5A5;
        OwnedPacket packet = Make(0x04, c.data);
        ueiTakeValue(packet.get(), &value);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ((value.index & ueiINDEX_ERROR) != 0, c.error);
        // The union member read follows the reported type; 0xEE compares the whole int, so a
        // partial write into the value would show.
        switch (value.type) {
        case UEI_TYPE_BYTE:
            EXPECT_EQ(value.v.byteVal, c.value);
            break;
        case UEI_TYPE_SHORT:
            EXPECT_EQ(value.v.shortVal, c.value);
            break;
        case UEI_TYPE_INT:
        case 0xEE:
            EXPECT_EQ(value.v.intVal, c.value);
            break;
        default:
            break;
        }
    }
}

// ---- UEIBytes ----

// The parts a module sends for a string: 24 bytes each, sequence bytes.
std::vector<OwnedPacket> StringParts(const std::vector<uint8_t>& text, uint8_t option, uint8_t firstSequence = 0)
{
    // Each part is cmdSYSTEM, the option, index 0, up to 24 text bytes and a sequence byte; 50
    // bytes give parts of 24, 24 and 2 with sequence bytes 0x80, 0x81 and 0x02, and the do loop
    // still sends one part with no text for an empty string.
    std::vector<OwnedPacket> parts;
    size_t sent = 0;
    uint8_t counter = firstSequence;
    do {
        const size_t chunk = std::min<size_t>(24, text.size() - sent);
        const bool more = sent + chunk < text.size();
        std::vector<uint8_t> data = {cmdSYSTEM, option, 0};
        data.insert(data.end(), text.begin() + sent, text.begin() + sent + chunk);
        // Bit 7 says more parts follow; the low 7 bits count from firstSequence and wrap after
        // 127, so the 129th part carries sequence 0 again.
        data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (counter++ & 0x7F)));
        parts.push_back(Make(0x04, data));
        sent += chunk;
    } while (sent < text.size());
    return parts;
}

class Receiver {
public:
    // The buffer is 16 bytes larger than the capacity the uei reports and filled with 0xCC, so any
    // write past the capacity or past what arrived shows up as a changed guard byte.
    explicit Receiver(uint64_t capacity) : buffer(capacity + 16, 0xCC), capacity(capacity)
    {
        value.module = 0x04;
        value.command = cmdSYSTEM;
        value.option = 32;
        value.type = UEI_TYPE_BYTES;
        value.v.bytes.data = buffer.data();
        value.v.bytes.size = capacity;
        value.v.bytes.count = &count;
        // The match targets this object's own value, whose pointers lead to this object's buffer
        // and count, so a Receiver must stay where it was built.
        match = ueiMatch{0x04, cmdSYSTEM, 32, 0, &value};
    }
    // offered asks ueiBytesFilter whether a packet is selected for this uei, and take hands it to
    // ueiTakeBytes, which fills the buffer and count.
    bool offered(const aPacket* packet) { return ueiBytesFilter(packet, &match); }
    aErr take(const aPacket* packet) { return ueiTakeBytes(packet, &value); }
    // Offers the packets in order as a waiting reader would: the first one the
    // rule selects is taken. aErrTimeout when none is selected.
    aErr next(std::vector<OwnedPacket>& queue)
    {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (offered(it->get())) {
                const aErr err = take(it->get());
                // The selected packet is removed whatever take returned, so no packet is offered
                // twice.
                queue.erase(it);
                return err;
            }
        }
        return aErrTimeout;
    }
    // Receives parts until the last one, an error or nothing selectable.
    aErr all(std::vector<OwnedPacket>& queue)
    {
        for (;;) {
            const aErr err = next(queue);
            // Stops at the first error, or once a taken part leaves v.bytes.more clear; the flag
            // is read only after take has updated it.
            if (err != aErrNone || !value.v.bytes.more)
                return err;
        }
    }

    std::vector<uint8_t> buffer;
    uint64_t capacity;
    // The uei's count pointer points here, so it holds the total taken so far and starts at 0.
    uint64_t count = 0;
    uei value{};
    ueiMatch match{};
};

std::vector<uint8_t> Text(size_t length)
{
    std::vector<uint8_t> text(length);
    // A repeating A to Z pattern, so a part placed at the wrong offset changes the compared text.
    for (size_t i = 0; i < length; i++)
        text[i] = static_cast<uint8_t>('A' + i % 26);
    return text;
}

TEST(UEIBytes, FiftyBytesArriveAsTwentyFourTwentyFourTwo)
{
    const std::vector<uint8_t> text = Text(50);
    std::vector<OwnedPacket> parts = StringParts(text, 32);
    ASSERT_EQ(parts.size(), 3u);
    // A full part is 28 bytes: 3 header bytes, 24 text bytes and the sequence byte; the last part
    // holds 2 text bytes, so 6.
    EXPECT_EQ(parts[0]->length, 28);
    EXPECT_EQ(parts[0]->data[27], 0x80);
    EXPECT_EQ(parts[1]->data[27], 0x81);
    EXPECT_EQ(parts[2]->length, 6);
    EXPECT_EQ(parts[2]->data[5], 0x02);

    Receiver receiver(50);
    EXPECT_EQ(receiver.all(parts), aErrNone);
    EXPECT_EQ(receiver.count, 50u);
    EXPECT_EQ(std::vector<uint8_t>(receiver.buffer.begin(), receiver.buffer.begin() + 50), text);
    // The capacity equals the text length, so byte 50 is the first guard byte and must still be
    // 0xCC.
    EXPECT_EQ(receiver.buffer[50], 0xCC);
    EXPECT_TRUE(parts.empty());
}

TEST(UEIBytes, PartsOutOfOrderAreTakenInSequence)
{
    const std::vector<uint8_t> text = Text(50);
    std::vector<OwnedPacket> parts = StringParts(text, 32);
    // The swap puts the last part first; next skips it until sequences 0 and 1 have been taken, so
    // the text still arrives in order.
    std::swap(parts[0], parts[2]);
    Receiver receiver(64);
    EXPECT_EQ(receiver.all(parts), aErrNone);
    EXPECT_EQ(receiver.count, 50u);
    EXPECT_EQ(memcmp(receiver.buffer.data(), text.data(), 50), 0);
}

TEST(UEIBytes, SequenceNumbersWrapAfter128Parts)
{
    // 130 parts: the numbers run 0..127, 0, 1 on the wire.
    const std::vector<uint8_t> text = Text(24 * 129 + 5);
    // 24 * 129 + 5 bytes make 129 full parts and one of 5, so the receiver must accept sequence 0
    // again after 127.
    std::vector<OwnedPacket> parts = StringParts(text, 32);
    ASSERT_EQ(parts.size(), 130u);
    Receiver receiver(text.size());
    EXPECT_EQ(receiver.all(parts), aErrNone);
    EXPECT_EQ(receiver.count, text.size());
    EXPECT_EQ(memcmp(receiver.buffer.data(), text.data(), text.size()), 0);
}

struct BytesFaultCase {
    const char* name;
    uint64_t capacity;
    std::vector<std::vector<uint8_t>> packets;  // data bytes, in arrival order
    aErr result;
    uint64_t count;
};

TEST(UEIBytes, Faults)
{
    // first and second are full 24-byte parts numbered 0 and 1 with more set; last carries 2 bytes
    // numbered 2, and lastAsOne the same bytes numbered 1.
    std::vector<uint8_t> first = {cmdSYSTEM, 32, 0};
    for (int i = 0; i < 24; i++)
        first.push_back('x');
    first.push_back(0x80);
    std::vector<uint8_t> second = first;
    second.back() = 0x81;
    std::vector<uint8_t> last = {cmdSYSTEM, 32, 0, 'y', 'z', 0x02};
    std::vector<uint8_t> lastAsOne = {cmdSYSTEM, 32, 0, 'y', 'z', 0x01};

    // Rows: a part that does not fit fails with aErrMemory and writes nothing (24 of 30, then 48
    // of 49); a gap or a string of another option or index ends in aErrTimeout; a repeated part 0
    // is not selected again, so 24 + 2 arrive; an error part returns its code's aErr, or
    // aErrUnknown without one; no sequence byte gives aErrPacket.
    const BytesFaultCase cases[] = {
        {"string longer than the buffer", 30, {first, second, last}, aErrMemory, 24},
        {"exactly the buffer", 50, {first, second, last}, aErrNone, 50},
        {"one byte short of the buffer", 49, {first, second, last}, aErrMemory, 48},
        {"missing middle part", 64, {first, last}, aErrTimeout, 24},
        {"repeated first part", 64, {first, first, lastAsOne}, aErrNone, 26},
        {"error part", 64, {first, {cmdSYSTEM, 32, 0x80, 29}}, aErrInvalidOption, 24},
        {"error part without a code", 64, {{cmdSYSTEM, 32, 0x80}}, aErrUnknown, 0},
        {"part without a sequence byte", 64, {{cmdSYSTEM, 32, 0x00}}, aErrPacket, 0},
        {"empty string", 64, {{cmdSYSTEM, 32, 0x00, 0x00}}, aErrNone, 0},
        {"parts of another option only", 64, {{cmdSYSTEM, 33, 0, 'a', 0x00}}, aErrTimeout, 0},
        {"parts of another entity index", 64, {{cmdSYSTEM, 32, 1, 'a', 0x00}}, aErrTimeout, 0},
    };
    for (const BytesFaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OwnedPacket> queue;
        for (const auto& data : c.packets)
            queue.push_back(Make(0x04, data));
        Receiver receiver(c.capacity);
        EXPECT_EQ(receiver.all(queue), c.result);
        EXPECT_EQ(receiver.count, c.count);
        // Nothing is written past what arrived, let alone past the buffer.
        for (size_t i = receiver.count; i < receiver.buffer.size(); i++)
            ASSERT_EQ(receiver.buffer[i], 0xCC) << "byte " << i;
    }
}

TEST(UEIBytes, TakeRefusesAReceiverWithoutCount)
{
    OwnedPacket part = Make(0x04, {cmdSYSTEM, 32, 0, 'a', 0x00});
    uei value{};
    value.type = UEI_TYPE_BYTES;
    // ueiTakeBytes returns aErrParam for a bytes uei without a count pointer, for a uei of another
    // type and for a null uei, even with a well-formed part.
    EXPECT_EQ(ueiTakeBytes(part.get(), &value), aErrParam);
    value.type = UEI_TYPE_INT;
    EXPECT_EQ(ueiTakeBytes(part.get(), &value), aErrParam);
    EXPECT_EQ(ueiTakeBytes(part.get(), nullptr), aErrParam);
}

}  // namespace
