// What the link's writer has written, for those who wait on it: a caller, or
// the reader, that has no reply to look for until a request that leaves in
// many writes is out. Shared (std::shared_ptr) between the link and whoever
// waits, so that a link destroyed meanwhile leaves the waiter nothing freed.
#ifndef ZT_ALINK_WRITES_H
#define ZT_ALINK_WRITES_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct aLinkWrites {
    std::mutex mutex;
    std::condition_variable written;
    std::atomic<uint64_t> count{0};  // writes (or pooled batches) made so far
};

// Writes made so far; read it before deciding to wait, and hand it to
// aLinkWrites_Await.
uint64_t aLinkWrites_Count(const aLinkWrites* writes);
// The writer has written what it took: wakes every waiter.
void aLinkWrites_Note(aLinkWrites* writes);
// Waits until a write was made after `seen` was read, at most timeoutMS
// milliseconds; at once when one was.
void aLinkWrites_Await(aLinkWrites* writes, uint64_t seen, uint64_t timeoutMS);

#endif
