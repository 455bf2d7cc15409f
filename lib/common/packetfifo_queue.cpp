#include "packetfifo_queue.h"

#include <algorithm>
#include <vector>

#include "packetfifo.h"

aErr packetFifo::put(const aPacket* packet)
{
    if (!aPacket_IsCopyable(packet))
        return aErrParam;
    return append(&packet, 1);
}

aErr packetFifo::putAll(const aPacket* const* packets, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (!aPacket_IsCopyable(packets[i]))
            return aErrParam;
    return append(packets, count);
}

aErr packetFifo::append(const aPacket* const* packets, size_t count)
{
    aErr err = aErrNone;
    bool wake = false;
    int64_t puts = 0;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (!mOpen)
            return aErrParam;
        for (size_t i = 0; i < count && err == aErrNone; i++) {
            try {
                mQueue.emplace_back(mNextId, *packets[i]);
                mNextId++;
            } catch (const std::bad_alloc&) {
                err = aErrResource;
            }
            syncWindow();
            // Nobody is reading: drop everything rather than grow without
            // bound.
            if (mQueue.size() > aPACKETFIFO_CAPACITY)
                clearAndSyncWindow();
        }
        puts = mNextId.load();
        // Waiters register under the mutex before they sleep, so none is
        // missed; after an overflow with nothing queued since, there is
        // nothing to wake anyone for.
        wake = mSleepers > 0 && !mQueue.empty();
    }
    publishPutCount(puts);
    if (wake)
        mCondition.notify_all();
    return err;
}

void packetFifo::publishPutCount(int64_t puts)
{
    // Only once the lock is released: a thread that watches the count and
    // then takes the lock finds it free, instead of sleeping on it and
    // having to be woken. Never backwards, when two puts publish out of
    // order.
    int64_t published = mPutCount.load(std::memory_order_relaxed);
    while (published < puts &&
           !mPutCount.compare_exchange_weak(published, puts, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

size_t packetFifo::length() const
{
    return mLength.load(std::memory_order_acquire);
}

aPacket* packetFifo::get()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mOpen || mQueue.empty())
        return nullptr;
    return _stealPacketFromFifo(0);
}

size_t packetFifo::getMany(aPacket* records, size_t max)
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mOpen)
        return 0;
    const size_t count = std::min(max, mQueue.size());
    for (size_t i = 0; i < count; i++)
        records[i] = *mQueue[i].getPacket();
    mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<Queue::difference_type>(count));
    syncWindow();
    return count;
}

aPacket* packetFifo::await(Deadline deadline)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!_waitUntilNotEmpty(lock, deadline))
        return nullptr;
    return _stealPacketFromFifo(0);
}

aPacket* packetFifo::getFirst(aPacketFilter filter, void* ref)
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mOpen)
        return nullptr;
    int64_t lastExamined = mWindowStart - 1;
    const size_t found = findSelected(filter, ref, lastExamined);
    return found < mQueue.size() ? _stealPacketFromFifo(found) : nullptr;
}

aPacket* packetFifo::awaitFirst(aPacketFilter filter, void* ref, Deadline deadline)
{
    std::unique_lock<std::mutex> lock(mMutex);
    size_t found = 0;
    if (!_waitUntilProcIsSatisfied(lock, filter, ref, deadline, found))
        return nullptr;
    return _stealPacketFromFifo(found);
}

size_t packetFifo::drain(aPacketFilter filter, void* ref)
{
    std::lock_guard<std::mutex> guard(mMutex);
    const size_t before = mQueue.size();
    if (before == 0)
        return 0;

    // Ask the filter about every packet first, so that nothing has been
    // moved yet should it fail; then close the gaps, keeping the order.
    std::vector<bool> selected(before);
    for (size_t i = 0; i < before; i++)
        selected[i] = filter(mQueue[i].getPacket(), ref);

    size_t kept = 0;
    for (size_t i = 0; i < before; i++) {
        if (selected[i])
            continue;
        if (kept != i)
            mQueue[kept] = mQueue[i];
        kept++;
    }
    mQueue.erase(mQueue.begin() + static_cast<Queue::difference_type>(kept), mQueue.end());
    syncWindow();
    return before - kept;
}

void packetFifo::close()
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        clearAndSyncWindow();
        mOpen = false;
    }
    mCondition.notify_all();
}

size_t packetFifo::findSelected(aPacketFilter filter, void* ref, int64_t& lastExamined)
{
    // Ids grow along the queue, so the packets already examined form its head.
    const auto first = std::partition_point(
        mQueue.begin(), mQueue.end(),
        [lastExamined](const SerialPacket& element) { return element.getId() <= lastExamined; });
    for (auto it = first; it != mQueue.end(); ++it) {
        lastExamined = it->getId();
        if (filter(it->getPacket(), ref))
            return static_cast<size_t>(it - mQueue.begin());
    }
    return mQueue.size();
}

bool packetFifo::_waitUntilNotEmpty(std::unique_lock<std::mutex>& lock, Deadline deadline)
{
    mSleepers++;
    mCondition.wait_until(lock, deadline, [this] { return !mQueue.empty() || !mOpen; });
    mSleepers--;
    return mOpen && !mQueue.empty();
}

bool packetFifo::_waitUntilProcIsSatisfied(std::unique_lock<std::mutex>& lock,
                                           aPacketFilter filter, void* ref, Deadline deadline,
                                           size_t& found)
{
    // Everything older than the window start has left the queue, so starting
    // just below it means every packet queued now or later is examined once.
    int64_t lastExamined = mWindowStart - 1;
    bool selected = false;
    mSleepers++;
    mCondition.wait_until(lock, deadline, [&] {
        if (!mOpen)
            return true;
        found = findSelected(filter, ref, lastExamined);
        selected = found < mQueue.size();
        return selected;
    });
    mSleepers--;
    return mOpen && selected;
}

aPacket* packetFifo::_stealPacketFromFifo(size_t position)
{
    // Out of memory, the packet stays queued for a later try.
    aPacket* packet = mQueue[position].newCopy();
    if (packet)
        eraseAndSyncWindow(position);
    return packet;
}

void packetFifo::eraseAndSyncWindow(size_t position)
{
    mQueue.erase(mQueue.begin() + static_cast<Queue::difference_type>(position));
    syncWindow();
}

void packetFifo::clearAndSyncWindow()
{
    mQueue.clear();
    syncWindow();
}

void packetFifo::syncWindow()
{
    mWindowStart = mQueue.empty() ? mNextId.load() : mQueue.front().getId();
    mLength.store(mQueue.size(), std::memory_order_release);
}
