// Several producers and consumers on one FIFO at once. Each scenario is
// bounded: producers put a fixed number of packets, and a watchdog destroys
// the FIFO (which releases every waiter) should anything stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "packet_test_helpers.h"
#include "packetfifo.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLongWaitMS = 60000;
constexpr auto kWatchdog = 60s;
constexpr uint8_t kStop = 0xFF;

// Keeps well below the capacity, so that no packet is lost to the overflow rule.
void PutThrottled(aPacketFifo fifo, uint8_t producer, uint32_t serial)
{
    while (aPacketFifo_GetLength(fifo) > 500)
        std::this_thread::yield();
    OwnedPacket packet = MakeTaggedPacket(producer, serial);
    ASSERT_EQ(aPacketFifo_Put(fifo, packet.get()), aErrNone);
}

// Waits for every task; should one stall, destroys the FIFO to release them.
void FinishAll(std::vector<std::future<void>>& tasks, aPacketFifo& fifo)
{
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    for (auto& task : tasks) {
        if (task.wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "a producer or consumer stalled";
            aPacketFifo_Destroy(&fifo);
        }
        task.get();
    }
}

struct Received {
    uint8_t producer;
    uint32_t serial;
};

TEST(PacketFifoStress, EveryPacketDeliveredOnceAndInOrderToPlainWaiters)
{
    constexpr int kProducers = 4, kConsumers = 3;
    constexpr uint32_t kPerProducer = 4000;
    aPacketFifo fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);

    std::vector<std::vector<Received>> received(kConsumers);
    std::vector<std::future<void>> consumers, producers;
    for (int c = 0; c < kConsumers; c++) {
        consumers.push_back(std::async(std::launch::async, [fifo, &mine = received[c]] {
            for (;;) {
                OwnedPacket packet(aPacketFifo_Await(fifo, kLongWaitMS));
                ASSERT_NE(packet, nullptr) << "wait ended without a packet";
                PacketTag tag = ReadTag(packet.get());
                if (tag.producer == kStop)
                    return;
                mine.push_back({tag.producer, tag.serial});
            }
        }));
    }
    for (int p = 0; p < kProducers; p++) {
        producers.push_back(std::async(std::launch::async, [fifo, p] {
            for (uint32_t serial = 0; serial < kPerProducer; serial++)
                PutThrottled(fifo, static_cast<uint8_t>(p), serial);
        }));
    }
    FinishAll(producers, fifo);
    for (int c = 0; c < kConsumers; c++)
        PutThrottled(fifo, kStop, 0);  // each consumer leaves after one
    FinishAll(consumers, fifo);
    if (fifo) {
        EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    }

    // Exactly once overall; in order per producer as each consumer saw them
    // (the queue hands packets out oldest first).
    std::vector<std::vector<int>> count(kProducers, std::vector<int>(kPerProducer, 0));
    for (const auto& mine : received) {
        std::vector<int64_t> last(kProducers, -1);
        for (const Received& r : mine) {
            ASSERT_LT(r.producer, kProducers);
            ASSERT_LT(r.serial, kPerProducer);
            count[r.producer][r.serial]++;
            EXPECT_GT(int64_t(r.serial), last[r.producer]) << "producer " << int(r.producer);
            last[r.producer] = r.serial;
        }
    }
    for (int p = 0; p < kProducers; p++) {
        for (uint32_t s = 0; s < kPerProducer; s++)
            ASSERT_EQ(count[p][s], 1) << "producer " << p << " serial " << s;
    }
}

struct ProducerFilter {
    uint8_t producer;
};

bool SelectProducer(const aPacket* packet, void* ref)
{
    return ReadTag(packet).producer == static_cast<ProducerFilter*>(ref)->producer;
}

TEST(PacketFifoStress, SelectiveWaitersEachGetTheirOwnStreamComplete)
{
    constexpr int kProducers = 4;
    constexpr uint8_t kNoise = 9;  // drained by a thread of its own
    constexpr uint32_t kPerProducer = 2500, kNoisePackets = 3000;
    aPacketFifo fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);

    std::vector<std::vector<uint32_t>> received(kProducers);
    std::vector<std::future<void>> consumers, producers;
    for (int c = 0; c < kProducers; c++) {
        consumers.push_back(std::async(std::launch::async, [fifo, c, &mine = received[c]] {
            ProducerFilter filter{static_cast<uint8_t>(c)};
            while (mine.size() < kPerProducer) {
                OwnedPacket packet(aPacketFifo_AwaitFirst(fifo, SelectProducer, &filter, kLongWaitMS));
                ASSERT_NE(packet, nullptr) << "wait ended without a packet";
                ASSERT_EQ(ReadTag(packet.get()).producer, c);
                mine.push_back(ReadTag(packet.get()).serial);
            }
        }));
    }
    std::atomic<bool> noiseDone{false};
    size_t drained = 0;
    auto drainer = std::async(std::launch::async, [&, fifo] {
        ProducerFilter filter{kNoise};
        while (!noiseDone) {
            drained += aPacketFifo_DrainPackets(fifo, SelectProducer, &filter);
            std::this_thread::sleep_for(100us);
        }
    });
    for (int p = 0; p < kProducers; p++) {
        producers.push_back(std::async(std::launch::async, [fifo, p] {
            for (uint32_t serial = 0; serial < kPerProducer; serial++)
                PutThrottled(fifo, static_cast<uint8_t>(p), serial);
        }));
    }
    producers.push_back(std::async(std::launch::async, [fifo] {
        for (uint32_t serial = 0; serial < kNoisePackets; serial++)
            PutThrottled(fifo, kNoise, serial);
    }));
    FinishAll(producers, fifo);
    FinishAll(consumers, fifo);
    noiseDone = true;
    drainer.get();

    if (fifo) {
        // Only noise can be left, and none of it was lost.
        ProducerFilter noise{kNoise};
        const size_t left = aPacketFifo_DrainPackets(fifo, SelectProducer, &noise);
        EXPECT_EQ(drained + left, kNoisePackets);
        EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
        EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    }
    std::vector<uint32_t> all(kPerProducer);
    for (uint32_t s = 0; s < kPerProducer; s++)
        all[s] = s;
    for (int c = 0; c < kProducers; c++)
        EXPECT_EQ(received[c], all) << "consumer " << c;
}

bool SelectNothing(const aPacket*, void*) { return false; }

// Short runs from three producers at once, with a watcher that spins on the
// count (as the link's threads do); true when it never saw the count go back,
// nor more counted than queued (nothing is taken here).
bool PutRunsWatchingTheCount()
{
    aPacketFifo fifo = aPacketFifo_Create();
    EXPECT_NE(fifo, 0u);
    constexpr uint32_t kPerProducer = 300;  // 900 packets in all: below the capacity
    std::atomic<bool> done{false};
    auto watcher = std::async(std::launch::async, [&] {
        uint64_t last = 0;
        bool ok = true;
        while (!done.load() && ok) {
            const uint64_t count = aPacketFifo_GetPutCount(fifo);
            const size_t queued = aPacketFifo_GetLength(fifo);
            ok = count >= last && queued >= count;
            last = count;
        }
        return ok;
    });
    std::vector<std::future<void>> producers;
    for (uint8_t producer = 0; producer < 3; producer++)
        producers.push_back(std::async(std::launch::async, [&fifo, producer] {
            for (uint32_t serial = 0; serial < kPerProducer;) {
                const TaggedRun run(producer, serial, std::min(1 + serial % 3, kPerProducer - serial));
                ASSERT_EQ(aPacketFifo_PutAll(fifo, run.pointers.data(), run.pointers.size()), aErrNone);
                serial += static_cast<uint32_t>(run.pointers.size());
            }
        }));
    FinishAll(producers, fifo);
    done = true;
    const bool ok = watcher.get();
    EXPECT_EQ(aPacketFifo_GetPutCount(fifo), 3u * kPerProducer);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u * kPerProducer);
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    return ok;
}

TEST(PacketFifoStress, PutCountOnlyGrowsAndCountsWhatIsQueued)
{
    // Puts that finish out of order must not set the count back; a race, so
    // given many chances.
    for (int round = 0; round < 40; round++)
        ASSERT_TRUE(PutRunsWatchingTheCount()) << "round " << round;
}

TEST(PacketFifoStress, DestroyUnderLoadEndsEveryOperation)
{
    aPacketFifo fifo = aPacketFifo_Create();
    ASSERT_NE(fifo, 0u);
    const aPacketFifo id = fifo;  // the threads keep using the saved identifier
    std::atomic<int> puts{0}, takes{0};

    std::vector<std::future<void>> tasks;
    for (int p = 0; p < 2; p++) {
        tasks.push_back(std::async(std::launch::async, [id, p, &puts] {
            // Unthrottled: the overflow rule empties the queue now and then.
            OwnedPacket packet = MakeTaggedPacket(static_cast<uint8_t>(p), 0);
            while (aPacketFifo_Put(id, packet.get()) == aErrNone)
                puts++;
        }));
    }
    for (int c = 0; c < 2; c++) {
        tasks.push_back(std::async(std::launch::async, [id, &takes] {
            while (OwnedPacket packet{aPacketFifo_Await(id, kLongWaitMS)})
                takes++;
        }));
    }
    tasks.push_back(std::async(std::launch::async, [id] {
        EXPECT_EQ(aPacketFifo_AwaitFirst(id, SelectNothing, nullptr, kLongWaitMS), nullptr);
    }));
    tasks.push_back(std::async(std::launch::async, [id] {
        // The non-waiting operations, over and over, until the FIFO is gone.
        OwnedPacket packet = MakeTaggedPacket(7, 0);
        while (aPacketFifo_Put(id, packet.get()) == aErrNone) {
            aPacketFifo_GetLength(id);
            OwnedPacket taken(aPacketFifo_GetFirst(id, SelectNothing, nullptr));
            EXPECT_EQ(taken, nullptr);
            taken.reset(aPacketFifo_Get(id));
            aPacketFifo_DrainPackets(id, SelectNothing, nullptr);
        }
    }));

    const auto busy = std::chrono::steady_clock::now() + kWatchdog;
    while ((puts < 2000 || takes < 200) && std::chrono::steady_clock::now() < busy)
        std::this_thread::sleep_for(1ms);
    EXPECT_GE(takes, 200);
    ASSERT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    EXPECT_EQ(fifo, 0u);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (auto& task : tasks) {
        ASSERT_EQ(task.wait_until(deadline), std::future_status::ready)
            << "an operation outlived the destroyed FIFO";
        task.get();
    }
    EXPECT_EQ(aPacketFifo_GetLength(id), 0u);
}

}  // namespace
