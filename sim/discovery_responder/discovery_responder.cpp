/*
 * Answers discovery requests on a thread of its own. start checks the three addresses, binds a UDP
 * socket to the listen port on all addresses, joins the group on the chosen interface, optionally
 * binds a second socket for sending, and then starts run. run waits on that socket and on a wake
 * pipe, counts each datagram, and calls answer, which sends the built reply config_.replies times.
 * stop writes one byte to the wake pipe, which ends both run's poll and any pause inside answer,
 * then joins the thread and closes every descriptor.
 */
#include "discovery_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kRequestSize = 16;

bool sParseAddress(const std::string& text, in_addr* address)
{
    return inet_pton(AF_INET, text.c_str(), address) == 1;
}

std::string sErrno(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// run receives with MSG_TRUNC, so size is the datagram's real length. A 600-byte datagram is
// therefore rejected even though only 512 of its bytes were read.
bool sIsRequest(const uint8_t* bytes, ssize_t size)
{
    if (size != static_cast<ssize_t>(kRequestSize) || bytes[0] != 1)
        return false;
    for (size_t i = 1; i < kRequestSize; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

}  // namespace

// Multi-byte fields go low byte first: tcp_port 8000 (0x1F40) gives bytes 2-3 as 40 1F, and serial
// 0x40F5849A gives bytes 4-7 as 9A 84 F5 40.
void DiscoveryResponder_BuildReply(const DiscoveryResponderConfig& config, uint8_t reply[16])
{
    memset(reply, 0, 16);
    reply[1] = config.module_address;
    reply[2] = static_cast<uint8_t>(config.tcp_port);
    reply[3] = static_cast<uint8_t>(config.tcp_port >> 8);
    for (int i = 0; i < 4; i++)
        reply[4 + i] = static_cast<uint8_t>(config.serial_number >> (8 * i));
    reply[12] = config.model;
}

DiscoveryResponder::~DiscoveryResponder()
{
    stop();
}

bool DiscoveryResponder::start(const DiscoveryResponderConfig& config, std::string* error)
{
    // Pointing error at a local string lets every failure path below write *error without checking
    // for null.
    std::string ignored;
    if (!error)
        error = &ignored;
    if (socket_ >= 0) {
        *error = "already running";
        return false;
    }
    in_addr interface_address, group, reply_from{};
    if (!sParseAddress(config.interface_address, &interface_address)) {
        *error = "interface address '" + config.interface_address + "' is not a dotted IPv4 address";
        return false;
    }
    if (!sParseAddress(config.group, &group) || !IN_MULTICAST(ntohl(group.s_addr))) {
        *error = "group '" + config.group + "' is not an IPv4 multicast address";
        return false;
    }
    if (!config.reply_from.empty() && !sParseAddress(config.reply_from, &reply_from)) {
        *error = "reply address '" + config.reply_from + "' is not a dotted IPv4 address";
        return false;
    }

    // The fail lambda calls stop, which closes whatever was opened so far and resets the
    // descriptors to -1, so a failed start leaves the object ready for another start.
    config_ = config;
    requests_ = ignored_ = replies_sent_ = 0;
    auto fail = [&](const std::string& what) {
        *error = sErrno(what);
        stop();
        return false;
    };
    if (pipe2(wake_, O_CLOEXEC) != 0)
        return fail("pipe");
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0)
        return fail("socket");
    int on = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("SO_REUSEADDR");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(config.listen_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail("bind to port " + std::to_string(config.listen_port));
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = interface_address;
    if (setsockopt(socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail("joining " + config.group + " on " + config.interface_address);
    // Without reply_from, replies leave through the listening socket itself; stop compares the two
    // descriptors so this shared one is closed only once.
    reply_socket_ = socket_;
    if (!config.reply_from.empty()) {
        reply_socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (reply_socket_ < 0)
            return fail("socket");
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = reply_from;
        // sin_port stays 0, so the system picks the port that replies are sent from.
        if (bind(reply_socket_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            return fail("bind to " + config.reply_from);
    }
    thread_ = std::thread(&DiscoveryResponder::run, this);
    return true;
}

void DiscoveryResponder::stop()
{
    if (thread_.joinable()) {
        char byte = 0;
        while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (reply_socket_ >= 0 && reply_socket_ != socket_)
        close(reply_socket_);
    reply_socket_ = -1;
    if (socket_ >= 0)
        close(socket_);
    socket_ = -1;
    for (int& fd : wake_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool DiscoveryResponder::pause(unsigned ms)
{
    pollfd wake{wake_[0], POLLIN, 0};
    int n = poll(&wake, 1, static_cast<int>(ms));
    // A timeout means the whole wait passed and answering goes on, and EINTR is treated the same
    // way. A readable wake pipe means stop has been called. The wake byte is never drained, so
    // every later pause returns false at once.
    return n == 0 || (n < 0 && errno == EINTR);
}

void DiscoveryResponder::answer(const sockaddr_in& asker)
{
    uint8_t reply16[16];
    DiscoveryResponder_BuildReply(config_, reply16);
    // reply_size cuts or pads the reply: with 15 the last of the 16 bytes is dropped, and with 20
    // four zero bytes follow it.
    std::vector<uint8_t> reply(config_.reply_size, 0);
    std::copy_n(reply16, std::min(reply.size(), sizeof reply16), reply.begin());
    sockaddr_in to = asker;
    to.sin_port = htons(config_.reply_port);
    if (config_.delay_ms && !pause(config_.delay_ms))
        return;
    for (unsigned i = 0; i < config_.replies; i++) {
        if (i > 0 && config_.interval_ms && !pause(config_.interval_ms))
            return;
        // With no interval, every 64th send first polls the wake pipe with a zero timeout. A flood
        // of 1000 replies therefore notices stop within 64 sends.
        if (i > 0 && !config_.interval_ms && i % 64 == 0 && !pause(0))
            return;  // a flood still listens for stop()
        // Only sends that hand over the whole reply are counted in replies_sent_.
        if (sendto(reply_socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(reply.size()))
            replies_sent_++;
    }
}

void DiscoveryResponder::run()
{
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is checked before the socket, so stop ends the loop even while requests
        // are still waiting.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        uint8_t bytes[512];
        sockaddr_in asker{};
        socklen_t asker_size = sizeof asker;
        ssize_t n = recvfrom(socket_, bytes, sizeof bytes, MSG_TRUNC, reinterpret_cast<sockaddr*>(&asker),
                             &asker_size);
        // Failed receives and senders that are not IPv4 are dropped without being counted as
        // either kind.
        if (n < 0 || asker_size < sizeof asker || asker.sin_family != AF_INET)
            continue;
        bool request = sIsRequest(bytes, n);
        if (request)
            requests_++;
        else
            ignored_++;
        // answer runs on this thread, so a long delay or a flood holds up the reading of further
        // requests until it finishes or stop is called.
        if (request || config_.answer_any_request)
            answer(asker);
    }
}
