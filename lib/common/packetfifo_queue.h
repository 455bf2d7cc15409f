// The queue behind one packet FIFO identifier: elements numbered by sequence
// id, the window start that lets a selective waiter skip packets it has
// already looked at, the capacity rule, and the waits. Used by packetfifo.cpp
// only; callers use the identifier interface of packetfifo.h.
#ifndef ZT_PACKETFIFO_QUEUE_H
#define ZT_PACKETFIFO_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "aPacket.h"

// One queue element: the sequence id it got at its put, and a copy of its
// packet, held in the element itself (a put allocates nothing per packet).
class SerialPacket {
public:
    SerialPacket(int64_t id, const aPacket& packet) : mId(id), mPacket(packet) {}
    int64_t getId() const { return mId; }
    const aPacket* getPacket() const { return &mPacket; }
    // A copy for a caller to own; null when memory is short.
    aPacket* newCopy() const { return aPacket_Copy(&mPacket); }

private:
    int64_t mId;
    aPacket mPacket;
};

class packetFifo {
public:
    typedef std::chrono::steady_clock::time_point Deadline;

    packetFifo() = default;
    packetFifo(const packetFifo&) = delete;
    packetFifo& operator=(const packetFifo&) = delete;

    // All of these take the FIFO's mutex themselves and may throw
    // std::bad_alloc or std::system_error; packetfifo.cpp catches.
    aErr put(const aPacket* packet);
    // As put for each packet in turn, under one lock and with one wake-up, so
    // that a reader finds them all queued together.
    aErr putAll(const aPacket* const* packets, size_t count);
    // Read without the lock (threads that spin ask it often).
    size_t length() const;
    aPacket* get();
    // Up to max of the oldest packets, in order, copied into records; their
    // number.
    size_t getMany(aPacket* records, size_t max);
    aPacket* await(Deadline deadline);
    aPacket* getFirst(aPacketFilter filter, void* ref);
    aPacket* awaitFirst(aPacketFilter filter, void* ref, Deadline deadline);
    size_t drain(aPacketFilter filter, void* ref);
    // Frees every queued packet, marks the FIFO closed and wakes all waiters.
    void close();
    bool isOpen() const { return mOpen.load(std::memory_order_acquire); }
    // Number of packets put so far, read without the lock. It changes only
    // after a put has released the lock, with all of that put's packets
    // queued.
    int64_t putCount() const { return mPutCount.load(std::memory_order_acquire); }

private:
    typedef std::deque<SerialPacket> Queue;

    // Queues copies of checked packets, in order, under the lock, and wakes
    // the waiters once.
    aErr append(const aPacket* const* packets, size_t count);
    // Makes the count of a finished put visible to those who read it
    // without the lock.
    void publishPutCount(int64_t puts);
    // Queue index of the first element the filter selects, looking only at
    // elements numbered after lastExamined (which follows the walk); or the
    // queue's size when none is selected.
    size_t findSelected(aPacketFilter filter, void* ref, int64_t& lastExamined);
    bool _waitUntilNotEmpty(std::unique_lock<std::mutex>& lock, Deadline deadline);
    bool _waitUntilProcIsSatisfied(std::unique_lock<std::mutex>& lock, aPacketFilter filter,
                                  void* ref, Deadline deadline, size_t& found);
    aPacket* _stealPacketFromFifo(size_t position);
    void eraseAndSyncWindow(size_t position);
    void clearAndSyncWindow();
    void syncWindow();

    Queue mQueue;                       // oldest first; ids strictly increasing
    std::condition_variable mCondition; // puts that keep packets, and close
    std::mutex mMutex;                  // held for every access to mQueue
    int mSleepers = 0;                  // threads in a condition wait (under mMutex)
    std::atomic<bool> mOpen{true};
    std::atomic<int64_t> mWindowStart{0};    // id of the oldest element, or mNextId when empty
    std::atomic<int64_t> mNextId{0};
    std::atomic<size_t> mLength{0};         // mQueue.size() as the last change left it
    std::atomic<int64_t> mPutCount{0};       // mNextId as the last finished put left it
};

#endif
