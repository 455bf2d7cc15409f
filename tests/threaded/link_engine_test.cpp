// The link engine against modules played in the test as raw bytes on loopback
// TCP, pseudo-terminals and message sockets: creation and sharing, the sync
// handshake, heartbeats, the user filter, pooled writes, stopping, resets and
// peers that go away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aLink_writes.h"
#include "aStream.h"
#include "link_peers.h"
#include "packet_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for things that happen "at once": far above scheduling noise.
constexpr auto kSoon = 3000ms;

// The identify request as the engine sends it on the wire: address 0xAD with a length byte of 0.
const Bytes kIdentifyRequest = {0xAD, 0x00};
// Two empty packets from address 0x04, the reply that ends a sync (see the LinkSync cases).
const Bytes kSyncReply = {0x04, 0x00, 0x04, 0x00};

// An engine link identifier, destroyed (one use) at the end of the test.
class Link {
public:
    explicit Link(aLinkRef ref = 0) : mRef(ref) {}
    ~Link()
    {
        // Only a non-zero reference is destroyed, so a failed creation (0) leaves nothing to undo.
        if (mRef)
            aLink_Destroy(&mRef);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // The reference itself, for calls that take aLinkRef*, such as aLink_Destroy, which zeroes it.
    aLinkRef& ref() { return mRef; }
    operator aLinkRef() const { return mRef; }

private:
    aLinkRef mRef;
};

bool WaitForStatus(aLinkRef ref, uint32_t status, std::chrono::milliseconds timeout = kSoon)
{
    const auto end = Clock::now() + timeout;
    // Polls every 2 ms until the status equals status; false once timeout has passed.
    while (aLink_GetStatus(ref) != status) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A TCP link to the peer, connected, started and (when asked) synced.
aLinkRef ConnectTcp(TcpModulePeer& peer, bool sync)
{
    // The engine connects during creation, so the peer must accept right after it.
    aLinkRef ref = aLink_CreateTCPIP(TcpModulePeer::Address(), peer.Port());
    EXPECT_NE(ref, 0);
    EXPECT_TRUE(peer.Accept(kSoon));
    // Starting queues force route 1.
    EXPECT_TRUE(peer.Received().WaitFor({0xAF, 0x01, 0x01}, kSoon));
    if (sync && ref) {
        // aLink_Sync blocks until the handshake ends, so it runs on another thread while this one
        // plays the module's answer.
        auto synced = std::async(std::launch::async, [ref] { return aLink_Sync(ref); });
        EXPECT_TRUE(peer.Received().WaitFor(kIdentifyRequest, kSoon));
        peer.Send(kSyncReply);
        EXPECT_EQ(synced.get(), aErrNone);
        // Marks the handshake bytes as read, so later checks of Unread see only what follows.
        peer.Received().MarkAllRead();
    }
    return ref;
}

OwnedPacket Await(aLinkRef ref, std::chrono::milliseconds timeout = kSoon)
{
    // Takes ownership of the received packet; it holds null when none came within timeout.
    return OwnedPacket(aLink_AwaitPacket(ref, static_cast<uint64_t>(timeout.count())));
}

Bytes PacketBytes(const aPacket* packet)
{
    // Rebuilds the wire bytes (address, length, data), so packets compare directly with what peers
    // send.
    return Wire(packet->address, Bytes(packet->data, packet->data + packet->length));
}

// ---- creation, sharing and use counts ----

TEST(LinkTable, TcpLinksToOneEndPointShareOneLinkAndCountUses)
{
    TcpModulePeer peer;
    aLinkRef first = ConnectTcp(peer, false);
    // A second creation for the same address and port returns the same identifier and adds a use,
    // instead of connecting again.
    aLinkRef second = aLink_CreateTCPIP(TcpModulePeer::Address(), peer.Port());
    EXPECT_EQ(second, first);
    EXPECT_FALSE(peer.Accept(100ms)) << "sharing must not open a second connection";

    const aLinkRef saved = first;
    // Destroy zeroes the caller's reference, but the shared link keeps running while one use is
    // left.
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(aLink_GetStatus(saved), aLINK_STATUS_RUNNING) << "one use is left";

    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(aLink_GetStatus(saved), aLINK_STATUS_NO_STREAM) << "the last use closes the link";
    // Destroying an identifier that is already gone is refused with aErrParam and still zeroes the
    // reference.
    aLinkRef again = saved;
    EXPECT_EQ(aLink_Destroy(&again), aErrParam);
    EXPECT_EQ(again, 0);
    EXPECT_TRUE(peer.Received().WaitClosed(kSoon));
}

TEST(LinkTable, DifferentPortsOfOneAddressAreDifferentLinks)
{
    TcpModulePeer one;
    TcpModulePeer two;
    Link a(ConnectTcp(one, false));
    Link b(ConnectTcp(two, false));
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
}

TEST(LinkTable, IdentifiersAreNeverReused)
{
    TcpModulePeer peer;
    aLinkRef first = ConnectTcp(peer, false);
    const aLinkRef saved = first;
    aLink_Destroy(&first);
    Link second(ConnectTcp(peer, false));
    // A new link gets a larger identifier than the destroyed one, so a stale reference cannot
    // reach it.
    EXPECT_GT(second, saved);
}

TEST(LinkTable, FailedCreationsLeaveNothingBehind)
{
    // A port nobody listens on: take one from a listener that is then closed.
    uint16_t closedPort;
    {
        TcpModulePeer gone;
        closedPort = gone.Port();
    }
    EXPECT_EQ(aLink_CreateTCPIP(TcpModulePeer::Address(), closedPort), 0);

    PtyModulePeer pty;
    struct SerialCase {
        const char* name;
        const char* path;
        uint32_t rate;
    } cases[] = {
        {"rate not offered", pty.SlavePath().c_str(), 12345},
        {"no such port", "/dev/zt-no-such-port", 115200},
        {"not a terminal", "/dev/null", 115200},
        {"no path", nullptr, 115200},
    };
    // Each serial creation must return 0: a rate the terminal does not offer, a missing device, a
    // file that is not a terminal and a null path.
    for (const SerialCase& c : cases)
        EXPECT_EQ(aLink_CreateSerial(0x1234, c.path, c.rate), 0) << c.name;

    // Client and server creations with these arguments are expected to fail as well, returning 0
    // rather than an identifier.
    EXPECT_EQ(aLink_CreateClient(TcpModulePeer::Address(), 1, 0), 0);
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(aLink_CreateServer(0x1234, &port, &iface, 1), 0);
}

TEST(LinkTable, UsbLinkToAMissingModuleFailsCleanly)
{
    // No module with this serial number is present, so creation returns 0.
    EXPECT_EQ(aLink_CreateUSB(0x7E57AB1E), 0);
}

TEST(LinkTable, UnknownIdentifiersAreAnsweredNotFollowed)
{
    // An identifier no creation handed out; every call must refuse it rather than act on some
    // link.
    const aLinkRef unknown = 0x7FFF0000;
    OwnedPacket packet = MakePacket(0x04, {1});
    EXPECT_EQ(aLink_GetStatus(unknown), aLINK_STATUS_NO_STREAM);
    EXPECT_EQ(aLink_PutPacket(unknown, packet.get()), aErrParam);
    EXPECT_EQ(aLink_GetPacket(unknown), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(unknown, 10), nullptr);
    EXPECT_EQ(aLink_Start(unknown), aErrParam);
    EXPECT_EQ(aLink_Sync(unknown), aErrParam);
    // ForceRoute reports an unknown identifier as aErrNotFound, while the other calls answer
    // aErrParam.
    EXPECT_EQ(aLink_ForceRoute(unknown, 1), aErrNotFound);
    EXPECT_EQ(aLink_Reset(unknown), aErrParam);
    EXPECT_EQ(aLink_InstallUserPacketFilter(unknown, nullptr, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(unknown, 1), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    aLinkRef none = unknown;
    EXPECT_EQ(aLink_Destroy(&none), aErrParam);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
}

TEST(LinkTable, SerialLinkSharesByPortAndCannotBeReset)
{
    PtyModulePeer pty;
    Link link(aLink_CreateSerial(0x40F5849A, pty.SlavePath().c_str(), 115200));
    ASSERT_NE(link, 0);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_RUNNING);
    EXPECT_TRUE(pty.Received().WaitFor({0xAF, 0x01, 0x01}, kSoon));

    // Serial links are shared by port path and rate: a second creation on the same path returns
    // the same link.
    Link shared(aLink_CreateSerial(0x40F5849A, pty.SlavePath().c_str(), 115200));
    EXPECT_EQ(shared, link);

    // Reset is refused for a serial link, yet it leaves the link stopped.
    EXPECT_EQ(aLink_Reset(link), aErrParam);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_STOPPED);
    // The stopped link keeps its stream: it can be started again.
    EXPECT_EQ(aLink_Start(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_RUNNING);
    // Bytes sent by the module after the restart arrive as one packet again.
    pty.Send(Wire(0x04, {0x21, 0x22}));
    OwnedPacket packet = Await(link);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(PacketBytes(packet.get()), Wire(0x04, {0x21, 0x22}));
}

// ---- sync handshake ----

struct SyncCase {
    const char* name;
    Bytes reply;
    bool completes;
};

TEST(LinkSync, HandshakeCompletesOnlyOnTwoEmptyPacketsFromOneAddress)
{
    // Only two back-to-back empty packets from one even, non-zero address end the handshake. The
    // last two cases end it too: bytes before a proper reply do not block it, and the reply may
    // come from another module address that meets the rule.
    const SyncCase cases[] = {
        {"two empty packets from 0x04", {0x04, 0x00, 0x04, 0x00}, true},
        {"two addresses", {0x04, 0x00, 0x06, 0x00}, false},
        {"odd address", {0x03, 0x00, 0x03, 0x00}, false},
        {"zero address", {0x00, 0x00, 0x00, 0x00}, false},
        {"not empty", {0x04, 0x01, 0x04, 0x00}, false},
        {"second not empty", {0x04, 0x00, 0x04, 0x01}, false},
        {"only one packet", {0x04, 0x00}, false},
        {"garbage first", {0x03, 0x05, 0x04, 0x00, 0x04, 0x00}, true},
        {"another module", {0x0A, 0x00, 0x0A, 0x00}, true},
    };
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, false));
    ASSERT_NE(link, 0);
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied into a plain aLinkRef so the async lambda captures the value, not the Link
        // object.
        aLinkRef ref = link;
        auto synced = std::async(std::launch::async, [ref] { return aLink_Sync(ref); });
        ASSERT_TRUE(peer.Received().WaitFor(kIdentifyRequest, kSoon));
        peer.Send(c.reply);
        if (c.completes) {
            EXPECT_TRUE(WaitForStatus(link, aLINK_STATUS_RUNNING));
        } else {
            // Gives the engine time to act on the wrong reply before checking that it is still
            // syncing.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCING);
            // The requests keep coming until the module answers properly.
            peer.Received().MarkAllRead();
            EXPECT_TRUE(peer.Received().WaitFor(kIdentifyRequest, kSoon));
            peer.Send(kSyncReply);
        }
        EXPECT_EQ(synced.get(), aErrNone);
        // Late answers and unsent requests are gone.
        EXPECT_EQ(aLink_GetPacket(link), nullptr);
        peer.Received().MarkAllRead();
    }
}

TEST(LinkSync, SyncWithoutAnswerTimesOut)
{
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, false));
    const auto start = Clock::now();
    // With no reply, aLink_Sync gives up with aErrNotReady after at least 2 s.
    EXPECT_EQ(aLink_Sync(link), aErrNotReady);
    EXPECT_GE(Clock::now() - start, 2000ms);
    // The requests were repeated while nobody answered.
    size_t requests = 0;
    Bytes all = peer.Received().All();
    // Counts identify requests as adjacent 0xAD 0x00 byte pairs in everything received. More than
    // six shows that the engine kept repeating them.
    for (size_t i = 0; i + 1 < all.size(); i++)
        requests += all[i] == 0xAD && all[i + 1] == 0x00;
    EXPECT_GT(requests, 6u);
}

struct FramingCase {
    const char* name;
    Bytes bytes;
};

TEST(LinkSync, FramingErrorsRestartTheHandshakeAndPacketsFlowAfterIt)
{
    // A length byte of 0x1D (29) is already past the largest data length the engine takes (28),
    // and 0xFF far past it.
    const FramingCase cases[] = {
        {"stray 0x03 where an address belongs", {0x03}},
        {"zero address", {0x00}},
        {"length over 28", {0x04, 0x1D}},
        {"length 255", {0x04, 0xFF}},
    };
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    ASSERT_NE(link, 0);
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run breaks the framing. The engine goes back to syncing and sends identify
        // requests, and the reply returns it to running.
        peer.Send(c.bytes);
        EXPECT_TRUE(peer.Received().WaitFor(kIdentifyRequest, kSoon));
        EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_SYNCING);
        peer.Send(kSyncReply);
        EXPECT_TRUE(WaitForStatus(link, aLINK_STATUS_RUNNING));
        // A packet sent after the new handshake must arrive intact, which shows the framer
        // restarted at a packet boundary.
        peer.Send(Wire(0x04, {0x49, 0xFF}));
        OwnedPacket packet = Await(link);
        // The other answers to the six requests may come first: skip them.
        while (packet && packet->length == 0)
            packet = Await(link);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(PacketBytes(packet.get()), Wire(0x04, {0x49, 0xFF}));
        peer.Received().MarkAllRead();
    }
}

// ---- heartbeats and the user filter ----

struct HeartbeatCase {
    const char* name;
    Bytes received;
    Bytes answer;  // empty: no answer, the packet is queued for callers
};

TEST(LinkTraffic, HeartbeatsAreAnsweredAndNeverQueued)
{
    // A two-byte packet whose first data byte is 0 is answered at the same address; in these cases
    // a second byte of 1 is answered with 3 and 0 with 2. Packets of any other shape are queued
    // for callers like normal packets.
    const HeartbeatCase cases[] = {
        {"heartbeat down", {0x04, 0x02, 0x00, 0x01}, {0x04, 0x02, 0x00, 0x03}},
        {"heartbeat up", {0x04, 0x02, 0x00, 0x00}, {0x04, 0x02, 0x00, 0x02}},
        {"other module", {0x0C, 0x02, 0x00, 0x01}, {0x0C, 0x02, 0x00, 0x03}},
        {"first byte not zero", {0x04, 0x02, 0x01, 0x01}, {}},
        {"three bytes", {0x04, 0x03, 0x00, 0x01, 0x00}, {}},
    };
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    ASSERT_NE(link, 0);
    for (const HeartbeatCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer.Send(c.received);
        if (c.answer.empty()) {
            OwnedPacket packet = Await(link);
            ASSERT_NE(packet, nullptr);
            EXPECT_EQ(PacketBytes(packet.get()), c.received);
            // Pause, so a heartbeat answer sent by mistake would reach the peer before Unread is
            // checked.
            std::this_thread::sleep_for(50ms);
        } else {
            EXPECT_TRUE(peer.Received().WaitFor(c.answer, kSoon));
            // An answered heartbeat must not also be queued for callers.
            EXPECT_EQ(Await(link, 100ms), nullptr);
        }
        EXPECT_EQ(Hex(peer.Received().Unread()), "") << "nothing else is sent";
    }
}

struct FilterCounts {
    // Atomic, as the filter and the test's checks may run on different threads.
    std::atomic<int> seen{0};
};

// Returning true consumes the packet, so it never reaches the queue.
bool ConsumeAll(const aPacket*, void* ref)
{
    static_cast<FilterCounts*>(ref)->seen++;
    return true;
}

// A selector for the AwaitFirst, GetFirst and DrainPackets calls that accepts every packet.
bool AnyPacket(const aPacket*, void*)
{
    return true;
}

TEST(LinkTraffic, UserFilterSeesPacketsFirstAndCanConsumeThemAll)
{
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    FilterCounts counts;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, ConsumeAll, &counts), aErrNone);
    peer.Send(Wire(0x04, {0x01}));
    peer.Send(Wire(0x04, {0x00, 0x01}));  // even a heartbeat goes to the filter first
    peer.Send(Wire(0x06, {0x02, 0x03}));
    // With every packet consumed, the wait ends empty after its 300 ms.
    EXPECT_EQ(aLink_AwaitFirst(link, AnyPacket, nullptr, 300), nullptr);
    EXPECT_EQ(counts.seen.load(), 3);
    EXPECT_EQ(Hex(peer.Received().Unread()), "") << "a consumed heartbeat is not answered";

    // Installing a null filter removes it. Later packets reach the queue, and the count stays at
    // 3.
    ASSERT_EQ(aLink_InstallUserPacketFilter(link, nullptr, nullptr), aErrNone);
    peer.Send(Wire(0x04, {0x05}));
    OwnedPacket packet(aLink_AwaitFirst(link, AnyPacket, nullptr, 3000));
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(PacketBytes(packet.get()), Wire(0x04, {0x05}));
    EXPECT_EQ(counts.seen.load(), 3);
}

bool FromAddress6(const aPacket* packet, void*)
{
    return packet->address == 0x06;
}

TEST(LinkTraffic, AwaitFirstTakesTheSelectedPacketAndLeavesTheOthers)
{
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    peer.Send(Wire(0x04, {0x01}));
    peer.Send(Wire(0x06, {0x02}));
    // AwaitFirst takes the first match even when an earlier packet is queued; that earlier packet
    // stays for later calls.
    OwnedPacket selected(aLink_AwaitFirst(link, FromAddress6, nullptr, 3000));
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(PacketBytes(selected.get()), Wire(0x06, {0x02}));
    OwnedPacket other(aLink_GetFirst(link, AnyPacket, nullptr));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(PacketBytes(other.get()), Wire(0x04, {0x01}));

    peer.Send(Wire(0x04, {0x03}));
    peer.Send(Wire(0x06, {0x04}));
    peer.Send(Wire(0x06, {0x05}));
    const auto end = Clock::now() + kSoon;
    // Packets may still be arriving, so the drain is retried every 5 ms until it reports two, the
    // number of 0x06 packets sent.
    while (aLink_DrainPackets(link, FromAddress6, nullptr) < 2 && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    OwnedPacket left = Await(link);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(PacketBytes(left.get()), Wire(0x04, {0x03}));
    // Only the 0x04 packet was left; nothing else remains.
    EXPECT_EQ(aLink_GetPacket(link), nullptr);
}

TEST(LinkTraffic, AwaitFirstReturnsAtOnceWhenTheLinkIsNotRunning)
{
    MessageModulePeer peer;
    // A link made from a bare stream starts stopped. Without aLink_Start it does not run, so
    // AwaitFirst must not wait its 5 s.
    Link link(aLink_Create(peer.TakeStream()));
    ASSERT_NE(link, 0);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_STOPPED);
    const auto start = Clock::now();
    EXPECT_EQ(aLink_AwaitFirst(link, AnyPacket, nullptr, 5000), nullptr);
    EXPECT_LT(Clock::now() - start, 1000ms);
}

TEST(LinkTraffic, RepliesToRequestsOfManyWritesAreTakenAsTheyCome)
{
    // Without pooling, a request of 43 packets leaves in 43 writes; the caller
    // (and the reader) wait for the last of them before they look for the
    // reply. Woken by that write, the caller must not sleep on until its
    // time-out, which is far longer than a round may take.
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        const uint8_t tag = static_cast<uint8_t>(round);
        // The byte count before the round, so the module thread waits for exactly this round's 43
        // packets of 4 wire bytes each.
        const size_t before = peer.Received().All().size();
        std::vector<OwnedPacket> owned;
        std::vector<const aPacket*> request;
        for (uint8_t n = 0; n < 43; n++) {
            owned.push_back(MakePacket(0x04, {n, tag}));
            request.push_back(owned.back().get());
        }
        // The module answers once the whole request is in.
        auto module = std::async(std::launch::async, [&] {
            if (!peer.Received().WaitForCount(before + 43 * 4, kSoon))
                return false;
            peer.Send(Wire(0x06, {tag}));
            return true;
        });
        // The reply must come well within kSoon, though AwaitFirst would wait up to 10 s for it.
        const auto asked = Clock::now();
        ASSERT_EQ(aLink_PutPackets(link, request.data(), request.size()), aErrNone);
        OwnedPacket reply(aLink_AwaitFirst(link, FromAddress6, nullptr, 10000));
        const auto took = Clock::now() - asked;
        ASSERT_TRUE(module.get());
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(PacketBytes(reply.get()), Wire(0x06, {tag}));
        ASSERT_LT(took, kSoon);
    }
}

TEST(LinkWrites, AWaiterWakesOnTheFirstWriteAfterWhatItSaw)
{
    // A write counter with a wait: Await returns once the count has moved past the value the
    // caller saw, or at its time-out.
    aLinkWrites writes;
    // A write made since the count was read: no wait at all.
    const uint64_t seen = aLinkWrites_Count(&writes);
    aLinkWrites_Note(&writes);
    EXPECT_EQ(aLinkWrites_Count(&writes), seen + 1);
    auto start = Clock::now();
    aLinkWrites_Await(&writes, seen, 10000);
    EXPECT_LT(Clock::now() - start, kSoon);

    // None: the wait lasts its time-out.
    start = Clock::now();
    aLinkWrites_Await(&writes, aLinkWrites_Count(&writes), 30);
    EXPECT_GE(Clock::now() - start, 30ms);

    // One made while it waits wakes it long before its time-out.
    for (int round = 0; round < 20; round++) {
        const uint64_t now = aLinkWrites_Count(&writes);
        auto waiter = std::async(std::launch::async, [&] { aLinkWrites_Await(&writes, now, 60000); });
        // Delays of 0 to 2 ms let the note land just before or during the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        aLinkWrites_Note(&writes);
        ASSERT_EQ(waiter.wait_for(kSoon), std::future_status::ready) << round;
    }
    // Null is accepted by all three calls, and Count then reads 0.
    aLinkWrites_Note(nullptr);
    aLinkWrites_Await(nullptr, 0, 60000);
    EXPECT_EQ(aLinkWrites_Count(nullptr), 0u);
}

// ---- the writer ----

// Splits a run of wire bytes into whole packets; false when it does not
// consist of whole packets.
bool SplitPackets(const Bytes& bytes, std::vector<Bytes>* packets)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // Each packet is two header bytes plus the length in its second byte. A header or data
        // running past the end means the run was cut inside a packet; for example, 04 02 10 11 AF
        // 01 fails at the second packet, which needs 7 bytes where only 6 exist.
        if (at + 2 > bytes.size() || at + 2 + bytes[at + 1] > bytes.size())
            return false;
        packets->push_back(Bytes(bytes.begin() + static_cast<ptrdiff_t>(at),
                                 bytes.begin() + static_cast<ptrdiff_t>(at + 2 + bytes[at + 1])));
        at += 2 + bytes[at + 1];
    }
    return true;
}

// A full-size packet at 0x04 whose data bytes count up from n, wrapping at 256. Packets with
// different n therefore differ, and their order shows on the wire.
OwnedPacket NumberedPacket(uint32_t n)
{
    OwnedPacket packet(aPacket_Create());
    packet->address = 0x04;
    packet->length = aPACKET_MAX_DATA;
    for (uint8_t i = 0; i < aPACKET_MAX_DATA; i++)
        packet->data[i] = static_cast<uint8_t>(n + i);
    packet->fillCount = aPACKET_MAX_SIZE;
    return packet;
}

struct PoolCase {
    const char* name;
    uint8_t pooled;
    size_t maxWrites;
};

TEST(LinkWriter, QueuedPacketsLeaveWholeInWritesOfAtMost4096Bytes)
{
    // 200 packets of 30 wire bytes plus the 3-byte force route make 6003 bytes, which 3 pooled
    // writes of at most 4096 bytes can hold. 202 allows one write per packet, plus the force
    // route.
    const PoolCase cases[] = {
        {"pooled", 1, 3},
        {"one write per packet", 0, 202},
    };
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageModulePeer peer;
        Link link(aLink_Create(peer.TakeStream()));
        ASSERT_NE(link, 0);
        ASSERT_EQ(aLink_EnablePooledPackets(link, c.pooled), aErrNone);
        // Queued before the writer runs, so it finds them all waiting.
        std::vector<Bytes> expected;
        for (uint32_t n = 0; n < 200; n++) {
            OwnedPacket packet = NumberedPacket(n);
            ASSERT_EQ(aLink_PutPacket(link, packet.get()), aErrNone);
            expected.push_back(PacketBytes(packet.get()));
        }
        // Started only after all 200 are queued. The force-route packet start adds is expected to
        // leave after them.
        ASSERT_EQ(aLink_Start(link), aErrNone);
        expected.push_back({0xAF, 0x01, 0x01});
        ASSERT_TRUE(peer.Received().WaitForCount(200 * 30 + 3, kSoon));

        const std::vector<size_t> writes = peer.Received().MessageSizes();
        EXPECT_LE(writes.size(), c.maxWrites);
        Bytes all = peer.Received().All();
        std::vector<Bytes> sent;
        size_t at = 0;
        // Cuts the received bytes at each write's size. Each write must be at most aLINK_POOL_SIZE
        // and hold only whole packets.
        for (size_t size : writes) {
            EXPECT_LE(size, size_t(aLINK_POOL_SIZE));
            Bytes one(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + size));
            EXPECT_TRUE(SplitPackets(one, &sent)) << "a write ends inside a packet";
            at += size;
        }
        EXPECT_EQ(sent, expected);
        if (!c.pooled) {
            EXPECT_EQ(writes.size(), sent.size()) << "without pooling every packet is a write of its own";
        }
    }
}

TEST(LinkWriter, PacketsPutTogetherLeaveInOnePooledWrite)
{
    // Put while the writer runs (and may be looking at the queue): a run put
    // at once is never split between writes.
    MessageModulePeer peer;
    Link link(aLink_Create(peer.TakeStream()));
    ASSERT_NE(link, 0);
    ASSERT_EQ(aLink_EnablePooledPackets(link, 1), aErrNone);
    ASSERT_EQ(aLink_Start(link), aErrNone);
    ASSERT_TRUE(peer.Received().WaitForCount(3, kSoon));  // force route 1
    for (uint32_t round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        // The write and byte counts before the round, so the round's 43 packets can be checked as
        // exactly one new write at the end.
        const size_t before = peer.Received().MessageSizes().size();
        const size_t bytesBefore = peer.Received().All().size();
        std::vector<OwnedPacket> owned;
        std::vector<const aPacket*> run;
        Bytes expected;
        for (uint32_t n = 0; n < 43; n++) {
            owned.push_back(NumberedPacket(round + n));
            run.push_back(owned.back().get());
            const Bytes one = PacketBytes(owned.back().get());
            expected.insert(expected.end(), one.begin(), one.end());
        }
        ASSERT_EQ(aLink_PutPackets(link, run.data(), run.size()), aErrNone);
        ASSERT_TRUE(peer.Received().WaitForCount(bytesBefore + expected.size(), kSoon));
        const std::vector<size_t> writes = peer.Received().MessageSizes();
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back(), expected.size());
        const Bytes all = peer.Received().All();
        EXPECT_EQ(Bytes(all.end() - static_cast<ptrdiff_t>(expected.size()), all.end()), expected);
    }
    // A null link with no packets is refused.
    EXPECT_EQ(aLink_PutPackets(0, nullptr, 0), aErrParam);
}

TEST(LinkWriter, StopSendsForceRouteZeroAfterEverythingQueued)
{
    PtyModulePeer pty;
    // A serial link to the pty; destroying its only use stops it.
    aLinkRef ref = aLink_CreateSerial(0x1, pty.SlavePath().c_str(), 230400);
    ASSERT_NE(ref, 0);
    OwnedPacket packet = MakePacket(0x04, {0x10, 0x11});
    ASSERT_EQ(aLink_PutPacket(ref, packet.get()), aErrNone);
    const auto start = Clock::now();
    EXPECT_EQ(aLink_Destroy(&ref), aErrNone);
    EXPECT_LT(Clock::now() - start, 3000ms) << "the threads notice a stop promptly";
    // Force route 1 from start, then the queued packet, then force route 0, which the stop sends
    // after everything queued.
    Bytes expected = {0xAF, 0x01, 0x01, 0x04, 0x02, 0x10, 0x11, 0xAF, 0x01, 0x00};
    EXPECT_TRUE(pty.Received().WaitForCount(expected.size(), kSoon));
    EXPECT_EQ(Hex(pty.Received().All()), Hex(expected));
}

// ---- a peer that goes away ----

TEST(LinkPeer, ClosedTcpConnectionShowsAsStreamErrorUntilTheNextSync)
{
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    ASSERT_NE(link, 0);
    // The engine notices the closed connection and reports a stream error.
    peer.CloseConnection();
    EXPECT_TRUE(WaitForStatus(link, aLINK_STATUS_STREAM_ERROR));
    const auto start = Clock::now();
    EXPECT_EQ(aLink_AwaitFirst(link, AnyPacket, nullptr, 5000), nullptr);
    EXPECT_LT(Clock::now() - start, 1000ms) << "a broken link does not make callers wait";

    // The module is back: the handshake's requests make the stream reconnect
    // (a write that finds the connection broken), and the module answers them.
    aLinkRef ref = link;
    auto synced = std::async(std::launch::async, [ref] { return aLink_Sync(ref); });
    // The reconnect reaches the peer's listener, so the peer must accept before the identify
    // request can arrive.
    ASSERT_TRUE(peer.Accept(kSoon));
    ASSERT_TRUE(peer.Received().WaitFor(kIdentifyRequest, kSoon));
    peer.Send(kSyncReply);
    EXPECT_EQ(synced.get(), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_RUNNING);
    peer.Send(Wire(0x04, {0x07}));
    OwnedPacket reply = Await(link);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(PacketBytes(reply.get()), Wire(0x04, {0x07}));
}

TEST(LinkPeer, ResetOfATcpLinkReconnectsWithNewQueues)
{
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    // Left unread, so the reset's discarding of received packets can be seen.
    peer.Send(Wire(0x04, {0x01}));
    ASSERT_TRUE(WaitForStatus(link, aLINK_STATUS_RUNNING));
    // Gives the packet time to be queued before the reset.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(aLink_Reset(link), aErrNone);
    // Reset reopens the TCP connection, so the peer accepts a new one, and the link is running
    // again.
    EXPECT_TRUE(peer.Accept(kSoon));
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_RUNNING);
    EXPECT_EQ(aLink_GetPacket(link), nullptr) << "packets received before the reset are gone";
    peer.Send(Wire(0x04, {0x02}));
    OwnedPacket packet = Await(link);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(PacketBytes(packet.get()), Wire(0x04, {0x02}));
}

// ---- packet log of a link ----

TEST(LinkLog, RecordsSentAndReceivedPacketsInOrder)
{
    TcpModulePeer peer;
    Link link(ConnectTcp(peer, true));
    uint8_t tag = 0;
    uint32_t length = 64;
    uint8_t buffer[64];
    // Before Enable, reading, disabling and writing the log all answer aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Read(link, &tag, &length, buffer), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, 1, buffer), aErrNotReady);
    // Sizes above aLINK_MAX_LOG_SIZE are refused while a negative size is accepted. Once enabled,
    // the size can no longer change (aErrBusy).
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, aLINK_MAX_LOG_SIZE + 1), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, -5), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link, 64), aErrBusy);
    const uint8_t start[] = "START";
    // A caller record with tag 3. sizeof counts the string's terminating zero, so it is logged
    // too.
    EXPECT_EQ(aLink_PacketDebug_Write(link, 3, sizeof(start), start), aErrNone);

    OwnedPacket request = MakePacket(0x04, {0x49, 0xFF});
    ASSERT_EQ(aLink_PutPacket(link, request.get()), aErrNone);
    ASSERT_TRUE(peer.Received().WaitFor({0x04, 0x02, 0x49, 0xFF}, kSoon));
    peer.Send(Wire(0x04, {0x49, 0xFF, 0, 0, 0, 7}));
    ASSERT_NE(Await(link), nullptr);

    struct Record {
        uint8_t tag;
        Bytes bytes;
    };
    // Records come back oldest first: the caller's tag 3, then tag 1 for the sent packet and tag 2
    // for the received one, each as wire bytes.
    const Record expected[] = {
        {3, Bytes(start, start + sizeof(start))},
        {1, {0x04, 0x02, 0x49, 0xFF}},
        {2, {0x04, 0x06, 0x49, 0xFF, 0, 0, 0, 7}},
    };
    for (const Record& r : expected) {
        // length is in and out: it is set to the buffer size before each read and holds the
        // record's size after it.
        length = sizeof(buffer);
        ASSERT_EQ(aLink_PacketDebug_Read(link, &tag, &length, buffer), aErrNone);
        EXPECT_EQ(tag, r.tag);
        EXPECT_EQ(Hex(Bytes(buffer, buffer + length)), Hex(r.bytes));
    }
    length = sizeof(buffer);
    // aErrNotFound once every record has been read.
    EXPECT_EQ(aLink_PacketDebug_Read(link, &tag, &length, buffer), aErrNotFound);
    EXPECT_EQ(aLink_PacketDebug_Disable(link), aErrNone);
}

}  // namespace
