// Packet FIFO figures:
//  - put->await throughput between a producer thread and a consumer thread
//    (items_per_second; aim: at least one million packets per second);
//  - filter calls per packet for a selective waiter (aPacketFifo_AwaitFirst)
//    fed a steady stream of packets it rejects, each put waking it
//    (filter_calls_per_packet; aim: exactly 1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "aPacket.h"
#include "bench_figures.h"
#include "packetfifo.h"

namespace {

aPacket* MakeStreamPacket(uint8_t kind)
{
    const uint8_t data[6] = {kind, 0x40, 0x01, 0x12, 0x34, 0x56};
    return aPacket_CreateWithData(0x04, sizeof(data), data);
}

// The producer stays this far below the capacity, so that no packet is
// dropped by the overflow rule while the consumer catches up.
constexpr size_t kHighWater = 512;

void BM_PutAwaitTwoThreads(benchmark::State& state)
{
    aPacketFifo fifo = aPacketFifo_Create();
    aPacket* packet = MakeStreamPacket(1);
    const int64_t total = static_cast<int64_t>(state.max_iterations);
    std::atomic<bool> failed{false};

    std::thread producer([&] {
        for (int64_t i = 0; i < total; i++) {
            if (i % 64 == 0) {
                while (aPacketFifo_GetLength(fifo) > kHighWater)
                    std::this_thread::yield();
            }
            if (aPacketFifo_Put(fifo, packet) != aErrNone)
                failed = true;
        }
    });
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        aPacket* got = aPacketFifo_Await(fifo, 1000);
        if (!got) {
            state.SkipWithError("a packet was lost");
            break;
        }
        aPacket_Destroy(&got);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    producer.join();
    if (failed)
        state.SkipWithError("a put failed");
    state.SetItemsProcessed(state.iterations());
    if (!state.error_occurred() && seconds > 0)
        BenchFigure("fifo.put_await_packets_per_s", static_cast<double>(state.iterations()) / seconds, "1/s",
                    ">=1e6");
    aPacket_Destroy(&packet);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_PutAwaitTwoThreads)->UseRealTime()->Iterations(BenchIterations(3000000, 1000));

struct FilterCount {
    std::atomic<int64_t> calls{0};
};

bool SelectKind2(const aPacket* packet, void* ref)
{
    static_cast<FilterCount*>(ref)->calls.fetch_add(1, std::memory_order_relaxed);
    return packet->data[0] == 2;
}

bool SelectAll(const aPacket*, void*) { return true; }

// One iteration: the producer streams `rejected` packets the waiter does not
// want, one at a time, then the one it wants; the waiter is in a single
// aPacketFifo_AwaitFirst throughout and is woken by every put.
void BM_SelectiveWaiterFilterCalls(benchmark::State& state)
{
    const int rejected = static_cast<int>(state.range(0));
    aPacketFifo fifo = aPacketFifo_Create();
    aPacket* noise = MakeStreamPacket(1);
    aPacket* wanted = MakeStreamPacket(2);
    std::atomic<int64_t> rounds{0};
    std::atomic<bool> quit{false};
    FilterCount count;
    int64_t packets = 0;

    std::thread producer([&] {
        int64_t done = 0;
        while (!quit) {
            if (rounds.load() == done) {
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < rejected; i++) {
                aPacketFifo_Put(fifo, noise);
                std::this_thread::yield();  // a steady stream, not a burst
            }
            aPacketFifo_Put(fifo, wanted);
            done++;
        }
    });
    for (auto _ : state) {
        rounds++;
        aPacket* got = aPacketFifo_AwaitFirst(fifo, SelectKind2, &count, 1000);
        if (!got) {
            state.SkipWithError("the wanted packet did not come");
            break;
        }
        aPacket_Destroy(&got);
        // The producer has finished this round: take the rejected packets away.
        packets += 1 + static_cast<int64_t>(aPacketFifo_DrainPackets(fifo, SelectAll, nullptr));
    }
    quit = true;
    producer.join();
    double calls = packets ? static_cast<double>(count.calls.load()) / static_cast<double>(packets) : 0.0;
    state.counters["filter_calls_per_packet"] = calls;
    std::string figure = "fifo.filter_calls_per_packet_" + std::to_string(rejected) + "_rejected";
    if (!state.error_occurred())
        BenchFigure(figure.c_str(), calls, "calls", "<=1");
    state.SetItemsProcessed(packets);
    aPacket_Destroy(&noise);
    aPacket_Destroy(&wanted);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_SelectiveWaiterFilterCalls)->Arg(16)->Arg(256)->UseRealTime()->Iterations(BenchIterations(2000, 5));

}  // namespace

BENCHMARK_MAIN();
