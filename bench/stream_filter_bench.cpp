// The stream filter's cost on a link's reader thread: every stream packet a
// module sends passes the filter, which looks the packet up in the stream
// map (exact key and the 15 wildcard masks), updates the cached value and
// queues a callback with a copy of the packet for the worker thread. The
// reference is what the reader does with a packet nobody filters: put it on
// the link's in-FIFO. Both run over the same 32-bit samples, paired, and the
// figure is the median ratio of their times per packet (aim: at most 3,
// so that a module streaming at full speed does not hold up the reader).
// Callbacks the worker could not keep up with are counted as drops: the
// reader never waits for it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Link.h"
#include "Link_impl.h"
#include "aPacket.h"
#include "bench_figures.h"
#include "packetfifo.h"

namespace {

using Halvorn::Zentrel::Link;
using Clock = std::chrono::steady_clock;

aPacket* MakeSample(uint32_t value)
{
    const uint8_t data[17] = {3,
                              12,
                              0x40,
                              3,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0,
                              1,
                              static_cast<uint8_t>(value >> 24),
                              static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value),
                              0};
    return aPacket_CreateWithData(0x02, sizeof(data), data);
}

double sFifoNanos(const std::vector<aPacket*>& samples)
{
    aPacketFifo fifo = aPacketFifo_Create();
    const auto start = Clock::now();
    size_t n = 0;
    for (aPacket* p : samples) {
        aPacketFifo_Put(fifo, p);
        if (++n % 256 == 0)
            aPacketFifo_DrainPackets(fifo, [](const aPacket*, void*) { return true; }, nullptr);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    aPacketFifo_Destroy(&fifo);
    return ns / static_cast<double>(samples.size());
}

double sFilterNanos(const std::vector<aPacket*>& samples, uint64_t* dropped, uint64_t* calls)
{
    Link::impl impl(nullptr, "bench");
    std::atomic<uint64_t> called{0};
    const uint64_t wildcard = Link::createStreamKey(0x02, 0x03, 0xFF, 0xFF, 0xFF);
    impl.streams[wildcard].key = wildcard;
    impl.streams[wildcard].callback = [&called](const aPacket*, void*) -> uint8_t {
        called.fetch_add(1, std::memory_order_relaxed);
        return 0;
    };
    std::promise<void> end;
    std::thread worker(&Link::impl::asyncWork, &impl, end.get_future().share());
    const auto start = Clock::now();
    for (aPacket* p : samples)
        Link::impl::linkStreamFilter(p, &impl);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Let the worker finish what is queued before it ends.
    while (!impl.callbackQueue.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    end.set_value();
    worker.join();
    *dropped += impl.droppedCallbacks.load();
    *calls += called.load();
    return ns / static_cast<double>(samples.size());
}

void BM_StreamFilterOverFifoPut(benchmark::State& state)
{
    const size_t count = BenchQuick() ? 20000 : 1000000;
    std::vector<aPacket*> samples;
    for (size_t i = 0; i < count; i++)
        samples.push_back(MakeSample(static_cast<uint32_t>(i)));
    std::vector<double> ratios, filterNs;
    uint64_t dropped = 0, calls = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < 5; pair++) {
            const double fifo = sFifoNanos(samples);
            const double filter = sFilterNanos(samples, &dropped, &calls);
            ratios.push_back(filter / fifo);
            filterNs.push_back(filter);
        }
    }
    for (aPacket* p : samples)
        aPacket_Destroy(&p);
    if (calls + dropped != 5 * count * static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("a stream packet was neither called back nor counted");
        return;
    }
    state.counters["filter_ns_per_packet"] = BenchMedian(filterNs);
    state.counters["dropped_share"] = static_cast<double>(dropped) / static_cast<double>(calls + dropped);
    BenchFigure("stream_filter.cost_over_fifo_put", BenchMedian(ratios), "x", "<=3");
    BenchFigure("stream_filter.ns_per_packet", BenchMedian(filterNs), "ns", "none");
    BenchFigure("stream_filter.dropped_share_at_full_speed", state.counters["dropped_share"], "share", "none");
}
BENCHMARK(BM_StreamFilterOverFifoPut)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
