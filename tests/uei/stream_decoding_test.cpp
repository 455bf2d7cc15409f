// Decoding the packets a module streams, by the link's static helpers: the
// kind of each packet, which packets are whole samples (exactly their kind's
// length, sequence byte 0), the timestamp, value and sub-index read from
// them, and the packing of stream keys.
#include <gtest/gtest.h>

#include <vector>

#include "Link.h"

namespace {

using Halvorn::Zentrel::Link;

// One row per packet: its raw data, the kind getStreamPacketType must report and the result
// getStreamSample must give; the timestamp, value and sub-index are compared only in rows whose
// result is aErrNone.
struct Case {
    const char* what;
    std::vector<uint8_t> data;
    Link::STREAM_PACKET kind;
    aErr result;  // of getStreamSample
    uint64_t timestamp;
    uint32_t value;
    uint8_t subIndex;
};

// Timestamp 0x00000001_00000002 in every sample.
#define TS 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02

// Samples start with 3, an option byte (12 plain, 39 with a sub-index) and 0x40, then the kind
// byte, the sub-index if any, eight big-endian timestamp bytes, a big-endian value and a trailing
// sequence byte 0; for example 0x00 0x4C 0x4B 0x40 reads as 5000000. Byte-string packets give
// aErrSize and malformed or foreign packets give aErrPacket.
const Case kCases[] = {
    {"byte", {3, 12, 0x40, 1, TS, 0xAB, 0}, Link::STREAM_PACKET_BYTE, aErrNone, 0x100000002ull, 0xAB, 0},
    {"16-bit", {3, 12, 0x41, 2, TS, 0x12, 0x34, 0}, Link::STREAM_PACKET_SHORT, aErrNone, 0x100000002ull, 0x1234, 0},
    {"32-bit", {3, 12, 0x40, 3, TS, 0x00, 0x4C, 0x4B, 0x40, 0}, Link::STREAM_PACKET_INT, aErrNone, 0x100000002ull,
     5000000, 0},
    {"byte, sub-index 7", {3, 39, 0x40, 5, 7, TS, 0x5A, 0}, Link::STREAM_PACKET_BYTE_SUBINDEX, aErrNone,
     0x100000002ull, 0x5A, 7},
    {"16-bit, sub-index 1", {3, 39, 0x40, 6, 1, TS, 0xFF, 0xFE, 0}, Link::STREAM_PACKET_SHORT_SUBINDEX, aErrNone,
     0x100000002ull, 0xFFFE, 1},
    {"32-bit, sub-index 3", {3, 39, 0x40, 7, 3, TS, 0xDE, 0xAD, 0xBE, 0xEF, 0}, Link::STREAM_PACKET_INT_SUBINDEX,
     aErrNone, 0x100000002ull, 0xDEADBEEF, 3},
    {"part of a byte string (sequence 1)", {3, 32, 0x40, 'a', 'b', 'c', 0x01}, Link::STREAM_PACKET_BYTES, aErrSize, 0,
     0, 0},
    {"first part of a byte string (continue flag)", {3, 32, 0x40, 3, 'a', 'b', 0x80}, Link::STREAM_PACKET_BYTES,
     aErrSize, 0, 0, 0},
    {"32-bit one byte short", {3, 12, 0x40, 3, TS, 0x00, 0x4C, 0x4B, 0}, Link::STREAM_PACKET_INT, aErrPacket, 0, 0,
     0},
    {"kind 4 in the kind byte", {3, 12, 0x40, 4, TS, 0xAB, 0}, Link::STREAM_PACKET_BYTES, aErrSize, 0, 0, 0},
    {"unknown kind 8", {3, 12, 0x40, 8, TS, 0xAB, 0}, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
    {"a get reply (no stream bit)", {3, 12, 0x00, 3, TS, 0xAB, 0}, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
    {"a request (option with a request bit)", {3, 0x4C, 0x40, 3, TS, 0xAB, 0}, Link::STREAM_PACKET_NONE, aErrPacket,
     0, 0, 0},
    {"a store slot reply (not UEI)", {4, 12, 0x40, 3, TS, 0xAB, 0}, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
    {"four bytes", {3, 12, 0x40, 1}, Link::STREAM_PACKET_NONE, aErrPacket, 0, 0, 0},
};

TEST(StreamDecoding, KindsSamplesAndTheirContents)
{
    for (const Case& c : kCases) {
        // The packet gets address 0x02 and the row's data length, and is destroyed at the end of
        // each pass so no row leaks a packet.
        aPacket* packet = aPacket_CreateWithData(0x02, static_cast<uint8_t>(c.data.size()), c.data.data());
        ASSERT_NE(packet, nullptr) << c.what;
        EXPECT_EQ(Link::getStreamPacketType(packet), c.kind) << c.what;
        EXPECT_EQ(Link::isStreamSample(packet), c.result == aErrNone) << c.what;
        uint64_t timestamp = 0;
        uint32_t value = 0;
        // The 0xEE start value makes the check below fail unless getStreamSample writes the
        // sub-index, including 0 for kinds without one.
        uint8_t subIndex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(packet, &timestamp, &value, &subIndex), c.result) << c.what;
        if (c.result == aErrNone) {
            EXPECT_EQ(timestamp, c.timestamp) << c.what;
            EXPECT_EQ(value, c.value) << c.what;
            EXPECT_EQ(subIndex, c.subIndex) << c.what;
            // The comparison relies on the sub-index kinds coming after the plain ones in the
            // enumeration.
            EXPECT_EQ(Link::isSubindexType(c.kind), c.kind >= Link::STREAM_PACKET_BYTE_SUBINDEX) << c.what;
        }
        aPacket_Destroy(&packet);
    }
    // A null packet is neither a stream packet nor a sample, even when the out pointers are null
    // as well.
    EXPECT_EQ(Link::getStreamPacketType(nullptr), Link::STREAM_PACKET_NONE);
    EXPECT_EQ(Link::getStreamSample(nullptr, nullptr, nullptr, nullptr), aErrPacket);
}

TEST(StreamDecoding, KeyElementsAndTimestampHalves)
{
    // The five bytes go into one 64-bit key and each comes back unchanged through its element
    // selector, so no field overlaps another.
    const uint64_t key = Link::createStreamKey(0x06, 0x03, 0x27, 0x01, 0x02);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE_ADDRESS), 0x06);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 0x03);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 0x27);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 0x01);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 0x02);
    uint32_t high = 0, low = 0;
    // The upper 32 bits go to the first out value and the lower 32 to the second:
    // 0x0123456789ABCDEF splits into 0x01234567 and 0x89ABCDEF.
    Link::getTimestampParts(0x0123456789ABCDEFull, &high, &low);
    EXPECT_EQ(high, 0x01234567u);
    EXPECT_EQ(low, 0x89ABCDEFu);
}

}  // namespace
