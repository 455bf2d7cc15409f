// Ready-made device models for the virtual USB bus.
#include "usb_models.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ztsim {

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) >> 24) == 127;
}

TcpBridgeModel::TcpBridgeModel(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
    // A non-blocking eventfd whose only job is to wake run() out of poll() when there are new OUT
    // bytes or a stop request.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcpBridgeModel::~TcpBridgeModel() {
    stopThread();
    if (wake_ >= 0) close(wake_);
}

void TcpBridgeModel::onPlug() {
    // Ends any bridge left from an earlier plug before connecting again; on a non-loopback host or
    // a failed connect, fd_ stays -1 and onOut() drops the bytes.
    stopThread();
    if (!isLoopbackHost(host_)) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &sa.sin_addr);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void TcpBridgeModel::onUnplug() { stopThread(); }

void TcpBridgeModel::stopThread() {
    // stop_ is set before the wake-up write so that run() sees it as soon as poll() returns,
    // instead of after the one-second timeout.
    stop_ = true;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // Joins before closing the socket so that run() never polls or sends on a closed descriptor.
    if (thread_.joinable()) thread_.join();
    int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
    std::lock_guard<std::mutex> g(outLock_);
    out_.clear();
}

void TcpBridgeModel::onOut(const uint8_t* data, size_t len) {
    // Bytes are only queued here; the socket write happens on the bridge thread, so the bus worker
    // thread never blocks on the network.
    if (fd_.load() < 0) return;  // no peer: the bytes go nowhere, as on a dead wire
    {
        std::lock_guard<std::mutex> g(outLock_);
        out_.insert(out_.end(), data, data + len);
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void TcpBridgeModel::run() {
    int fd = fd_.load();
    bool closedByPeer = false;
    while (!stop_.load()) {
        bool haveOut;
        {
            std::lock_guard<std::mutex> g(outLock_);
            haveOut = !out_.empty();
        }
        // POLLOUT is asked for only while bytes are queued, so an idle writable socket does not
        // make poll() return at once on every turn.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, static_cast<short>(POLLIN | (haveOut ? POLLOUT : 0)), 0}};
        if (poll(fds, 2, 1000) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                send(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closedByPeer = true;
                break;
            }
        }
        if (fds[1].revents & POLLOUT) {
            std::lock_guard<std::mutex> g(outLock_);
            ssize_t n = ::send(fd, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // A partial send removes only the bytes the kernel took; the rest wait for the next
            // POLLOUT.
            if (n > 0) out_.erase(out_.begin(), out_.begin() + n);
        }
    }
    // The callback runs only when the peer closed or the socket failed, not when stopThread()
    // ended the loop.
    if (closedByPeer && onPeerClosed_) onPeerClosed_();
}

}  // namespace ztsim
