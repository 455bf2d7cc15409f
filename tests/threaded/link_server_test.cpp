// The link server on a module link (a byte-level module peer on loopback
// TCP), with clients speaking to its frontend as raw ZeroMQ DEALERs and as
// client links: every client gets exactly its own answers, in order, with
// several clients at once; requests without answers, the refused force-route
// command, UEI-bytes runs, streaming, junk and vanishing clients; a client
// link whose server goes away; multicast answers and question ports. Each
// test runs in a private network of its own, as the server answers
// multicast questions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aMulticast.h"
#include "aServer_ZeroMQ.h"
#include "aStream_ZeroMQClient.h"
#include "aTelvoWire.h"
#include "discover_atelvo.h"
#include "private_network.h"
#include "scripted_module.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kModule = 0x04;
constexpr uint32_t kLoopback = 0x0100007Fu;

// A raw client of the frontend: one packet frame per message out, frames in.
class RawClient {
public:
    explicit RawClient(uint16_t port)
    {
        socket_ = zsock_new(ZMQ_DEALER);
        zsock_set_linger(socket_, 0);
        zsock_connect(socket_, "tcp://127.0.0.1:%u", unsigned(port));
    }
    ~RawClient() { zsock_destroy(&socket_); }
    void Send(const Bytes& frame) { zmq_send(zsock_resolve(socket_), frame.data(), frame.size(), 0); }
    void SendParts(const std::vector<Bytes>& parts)
    {
        for (size_t i = 0; i < parts.size(); i++)
            zmq_send(zsock_resolve(socket_), parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
    }
    // The next frame, or nothing within the wait.
    bool Receive(Bytes* frame, int waitMS = 3000)
    {
        zsock_set_rcvtimeo(socket_, waitMS);
        zframe_t* f = zframe_recv(socket_);
        if (!f)
            return false;
        frame->assign(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return true;
    }

private:
    zsock_t* socket_ = nullptr;
};

// An echo request and its answer: command 0x17 with a tag, answered with the
// same bytes.
Bytes Echo(uint8_t a, uint8_t b)
{
    return Frame(kModule, {0x17, a, b});
}

// 28 data bytes of a UEI-bytes set on the system entity, with a sequence byte.
Bytes UeiBytesPacket(uint8_t sequenceByte, uint8_t fill)
{
    std::vector<uint8_t> data = {0x03, 0x80 | 32, 0x00};
    data.resize(27, fill);
    data.push_back(sequenceByte);
    return Frame(kModule, data);
}

class LinkServer : public ::testing::Test {
protected:
    // The module answers echoes, the streaming switch and the model query;
    // the test may add to that.
    void Start(uint8_t model = 0x13, bool local = true, uint32_t interfaceAddress = 0)
    {
        module_ = std::make_unique<ScriptedModule>(ScriptedModule::Transport::kTcp, kModule);
        module_->setScript([this](const PeerPacket& p) -> Bytes {
            if (extra_)
                if (Bytes b = extra_(p); !b.empty())
                    return b;
            if (!p.data.empty() && p.data[0] == 0x17 && p.data.size() == 3 && p.data[1] != 0xFF)
                return Frame(kModule, p.data);
            if (p.data.size() == 7 && p.data[0] == 93)
                return Frame(kModule, {93, 0x01});
            return {};
        });
        link_ = aLink_CreateTCPIP(kLoopback, module_->port());
        ASSERT_NE(link_, 0);
        server_ = aServer_Create(link_, interfaceAddress, local);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(aServer_Start(server_), aErrNone);
        ASSERT_EQ(aServer_GetPort(server_, &port_), aErrNone);
        ASSERT_EQ(aServer_SetModel(server_, model), aErrNone);
    }
    void TearDown() override
    {
        if (server_)
            aServer_Destroy(&server_);
        if (link_)
            aLink_Destroy(&link_);
        module_.reset();
    }
    // Packets the module received with this first data byte.
    std::vector<PeerPacket> Received(uint8_t command)
    {
        std::vector<PeerPacket> out;
        for (const PeerPacket& p : module_->moduleTraffic())
            if (!p.data.empty() && p.data[0] == command)
                out.push_back(p);
        return out;
    }

    std::function<Bytes(const PeerPacket&)> extra_;
    std::unique_ptr<ScriptedModule> module_;
    aLinkRef link_ = 0;
    aServer* server_ = nullptr;
    uint16_t port_ = 0;
};

TEST_F(LinkServer, ClientsInterleavingRequestsEachGetTheirOwnAnswersInOrder)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    constexpr int kClients = 3;
    constexpr int kRequests = 40;
    std::atomic<int> wrong{0};
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; c++) {
        threads.emplace_back([&, c] {
            RawClient client(port_);
            // Two requests in flight at a time, so the clients' requests interleave.
            client.Send(Echo(uint8_t(c), 0));
            for (int i = 0; i < kRequests; i++) {
                if (i + 1 < kRequests)
                    client.Send(Echo(uint8_t(c), uint8_t(i + 1)));
                Bytes answer;
                if (!client.Receive(&answer))
                    missing++;
                else if (answer != Echo(uint8_t(c), uint8_t(i)))
                    wrong++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(Received(0x17).size(), size_t(kClients * kRequests));
}

// The one test that waits out the worker's 2000 ms for an answer.
TEST_F(LinkServer, ARequestWithoutAnswerIsDroppedAndALateAnswerReachesNobody)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    RawClient silent(port_);
    RawClient other(port_);
    silent.Send(Frame(kModule, {0x17, 0xFF, 0x01}));  // the module never answers this
    ASSERT_TRUE(module_->waitForModuleTraffic(1, 2000ms));
    other.Send(Echo(1, 1));                           // queued behind it
    Bytes answer;
    ASSERT_TRUE(other.Receive(&answer, 4000));
    EXPECT_EQ(answer, Echo(1, 1));
    // The module answers the first request long after the server gave up on it.
    module_->send(Frame(kModule, {0x17, 0xFF, 0x01}));
    std::this_thread::sleep_for(50ms);
    other.Send(Echo(1, 2));
    ASSERT_TRUE(other.Receive(&answer));
    EXPECT_EQ(answer, Echo(1, 2)) << "the late answer is not taken for the next request";
    EXPECT_FALSE(silent.Receive(&answer, 200)) << "a dropped request is not answered";
}

TEST_F(LinkServer, TheForceRouteCommandFromAClientIsNeitherForwardedNorAnswered)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    auto forceRoutes = [&] {
        size_t n = 0;
        for (const PeerPacket& p : module_->received())
            n += p.address == aPACKET_FORCE_ROUTE_ADDRESS;
        return n;
    };
    std::this_thread::sleep_for(100ms);  // the link's own force route at its start
    const size_t before = forceRoutes();
    RawClient client(port_);
    client.Send(Frame(aPACKET_FORCE_ROUTE_ADDRESS, {0x00}));
    client.Send(Echo(2, 2));
    Bytes answer;
    ASSERT_TRUE(client.Receive(&answer));
    EXPECT_EQ(answer, Echo(2, 2)) << "nothing came back for the force route";
    EXPECT_EQ(forceRoutes(), before);
}

TEST_F(LinkServer, AUeiBytesRunReachesTheModuleWholeWhileAnotherClientTalks)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    extra_ = [](const PeerPacket& p) -> Bytes {
        if (p.data.size() == 28 && p.data[0] == 0x03 && p.data[27] == 0x02)
            return Frame(kModule, {0x03, 0xC0 | 32, 0x00, 0x00});  // one acknowledgement for the run
        return {};
    };
    Start();
    RawClient sender(port_);
    RawClient other(port_);
    const Bytes run[] = {UeiBytesPacket(0x80, 0xA0), UeiBytesPacket(0x81, 0xA1), UeiBytesPacket(0x02, 0xA2)};
    Bytes answer;
    for (int i = 0; i < 3; i++) {
        sender.Send(run[i]);
        other.Send(Echo(3, uint8_t(i)));
        ASSERT_TRUE(other.Receive(&answer));
        EXPECT_EQ(answer, Echo(3, uint8_t(i)));
    }
    ASSERT_TRUE(sender.Receive(&answer));
    EXPECT_EQ(answer, Frame(kModule, {0x03, 0xC0 | 32, 0x00, 0x00}));
    EXPECT_FALSE(sender.Receive(&answer, 100)) << "one answer for the whole run";
    // The three packets arrived one after the other, no echo between them.
    std::vector<PeerPacket> traffic = module_->moduleTraffic();
    size_t first = 0;
    while (first < traffic.size() && traffic[first].data[0] != 0x03)
        first++;
    ASSERT_LE(first + 3, traffic.size());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Frame(kModule, traffic[first + size_t(i)].data), run[i]);
}

TEST_F(LinkServer, AnAnswerEndingInBit7IsWholeButAUeiBytesAnswerIsFollowedToItsEnd)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    // The serial number's last byte has bit 7 set; a name comes as three
    // UEI-bytes packets numbered 0x80, 0x81, 0x02.
    const Bytes serial = Frame(kModule, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A});
    std::vector<Bytes> name;
    for (uint8_t sequence : {0x80, 0x81, 0x02}) {
        std::vector<uint8_t> data = {0x03, 0x20, 0x00};
        data.resize(27, 'n');
        data.push_back(sequence);
        name.push_back(Frame(kModule, data));
    }
    extra_ = [serial, name](const PeerPacket& p) -> Bytes {
        if (p.data == std::vector<uint8_t>{0x03, 0x49, 0x20})
            return serial;
        if (p.data == std::vector<uint8_t>{0x03, 0x60, 0x20}) {
            Bytes all;
            for (const Bytes& b : name)
                all.insert(all.end(), b.begin(), b.end());
            return all;
        }
        return {};
    };
    Start();
    RawClient client(port_);
    Bytes answer;
    client.Send(Frame(kModule, {0x03, 0x49, 0x20}));
    ASSERT_TRUE(client.Receive(&answer));
    EXPECT_EQ(answer, serial);
    // Something the module sends unasked right after is not taken as more of
    // that answer.
    module_->send(Frame(kModule, {0x03, 0x07, 0x00, 0x01}));
    EXPECT_FALSE(client.Receive(&answer, 300));
    client.Send(Frame(kModule, {0x03, 0x60, 0x20}));
    for (const Bytes& part : name) {
        ASSERT_TRUE(client.Receive(&answer));
        EXPECT_EQ(answer, part);
    }
    EXPECT_FALSE(client.Receive(&answer, 100));
}

TEST_F(LinkServer, StreamedPacketsReachOnlyClientsThatSwitchedStreamingOn)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    RawClient streaming(port_);
    RawClient plain(port_);
    Bytes answer;
    streaming.Send(Frame(kModule, {93, 0x81, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(streaming.Receive(&answer));
    plain.Send(Echo(4, 4));
    ASSERT_TRUE(plain.Receive(&answer));
    // Two streamed values, then a heartbeat that sends the batch on.
    const Bytes a = Frame(kModule, {0x03, 0x05, 0x40, 0x01, 0x02});
    const Bytes b = Frame(kModule, {0x03, 0x06, 0x41, 0x03, 0x04, 0x05});
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    module_->send(both);
    module_->send(Frame(kModule, {0x00, 0x01}));
    ASSERT_TRUE(streaming.Receive(&answer));
    EXPECT_EQ(answer, both) << "one batch of packet frames";
    EXPECT_FALSE(plain.Receive(&answer, 300));
    // The link answered the heartbeat itself; the streamed packets never
    // reached the link's callers.
    EXPECT_EQ(aLink_GetPacket(link_), nullptr);
}

TEST_F(LinkServer, JunkAndVanishingClientsLeaveOtherClientsServed)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    {
        RawClient junk(port_);
        const std::vector<Bytes> frames = {
            {},                                // empty
            {0x04},                            // one byte
            {0x04, 0x05, 0x17},                // length says more than there is
            {0x04, 0x01, 0x17, 0x00},          // length says less
            Bytes(31, 0x04),                   // one byte more than a packet
            Bytes(aSERVER_MAX_FRAME, 0x04),    // as large as accepted
        };
        for (const Bytes& f : frames)
            junk.Send(f);
        junk.SendParts({Echo(5, 0), Echo(5, 1)});                         // two packets in one message
        junk.SendParts(std::vector<Bytes>(1000, Echo(5, 2)));             // a thousand parts
        junk.Send(Bytes(aSERVER_MAX_FRAME * 4, 0x04));                    // too large: disconnected
    }
    // A client that sends and disappears, one that stops a UEI-bytes run
    // half way, and hundreds that come and go.
    {
        RawClient gone(port_);
        gone.Send(Echo(6, 0));
        RawClient halfway(port_);
        halfway.Send(UeiBytesPacket(0x80, 0x66));
        halfway.Send(UeiBytesPacket(0x81, 0x66));
    }
    for (int i = 0; i < 300; i++) {
        RawClient passing(port_);
        passing.Send(Frame(kModule, {93, 0x81, 0, 0, 0, 0, 0}));  // even switching streaming on
    }
    RawClient good(port_);
    for (int i = 0; i < 5; i++) {
        good.Send(Echo(7, uint8_t(i)));
        Bytes answer;
        ASSERT_TRUE(good.Receive(&answer, 5000));
        // Answers to the clients that left never arrive here.
        EXPECT_EQ(answer, Echo(7, uint8_t(i)));
    }
    for (const PeerPacket& p : Received(0x17))
        EXPECT_NE(p.data[1], 5) << "no packet of a junk message reached the module";
    EXPECT_TRUE(Received(0x03).empty()) << "the unfinished run stays with the server";
    // Streaming batches to clients that have gone are dropped without harm.
    module_->send(Frame(kModule, {0x03, 0x05, 0x40, 0x01, 0x02}));
    module_->send(Frame(kModule, {0x00, 0x01}));
    good.Send(Echo(7, 9));
    Bytes answer;
    ASSERT_TRUE(good.Receive(&answer, 5000));
    EXPECT_EQ(answer, Echo(7, 9));
}

TEST_F(LinkServer, AClientLinkReachesTheModuleAndFailsSoonAfterItsServerHasGone)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    aLinkRef client = aLink_CreateClient(kLoopback, port_, 0);
    ASSERT_NE(client, 0);
    aPacket* echo = aPacket_CreateWithData(kModule, 3, std::vector<uint8_t>{0x17, 8, 8}.data());
    ASSERT_EQ(aLink_PutPacket(client, echo), aErrNone);
    aPacket* answer = aLink_AwaitPacket(client, 3000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->length, 3);
    EXPECT_EQ(answer->data[2], 8);
    aPacket_Destroy(&answer);
    EXPECT_EQ(aLink_CreateClient(kLoopback, port_, client), client) << "shared by identifier";
    aLinkRef second = client;
    aLink_Destroy(&second);

    const auto gone = Clock::now();
    aServer_Destroy(&server_);
    while (aLink_GetStatus(client) == aLINK_STATUS_RUNNING && Clock::now() - gone < 10s)
        std::this_thread::sleep_for(10ms);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count();
    EXPECT_EQ(aLink_GetStatus(client), aLINK_STATUS_STREAM_ERROR);
    EXPECT_LT(ms, 3000) << "the link notices its server has gone within seconds";
    RecordProperty("server_gone_noticed_ms", std::to_string(ms));
    aLink_PutPacket(client, echo);
    EXPECT_EQ(aLink_AwaitFirst(client, [](const aPacket*, void*) { return true; }, nullptr, 5000), nullptr);
    aPacket_Destroy(&echo);
    aLink_Destroy(&client);
}

TEST(LinkClientStream, ACreationWithNobodyListeningIsRefused)
{
    aStream* stream = reinterpret_cast<aStream*>(1);
    // Port 1 on loopback: nobody listens there.
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);
    EXPECT_EQ(aLink_CreateClient(kLoopback, 1, 0), 0);
    EXPECT_EQ(aLink_CreateClient(kLoopback, 1, 12345), 0) << "no link with that identifier";
}

// Asks question port k once and collects the answers that come within 1 s.
std::vector<linkSpec> Ask(int k, int questions)
{
    aMulticast* answers = aMulticast_Create(aTELVO_MULTICAST_INTERFACE, aTELVO_MULTICAST_GROUP, aTELVO_ANSWER_PORT + k, false);
    aMulticast* ask = aMulticast_Create(aTELVO_MULTICAST_INTERFACE, aTELVO_MULTICAST_GROUP, aTELVO_QUESTION_PORT + k, true);
    std::vector<linkSpec> got;
    if (answers && ask) {
        uint8_t q[aTELVO_QUESTION_SIZE];
        aTelvoWire_Question(q);
        for (int i = 0; i < questions; i++)
            aMulticast_Send(ask, q, sizeof q);
        const auto until = Clock::now() + 1s;
        while (Clock::now() < until) {
            uint8_t bytes[aTELVO_ANSWER_SIZE + 1];
            const int n = aMulticast_ReceiveWithin(answers, bytes, sizeof bytes, 100);
            linkSpec spec;
            if (n > 0 && aTelvoWire_DecodeSpec(bytes, size_t(n), &spec) == aErrNone)
                got.push_back(spec);
        }
    }
    if (ask)
        aMulticast_Destroy(&ask);
    if (answers)
        aMulticast_Destroy(&answers);
    return got;
}

TEST_F(LinkServer, QuestionsInQuickSuccessionAreEachAnsweredAndASecondServerTakesTheNextPorts)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Start();
    EXPECT_EQ(aServer_GetQuestionPort(server_), aTELVO_QUESTION_PORT);
    std::vector<linkSpec> answers = Ask(0, 2);
    ASSERT_EQ(answers.size(), 2u) << "the second question, right after the first, is answered too";
    EXPECT_EQ(answers[0].type, uint32_t(ATELVO));
    EXPECT_EQ(answers[0].ip_address, kLoopback);
    EXPECT_EQ(answers[0].ip_port, port_);
    EXPECT_EQ(answers[0].model, 0x13u);

    // A second server, not told its model yet: it holds the next ports and is silent.
    aLinkRef link2 = aLink_CreateTCPIP(kLoopback, module_->port());
    ASSERT_EQ(link2, link_) << "the same end point shares the link";
    ScriptedModule other(ScriptedModule::Transport::kTcp, kModule);
    aLinkRef otherLink = aLink_CreateTCPIP(kLoopback, other.port());
    aServer* second = aServer_Create(otherLink, 0, true);
    ASSERT_EQ(aServer_Start(second), aErrNone);
    EXPECT_EQ(aServer_GetQuestionPort(second), aTELVO_QUESTION_PORT + 1);
    EXPECT_TRUE(Ask(1, 1).empty()) << "no answers while the model is 0";
    ASSERT_EQ(aServer_SetModel(second, 0x05), aErrNone);
    answers = Ask(1, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].model, 0x05u);
    aServer_Destroy(&second);
    aLink_Destroy(&otherLink);
    aLink_Destroy(&link2);
}

TEST_F(LinkServer, BeyondLoopbackTheServerListensOnItsInterfaceAndAnswersDiscoveryBeacons)
{
    ZT_IN_PRIVATE_NETWORK();
    const std::string text = PrivateNetwork_Address();
    in_addr v0{};
    ASSERT_EQ(inet_pton(AF_INET, text.c_str(), &v0), 1);
    Start(0x13, false, v0.s_addr);
    uint32_t interfaceAddress = 0;
    ASSERT_EQ(aServer_GetInterface(server_, &interfaceAddress), aErrNone);
    EXPECT_EQ(interfaceAddress, v0.s_addr);
    EXPECT_EQ(aServer_GetQuestionPort(server_), -1) << "beacons, not multicast questions";
    struct Found {
        std::vector<linkSpec> specs;
    } found;
    auto collect = [](const linkSpec* spec, bool* counted, void* context) {
        static_cast<Found*>(context)->specs.push_back(*spec);
        *counted = true;
        return true;
    };
    _findLinkSpecs_beaconHelper(text.c_str(), false, collect, &found);
    ASSERT_EQ(found.specs.size(), 1u);
    EXPECT_EQ(found.specs[0].ip_address, v0.s_addr);
    EXPECT_EQ(found.specs[0].ip_port, port_);
    EXPECT_EQ(found.specs[0].model, 0x13u);
    // A client reaches it on that interface.
    aLinkRef client = aLink_CreateClient(v0.s_addr, port_, 0);
    ASSERT_NE(client, 0);
    aPacket* echo = aPacket_CreateWithData(kModule, 3, std::vector<uint8_t>{0x17, 9, 9}.data());
    ASSERT_EQ(aLink_PutPacket(client, echo), aErrNone);
    aPacket* answer = aLink_AwaitPacket(client, 3000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->data[1], 9);
    aPacket_Destroy(&answer);
    aPacket_Destroy(&echo);
    aLink_Destroy(&client);
}

}  // namespace
