// The lock-free ring that hands stream callbacks from the link's reader
// thread to its worker: it holds N - 1 elements, keeps their order across
// the wrap, refuses a push when full without touching the element, and
// carries every element exactly once from one producer thread to one
// consumer thread.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "LocklessQueue_SPSC.h"

namespace {

using Halvorn::LocklessQueue_SPSC;

TEST(StreamQueue, HoldsOneLessThanItsSlotsInOrderAcrossTheWrap)
{
    LocklessQueue_SPSC<int, 5> ring;
    EXPECT_EQ(ring.capacity(), 4);
    EXPECT_TRUE(ring.empty());
    int out = -1;
    EXPECT_FALSE(ring.pop(out));
    int next = 0, expect = 0;
    // Three rounds of fill-to-full and drain-half walk the indices around
    // the ring several times.
    for (int round = 0; round < 3; round++) {
        for (;;) {
            int v = next;
            if (!ring.push(v))
                break;
            next++;
        }
        int refused = 999;
        EXPECT_FALSE(ring.push(refused));
        EXPECT_EQ(refused, 999) << "a refused element stays with the caller";
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(ring.pop(out));
            EXPECT_EQ(out, expect++);
        }
    }
    while (ring.pop(out))
        EXPECT_EQ(out, expect++);
    EXPECT_EQ(expect, next);
    EXPECT_TRUE(ring.empty());
}

TEST(StreamQueue, MovesOwnedElementsAndReleasesWhatIsLeft)
{
    auto tracked = std::make_shared<int>(7);
    {
        LocklessQueue_SPSC<std::shared_ptr<int>, 3> ring;
        std::shared_ptr<int> a = tracked, b = tracked;
        ASSERT_TRUE(ring.push(a));
        ASSERT_TRUE(ring.push(b));
        EXPECT_EQ(a, nullptr) << "pushed elements are moved in";
        EXPECT_EQ(tracked.use_count(), 3);
        std::shared_ptr<int> out;
        ASSERT_TRUE(ring.pop(out));
        out.reset();
        EXPECT_EQ(tracked.use_count(), 2) << "a popped slot keeps no copy";
    }
    EXPECT_EQ(tracked.use_count(), 1) << "what is left goes with the ring";
}

TEST(StreamQueue, OneProducerOneConsumerEveryElementOnceInOrder)
{
    constexpr uint32_t kCount = 50000;
    LocklessQueue_SPSC<uint32_t, 500> ring;
    uint64_t refusals = 0;
    std::thread producer([&] {
        for (uint32_t i = 0; i < kCount;) {
            uint32_t v = i;
            if (ring.push(v))
                i++;
            else
                refusals++;
        }
    });
    uint32_t expect = 0;
    bool inOrder = true;
    while (expect < kCount) {
        uint32_t v;
        if (!ring.pop(v))
            continue;
        inOrder = inOrder && v == expect;
        expect++;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(ring.empty());
    uint32_t extra;
    EXPECT_FALSE(ring.pop(extra));
    (void)refusals;  // how often the ring was full depends on scheduling
}

}  // namespace
