// The link server's intake of client frames, without sockets: which frames
// are packets, UEI-bytes pooling (complete runs, runs out of step, ageing),
// the refused force route, the waiting list kept in step with the replies
// (also across a flush), and the bounds that keep its memory in check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aServer_intake.h"
#include "aStream_ZeroMQClient.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Forwarded {
    std::vector<std::vector<Bytes>> requests;  // each request: its packets as frames
    bool refuse = false;
};

bool Record(const aPacket* const* packets, size_t count, void* ref)
{
    Forwarded* f = static_cast<Forwarded*>(ref);
    if (f->refuse)
        return false;
    std::vector<Bytes> run;
    for (size_t i = 0; i < count; i++) {
        Bytes b = {packets[i]->address, packets[i]->length};
        b.insert(b.end(), packets[i]->data, packets[i]->data + packets[i]->length);
        run.push_back(b);
    }
    f->requests.push_back(run);
    return true;
}

Bytes Uei(uint8_t sequenceByte, size_t length = 28)
{
    Bytes b = {0x04, uint8_t(length), 0x03, 0x80 | 32, 0x00};
    b.resize(length + 1, 0x55);
    b.push_back(sequenceByte);
    return b;
}

class Intake : public ::testing::Test {
protected:
    void SetUp() override { intake = aServerIntake_Create(); ASSERT_NE(intake, nullptr); }
    void TearDown() override { aServerIntake_Destroy(&intake); }
    aServerIntakeResult Take(const std::string& id, const Bytes& frame)
    {
        return aServerIntake_TakeFrame(intake, reinterpret_cast<const uint8_t*>(id.data()), id.size(), frame.data(),
                                       frame.size(), Record, &forwarded);
    }
    std::string Waiting()
    {
        uint8_t buffer[aSERVER_MAX_IDENTITY];
        size_t size = 0;
        if (!aServerIntake_TakeWaiting(intake, buffer, sizeof buffer, &size))
            return "(none)";
        return size ? std::string(reinterpret_cast<char*>(buffer), size) : "(forgotten)";
    }
    aServerIntake* intake = nullptr;
    Forwarded forwarded;
};

TEST_F(Intake, OnlyPacketFramesAreTaken)
{
    struct Case {
        Bytes frame;
        bool packet;
    } cases[] = {
        {{}, false},
        {{0x04}, false},
        {{0x04, 0x00}, true},
        {{0x04, 0x01, 0x17}, true},
        {{0x04, 0x02, 0x17}, false},
        {{0x04, 0x01, 0x17, 0x00}, false},
        {Bytes(30, 0x1D), false},
        {[] { Bytes b(30, 0); b[0] = 4; b[1] = 28; return b; }(), true},
        {[] { Bytes b(31, 0); b[0] = 4; b[1] = 29; return b; }(), false},
    };
    for (const Case& c : cases) {
        aPacket packet;
        EXPECT_EQ(aServerIntake_FrameToPacket(c.frame.data(), c.frame.size(), &packet), c.packet) << c.frame.size();
        EXPECT_EQ(Take("a", c.frame) == aINTAKE_FORWARDED, c.packet);
    }
}

TEST_F(Intake, TheForceRouteIsRefusedButOtherPacketsToItsAddressGoOn)
{
    EXPECT_EQ(Take("a", {0xAF, 0x01, 0x01}), aINTAKE_DROPPED);
    // Not even as the end of a UEI-bytes run (its byte reads as sequence 1).
    EXPECT_EQ(Take("a", Uei(0x80)), aINTAKE_POOLED);
    EXPECT_EQ(Take("a", {0xAF, 0x01, 0x81}), aINTAKE_DROPPED);
    EXPECT_EQ(Take("a", {0x06, 0x05, 0x03, 0x80 | 32, 0x00, 0x00, 0x01}), aINTAKE_DROPPED) << "another module";
    EXPECT_TRUE(forwarded.requests.empty());
    EXPECT_EQ(Take("a", {0xAF, 0x00}), aINTAKE_FORWARDED);
    EXPECT_EQ(aServerIntake_WaitingCount(intake), 1u) << "every request forwarded has its reply awaited";
}

TEST_F(Intake, AUeiBytesRunIsForwardedWholeWithOneAnswerForItsSender)
{
    EXPECT_EQ(Take("a", Uei(0x80)), aINTAKE_POOLED);
    EXPECT_EQ(Take("b", {0x04, 0x01, 0x17}), aINTAKE_FORWARDED);
    EXPECT_EQ(Take("a", Uei(0x81)), aINTAKE_POOLED);
    EXPECT_EQ(Take("a", Uei(0x02, 10)), aINTAKE_FORWARDED);
    ASSERT_EQ(forwarded.requests.size(), 2u);
    ASSERT_EQ(forwarded.requests[1].size(), 3u);
    EXPECT_EQ(forwarded.requests[1][0], Uei(0x80));
    EXPECT_EQ(forwarded.requests[1][2], Uei(0x02, 10));
    EXPECT_EQ(Waiting(), "b");
    EXPECT_EQ(Waiting(), "a");
    EXPECT_EQ(Waiting(), "(none)");
    EXPECT_EQ(aServerIntake_PoolCount(intake), 0u);
}

TEST_F(Intake, ARunOutOfStepIsDroppedAndItsPoolAgesAway)
{
    EXPECT_EQ(Take("a", Uei(0x80)), aINTAKE_POOLED);
    EXPECT_EQ(Take("a", Uei(0x02)), aINTAKE_DROPPED);
    EXPECT_EQ(aServerIntake_PoolCount(intake), 1u);
    // Every UEI packet of any client ages it (the one out of step too): after
    // 2000 more it is gone.
    for (int i = 0; i < aSERVER_POOL_TTL - 1; i++)
        Take("b", {0x04, 0x03, 0x03, 0x49, 0x20});
    EXPECT_EQ(aServerIntake_PoolCount(intake), 1u);
    Take("b", {0x04, 0x03, 0x03, 0x49, 0x20});
    EXPECT_EQ(aServerIntake_PoolCount(intake), 0u);
    EXPECT_EQ(forwarded.requests.size(), size_t(aSERVER_MAX_WAITING_PER_CLIENT)) << "b never took its answers";
    // A client that starts a run again gives up its unfinished one.
    EXPECT_EQ(Take("c", Uei(0x80)), aINTAKE_POOLED);
    EXPECT_EQ(Take("c", Uei(0x80)), aINTAKE_POOLED);
    EXPECT_EQ(Take("c", Uei(0x01)), aINTAKE_FORWARDED);
    EXPECT_EQ(forwarded.requests.back().size(), 2u);
}

TEST_F(Intake, AFlushForgetsTheWaitingClientsButKeepsTheRepliesInStep)
{
    Take("a", {0x04, 0x00});
    Take("b", {0x04, 0x00});
    aServerIntake_Forget(intake);
    Take("c", {0x04, 0x00});
    EXPECT_EQ(Waiting(), "(forgotten)");
    EXPECT_EQ(Waiting(), "(forgotten)");
    EXPECT_EQ(Waiting(), "c") << "the reply to c's request is still c's";
}

TEST_F(Intake, ARequestTheWorkerRefusesIsNotAwaited)
{
    forwarded.refuse = true;
    EXPECT_EQ(Take("a", {0x04, 0x00}), aINTAKE_DROPPED);
    EXPECT_EQ(aServerIntake_WaitingCount(intake), 0u);
}

TEST_F(Intake, MemoryStaysBounded)
{
    // One client cannot fill the waiting list for everybody.
    for (int i = 0; i < 2 * aSERVER_MAX_WAITING_PER_CLIENT; i++)
        Take("greedy", {0x04, 0x00});
    EXPECT_EQ(aServerIntake_WaitingCount(intake), size_t(aSERVER_MAX_WAITING_PER_CLIENT));
    for (int i = 0; i < 3 * aSERVER_MAX_WAITING; i++)
        Take("client" + std::to_string(i), {0x04, 0x00});
    EXPECT_EQ(aServerIntake_WaitingCount(intake), size_t(aSERVER_MAX_WAITING));
    // Pools: many clients that start runs and never finish them.
    for (int i = 0; i < 10 * aSERVER_MAX_POOLS; i++)
        Take("pool" + std::to_string(i), Uei(0x80));
    EXPECT_EQ(aServerIntake_PoolCount(intake), size_t(aSERVER_MAX_POOLS));
    // A run can only be as long as its sequence numbers allow.
    for (int s = 0; s < 300; s++)
        Take("long", Uei(uint8_t(0x80 | (s & 0x7F))));
    EXPECT_LE(aServerIntake_PoolCount(intake), size_t(aSERVER_MAX_POOLS));
    // Streaming clients, and the removal of one that has gone.
    for (int i = 0; i < 2 * aSERVER_MAX_STREAMERS; i++)
        Take("s" + std::to_string(i), {0x04, 0x07, 93, 0x81, 0, 0, 0, 0, 0});
    EXPECT_EQ(aServerIntake_StreamerCount(intake), size_t(aSERVER_MAX_STREAMERS));
    size_t size = 0;
    const uint8_t* first = aServerIntake_Streamer(intake, 0, &size);
    ASSERT_NE(first, nullptr);
    const std::string gone(reinterpret_cast<const char*>(first), size);
    aServerIntake_RemoveStreamer(intake, reinterpret_cast<const uint8_t*>(gone.data()), gone.size());
    EXPECT_EQ(aServerIntake_StreamerCount(intake), size_t(aSERVER_MAX_STREAMERS) - 1);
    // Identities longer than a ROUTER gives are refused.
    EXPECT_EQ(Take(std::string(aSERVER_MAX_IDENTITY + 1, 'x'), {0x04, 0x00}), aINTAKE_DROPPED);
}

TEST(ClientFrames, FramesAreReadByteByByteAndEmptyOnesAreSkipped)
{
    aClientFrames frames = {};
    uint8_t byte = 0;
    EXPECT_FALSE(aClientFrames_Next(&frames, &byte));
    const Bytes four = {1, 2, 3, 4};
    const Bytes six = {5, 6, 7, 8, 9, 10};
    Bytes read;
    for (const Bytes* frame : {&four, &six}) {
        EXPECT_FALSE(aClientFrames_Take(&frames, frame->data(), 0)) << "an empty frame changes nothing";
        ASSERT_TRUE(aClientFrames_Take(&frames, frame->data(), frame->size()));
        while (aClientFrames_Next(&frames, &byte))
            read.push_back(byte);
        EXPECT_FALSE(aClientFrames_Pending(&frames));
    }
    EXPECT_EQ(read, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    aClientFrames_Release(&frames);
}

}  // namespace
