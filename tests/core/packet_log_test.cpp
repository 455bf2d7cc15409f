// The packet log ring: records of tag, length and bytes that wrap around the
// ring, the oldest dropped to make room.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aLink.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Ring {
    explicit Ring(uint32_t size) : log(aPacketLog_Create(size)) { EXPECT_NE(log, nullptr); }
    ~Ring() { aPacketLog_Destroy(&log); }
    aErr Put(uint8_t tag, const Bytes& bytes)
    {
        return aPacketLog_Put(log, tag, static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    // The records left, oldest first, as "tag:bytes".
    std::vector<std::string> Drain()
    {
        std::vector<std::string> records;
        for (;;) {
            uint8_t tag = 0;
            uint8_t buffer[256];
            uint32_t length = sizeof(buffer);
            aErr err = aPacketLog_Get(log, &tag, &length, buffer);
            if (err == aErrNotFound)
                break;
            EXPECT_EQ(err, aErrNone);
            if (err != aErrNone)
                break;
            std::string record = std::to_string(tag) + ":";
            for (uint32_t i = 0; i < length; i++)
                record += std::to_string(buffer[i]) + (i + 1 < length ? "," : "");
            records.push_back(record);
        }
        return records;
    }
    aPacketLog* log;
};

Bytes Count(uint8_t n, uint8_t first = 1)
{
    Bytes bytes;
    for (uint8_t i = 0; i < n; i++)
        bytes.push_back(static_cast<uint8_t>(first + i));
    return bytes;
}

TEST(PacketLog, RecordThatCanNeverFitIsRefusedAndOthersKept)
{
    Ring ring(16);
    ASSERT_EQ(ring.Put(1, {7, 8}), aErrNone);
    EXPECT_EQ(ring.Put(2, Count(14)), aErrOverrun);  // 16 bytes with tag and length
    EXPECT_EQ(ring.Drain(), std::vector<std::string>{"1:7,8"});
}

TEST(PacketLog, RecordFillingAlmostTheWholeRingDropsEveryOlderRecord)
{
    Ring ring(16);
    ASSERT_EQ(ring.Put(1, {1}), aErrNone);
    ASSERT_EQ(ring.Put(2, {2, 2}), aErrNone);
    ASSERT_EQ(ring.Put(3, Count(13)), aErrNone);  // 15 bytes: fits only an empty ring
    EXPECT_EQ(ring.Drain(), std::vector<std::string>{"3:1,2,3,4,5,6,7,8,9,10,11,12,13"});
}

TEST(PacketLog, OldestRecordsMakeRoomAndOrderSurvivesWrapping)
{
    Ring ring(20);
    std::vector<std::string> expected;
    // Records of 5 bytes on the ring: at most three fit (one byte stays free).
    for (uint8_t n = 0; n < 10; n++) {
        ASSERT_EQ(ring.Put(n, {n, n, n}), aErrNone);
        if (n >= 7)
            expected.push_back(std::to_string(n) + ":" + std::to_string(n) + "," + std::to_string(n) + "," +
                               std::to_string(n));
    }
    EXPECT_EQ(ring.Drain(), expected);
    // Empty again: a put and a get still work across the wrap point.
    ASSERT_EQ(ring.Put(9, {1, 2, 3, 4, 5, 6}), aErrNone);
    EXPECT_EQ(ring.Drain(), std::vector<std::string>{"9:1,2,3,4,5,6"});
}

TEST(PacketLog, ShortBufferKeepsTheRecordAndTellsItsLength)
{
    Ring ring(64);
    ASSERT_EQ(ring.Put(2, Count(10)), aErrNone);
    uint8_t tag = 0;
    uint8_t buffer[16];
    uint32_t length = 4;
    EXPECT_EQ(aPacketLog_Get(ring.log, &tag, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(ring.Drain(), std::vector<std::string>{"2:1,2,3,4,5,6,7,8,9,10"});
}

TEST(PacketLog, EmptyRecordsAndBadArguments)
{
    Ring ring(8);
    uint8_t tag = 0;
    uint32_t length = 0;
    uint8_t buffer[4];
    EXPECT_EQ(aPacketLog_Get(ring.log, &tag, &length, buffer), aErrNotFound);
    ASSERT_EQ(ring.Put(3, {}), aErrNone);
    EXPECT_EQ(ring.Drain(), std::vector<std::string>{"3:"});
    // The length byte holds the whole length: longer records are refused.
    Bytes big(300, 1);
    Ring large(1024);
    EXPECT_EQ(large.Put(1, big), aErrParam);
    EXPECT_EQ(aPacketLog_Put(nullptr, 1, 0, buffer), aErrParam);
    EXPECT_EQ(aPacketLog_Put(ring.log, 1, 2, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Get(ring.log, nullptr, &length, buffer), aErrParam);
    EXPECT_EQ(aPacketLog_Create(2), nullptr);
    aPacketLog* none = nullptr;
    EXPECT_EQ(aPacketLog_Destroy(&none), aErrParam);
}

}  // namespace
