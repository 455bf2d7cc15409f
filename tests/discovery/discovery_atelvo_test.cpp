// Discovery of link-sharing servers (ATELVO): the wire formats and the
// acceptance of answers on their own, the beacon interface lock, multicast
// endpoints, and both searches against small servers written here from the
// wire format (plain sockets for multicast, CZMQ beacons for beacons). Every
// case that joins a group or sends a datagram runs inside a private network
// namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aMulticast.h"
#include "aTelvoWire.h"
#include "cli_process.h"
#include "discover.h"
#include "discover_atelvo.h"
#include "discovery_reports.h"
#include "private_network.h"
#include "zBeaconInterface.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Stores v at offset at in little-endian order; b must already hold at + 4 bytes. For example,
// 41000 (0xA028) becomes 28 A0 00 00.
void PutLE32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A server's answer as the wire format describes it: 128 bytes, type at 0,
// serial number at 4, model at 20 (little-endian), the IPv4 address's bytes
// in network order at 24, the port at 28, all else 0.
Bytes Answer(uint32_t serial, const char* ip = "127.0.0.1", uint16_t port = 41000, uint8_t model = 0x13,
             uint32_t type = 4)
{
    Bytes b(128, 0);
    PutLE32(b, 0, type);
    PutLE32(b, 4, serial);
    PutLE32(b, 20, model);
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    memcpy(&b[24], &a, 4);
    PutLE32(b, 28, port);
    return b;
}

// Raw bytes of a linkSpec. Comparing them with Answer holds only while the spec's memory layout is
// the 128-byte answer itself.
Bytes SpecBytes(const linkSpec& spec)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&spec);
    return Bytes(p, p + sizeof spec);
}

// The four question bytes. MulticastServer answers only a datagram exactly equal to them.
const Bytes kQuestion = {0xBA, 0xDC, 0xCD, 0xAB};

// UDP datagrams this namespace has sent so far (/proc/net/snmp, Udp:
// OutDatagrams).
long UdpDatagramsSent()
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    // /proc/net/snmp pairs a "Udp:" line of field names with a "Udp:" line of values. rfind at
    // position 0 is a prefix test, and the next line is taken as the values.
    while (std::getline(in, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(in, values))
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        // Walks the names and the values in step, so the value returned is the one in
        // OutDatagrams' column.
        while (n >> name && v >> value)
            if (name == "OutDatagrams")
                return std::stol(value);
    }
    ADD_FAILURE() << "no Udp OutDatagrams in /proc/net/snmp";
    return -1;
}

// A link server's multicast side, from the wire format: a socket bound
// without address reuse to question port 9850 + k and joined to 224.0.0.7 on
// 127.0.0.1. It keeps every datagram it receives and answers each 4-byte
// question BA DC CD AB with the given datagrams, sent to 224.0.0.7 at answer
// port 9950 + k out of 127.0.0.1, delay_ms after the question. No answers: a
// port holder that is no server.
class MulticastServer {
public:
    // The question port is bound without SO_REUSEADDR, so while this object lives the port is held
    // and a second bind to it fails.
    MulticastServer(int k, std::vector<Bytes> answers, int delay_ms = 0)
        : k_(k), answers_(std::move(answers)), delay_ms_(delay_ms)
    {
        in_addr group{}, lo{};
        inet_pton(AF_INET, "224.0.0.7", &group);
        inet_pton(AF_INET, "127.0.0.1", &lo);
        listen_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(9850 + k));
        EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
            << "question port " << 9850 + k << ": " << strerror(errno);
        ip_mreq m{group, lo};
        EXPECT_EQ(setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << strerror(errno);
        send_ = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_EQ(setsockopt(send_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0) << strerror(errno);
        // The thread starts last, once both sockets are set up, since Serve uses them.
        thread_ = std::thread([this] { Serve(); });
    }
    ~MulticastServer()
    {
        // Stop, then join before closing, so Serve never polls or sends on a closed descriptor.
        // The 20 ms poll and the 10 ms delay steps bound how long the join waits.
        stop_ = true;
        thread_.join();
        close(listen_);
        close(send_);
    }

    // Returns a copy under the lock, since Serve appends from its own thread.
    std::vector<Bytes> received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // A 20 ms timeout lets the loop see stop_ even when nothing arrives.
            if (poll(&p, 1, 20) <= 0)
                continue;
            // recv truncates any datagram over 2048 bytes.
            uint8_t bytes[2048];
            ssize_t n = recv(listen_, bytes, sizeof bytes, 0);
            if (n < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Every datagram is kept, question or not. This lets the tests check that exactly
                // one four-byte question arrived.
                received_.emplace_back(bytes, bytes + n);
            }
            if (Bytes(bytes, bytes + n) != kQuestion)
                continue;
            // The delay is measured from the question's arrival. A delay over the searcher's wait
            // makes the answer late.
            const auto answer_at = Clock::now() + std::chrono::milliseconds(delay_ms_);
            while (!stop_ && Clock::now() < answer_at)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(9950 + k_));
            inet_pton(AF_INET, "224.0.0.7", &to.sin_addr);
            // All answers go to the group on answer port 9950 + k, in the order given, even when
            // some are junk.
            for (const Bytes& a : answers_)
                sendto(send_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    // Port offset k, shared by the question port 9850 + k and the answer port 9950 + k.
    int k_;
    std::vector<Bytes> answers_;
    int delay_ms_;
    int listen_ = -1;
    int send_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

// A link server's beacon side, from the wire format: a CZMQ beacon on UDP
// 8585 through the given interface, listening for beacons that begin with
// "Zentrel2-Discovery"; on the first it hears it publishes its own payload
// every 100 ms. The payload is made from the host address the beacon reports.
class BeaconServer {
public:
    BeaconServer(const std::string& iface, std::function<Bytes(uint32_t host)> payload)
    {
        // The interface lock is held across CONFIGURE, so the beacon binds to the chosen interface
        // before another user can change the setting.
        EXPECT_TRUE(zBeaconInterface_setAndLock(iface.c_str())) << iface;
        actor_ = zactor_new(zbeacon, nullptr);
        zsock_send(actor_, "si", "CONFIGURE", 8585);
        // After CONFIGURE the zbeacon actor replies with the host address it will use; an empty
        // reply means no beacon could start there.
        char* host = zstr_recv(actor_);
        zBeaconInterface_unlock();
        EXPECT_TRUE(host && *host) << "no beacon on " << iface;
        in_addr a{};
        if (host)
            inet_pton(AF_INET, host, &a);
        zstr_free(&host);
        // The payload is built once, from the reported host address, so a spec can carry the
        // server's own address.
        payload_ = payload(a.s_addr);
        // The prefix length is 18, the length of "Zentrel2-Discovery"; longer beacons with that
        // start still match.
        zsock_send(actor_, "sb", "SUBSCRIBE", "Zentrel2-Discovery", static_cast<size_t>(18));
        // A 20 ms receive timeout lets Serve check stop_ between beacons.
        zsock_set_rcvtimeo(actor_, 20);
        thread_ = std::thread([this] { Serve(); });
    }
    ~BeaconServer()
    {
        stop_ = true;
        thread_.join();
        zactor_destroy(&actor_);
    }
    int heard() const { return heard_; }

private:
    void Serve()
    {
        while (!stop_) {
            // zbeacon delivers each beacon as the sender's address string followed by a frame with
            // the payload.
            char* sender = zstr_recv(actor_);
            if (!sender)
                continue;
            zframe_t* frame = zframe_recv(actor_);
            // Only the first beacon heard starts publishing, every 100 ms; later beacons only
            // raise the count.
            if (frame && heard_++ == 0)
                zsock_send(actor_, "sbi", "PUBLISH", payload_.data(), payload_.size(), 100);
            zframe_destroy(&frame);
            zstr_free(&sender);
        }
        // Publishing stops before the actor is destroyed in the destructor.
        zstr_sendx(actor_, "SILENCE", nullptr);
    }

    zactor_t* actor_ = nullptr;
    Bytes payload_;
    std::atomic<bool> stop_{false};
    std::atomic<int> heard_{0};
    std::thread thread_;
};

// Gives v1, the other end of the namespace's veth pair, its own address, so
// that a server can publish from there; packets from one local address to
// another arriving on v0 are accepted.
void AddressTheOtherSide(const std::string& cidr)
{
    // Gives v1 an address with a broadcast address, and enables accept_local on all, v0 and v1.
    // Without accept_local, packets from one local address arriving on v0 would be dropped.
    ProcessResult r = RunProgram("/bin/sh", {"-c", "ip addr add " + cidr + " brd + dev v1 && "
                                                   "echo 1 > /proc/sys/net/ipv4/conf/all/accept_local && "
                                                   "echo 1 > /proc/sys/net/ipv4/conf/v0/accept_local && "
                                                   "echo 1 > /proc/sys/net/ipv4/conf/v1/accept_local"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// Serial numbers in the order the callback received the specs.
std::vector<uint32_t> Serials(const Reports& r)
{
    std::vector<uint32_t> s;
    for (const linkSpec& spec : r.specs)
        s.push_back(spec.serial_number);
    return s;
}

// ------------------------------------------------------------ wire format

TEST(TelvoWire, QuestionAndBeaconPayloads)
{
    uint8_t q[4] = {};
    // The encoder must write exactly the four bytes that MulticastServer recognises.
    aTelvoWire_Question(q);
    EXPECT_EQ(Bytes(q, q + 4), kQuestion);

    // A question must match exactly: a reversed byte order, three bytes or five bytes are refused.
    // A discovery beacon needs only the 18-byte prefix, so 19 bytes pass and 17 fail.
    struct Case {
        Bytes bytes;
        bool question, discovery;
    } cases[] = {
        {kQuestion, true, false},
        {{0xAB, 0xCD, 0xDC, 0xBA}, false, false},  // the value's other byte order
        {{0xBA, 0xDC, 0xCD}, false, false},
        {{0xBA, 0xDC, 0xCD, 0xAB, 0x00}, false, false},
        {{}, false, false},
        {Bytes{'Z', 'e', 'n', 't', 'r', 'e', 'l', '2', '-', 'D', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y'}, false, true},
        {Bytes{'Z', 'e', 'n', 't', 'r', 'e', 'l', '2', '-', 'D', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y', '!'}, false,
         true},
        {Bytes{'Z', 'e', 'n', 't', 'r', 'e', 'l', '2', '-', 'D', 'i', 's', 'c', 'o', 'v', 'e', 'r'}, false, false},
        {Answer(1), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes.begin(), c.bytes.end()));
        EXPECT_EQ(aTelvoWire_IsQuestion(c.bytes.data(), c.bytes.size()), c.question);
        EXPECT_EQ(aTelvoWire_IsDiscoveryBeacon(c.bytes.data(), c.bytes.size()), c.discovery);
    }
    // A null buffer is refused even with a matching size.
    EXPECT_FALSE(aTelvoWire_IsQuestion(nullptr, 4));
    EXPECT_FALSE(aTelvoWire_IsDiscoveryBeacon(nullptr, 18));
}

TEST(TelvoWire, ServerSpecIsTheAnswerByteForByte)
{
    const linkSpec spec = aTelvoWire_ServerSpec(0x40F5849A, 0x13, Ipv4("127.0.0.1"), 41000);
    uint8_t bytes[128];
    // Prefilling with 0xEE proves that EncodeSpec writes all 128 bytes, since Answer expects zeros
    // in every unused field.
    memset(bytes, 0xEE, sizeof bytes);
    aTelvoWire_EncodeSpec(&spec, bytes);
    EXPECT_EQ(Bytes(bytes, bytes + 128), Answer(0x40F5849A, "127.0.0.1", 41000, 0x13));
    EXPECT_EQ(Bytes(bytes + 24, bytes + 28), (Bytes{0x7F, 0x00, 0x00, 0x01}));

    linkSpec back;
    ASSERT_EQ(aTelvoWire_DecodeSpec(bytes, sizeof bytes, &back), aErrNone);
    EXPECT_EQ(SpecBytes(back), SpecBytes(spec));
    const Bytes many(255, 0x11);
    // Only exactly 128 bytes decode. Any other size gives aErrSize and leaves the output
    // untouched, as the 0xA5 fill still in type shows.
    for (size_t size : {0, 1, 127, 129, 255}) {
        memset(&back, 0xA5, sizeof back);
        EXPECT_EQ(aTelvoWire_DecodeSpec(many.data(), size, &back), aErrSize) << size;
        EXPECT_EQ(back.type, 0xA5A5A5A5u) << "untouched for size " << size;
    }
    EXPECT_EQ(aTelvoWire_DecodeSpec(nullptr, 128, &back), aErrParam);
    EXPECT_EQ(aTelvoWire_DecodeSpec(bytes, 128, nullptr), aErrParam);
}

// ------------------------------------------------------------ acceptance

TEST(TelvoAcceptance, OnlyNewWholeServerSpecsFromAllowedAddresses)
{
    // An answer is accepted only when it is exactly 128 bytes, has type 4 and has a serial number
    // not seen before. In local-only mode the address must also be loopback or equal to the
    // nonzero host address.
    struct Case {
        const char* name;
        Bytes payload;
        bool local_only;
        const char* host;  // the beacon's host address, "" for none
        bool accepted;
    } cases[] = {
        {"loopback server", Answer(1), true, "", true},
        {"other address, anywhere", Answer(2, "10.77.0.9"), false, "", true},
        {"other address, local only", Answer(3, "10.77.0.9"), true, "", false},
        {"the host's address, local only", Answer(4, "10.77.0.1"), true, "10.77.0.1", true},
        {"another host, local only", Answer(5, "10.77.0.2"), true, "10.77.0.1", false},
        {"address 0 with no host address", Answer(6, "0.0.0.0"), true, "", false},
        {"USB spec", Answer(7, "127.0.0.1", 1, 1, 1), false, "", false},
        {"TCPIP spec", Answer(8, "127.0.0.1", 1, 1, 2), false, "", false},
        {"type 0", Answer(9, "127.0.0.1", 1, 1, 0), false, "", false},
        {"127 bytes", [] { Bytes b = Answer(10); b.pop_back(); return b; }(), false, "", false},
        {"129 bytes", [] { Bytes b = Answer(11); b.push_back(0); return b; }(), false, "", false},
        {"discovery beacon", Bytes{'Z', 'e', 'n', 't', 'r', 'e', 'l', '2'}, false, "", false},
        {"nothing", Bytes{}, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zlist_t* list = zlist_new();
        linkSpec spec;
        memset(&spec, 0xA5, sizeof spec);
        // A case with no host address passes 0.
        const uint32_t host = *c.host ? Ipv4(c.host) : 0;
        EXPECT_EQ(aDiscovery_AcceptTelvoAnswer(list, c.payload.data(), c.payload.size(), c.local_only, host, &spec),
                  c.accepted);
        EXPECT_EQ(zlist_size(list), c.accepted ? 1u : 0u);
        if (c.accepted) {
            // An accepted spec is the payload byte for byte.
            EXPECT_EQ(SpecBytes(spec), c.payload);
            EXPECT_TRUE(_isNewSpec(list, &spec)) << "listed by serial number";
        }
        // Destroying the list also nulls the caller's pointer, as the next line checks.
        aDiscovery_DestroyTelvoList(&list);
        EXPECT_EQ(list, nullptr);
    }
}

TEST(TelvoAcceptance, ASerialNumberIsReportedOnce)
{
    zlist_t* list = zlist_new();
    linkSpec spec;
    const Bytes first = Answer(0x40F5849A, "127.0.0.1", 41000);
    const Bytes same_serial = Answer(0x40F5849A, "127.0.0.1", 42000, 0x22);
    const Bytes other = Answer(0x40F5849B);
    EXPECT_TRUE(aDiscovery_AcceptTelvoAnswer(list, first.data(), 128, true, 0, &spec));
    EXPECT_FALSE(aDiscovery_AcceptTelvoAnswer(list, first.data(), 128, true, 0, &spec));
    // A repeated serial number is refused even with a different port and model, and outside
    // local-only mode.
    EXPECT_FALSE(aDiscovery_AcceptTelvoAnswer(list, same_serial.data(), 128, false, 0, &spec));
    EXPECT_TRUE(aDiscovery_AcceptTelvoAnswer(list, other.data(), 128, true, 0, &spec));
    EXPECT_EQ(zlist_size(list), 2u);
    aDiscovery_DestroyTelvoList(&list);
    // A null list refuses every answer.
    EXPECT_FALSE(aDiscovery_AcceptTelvoAnswer(nullptr, first.data(), 128, true, 0, &spec));
}

// -------------------------------------------------------- beacon interface

TEST(BeaconInterface, AcceptsAddressesEmptyAndStar)
{
    const std::string before = zBeaconInterface_get();
    for (const char* text : {"*", "", "10.77.0.1", "127.0.0.1"}) {
        SCOPED_TRACE(text);
        // The backup form keeps the previous setting and restoreAndUnlock puts it back. Empty, "*"
        // and dotted IPv4 addresses are all accepted.
        ASSERT_TRUE(zBeaconInterface_backupSetAndLock(text));
        EXPECT_STREQ(zBeaconInterface_get(), text);
        EXPECT_EQ(zBeaconInterface_getBackup(), before);
        zBeaconInterface_restoreAndUnlock();
        EXPECT_EQ(zBeaconInterface_get(), before);
    }
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.77.0.1"));
    EXPECT_STREQ(zBeaconInterface_get(), "10.77.0.1");
    zBeaconInterface_unlock();
    EXPECT_STREQ(zBeaconInterface_getAndLock(), "10.77.0.1") << "the plain form keeps the new setting";
    zBeaconInterface_unlock();
    // The plain form keeps no backup, so the test restores the old setting through zsys directly.
    zsys_set_interface(before.c_str());
}

TEST(BeaconInterface, RefusesNamesWithoutTakingTheLock)
{
    const std::string before = zBeaconInterface_get();
    // Refused inputs: interface names, incomplete addresses, a trailing space, a doubled star,
    // IPv6 and an octet above 255.
    for (const char* text : {"v0", "eth0", "lo", "10.77.0", "10.77.0.1 ", "**", "::1", "256.1.1.1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(zBeaconInterface_setAndLock(text));
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(text));
        EXPECT_EQ(zBeaconInterface_get(), before) << "setting unchanged";
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock(nullptr));
    // The lock is free: another thread takes and releases it at once.
    auto other = std::async(std::launch::async, [] {
        zBeaconInterface_getBackupAndLock();
        zBeaconInterface_unlock();
    });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the lock was left taken";
}

TEST(BeaconInterface, SecondUserWaitsForTheFirst)
{
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    std::atomic<bool> got{false};
    std::thread other([&] {
        ASSERT_TRUE(zBeaconInterface_setAndLock("*"));
        got = true;
        zBeaconInterface_unlock();
    });
    // During 200 ms the second setAndLock must still be blocked on the first holder's lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(got) << "the second set-up did not wait for the lock";
    zBeaconInterface_unlock();
    other.join();
    EXPECT_TRUE(got);
    // Resets the interface setting that the other thread left.
    zsys_set_interface("");
}

// -------------------------------------------------------- multicast endpoints

TEST(Multicast, RefusesNullDestroyedAndOutOfRange)
{
    char buffer[8];
    // A null endpoint gives -2; a port outside 0 to 65535 gives no endpoint.
    EXPECT_EQ(aMulticast_Send(nullptr, "x", 1), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), -2);
    aMulticast* none = nullptr;
    EXPECT_EQ(aMulticast_Destroy(&none), -2);
    EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
    for (int port : {-1, 65536, 100000})
        EXPECT_EQ(aMulticast_Create(0, 0x070000E0u, port, true), nullptr) << port;
}

TEST(Multicast, EndpointsOnLoopback)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // A receiver holds its port, so a second receiver on 9850 is refused. Senders bind no port and
    // may coexist.
    aMulticast* receiver = aMulticast_Create(0, 0x070000E0u, 9850, false);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(aMulticast_Create(0x0100007Fu, 0x070000E0u, 9850, false), nullptr) << "the port is held";
    aMulticast* sender = aMulticast_Create(0x0100007Fu, 0x070000E0u, 9850, true);
    ASSERT_NE(sender, nullptr);
    aMulticast* second_sender = aMulticast_Create(0, 0x070000E0u, 9850, true);
    EXPECT_NE(second_sender, nullptr) << "senders hold no port";
    aMulticast_Destroy(&second_sender);

    char buffer[16];
    // Using an endpoint against its direction gives -3.
    EXPECT_EQ(aMulticast_Receive(sender, buffer, sizeof buffer), -3);
    EXPECT_EQ(aMulticast_Send(receiver, "x", 1), -3);
    EXPECT_EQ(aMulticast_Send(sender, kQuestion.data(), kQuestion.size()), 4);
    ASSERT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), kQuestion);
    // A longer datagram is cut to the buffer.
    const Bytes answer = Answer(1);
    EXPECT_EQ(aMulticast_Send(sender, answer.data(), answer.size()), 128);
    // A 128-byte datagram read into a 5-byte buffer returns 5, so Receive returns the bytes kept,
    // not the datagram's size.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, 5), 5);

    const auto start = Clock::now();
    // With nothing queued, Receive gives -1 after about one second; the bounds allow 950 to 3000
    // ms.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), -1);
    EXPECT_GE(Since(start), 950);
    EXPECT_LT(Since(start), 3000);

    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
    receiver = aMulticast_Create(0, 0x070000E0u, 9850, false);
    // Destroying the receiver frees port 9850 again.
    EXPECT_NE(receiver, nullptr) << "the port is free again";
    aMulticast_Destroy(&receiver);
}

// ------------------------------------------------------ multicast discovery

TEST(TelvoMulticastDiscovery, NoServerWaitsForNothingAndSendsNothing)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // Descriptor and datagram counts taken before the search show that it leaks no socket and
    // sends nothing when no question port is held.
    const int fds = OpenDescriptors();
    const long sent = UdpDatagramsSent();
    Reports r;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, 0), 0);
    EXPECT_LT(Since(start), 900) << "no question port is held: nothing to wait for";
    EXPECT_TRUE(r.specs.empty());
    EXPECT_EQ(UdpDatagramsSent(), sent);
    EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(TelvoMulticastDiscovery, EachServerIsReportedOnce)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // Question ports 9852, 9855 and 9857. The second server repeats the first's serial number and
    // is reported only once.
    MulticastServer first(2, {Answer(0x40F5849A, "127.0.0.1", 41000)});
    MulticastServer same_serial(5, {Answer(0x40F5849A, "127.0.0.1", 42000)});
    MulticastServer other(7, {Answer(0x11223344, "127.0.0.1", 43000, 0x22)});
    const int fds = OpenDescriptors();
    Reports r;
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, Ipv4("127.0.0.1")), 2);
    // The callback's count argument is false in these reports.
    EXPECT_TRUE(r.given_count_false);
    ASSERT_EQ(Serials(r), (std::vector<uint32_t>{0x40F5849A, 0x11223344}));
    EXPECT_EQ(SpecBytes(r.specs[0]), Answer(0x40F5849A, "127.0.0.1", 41000)) << "the server on 9852 came first";
    EXPECT_EQ(SpecBytes(r.specs[1]), Answer(0x11223344, "127.0.0.1", 43000, 0x22));
    for (MulticastServer* s : {&first, &same_serial, &other})
        EXPECT_EQ(s->received(), std::vector<Bytes>{kQuestion}) << "one question of four bytes each";
    EXPECT_EQ(OpenDescriptors(), fds);

    // The count is the number of reports the callback counted.
    Reports counting;
    counting.count_if = [](const linkSpec& s) { return s.model == 0x22; };
    // With count_if, the callback counts only model 0x22. The return value is that count, 1, while
    // both specs are still reported.
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &counting, 0), 1);
    EXPECT_EQ(counting.specs.size(), 2u);
}

TEST(TelvoMulticastDiscovery, BadAnswersAreIgnored)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Bytes long_answer = Answer(0xA2);
    long_answer.push_back(0);
    // Only short_answer, too_long and nothing send no 128-byte answer; usb and elsewhere do, and
    // are refused on their content.
    MulticastServer short_answer(0, {Bytes(127, 0x04)});
    MulticastServer too_long(1, {long_answer});
    MulticastServer usb(2, {Answer(0xA3, "127.0.0.1", 1, 1, 1)});
    MulticastServer elsewhere(3, {Answer(0xA4, "10.77.0.9")});
    MulticastServer nothing(4, {Bytes{}});
    // Junk first does not hide the answer that follows it.
    MulticastServer junk_then_good(5, {Bytes(17, 0xFF), Bytes(300, 0x04), Answer(0xA5)});
    Reports r;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, 0), 1);
    EXPECT_EQ(Serials(r), std::vector<uint32_t>{0xA5});
    // Three servers gave no answer of 128 bytes: up to 1 s each, no more.
    EXPECT_LT(Since(start), 3 * 1000 + 1500);
}

TEST(TelvoMulticastDiscovery, OutsideLocalOnlyModeOtherAddressesAreTaken)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    MulticastServer elsewhere(3, {Answer(0xA4, "10.77.0.9")});
    MulticastServer usb(4, {Answer(0xA3, "127.0.0.1", 1, 1, 1)});
    MulticastServer here(6, {Answer(0xA5)});
    Reports anywhere;
    EXPECT_EQ(_findLinkSpecs_multicast(false, Reports::Found, &anywhere), 2);
    EXPECT_EQ(Serials(anywhere), (std::vector<uint32_t>{0xA4, 0xA5}));
}

TEST(TelvoMulticastDiscovery, APortHolderThatIsNoServerOrAnswersLateCostsOneSecondEach)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // The late answer comes 1500 ms after its question. It is sent to answer port 9953, so it
    // cannot pass as the answer for port 9854.
    MulticastServer late(3, {Answer(3)}, 1500);
    MulticastServer in_time(4, {Answer(4)});
    // Offset 49 means question port 9899. It holds the port but never answers, which costs the
    // full wait.
    MulticastServer silent(49, {});
    Reports r;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, 0), 1);
    const long took = Since(start);
    EXPECT_EQ(Serials(r), std::vector<uint32_t>{4}) << "the late answer is not taken for the next port's";
    // Two one-second waits, for the late port and the silent port, give the lower bound of 2 × 950
    // ms.
    EXPECT_GE(took, 2 * 950);
    EXPECT_LT(took, 2 * 1000 + 1500);
    EXPECT_EQ(silent.received(), std::vector<Bytes>{kQuestion}) << "the last question port was asked too";
}

TEST(TelvoMulticastDiscovery, AFloodOfJunkCostsAtMostTheWait)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // 3000 junk datagrams arrive at once. Under 2500 ms proves that junk does not extend the wait.
    MulticastServer flood(0, std::vector<Bytes>(3000, Bytes(127, 0x04)));
    Reports r;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, 0), 0);
    EXPECT_LT(Since(start), 2500);
    EXPECT_TRUE(r.specs.empty());
}

TEST(TelvoMulticastDiscovery, TheCallbackStopsTheSearch)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    MulticastServer first(0, {Answer(1)});
    MulticastServer second(1, {Answer(2)});
    Reports r;
    // The Reports callback asks to stop after one report; the second server must then get no
    // question.
    r.stop_after = 1;
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, 0), 1);
    EXPECT_EQ(Serials(r), std::vector<uint32_t>{1});
    EXPECT_TRUE(second.received().empty()) << "no question after the callback said stop";
}

TEST(TelvoMulticastDiscovery, FindModuleBySerialNumber)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    MulticastServer a(0, {Answer(0x0000000A, "127.0.0.1", 41000)});
    MulticastServer b(3, {Answer(0x0000000B, "127.0.0.1", 42000, 0x44)});
    // FindModule returns an allocated spec that the caller frees with aLinkSpec_Destroy; an
    // unknown serial number gives null.
    linkSpec* found = aDiscovery_FindModule(ATELVO, 0x0000000B, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SpecBytes(*found), Answer(0x0000000B, "127.0.0.1", 42000, 0x44));
    aLinkSpec_Destroy(&found);
    EXPECT_EQ(aDiscovery_FindModule(ATELVO, 0x0000000C, 0), nullptr);
    // The first module is the one on the lowest question port, offset 0 before offset 3.
    found = aDiscovery_FindFirstModule(ATELVO, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->serial_number, 0x0000000Au);
    aLinkSpec_Destroy(&found);
    // A host that lists no network interface asks by multicast whatever
    // interface it is given.
    found = aDiscovery_FindModule(ATELVO, 0x0000000B, Ipv4("10.77.0.1"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ip_port, 42000u);
    aLinkSpec_Destroy(&found);
}

// ------------------------------------------- choice between the mechanisms

TEST(TelvoDiscovery, ALocalInterfaceUsesMulticastEvenWithNetworkInterfaces)
{
    ZT_IN_PRIVATE_NETWORK();
    uint32_t listed[50];
    ASSERT_GT(aDiscovery_GetIPv4Interfaces(listed, 50), 0) << "v0 is listed";
    MulticastServer server(0, {Answer(0x40F5849A)});
    for (const char* iface : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(iface);
        Reports r;
        const auto start = Clock::now();
        EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, Ipv4(iface)), 1);
        EXPECT_LT(Since(start), 1500) << "no beacon search";
        EXPECT_EQ(Serials(r), std::vector<uint32_t>{0x40F5849A});
    }
}

TEST(TelvoDiscovery, AnInterfaceTheHostLacksFindsNothingAtOnce)
{
    ZT_IN_PRIVATE_NETWORK();
    MulticastServer server(0, {Answer(0x40F5849A)});
    Reports r;
    const auto start = Clock::now();
    // An address the host lacks ends the search at once, with no beacon listen and no multicast
    // question.
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, Ipv4("10.99.0.1")), 0);
    EXPECT_LT(Since(start), 500);
    EXPECT_TRUE(r.specs.empty());
    EXPECT_TRUE(server.received().empty()) << "no multicast question either";
}

// -------------------------------------------------------- beacon discovery

TEST(TelvoBeaconDiscovery, FindsTheServerOnTheOtherSideOnce)
{
    ZT_IN_PRIVATE_NETWORK();
    // The server publishes from v1's address. Its spec carries that host address, so the report
    // must show 10.77.0.2.
    AddressTheOtherSide("10.77.0.2/24");
    BeaconServer server("10.77.0.2", [](uint32_t host) {
        return SpecBytes(aTelvoWire_ServerSpec(0x40F5849A, 0x13, host, 41000));
    });
    zsys_set_interface("*");
    Reports r;
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(ATELVO, Reports::Found, &r, Ipv4(PrivateNetwork_Address().c_str())), 1);
    const long took = Since(start);
    ASSERT_EQ(Serials(r), std::vector<uint32_t>{0x40F5849A}) << "reported once, though published every 100 ms";
    EXPECT_EQ(SpecBytes(r.specs[0]), Answer(0x40F5849A, "10.77.0.2", 41000));
    EXPECT_GE(server.heard(), 1);
    // The search keeps listening its full 2.2 s after the first report, so the time is at least
    // 2000 ms.
    EXPECT_GE(took, 2000) << "the search listens for 2.2 s";
    EXPECT_LT(took, 4000);
    EXPECT_STREQ(zBeaconInterface_get(), "*") << "the setting before the search is back";
}

TEST(TelvoBeaconDiscovery, LocalOnlyTakesLoopbackAndTheHostAddress)
{
    ZT_IN_PRIVATE_NETWORK();
    const std::string v0 = PrivateNetwork_Address();
    // Five beacon servers share v0. In local-only mode only the loopback spec and the one carrying
    // the host address are taken.
    BeaconServer loopback(v0, [](uint32_t) { return Answer(1, "127.0.0.1"); });
    BeaconServer this_host(v0, [](uint32_t host) { return SpecBytes(aTelvoWire_ServerSpec(2, 1, host, 1)); });
    BeaconServer other_host(v0, [](uint32_t) { return Answer(3, "10.77.0.50"); });
    BeaconServer short_spec(v0, [](uint32_t) { return Bytes(127, 4); });
    BeaconServer usb(v0, [](uint32_t) { return Answer(5, "127.0.0.1", 1, 1, 1); });
    Reports r;
    EXPECT_EQ(_findLinkSpecs_beaconHelper(v0.c_str(), true, Reports::Found, &r), 2);
    std::vector<uint32_t> serials = Serials(r);
    // Beacon reports arrive in no fixed order, so the serials are sorted before comparing.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<uint32_t>{1, 2}));
}

TEST(TelvoBeaconDiscovery, TheCallbackStopsTheSearchAndTheLockIsHeldMeanwhile)
{
    ZT_IN_PRIVATE_NETWORK();
    const std::string v0 = PrivateNetwork_Address();
    {
        BeaconServer one(v0, [](uint32_t) { return Answer(1); });
        BeaconServer two(v0, [](uint32_t) { return Answer(2); });
        Reports r;
        r.stop_after = 1;
        const auto start = Clock::now();
        EXPECT_EQ(_findLinkSpecs_beaconHelper(v0.c_str(), false, Reports::Found, &r), 1);
        EXPECT_EQ(r.specs.size(), 1u);
        // A search stopped by the callback ends well before its 2.2 s.
        EXPECT_LT(Since(start), 2000) << "the search ended at the first report";
    }

    // Without servers the search runs its whole 2.2 s, and a server's beacon
    // set-up waits for it.
    std::thread search([&] {
        Reports none;
        _findLinkSpecs_beaconHelper(v0.c_str(), false, Reports::Found, &none);
    });
    // After 300 ms the search thread holds the interface lock for about 1.9 s more, so the
    // setAndLock below must wait at least 1500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto waiting = Clock::now();
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    const long waited = Since(waiting);
    zBeaconInterface_unlock();
    search.join();
    EXPECT_GE(waited, 1500);
}

}  // namespace
