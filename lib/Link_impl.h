// The private state of a Link, shared by the files that implement it.
#ifndef ZT_LINK_IMPL_H
#define ZT_LINK_IMPL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "aLink.h"

namespace Halvorn::Zentrel {

// Longest name a link keeps.
#define LINK_MAX_NAME 1024

// Latest value of one stream the module pushes.
struct StreamEntry {
    uint64_t key = 0;
    uint8_t fresh = 0;  // a new value arrived that has not been read
    std::function<uint8_t(const aPacket*, void*)> callback;
    void* callbackRef = nullptr;
    uint32_t value = 0;
};

// Releases an owned packet copy.
struct PacketRelease {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using OwnedPacketCopy = std::unique_ptr<aPacket, PacketRelease>;

// One callback waiting for the worker: the callable, its reference and its
// own copy of the packet.
struct asyncPacket {
    Link::StreamCallback callback;
    void* ref = nullptr;
    OwnedPacketCopy packet;
};

struct Link::impl {
    Link* owner;
    aLinkRef linkID = 0;          // 0 while not connected
    aLogger* logger = nullptr;    // packet log writer, null until enabled
    aTelvoConfig config;
    std::map<uint64_t, StreamEntry> streams;  // guarded by streamMutex
    std::unique_ptr<std::thread> asyncWorker;  // runs while the stream filter is installed
    // Filled by the reader thread (the filter), emptied by the worker.
    Halvorn::LocklessQueue_SPSC<asyncPacket, Link::kCallbackQueueSlots> callbackQueue;
    std::promise<void> workerEnd;             // given to end the worker
    std::mutex streamMutex;
    std::atomic<uint64_t> droppedCallbacks{0};
    bool streamFilterInstalled = false;       // main thread only
    std::string name;
    linkSpec* spec = nullptr;     // private copy; null until set

    impl(Link* link, const char* linkName);
    ~impl();

    bool isConnected() const;
    // Replaces the specifier copy; aErrResource when it cannot be made.
    aErr storeSpec(const linkSpec& newSpec);
    // Creates or shares the engine link from the specifier and waits for it.
    // current: the engine link to share, for a link-server connection.
    aErr connectHelper(aLinkRef current);
    // Creates the engine link by the specifier's type (under the serialiser);
    // *created is 0 unless an engine link was made or shared.
    aErr linkCreateHelper(aLinkRef current, aLinkRef* created);
    // Waits until the engine link runs (200 polls of 10 ms).
    aErr waitForLink();
    // One discovery and connect attempt over one link type.
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    // Installs (on) or removes (off) the stream filter on the engine link,
    // starting or ending the worker; off also empties the stream map.
    // aErrConnection without an engine link (off still ends the worker).
    aErr installStreamFilter(bool on);
    // The reader thread's filter: takes every stream packet (see Link.h).
    static bool linkStreamFilter(const aPacket* packet, void* ref);
    // Queues a callback with a copy of the packet; counts it when the queue
    // is full. Reader thread, under streamMutex.
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    // The worker's loop.
    void asyncWork(std::shared_future<void> end);
    // Stops and frees the packet log writer, if any.
    void stopLogger();
    // The packet log drain: one record of the engine log as one line.
    static void readDebugBuffer(aFile* file, uint32_t linkID);
};

}  // namespace Halvorn::Zentrel

#endif
