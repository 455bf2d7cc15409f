/*
 * Exercises the packet FIFO API through its public functions, one behaviour per test. Packets are
 * tagged with a producer and a serial by the helpers, so each test can say exactly which packets
 * were queued, which ones a filter was shown, and which ones remain, in order. Plain puts and gets
 * come first, then the limit of 1000 queued packets, batch puts and gets, and waits that end by a
 * put, a time-out or a destroy. Selective reads come last, including a filter that calls into
 * another FIFO while it runs. Several tests start a waiter thread with std::async, let it settle
 * by sleeping or by polling the filter's call count, and then act on the FIFO from the test
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "packet_test_helpers.h"
#include "packetfifo.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "returns promptly": far above any scheduling delay, far
// below the waits the waiters were given.
constexpr auto kPrompt = 5s;
// Sixty seconds, far longer than kPrompt, so a waiter that finishes within kPrompt was woken, not
// timed out.
constexpr uint64_t kLongWaitMS = 60000;

// A FIFO that is destroyed at the end of the test unless the test did so.
class Fifo {
public:
    // The test expects every identifier to be non-zero; zero is the value Destroy leaves behind.
    Fifo() : mId(aPacketFifo_Create()) { EXPECT_NE(mId, 0u); }
    ~Fifo()
    {
        // A successful destroy through id() zeroes mId, so a FIFO the test already destroyed is
        // not destroyed twice.
        if (mId)
            aPacketFifo_Destroy(&mId);
    }
    // Returns a reference so aPacketFifo_Destroy can clear the stored identifier, which the
    // destructor then sees.
    aPacketFifo& id() { return mId; }
    // Lets a Fifo be passed straight to the aPacketFifo_ functions and stored in a std::set.
    operator aPacketFifo() const { return mId; }

private:
    aPacketFifo mId;
};

// Queues count packets with serials first to first + count - 1; for example (1, 2000, 1000) puts
// 2000 through 2999. A failed ASSERT returns from this helper only, not from the calling test.
void PutTagged(aPacketFifo fifo, uint8_t producer, uint32_t first, uint32_t count)
{
    for (uint32_t serial = first; serial < first + count; serial++) {
        OwnedPacket packet = MakeTaggedPacket(producer, serial);
        ASSERT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrNone);
    }
}

// Takes every queued packet (no waiting) and returns their serials.
std::vector<uint32_t> TakeAllSerials(aPacketFifo fifo)
{
    std::vector<uint32_t> serials;
    // Stops at the first null from Get, which is when the queue is empty; each packet is freed as
    // it goes out of scope.
    while (OwnedPacket packet{aPacketFifo_Get(fifo)})
        serials.push_back(ReadTag(packet.get()).serial);
    return serials;
}

// Range(4, 6) gives 4, 5, 6, 7, 8, 9.
std::vector<uint32_t> Range(uint32_t first, uint32_t count)
{
    std::vector<uint32_t> serials;
    for (uint32_t i = 0; i < count; i++)
        serials.push_back(first + i);
    return serials;
}

// Filter state: counts its calls, remembers what it saw, and selects the
// packets of one producer (none when selectProducer is out of range).
struct Selector {
    // The default of -1 never equals a tag's producer, so a default Selector selects nothing.
    int selectProducer = -1;
    // Atomic because the test thread polls it while waiter threads run the filter.
    std::atomic<int> calls{0};
    std::vector<uint32_t> seen;  // only touched under the FIFO's lock
};

// Records every packet it is shown, so tests can check that each packet reached the filter once
// and in queue order.
bool SelectProducer(const aPacket* packet, void* ref)
{
    auto* selector = static_cast<Selector*>(ref);
    selector->calls++;
    PacketTag tag = ReadTag(packet);
    selector->seen.push_back(tag.serial);
    return tag.producer == selector->selectProducer;
}

bool SelectEvenSerials(const aPacket* packet, void*)
{
    return ReadTag(packet).serial % 2 == 0;
}

bool SelectAll(const aPacket*, void*) { return true; }

TEST(PacketFifo, IdentifiersAreDistinctAndNonZero)
{
    std::set<aPacketFifo> ids;
    // All 50 are alive together, so an equal set size shows no identifier is shared between live
    // FIFOs.
    std::vector<Fifo> fifos(50);
    for (const Fifo& fifo : fifos) {
        EXPECT_NE(aPacketFifo(fifo), 0u);
        ids.insert(fifo);
        EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    }
    EXPECT_EQ(ids.size(), fifos.size());
}

TEST(PacketFifo, KeepsOrderAndHandsOutCopies)
{
    Fifo fifo;
    OwnedPacket packet = MakePacket(0x08, {1, 2, 3});
    ASSERT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrNone);
    // Changing the caller's packet after the put must not reach the queue; the check on data[0]
    // below expects the original 1.
    packet->data[0] = 0x42;  // the caller's packet is its own
    PutTagged(fifo, 7, 0, 5);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 6u);

    OwnedPacket first(aPacketFifo_Get(fifo));
    ASSERT_NE(first, nullptr);
    // Get is expected to return a different packet object, not the pointer that was put.
    EXPECT_NE(first.get(), packet.get());
    EXPECT_TRUE(aPacket_IsComplete(first.get()));
    EXPECT_EQ(first->address, 0x08);
    EXPECT_EQ(first->length, 3);
    EXPECT_EQ(first->data[0], 1);
    EXPECT_EQ(TakeAllSerials(fifo), Range(0, 5));
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
}

TEST(PacketFifo, PutRejectsBadPacketsAndUnknownFifos)
{
    Fifo fifo;
    OwnedPacket good = MakePacket(0x04, {1});
    // A zeroed packet whose check field is set by hand; Put must refuse it.
    aPacket forged = {};
    forged.check = 0xBEEE;
    OwnedPacket damaged = MakePacket(0x04, {1});
    // A length that the packet's contents do not match; Put must refuse it too.
    damaged->length = 200;

    EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo, &forged), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo, damaged.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(0, good.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(aPacketFifo(fifo) + 1000000, good.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

TEST(PacketFifo, UnknownIdentifiersDoNothing)
{
    aPacketFifo gone = aPacketFifo_Create();
    ASSERT_NE(gone, 0u);
    // Destroying a copy keeps the old value in gone, so it can be tried again as an unknown
    // identifier.
    aPacketFifo copy = gone;
    ASSERT_EQ(aPacketFifo_Destroy(&copy), aErrNone);
    for (aPacketFifo id : {aPacketFifo(0), gone, ~aPacketFifo(0)}) {
        SCOPED_TRACE(id);
        Selector selector;
        selector.selectProducer = 0;
        OwnedPacket packet = MakeTaggedPacket(0, 0);
        EXPECT_EQ(aPacketFifo_Put(id, packet.get()), aErrParam);
        EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
        EXPECT_EQ(aPacketFifo_Get(id), nullptr);
        EXPECT_EQ(aPacketFifo_Await(id, kLongWaitMS), nullptr);  // at once, not after the wait
        EXPECT_EQ(aPacketFifo_GetFirst(id, SelectProducer, &selector), nullptr);
        EXPECT_EQ(aPacketFifo_AwaitFirst(id, SelectProducer, &selector, kLongWaitMS), nullptr);
        EXPECT_EQ(aPacketFifo_DrainPackets(id, SelectProducer, &selector), 0u);
        const aPacket* one[] = {packet.get()};
        EXPECT_EQ(aPacketFifo_PutAll(id, one, 1), aErrParam);
        aPacket taken[2] = {};
        EXPECT_EQ(aPacketFifo_GetMany(id, taken, 2), 0u);
        EXPECT_EQ(aPacketFifo_GetPutCount(id), 0u);
        // No call reached the filter, so unknown identifiers are refused before any packet is
        // looked at.
        EXPECT_EQ(selector.calls, 0);
        aPacketFifo again = id;
        EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
        // A failed destroy leaves the caller's identifier as it was, unlike a successful one,
        // which zeroes it.
        EXPECT_EQ(again, id);
    }
}

TEST(PacketFifo, DestroyClearsTheIdentifierAndIsNotRepeatable)
{
    aPacketFifo fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    PutTagged(fifo, 1, 0, 10);  // queued packets are freed with the FIFO
    const aPacketFifo saved = fifo;
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    // Success zeroes the variable that was passed, so only the saved copy still holds the old
    // value.
    EXPECT_EQ(fifo, 0u);
    aPacketFifo again = saved;
    EXPECT_EQ(aPacketFifo_Destroy(&again), aErrNotFound);
    // A null pointer to the identifier is a parameter error, distinct from an unknown identifier.
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(saved), 0u);
}

TEST(PacketFifo, The1001stPutEmptiesTheQueueSilently)
{
    Fifo fifo;
    PutTagged(fifo, 1, 0, 1000);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1000u);
    OwnedPacket extra = MakeTaggedPacket(1, 1000);
    // Put still reports success while the whole queue, this packet included, is dropped.
    EXPECT_EQ(aPacketFifo_Put(fifo, extra.get()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    // The queue carries on normally afterwards, and fills to 1000 again.
    PutTagged(fifo, 1, 2000, 1000);
    // All of 2000 through 2999 come back, so after the drop the limit of 1000 holds again.
    EXPECT_EQ(TakeAllSerials(fifo), Range(2000, 1000));
}

TEST(PacketFifo, PutAllQueuesEveryPacketTogetherOrNone)
{
    Fifo fifo;
    PutTagged(fifo, 1, 0, 2);
    // The run is expected to carry serials 2 to 6, so with 0 and 1 queued first the FIFO holds 0
    // to 6 and seven puts are counted.
    TaggedRun run(1, 2, 5);
    ASSERT_EQ(aPacketFifo_PutAll(fifo, run.pointers.data(), run.pointers.size()), aErrNone);
    EXPECT_EQ(aPacketFifo_GetPutCount(fifo), 7u);
    EXPECT_EQ(TakeAllSerials(fifo), Range(0, 7));

    // A bad packet anywhere in the run: nothing is queued, nothing counted.
    aPacket forged = {};
    forged.check = 0xBEEE;
    OwnedPacket damaged = MakePacket(0x04, {1});
    damaged->length = 200;
    for (const aPacket* bad : {static_cast<const aPacket*>(nullptr), static_cast<const aPacket*>(&forged),
                               static_cast<const aPacket*>(damaged.get())}) {
        std::vector<const aPacket*> pointers = run.pointers;
        // Replaces the fourth of the five packets; a refused run must leave the queue and the put
        // count untouched.
        pointers[3] = bad;
        EXPECT_EQ(aPacketFifo_PutAll(fifo, pointers.data(), pointers.size()), aErrParam);
    }
    EXPECT_EQ(aPacketFifo_PutAll(fifo, nullptr, 2), aErrParam);
    // A null array is accepted when it holds zero packets.
    EXPECT_EQ(aPacketFifo_PutAll(fifo, nullptr, 0), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    EXPECT_EQ(aPacketFifo_GetPutCount(fifo), 7u);

    // A waiter woken by the put finds the whole run queued.
    auto waiter = std::async(std::launch::async, [&] {
        OwnedPacket first(aPacketFifo_Await(fifo, kLongWaitMS));
        // Reads the length right after taking the first packet; the expected (10, 4) means all
        // five of the run were queued when the waiter woke. 0xFFFFFFFF marks a waiter that got no
        // packet.
        return std::make_pair(first ? ReadTag(first.get()).serial : 0xFFFFFFFFu, aPacketFifo_GetLength(fifo));
    });
    // Gives the waiter time to enter its wait on the empty queue before the run is put.
    std::this_thread::sleep_for(20ms);
    TaggedRun later(1, 10, 5);
    ASSERT_EQ(aPacketFifo_PutAll(fifo, later.pointers.data(), later.pointers.size()), aErrNone);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::make_pair(10u, size_t(4)));
}

TEST(PacketFifo, PutAllOverflowsAsSinglePutsWould)
{
    Fifo fifo;
    PutTagged(fifo, 1, 0, 995);
    // The sixth packet of the run is the 1001st: it empties the queue, and
    // the four after it are queued afresh.
    TaggedRun run(1, 995, 10);
    EXPECT_EQ(aPacketFifo_PutAll(fifo, run.pointers.data(), run.pointers.size()), aErrNone);
    EXPECT_EQ(TakeAllSerials(fifo), Range(1001, 4));
}

TEST(PacketFifo, GetManyTakesTheOldestInOrder)
{
    Fifo fifo;
    PutTagged(fifo, 1, 0, 10);
    aPacket taken[16] = {};
    auto serials = [&](size_t count) {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < count; i++) {
            EXPECT_TRUE(aVALIDPACKET(&taken[i]));
            out.push_back(ReadTag(&taken[i]).serial);
        }
        return out;
    };
    // Packets are copied into the caller's array and removed from the queue; with ten queued, 4
    // takes 0 to 3.
    size_t count = aPacketFifo_GetMany(fifo, taken, 4);
    EXPECT_EQ(serials(count), Range(0, 4));
    // Asking for 16 with six left returns 6, serials 4 to 9.
    count = aPacketFifo_GetMany(fifo, taken, 16);
    EXPECT_EQ(serials(count), Range(4, 6));
    EXPECT_EQ(aPacketFifo_GetMany(fifo, taken, 16), 0u);
    PutTagged(fifo, 1, 20, 1);
    // A null array or a zero count takes nothing; serial 20 is still there afterwards.
    EXPECT_EQ(aPacketFifo_GetMany(fifo, nullptr, 16), 0u);
    EXPECT_EQ(aPacketFifo_GetMany(fifo, taken, 0), 0u);
    EXPECT_EQ(TakeAllSerials(fifo), Range(20, 1));
}

TEST(PacketFifo, SelectiveWaiterSeesPacketsPutAfterAnOverflow)
{
    Fifo fifo;
    Selector selector;
    selector.selectProducer = 9;
    PutTagged(fifo, 1, 0, 600);
    auto waiter = std::async(std::launch::async, [&] {
        return OwnedPacket(aPacketFifo_AwaitFirst(fifo, SelectProducer, &selector, kLongWaitMS));
    });
    // 600 plus 401 makes the 1001st put, so the queue is empty before the three further packets
    // from producer 1 arrive.
    PutTagged(fifo, 1, 600, 401);  // the last one overflows: the queue empties
    PutTagged(fifo, 1, 2000, 3);
    PutTagged(fifo, 9, 77, 1);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    OwnedPacket got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ReadTag(got.get()).producer, 9);
    EXPECT_EQ(ReadTag(got.get()).serial, 77u);
    // The waiter took only the producer 9 packet; the three it rejected are still queued.
    EXPECT_EQ(TakeAllSerials(fifo), Range(2000, 3));
}

TEST(PacketFifo, AwaitWaitsForAPutAndTimesOut)
{
    Fifo fifo;
    // Nothing queued: null once the time-out has run out, not before.
    auto start = Clock::now();
    EXPECT_EQ(aPacketFifo_Await(fifo, 60), nullptr);
    EXPECT_GE(Clock::now() - start, 60ms);
    // A zero time-out on an empty queue returns null without waiting, and returns a queued packet
    // when there is one.
    EXPECT_EQ(aPacketFifo_Await(fifo, 0), nullptr);

    PutTagged(fifo, 1, 5, 1);
    OwnedPacket queued(aPacketFifo_Await(fifo, 0));
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(ReadTag(queued.get()).serial, 5u);

    // An endless wait (the largest time-out) ends with the next put.
    auto waiter = std::async(std::launch::async, [&] {
        return OwnedPacket(aPacketFifo_Await(fifo, UINT64_MAX));
    });
    std::this_thread::sleep_for(20ms);
    PutTagged(fifo, 1, 6, 1);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    OwnedPacket got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ReadTag(got.get()).serial, 6u);
}

TEST(PacketFifo, DestroyWakesEveryWaiterPromptly)
{
    // A plain identifier, not a Fifo, because the test destroys it itself while waiters are using
    // it.
    aPacketFifo fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    Selector selector;  // selects nothing
    PutTagged(fifo, 1, 0, 3);
    std::vector<std::future<aPacket*>> waiters;
    for (int i = 0; i < 3; i++) {
        // Captures fifo by value: Destroy below zeroes the local variable while the waiters still
        // need the old identifier.
        waiters.push_back(std::async(std::launch::async, [fifo, &selector] {
            return aPacketFifo_AwaitFirst(fifo, SelectProducer, &selector, kLongWaitMS);
        }));
    }
    // Plain waiters need an empty queue to wait on; a second FIFO keeps them
    // apart from the selective ones.
    aPacketFifo empty = aPacketFifo_Create();
    ASSERT_NE(empty, 0u);
    for (int i = 0; i < 3; i++)
        waiters.push_back(std::async(std::launch::async, [=] { return aPacketFifo_Await(empty, kLongWaitMS); }));

    // Let them get into their waits (each selective waiter looks at the three
    // packets once on entry).
    const auto settle = Clock::now() + kPrompt;
    // Three waiters each look at the three queued packets once, so nine calls means all have
    // filtered; gives up after kPrompt.
    while (selector.calls < 9 && Clock::now() < settle)
        std::this_thread::sleep_for(1ms);
    // Extra time so each waiter has gone from filtering into its wait.
    std::this_thread::sleep_for(20ms);
    // Still nine: waiting itself does not call the filter again.
    EXPECT_EQ(selector.calls, 9);

    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    EXPECT_EQ(aPacketFifo_Destroy(&empty), aErrNone);
    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
        EXPECT_EQ(waiter.get(), nullptr);
    }
}

TEST(PacketFifo, GetFirstTakesTheOldestSelectedAndKeepsTheRest)
{
    Fifo fifo;
    PutTagged(fifo, 1, 0, 2);
    PutTagged(fifo, 2, 10, 1);
    PutTagged(fifo, 1, 2, 2);
    PutTagged(fifo, 2, 11, 1);

    Selector selector;
    selector.selectProducer = 2;
    OwnedPacket got(aPacketFifo_GetFirst(fifo, SelectProducer, &selector));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ReadTag(got.get()).serial, 10u);
    // The filter stopped at the first match; it was never shown 2, 3 or 11.
    EXPECT_EQ(selector.seen, (std::vector<uint32_t>{0, 1, 10}));

    selector.selectProducer = 5;
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, SelectProducer, &selector), nullptr);
    // A null filter selects nothing and takes nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(fifo, nullptr, nullptr), nullptr);
    EXPECT_EQ(TakeAllSerials(fifo), (std::vector<uint32_t>{0, 1, 2, 3, 11}));
}

TEST(PacketFifo, AwaitFirstCallsTheFilterOncePerPacketHoweverOftenWoken)
{
    Fifo fifo;
    Selector selector;
    selector.selectProducer = 9;
    PutTagged(fifo, 1, 0, 3);  // already queued when the wait starts

    auto waiter = std::async(std::launch::async, [&] {
        return OwnedPacket(aPacketFifo_AwaitFirst(fifo, SelectProducer, &selector, kLongWaitMS));
    });
    // Each put wakes the waiter; a plain reader taking packets meanwhile moves
    // the window start under it.
    for (uint32_t serial = 3; serial < 40; serial++) {
        PutTagged(fifo, 1, serial, 1);
        // Pausing every tenth put gives the waiter a chance to run between puts, so it is woken
        // many times.
        if (serial % 10 == 0)
            std::this_thread::sleep_for(2ms);
    }
    PutTagged(fifo, 9, 99, 1);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    OwnedPacket got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ReadTag(got.get()).serial, 99u);

    std::vector<uint32_t> expectedSeen = Range(0, 40);
    expectedSeen.push_back(99);
    EXPECT_EQ(selector.seen, expectedSeen);
    // 40 producer 1 packets and the one from producer 9 make 41 calls, however many wakeups there
    // were.
    EXPECT_EQ(selector.calls, 41);
    EXPECT_EQ(TakeAllSerials(fifo), Range(0, 40));  // rejected packets stay, in order
}

TEST(PacketFifo, AwaitFirstWithPacketsTakenMeanwhileStillSeesEachNewPacketOnce)
{
    Fifo fifo;
    Selector selector;
    selector.selectProducer = 9;
    PutTagged(fifo, 1, 0, 5);
    auto waiter = std::async(std::launch::async, [&] {
        return OwnedPacket(aPacketFifo_AwaitFirst(fifo, SelectProducer, &selector, kLongWaitMS));
    });
    const auto settle = Clock::now() + kPrompt;
    // Waits until the waiter has shown all five queued packets to the filter.
    while (selector.calls < 5 && Clock::now() < settle)
        std::this_thread::sleep_for(1ms);
    // Another reader takes the oldest packet and drains some more (each
    // moves the window start), then new packets arrive.
    OwnedPacket taken(aPacketFifo_Get(fifo));
    ASSERT_NE(taken, nullptr);
    // Of 1 to 4 left after the Get, the even 2 and 4 are drained; the waiter's place in the queue
    // shifts under it.
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, SelectEvenSerials, nullptr), 2u);
    PutTagged(fifo, 1, 5, 3);
    PutTagged(fifo, 9, 8, 1);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    OwnedPacket got = waiter.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ReadTag(got.get()).serial, 8u);
    // 0 to 8 each appear once: the removals neither made the waiter re-examine a packet nor skip a
    // new one.
    EXPECT_EQ(selector.seen, Range(0, 9));
    EXPECT_EQ(TakeAllSerials(fifo), (std::vector<uint32_t>{1, 3, 5, 6, 7}));
}

TEST(PacketFifo, AwaitFirstTimesOutLeavingEverythingQueued)
{
    Fifo fifo;
    Selector selector;
    PutTagged(fifo, 1, 0, 4);
    auto start = Clock::now();
    // The default Selector selects nothing, so this runs the full 50 ms, showing each of the four
    // packets once.
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, SelectProducer, &selector, 50), nullptr);
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(selector.seen, Range(0, 4));
    // A null filter also waits out the time-out and returns null.
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, nullptr, nullptr, 50), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 4u);

    // A packet already queued and selected is taken without waiting.
    selector.selectProducer = 1;
    // The oldest matching packet, serial 0, is returned at once despite the long time-out.
    OwnedPacket got(aPacketFifo_AwaitFirst(fifo, SelectProducer, &selector, kLongWaitMS));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(ReadTag(got.get()).serial, 0u);
}

TEST(PacketFifo, DrainRemovesTheSelectedAndKeepsTheOrder)
{
    Fifo fifo;
    PutTagged(fifo, 1, 0, 9);
    // Of serials 0 to 8 the five even ones, 0, 2, 4, 6 and 8, are removed and counted.
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, SelectEvenSerials, nullptr), 5u);
    // A null filter drains nothing.
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, nullptr, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 4u);
    PutTagged(fifo, 1, 9, 2);
    EXPECT_EQ(TakeAllSerials(fifo), (std::vector<uint32_t>{1, 3, 5, 7, 9, 10}));

    PutTagged(fifo, 1, 0, 7);
    // Removes all seven, leaving nothing for the second call.
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, SelectAll, nullptr), 7u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, SelectAll, nullptr), 0u);
}

}  // namespace

namespace {

// A filter that works on a second FIFO while the first is being filtered.
struct NestedWork {
    aPacketFifo other = 0;
    int calls = 0;
};

// Runs while AwaitFirst is filtering the first FIFO, and puts to and reads the second; the test
// expects both calls to succeed from inside a filter.
bool SelectAfterNestedWork(const aPacket* packet, void* ref)
{
    auto* work = static_cast<NestedWork*>(ref);
    work->calls++;
    OwnedPacket copy = MakeTaggedPacket(9, ReadTag(packet).serial);
    EXPECT_EQ(aPacketFifo_Put(work->other, copy.get()), aErrNone);
    // After n calls the second FIFO holds n packets, so each nested put landed.
    EXPECT_EQ(aPacketFifo_GetLength(work->other), static_cast<size_t>(work->calls));
    return true;
}

}  // namespace

TEST(PacketFifo, FilterMayUseOtherFifosAndADestroyedFifoStaysGone)
{
    Fifo first;
    Fifo second;
    PutTagged(first, 1, 7, 1);
    // Work on the FIFO first, so this thread's later calls find it quickly.
    EXPECT_EQ(aPacketFifo_GetLength(first), 1u);

    NestedWork work;
    work.other = second;
    // The one queued packet is selected at once, so the 1000 ms time-out does not run.
    OwnedPacket got{aPacketFifo_AwaitFirst(first, SelectAfterNestedWork, &work, 1000)};
    ASSERT_TRUE(got);
    EXPECT_EQ(ReadTag(got.get()).serial, 7u);
    EXPECT_EQ(work.calls, 1);
    EXPECT_EQ(aPacketFifo_GetLength(second), 1u);
    PutTagged(first, 1, 8, 2);
    EXPECT_EQ(aPacketFifo_GetLength(first), 2u);

    // Once destroyed, the FIFO is gone for this thread too, however recently it used it.
    const aPacketFifo gone = first;
    // Destroys through id(), so the Fifo's stored identifier is zeroed and its destructor does
    // nothing.
    ASSERT_EQ(aPacketFifo_Destroy(&first.id()), aErrNone);
    OwnedPacket packet = MakeTaggedPacket(1, 9);
    EXPECT_EQ(aPacketFifo_Put(gone, packet.get()), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(gone), 0u);
    EXPECT_EQ(aPacketFifo_Get(gone), nullptr);
    // Destroying the first FIFO leaves the second and its packet in place.
    EXPECT_EQ(aPacketFifo_GetLength(second), 1u);
}
