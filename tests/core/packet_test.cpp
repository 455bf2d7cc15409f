/*
 * Tests the packet record: its creation, byte-by-byte filling, completion, reset, copying, field
 * accessors and destruction. Most cases build a packet with NewPacket or MakePacket, feed it bytes
 * or data, then check the error codes and the raw fields. Feeding follows one framing rule. The
 * first byte is a nonzero even address. The second is a length of at most 28. Then come exactly
 * that many data bytes, and the packet completes when fillCount reaches length + 2.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aPacket.h"
#include "packet_test_helpers.h"

namespace {

// Uses EXPECT_NE rather than ASSERT_NE because gtest's ASSERT macros can only be used in functions
// returning void; a failed create still hands back an empty OwnedPacket.
OwnedPacket NewPacket()
{
    OwnedPacket packet(aPacket_Create());
    EXPECT_NE(packet, nullptr);
    return packet;
}

TEST(Packet, NewPacketIsEmptyButValid)
{
    OwnedPacket packet = NewPacket();
    EXPECT_TRUE(aVALIDPACKET(packet.get()));
    // A fresh packet carries the check word 0xBEEF, which the later tests forge with other values
    // to show the validity check.
    EXPECT_EQ(packet->check, 0xBEEF);
    EXPECT_EQ(packet->fillCount, 0);
    EXPECT_EQ(packet->address, 0);
    EXPECT_EQ(packet->length, 0);
    for (uint8_t byte : packet->data)
        EXPECT_EQ(byte, 0);
    EXPECT_FALSE(aPacket_IsComplete(packet.get()));
}

// One feeding scenario. results has one expected error per fed byte; complete is the expected
// state after the last byte.
struct FeedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<aErr> results;  // one per byte
    bool complete;              // after the last byte
};

TEST(Packet, AddByteFollowsTheFramingRules)
{
    // Builds the largest legal packet: address 0x04, length 28, then data bytes 0xA0 to 0xBB,
    // which is 30 bytes, each accepted.
    std::vector<uint8_t> full = {0x04, 28};
    for (uint8_t i = 0; i < 28; i++)
        full.push_back(static_cast<uint8_t>(0xA0 + i));
    std::vector<aErr> fullResults(full.size(), aErrNone);

    // The same 30 bytes plus one. Once the data array is full, the 31st byte must give
    // aErrOverrun, where a surplus byte on a shorter packet gives aErrPacket.
    std::vector<uint8_t> overrun = full;
    overrun.push_back(0x55);
    std::vector<aErr> overrunResults = fullResults;
    overrunResults.push_back(aErrOverrun);

    // Refused addresses: 0, any odd value and 0xAD. Lengths above 28, such as 0x1D and 0xFF, are
    // refused at the second byte. So is any byte after the announced data.
    const FeedCase cases[] = {
        {"zero address", {0x00}, {aErrPacket}, false},
        {"odd address", {0x05}, {aErrPacket}, false},
        {"magic address from a peer", {0xAD}, {aErrPacket}, false},
        {"even address", {0x04}, {aErrNone}, false},
        {"no data", {0x04, 0x00}, {aErrNone, aErrNone}, true},
        {"29 data bytes announced", {0x04, 0x1D}, {aErrNone, aErrPacket}, false},
        {"255 data bytes announced", {0x04, 0xFF}, {aErrNone, aErrPacket}, false},
        {"two data bytes", {0x04, 0x02, 0x11, 0x22}, {aErrNone, aErrNone, aErrNone, aErrNone}, true},
        {"one data byte too many",
         {0x04, 0x02, 0x11, 0x22, 0x33},
         {aErrNone, aErrNone, aErrNone, aErrNone, aErrPacket},
         false},
        {"byte after a complete empty packet", {0x04, 0x00, 0x03}, {aErrNone, aErrNone, aErrPacket}, false},
        {"28 data bytes", full, fullResults, true},
        {"31st byte", overrun, overrunResults, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedPacket packet = NewPacket();
        // Guards the table itself: a results vector shorter than bytes would be read out of range
        // in the loop below.
        ASSERT_EQ(c.bytes.size(), c.results.size());
        for (size_t i = 0; i < c.bytes.size(); i++)
            EXPECT_EQ(aPacket_AddByte(packet.get(), c.bytes[i]), c.results[i]) << "byte " << i;
        // Only the complete cases promise anything about the packet's state.
        if (c.complete) {
            EXPECT_TRUE(aPacket_IsComplete(packet.get()));
            EXPECT_EQ(packet->address, c.bytes[0]);
            EXPECT_EQ(packet->length, c.bytes[1]);
            // fillCount counts the address and length bytes too. For "two data bytes" it is 4, and
            // for the full case it is 30.
            EXPECT_EQ(packet->fillCount, c.bytes.size());
            // Data starts at the third fed byte. For "no data" the size is 0, so memcmp compares
            // nothing.
            EXPECT_EQ(0, memcmp(packet->data, c.bytes.data() + 2, c.bytes.size() - 2));
        } else {
            EXPECT_FALSE(aPacket_IsComplete(packet.get()));
        }
    }
}

TEST(Packet, CompletesOnlyWithTheLastAnnouncedByte)
{
    OwnedPacket packet = NewPacket();
    const uint8_t bytes[] = {0x04, 0x02, 0x11, 0x22};
    for (size_t i = 0; i < sizeof(bytes); i++) {
        EXPECT_FALSE(aPacket_IsComplete(packet.get())) << "before byte " << i;
        ASSERT_EQ(aPacket_AddByte(packet.get(), bytes[i]), aErrNone);
    }
    EXPECT_TRUE(aPacket_IsComplete(packet.get()));
}

// After the 30 legal bytes, a counter that kept rising would wrap to 0 after 226 more (30 + 226 =
// 256). Feeding 600 extra bytes covers that point more than twice.
TEST(Packet, KeepsAnsweringOverrunHoweverLongItIsFed)
{
    // The fill count is 8 bits wide: feeding on must not wrap it round to a
    // packet that looks fresh, nor write past the data bytes.
    OwnedPacket packet = NewPacket();
    ASSERT_EQ(aPacket_AddByte(packet.get(), 0x04), aErrNone);
    ASSERT_EQ(aPacket_AddByte(packet.get(), 28), aErrNone);
    for (int i = 0; i < 28; i++)
        ASSERT_EQ(aPacket_AddByte(packet.get(), 0x77), aErrNone);
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(aPacket_AddByte(packet.get(), 0x02), aErrOverrun) << "extra byte " << i;
}

TEST(Packet, FeedingAfterAnErrorNeverWritesPastTheData)
{
    // A rejected length stays stored; data bytes fed after it must be refused.
    OwnedPacket packet = NewPacket();
    ASSERT_EQ(aPacket_AddByte(packet.get(), 0x04), aErrNone);
    // Length 0xFF is refused, yet it stays in the record, so the data bytes that follow must still
    // be refused rather than stored.
    ASSERT_EQ(aPacket_AddByte(packet.get(), 0xFF), aErrPacket);
    for (int i = 0; i < 40; i++) {
        aErr err = aPacket_AddByte(packet.get(), 0x99);
        EXPECT_TRUE(err == aErrPacket || err == aErrOverrun) << aError_GetErrorText(err);
    }
    // A reset makes it usable again.
    ASSERT_EQ(aPacket_Reset(packet.get()), aErrNone);
    EXPECT_EQ(aPacket_AddByte(packet.get(), 0x06), aErrNone);
    EXPECT_EQ(aPacket_AddByte(packet.get(), 0x00), aErrNone);
    EXPECT_TRUE(aPacket_IsComplete(packet.get()));
}

TEST(Packet, ResetClearsEverythingButTheCheckWord)
{
    OwnedPacket packet = MakePacket(0x08, {1, 2, 3, 4, 5});
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(aPacket_Reset(packet.get()), aErrNone);
    // The expected state is an all-zero record except the check word, so reset must clear the
    // address, the length, the fill count and every data byte.
    aPacket empty = {};
    empty.check = 0xBEEF;
    EXPECT_EQ(0, memcmp(packet.get(), &empty, sizeof(aPacket)));
}

TEST(Packet, CreateWithDataTakesUpTo28Bytes)
{
    // The source holds 29 bytes, one more than a packet can carry, so the copy of 28 must stop at
    // the array's end.
    uint8_t data[29];
    for (uint8_t i = 0; i < sizeof(data); i++)
        data[i] = static_cast<uint8_t>(i * 3 + 1);

    OwnedPacket full(aPacket_CreateWithData(0x03, 28, data));  // the address is not checked
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->address, 0x03);
    EXPECT_EQ(full->length, 28);
    // A packet built from data is complete at once: fillCount = 28 + 2 = 30.
    EXPECT_EQ(full->fillCount, 30);
    EXPECT_TRUE(aPacket_IsComplete(full.get()));
    EXPECT_EQ(0, memcmp(full->data, data, 28));

    OwnedPacket empty(aPacket_CreateWithData(0x04, 0, data));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(empty.get()));
    // Length 0 copies nothing, though the data pointer is valid.
    EXPECT_EQ(empty->data[0], 0);

    // Lengths over 28, and a null data pointer with a nonzero length, give no packet at all.
    EXPECT_EQ(aPacket_CreateWithData(0x04, 29, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(0x04, 255, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(0x04, 1, nullptr), nullptr);
}

TEST(Packet, BuiltByteWiseEqualsBuiltWithData)
{
    OwnedPacket made = MakePacket(0x0A, {0x11, 0x22, 0x33});
    OwnedPacket fed = NewPacket();
    for (uint8_t byte : {0x0A, 0x03, 0x11, 0x22, 0x33})
        ASSERT_EQ(aPacket_AddByte(fed.get(), byte), aErrNone);
    // Both construction routes must give the same record byte for byte.
    EXPECT_EQ(0, memcmp(made.get(), fed.get(), sizeof(aPacket)));
}

TEST(Packet, CopyIsIndependentAndEqual)
{
    OwnedPacket original = MakePacket(0x06, {9, 8, 7});
    // Copy gives a separate record with equal bytes. Changing the original's data afterwards
    // leaves the copy's first byte at 9.
    OwnedPacket copy(aPacket_Copy(original.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(0, memcmp(copy.get(), original.get(), sizeof(aPacket)));
    original->data[0] = 0x55;
    EXPECT_EQ(copy->data[0], 9);

    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
    // A record is refused when it is null or carries a wrong check word.
    aPacket forged = {};
    forged.check = 0x1234;
    EXPECT_EQ(aPacket_Copy(&forged), nullptr);
    // A record whose length no longer fits its data array is not copied on.
    original->length = 29;
    EXPECT_EQ(aPacket_Copy(original.get()), nullptr);
}

// One accessor scenario: the packet's data bytes, the expected error from each accessor, and the
// value each should yield.
struct FieldCase {
    std::vector<uint8_t> data;
    aErr cmdErr, optionErr, indexErr;
    uint8_t cmd, option, index;
};

TEST(Packet, CommandOptionAndIndexNeedTheirBytesAndAreMasked)
{
    // GetCmd needs data byte 0 and returns it whole. GetOption needs byte 1 and keeps its low six
    // bits: 0xC5 gives 0x05 and 0x40 gives 0. GetIndex needs byte 2 and keeps its low five bits:
    // 0xE3 gives 0x03 and 0x20 gives 0.
    const FieldCase cases[] = {
        {{}, aErrPacket, aErrPacket, aErrPacket, 0, 0, 0},
        {{0x12}, aErrNone, aErrPacket, aErrPacket, 0x12, 0, 0},
        {{0x12, 0xC5}, aErrNone, aErrNone, aErrPacket, 0x12, 0x05, 0},
        {{0xFF, 0xC5, 0xE3}, aErrNone, aErrNone, aErrNone, 0xFF, 0x05, 0x03},
        {{0x01, 0x3F, 0x1F, 0x00}, aErrNone, aErrNone, aErrNone, 0x01, 0x3F, 0x1F},
        {{0x01, 0x40, 0x20}, aErrNone, aErrNone, aErrNone, 0x01, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data.size() << " data bytes");
        // An empty case still passes a real one-byte pointer, so the packet creation does not
        // depend on how a null pointer with length 0 is treated.
        const uint8_t none = 0;
        OwnedPacket packet(aPacket_CreateWithData(0x04, static_cast<uint8_t>(c.data.size()),
                                                  c.data.empty() ? &none : c.data.data()));
        ASSERT_NE(packet, nullptr);
        // On failure the out byte is left alone.
        auto check = [&](aErr (*get)(const aPacket*, uint8_t*), aErr err, uint8_t expected) {
            // 0xEE is a sentinel that only a successful call may overwrite.
            uint8_t value = 0xEE;
            EXPECT_EQ(get(packet.get(), &value), err);
            EXPECT_EQ(value, err == aErrNone ? expected : 0xEE);
        };
        check(aPacket_GetCmd, c.cmdErr, c.cmd);
        check(aPacket_GetOption, c.optionErr, c.option);
        check(aPacket_GetIndex, c.indexErr, c.index);
    }
}

// A null out pointer gives aErrParam. A null or invalid packet gives aErrPacket from the getters,
// but aErrParam from AddByte, Reset and Destroy.
TEST(Packet, AccessorsRejectBadArguments)
{
    OwnedPacket packet = MakePacket(0x04, {1, 2, 3});
    uint8_t value = 0;
    EXPECT_EQ(aPacket_GetCmd(packet.get(), nullptr), aErrParam);
    EXPECT_EQ(aPacket_GetOption(packet.get(), nullptr), aErrParam);
    EXPECT_EQ(aPacket_GetIndex(packet.get(), nullptr), aErrParam);
    EXPECT_EQ(aPacket_GetCmd(nullptr, &value), aErrPacket);
    EXPECT_EQ(aPacket_GetOption(nullptr, &value), aErrPacket);
    EXPECT_EQ(aPacket_GetIndex(nullptr, &value), aErrPacket);

    aPacket forged = {};
    // 0xBEEE differs from the check word by one, so even a near miss is refused.
    forged.check = 0xBEEE;
    forged.length = 3;
    EXPECT_EQ(aPacket_GetCmd(&forged, &value), aErrPacket);
    EXPECT_EQ(aPacket_AddByte(&forged, 0x04), aErrParam);
    EXPECT_EQ(aPacket_AddByte(nullptr, 0x04), aErrParam);
    EXPECT_EQ(aPacket_Reset(&forged), aErrParam);
    EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
    EXPECT_FALSE(aPacket_IsComplete(&forged));
    EXPECT_FALSE(aPacket_IsComplete(nullptr));
    aPacket* forgedRef = &forged;
    EXPECT_EQ(aPacket_Destroy(&forgedRef), aErrParam);
    // A refused destroy leaves the caller's pointer unchanged.
    EXPECT_EQ(forgedRef, &forged);
}

TEST(Packet, DestroyFreesAndClearsTheReference)
{
    aPacket* packet = aPacket_Create();
    ASSERT_NE(packet, nullptr);
    // Destroy frees the packet and nulls the caller's pointer. A second destroy then sees null and
    // answers aErrParam.
    EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
    EXPECT_EQ(packet, nullptr);
    EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

}  // namespace
