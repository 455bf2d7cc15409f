/*
 * Drives a serial port for the i.MX boot ROM link. init opens the port and sets it up as a raw,
 * non-blocking 115200-baud 8-bit line. writeData sends a packet without its first byte, readData
 * collects what the chip has answered, and getDataFromBuffer takes a 32-bit word out of that
 * answer. All of them share the descriptor in the private part, and writes and reads do nothing
 * until init succeeds.
 */
#include "Serial_SDPLoader.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Log.h"

unsigned Serial_SDPLoader::s_settleMs = 1000;
unsigned Serial_SDPLoader::s_stallLimitMs = 2000;

namespace {
// A peer that never stops talking must not keep a read going for ever.
constexpr size_t kMaxReplyBytes = 64 * 1024;
}  // namespace

class PrivateSerial_SDPLoader {
public:
    int fd = -1;  // any descriptor from 0 up is an open port (0 when standard input was closed)
    const char* path = nullptr;
    struct termios settings {};
};

Serial_SDPLoader::Serial_SDPLoader(const char* portPath) : d(new PrivateSerial_SDPLoader)
{
    d->path = portPath;
}

Serial_SDPLoader::~Serial_SDPLoader()
{
    if (d->fd >= 0) {
        tcflush(d->fd, TCIOFLUSH);
        close(d->fd);
        d->fd = -1;
    }
}

bool Serial_SDPLoader::init()
{
    if (d->path == nullptr) return false;
    // Calling init again drops the old descriptor and opens the port from scratch.
    if (d->fd >= 0) {
        close(d->fd);
        d->fd = -1;
    }
    // O_NONBLOCK makes write and read return at once, and writeData and readData do their own
    // waiting on top of that.
    int fd = open(d->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Log::log(DEBUG_iMXSerial, "Error: cannot open %s\n", d->path);
        return false;
    }
    if (!isatty(fd)) {
        Log::log(DEBUG_iMXSerial, "Error: %s is not a terminal\n", d->path);
        close(fd);
        return false;
    }
    struct termios& t = d->settings;
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return false;
    }
    // The flags are then set outright: no input or output translation, no echo, 8 data bits,
    // receiver on and modem lines ignored.
    cfmakeraw(&t);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    // With VMIN and VTIME at 0, a read returns whatever is buffered, possibly nothing, without
    // waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    d->fd = fd;
    // The flush after the settle time throws away anything the line produced while the adapter
    // came up.
    std::this_thread::sleep_for(std::chrono::milliseconds(s_settleMs));
    tcflush(fd, TCIOFLUSH);
    return true;
}

ssize_t Serial_SDPLoader::writeData(std::vector<uint8_t> packet)
{
    // An empty packet returns 0, a closed port -1, and a packet holding only its first byte
    // returns 0 with nothing written.
    if (d->fd < 0 || packet.size() < 2) return packet.empty() ? 0 : (d->fd < 0 ? -1 : 0);
    const uint8_t* p = packet.data() + 1;  // the report id is never sent
    size_t left = packet.size() - 1;
    size_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (left > 0) {
        ssize_t n = write(d->fd, p + sent, left);
        if (n > 0) {
            sent += size_t(n);
            left -= size_t(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        // A retryable errno or a zero-byte write counts as no progress, and only the stall limit
        // ends it, timed from the last byte accepted.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Log::log(DEBUG_iMXSerial, "Error: write to %s failed (errno %d)\n", d->path, errno);
            return -1;
        }
        if (std::chrono::steady_clock::now() - lastProgress > std::chrono::milliseconds(s_stallLimitMs)) {
            Log::log(DEBUG_iMXSerial, "Error: %s accepts no data\n", d->path);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ssize_t(sent);
}

ssize_t Serial_SDPLoader::readData(std::vector<uint8_t>& reply, unsigned timeoutMs)
{
    if (d->fd < 0) return 0;
    if (timeoutMs > 0) {
        // What was written may still sit in the driver's buffer; the time
        // for the answer starts once it has left.
        tcdrain(d->fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    }
    ssize_t count = 0;
    // Reads byte by byte until nothing more is buffered or the cap is hit, appending to reply;
    // with timeoutMs 0 only bytes that have already arrived are taken.
    while (size_t(count) < kMaxReplyBytes) {
        uint8_t b;
        ssize_t n = read(d->fd, &b, 1);
        if (n == 1) {
            reply.push_back(b);
            ++count;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned offset, uint32_t& word)
{
    // Bytes offset+4 to offset+7 are joined little-endian and ORed into word, so the caller starts
    // it at 0; with offset 0 the reply needs at least 8 bytes.
    if (offset > 15 || reply.size() < (size_t(offset) + 2) * 4) return false;
    word |= uint32_t(reply[offset + 4]) | uint32_t(reply[offset + 5]) << 8 | uint32_t(reply[offset + 6]) << 16 |
            uint32_t(reply[offset + 7]) << 24;
    return true;
}
