// TCP/IP discovery: one 16-byte request goes to the multicast group out of
// every IPv4 interface but loopback, and every module that hears it answers
// with a 16-byte reply to our reply port. Also the host's IPv4 interfaces.
#include "unix_discovery_tcpip.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "unix_time.h"

namespace {

// A UDP socket with address reuse on; -1 on failure.
int sUDPSocket(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket replies arrive on, or -1 when it cannot be set up.
int sTCPIPSetupListener(void)
{
    int fd = sUDPSocket();
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(aDISCOVERY_TCPIP_REPLY_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    timeval timeout{aDISCOVERY_TCPIP_REPLY_WAIT_MS / 1000, (aDISCOVERY_TCPIP_REPLY_WAIT_MS % 1000) * 1000};
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request out of the interface with that address (network byte
// order), or out of the system's default multicast interface for
// INADDR_ANY. True when the whole request went out.
bool sTCPIPSendRequest(in_addr_t interfaceAddress)
{
    int fd = sUDPSocket();
    if (fd < 0)
        return false;
    bool sent = false;
    in_addr ifaddr{};
    ifaddr.s_addr = interfaceAddress;
    if (interfaceAddress == htonl(INADDR_ANY) ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) == 0) {
        uint8_t request[aDISCOVERY_TCPIP_DATAGRAM_SIZE] = {1};
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_TCPIP_REQUEST_PORT);
        inet_pton(AF_INET, aDISCOVERY_TCPIP_GROUP, &group.sin_addr);
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
               static_cast<ssize_t>(sizeof request);
    }
    close(fd);
    return sent;
}

// One request out of every interface with an IPv4 address other than
// 0.0.0.0 and 127.0.0.1; one out of the default interface when the
// interfaces cannot be listed. The number of requests that went out.
int sTCPIPMultiCast(void)
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
        return sTCPIPSendRequest(htonl(INADDR_ANY)) ? 1 : 0;
    int sent = 0;
    for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        in_addr_t address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (address == htonl(INADDR_ANY) || address == htonl(INADDR_LOOPBACK))
            continue;
        if (sTCPIPSendRequest(address))
            sent++;
    }
    freeifaddrs(interfaces);
    return sent;
}

uint32_t sLittleEndian32(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Waits until the listener has a datagram, for at most until untilMs on the
// monotonic clock. False when the time is up or the wait failed.
bool sTCPIPAwaitDatagram(int listener, uint64_t untilMs)
{
    for (;;) {
        uint64_t now = aTime_GetMSTicks();
        if (now >= untilMs)
            return false;
        pollfd p{listener, POLLIN, 0};
        const uint64_t left = untilMs - now;
        int n = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

aErr aDiscovery_DecodeTCPIPReply(const uint8_t* reply, size_t size, uint32_t sourceAddress, linkSpec* spec)
{
    if (!reply || !spec)
        return aErrParam;
    if (size != aDISCOVERY_TCPIP_DATAGRAM_SIZE)
        return aErrSize;
    // sCopyToTCPIPLinkspec: the reply's fields, little-endian, and its sender.
    memset(spec, 0, sizeof *spec);
    spec->type = TCPIP;
    spec->serial_number = sLittleEndian32(reply + 4);
    spec->router_serial_number = spec->serial_number;
    spec->module_address = reply[1];
    spec->router_address = reply[1];
    spec->model = reply[12];
    spec->ip_address = sourceAddress;
    spec->ip_port = static_cast<uint32_t>(reply[2]) | static_cast<uint32_t>(reply[3]) << 8;
    return aErrNone;
}

uint8_t aDiscovery_EnumerateTCPIPModulesWithin(aDiscoveryModuleFoundProc callback, void* context,
                                               uint32_t replyWaitMs, uint32_t maxWaitMs)
{
    if (!callback)
        return 0;
    int listener = sTCPIPSetupListener();
    if (listener < 0)
        return 0;
    uint8_t count = 0;
    if (sTCPIPMultiCast() > 0) {
        const uint64_t start = aTime_GetMSTicks();
        const uint64_t end = start + maxWaitMs;
        uint64_t until = start + replyWaitMs;
        bool more = true;
        while (more && sTCPIPAwaitDatagram(listener, until < end ? until : end)) {
            // One byte more than a reply, so that longer datagrams show.
            uint8_t reply[aDISCOVERY_TCPIP_DATAGRAM_SIZE + 1];
            sockaddr_in source{};
            socklen_t sourceSize = sizeof source;
            ssize_t n = recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &sourceSize);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                break;
            }
            // Datagrams of any other size, or without an IPv4 sender, are
            // not replies: they are dropped and do not prolong the wait.
            if (sourceSize < sizeof source || source.sin_family != AF_INET)
                continue;
            linkSpec spec;
            if (aDiscovery_DecodeTCPIPReply(reply, static_cast<size_t>(n), source.sin_addr.s_addr, &spec) !=
                aErrNone)
                continue;
            until = aTime_GetMSTicks() + replyWaitMs;
            bool counted = false;
            more = callback(&spec, &counted, context);
            if (counted)
                count++;
        }
    }
    close(listener);
    return count;
}

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* context,
                                         uint32_t /*networkInterface*/)
{
    return aDiscovery_EnumerateTCPIPModulesWithin(callback, context, aDISCOVERY_TCPIP_REPLY_WAIT_MS,
                                                  aDISCOVERY_TCPIP_MAX_WAIT_MS);
}

int aDiscovery_GetIPv4Interfaces(uint32_t* list, int capacity)
{
    if (!list || capacity <= 0)
        return 0;
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces)
        return 0;
    int stored = 0;
    for (const char* name = ziflist_first(interfaces); name && stored < capacity; name = ziflist_next(interfaces)) {
        const char* text = ziflist_address(interfaces);
        if (!text)
            break;
        in_addr address;
        if (inet_pton(AF_INET, text, &address) == 1)
            list[stored++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return stored;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int size)
{
    if (!buffer || size < INET_ADDRSTRLEN)
        return 0;
    memset(buffer, 0, static_cast<size_t>(size));
    in_addr in;
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) {
        memset(buffer, 0, static_cast<size_t>(size));
        return 0;
    }
    return static_cast<int>(strlen(buffer));
}
