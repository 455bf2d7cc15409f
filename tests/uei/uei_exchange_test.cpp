// Link, Module and the entities end to end over the link engine, against a
// module peer that plays raw bytes on loopback TCP and on a pseudo-terminal:
// connecting and learning the address, plain packets and the module queries,
// UEI gets and sets with their replies (good, short, misaddressed, error),
// UEIBytes in both directions, I2C, a routed device sharing its router's link,
// and the packet log file.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "platform_scratch.h"
#include "scripted_module.h"

namespace {

using namespace Halvorn::Zentrel;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The address the scripted peer answers from; modules here are made with 0x02 and take this
// address when they connect.
const uint8_t kPeerAddress = 0x04;

// With sharing and fallback both 0, connectFromSpec opens the peer's TCP port or pseudo-terminal
// itself, not through a link server.
aTelvoConfig SharingOff()
{
    aTelvoConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

linkSpec SpecFor(const ScriptedModule& peer, ScriptedModule::Transport transport)
{
    linkSpec spec;
    memset(&spec, 0, sizeof(spec));
    spec.serial_number = 0x40F5849A;
    if (transport == ScriptedModule::Transport::kTcp) {
        spec.type = TCPIP;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.ip_port = peer.port();
    } else {
        spec.type = SERIAL;
        spec.baud_rate = 115200;
        snprintf(spec.port_name, sizeof(spec.port_name), "%s", peer.ptyPath().c_str());
    }
    return spec;
}

// Replies to one request: the data it must start with, and the raw bytes sent back.
struct Rule {
    Bytes request;
    Bytes reply;
};

// The script answers with the reply of the first rule whose request is a prefix of the packet's
// data, so earlier rules win; with no match it returns no bytes and the peer stays silent. The
// rules are copied into the closure, so the script outlives the vector passed in.
ScriptedModule::Script Rules(std::vector<Rule> rules)
{
    return [rules](const PeerPacket& packet) {
        for (const Rule& rule : rules)
            if (packet.data.size() >= rule.request.size() &&
                std::equal(rule.request.begin(), rule.request.end(), packet.data.begin()))
                return rule.reply;
        return Bytes{};
    };
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each test runs once over TCP and once over a pseudo-terminal, with a connected module and a
// SystemClass on entity index 0.
class Exchange : public ::testing::TestWithParam<ScriptedModule::Transport> {
protected:
    void SetUp() override
    {
        peer = std::make_unique<ScriptedModule>(GetParam(), kPeerAddress);
        module = std::make_unique<Module>(0x02, static_cast<uint8_t>(0));
        ASSERT_EQ(module->setConfig(SharingOff()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(SpecFor(*peer, GetParam())), aErrNone);
        ASSERT_TRUE(module->isConnected());
        system.init(module.get(), 0);
        // Clearing here drops the connect traffic, so moduleTraffic in a test holds only the
        // packets that test caused and index 0 is its first request.
        peer->clearReceived();
    }
    void TearDown() override
    {
        // The module goes first, while the peer it is linked to still exists.
        module.reset();
        peer.reset();
    }

    std::unique_ptr<ScriptedModule> peer;
    std::unique_ptr<Module> module;
    SystemClass system;
};

// The names become the suffixes of the generated test names, such as
// Transports/Exchange.SendPacketLimits/Tcp.
std::string TransportName(const ::testing::TestParamInfo<ScriptedModule::Transport>& info)
{
    return info.param == ScriptedModule::Transport::kTcp ? "Tcp" : "Pty";
}

INSTANTIATE_TEST_SUITE_P(Transports, Exchange,
                         ::testing::Values(ScriptedModule::Transport::kTcp, ScriptedModule::Transport::kPty),
                         TransportName);

// ---- connecting ----

TEST_P(Exchange, ConnectLearnsTheModuleAddressAndLocksTheSettings)
{
    EXPECT_EQ(module->getModuleAddress(), kPeerAddress);  // made with 0x02, answered from 0x04
    // Status 2 while connected and 8 after disconnect, the two values this test pins down.
    EXPECT_EQ(module->getStatus(), 2u);

    aTelvoConfig changed = SharingOff();
    changed.port = 999;
    // While connected the configuration is locked: setConfig gives aErrMode and the stored port
    // stays 0.
    EXPECT_EQ(module->setConfig(changed), aErrMode);
    aTelvoConfig config;
    ASSERT_EQ(module->getConfig(&config), aErrNone);
    EXPECT_EQ(config.port, 0);

    linkSpec spec;
    ASSERT_EQ(module->getLinkSpecifier(&spec), aErrNone);
    // The same specifier cannot be set or connected again on a live link (aErrBusy), and a second
    // connect on the link gives aErrConnection.
    EXPECT_EQ(module->getLink()->setLinkSpecifier(spec), aErrBusy);
    EXPECT_EQ(module->connectFromSpec(spec), aErrBusy);
    EXPECT_EQ(module->getLink()->connect(), aErrConnection);

    EXPECT_EQ(module->disconnect(), aErrNone);
    EXPECT_FALSE(module->isConnected());
    EXPECT_EQ(module->getStatus(), 8u);
    EXPECT_EQ(module->setConfig(changed), aErrNone);  // allowed again
    // reconnect uses the specifier kept from the first connect.
    EXPECT_EQ(module->reconnect(), aErrNone);
    EXPECT_TRUE(module->isConnected());
}

TEST_P(Exchange, AutoNetworkOnlyInNetworkingMode)
{
    // Outside networking mode _autoNetwork returns aErrNone without sending an identify request,
    // so the address set by hand stays 0x02.
    module->setModuleAddress(0x02);
    module->setNetworkingMode(false);
    EXPECT_EQ(module->_autoNetwork(), aErrNone);
    EXPECT_EQ(module->getModuleAddress(), 0x02);
    EXPECT_EQ(peer->identifyRequests(), 0u);

    module->setNetworkingMode(true);
    // In networking mode it sends exactly one identify request and takes the replying address
    // 0x04.
    EXPECT_EQ(module->_autoNetwork(), aErrNone);
    EXPECT_EQ(module->getModuleAddress(), kPeerAddress);
    EXPECT_EQ(peer->identifyRequests(), 1u);
}

TEST_P(Exchange, GetModuleAddressWithoutAnswer)
{
    // The peer ignores identify requests, so the get waits its full timeout; 900 ms leaves room
    // for timer slack. On failure the out value is zeroed from 0x55 and aErrNotReady is returned.
    peer->answerIdentify(false);
    uint8_t address = 0x55;
    const auto start = Clock::now();
    EXPECT_EQ(module->getLink()->getModuleAddress(&address), aErrNotReady);
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(address, 0);
}

// ---- plain packets and module queries ----

TEST_P(Exchange, SendPacketLimits)
{
    Link* link = module->getLink();
    Bytes bytes(28);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i + 1);
    // A packet holds 28 data bytes, the 0x42 command byte plus 27 more; 28 more (29 in all) is
    // refused with aErrParam before anything is sent.
    EXPECT_EQ(link->sendPacket(kPeerAddress, 0x42, 27, bytes.data()), aErrNone);
    EXPECT_EQ(link->sendPacket(kPeerAddress, 0x42, 28, bytes.data()), aErrParam);
    // Addresses 0x03 and 0x00 are refused with aErrPacket, so only the first and last calls reach
    // the peer.
    EXPECT_EQ(link->sendPacket(0x03, 0x42, 1, bytes.data()), aErrPacket);
    EXPECT_EQ(link->sendPacket(0x00, 0x42, 1, bytes.data()), aErrPacket);
    // A zero length with null data sends the command byte alone.
    EXPECT_EQ(link->sendPacket(kPeerAddress, 0x42, 0, nullptr), aErrNone);
    ASSERT_TRUE(peer->waitForModuleTraffic(2, 2s));
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[0].address, kPeerAddress);
    EXPECT_EQ(traffic[0].data, Concat({{0x42}, Bytes(bytes.begin(), bytes.begin() + 27)}));
    EXPECT_EQ(traffic[1].data, Bytes{0x42});
}

TEST_P(Exchange, ReceivePacketMatchesLeadingBytesFromAnyAddress)
{
    // The two frames come from 0x08 and 0x0A, not from 0x04.
    peer->send(Concat({Frame(0x08, {0x17, 1}), Frame(0x0A, {0x18, 2, 3})}));
    Link* link = module->getLink();
    const uint8_t match[] = {0x18};
    uint8_t buffer[28];
    uint8_t count = 1;
    // count goes in as the number of match bytes and comes out as the data length. The 0x17 packet
    // is passed over and the 0x0A packet is accepted although the call names 0x04, so the source
    // address is not compared.
    ASSERT_EQ(link->receivePacket(kPeerAddress, match, &count, buffer), aErrNone);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x18, 2, 3}));
    count = 1;
    // Asking with address 0x05 fails with aErrPacket rather than waiting.
    EXPECT_EQ(link->receivePacket(0x05, match, &count, buffer), aErrPacket);
}

// Accepts only 3-byte data starting with 0x18; the user pointer is not used.
bool ThreeByteReply(const aPacket* packet, void*)
{
    return packet->length == 3 && packet->data[0] == 0x18;
}

TEST_P(Exchange, FilteredReceiveDropAndIdentifyFence)
{
    Link* link = module->getLink();
    // Queued in this order: a long 0x18 reply, the 3-byte one, another long one.
    peer->send(Concat({Frame(0x08, {0x18, 1, 2, 3}), Frame(0x08, {0x18, 4, 5}), Frame(0x08, {0x18, 6, 7, 8})}));
    uint8_t buffer[28];
    uint8_t count = 0;
    // The filter picks the middle packet out of the queue and leaves the packets before and after
    // it waiting.
    ASSERT_EQ(link->receivePacket(kPeerAddress, ThreeByteReply, nullptr, &count, buffer), aErrNone);
    EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0x18, 4, 5}));  // the others stay queued
    size_t dropped = 0;
    const uint8_t match[] = {0x18};
    const auto until = Clock::now() + 2s;
    size_t total = 0;
    // The third frame may still be in transit at the first call, so calls are repeated for up to 2
    // s and the counts per call are summed until both remaining 0x18 packets are dropped.
    while (total < 2 && Clock::now() < until) {  // the last one may still be on its way
        ASSERT_EQ(link->dropMatchingPackets(kPeerAddress, [](const aPacket* p, void*) { return p->data[0] == 0x18; },
                                            nullptr, &dropped),
                  aErrNone);
        total += dropped;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(total, 2u);
    count = 1;
    const auto start = Clock::now();
    // With the queue empty, a receive with no timeout of its own waits about one second and gives
    // aErrTimeout.
    EXPECT_EQ(link->receivePacket(kPeerAddress, match, &count, buffer), aErrTimeout);
    EXPECT_GE(Clock::now() - start, 900ms);
    // A short wait of the caller's own.
    const auto short_start = Clock::now();
    EXPECT_EQ(link->receivePacket(kPeerAddress, ThreeByteReply, nullptr, &count, buffer, 100), aErrTimeout);
    // The 800 ms upper bound shows the 100 passed last replaces the default of about a second.
    EXPECT_LT(Clock::now() - short_start, 800ms);
    // A null filter is a parameter error, and address 0x03 is refused for dropping as for sending.
    EXPECT_EQ(link->receivePacket(kPeerAddress, nullptr, nullptr, &count, buffer), aErrParam);
    EXPECT_EQ(link->dropMatchingPackets(0x03, ThreeByteReply, nullptr), aErrPacket);

    // The identify request goes out without a wait; its answer is an empty packet.
    const size_t before = peer->identifyRequests();
    ASSERT_EQ(link->sendIdentifyRequest(), aErrNone);
    // The filter matches only a packet with no data, so count comes back 0.
    ASSERT_EQ(link->receivePacket(kPeerAddress, [](const aPacket* p, void*) { return p->length == 0; }, nullptr,
                                  &count, buffer),
              aErrNone);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(peer->identifyRequests(), before + 1);
    module->disconnect();
    // After disconnect both calls fail at once with aErrConnection through the same link pointer.
    EXPECT_EQ(link->sendIdentifyRequest(), aErrConnection);
    EXPECT_EQ(link->dropMatchingPackets(kPeerAddress, ThreeByteReply, nullptr), aErrConnection);
}

// One reply to a module query, the result it must give and the out value afterwards.
struct QueryCase {
    const char* name;
    Bytes reply;  // data of the reply to 0x49 ...
    aErr result;
    uint32_t value;
};

TEST_P(Exchange, BuildNumber)
{
    // getBuild sends 0x49 0xFF and accepts only a 6-byte reply whose last four bytes are the
    // big-endian build: 00 01 2C 3D gives 0x12C3D. One byte short or long gives aErrSize and build
    // stays 0.
    const QueryCase cases[] = {
        {"6 bytes", {0x49, 0xFF, 0x00, 0x01, 0x2C, 0x3D}, aErrNone, 0x12C3D},
        {"5 bytes", {0x49, 0xFF, 0x00, 0x01, 0x2C}, aErrSize, 0},
        {"7 bytes", {0x49, 0xFF, 0x00, 0x01, 0x2C, 0x3D, 0x00}, aErrSize, 0},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript(Rules({{{0x49, 0xFF}, Frame(kPeerAddress, c.reply)}}));
        uint32_t build = 0;
        EXPECT_EQ(module->getBuild(&build), c.result);
        EXPECT_EQ(build, c.value);
    }
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_FALSE(traffic.empty());
    // Entry 0 is the request of the first case, as SetUp cleared what came before.
    EXPECT_EQ(traffic[0].address, kPeerAddress);
    EXPECT_EQ(traffic[0].data, (Bytes{0x49, 0xFF}));
}

TEST_P(Exchange, EntityQueriesCheckTheirReplies)
{
    struct Case {
        const char* name;
        Bytes reply;
        aErr result;
        uint8_t value;
    };
    // classQuantity(3): request 0x49 0x04 0x03; reply 0x49 0x04 0x03 count.
    const Case cases[] = {
        {"accepted", {0x49, 0x04, 0x03, 2}, aErrNone, 2},
        {"other class", {0x49, 0x04, 0x05, 2}, aErrUnknown, 0},
        {"other query", {0x49, 0x05, 0x03, 2}, aErrUnknown, 0},
        {"short", {0x49, 0x04, 0x03}, aErrUnknown, 0},
        {"long", {0x49, 0x04, 0x03, 2, 0}, aErrUnknown, 0},
    };
    // count starts at 0xEE and every rejected reply leaves 0, so classQuantity zeroes its out
    // value on failure. A reply is accepted only when it repeats the query byte and the class and
    // has exactly one byte after them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript(Rules({{{0x49, 0x04}, Frame(kPeerAddress, c.reply)}}));
        uint8_t count = 0xEE;
        EXPECT_EQ(module->classQuantity(3, &count), c.result);
        EXPECT_EQ(count, c.value);
    }
    // Each query is answered by its own rule: subclass quantity 0x49 0x05 with the class and
    // subclass, entity group 0x49 0x06.
    peer->setScript(Rules({{{0x49, 0x05}, Frame(kPeerAddress, {0x49, 0x05, 8, 1, 4})},
                           {{0x49, 0x06}, Frame(kPeerAddress, {0x49, 0x06, 8, 1, 7})},
                           {{0x49, 0x01}, Frame(kPeerAddress, {0x49, 0x01, 3, 9, 0, 29})}}));
    uint8_t value = 0;
    EXPECT_EQ(module->subClassQuantity(8, 1, &value), aErrNone);
    EXPECT_EQ(value, 4);
    EXPECT_EQ(module->entityGroup(8, 1, &value), aErrNone);
    EXPECT_EQ(value, 7);
    // The reply to hasUEI returns 3 9 0 followed by 29, and 29 gives aErrInvalidOption here as it
    // does in error replies to gets.
    EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), aErrInvalidOption);  // the module's own answer
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    EXPECT_EQ(traffic.back().data, (Bytes{0x49, 0x01, 3, 9, 0, 0x40}));
}

TEST_P(Exchange, EchoTest)
{
    const Bytes sent = {1, 2, 3, 4};
    peer->setScript([](const PeerPacket& packet) { return Frame(kPeerAddress, packet.data); });
    // debug succeeds only when the echo matches what was sent; one byte flipped or one byte
    // missing each give aErrIO.
    EXPECT_EQ(module->debug(sent.data(), 4), aErrNone);
    peer->setScript([](const PeerPacket& packet) {
        Bytes changed = packet.data;
        changed.back() ^= 0xFF;
        return Frame(kPeerAddress, changed);
    });
    EXPECT_EQ(module->debug(sent.data(), 4), aErrIO);
    peer->setScript([](const PeerPacket& packet) {
        Bytes shorter(packet.data.begin(), packet.data.end() - 1);
        return Frame(kPeerAddress, shorter);
    });
    EXPECT_EQ(module->debug(sent.data(), 4), aErrIO);
}

// ---- UEI gets and sets ----

TEST_P(Exchange, GetSerialNumber)
{
    // In the request 3 0x49 0x20, option 9 carries the get bit 0x40 and index 0 carries the
    // request bit 0x20. Replies give the option back without 0x40, and an index byte with 0x80
    // marks an error whose code follows. serial starts at 0xCAFE so a failed get can be seen to
    // leave it alone.
    struct Case {
        const char* name;
        Bytes reply;  // raw bytes sent back to the get
        aErr result;
        uint32_t value;  // out value afterwards (0xCAFE: untouched)
    };
    // A serial number needs exactly four value bytes, so one, none or three give aErrSize. Replies
    // from another address, for another index or with the get option still set are passed over,
    // and the matching reply after them is used.
    const Case cases[] = {
        {"7-byte reply", Frame(kPeerAddress, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}), aErrNone, 0x40F5849A},
        {"index with the request bit", Frame(kPeerAddress, {3, 9, 0x20, 0, 0, 0, 7}), aErrNone, 7},
        {"error reply 29", Frame(kPeerAddress, {3, 9, 0x80, 29}), aErrInvalidOption, 0xCAFE},
        {"error reply without a code", Frame(kPeerAddress, {3, 9, 0x80}), aErrUnknown, 0xCAFE},
        {"a byte where 32 bits belong", Frame(kPeerAddress, {3, 9, 0, 7}), aErrSize, 0xCAFE},
        {"no value", Frame(kPeerAddress, {3, 9, 0}), aErrSize, 0xCAFE},
        {"reply of 6 bytes", Frame(kPeerAddress, {3, 9, 0, 1, 2, 3}), aErrSize, 0xCAFE},
        {"reply from another address first",
         Concat({Frame(0x06, {3, 9, 0, 0, 0, 0, 1}), Frame(kPeerAddress, {3, 9, 0, 0, 0, 0, 2})}), aErrNone, 2},
        {"reply for another index first",
         Concat({Frame(kPeerAddress, {3, 9, 1, 0, 0, 0, 1}), Frame(kPeerAddress, {3, 9, 0, 0, 0, 0, 3})}),
         aErrNone, 3},
        {"reply of the get option first",
         Concat({Frame(kPeerAddress, {3, 0x49, 0, 0, 0, 0, 1}), Frame(kPeerAddress, {3, 9, 0, 0, 0, 0, 4})}),
         aErrNone, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript(Rules({{{3, 0x49, 0x20}, c.reply}}));
        uint32_t serial = 0xCAFE;
        EXPECT_EQ(system.getSerialNumber(&serial), c.result);
        EXPECT_EQ(serial, c.value);
        // Replies passed over by a case, or a duplicate, stay queued, so they are drained before
        // the next case.
        system.drainUEI(systemSerialNumber);  // what a case left over
    }
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_FALSE(traffic.empty());
    EXPECT_EQ(traffic[0].address, kPeerAddress);
    EXPECT_EQ(traffic[0].data, (Bytes{3, 0x49, 0x20}));
}

TEST_P(Exchange, GetWithoutMatchingReplyTimesOut)
{
    // Replies that are not for this get: another module, another index,
    // another option; the get waits its full second.
    peer->setScript(Rules({{{3, 0x49, 0x20},
                            Concat({Frame(0x06, {3, 9, 0, 0, 0, 0, 1}), Frame(kPeerAddress, {3, 9, 1, 0, 0, 0, 1}),
                                    Frame(kPeerAddress, {3, 10, 0, 0, 0, 0, 1}), Frame(kPeerAddress, {3, 9})})}}));
    uint32_t serial = 0xCAFE;
    const auto start = Clock::now();
    EXPECT_EQ(system.getSerialNumber(&serial), aErrTimeout);
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(serial, 0xCAFEu);
}

TEST_P(Exchange, GetsOfEachWidthAndSubIndex)
{
    // Each get is the option with 0x40 added: 8 becomes 0x48, 27 becomes 0x5B, 39 becomes 0x67 and
    // 42 becomes 0x6A. The unique id rule matches on four bytes, so it only answers a request
    // carrying sub-index 2.
    peer->setScript(Rules({
        {{3, 0x48, 0x20}, Frame(kPeerAddress, {3, 8, 0, 0x13})},                      // model
        {{3, 0x47, 0x20}, Frame(kPeerAddress, {3, 7, 0, 0x02, 0x0B, 0x00, 0x03})},    // version
        {{3, 0x5B, 0x20}, Frame(kPeerAddress, {3, 27, 0, 0xFF, 0xFF, 0xFF, 0xF6})},   // temperature
        {{3, 0x67, 0x20, 2}, Frame(kPeerAddress, {3, 39, 0, 0xAA, 0xBB, 0xCC, 0xDD})},  // unique id 2
        {{3, 0x6A, 0x20}, Frame(kPeerAddress, {3, 42, 0, 0x12, 0x34})},                // a 16-bit value
    }));
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x13);
    uint32_t version = 0;
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    EXPECT_EQ(version, 0x020B0003u);
    int32_t temperature = 0;
    EXPECT_EQ(system.getTemperature(&temperature), aErrNone);
    // The 32-bit reply 0xFFFFFFF6 is read as signed, giving -10.
    EXPECT_EQ(temperature, -10);
    uint32_t id = 0;
    EXPECT_EQ(system.getUEI32(systemUniqueIdentifier, 2, &id), aErrNone);
    EXPECT_EQ(id, 0xAABBCCDDu);
    uint16_t word = 0;
    EXPECT_EQ(system.getUEI16(systemLEDMaxBrightness, &word), aErrNone);
    EXPECT_EQ(word, 0x1234);
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 5u);
    // The sub-index comes right after the index byte with its request bit.
    EXPECT_EQ(traffic[3].data, (Bytes{3, 0x67, 0x20, 2}));  // the sub-index follows the index byte

    uei generic{};
    generic.type = UEI_TYPE_VOID;
    // The generic get is a sixth request, answered by the model rule; its one-byte reply sets the
    // type from void to byte.
    EXPECT_EQ(system.getUEI(systemModel, generic), aErrNone);
    EXPECT_EQ(generic.type, UEI_TYPE_BYTE);
    EXPECT_EQ(generic.v.byteVal, 0x13);
}

TEST_P(Exchange, SetsWaitForTheirAcknowledgement)
{
    struct Case {
        const char* name;
        Bytes ack;
        aErr result;
    };
    // A set goes out with 0x80 on the option (20 becomes 0x94) and is acknowledged with 0xC0 on it
    // (0xD4). An acknowledgement with 0x80 in the index byte and code 12 gives aErrPermission.
    const Case cases[] = {
        {"acknowledged", Frame(kPeerAddress, {3, 0xD4, 0}), aErrNone},
        {"acknowledged with the request index bit", Frame(kPeerAddress, {3, 0xD4, 0x20}), aErrNone},
        {"refused", Frame(kPeerAddress, {3, 0xD4, 0x80, 12}), aErrPermission},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript(Rules({{{3, 0x94, 0x20}, c.ack}}));
        EXPECT_EQ(system.routeToMe(1), c.result);
    }
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 3u);
    EXPECT_EQ(traffic[0].data, (Bytes{3, 0x94, 0x20, 1}));
}

TEST_P(Exchange, SetAcknowledgedWithThePlainOptionTimesOut)
{
    // An answer with the plain option 20 is not taken as an acknowledgement, so the set waits its
    // full timeout, well under 3 s.
    peer->setScript(Rules({{{3, 0x94, 0x20}, Frame(kPeerAddress, {3, 20, 0})}}));
    const auto start = Clock::now();
    EXPECT_EQ(system.routeToMe(0), aErrTimeout);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 3s);
}

TEST_P(Exchange, SetValuesOfEachKind)
{
    // Every set is acknowledged by putting 0xC0 over the low six bits of its option.
    peer->setScript([](const PeerPacket& packet) {
        if (packet.data.size() < 3 || packet.data[0] != 3)
            return Bytes{};
        return Frame(kPeerAddress, {3, static_cast<uint8_t>((packet.data[1] & 0x3F) | 0xC0), 0});
    });
    EXPECT_EQ(system.setLED(7), aErrNone);
    EXPECT_EQ(system.setPowerLimitMax(0x01020304), aErrNone);
    EXPECT_EQ(system.setUEI16(systemHBInterval, 0xBEEF), aErrNone);
    EXPECT_EQ(system.setUEI8(systemUniqueIdentifier, 3, 0x55), aErrNone);
    EXPECT_EQ(system.reset(), aErrNone);
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 5u);
    // Values go out big-endian (0x01020304 as 1 2 3 4, 0xBEEF as BE EF); a sub-index comes before
    // the value, and reset carries no value.
    EXPECT_EQ(traffic[0].data, (Bytes{3, 0x84, 0x20, 1}));
    EXPECT_EQ(traffic[1].data, (Bytes{3, 0xA2, 0x20, 1, 2, 3, 4}));
    EXPECT_EQ(traffic[2].data, (Bytes{3, 0x83, 0x20, 0xBE, 0xEF}));
    EXPECT_EQ(traffic[3].data, (Bytes{3, 0xA7, 0x20, 3, 0x55}));
    EXPECT_EQ(traffic[4].data, (Bytes{3, 0x8B, 0x20}));
}

TEST_P(Exchange, AwaitAndDrainUnaskedValues)
{
    // A value of another option follows the two: once it is in, both are.
    peer->send(Concat({Frame(kPeerAddress, {3, 22, 0, 0, 0, 1, 0}), Frame(kPeerAddress, {3, 22, 0, 0, 0, 2, 0}),
                       Frame(kPeerAddress, {3, 43, 0, 0, 0, 0, 7})}));
    uint32_t build = 0;
    // Awaiting the third value means the two earlier ones are queued by the time it returns.
    ASSERT_EQ(system.awaitUEI32Val(systemBuild, &build), aErrNone);
    uint32_t uptime = 0;
    // The oldest queued value comes first: 0 0 1 0 is 0x100.
    EXPECT_EQ(system.awaitUEI32Val(systemUptime, &uptime), aErrNone);
    EXPECT_EQ(uptime, 0x100u);
    EXPECT_EQ(system.drainUEI(systemUptime), aErrNone);
    // After the drain the second value 0x200 is gone, the await times out and uptime keeps its
    // earlier value.
    EXPECT_EQ(system.awaitUEI32Val(systemUptime, &uptime), aErrTimeout);
    EXPECT_EQ(uptime, 0x100u);
    EXPECT_TRUE(peer->moduleTraffic().empty());  // nothing was asked for
}

// ---- UEIBytes ----

Bytes Text(size_t length)
{
    // The letters a to z, repeated for as long as needed.
    Bytes text(length);
    for (size_t i = 0; i < length; i++)
        text[i] = static_cast<uint8_t>('a' + i % 26);
    return text;
}

// The parts a module sends for a string, as raw bytes, in order.
Bytes StringReply(uint8_t option, const Bytes& text)
{
    // Each part is 3, the option, 0, up to 24 text bytes and a sequence byte: 0x80 while more
    // follow, and a counter modulo 128 in the low bits. 50 bytes give parts of 24, 24 and 2 with
    // 0x80, 0x81, 0x02, and each full part makes a 30-byte frame. An empty text still gives one
    // part with no data and sequence 0.
    Bytes all;
    size_t sent = 0;
    uint8_t counter = 0;
    do {
        const size_t chunk = std::min<size_t>(24, text.size() - sent);
        const bool more = sent + chunk < text.size();
        Bytes data = {3, option, 0};
        data.insert(data.end(), text.begin() + sent, text.begin() + sent + chunk);
        data.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | (counter++ & 0x7F)));
        all = Concat({all, Frame(kPeerAddress, data)});
        sent += chunk;
    } while (sent < text.size());
    return all;
}

TEST_P(Exchange, SetBytesSendsNumberedParts)
{
    // Only the last part, whose sequence byte lacks 0x80, is acknowledged; the earlier parts get
    // no answer.
    peer->setScript([](const PeerPacket& packet) {
        const bool last = !packet.data.empty() && !(packet.data.back() & 0x80);
        return last ? Frame(kPeerAddress, {3, 0xE0, 0}) : Bytes{};
    });
    const Bytes name = Text(50);
    EXPECT_EQ(system.setName(name.data(), name.size()), aErrNone);
    std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 3u);
    // 50 bytes split as 24, 24 and 2, each with 3 header bytes and 1 sequence byte: 28, 28 and 6.
    // The option 32 is sent as 0xA0 with the set bit.
    const size_t lengths[] = {28, 28, 6};
    const uint8_t sequence[] = {0x80, 0x81, 0x02};
    Bytes joined;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(traffic[i].data.size(), lengths[i]);
        EXPECT_EQ(traffic[i].data[0], 3);
        EXPECT_EQ(traffic[i].data[1], 0xA0);
        EXPECT_EQ(traffic[i].data[2], 0x20);
        EXPECT_EQ(traffic[i].data.back(), sequence[i]);
        joined.insert(joined.end(), traffic[i].data.begin() + 3, traffic[i].data.end() - 1);
    }
    EXPECT_EQ(joined, name);

    peer->clearReceived();
    // An empty name still sends one part, with no data and sequence 0.
    EXPECT_EQ(system.setName(nullptr, 0), aErrNone);
    traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].data, (Bytes{3, 0xA0, 0x20, 0x00}));
}

TEST_P(Exchange, SetBytesOfManyPartsKeepsThemInOrder)
{
    // Long enough to be queued in several runs of parts; with and without
    // pooled writes, every part arrives once, in order, numbered modulo 128.
    peer->setScript([](const PeerPacket& packet) {
        const bool last = !packet.data.empty() && !(packet.data.back() & 0x80);
        return last ? Frame(kPeerAddress, {3, 0xE0, 0}) : Bytes{};
    });
    const Bytes text = Text(7000);
    // 7000 bytes make 292 parts of up to 24, so the counter wraps: part 128 carries low bits 0
    // again.
    const size_t parts = (text.size() + 23) / 24;
    for (bool pooled : {false, true}) {
        SCOPED_TRACE(pooled ? "pooled" : "one write a packet");
        ASSERT_EQ(module->getLink()->enablePooledPackets(pooled), aErrNone);
        peer->clearReceived();
        ASSERT_EQ(system.setUEIBytes(32, text.data(), text.size()), aErrNone);
        const std::vector<PeerPacket> traffic = peer->moduleTraffic();
        ASSERT_EQ(traffic.size(), parts);
        Bytes joined;
        for (size_t i = 0; i < parts; i++) {
            ASSERT_GE(traffic[i].data.size(), 4u);
            const uint8_t expected = static_cast<uint8_t>((i + 1 < parts ? 0x80 : 0) | (i & 0x7F));
            ASSERT_EQ(traffic[i].data.back(), expected) << "part " << i;
            joined.insert(joined.end(), traffic[i].data.begin() + 3, traffic[i].data.end() - 1);
        }
        EXPECT_EQ(joined, text);
    }
}

// getName asks with 3 0x60 0x20. The buffer has 8 spare 0xCC bytes past the capacity, and every
// byte past count must keep 0xCC, so nothing is written beyond what is counted.
TEST_P(Exchange, GetBytes)
{
    const Bytes text = Text(50);
    struct Case {
        const char* name;
        Bytes reply;
        uint64_t capacity;
        aErr result;
        Bytes expected;
    };
    const Bytes parts = StringReply(32, text);
    const Bytes first(parts.begin(), parts.begin() + 30);
    const Bytes second(parts.begin() + 30, parts.begin() + 60);
    const Bytes last(parts.begin() + 60, parts.end());
    // With capacity 30 the second part would overflow, so only the first 24 bytes are kept and
    // aErrMemory is returned. Parts are placed by their counters, so parts out of order still
    // rebuild the text. An error part after the first gives aErrInvalidOption and keeps the 24
    // bytes before it. A part announcing more data but carrying none gives aErrPacket.
    const Case cases[] = {
        {"whole string", parts, 64, aErrNone, text},
        {"exactly the buffer", parts, 50, aErrNone, text},
        {"buffer of 30", parts, 30, aErrMemory, Bytes(text.begin(), text.begin() + 24)},
        {"parts out of order", Concat({second, first, last}), 64, aErrNone, text},
        {"error part", Concat({first, Frame(kPeerAddress, {3, 32, 0x80, 29})}), 64, aErrInvalidOption,
         Bytes(text.begin(), text.begin() + 24)},
        {"empty string", Frame(kPeerAddress, {3, 32, 0, 0}), 64, aErrNone, {}},
        {"more announced, nothing carried", Frame(kPeerAddress, {3, 32, 0, 0x80}), 64, aErrPacket, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->setScript(Rules({{{3, 0x60, 0x20}, c.reply}}));
        Bytes buffer(c.capacity + 8, 0xCC);
        uint64_t count = 99;
        EXPECT_EQ(system.getName(buffer.data(), c.capacity, &count), c.result);
        ASSERT_EQ(count, c.expected.size());
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), c.expected);
        for (size_t i = count; i < buffer.size(); i++)
            ASSERT_EQ(buffer[i], 0xCC) << i;
    }
}

TEST_P(Exchange, GetBytesWithAMissingPartTimesOutAndLeavesNoTrace)
{
    const Bytes text = Text(50);
    const Bytes parts = StringReply(32, text);
    const Bytes first(parts.begin(), parts.begin() + 30);
    const Bytes last(parts.begin() + 60, parts.end());
    // The middle part (sequence 0x81) is never sent, so the get times out with the 24 bytes of
    // part 0 counted.
    peer->setScript(Rules({{{3, 0x60, 0x20}, Concat({first, last})}}));
    Bytes buffer(64);
    uint64_t count = 0;
    EXPECT_EQ(system.getName(buffer.data(), buffer.size(), &count), aErrTimeout);
    EXPECT_EQ(count, 24u);

    // The next get starts afresh: the part left over from the broken answer is
    // not taken for the start of this one.
    const Bytes other = Text(10);
    // The leftover last part of the broken answer, with sequence 0x02, is still on hand; the new
    // single part with sequence 0x00 must not be joined with it.
    peer->setScript(Rules({{{3, 0x60, 0x20}, StringReply(32, other)}}));
    EXPECT_EQ(system.getName(buffer.data(), buffer.size(), &count), aErrNone);
    ASSERT_EQ(count, 10u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), other);
}

TEST_P(Exchange, RepeatedPartsDoNotCorruptTheNextGet)
{
    const Bytes text = Text(30);
    const Bytes parts = StringReply(32, text);
    const Bytes first(parts.begin(), parts.begin() + 30);
    // Part 0 arrives twice before the rest of the 30-byte text, which has parts of 24 and 6; the
    // duplicate must not change this result or the next get.
    peer->setScript(Rules({{{3, 0x60, 0x20}, Concat({first, parts})}}));  // part 0 twice
    Bytes buffer(64);
    uint64_t count = 0;
    EXPECT_EQ(system.getName(buffer.data(), buffer.size(), &count), aErrNone);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), text);

    const Bytes other = Text(5);
    peer->setScript(Rules({{{3, 0x60, 0x20}, StringReply(32, other)}}));
    EXPECT_EQ(system.getName(buffer.data(), buffer.size(), &count), aErrNone);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), other);
}

TEST_P(Exchange, PowerBehaviorConfigWords)
{
    peer->setScript([](const PeerPacket& packet) {
        // The set's last part (sequence without 0x80) is acknowledged, and the get of option 31
        // (0x5F) is answered with the same bytes the set sent.
        if (packet.data.size() >= 3 && packet.data[1] == 0x9F && !(packet.data.back() & 0x80))
            return Frame(kPeerAddress, {3, 0xDF, 0});
        if (packet.data.size() >= 3 && packet.data[1] == 0x5F)
            return Frame(kPeerAddress, {3, 31, 0, 0x04, 0x03, 0x02, 0x01, 0xDD, 0xCC, 0xBB, 0xAA, 0x00});
        return Bytes{};
    });
    const uint32_t words[] = {0x01020304, 0xAABBCCDD};
    EXPECT_EQ(system.setInputPowerBehaviorConfig(words, 2), aErrNone);
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 1u);
    // Each 32-bit word is sent least-significant byte first (0x01020304 as 04 03 02 01), followed
    // by sequence 0, and the get counts two words.
    EXPECT_EQ(traffic[0].data, (Bytes{3, 0x9F, 0x20, 0x04, 0x03, 0x02, 0x01, 0xDD, 0xCC, 0xBB, 0xAA, 0x00}));
    uint32_t back[4] = {};
    uint64_t count = 0;
    EXPECT_EQ(system.getInputPowerBehaviorConfig(back, 4, &count), aErrNone);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(back[0], words[0]);
    EXPECT_EQ(back[1], words[1]);
}

// ---- I2C ----

TEST_P(Exchange, I2CTransfers)
{
    I2CClass i2c;
    // I2C entity index 1 puts the 1 after the class byte 8 in every request.
    i2c.init(module.get(), 1);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    struct Case {
        const char* name;
        Bytes reply;  // data of the reply to the read of 3 bytes from 0x50
        aErr result;
        Bytes bytes;  // what reaches the buffer
    };
    // A read of 3 bytes from 0x50 goes out as 8 1 0x51 3 3, the address with its low bit set. A
    // reply is 8 1 0x51, a count, a status and the data. Status 0x86 gives aErrIO and a bare 0x80
    // gives aErrUnknown. A count above what the reply carries or above the 3 asked for gives
    // aErrPacket, and 2 of 3 gives aErrSize with the 2 bytes copied.
    const Case cases[] = {
        {"three bytes", {8, 1, 0x51, 3, 0, 0xA, 0xB, 0xC}, aErrNone, {0xA, 0xB, 0xC}},
        {"bus error", {8, 1, 0x51, 0, 0x86}, aErrIO, {}},
        {"error without code", {8, 1, 0x51, 0, 0x80}, aErrUnknown, {}},
        {"4-byte reply", {8, 1, 0x51, 3}, aErrPacket, {}},
        {"count past the reply", {8, 1, 0x51, 3, 0, 0xA}, aErrPacket, {}},
        {"count past the request", {8, 1, 0x51, 4, 0, 1, 2, 3, 4}, aErrPacket, {}},
        {"fewer bytes than asked", {8, 1, 0x51, 2, 0, 0xA, 0xB}, aErrSize, {0xA, 0xB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->clearReceived();
        peer->setScript(Rules({{{8, 1, 0x51}, Frame(kPeerAddress, c.reply)}}));
        uint8_t buffer[8];
        memset(buffer, 0xEE, sizeof(buffer));
        EXPECT_EQ(i2c.read(0x50, 3, buffer), c.result);
        EXPECT_EQ(Bytes(buffer, buffer + c.bytes.size()), c.bytes);
        // Byte 3 keeps its 0xEE in every case, so a read of 3 never writes past 3 bytes.
        EXPECT_EQ(buffer[3], 0xEE);
        const std::vector<PeerPacket> traffic = peer->moduleTraffic();
        ASSERT_EQ(traffic.size(), 1u);
        EXPECT_EQ(traffic[0].data, (Bytes{8, 1, 0x51, 3, 3}));
    }

    peer->clearReceived();
    peer->setScript(Rules({{{8, 1, 0x50}, Frame(kPeerAddress, {8, 1, 0x50, 0, 0})},
                           {{8, 1, 1}, Frame(kPeerAddress, {8, 1, 1, 0, 0})}}));
    const Bytes payload(23, 0x5A);
    EXPECT_EQ(i2c.write(0x50, 23, payload.data()), aErrNone);
    EXPECT_EQ(i2c.write(0x50, 0, nullptr), aErrNone);
    EXPECT_EQ(i2c.setPullup(true), aErrNone);
    const std::vector<PeerPacket> traffic = peer->moduleTraffic();
    ASSERT_EQ(traffic.size(), 3u);
    // 5 header bytes plus 23 payload bytes fill the 28 data bytes a packet holds.
    EXPECT_EQ(traffic[0].data, Concat({{8, 1, 0x50, 23, 3}, payload}));  // 28 data bytes: a full packet
    EXPECT_EQ(traffic[1].data, (Bytes{8, 1, 0x50, 0, 3}));
    // The pull-up request 8 1 1 carries 1 for on.
    EXPECT_EQ(traffic[2].data, (Bytes{8, 1, 1, 1}));
}

// ---- a device behind a router ----

TEST_P(Exchange, RoutedDeviceSharesTheRoutersLink)
{
    // The device has address 0x08 and networking off; it uses the router module's open link, so it
    // sends no identify request, and a second connect returns aErrNone.
    Module device(0x08, false, 0);
    ASSERT_EQ(device.connectThroughLinkModule(*module), aErrNone);
    EXPECT_TRUE(device.isConnected());
    EXPECT_EQ(device.getModuleAddress(), 0x08);  // its address on the router's network
    EXPECT_EQ(peer->identifyRequests(), 0u);
    EXPECT_EQ(device.connectThroughLinkModule(*module), aErrNone);  // already connected

    // The device's traffic goes over the router's one connection.
    peer->setScript(Rules({{{3, 0x49, 0x20}, Frame(0x08, {3, 9, 0, 0x11, 0x22, 0x33, 0x44})}}));
    SystemClass deviceSystem;
    deviceSystem.init(&device, 0);
    uint32_t serial = 0;
    EXPECT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x11223344u);
    EXPECT_EQ(peer->moduleTraffic().back().address, 0x08);
    if (GetParam() == ScriptedModule::Transport::kTcp) {
        // Over TCP the peer has seen a single connection, so the device opened no link of its own.
        EXPECT_EQ(peer->connections(), 1);
    }

    // Disconnecting the device leaves the router connected and able to exchange on its own.
    EXPECT_EQ(device.disconnect(), aErrNone);
    EXPECT_FALSE(device.isConnected());
    EXPECT_TRUE(module->isConnected());
    // The router's own exchanges still work.
    peer->setScript(Rules({{{3, 0x48, 0x20}, Frame(kPeerAddress, {3, 8, 0, 0x13})}}));
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x13);
}

TEST_P(Exchange, RoutedDeviceOutlivedByTheRouter)
{
    auto device = std::make_unique<Module>(0x08, false, 0);
    ASSERT_EQ(device->connectThroughLinkModule(*module), aErrNone);
    ASSERT_EQ(module->disconnect(), aErrNone);
    // The engine link stays while the device uses it.
    EXPECT_TRUE(device->isConnected());
    // The device is released here, after the router has disconnected and before TearDown.
    device.reset();
}

// ---- packet log ----

TEST_P(Exchange, PacketLogFile)
{
    ScratchDir scratch;
    const std::string path = scratch / "packets.log";
    // The log file lives in a scratch directory.
    ASSERT_EQ(module->enablePacketLog(path.c_str()), aErrNone);
    peer->setScript(Rules({{{3, 0x48, 0x20}, Frame(kPeerAddress, {3, 8, 0, 0x13})}}));
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), aErrNone);
    std::this_thread::sleep_for(100ms);  // the logger drains on its own thread
    ASSERT_EQ(module->disablePacketLog(), aErrNone);

    std::ifstream file(path, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string log = contents.str();
    // The START line holds a NUL byte, so it is built with an explicit length of 12. Each packet
    // is logged as the address, the data length and the data, in unpadded hex followed by \r\n:
    // the outgoing model get on a line starting with 5 >, the incoming reply on a line starting
    // with 6 <.
    EXPECT_NE(log.find(std::string("6 < START\0\r\n", 12)), std::string::npos) << log;
    EXPECT_NE(log.find("5 > 0x4 0x3 0x3 0x48 0x20 \r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("6 < 0x4 0x4 0x3 0x8 0x0 0x13 \r\n"), std::string::npos) << log;
}

}  // namespace
