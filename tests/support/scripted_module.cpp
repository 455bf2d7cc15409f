/*
 * Plays a module inside the test process. A worker thread either accepts loopback TCP connections
 * one at a time or reads the master side of a pseudo-terminal, parses the byte stream into
 * address, length, data packets, records each one and answers it. Identify requests get an empty
 * frame from the module's address when enabled, and force-route packets are only recorded. Every
 * other packet goes to the test's script, whose non-empty result is written back as is. lock_
 * guards the script, flags and record that tests read, writeLock_ guards ioFd_ and writes, and the
 * wake pipe tells the thread to stop.
 */
#include "scripted_module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
const uint8_t kIdentifyAddress = 0xAD;
const uint8_t kForceRouteAddress = 0xAF;
}  // namespace

// E.g. Frame(2, {7, 8}) gives 02 02 07 08.
std::vector<uint8_t> Frame(uint8_t address, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> bytes = {address, static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

ScriptedModule::ScriptedModule(Transport transport, uint8_t address) : transport_(transport), address_(address)
{
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (transport == Transport::kTcp) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // sin_port is still 0, so bind lets the kernel choose a free port, which getsockname then
        // reads back into port_.
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listenFd_, 4) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen on loopback");
        port_ = ntohs(addr.sin_port);
    } else {
        ioFd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ioFd_ < 0 || grantpt(ioFd_) != 0 || unlockpt(ioFd_) != 0)
            throw std::runtime_error("pseudo-terminal");
        // The host opens ptyPath_; the object itself holds one slave descriptor until destruction.
        ptyPath_ = ptsname(ioFd_);
        slaveFd_ = open(ptyPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        tcgetattr(ioFd_, &raw);
        // Raw mode on the pair passes bytes through unchanged, with no echo or line editing.
        cfmakeraw(&raw);
        tcsetattr(ioFd_, TCSANOW, &raw);
    }
    // The thread starts last, once every descriptor that run() polls is set up.
    thread_ = std::thread([this] { run(); });
}

ScriptedModule::~ScriptedModule()
{
    const char stop = 1;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    for (int fd : {listenFd_, ioFd_, slaveFd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void ScriptedModule::setScript(Script script)
{
    std::lock_guard<std::mutex> guard(lock_);
    // handleBytes copies the script under lock_ for each packet, so it can be replaced while the
    // thread runs.
    script_ = std::move(script);
}

void ScriptedModule::answerIdentify(bool on)
{
    std::lock_guard<std::mutex> guard(lock_);
    answerIdentify_ = on;
}

void ScriptedModule::writeAll(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(writeLock_);
    size_t done = 0;
    while (ioFd_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(ioFd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void ScriptedModule::send(const std::vector<uint8_t>& bytes)
{
    writeAll(bytes);
}

std::vector<PeerPacket> ScriptedModule::received() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // A copy, so the caller can look at it without holding the lock.
    return received_;
}

std::vector<PeerPacket> ScriptedModule::moduleTraffic() const
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<PeerPacket> traffic;
    for (const PeerPacket& packet : received_)
        if (packet.address != kIdentifyAddress && packet.address != kForceRouteAddress)
            traffic.push_back(packet);
    return traffic;
}

size_t ScriptedModule::identifyRequests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const PeerPacket& packet : received_)
        n += packet.address == kIdentifyAddress && packet.data.empty();
    return n;
}

void ScriptedModule::clearReceived()
{
    std::lock_guard<std::mutex> guard(lock_);
    received_.clear();
}

bool ScriptedModule::waitForModuleTraffic(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(lock_);
    // Rechecked on every notify from handleBytes until the timeout; true once n module packets
    // have arrived, and at once when n is 0.
    return changed_.wait_for(guard, timeout, [&] {
        size_t count = 0;
        for (const PeerPacket& packet : received_)
            count += packet.address != kIdentifyAddress && packet.address != kForceRouteAddress;
        return count >= n;
    });
}

int ScriptedModule::connections() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Counts accepted TCP connections; a pty module leaves it unchanged.
    return connections_;
}

void ScriptedModule::handleBytes(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        const uint8_t byte = bytes[i];
        // need_ holds the parser state: -2 waits for an address byte, -1 for a length byte, and a
        // value above 0 counts data bytes still due. E.g. 02 03 03 49 20: address 2, length 3,
        // then three data bytes bring need_ to 0.
        if (need_ == -2) {
            pending_ = PeerPacket{byte, {}};
            need_ = -1;
            continue;
        }
        if (need_ == -1) {
            need_ = byte;
        } else {
            pending_.data.push_back(byte);
            need_--;
        }
        // Checked after both branches so a zero length byte finishes a packet with no data at
        // once.
        if (need_ != 0)
            continue;
        need_ = -2;
        // The script and flag are copied under lock_ and used after it is released, so a script
        // may call received() or other locked getters without deadlocking.
        Script script;
        bool identify;
        {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(pending_);
            script = script_;
            identify = answerIdentify_;
        }
        // Notified after the packet is recorded, waking waitForModuleTraffic.
        changed_.notify_all();
        if (pending_.address == kIdentifyAddress && pending_.data.empty()) {
            if (identify)
                writeAll(Frame(address_, {}));
        } else if (pending_.address != kForceRouteAddress && script) {
            const std::vector<uint8_t> reply = script(pending_);
            // An empty reply sends nothing; a non-empty one is written as given, so scripts frame
            // it themselves, e.g. with Frame.
            if (!reply.empty())
                writeAll(reply);
        }
    }
}

void ScriptedModule::run()
{
    uint8_t buffer[512];
    for (;;) {
        // Polls the listener only while no connection is open; while one is open, new connections
        // wait in the backlog.
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {ioFd_ >= 0 ? ioFd_ : listenFd_, POLLIN, 0}};
        // No timeout: the thread sleeps until data, a connection or the wake pipe arrives.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is checked first, so stopping wins over pending input.
        if (fds[0].revents)
            return;
        if (!fds[1].revents)
            continue;
        if (ioFd_ < 0) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            {
                // ioFd_ changes under writeLock_ because writeAll, called from test threads, reads
                // it.
                std::lock_guard<std::mutex> guard(writeLock_);
                ioFd_ = fd;
            }
            std::lock_guard<std::mutex> guard(lock_);
            connections_++;
            // A new connection starts the parser afresh, so a packet cut off by the old connection
            // is dropped.
            need_ = -2;
            continue;
        }
        const ssize_t n = read(ioFd_, buffer, sizeof(buffer));
        if (n > 0) {
            handleBytes(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // The sleep keeps a pty read that keeps failing from spinning the loop.
            if (transport_ == Transport::kPty) {
                usleep(10000);  // the host closed the terminal; wait for the next open
                continue;
            }
            std::lock_guard<std::mutex> guard(writeLock_);
            close(ioFd_);
            // Until the next accept, writes from send() find ioFd_ at -1 and are dropped.
            ioFd_ = -1;  // wait for the next connection
        }
    }
}
