/*
 * Runs the virtual module over a TCP socket or a pseudo-terminal. Both transports share
 * ModuleTransport's Pump and WaitMs. Each loop pass takes lock_, ticks vm_, writes its pending
 * output and works out the poll timeout from vm_'s next wake. It then polls without the lock on
 * the stop pipe and the host's descriptor, and feeds the bytes it reads to vm_.Receive. A change
 * in vm_.drops() means the link went down. TCP then resets the connection and, while the link is
 * not wanted, keeps the port bound but not listening. The pty only tells vm_ that the host is
 * gone.
 */
#include "module_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ztmod {

// ---- stop pipe ----

StopPipe::StopPipe()
{
    // The pipe is non-blocking so Trigger can never block. If pipe2 fails, both ends are -1 and
    // Trigger does nothing.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        fds_[0] = fds_[1] = -1;
}

StopPipe::~StopPipe()
{
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

// One byte is enough: the Run loops return on any event on the read end and never read from it.
void StopPipe::Trigger() const
{
    char c = 1;
    if (fds_[1] >= 0) {
        ssize_t n = write(fds_[1], &c, 1);
        (void)n;
    }
}

// ---- shared ----

namespace {

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. When fd is not a
// socket (the pty master), send fails with ENOTSOCK and write is used instead. Returns false on
// any error other than EINTR or EAGAIN, or when the fd stays unwritable for a second.
bool sWriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0)
                return false;  // the host reads nothing for a second: give up on it
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// Returns false only when a write fails. With no connection (fd < 0) the output is still taken
// from vm_ but not sent.
bool ModuleTransport::Pump(int fd, Clock::time_point now)
{
    vm_.Tick(now);
    std::vector<uint8_t> out = vm_.TakeOutput(now);
    vm_.Tick(now);  // a drop waiting for these answers can happen now
    if (out.empty() || fd < 0)
        return true;
    return sWriteAll(fd, out);
}

// Rounds up so poll does not wake just before the deadline, and clamps to 0..cap_ms. For example,
// a wake 2.3 ms ahead gives 3. When nothing is scheduled, the result is cap_ms.
int ModuleTransport::WaitMs(Clock::time_point now, int cap_ms) const
{
    Clock::time_point wake = vm_.NextWake(now);
    if (wake == Clock::time_point::max())
        return cap_ms;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    if (ms < 0)
        ms = 0;
    return ms < cap_ms ? int(ms) : cap_ms;
}

// ---- TCP ----

TcpModuleServer::~TcpModuleServer()
{
    if (conn_fd_ >= 0)
        close(conn_fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (reserve_fd_ >= 0)
        close(reserve_fd_);
}

// Accepts only a dotted IPv4 address. Port 0 lets the kernel pick, and BoundSocket then records
// the chosen port in port_.
std::string TcpModuleServer::Listen(int port, const std::string& address)
{
    port_ = port;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        return "bad listening address '" + address + "'";
    address_ = a.s_addr;
    if (!Reopen())
        return "cannot listen on " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    return "";
}

// Returns -1 on failure, with errno from the failed call kept across close.
int TcpModuleServer::BoundSocket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address_;
    a.sin_port = htons(uint16_t(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    socklen_t len = sizeof a;
    // After binding port 0, port_ becomes the kernel's choice, so a later rebind in StopListening
    // and Reopen reuses that same port.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return fd;
}

bool TcpModuleServer::Reopen()
{
    // While the module was down the port stayed bound (so that connections
    // are refused and no client can be handed it as its own port); listen
    // on that socket again.
    int fd = reserve_fd_ >= 0 ? reserve_fd_ : BoundSocket();
    // Ownership of a reserved socket passes to fd. If listen fails it is closed, and the next
    // retry binds a fresh socket.
    reserve_fd_ = -1;
    if (fd < 0)
        return false;
    if (listen(fd, 8) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    listen_fd_ = fd;
    return true;
}

// The rebound socket holds the port without listening, so connection attempts are refused rather
// than sent elsewhere.
void TcpModuleServer::StopListening()
{
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
    if (reserve_fd_ < 0)
        reserve_fd_ = BoundSocket();
}

void TcpModuleServer::Drop(Clock::time_point now, const char* why)
{
    if (conn_fd_ < 0)
        return;
    // Reset, not an orderly close: the host's next read fails at once, as it
    // would when a module disappears.
    struct linger lg {1, 0};
    setsockopt(conn_fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(conn_fd_);
    conn_fd_ = -1;
    vm_.Note(now, std::string("tcp: connection reset (") + why + ")");
    // Drop does nothing when there is no connection, so callers may use it unconditionally.
    vm_.HostGone(now);
}

void TcpModuleServer::Run(int stop_fd)
{
    uint64_t drops_seen = vm_.drops();
    Clock::time_point retry_listen{};
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> hold(lock_);
            Clock::time_point now = Clock::now();
            // Either a new drop or the link no longer being wanted resets any connection. The drop
            // count is brought up to date so each drop is handled once.
            if (vm_.drops() != drops_seen || !vm_.LinkWanted(now)) {
                drops_seen = vm_.drops();
                // Refuse first, then reset: a host that reconnects the moment
                // it sees the reset must find the port closed.
                if (listen_fd_ >= 0 && !vm_.LinkWanted(now)) {
                    StopListening();
                    vm_.Note(now, "tcp: refusing connections while the module is down");
                }
                Drop(now, "module link down");
            }
            // A failed Reopen is retried no sooner than 100 ms later. The poll timeout below is
            // capped to match, so the retry is not delayed by a long wait.
            if (listen_fd_ < 0 && vm_.LinkWanted(now) && now >= retry_listen) {
                if (Reopen())
                    vm_.Note(now, "tcp: listening again on port " + std::to_string(port_));
                else
                    retry_listen = now + std::chrono::milliseconds(100);
            }
            if (!Pump(conn_fd_, now))
                Drop(now, "write failed");
            timeout = WaitMs(now, 1000);
            if (listen_fd_ < 0 && vm_.LinkWanted(now))
                timeout = std::min(timeout, 100);
        }
        // lock_ is released while polling, and taken again only to handle what poll reported.
        struct pollfd p[3];
        int n = 0;
        p[n++] = {stop_fd, POLLIN, 0};
        int li = -1, ci = -1;
        if (listen_fd_ >= 0) {
            li = n;
            p[n++] = {listen_fd_, POLLIN, 0};
        }
        if (conn_fd_ >= 0) {
            ci = n;
            p[n++] = {conn_fd_, POLLIN, 0};
        }
        int r = poll(p, nfds_t(n), timeout);
        if (r < 0 && errno != EINTR)
            return;
        // Any event on the stop descriptor ends Run, as does a poll error other than EINTR.
        if (p[0].revents)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        Clock::time_point now = Clock::now();
        if (li >= 0 && (p[li].revents & POLLIN)) {
            // A new connection replaces the current one, which gets a reset. A connection arriving
            // while the link is not wanted is closed at once. TCP_NODELAY sends small answers
            // without delay.
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (!vm_.LinkWanted(now)) {
                    close(fd);
                } else {
                    Drop(now, "a new connection replaces it");
                    int on = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    conn_fd_ = fd;
                    vm_.HostConnected(now);
                }
            }
        }
        // conn_fd_ is checked again because Drop may have closed it earlier in this pass. POLLHUP
        // and POLLERR also lead to recv, which then returns 0 or an error and ends the connection.
        if (ci >= 0 && conn_fd_ >= 0 && (p[ci].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            ssize_t got = recv(conn_fd_, buf, sizeof buf, 0);
            if (got > 0) {
                vm_.Receive(buf, size_t(got), now);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(conn_fd_);
                conn_fd_ = -1;
                vm_.Note(now, "tcp: host closed the connection");
                vm_.HostGone(now);
            }
        }
    }
}

// ---- pty ----

PtyModule::~PtyModule()
{
    PtyPort_Close(&port_);
}

// Each failure kind is turned into a message with errno. kOpen names the device path found in
// port_.
std::string PtyModule::Open(const std::string& link)
{
    PtyOptions options;
    options.link = link;
    switch (PtyPort_Open(options, &port_)) {
    case PtyFailure::kNone: return "";
    case PtyFailure::kCreate: return std::string("cannot make a pseudo-terminal: ") + strerror(errno);
    case PtyFailure::kName: return std::string("cannot name the pseudo-terminal: ") + strerror(errno);
    case PtyFailure::kOpen: return std::string("cannot open ") + port_.path + ": " + strerror(errno);
    case PtyFailure::kLink: return "cannot make the link " + link + ": " + strerror(errno);
    }
    return "";
}

// A pty has no connection to reset. A drop only makes vm_ treat the host as gone. A failed write
// is ignored here and does not close the pty.
void PtyModule::Run(int stop_fd)
{
    uint64_t drops_seen = vm_.drops();
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> hold(lock_);
            Clock::time_point now = Clock::now();
            if (vm_.drops() != drops_seen) {
                drops_seen = vm_.drops();
                vm_.HostGone(now);  // heard again from the next bytes after the module is back
            }
            Pump(port_.master, now);
            timeout = WaitMs(now, 1000);
        }
        struct pollfd p[2] = {{stop_fd, POLLIN, 0}, {port_.master, POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR)
            return;
        if (p[0].revents)
            return;
        if (p[1].revents & POLLIN) {
            uint8_t buf[4096];
            ssize_t got = read(port_.master, buf, sizeof buf);
            if (got > 0) {
                std::lock_guard<std::mutex> hold(lock_);
                vm_.Receive(buf, size_t(got), Clock::now());
            }
        } else if (p[1].revents & (POLLHUP | POLLERR)) {
            // Cannot happen while we hold the slave open; do not spin if it does.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace ztmod
