// The discovery responder stand-in, checked from the wire with plain
// sockets: which datagrams it answers and how, its faults, and the program's
// command line, start-up line, refusal outside a private network and summary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli_process.h"
#include "discovery_responder.h"
#include "private_network.h"

namespace {

using namespace std::chrono_literals;

std::string ResponderProgram()
{
    return std::string(ZT_BIN_DIR) + "/zt-discovery-responder";
}

// A socket on the reply port, and requests sent to the group out of v0.
class Asker {
public:
    Asker()
    {
        reply_ = Socket();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(9889);
        // The reply socket binds port 9889 on every local address, so it receives whatever the
        // responder sends to that port, whichever address it replies from.
        EXPECT_EQ(bind(reply_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
        send_ = Socket();
        in_addr v0{};
        inet_pton(AF_INET, PrivateNetwork_Address().c_str(), &v0);
        // Sets the outgoing multicast interface to the namespace's v0 address, so requests leave
        // through the interface the responder has joined the group on rather than the one the
        // routing table would pick.
        EXPECT_EQ(setsockopt(send_, IPPROTO_IP, IP_MULTICAST_IF, &v0, sizeof v0), 0);
    }
    ~Asker()
    {
        close(reply_);
        close(send_);
    }

    void Send(const std::vector<uint8_t>& datagram)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(9888);
        inet_pton(AF_INET, "232.2.2.2", &group.sin_addr);
        ASSERT_EQ(sendto(send_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
                  static_cast<ssize_t>(datagram.size()));
    }

    // Datagrams arriving until quiet_ms pass without one.
    std::vector<std::vector<uint8_t>> Receive(int quiet_ms = 300)
    {
        std::vector<std::vector<uint8_t>> got;
        pollfd p{reply_, POLLIN, 0};
        // Each datagram restarts the quiet window, so the loop ends only after quiet_ms pass with
        // nothing arriving, or on a poll error; a steady flood would keep it open.
        while (poll(&p, 1, quiet_ms) > 0) {
            uint8_t bytes[2048];
            // Datagrams longer than the 2048-byte buffer are cut short; the largest expected here
            // is the 40-byte padded reply.
            ssize_t n = recv(reply_, bytes, sizeof bytes, 0);
            if (n < 0)
                break;
            got.emplace_back(bytes, bytes + n);
        }
        return got;
    }

private:
    static int Socket()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        // SO_REUSEADDR is set on both sockets so that binding 9889 does not fail when another
        // socket with the option already holds the port.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return fd;
    }
    int reply_ = -1;
    int send_ = -1;
};

// Sixteen bytes, the first 1 and the rest zero. The next test shows the responder ignores a
// different first byte, a nonzero byte 15, a seventeenth byte, or a single byte.
const std::vector<uint8_t> kRequest = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(DiscoveryResponder, AnswersWellFormedRequestsOnly)
{
    ZT_IN_PRIVATE_NETWORK();
    DiscoveryResponderConfig config;
    config.interface_address = PrivateNetwork_Address();
    config.serial_number = 0x40F5849A;
    config.module_address = 2;
    config.tcp_port = 8016;
    config.model = 0x13;
    DiscoveryResponder responder;
    std::string error;
    ASSERT_TRUE(responder.start(config, &error)) << error;
    Asker asker;

    std::vector<uint8_t> wrong_first = kRequest, stray_byte = kRequest, long_request = kRequest;
    wrong_first[0] = 2;
    stray_byte[15] = 1;
    long_request.push_back(0);
    // Four malformed datagrams, so ignored() must reach exactly 4 and none of them may be
    // answered.
    for (const auto& bad : {wrong_first, stray_byte, long_request, std::vector<uint8_t>{1}})
        asker.Send(bad);
    EXPECT_TRUE(asker.Receive().empty());
    EXPECT_EQ(responder.ignored(), 4u);

    asker.Send(kRequest);
    auto replies = asker.Receive();
    ASSERT_EQ(replies.size(), 1u);
    // Traced from the config: byte 1 is module address 2. Bytes 2–3 are port 8016 = 0x1F50 in
    // little-endian order (50 1F). Bytes 4–7 are serial 0x40F5849A, least significant byte first
    // (9A 84 F5 40). Byte 12 is model 0x13, and every other byte is zero.
    EXPECT_EQ(replies[0], (std::vector<uint8_t>{0, 2, 0x50, 0x1F, 0x9A, 0x84, 0xF5, 0x40, 0, 0, 0, 0, 0x13, 0, 0, 0}));
    EXPECT_EQ(responder.requests(), 1u);
    EXPECT_EQ(responder.replies_sent(), 1u);
}

TEST(DiscoveryResponder, Faults)
{
    ZT_IN_PRIVATE_NETWORK();
    // Each case changes one field of an otherwise default config and lists the sizes of the
    // replies expected to one request. An unchanged reply is 16 bytes, so "three" yields three
    // 16-byte replies. "delayed" still arrives inside Receive's 300 ms quiet window.
    struct Case {
        const char* name;
        void (*fault)(DiscoveryResponderConfig&);
        std::vector<size_t> sizes;  // of the replies to one request
    } cases[] = {
        {"cut", [](auto& c) { c.reply_size = 5; }, {5}},
        {"padded", [](auto& c) { c.reply_size = 40; }, {40}},
        {"three", [](auto& c) { c.replies = 3, c.interval_ms = 10; }, {16, 16, 16}},
        {"silent", [](auto& c) { c.replies = 0; }, {}},
        {"delayed", [](auto& c) { c.delay_ms = 100; }, {16}},
    };
    // One Asker serves every case, so the reply port is bound once. Each case's responder goes out
    // of scope at the end of its iteration, before the next is started.
    Asker asker;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveryResponderConfig config;
        config.interface_address = PrivateNetwork_Address();
        c.fault(config);
        DiscoveryResponder responder;
        std::string error;
        ASSERT_TRUE(responder.start(config, &error)) << error;
        asker.Send(kRequest);
        std::vector<size_t> sizes;
        for (const auto& r : asker.Receive())
            sizes.push_back(r.size());
        EXPECT_EQ(sizes, c.sizes);
        // The request is counted even when the responder sends nothing back, as in the silent
        // case.
        EXPECT_EQ(responder.requests(), 1u);
    }

    // A flood stops at once with stop(); malformed requests are answered on demand.
    DiscoveryResponderConfig flood;
    flood.interface_address = PrivateNetwork_Address();
    flood.replies = 100000000;
    flood.interval_ms = 1;
    // answer_any_request makes the three-byte datagram below start the flood, while it is still
    // counted as ignored, as checked at the end.
    flood.answer_any_request = true;
    DiscoveryResponder responder;
    std::string error;
    ASSERT_TRUE(responder.start(flood, &error)) << error;
    asker.Send({9, 9, 9});
    // Polls every 10 ms, for at most 5 s, until more than five replies have gone out, so stop() is
    // known to interrupt a flood in progress.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         responder.replies_sent() <= 5 && std::chrono::steady_clock::now() < until;)
        usleep(10000);
    auto start = std::chrono::steady_clock::now();
    responder.stop();
    // With 100000000 replies at 1 ms apart still pending, stop() must return in under 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_GT(responder.replies_sent(), 5u);
    EXPECT_EQ(responder.ignored(), 1u);
}

TEST(DiscoveryResponder, RefusesBadConfigs)
{
    ZT_IN_PRIVATE_NETWORK();
    struct Case {
        void (*change)(DiscoveryResponderConfig&);
        const char* reason;
    } cases[] = {
        {[](auto& c) { c.interface_address = "10.77.0"; }, "interface address"},
        {[](auto& c) { c.group = "10.1.1.1"; }, "multicast"},
        {[](auto& c) { c.reply_from = "nowhere"; }, "reply address"},
        {[](auto& c) { c.interface_address = "192.0.2.1"; }, "joining"},  // not an address of this host
    };
    for (const Case& c : cases) {
        DiscoveryResponderConfig config;
        c.change(config);
        DiscoveryResponder responder;
        std::string error;
        EXPECT_FALSE(responder.start(config, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(DiscoveryResponderProgram, CommandLine)
{
    ProcessResult help = RunProgram(ResponderProgram(), {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help.out.find("usage: zt-discovery-responder"), std::string::npos);

    // Each must exit with status 2 and a prefixed message. Nine serial digits are one more than
    // the eight of 1234ABCD, 65536 exceeds a 16-bit port, --replies lacks its value, and "extra"
    // is a stray argument.
    const std::vector<std::string> bad[] = {
        {"--serial", "123456789"}, {"--serial", "xyz"}, {"--tcp-port", "65536"}, {"--model", "-1"},
        {"--replies"},             {"--frobnicate"},    {"extra"},
    };
    for (const auto& args : bad) {
        ProcessResult r = RunProgram(ResponderProgram(), args);
        // args[0] identifies which argument list failed.
        EXPECT_EQ(r.exit_status, 2) << args[0];
        EXPECT_NE(r.err.find("zt-discovery-responder: "), std::string::npos) << r.err;
    }
}

TEST(DiscoveryResponderProgram, RefusesOtherInterfacesOutsideAPrivateNetwork)
{
    ProcessResult r = RunProgram(ResponderProgram(), {"--interface", "10.1.2.3"}, {"ZT_NETNS="}, 5000);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("outside a private network namespace"), std::string::npos) << r.err;
}

TEST(DiscoveryResponderProgram, AnswersUntilTerminated)
{
    ZT_IN_PRIVATE_NETWORK();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ChildCommand command;
    command.argv = {ResponderProgram(), "--serial", "1234ABCD", "--model", "0x21", "--replies", "2"};
    // The child writes its standard output into the pipe, and the start-up line is read from the
    // other end.
    command.out = ChildStream::Fd(out[1]);
    std::string error;
    pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    std::string line = ChildProcess_ReadLine(out[0], ChildClock::now() + 10s);
    EXPECT_NE(line.find("answering 232.2.2.2:9888 on 10.77.0.1 as 1234ABCD"), std::string::npos) << line;

    Asker asker;
    asker.Send(kRequest);
    auto replies = asker.Receive();
    // --replies 2 gives two replies to the one request.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0][4], 0xCD);
    // Serial 1234ABCD is stored least significant byte first: byte 4 is CD and byte 7 is 12. Byte
    // 12 holds model 0x21.
    EXPECT_EQ(replies[0][7], 0x12);
    EXPECT_EQ(replies[0][12], 0x21);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ProcessResult rest = ChildProcess_Collect(pid, out[0], -1, ChildClock::now() + 10s);
    EXPECT_EQ(rest.exit_status, 0);
    // The summary may already be in the first line read or only in the rest, so both are searched
    // together. It counts the one request, no other datagrams and the two replies.
    EXPECT_NE((line + rest.out).find("1 requests, 0 other datagrams, 2 replies sent"), std::string::npos)
        << line + rest.out;
}

}  // namespace
