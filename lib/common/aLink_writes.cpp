#include "aLink_writes.h"

#include <chrono>

uint64_t aLinkWrites_Count(const aLinkWrites* writes)
{
    return writes ? writes->count.load(std::memory_order_acquire) : 0;
}

void aLinkWrites_Note(aLinkWrites* writes)
{
    if (!writes)
        return;
    {
        // Counted under the mutex: a waiter that has just found nothing new
        // is either not yet asleep (and sees it) or already woken by this.
        std::lock_guard<std::mutex> guard(writes->mutex);
        writes->count.fetch_add(1, std::memory_order_release);
    }
    writes->written.notify_all();
}

void aLinkWrites_Await(aLinkWrites* writes, uint64_t seen, uint64_t timeoutMS)
{
    if (!writes)
        return;
    constexpr uint64_t kLongestWaitMS = 3600000;  // keeps the deadline far from overflowing
    std::unique_lock<std::mutex> lock(writes->mutex);
    writes->written.wait_for(lock, std::chrono::milliseconds(timeoutMS < kLongestWaitMS ? timeoutMS : kLongestWaitMS),
                             [&] { return writes->count.load(std::memory_order_relaxed) != seen; });
}
