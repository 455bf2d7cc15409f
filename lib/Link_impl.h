// The private state of a Link, shared by the files that implement it.
#ifndef ZT_LINK_IMPL_H
#define ZT_LINK_IMPL_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Link.h"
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

struct Link::impl {
    Link* owner;
    aLinkRef linkID = 0;          // 0 while not connected
    aLogger* logger = nullptr;    // packet log writer, null until enabled
    aTelvoConfig config;
    std::map<uint64_t, StreamEntry> streams;  // guarded by streamMutex
    std::mutex streamMutex;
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
    // Stops and frees the packet log writer, if any.
    void stopLogger();
    // The packet log drain: one record of the engine log as one line.
    static void readDebugBuffer(aFile* file, uint32_t linkID);
};

}  // namespace Halvorn::Zentrel

#endif
