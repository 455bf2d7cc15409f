#include "tcp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

// Clamped to 0 so a passed deadline makes poll return at once instead of blocking forever on a
// negative time-out.
int MillisLeft(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Returns -1 on any failure, closing the socket if one was made; otherwise *bound holds the real
// port, which differs from port when port is 0.
int BindLoopback(uint16_t port, int receiveBuffer, uint16_t* bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    // Lets Listen take the same port again right after StopListening, even while old connections
    // on it are still winding down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace

TcpPeer::TcpPeer()
{
    if (!Listen())
        throw std::runtime_error("TcpPeer: cannot listen on loopback");
}

TcpPeer::~TcpPeer()
{
    Close();
    StopListening();
}

uint32_t TcpPeer::LoopbackAddress()
{
    return htonl(INADDR_LOOPBACK);
}

uint16_t TcpPeer::ClosedPort()
{
    uint16_t port = 0;
    int fd = BindLoopback(0, 0, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Does nothing when already listening. Otherwise it reuses port_, so after StopListening the same
// port is bound again; on the first call port_ is 0 and a free port is chosen.
bool TcpPeer::Listen()
{
    if (listener_ >= 0)
        return true;
    uint16_t bound = 0;
    listener_ = BindLoopback(port_, receiveBuffer_, &bound);
    if (listener_ < 0)
        return false;
    if (listen(listener_, 8) != 0) {
        close(listener_);
        listener_ = -1;
        return false;
    }
    port_ = bound;
    return true;
}

void TcpPeer::StopListening()
{
    if (listener_ >= 0)
        close(listener_);
    listener_ = -1;
}

// Also applied to the current listener at once, so the size reaches connections accepted later
// without listening again.
void TcpPeer::SetReceiveBuffer(int bytes)
{
    receiveBuffer_ = bytes;
    if (listener_ >= 0)
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// False at once when not listening; otherwise true only if poll reports the listener readable
// within timeoutMS.
bool TcpPeer::Pending(int timeoutMS)
{
    if (listener_ < 0)
        return false;
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, timeoutMS) == 1;
}

bool TcpPeer::Accept(int timeoutMS)
{
    if (!Pending(timeoutMS))
        return false;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // The previous connection is closed only after a new one was accepted, so a failed Accept
    // leaves it in place.
    Close();
    conn_ = fd;
    return true;
}

std::string TcpPeer::Read(size_t count, int timeoutMS)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (conn_ >= 0 && out.size() < count) {
        pollfd p{conn_, POLLIN, 0};
        if (poll(&p, 1, MillisLeft(deadline)) != 1)
            break;
        char buffer[65536];
        // Asks for at most what is still missing, capped at the 64 KiB stack buffer. With
        // ReadAvailable's SIZE_MAX, every read may fill the whole buffer.
        size_t want = count - out.size() < sizeof buffer ? count - out.size() : sizeof buffer;
        ssize_t n = read(conn_, buffer, want);
        // 0 is the peer's orderly close and a negative value an error; either ends the loop with
        // what came so far.
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::string TcpPeer::ReadAvailable(int timeoutMS)
{
    // A count of SIZE_MAX is never reached, so only the time-out, a close or an error ends the
    // read.
    return Read(SIZE_MAX, timeoutMS);
}

bool TcpPeer::Write(const std::string& bytes)
{
    if (conn_ < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void TcpPeer::Close()
{
    if (conn_ >= 0)
        close(conn_);
    conn_ = -1;
}

void TcpPeer::Reset()
{
    if (conn_ < 0)
        return;
    // Linger on with a zero time-out makes close drop unsent data and send RST instead of FIN.
    linger discard{1, 0};
    setsockopt(conn_, SOL_SOCKET, SO_LINGER, &discard, sizeof discard);
    Close();
}
