#include "packetfifo_queue.h"

#include <algorithm>
#include <vector>

#include "packetfifo.h"

aErr packetFifo::put(const aPacket* packet)
{
    // The copy is made before the lock is taken, to keep the other side of
    // the queue waiting as briefly as possible.
    aPacketOwner copy(aPacket_Copy(packet));
    if (!copy)
        return aErrParam;
    return append(&copy, 1);
}

aErr packetFifo::putAll(const aPacket* const* packets, size_t count)
{
    std::vector<aPacketOwner> copies;
    copies.reserve(count);
    for (size_t i = 0; i < count; i++) {
        copies.emplace_back(aPacket_Copy(packets[i]));
        if (!copies.back())
            return aErrParam;
    }
    return append(copies.data(), copies.size());
}

aErr packetFifo::append(aPacketOwner* copies, size_t count)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (!mOpen)
            return aErrParam;
        for (size_t i = 0; i < count; i++) {
            try {
                mQueue.emplace_back(mNextId++, std::move(copies[i]));
            } catch (const std::bad_alloc&) {
                syncWindow();
                return aErrResource;
            }
            syncWindow();
            // Nobody is reading: drop everything rather than grow without
            // bound.
            if (mQueue.size() > aPACKETFIFO_CAPACITY)
                clearAndSyncWindow();
        }
        // Waiters register under the mutex before they sleep, so none is
        // missed; after an overflow with nothing queued since, there is
        // nothing to wake anyone for.
        wake = mSleepers > 0 && !mQueue.empty();
    }
    if (wake)
        mCondition.notify_all();
    return aErrNone;
}

size_t packetFifo::length()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mQueue.size();
}

aPacket* packetFifo::get()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mOpen || mQueue.empty())
        return nullptr;
    return _stealPacketFromFifo(0);
}

size_t packetFifo::getMany(aPacket** packets, size_t max)
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mOpen)
        return 0;
    const size_t count = std::min(max, mQueue.size());
    for (size_t i = 0; i < count; i++)
        packets[i] = mQueue[i].releasePacket();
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
            mQueue[kept] = std::move(mQueue[i]);  // frees the selected packet it replaces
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
    aPacket* packet = mQueue[position].releasePacket();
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
}
