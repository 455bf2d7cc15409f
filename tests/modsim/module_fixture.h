// A virtual module served on a loopback TCP port from a thread of the test,
// and the host side of the upgrade exchange written out byte by byte.
#ifndef ZT_TESTS_MODSIM_MODULE_FIXTURE_H
#define ZT_TESTS_MODSIM_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "module_transport.h"
#include "raw_packet_io.h"
#include "virtual_module.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Short down times keep the drop tests quick; no heartbeats unless asked.
inline ztmod::ModuleConfig QuietConfig()
{
    // Heartbeats are off (0). Each down time is 300 ms, which the router test outlasts with a 350
    // ms sleep.
    ztmod::ModuleConfig c;
    c.behaviour.heartbeat_ms = 0;
    c.behaviour.reboot_down_ms = 300;
    c.behaviour.loader_down_ms = 300;
    c.behaviour.fault_down_ms = 300;
    return c;
}

// Wraps a `VirtualModule` and its TCP server, running the server on its own thread for the
// object's lifetime. `log_lock_` and `log_` are declared before `vm_` so they exist before `vm_`'s
// log callback can run. `server_` is declared after `vm_` because it is built from it.
class TcpModule {
public:
    explicit TcpModule(const ztmod::ModuleConfig& config)
        : vm_(config, [this](const std::string& line) {
              std::lock_guard<std::mutex> hold(log_lock_);
              log_.push_back(line);
          }),
          server_(vm_)
    {
        // `Listen(0)` lets the system choose a free port, which `port()` reports afterwards. A
        // non-empty string is an error, and throwing it fails the test when the object is built.
        std::string error = server_.Listen(0);
        if (!error.empty())
            throw std::runtime_error(error);
        // `Run` serves until `stop_`'s read end becomes readable.
        thread_ = std::thread([this] { server_.Run(stop_.read_fd()); });
    }
    ~TcpModule()
    {
        // `Trigger` must come before `join`; otherwise `join` waits forever for a server that was
        // never told to stop.
        stop_.Trigger();
        thread_.join();
    }
    int port() const { return server_.port(); }
    // Returns null when the connection fails, so callers check it before use.
    std::unique_ptr<RawPacketIO> Connect()
    {
        // Each call makes a new connection, so one module can serve successive hosts.
        int fd = RawConnect(port());
        if (fd < 0)
            return nullptr;
        return std::make_unique<RawPacketIO>(fd, true);
    }
    // Module state is inspected through the server's `WithModule`, never by touching `vm_`
    // directly from the test thread.
    void With(const std::function<void(ztmod::VirtualModule&)>& f) { server_.WithModule(f); }
    std::string Log()
    {
        std::lock_guard<std::mutex> hold(log_lock_);
        std::string all;
        for (const auto& l : log_)
            all += l + "\n";
        return all;
    }

private:
    std::mutex log_lock_;
    std::vector<std::string> log_;
    ztmod::VirtualModule vm_;
    ztmod::TcpModuleServer server_;
    ztmod::StopPipe stop_;
    std::thread thread_;
};

// Big-endian: 0x000004A3 gives 00 00 04 A3, which is how sums, addresses and builds appear in
// replies.
inline Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// `a` is taken by value so it can be appended to and returned without touching the caller's
// vector.
inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The sum wraps modulo 2^32.
inline uint32_t ByteSum(const Bytes& b)
{
    uint32_t s = 0;
    for (uint8_t x : b)
        s += x;
    return s;
}
// Byte i is seed + 7·i + i/256, modulo 256. With seed 2 that gives 2, 9, 16, … The i/256 term
// shifts each 256-byte stretch, so longer patterns do not repeat.
inline Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// Expects exactly this reply to the request.
inline void ExpectReply(RawPacketIO& io, uint8_t address, const Bytes& request, const RawPacket& want,
                        std::chrono::milliseconds wait = 1000ms)
{
    // An `ASSERT` here returns only from this helper; the calling test carries on with its next
    // step.
    std::optional<RawPacket> got = io.Ask(address, request, wait);
    ASSERT_TRUE(got.has_value()) << "no reply to " << RawPacketText({address, request});
    EXPECT_EQ(*got, want) << "request " << RawPacketText({address, request}) << "\n got " << RawPacketText(*got)
                          << "\nwant " << RawPacketText(want);
}

// Sends code as plain data requests of 26 bytes, each answered with its count.
inline void SendPlainData(RawPacketIO& io, const Bytes& code, uint8_t address = 2)
{
    // The code goes out in 26-byte chunks, each prefixed with 5F 01. For 50 bytes that is two
    // requests, answered with counts 26 and 24.
    for (size_t at = 0; at < code.size(); at += 26) {
        size_t n = std::min<size_t>(26, code.size() - at);
        Bytes req{0x5F, 0x01};
        req.insert(req.end(), code.begin() + long(at), code.begin() + long(at + n));
        ExpectReply(io, address, req, {address, {0x5F, 0x01, uint8_t(n)}});
    }
}

// Sends code as one UEIBytes set of cmdUPGRADE option 10 (24 bytes a packet)
// and expects the single acknowledgement.
inline void SendUEIData(RawPacketIO& io, const Bytes& code, uint8_t address = 2)
{
    // A do-while loop, so empty code still sends one packet, with no data and trailer 0x00.
    size_t sent = 0;
    uint8_t counter = 0;
    do {
        size_t n = std::min<size_t>(24, code.size() - sent);
        bool more = sent + n < code.size();
        Bytes req{0x5F, 0x8A, 0x20};
        req.insert(req.end(), code.begin() + long(sent), code.begin() + long(sent + n));
        // The trailer byte has its top bit set while more packets follow; its low seven bits hold
        // a counter that wraps at 128. For 50 bytes the trailers are 0x80, 0x81 and 0x02.
        req.push_back(uint8_t((more ? 0x80 : 0) | (counter & 0x7F)));
        // `Send`, not `Ask`: the packets of a series get no reply of their own, only the single
        // acknowledgement read below.
        ASSERT_TRUE(io.Send(address, req));
        ++counter;
        sent += n;
    } while (sent < code.size());
    std::optional<RawPacket> ack = io.Read(2000ms);
    ASSERT_TRUE(ack.has_value()) << "no acknowledgement of " << code.size() << " UEIBytes";
    EXPECT_EQ(*ack, (RawPacket{address, {0x5F, 0xCA, 0x00}}));
}

inline RawPacket SumReply(uint32_t sum, uint8_t status = 0, uint8_t address = 2)
{
    // The status byte comes first, then the sum, big-endian.
    return {address, Cat({0x5F, 0x07, status}, Be32(sum))};
}
// Flags, then the address big-endian, so `Prepare(0, 0)` is 5F 03 00 00 00 00 00.
inline Bytes Prepare(uint8_t flags, uint32_t address) { return Cat({0x5F, 0x03, flags}, Be32(address)); }
inline RawPacket PrepareOk(uint16_t block_size = 1024, uint8_t address = 2)
{
    // The block size is big-endian: 1024 gives 04 00, as in the exchange written out in the
    // program test.
    return {address, {0x5F, 0x07, 0x00, uint8_t(block_size >> 8), uint8_t(block_size)}};
}
// The length is big-endian: 50 gives 00 32.
inline Bytes Write(uint16_t n) { return {0x5F, 0x05, uint8_t(n >> 8), uint8_t(n)}; }

#endif
