// The link server's intake of client frames: packets, the streaming switch,
// UEI-bytes pooling, the force-route blacklist and the list of clients
// waiting for answers.
#include "aServer_intake.h"

#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "aUEI.h"

namespace {

// The streaming switch: 7 data bytes starting 93, 0x81.
constexpr uint8_t kStreamEnableCommand = 93;
// The three values are compared against the length byte and the first two data bytes only; any
// later data bytes of the switch are not looked at.
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr uint8_t kStreamEnableLength = 7;

// One client's unfinished UEI-bytes run: the packets accepted so far in order, and the sequence
// number of the last one (0 after the opening packet). The ttl is not a time: it drops once for
// every UEI packet from any client and is never reset when the run grows. Only one pool per
// identity exists, because a fresh start erases the old one before a new pool is made.
struct Pool {
    std::string identity;
    std::vector<aPacket> packets;
    uint8_t sequence = 0;
    int ttl = aSERVER_POOL_TTL;
};

// One entry per forwarded request, in forwarding order. A forgotten entry keeps its place so that
// the next worker reply still pairs with the right entry, but that reply is thrown away.
struct Waiting {
    std::string identity;
    bool forgotten = false;
};

}  // namespace

// The waiting list is first in, first out and is matched one to one against worker replies. The
// streamers list holds no duplicate identities. Pools are kept oldest first, so pop_front evicts
// the oldest.
struct aServerIntake {
    std::deque<Waiting> waiting;
    std::vector<std::string> streamers;
    std::deque<Pool> pools;  // oldest first
};

aServerIntake* aServerIntake_Create(void)
{
    // The nothrow form yields null when allocation fails instead of throwing, which keeps the
    // header's promise that nothing here throws.
    return new (std::nothrow) aServerIntake();
}

void aServerIntake_Destroy(aServerIntake** intake)
{
    if (!intake || !*intake)
        return;
    delete *intake;
    *intake = nullptr;
}

bool aServerIntake_FrameToPacket(const uint8_t* frame, size_t size, aPacket* packet)
{
    // The size check runs before frame[1] is read. Example: {0x04, 0x03, a, b, c} is 5 bytes, and
    // 3 + 2 = 5, so it is accepted; the same 5 bytes with a length byte of 2 are refused.
    if (!frame || !packet || size < 2 || size > aPACKET_MAX_SIZE || size != size_t(frame[1]) + 2)
        return false;
    return aPacket_Fill(packet, frame[0], frame[1], frame + 2) == aErrNone;
}

bool aServerIntake_IsBlacklisted(const aPacket* packet)
{
    // Only exactly one data byte sent to the force-route address is refused; other lengths to that
    // address pass this test.
    return packet->address == aPACKET_FORCE_ROUTE_ADDRESS && packet->length == 1;
}

static bool sIsStreamEnable(const aPacket* packet)
{
    return packet->length == kStreamEnableLength && packet->data[0] == kStreamEnableCommand &&
           packet->data[1] == kStreamEnableOption;
}

// A packet that opens or continues a UEI-bytes run: full, continue bit set.
static bool sContinues(const aPacket* packet)
{
    return aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

// Forgotten entries are skipped, so a client's per-client count falls as soon as
// aServerIntake_Forget runs, while those entries still count toward the global bound.
static size_t sWaitingFor(const aServerIntake* intake, const std::string& identity)
{
    size_t n = 0;
    for (const Waiting& w : intake->waiting)
        if (!w.forgotten && w.identity == identity)
            n++;
    return n;
}

// Hands a request on and records its client; false when it was not taken.
static bool sForward(aServerIntake* intake, const std::string& identity, const aPacket* const* packets, size_t count,
                     aServerForwardProc forward, void* ref)
{
    // Both bounds are checked before anything is recorded. Example: with 64 live entries for this
    // client, the 65th request is refused even when the global list has room.
    if (intake->waiting.size() >= aSERVER_MAX_WAITING ||
        sWaitingFor(intake, identity) >= aSERVER_MAX_WAITING_PER_CLIENT)
        return false;
    try {
        // The entry is recorded before the request goes out. If the push failed after a successful
        // forward, a reply would arrive with no entry to match, and every later reply would reach
        // the wrong client.
        intake->waiting.push_back(Waiting{identity, false});
    } catch (...) {
        return false;
    }
    if (!forward(packets, count, ref)) {
        // This removes exactly the entry pushed above; nothing else touches the list between the
        // two steps.
        intake->waiting.pop_back();
        return false;
    }
    return true;
}

// Pools the packet when it belongs to a UEI-bytes sequence; the result when
// it did, else aINTAKE_DROPPED with *taken false.
static aServerIntakeResult sPool(aServerIntake* intake, const std::string& identity, const aPacket* packet,
                                 aServerForwardProc forward, void* ref, bool* taken)
{
    *taken = false;
    // A non-UEI packet leaves taken false, so the caller forwards it as a single request.
    if (!aUEI_isUEIPayload(packet))
        return aINTAKE_DROPPED;
    // Every UEI packet ages every pool; a pool already at 0 goes.
    for (auto it = intake->pools.begin(); it != intake->pools.end();) {
        // A new pool starts at aSERVER_POOL_TTL (2000) and loses one per later UEI packet. It is
        // erased when the 2001st arrives, whether or not it has grown in the meantime.
        if (it->ttl <= 0) {
            it = intake->pools.erase(it);
        } else {
            it->ttl--;
            ++it;
        }
    }
    auto pool = intake->pools.begin();
    while (pool != intake->pools.end() && pool->identity != identity)
        ++pool;
    // A run opens with a full packet (aPACKET_MAX_DATA data bytes) that has the continue bit set
    // and sequence number 0.
    const bool starts =
        packet->length == aPACKET_MAX_DATA && sContinues(packet) && aUEI_getBytesSequence(packet) == 0;
    if (pool != intake->pools.end() && starts) {
        // The client starts over: its unfinished run is given up.
        intake->pools.erase(pool);
        pool = intake->pools.end();
    }
    if (pool == intake->pools.end()) {
        // A UEI packet that belongs to no pool and opens no run leaves taken false. A
        // single-packet UEI-bytes request therefore goes out on its own.
        if (!starts)
            return aINTAKE_DROPPED;
        *taken = true;
        try {
            // At aSERVER_MAX_POOLS pools the oldest run is discarded without notice, and its later
            // packets are then dropped as belonging to no run.
            if (intake->pools.size() >= aSERVER_MAX_POOLS)
                intake->pools.pop_front();
            Pool fresh;
            fresh.identity = identity;
            fresh.packets.push_back(*packet);
            intake->pools.push_back(std::move(fresh));
        } catch (...) {
            return aINTAKE_DROPPED;
        }
        return aINTAKE_POOLED;
    }
    *taken = true;
    // Out of step, or not for the module the run is for: dropped (the stale
    // pool ages away).
    if (aUEI_getBytesSequence(packet) != uint8_t(pool->sequence + 1) ||
        packet->address != pool->packets.front().address)
        return aINTAKE_DROPPED;
    // A run is capped at aSERVER_MAX_POOLED packets. Example: with 127 pooled, 127 + 1 is not
    // below 128, so this packet closes the run even though its continue bit is set, and 128
    // packets go out.
    if (sContinues(packet) && pool->packets.size() + 1 < aSERVER_MAX_POOLED) {
        try {
            pool->packets.push_back(*packet);
        } catch (...) {
            intake->pools.erase(pool);
            return aINTAKE_DROPPED;
        }
        pool->sequence++;
        return aINTAKE_POOLED;
    }
    // The run is complete (or as long as a sequence number allows): one
    // request, one answer.
    Pool done = std::move(*pool);
    intake->pools.erase(pool);
    // The pointers are taken only after the last push_back, because push_back may reallocate the
    // vector and leave earlier pointers dangling.
    std::vector<const aPacket*> run;
    try {
        done.packets.push_back(*packet);
        for (const aPacket& p : done.packets)
            run.push_back(&p);
    } catch (...) {
        return aINTAKE_DROPPED;
    }
    // If forwarding is refused the whole run is lost. Taken stays true, so the caller does not
    // send the final packet again on its own.
    return sForward(intake, identity, run.data(), run.size(), forward, ref) ? aINTAKE_FORWARDED : aINTAKE_DROPPED;
}

aServerIntakeResult aServerIntake_TakeFrame(aServerIntake* intake, const uint8_t* identity, size_t identitySize,
                                            const uint8_t* frame, size_t frameSize, aServerForwardProc forward,
                                            void* ref)
{
    aPacket packet;
    if (!intake || !identity || identitySize == 0 || identitySize > aSERVER_MAX_IDENTITY || !forward ||
        !aServerIntake_FrameToPacket(frame, frameSize, &packet))
        return aINTAKE_DROPPED;
    std::string id;
    try {
        id.assign(reinterpret_cast<const char*>(identity), identitySize);
        // The switch is noted before the blacklist check and before pooling, and the packet then
        // continues as an ordinary request, so the module receives it as well.
        if (sIsStreamEnable(&packet)) {
            bool known = false;
            for (const std::string& s : intake->streamers)
                known = known || s == id;
            // Past aSERVER_MAX_STREAMERS the client is simply not added, yet its packet is still
            // forwarded.
            if (!known && intake->streamers.size() < aSERVER_MAX_STREAMERS)
                intake->streamers.push_back(id);
        }
    } catch (...) {
        return aINTAKE_DROPPED;
    }
    // Refused before pooling too: the command may not reach the module as
    // the end of a run either.
    if (aServerIntake_IsBlacklisted(&packet))
        return aINTAKE_DROPPED;
    bool taken = false;
    // sPool decides; taken says whether it dealt with the packet, in which case its result is
    // final.
    const aServerIntakeResult pooled = sPool(intake, id, &packet, forward, ref, &taken);
    if (taken)
        return pooled;
    const aPacket* one = &packet;
    return sForward(intake, id, &one, 1, forward, ref) ? aINTAKE_FORWARDED : aINTAKE_DROPPED;
}

bool aServerIntake_TakeWaiting(aServerIntake* intake, uint8_t* buffer, size_t size, size_t* identitySize)
{
    if (!intake || !identitySize || intake->waiting.empty())
        return false;
    // The oldest entry is removed even when its identity does not fit the buffer. Then
    // *identitySize stays 0 and the reply is discarded, which still uses up the reply's slot and
    // keeps later replies in step.
    Waiting w = std::move(intake->waiting.front());
    intake->waiting.pop_front();
    *identitySize = 0;
    if (!w.forgotten && buffer && w.identity.size() <= size) {
        memcpy(buffer, w.identity.data(), w.identity.size());
        *identitySize = w.identity.size();
    }
    return true;
}

void aServerIntake_Forget(aServerIntake* intake)
{
    if (!intake)
        return;
    for (Waiting& w : intake->waiting) {
        // Entries are marked rather than removed, so the number of outstanding replies stays the
        // same, and the identity strings give up their contents.
        w.forgotten = true;
        w.identity.clear();
    }
}

size_t aServerIntake_WaitingCount(const aServerIntake* intake)
{
    return intake ? intake->waiting.size() : 0;
}

size_t aServerIntake_StreamerCount(const aServerIntake* intake)
{
    return intake ? intake->streamers.size() : 0;
}

const uint8_t* aServerIntake_Streamer(const aServerIntake* intake, size_t i, size_t* identitySize)
{
    if (!intake || i >= intake->streamers.size())
        return nullptr;
    if (identitySize)
        *identitySize = intake->streamers[i].size();
    // The pointer refers into the stored string and is valid only until the streamers list
    // changes, through aServerIntake_RemoveStreamer or a new streamer in aServerIntake_TakeFrame.
    return reinterpret_cast<const uint8_t*>(intake->streamers[i].data());
}

void aServerIntake_RemoveStreamer(aServerIntake* intake, const uint8_t* identity, size_t identitySize)
{
    if (!intake || !identity)
        return;
    const std::string id(reinterpret_cast<const char*>(identity), identitySize);
    for (auto it = intake->streamers.begin(); it != intake->streamers.end(); ++it) {
        if (*it == id) {
            // Returning straight after erase is required, because the iterator is invalid once its
            // element is gone; since identities are unique, there is no second match to look for.
            intake->streamers.erase(it);
            return;
        }
    }
}

size_t aServerIntake_PoolCount(const aServerIntake* intake)
{
    return intake ? intake->pools.size() : 0;
}
