// The object interface to one link of the link engine: it holds how to reach
// the module (the link specifier) and the link-sharing configuration, creates
// or shares the engine link on connecting, and offers plain packets, UEI
// exchanges, the identify query and packet logging to a file on top of it.
//
// Results are aErr codes; nothing is printed and nothing is thrown. Members
// are called from one thread at a time; engine link creation is serialised
// across all links of the process.
#ifndef ZT_LINK_H
#define ZT_LINK_H

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"
#include "aUEI.h"
#include "discover.h"

// A link's link-sharing configuration, copied by value.
struct aTelvoConfig {
    // USB connections go through a link server, and connections to a link
    // server (ATELVO) are allowed.
    uint8_t enabled;
    // A failed discover-and-connect over USB or ATELVO is retried once over
    // the other of the two.
    uint8_t fallback;
    // The link server listens on the loopback interface only.
    uint8_t localOnly;
    // The link server's port, filled in when a server is made.
    uint16_t port;
    // The server's interface address (network order), also the interface
    // handed to discovery.
    uint32_t interfaceAddress;

    aTelvoConfig() : enabled(1), fallback(1), localOnly(1), port(0), interfaceAddress(0x0100007Fu) {}
};

namespace Halvorn::Zentrel {

class Link {
public:
    struct impl;

    // Names longer than 1024 characters are cut there.
    Link(const linkSpec& spec, const char* name);
    explicit Link(const char* name);
    // Releases this link's use of its engine link and stops its packet log.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // aErrParam for a null pointer.
    aErr getConfig(aTelvoConfig* config) const;
    // aErrMode while connected (the configuration is then unchanged).
    aErr setConfig(const aTelvoConfig& config);
    // aErrNotFound when the link has no specifier, aErrParam for null.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);
    const char* getName() const;

    // Creates (or shares) the engine link the specifier names and waits until
    // it runs. aErrConfiguration without a specifier and for link sharing;
    // aErrMode for an unknown link type; aErrConnection when the link already
    // has an engine link, when none can be made or when it does not come up
    // in 2 s (it is then kept until disconnect); aErrBusy when it is stopping.
    aErr connect();
    // Finds the module by serial number over the link type (serial number 0:
    // the first module of the given model, any model for 0), takes its
    // specifier and connects. aErrNotFound when no module is found. A USB or
    // ATELVO attempt failing with aErrNotFound, aErrInitialization or
    // aErrConnection is retried over the other type when fallback is set.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // Shares the engine link of another link (a router module's) through this
    // link's specifier. aErrInitialization when the other has no engine link;
    // aErrConnection when this link has one already.
    aErr connectThroughLinkModule(const Link& other);
    // There is an engine link and it is running.
    bool isConnected() const;
    // The engine link's status; 8 when there is no engine link.
    uint32_t getStatus() const;
    // Gives up this link's use of the engine link; always aErrNone.
    aErr disconnect();
    // Rebuilds the engine link with a fresh stream; always aErrNone.
    aErr reset();

    // The address of the module at the link's end point, from its answer to
    // the identify request (up to 1000 ms). aErrNotReady when not connected or
    // when nothing answered; aErrParam for null.
    aErr getModuleAddress(uint8_t* address);

    // Queues a packet to the module: command byte, then length bytes (at most
    // 27). aErrConnection when not connected, aErrParam for more than 27 bytes
    // (or none given), aErrPacket for address 0 or an odd address; the queue's
    // own failure otherwise.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* bytes);
    // Waits up to 1000 ms for the oldest received packet whose first *count
    // data bytes equal match (from any address), copies all its data bytes to
    // buffer (room for 28 needed) and sets *count to its length.
    // aErrConnection, aErrPacket as for sendPacket; aErrParam for null
    // pointers or more than 28 bytes to match; aErrTimeout when none came.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* count, uint8_t* buffer);
    // The same with the caller's rule: waits up to msTimeout for the oldest
    // received packet the filter accepts (called under the queue's lock; it
    // must not block) and copies it out as above. Packets the filter turns
    // down stay queued. aErrParam for a null filter, count or buffer.
    aErr receivePacket(uint8_t address, aPacketFilter filter, void* ref, uint8_t* count, uint8_t* buffer,
                       uint64_t msTimeout = 1000);
    // Queues the identify request (address 0xAD, no data) without waiting.
    // A module answers it with an empty packet in turn with its other
    // answers, so whatever it sent before reaching this request arrives
    // before that answer. aErrConnection when not connected.
    aErr sendIdentifyRequest();
    // Discards, without waiting, every received packet the filter accepts;
    // *dropped (when given) says how many. aErrConnection, aErrPacket as for
    // sendPacket; aErrParam for a null filter.
    aErr dropMatchingPackets(uint8_t address, aPacketFilter filter, void* ref, size_t* dropped = nullptr);
    // Lets the engine send queued packets together. aErrConnection without an
    // engine link.
    aErr enablePooledPackets(bool enable);

    // Writes every packet of the link to the file, one line each, on a thread
    // of its own. aErrConfiguration without an engine link.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // ---- UEI exchanges ----

    // Queues one packet (a series for UEIBytes) built from the uei: command,
    // option byte, index byte, then the value by type (big-endian).
    // aErrConnection when not connected, aErrPacket for module address 0 or
    // odd, aErrParam for an unknown type or missing string bytes, aErrResource
    // when a packet cannot be made.
    aErr sendUEI(const uei& value);
    // One packet with the sub-index inserted after the index byte; types void,
    // byte, short and int only (aErrParam otherwise).
    aErr sendUEI(const uei& value, uint8_t subIndex);
    // Waits for the first matching reply (the default rule: address, command,
    // option byte, index bits) and reads it into value; an error reply sets
    // bit 7 of value->index and puts the module's code in value->v.byteVal.
    // The wait is 1000 ms, 4000 ms for a byte string of more than 1000 bytes.
    // aErrConnection, aErrPacket as above; aErrParam for null; aErrTimeout.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* value);
    // The same with another matching rule (its ref is a ueiMatch). For a uei
    // of type bytes the reply is added to the string being received
    // (ueiTakeBytes) and that step's result is returned.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* value,
                    aPacketFilter filter);
    // Discards every received packet the default rule selects.
    // aErrConnection when not connected, aErrPacket for a bad address.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // ---- Stream value cache ----

    // The cached value of a stream: aErrNone for a fresh value (then marked
    // read), aErrStreamStale for one read before, aErrNotFound for none.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subIndex, uint32_t* value);
    // Bits 24-31 module address, 16-23 command, 8-15 option, 0-7 index,
    // 32-39 sub-index.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subIndex);

private:
    impl* m_impl;
};

}  // namespace Halvorn::Zentrel

#endif
