// The host side of a module link at the byte level, for tests of stand-ins:
// writes packets (address, length, data) to a descriptor and reads them
// back, without the tool's link engine. Works on a TCP socket and on a
// serial port (a pty slave).
//
//   RawPacketIO io(fd);
//   io.Send(0x02, {0x03, 0x49, 0x20});
//   std::optional<RawPacket> reply = io.Read(std::chrono::milliseconds(1000));
#ifndef ZT_TEST_RAW_PACKET_IO_H
#define ZT_TEST_RAW_PACKET_IO_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct RawPacket {
    uint8_t address = 0;
    std::vector<uint8_t> data;
    bool operator==(const RawPacket&) const = default;
};
std::string RawPacketText(const RawPacket& p);  // "02 [3] 03 09 00"

// A TCP connection to 127.0.0.1:port; -1 when refused.
int RawConnect(int port);
// Opens a serial device (pty slave) raw, 8 data bits, no echo; -1 on failure.
int RawOpenSerial(const std::string& path);

class RawPacketIO {
public:
    // Does not own fd unless told so.
    explicit RawPacketIO(int fd, bool own = false) : fd_(fd), own_(own) {}
    ~RawPacketIO();
    RawPacketIO(const RawPacketIO&) = delete;
    RawPacketIO& operator=(const RawPacketIO&) = delete;

    bool SendBytes(const std::vector<uint8_t>& bytes);
    bool Send(uint8_t address, const std::vector<uint8_t>& data);
    // The next packet within the wait. Heartbeats (length 2, first byte 0)
    // are answered and skipped unless keep_heartbeats is set.
    std::optional<RawPacket> Read(std::chrono::milliseconds wait);
    // Raw bytes that arrive within the wait (at most max).
    std::vector<uint8_t> ReadBytes(std::chrono::milliseconds wait, size_t max);
    // Send and read one reply.
    std::optional<RawPacket> Ask(uint8_t address, const std::vector<uint8_t>& data,
                                 std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
    // True when the peer closed or reset the connection (a read returned 0
    // or failed) within the wait.
    bool Closed(std::chrono::milliseconds wait);

    bool keep_heartbeats = false;
    bool answer_heartbeats = true;
    int heartbeats_seen = 0;
    int fd() const { return fd_; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);
    int fd_;
    bool own_;
    bool closed_ = false;
    std::vector<uint8_t> buffer_;
};

#endif
