#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "packetfifo_queue.h"

namespace {

typedef std::unordered_map<aPacketFifo, std::shared_ptr<packetFifo>> FifoDictionary;

// Identifiers handed out so far; 0 is never used.
std::atomic<uint64_t> gpSequentialId{1};
// Guards gpPacketFifoDictionary. Look-ups, one per FIFO operation, share it;
// only creating and destroying a FIFO takes it alone.
std::shared_mutex gpPacketFifoDictionaryMutex;
// Made on first use and kept for the life of the process, so that threads
// still running while the process ends never see it torn down.
FifoDictionary* gpPacketFifoDictionary = nullptr;

// Waits longer than about a century are endless for every purpose, and
// capping them keeps the deadline within the clock's range.
constexpr uint64_t kLongestWaitMS = 100ull * 365 * 24 * 3600 * 1000;

// The FIFO an identifier names, as a reference of the caller's own: the FIFO
// stays intact until the caller lets go, even when it is destroyed meanwhile.
// Each thread remembers the last FIFO it looked up: identifiers are never
// reused while their FIFO exists, so as long as that FIFO is still open it is
// still the one the identifier names, and the dictionary need not be asked.
thread_local aPacketFifo tLastId = 0;
thread_local std::shared_ptr<packetFifo> tLast;
// Operations of this thread in progress on the remembered FIFO. While one
// runs (a filter may call into other FIFOs), the memory is left alone.
thread_local int tBorrowed = 0;

// The caller's reference to a FIFO for one operation: the FIFO stays intact
// until the reference goes, even when it is destroyed meanwhile. Borrowed
// from the thread's memory when it can be, else a reference of its own.
class QueueRef {
public:
    QueueRef() = default;
    explicit QueueRef(std::shared_ptr<packetFifo> own) : mOwn(std::move(own)), mQueue(mOwn.get()) {}
    explicit QueueRef(packetFifo* borrowed) : mQueue(borrowed), mBorrowed(true) { tBorrowed++; }
    QueueRef(const QueueRef&) = delete;
    QueueRef& operator=(const QueueRef&) = delete;
    ~QueueRef()
    {
        if (mBorrowed)
            tBorrowed--;
    }
    explicit operator bool() const { return mQueue != nullptr; }
    packetFifo* operator->() const { return mQueue; }

private:
    std::shared_ptr<packetFifo> mOwn;
    packetFifo* mQueue = nullptr;
    bool mBorrowed = false;
};

std::shared_ptr<packetFifo> sFind(aPacketFifo fifo)
{
    std::shared_lock<std::shared_mutex> guard(gpPacketFifoDictionaryMutex);
    if (!gpPacketFifoDictionary)
        return nullptr;
    const auto it = gpPacketFifoDictionary->find(fifo);
    return it == gpPacketFifoDictionary->end() ? nullptr : it->second;
}

QueueRef sLookUp(aPacketFifo fifo)
{
    if (fifo == 0)
        return QueueRef();
    if (tBorrowed > 0)
        return QueueRef(sFind(fifo));
    if (fifo != tLastId || !tLast || !tLast->isOpen()) {
        tLast = sFind(fifo);
        tLastId = tLast ? fifo : 0;
        if (!tLast)
            return QueueRef();
    }
    return QueueRef(tLast.get());
}

packetFifo::Deadline sDeadline(uint64_t timeoutMS)
{
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(std::min(timeoutMS, kLongestWaitMS));
}

}  // namespace

aPacketFifo aPacketFifo_Create(void)
{
    try {
        auto fifo = std::make_shared<packetFifo>();
        std::lock_guard<std::shared_mutex> guard(gpPacketFifoDictionaryMutex);
        if (!gpPacketFifoDictionary)
            gpPacketFifoDictionary = new FifoDictionary;
        aPacketFifo id;
        do {
            id = gpSequentialId++;
        } while (id == 0 || gpPacketFifoDictionary->count(id) != 0);
        gpPacketFifoDictionary->emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifo* fifo)
{
    if (!fifo)
        return aErrParam;
    try {
        std::shared_ptr<packetFifo> doomed;
        {
            std::lock_guard<std::shared_mutex> guard(gpPacketFifoDictionaryMutex);
            if (*fifo == 0 || !gpPacketFifoDictionary)
                return aErrNotFound;
            const auto it = gpPacketFifoDictionary->find(*fifo);
            if (it == gpPacketFifoDictionary->end())
                return aErrNotFound;
            doomed = std::move(it->second);
            gpPacketFifoDictionary->erase(it);
        }
        doomed->close();
        doomed.reset();
        *fifo = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(aPacketFifo fifo)
{
    try {
        const auto queue = sLookUp(fifo);
        return queue ? queue->length() : 0;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Put(aPacketFifo fifo, const aPacket* packet)
{
    try {
        const auto queue = sLookUp(fifo);
        return queue ? queue->put(packet) : aErrParam;
    } catch (...) {
        return aErrResource;
    }
}

aErr aPacketFifo_PutAll(aPacketFifo fifo, const aPacket* const* packets, size_t count)
{
    try {
        const auto queue = sLookUp(fifo);
        if (!queue || (count && !packets))
            return aErrParam;
        return queue->putAll(packets, count);
    } catch (...) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_Get(aPacketFifo fifo)
{
    try {
        const auto queue = sLookUp(fifo);
        return queue ? queue->get() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

uint64_t aPacketFifo_GetPutCount(aPacketFifo fifo)
{
    try {
        const auto queue = sLookUp(fifo);
        return queue ? static_cast<uint64_t>(queue->putCount()) : 0;
    } catch (...) {
        return 0;
    }
}

size_t aPacketFifo_GetMany(aPacketFifo fifo, aPacket* records, size_t max)
{
    try {
        const auto queue = sLookUp(fifo);
        return queue && records ? queue->getMany(records, max) : 0;
    } catch (...) {
        return 0;
    }
}

aPacket* aPacketFifo_Await(aPacketFifo fifo, uint64_t timeoutMS)
{
    try {
        const auto deadline = sDeadline(timeoutMS);
        const auto queue = sLookUp(fifo);
        return queue ? queue->await(deadline) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_GetFirst(aPacketFifo fifo, aPacketFilter filter, void* ref)
{
    if (!filter)
        return nullptr;
    try {
        const auto queue = sLookUp(fifo);
        return queue ? queue->getFirst(filter, ref) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifo fifo, aPacketFilter filter, void* ref,
                                uint64_t timeoutMS)
{
    if (!filter)
        return nullptr;
    try {
        const auto deadline = sDeadline(timeoutMS);
        const auto queue = sLookUp(fifo);
        return queue ? queue->awaitFirst(filter, ref, deadline) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

size_t aPacketFifo_DrainPackets(aPacketFifo fifo, aPacketFilter filter, void* ref)
{
    if (!filter)
        return 0;
    try {
        const auto queue = sLookUp(fifo);
        return queue ? queue->drain(filter, ref) : 0;
    } catch (...) {
        return 0;
    }
}
