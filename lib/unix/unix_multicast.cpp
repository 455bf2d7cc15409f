// IPv4 multicast UDP sockets for link-sharing discovery.
#include "unix_multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "unix_time.h"

namespace {

// Resolves a numeric host and port into a UDP address list that the caller owns and frees with
// freeaddrinfo; null when getaddrinfo fails. With passive set and a null host, the result is the
// wildcard address.
addrinfo* sResolve(const char* host, const char* port, int family, bool passive)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // Numbers only: an endpoint never waits for a name service.
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : AI_NUMERICHOST);
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        return nullptr;
    return found;
}

// The IPv4 options of step 4: group joined on the interface, sending
// interface, hop limit 1, receive time-out, loop-back on.
bool sSetOptions(int fd, const in_addr& group, const in_addr& iface, int receiveTimeoutMs)
{
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = iface;
    const unsigned char hops = 1;
    const unsigned char loop = 1;
    // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}, and 0 gives a
    // zero timeval, which SO_RCVTIMEO takes as no time-out.
    timeval timeout{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

}  // namespace

bool aMulticastSocket_Open(aMulticastSocket* s, const char* group, const char* iface, const char* port,
                           bool sender, int receiveTimeoutMs)
{
    if (!s)
        return false;
    // The fields are cleared before any check, so that Close, on every failure path below, frees
    // only what this call resolved.
    s->fd = -1;
    s->group = s->local = s->iface = nullptr;
    if (!group || !iface || !port || receiveTimeoutMs < 0)
        return false;
    s->group = sResolve(group, port, AF_UNSPEC, false);
    // Only IPv4 is joined below; the other addresses are of the group's family.
    const int family = s->group ? s->group->ai_family : AF_UNSPEC;
    // Each resolution runs only if the one before succeeded, so a null iface covers every failure.
    // A sender's local is the interface at port 0; a receiver's is the wildcard at the endpoint's
    // port.
    if (s->group)
        s->local = sender ? sResolve(iface, "0", family, false) : sResolve(nullptr, port, family, true);
    if (s->local)
        s->iface = sResolve(iface, "0", family, false);
    // An IPv6 group resolves but is refused here, since the options set below are IPv4 only.
    if (!s->iface || family != AF_INET) {
        aMulticastSocket_Close(s);
        return false;
    }
    s->fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    const int off = 0;
    bool ok = s->fd >= 0 && setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) == 0;
    if (ok && !sender)
        ok = bind(s->fd, s->local->ai_addr, s->local->ai_addrlen) == 0;
    if (ok)
        ok = sSetOptions(s->fd, reinterpret_cast<const sockaddr_in*>(s->group->ai_addr)->sin_addr,
                         reinterpret_cast<const sockaddr_in*>(s->iface->ai_addr)->sin_addr, receiveTimeoutMs);
    if (!ok) {
        aMulticastSocket_Close(s);
        return false;
    }
    return true;
}

int aMulticastSocket_Send(aMulticastSocket* s, const void* data, size_t length)
{
    if (!s || s->fd < 0 || !s->group || (!data && length))
        return -1;
    ssize_t n;
    // A send interrupted by a signal is repeated, and MSG_NOSIGNAL keeps a failing send from
    // raising SIGPIPE.
    do
        n = sendto(s->fd, data, length, MSG_NOSIGNAL, s->group->ai_addr, s->group->ai_addrlen);
    while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int aMulticastSocket_Receive(aMulticastSocket* s, void* buffer, size_t size, int waitMs)
{
    if (!s || s->fd < 0 || (!buffer && size) || waitMs < 0)
        return -1;
    // The wait is measured here, so that neither a signal nor a stream of
    // datagrams for someone else can stretch it.
    const uint64_t until = aTime_GetMSTicks() + static_cast<uint64_t>(waitMs);
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        pollfd p{s->fd, POLLIN, 0};
        int ready = poll(&p, 1, now >= until ? 0 : static_cast<int>(until - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        // MSG_DONTWAIT keeps recv from blocking when poll reported readiness but no datagram is
        // there; EAGAIN then goes back to poll with the time left.
        ssize_t n = recv(s->fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
}

void aMulticastSocket_Close(aMulticastSocket* s)
{
    if (!s)
        return;
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
    // Each pointer is freed and nulled, so Close on an already closed socket changes nothing.
    for (addrinfo** a : {&s->group, &s->local, &s->iface}) {
        if (*a)
            freeaddrinfo(*a);
        *a = nullptr;
    }
}
