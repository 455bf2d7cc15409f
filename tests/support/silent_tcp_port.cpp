/*
 * Builds a listening TCP port whose backlog of 0 is filled by one non-blocking loopback connection
 * that is never accepted, so later connects get no answer. Any setup failure is stored in error_
 * rather than thrown, and the destructor closes whichever of the two sockets was opened.
 */
#include "silent_tcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SilentTcpPort::SilentTcpPort()
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t size = sizeof address;
    // Binding to port 0 lets the system pick a free port, and getsockname then reads it back into
    // address, which is why size is passed in and out.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 0) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error_ = std::string("cannot listen: ") + strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
    // One connection, never accepted, fills a backlog of 0.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(port_);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (filler_ < 0 ||
        (connect(filler_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 && errno != EINPROGRESS)) {
        error_ = std::string("cannot fill the backlog: ") + strerror(errno);
        return;
    }
    pollfd p = {filler_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // Waits up to 2 s for the connect to finish, then reads SO_ERROR. A time-out or a pending
    // error both leave ok() false.
    if (poll(&p, 1, 2000) != 1 || getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        error_ = "the connection that fills the backlog was not established";
}

SilentTcpPort::~SilentTcpPort()
{
    if (filler_ >= 0)
        close(filler_);
    if (listener_ >= 0)
        close(listener_);
}
