// TCP/IP discovery: the reply decoding and address helpers on their own, and
// the enumeration against discovery responders inside private network
// namespaces (never on the host's network).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include "discover.h"
#include "discovery_reports.h"
#include "discovery_responder.h"
#include "private_network.h"
#include "unix_discovery_tcpip.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short waits for the cases that are not about the waits themselves.
constexpr uint32_t kShortReplyWaitMs = 800;  // generous: CI machines are busy
constexpr uint32_t kShortMaxWaitMs = 3000;

// Responders, each joined on the namespace's v0 address.
class Responders {
public:
    DiscoveryResponder& Add(DiscoveryResponderConfig config)
    {
        if (config.interface_address == "127.0.0.1")
            config.interface_address = PrivateNetwork_Address();
        auto responder = std::make_unique<DiscoveryResponder>();
        std::string error;
        EXPECT_TRUE(responder->start(config, &error)) << error;
        responders_.push_back(std::move(responder));
        return *responders_.back();
    }
    DiscoveryResponder& operator[](size_t i) { return *responders_[i]; }

private:
    std::vector<std::unique_ptr<DiscoveryResponder>> responders_;
};

DiscoveryResponderConfig Module(uint32_t serial, uint8_t address = 2, uint16_t port = 8000, uint8_t model = 0x13)
{
    DiscoveryResponderConfig c;
    c.serial_number = serial;
    c.module_address = address;
    c.tcp_port = port;
    c.model = model;
    return c;
}

// Adds an address to v0 inside the namespace, for replies from other hosts.
void AddAddress(const std::string& cidr)
{
    ProcessResult r = RunProgram("/bin/sh", {"-c", "ip addr add " + cidr + " dev v0"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
}

// ---------------------------------------------------------------- decoding

TEST(TCPIPReply, DecodesFieldsAndSender)
{
    struct Case {
        std::vector<uint8_t> bytes;
        const char* from;
        uint32_t serial, address, port, model;
    } cases[] = {
        // The worked example: 01 02 50 1F 9A 84 F5 40, byte 12 0x13, from 192.168.1.20.
        {{0x01, 0x02, 0x50, 0x1F, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x13, 0, 0, 0},
         "192.168.1.20", 0x40F5849A, 2, 8016, 0x13},
        // Unused bytes are ignored; every field at its largest.
        {{0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0xFF, 0x11, 0x22, 0x33},
         "10.77.0.1", 0xFFFFFFFF, 0xFF, 0xFFFF, 0xFF},
        {std::vector<uint8_t>(16, 0), "0.0.0.0", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        linkSpec spec;
        memset(&spec, 0xA5, sizeof spec);
        ASSERT_EQ(aDiscovery_DecodeTCPIPReply(c.bytes.data(), c.bytes.size(), Ipv4(c.from), &spec), aErrNone);
        EXPECT_EQ(spec.type, TCPIP);
        EXPECT_EQ(spec.serial_number, c.serial);
        EXPECT_EQ(spec.router_serial_number, c.serial);
        EXPECT_EQ(spec.module_address, c.address);
        EXPECT_EQ(spec.router_address, c.address);
        EXPECT_EQ(spec.ip_port, c.port);
        EXPECT_EQ(spec.model, c.model);
        EXPECT_EQ(spec.ip_address, Ipv4(c.from));
        for (size_t i = 32; i < sizeof spec; i++)
            ASSERT_EQ(reinterpret_cast<const uint8_t*>(&spec)[i], 0) << "transport byte " << i;
    }
    // The address is kept in network order: 192.168.1.20 is C0 A8 01 14 in memory.
    linkSpec spec;
    const uint8_t reply[16] = {1, 2, 0x50, 0x1F, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x13};
    ASSERT_EQ(aDiscovery_DecodeTCPIPReply(reply, 16, Ipv4("192.168.1.20"), &spec), aErrNone);
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&spec) + 24;
    EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), (std::vector<uint8_t>{0xC0, 0xA8, 0x01, 0x14}));
}

TEST(TCPIPReply, RefusesOtherSizesAndNulls)
{
    const uint8_t bytes[64] = {1, 2, 3, 4, 5};
    for (size_t size : {0, 1, 15, 17, 64}) {
        linkSpec spec;
        memset(&spec, 0xA5, sizeof spec);
        EXPECT_EQ(aDiscovery_DecodeTCPIPReply(bytes, size, 0, &spec), aErrSize) << size;
        EXPECT_EQ(spec.type, 0xA5A5A5A5u) << "spec untouched for size " << size;
    }
    linkSpec spec;
    EXPECT_EQ(aDiscovery_DecodeTCPIPReply(nullptr, 16, 0, &spec), aErrParam);
    EXPECT_EQ(aDiscovery_DecodeTCPIPReply(bytes, 16, 0, nullptr), aErrParam);
}

// ------------------------------------------------------ address helpers

TEST(IPv4Interfaces, ConvertToText)
{
    struct Case {
        const char* address;
        int size;
        int result;
    } cases[] = {
        {"127.0.0.1", 16, 9},
        {"255.255.255.255", 16, 15},
        {"0.0.0.0", 16, 7},
        {"10.77.0.1", 64, 9},
        {"127.0.0.1", 15, 0},
        {"127.0.0.1", 0, 0},
        {"127.0.0.1", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " in " + std::to_string(c.size));
        char buffer[80];
        memset(buffer, '#', sizeof buffer);
        int n = aDiscovery_ConvertIPv4Interface(Ipv4(c.address), buffer, c.size);
        EXPECT_EQ(n, c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#')) << "untouched";
            continue;
        }
        EXPECT_EQ(std::string(buffer), c.address);
        for (int i = n; i < c.size; i++)
            ASSERT_EQ(buffer[i], '\0') << "zeroed to the end of the buffer, byte " << i;
        EXPECT_EQ(buffer[c.size], '#') << "nothing written past the buffer";
    }
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Ipv4("127.0.0.1"), nullptr, 16), 0);
}

TEST(IPv4Interfaces, ListsTheHostsAddresses)
{
    ZT_IN_PRIVATE_NETWORK();
    AddAddress("10.77.1.1/24");
    uint32_t list[8];
    int n = aDiscovery_GetIPv4Interfaces(list, 8);
    // Interfaces that are up, each of their addresses; never the loopback.
    EXPECT_EQ(std::vector<uint32_t>(list, list + n), (std::vector<uint32_t>{Ipv4("10.77.0.1"), Ipv4("10.77.1.1")}));
    // The capacity bounds what is stored.
    uint32_t one[2] = {0, 0xDEADBEEF};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 1), n > 0 ? 1 : 0);
    EXPECT_EQ(one[0], list[0]);
    EXPECT_EQ(one[1], 0xDEADBEEF);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 0), 0);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 8), 0);
}

// ------------------------------------------------------- enumeration

// The worked example end to end: the reply of a module with that serial
// number, address, port and model, from the namespace's address.
TEST(TCPIPDiscovery, ReportsTheResponder)
{
    ZT_IN_PRIVATE_NETWORK();
    Responders responders;
    responders.Add(Module(0x40F5849A, 2, 8016, 0x13));
    Reports reports;
    reports.stop_after = 1;  // nothing else to wait for
    const int fds = OpenDescriptors();
    EXPECT_EQ(aDiscovery_EnumerateTCPIPModules(Reports::Found, &reports, 0), 1);
    EXPECT_EQ(OpenDescriptors(), fds);
    ASSERT_EQ(reports.specs.size(), 1u);
    const linkSpec& s = reports.specs[0];
    EXPECT_EQ(s.type, TCPIP);
    EXPECT_EQ(s.serial_number, 0x40F5849Au);
    EXPECT_EQ(s.router_serial_number, 0x40F5849Au);
    EXPECT_EQ(s.module_address, 2u);
    EXPECT_EQ(s.router_address, 2u);
    EXPECT_EQ(s.ip_port, 8016u);
    EXPECT_EQ(s.model, 0x13u);
    EXPECT_EQ(s.ip_address, Ipv4("10.77.0.1"));
    EXPECT_TRUE(reports.given_count_false);
    EXPECT_EQ(responders[0].requests(), 1u);
}

// Several modules, each with the address it answered from. With three
// addresses on the host, one request goes out of each, so every module
// hears three and is reported once per answer.
TEST(TCPIPDiscovery, SeveralModulesOneReportPerAnswer)
{
    ZT_IN_PRIVATE_NETWORK();
    AddAddress("10.77.0.2/24");
    AddAddress("10.77.0.3/24");
    Responders responders;
    const struct {
        uint32_t serial;
        const char* from;
        uint16_t port;
    } modules[] = {{0x11111111, "10.77.0.1", 8001}, {0x22222222, "10.77.0.2", 8002}, {0x33333333, "10.77.0.3", 8003}};
    for (const auto& m : modules) {
        DiscoveryResponderConfig c = Module(m.serial, 4, m.port);
        c.reply_from = m.from;
        responders.Add(c);
    }

    Reports all;
    all.count_if = [](const linkSpec& s) { return s.serial_number != 0x22222222; };
    EXPECT_EQ(aDiscovery_EnumerateTCPIPModulesWithin(Reports::Found, &all, kShortReplyWaitMs, kShortMaxWaitMs), 6);
    EXPECT_EQ(all.specs.size(), 9u);
    for (const auto& m : modules) {
        SCOPED_TRACE(m.from);
        EXPECT_EQ(std::count_if(all.specs.begin(), all.specs.end(),
                                [&](const linkSpec& s) {
                                    return s.serial_number == m.serial && s.ip_address == Ipv4(m.from) &&
                                           s.ip_port == m.port && s.module_address == 4;
                                }),
                  3);
    }
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(responders[i].requests(), 3u) << "one request out of each address";
}

// Finding one module by serial number, and the first module, through the
// enumeration by transport. Both stop at the module they take, so no wait.
TEST(TCPIPDiscovery, FindModuleBySerialNumber)
{
    ZT_IN_PRIVATE_NETWORK();
    Responders responders;
    responders.Add(Module(0, 8));  // no serial number: never the first module
    for (uint32_t serial : {0x11111111u, 0x40F5849Au, 0x33333333u})
        responders.Add(Module(serial, 2, static_cast<uint16_t>(serial & 0xFFFF), 0x13));

    const auto start = Clock::now();
    linkSpec* spec = aDiscovery_FindModule(TCPIP, 0x40F5849A, 0);
    EXPECT_LT(Since(start), 1500);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, TCPIP);
    EXPECT_EQ(spec->serial_number, 0x40F5849Au);
    EXPECT_EQ(spec->ip_address, Ipv4("10.77.0.1"));
    EXPECT_EQ(spec->ip_port, 0x849Au);
    EXPECT_EQ(spec->module_address, 2u);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);

    linkSpec* first = aDiscovery_FindFirstModule(TCPIP, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->serial_number, 0u);
    EXPECT_EQ(first->type, TCPIP);
    aLinkSpec_Destroy(&first);
}

// A serial number nobody has: null after the full 2 s wait for replies (the
// one test of the real wait), nothing left open or allocated (the leak
// checker sees to the heap).
TEST(TCPIPDiscovery, FindModuleNoneFound)
{
    ZT_IN_PRIVATE_NETWORK();
    Responders responders;
    responders.Add(Module(0x11111111));
    const int fds = OpenDescriptors();
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x40F5849A, 0), nullptr);
    const long took = Since(start);
    EXPECT_GE(took, 1990);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(responders[0].requests(), 1u);
}

// A callback that stops at once: one report, no waiting for the others.
TEST(TCPIPDiscovery, CallbackStopsEarly)
{
    ZT_IN_PRIVATE_NETWORK();
    Responders responders;
    for (uint32_t serial : {0xA1u, 0xA2u, 0xA3u})
        responders.Add(Module(serial));
    Reports reports;
    reports.stop_after = 1;
    const int fds = OpenDescriptors();
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateTCPIPModules(Reports::Found, &reports, 0), 1);
    EXPECT_LT(Since(start), 1500);
    EXPECT_EQ(reports.specs.size(), 1u);
    EXPECT_EQ(OpenDescriptors(), fds);
}

// A host whose only interface is the loopback sends nothing, at once.
TEST(TCPIPDiscovery, LoopbackOnlyHostSendsNothing)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    DiscoveryResponder responder;  // would hear a request sent on lo
    std::string error;
    DiscoveryResponderConfig config = Module(0x40F5849A);
    config.interface_address = "127.0.0.1";
    ASSERT_TRUE(responder.start(config, &error)) << error;
    Reports reports;
    const int fds = OpenDescriptors();
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateTCPIPModules(Reports::Found, &reports, 0), 0);
    EXPECT_LT(Since(start), 1000);  // far below the 2 s wait
    EXPECT_TRUE(reports.specs.empty());
    EXPECT_EQ(OpenDescriptors(), fds);
    usleep(100000);
    EXPECT_EQ(responder.requests() + responder.ignored(), 0u);
    uint32_t list[4];
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 4), 0);
    const auto again = Clock::now();
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x40F5849A, 0), nullptr);
    EXPECT_EQ(aDiscovery_FindFirstModule(TCPIP, 0), nullptr);
    EXPECT_LT(Since(again), 1000);
}

TEST(TCPIPDiscovery, NoCallbackSendsNothing)
{
    ZT_IN_PRIVATE_NETWORK();
    Responders responders;
    responders.Add(Module(0x40F5849A));
    const auto start = Clock::now();
    EXPECT_EQ(aDiscovery_EnumerateTCPIPModules(nullptr, nullptr, 0), 0);
    EXPECT_LT(Since(start), 1000);  // far below the 2 s wait
    usleep(100000);
    EXPECT_EQ(responders[0].requests(), 0u);
}

// Replies of the wrong size, several replies, floods, late and odd senders,
// each next to a well-behaved module (0x600D).
struct BadReplyCase {
    const char* name;
    void (*fault)(DiscoveryResponderConfig&);  // applied to module 0xBAD
    size_t reports;                            // of module 0xBAD, per request
    long at_most_ms;
};
constexpr size_t kEndless = SIZE_MAX;

class TCPIPDiscoveryBadReplies : public testing::TestWithParam<BadReplyCase> {};

TEST_P(TCPIPDiscoveryBadReplies, OnlyWholeRepliesAreReportedAndTheWaitEnds)
{
    ZT_IN_PRIVATE_NETWORK();
    const BadReplyCase& c = GetParam();
    AddAddress("10.77.0.9/24");  // two local addresses: two requests, each answered
    Responders responders;
    responders.Add(Module(0x600D, 6, 9000, 0x21));
    DiscoveryResponderConfig bad = Module(0xBAD);
    c.fault(bad);
    responders.Add(bad);
    Reports reports;
    const int fds = OpenDescriptors();
    const auto start = Clock::now();
    uint8_t count = aDiscovery_EnumerateTCPIPModulesWithin(Reports::Found, &reports, kShortReplyWaitMs, kShortMaxWaitMs);
    const long took = Since(start);
    EXPECT_LT(took, c.at_most_ms);
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(count, static_cast<uint8_t>(reports.specs.size())) << "kept in 8 bits";
    size_t good = 0, odd = 0;
    for (const linkSpec& s : reports.specs) {
        if (s.serial_number == 0x600D) {
            good++;
            EXPECT_EQ(s.ip_address, Ipv4("10.77.0.1"));
            EXPECT_EQ(s.ip_port, 9000u);
            EXPECT_EQ(s.model, 0x21u);
            EXPECT_EQ(s.module_address, 6u);
        } else {
            odd++;
            ASSERT_EQ(s.serial_number, 0xBADu);
            EXPECT_EQ(s.ip_address, Ipv4(bad.reply_from.empty() ? "10.77.0.1" : bad.reply_from.c_str()));
        }
    }
    EXPECT_EQ(good, 2u);
    if (c.reports == kEndless) {
        EXPECT_GT(odd, 100u);
        EXPECT_GE(took, static_cast<long>(kShortMaxWaitMs) - 10);
    } else {
        EXPECT_EQ(odd, 2 * c.reports);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TCPIPDiscoveryBadReplies,
    testing::Values(
        BadReplyCase{"short", [](auto& c) { c.reply_size = 15; }, 0, 2500},
        BadReplyCase{"long", [](auto& c) { c.reply_size = 17; }, 0, 2500},
        BadReplyCase{"empty", [](auto& c) { c.reply_size = 0; }, 0, 2500},
        BadReplyCase{"kilobyte", [](auto& c) { c.reply_size = 1024; }, 0, 2500},
        BadReplyCase{"five_replies", [](auto& c) { c.replies = 5; }, 5, 2500},
        BadReplyCase{"late_within_the_wait", [](auto& c) { c.delay_ms = 200; }, 1, 2500},
        BadReplyCase{"from_another_address", [](auto& c) { c.reply_from = "10.77.0.9"; }, 1, 2500},
        // Junk every millisecond for 20 s must not hold the wait open.
        BadReplyCase{"junk_flood", [](auto& c) { c.reply_size = 3, c.replies = 20000, c.interval_ms = 1; }, 0, 2500},
        // Replies without end are reported until the overall limit.
        BadReplyCase{"endless_replies", [](auto& c) { c.replies = 100000000, c.interval_ms = 1; }, kEndless,
                     kShortMaxWaitMs + 1000}),
    [](const testing::TestParamInfo<BadReplyCase>& info) { return std::string(info.param.name); });

}  // namespace
