#include "raw_packet_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

std::string RawPacketText(const RawPacket& p)
{
    char cell[8];
    snprintf(cell, sizeof cell, "%02X [%zu]", p.address, p.data.size());
    std::string text = cell;
    // Each data byte adds a space and two hex digits after the address and length.
    for (uint8_t b : p.data) {
        snprintf(cell, sizeof cell, " %02X", b);
        text += cell;
    }
    return text;
}

int RawConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    // TCP_NODELAY makes each small packet go out at once instead of waiting to be merged with
    // later writes.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int RawOpenSerial(const std::string& path)
{
    // Non-blocking, with VMIN and VTIME set to 0 below, so reads return at once and Fill's poll
    // does the waiting.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios t {};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

RawPacketIO::~RawPacketIO()
{
    // Only a descriptor handed over with own set is closed.
    if (own_ && fd_ >= 0)
        close(fd_);
}

bool RawPacketIO::SendBytes(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; on a pty,
        // send fails with ENOTSOCK and write is used instead.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p {fd_, POLLOUT, 0};
            // A full non-blocking descriptor waits up to 100 ms for room, then the rest is
            // retried; any other error or a zero-byte write gives false.
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

bool RawPacketIO::Send(uint8_t address, const std::vector<uint8_t>& data)
{
    // The length goes in one byte after the address: Send(2, {03, 49, 20}) writes 02 03 03 49 20.
    std::vector<uint8_t> bytes{address, uint8_t(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return SendBytes(bytes);
}

bool RawPacketIO::Fill(std::chrono::steady_clock::time_point deadline)
{
    if (closed_)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
        left = std::chrono::milliseconds(0);
    struct pollfd p {fd_, POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r <= 0)
        return false;
    uint8_t buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
        buffer_.insert(buffer_.end(), buf, buf + n);
        return true;
    }
    // End of stream or a real read error marks the link closed; EAGAIN and EINTR only return
    // false.
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
        closed_ = true;
    return false;
}

std::optional<RawPacket> RawPacketIO::Read(std::chrono::milliseconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Takes every complete packet already buffered before reading more, so packets that
        // arrived before a close or the deadline are still returned.
        while (buffer_.size() >= 2 && buffer_.size() >= size_t(buffer_[1]) + 2) {
            RawPacket p;
            p.address = buffer_[0];
            p.data.assign(buffer_.begin() + 2, buffer_.begin() + 2 + buffer_[1]);
            buffer_.erase(buffer_.begin(), buffer_.begin() + 2 + buffer_[1]);
            if (p.data.size() == 2 && p.data[0] == 0x00 && !keep_heartbeats) {
                ++heartbeats_seen;
                if (answer_heartbeats)
                    Send(p.address, {0x00, uint8_t(p.data[1] + 2)});
                continue;
            }
            return p;
        }
        if (closed_ || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        Fill(deadline);
    }
}

std::vector<uint8_t> RawPacketIO::ReadBytes(std::chrono::milliseconds wait, size_t max)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (buffer_.size() < max && std::chrono::steady_clock::now() < deadline)
        if (!Fill(deadline) && closed_)
            break;
    size_t n = std::min(max, buffer_.size());
    // Bytes beyond max stay buffered for later Read or ReadBytes calls.
    std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + long(n));
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(n));
    return out;
}

std::optional<RawPacket> RawPacketIO::Ask(uint8_t address, const std::vector<uint8_t>& data,
                                         std::chrono::milliseconds wait)
{
    // No reply is awaited when the send fails.
    if (!Send(address, data))
        return std::nullopt;
    return Read(wait);
}

bool RawPacketIO::Closed(std::chrono::milliseconds wait)
{
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < deadline)
        Fill(deadline);
    return closed_;
}
