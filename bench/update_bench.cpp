// The firmware phase of an update (UpdaterEntity: prepare, then the pieces of
// one 1 MiB firmware block, each sent, checked with a sum and written) against
// the module stand-in, over loopback TCP (the zt-module program) and over the
// virtual USB bus (the stand-in's modules on a bus served by this process), in
// three modes: plain 26-byte data requests, UEIBytes, UEIBytes with pooled
// packets. Each mode is compared with its own protocol limit, measured in the
// same run through the same link to the same module:
//  - round trips: means of echo requests (command 0x17) through the link,
//    one of each after every piece of the transfer (their time is taken out
//    of the transfer's): one as small as a sum or write request (3 data
//    bytes), one as large as a data request (28 data bytes). The mean, as
//    the transfer's time is the sum of its exchanges: a round trip's time
//    is skewed (a module woken from its sleep now and then answers late),
//    and an exchange of the transfer (a sum request, say) takes the same
//    time as an echo, median and mean alike;
//  - wire time of a piece: raw writes of one piece's UEIBytes packets (its
//    bytes plus 6 per packet of 24) through the same transport to a second
//    module, which takes them as it takes a piece: idle before each piece,
//    as in the transfer (USB: raw libusb bulk OUT transfers, which end when
//    the module has taken them, zeros it skips as line noise, one piece's
//    after every piece of the transfer, like the echoes; TCP: each piece of
//    the block up to the module's acknowledgement, from a raw client, less
//    an echo request's round trip alone, alternating, after the transfer);
//  - unpooled wire time of a piece (UEIBytes mode only): the same packets
//    through the same transport, one write (one bulk OUT transfer) a packet,
//    as a link without pooling sends them (43 a piece of 1024 bytes; taken
//    as above);
//  - plain limit: one data-request round trip per data request plus two
//    small round trips (sum, write) per piece; UEIBytes limits: three small
//    round trips per piece (acknowledgement, sum, write) plus the piece's
//    wire time, unpooled for UEIBytes, pooled (one write) for UEIBytes with
//    pooled packets.
// A second, identical stand-in module also takes the same pieces from a raw
// client of this program (no link engine: each exchange one write and a read
// of the answer, a piece's UEIBytes packets in one write, or a packet a write
// without pooling), over its first 64
// pieces scaled to the whole block: how far the stand-in and transport alone
// are from the limit. Its TCP reads spin like the link engine's; its USB
// reads are blocking libusb transfers, slower than the tool's reader, so on
// USB it is no lower bound.
// Counters: time_s, limit_s, ratio (target <= 1.25), ratio_to_median_limit
// (the limit from the round trips' medians instead, lower under their skew),
// rtt_us, data_rtt_us (the means the limit is computed from),
// rtt_median_us, data_rtt_median_us,
// wire_us (a piece), wire_511_us and ratio_511 (USB: the piece's wire time in
// transfers of at most 511 bytes, as the USB driver must write it),
// wire_unpooled_us (UEIBytes: a piece one write a packet; its limit's wire
// time), wire_sink_us and ratio_sink_wire (TCP, UEIBytes modes: the mode's
// piece streamed to a reading socket instead, 4000 back to back, with no
// module to take it and no wake-up before each piece, and the ratio with
// that wire time), ratio_pooled_wire (the ratio with the pooled, one-write
// wire time in the limit, as the pooled mode's), wire_unpooled_reading_us and
// ratio_reading_wire (USB, UEIBytes: the unpooled transfers timed while a
// bulk IN read is pending on the same module, as the link's reader keeps
// one, and the ratio with that wire time; 0 elsewhere), raw_s,
// ratio_to_raw, raw_ratio (the raw client's time over the limit), pieces,
// time_us (a piece), standin_cpu_us (the stand-in's CPU time a piece,
// echoes included), target_met.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "Link.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "bird_writer.h"
#include "child_process.h"
#include "module_usb.h"
#include "usb_bus.h"
#include "ztusb_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Halvorn::Zentrel::Link;
using Halvorn::Zentrel::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kWireSerial = 0x0000F00D;  // USB: the module of the raw client and the wire
constexpr uint8_t kModuleAddress = 2;
const uint32_t kFirmwareBytes = BenchQuick() ? 16 * 1024 : 1024 * 1024;  // quick: 16 pieces
constexpr uint16_t kBlockSize = 1024;  // the stand-in's default piece size
constexpr uint8_t kCmdEcho = 0x17;
constexpr size_t kUeiBytesPerPacket = 24;
constexpr size_t kUeiPacketOverhead = 2 + 4;  // address, length; command, option, index, sequence
// Without pooling every packet is a write (a bulk transfer) of its own.
constexpr size_t kPacketBytes = kUeiPacketOverhead + kUeiBytesPerPacket;  // 30
// A whole piece's UEIBytes packets on the wire.
constexpr size_t kPieceWireBytes =
    kBlockSize + (kBlockSize + kUeiBytesPerPacket - 1) / kUeiBytesPerPacket * kUeiPacketOverhead;

enum Mode { kPlain = 0, kUei = 1, kUeiPooled = 2 };
enum Transport { kTcp = 0, kUsb = 1 };

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override
    {
        if (between_pieces)
            between_pieces();
    }
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}

    // Runs between two pieces of a transfer (after a piece's sum check).
    std::function<void()> between_pieces;
};

// ---------------------------------------------------------------------------
// The stand-ins.

// zt-module on a loopback port, a child process stopped by its PID.
class TcpStandIn {
public:
    explicit TcpStandIn(const char* serial)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("no pipe");
        ChildCommand command;
        command.argv = {std::string(ZT_BIN_DIR) + "/zt-module", "--tcp", "0", "--quiet", "--start-in-loader",
                        "--serial", serial, "--block-size", std::to_string(kBlockSize)};
        command.in = ChildStream::File("/dev/null");
        command.out = ChildStream::Fd(fds[1]);
        std::string error;
        pid_ = ChildProcess_Start(command, &error);
        if (pid_ < 0) {
            close(fds[0]);
            throw std::runtime_error("zt-module did not start: " + error);
        }
        std::string line = ChildProcess_ReadLine(fds[0], Clock::now() + std::chrono::seconds(10));
        close(fds[0]);
        size_t colon = line.rfind(':');
        if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
            ChildProcess_Stop(pid_, std::chrono::milliseconds(2000));
            throw std::runtime_error("zt-module did not listen: [" + line + "]");
        }
        port_ = std::stoi(line.substr(colon + 1));
    }
    ~TcpStandIn() { ChildProcess_Stop(pid_, std::chrono::milliseconds(5000)); }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The stand-in's modules on the virtual USB bus, served by a thread here:
// the module under update and a second one for the raw throughput.
class UsbStandIn {
public:
    UsbStandIn()
    {
        ztmod::ModuleConfig config;
        config.identity.serial = kSerial;
        config.behaviour.block_size = kBlockSize;
        config.start_in_loader = true;
        module_ = std::make_unique<ztmod::VirtualModule>(config);
        ztmod::ModuleConfig wire = config;
        wire.identity.serial = kWireSerial;
        wire_ = std::make_unique<ztmod::VirtualModule>(wire);
        host_ = std::make_unique<ztmod::UsbModuleHost>(std::vector<ztmod::VirtualModule*>{module_.get(), wire_.get()});
        std::string error = host_->Start();
        if (!error.empty())
            throw std::runtime_error("virtual USB bus: " + error);
        thread_ = std::thread([this] { host_->Run(stop_.read_fd()); });
    }
    ~UsbStandIn()
    {
        stop_.Trigger();
        thread_.join();
    }
    // CPU seconds of the thread that serves the modules.
    double CpuSeconds()
    {
        clockid_t clock;
        struct timespec ts;
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0)
            return 0;
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

private:
    std::unique_ptr<ztmod::VirtualModule> module_, wire_;
    std::unique_ptr<ztmod::UsbModuleHost> host_;
    ztmod::StopPipe stop_;
    std::thread thread_;
};

std::unique_ptr<TcpStandIn> gTcp, gTcpReference;
std::unique_ptr<UsbStandIn> gUsb;

// CPU seconds the stand-in serving the tool has used so far.
double StandInCpuSeconds(bool tcp)
{
    if (!tcp)
        return gUsb ? gUsb->CpuSeconds() : 0;
    if (!gTcp)
        return 0;
    std::ifstream in("/proc/" + std::to_string(gTcp->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------------------
// The link's round trip and the transport's throughput.

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Echo requests of `size` data bytes (command included) through the module's
// link; appends each round trip in seconds.
bool Ping(Module& module, int count, uint8_t size, std::vector<double>& samples)
{
    Link* link = module.getLink();
    if (!link || size < 3 || size > 28)
        return false;
    uint8_t payload[27];
    for (uint8_t i = 0; i < sizeof(payload); ++i)
        payload[i] = static_cast<uint8_t>(0xA5 + i);
    const uint8_t match[3] = {kCmdEcho, payload[0], payload[1]};
    for (int i = 0; i < count; ++i) {
        uint8_t buffer[32] = {};
        uint8_t n = sizeof(match);
        const auto start = Clock::now();
        if (link->sendPacket(kModuleAddress, kCmdEcho, static_cast<uint8_t>(size - 1), payload) != aErrNone ||
            link->receivePacket(kModuleAddress, match, &n, buffer) != aErrNone)
            return false;
        samples.push_back(Seconds(Clock::now() - start));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Raw access to a transport, without the tool's link engine.

class RawPort {
public:
    virtual ~RawPort() = default;
    virtual bool Write(const uint8_t* bytes, size_t length) = 0;
    // Some bytes, or none within the time-out.
    virtual bool Read(std::vector<uint8_t>& into, int timeout_ms) = 0;
};

class RawTcp : public RawPort {
public:
    explicit RawTcp(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
        int on = 1;
        if (fd_ >= 0)
            setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~RawTcp() override
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool Write(const uint8_t* bytes, size_t length) override
    {
        for (size_t done = 0; done < length;) {
            ssize_t n = send(fd_, bytes + done, length - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Spins (as the link engine does right after traffic) rather than
    // sleeping in poll, so that waking up costs no more than for the tool.
    bool Read(std::vector<uint8_t>& into, int timeout_ms) override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        struct pollfd p = {fd_, POLLIN, 0};
        while (poll(&p, 1, 0) <= 0) {
            if (Clock::now() > deadline)
                return false;
            sched_yield();
        }
        uint8_t buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        into.insert(into.end(), buffer, buffer + n);
        return true;
    }

private:
    int fd_ = -1;
};

class RawUsb : public RawPort {
public:
    explicit RawUsb(uint32_t serial)
    {
        if (libusb_init(&context_) != 0)
            return;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(context_, &list);
        char wanted[16];
        snprintf(wanted, sizeof wanted, "%08X", serial);
        for (ssize_t i = 0; i < n && !handle_; ++i) {
            libusb_device_descriptor d{};
            libusb_device_handle* h = nullptr;
            if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0)
                continue;
            unsigned char text[32] = {};
            int length = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
            if (length > 0 && std::string(reinterpret_cast<char*>(text), size_t(length)) == wanted &&
                libusb_claim_interface(h, 0) == 0)
                handle_ = h;
            else
                libusb_close(h);
        }
        if (list)
            libusb_free_device_list(list, 1);
    }
    ~RawUsb() override
    {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (context_)
            libusb_exit(context_);
    }
    bool ok() const { return handle_ != nullptr; }
    bool Write(const uint8_t* bytes, size_t length) override
    {
        int sent = 0;
        return libusb_bulk_transfer(handle_, 0x01, const_cast<uint8_t*>(bytes), static_cast<int>(length), &sent,
                                    2000) == 0 &&
               sent == static_cast<int>(length);
    }
    bool Read(std::vector<uint8_t>& into, int timeout_ms) override
    {
        uint8_t buffer[512];
        int got = 0;
        int err = libusb_bulk_transfer(handle_, 0x81, buffer, sizeof buffer, &got, static_cast<unsigned>(timeout_ms));
        if ((err != 0 && err != LIBUSB_ERROR_TIMEOUT) || got <= 0)
            return false;
        into.insert(into.end(), buffer, buffer + got);
        return true;
    }

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

// A host speaking to the module at the byte level: packets are an address, a
// length and the data.
class RawHost {
public:
    explicit RawHost(RawPort& port) : port_(port) {}

    void Add(std::vector<uint8_t>& out, const std::vector<uint8_t>& data) const
    {
        out.push_back(kModuleAddress);
        out.push_back(static_cast<uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    bool Send(const std::vector<uint8_t>& bytes) { return Send(bytes.data(), bytes.size()); }
    bool Send(const uint8_t* bytes, size_t length) { return port_.Write(bytes, length); }
    // Waits for the first packet whose data start with the two bytes
    // (heartbeats and anything else are skipped).
    bool Await(uint8_t first, uint8_t second)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            while (pending_.size() >= 2 && pending_.size() >= size_t(2) + pending_[1]) {
                const size_t length = pending_[1];
                const bool match = length >= 2 && pending_[2] == first && pending_[3] == second;
                pending_.erase(pending_.begin(), pending_.begin() + 2 + static_cast<long>(length));
                if (match)
                    return true;
            }
            if (Clock::now() > deadline || !port_.Read(pending_, 100)) {
                if (Clock::now() > deadline)
                    return false;
            }
        }
    }

private:
    RawPort& port_;
    std::vector<uint8_t> pending_;
};

// A piece's UEIBytes packets, as the module reads them: command, option 10
// with the set flag, index 0, up to 24 bytes, and a sequence byte whose top
// bit says that more follow.
void AddUeiPackets(RawHost& host, std::vector<uint8_t>& out, const uint8_t* bytes, size_t length)
{
    uint8_t sequence = 0;
    for (size_t at = 0; at < length; at += kUeiBytesPerPacket, ++sequence) {
        const size_t n = std::min(kUeiBytesPerPacket, length - at);
        std::vector<uint8_t> data = {0x5F, 0x80 | 10, 0x00};
        data.insert(data.end(), bytes + at, bytes + at + n);
        data.push_back(static_cast<uint8_t>((at + n < length ? 0x80 : 0) | (sequence & 0x7F)));
        host.Add(out, data);
    }
}

// One request of the raw client and the wait for its answer.
bool RawExchange(RawHost& host, const std::vector<uint8_t>& data, uint8_t first, uint8_t second)
{
    std::vector<uint8_t> out;
    host.Add(out, data);
    return host.Send(out) && host.Await(first, second);
}

// The raw client's firmware prepare for the block.
bool RawPrepare(RawHost& host, const std::vector<uint8_t>& block)
{
    return RawExchange(host, {0x5F, 0x03, 0x00, block[0], block[1], block[2], block[3]}, 0x5F, 0x07);
}

// A piece as one UEIBytes set (in the two UEIBytes modes), its packets made
// beforehand (`out`, from AddUeiPackets), up to its acknowledgement.
bool RawUeiPiece(RawHost& host, const std::vector<uint8_t>& out, Mode mode)
{
    // Without pooling a packet a write, as an unpooled link sends them.
    bool sent = true;
    if (mode == kUei) {
        for (size_t at = 0; at < out.size() && sent; at += size_t(2) + out[at + 1])
            sent = host.Send(out.data() + at, size_t(2) + out[at + 1]);
    } else {
        sent = host.Send(out);
    }
    return sent && host.Await(0x5F, 0xCA);
}

// The piece's sum check and write.
bool RawSumAndWrite(RawHost& host)
{
    return RawExchange(host, {0x5F, 0x04}, 0x5F, 0x07) &&
           RawExchange(host, {0x5F, 0x05, uint8_t(kBlockSize >> 8), uint8_t(kBlockSize & 0xFF)}, 0x5F, 0x07);
}

// Seconds for the raw client to move `pieces` pieces of the block in the
// mode's requests; negative on failure.
double RawPieces(RawPort& port, const std::vector<uint8_t>& block, Mode mode, uint32_t pieces)
{
    RawHost host(port);
    if (!RawPrepare(host, block))
        return -1;
    const uint8_t* code = block.data() + 4;
    const auto start = Clock::now();
    for (uint32_t p = 0; p < pieces; ++p) {
        const uint8_t* piece = code + size_t(p) * kBlockSize;
        if (mode == kPlain) {
            for (size_t at = 0; at < kBlockSize; at += 26) {
                const size_t n = std::min<size_t>(26, kBlockSize - at);
                std::vector<uint8_t> data = {0x5F, 0x01};
                data.insert(data.end(), piece + at, piece + at + n);
                if (!RawExchange(host, data, 0x5F, 0x01))
                    return -1;
            }
        } else {
            std::vector<uint8_t> out;
            AddUeiPackets(host, out, piece, kBlockSize);
            if (!RawUeiPiece(host, out, mode))
                return -1;
        }
        if (!RawSumAndWrite(host))
            return -1;
    }
    return Seconds(Clock::now() - start);
}

// Seconds a piece's UEIBytes packets take to reach the second module over
// loopback TCP and be taken by it, beyond one round trip: the raw client's
// piece up to its acknowledgement (the module idle before it, as in the
// transfer) less an echo request's round trip alone on the same connection.
// The two alternate, one of each for every piece of the block (each piece
// then summed and written, untimed, as the transfer does): the means.
// Negative on failure.
double TcpPieceWireTime(const std::vector<uint8_t>& block, Mode mode, uint32_t pieces)
{
    RawTcp port(gTcpReference->port());
    if (!port.ok())
        return -1;
    RawHost host(port);
    if (!RawPrepare(host, block))
        return -1;
    const uint8_t* code = block.data() + 4;
    double alone = 0, piece_and_ack = 0;
    std::vector<uint8_t> echo;
    host.Add(echo, {kCmdEcho, 0xA5, 0xA6});
    for (uint32_t p = 0; p < pieces; ++p) {
        std::vector<uint8_t> out;
        AddUeiPackets(host, out, code + size_t(p) * kBlockSize, kBlockSize);
        auto start = Clock::now();
        if (!host.Send(echo) || !host.Await(kCmdEcho, 0xA5))
            return -1;
        alone += Seconds(Clock::now() - start);
        start = Clock::now();
        if (!RawUeiPiece(host, out, mode))
            return -1;
        piece_and_ack += Seconds(Clock::now() - start);
        if (!RawSumAndWrite(host))
            return -1;
    }
    return pieces ? (piece_and_ack - alone) / pieces : -1;
}

// One piece's bytes through a raw port, at most `chunk` a write (transfer).
bool WritePiece(RawPort& raw, const std::vector<uint8_t>& bytes, size_t chunk)
{
    bool ok = true;
    for (size_t at = 0; at < bytes.size() && ok; at += chunk)
        ok = raw.Write(bytes.data() + at, std::min(chunk, bytes.size() - at));
    return ok;
}

// Seconds one piece's UEIBytes packets take through a loopback TCP
// connection to a reading thread, written at most `chunk` bytes a call (the
// whole piece in one, or one packet a call as an unpooled link writes them).
double TcpWireTime(size_t piece_bytes, size_t chunk)
{
    const size_t kCount = static_cast<size_t>(BenchIterations(4000, 200));
    const size_t total = kCount * piece_bytes;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener >= 0)
            close(listener);
        return -1;
    }
    std::atomic<bool> done{false};
    Clock::time_point end;
    std::thread sink([&] {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::vector<uint8_t> buffer(65536);
        size_t got = 0;
        ssize_t n;
        while (got < total && (n = read(fd, buffer.data(), buffer.size())) > 0)
            got += static_cast<size_t>(n);
        end = Clock::now();
        done = got >= total;
        close(fd);
    });
    RawTcp raw(ntohs(address.sin_port));
    double time = -1;
    if (raw.ok()) {
        std::vector<uint8_t> bytes(piece_bytes, 0x5A);
        const auto start = Clock::now();
        bool ok = true;
        for (size_t i = 0; i < kCount && ok; ++i)
            ok = WritePiece(raw, bytes, chunk);
        sink.join();
        if (ok && done)
            time = Seconds(end - start) / kCount;
    } else {
        shutdown(listener, SHUT_RDWR);
        sink.join();
    }
    close(listener);
    return time;
}

// Seconds one piece's UEIBytes packets take as raw bulk OUT transfers to the
// second module on the bus (zeros, which a module skips as line noise): at
// most `chunk` bytes a transfer (the whole piece in one, or cut at the
// endpoint's packet size as the USB driver writes). With `reading`, a second
// thread keeps a bulk IN read pending on the same module meanwhile, as a
// link's reader always does.
double UsbWireTime(size_t piece_bytes, size_t chunk, bool reading = false)
{
    const int count = static_cast<int>(reading ? BenchIterations(250, 25) : BenchIterations(1000, 100));
    RawUsb raw(kWireSerial);
    if (!raw.ok())
        return -1;
    std::vector<uint8_t> bytes(piece_bytes, 0);
    std::atomic<bool> done{false};
    std::thread reader;
    if (reading)
        reader = std::thread([&] {
            std::vector<uint8_t> in;
            while (!done.load()) {
                const auto asked = Clock::now();
                // A read that fails at once must not turn into a busy loop.
                if (!raw.Read(in, 100) && Clock::now() - asked < std::chrono::milliseconds(10))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    bool ok = true;
    const auto start = Clock::now();
    for (int i = 0; i < count && ok; ++i)
        ok = WritePiece(raw, bytes, chunk);
    const double time = Seconds(Clock::now() - start) / count;
    done = true;
    if (reader.joinable())
        reader.join();
    return ok ? time : -1;
}

// ---------------------------------------------------------------------------
// The transfer.

std::unique_ptr<Module> Connect(Transport transport)
{
    auto module = std::make_unique<Module>(kModuleAddress, static_cast<uint8_t>(0));
    aTelvoConfig config;  // direct engine links, as the updater makes them
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 0;
    config.port = 0;
    config.interfaceAddress = 0;
    if (module->setConfig(config) != aErrNone)
        return nullptr;
    aErr err;
    if (transport == kTcp) {
        linkSpec spec;
        memset(&spec, 0, sizeof(spec));
        spec.type = TCPIP;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.ip_port = static_cast<uint16_t>(gTcp->port());
        err = module->connectFromSpec(spec);
    } else {
        err = module->connect(USB, kSerial);
    }
    return err == aErrNone ? std::move(module) : nullptr;
}

std::vector<uint8_t> FirmwareBlock()
{
    std::vector<uint8_t> block = {0x00, 0x00, 0x00, 0x00};  // load address 0
    const std::vector<uint8_t> code = BirdWriter_NoiseBytes(kFirmwareBytes, 0x1234567u);
    block.insert(block.end(), code.begin(), code.end());
    return block;
}

// The wire time of one pooled piece, whole and cut into 511-byte USB
// transfers: with every piece as long (the stand-in's block size) it depends
// only on the transport, so it is measured once for each (again only when a
// measurement failed).
struct PooledWire {
    double whole = 0;
    double chunked = 0;
};

PooledWire PooledWireTime(Transport transport, size_t piece_bytes)
{
    static PooledWire measured[2];
    PooledWire& wire = measured[transport];
    if (wire.whole <= 0 || wire.chunked <= 0) {
        wire.whole = transport == kTcp ? TcpWireTime(piece_bytes, piece_bytes) : UsbWireTime(piece_bytes, piece_bytes);
        // The USB driver writes at most 511 bytes a transfer (a full 512-byte
        // packet is cut to 511), so a pooled piece takes three transfers.
        wire.chunked = transport == kTcp ? wire.whole : UsbWireTime(piece_bytes, 511);
    }
    return wire;
}

const uint32_t kRawPieces = BenchQuick() ? 16 : 64;  // never more than the block has

void BM_FirmwareTransfer(benchmark::State& state)
{
    const Transport transport = static_cast<Transport>(state.range(0));
    const Mode mode = static_cast<Mode>(state.range(1));
    if ((transport == kTcp && (!gTcp || !gTcpReference)) || (transport == kUsb && !gUsb)) {
        state.SkipWithError("stand-in not running");
        return;
    }
    const std::vector<uint8_t> block = FirmwareBlock();
    QuietDisplay display;
    double time = 0, limit = 0, limit_median = 0, limit_chunked = 0, limit_pooled_wire = 0, rtt = 0, data_rtt = 0;
    double rtt_median = 0, data_rtt_median = 0;
    double wire = 0, wire_chunked = 0, wire_unpooled = 0, wire_unpooled_reading = 0, limit_reading_wire = 0;
    double wire_sink = 0, limit_sink_wire = 0;
    double raw = 0, standin_cpu = 0;
    uint64_t pieces = 0;
    for (auto _ : state) {
        std::unique_ptr<Module> module = Connect(transport);
        if (!module) {
            state.SkipWithError("cannot connect to the stand-in");
            return;
        }
        UpdaterEntity entity;
        entity.init(module.get(), 0, true, false);
        if (mode != kPlain && entity.CheckUEIDataSupport() != aErrNone) {
            state.SkipWithError("the stand-in refuses UEIBytes firmware");
            return;
        }
        if (mode == kUeiPooled && entity.CheckPooledPacketsSupport() != aErrNone) {
            state.SkipWithError("pooled packets not enabled");
            return;
        }
        // Echo round trips are taken between the pieces (one of each size
        // after every piece), under the conditions the transfer meets; the
        // time taken between the pieces is not counted as transfer time.
        std::vector<double> small, large;
        bool between_ok = true;
        double between_time = 0;
        // USB: the wire time of the mode's piece is taken between the pieces
        // as well (one piece's transfers to the second module after each), as
        // the virtual bus's speed drifts from one minute to the next.
        std::unique_ptr<RawUsb> wire_port;
        if (transport == kUsb && mode != kPlain) {
            wire_port = std::make_unique<RawUsb>(kWireSerial);
            if (!wire_port->ok()) {
                state.SkipWithError("cannot open the second module");
                return;
            }
        }
        const std::vector<uint8_t> zeros(kPieceWireBytes, 0);
        const size_t own_chunk = mode == kUei ? kPacketBytes : kPieceWireBytes;
        std::vector<double> wire_samples;
        display.between_pieces = [&] {
            const auto begin = Clock::now();
            between_ok = between_ok && Ping(*module, 1, 3, small) && Ping(*module, 1, 28, large);
            if (wire_port && between_ok) {
                const auto written = Clock::now();
                between_ok = WritePiece(*wire_port, zeros, own_chunk);
                wire_samples.push_back(Seconds(Clock::now() - written));
            }
            between_time += Seconds(Clock::now() - begin);
        };
        uint16_t block_size = 0;
        if (entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, block_size) != aErrNone ||
            block_size != kBlockSize) {
            state.SkipWithError("prepare refused");
            return;
        }
        const double cpu_before = StandInCpuSeconds(transport == kTcp);
        const auto start = Clock::now();
        const aErr err = entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), block_size, display);
        time = Seconds(Clock::now() - start) - between_time;
        standin_cpu = StandInCpuSeconds(transport == kTcp) - cpu_before;
        display.between_pieces = nullptr;
        if (err != aErrNone) {
            state.SkipWithError(("firmware transfer failed: " + std::to_string(err)).c_str());
            return;
        }
        if (!between_ok) {
            state.SkipWithError("echo request or wire transfer failed");
            return;
        }
        wire_port.reset();
        module->disconnect();
        module.reset();
        rtt = Mean(small);
        data_rtt = Mean(large);
        rtt_median = Median(small);
        data_rtt_median = Median(large);

        pieces = 0;
        uint64_t requests = 0;
        for (uint32_t left = kFirmwareBytes; left > 0;) {
            const uint32_t piece = std::min<uint32_t>(left, block_size);
            left -= piece;
            ++pieces;
            requests += (piece + 25) / 26;
        }
        // The mode's own piece is taken to the second module (above); the
        // pooled piece's wire time, only reported in the other modes, is
        // measured once for each transport.
        const PooledWire pooled = PooledWireTime(transport, kPieceWireBytes);
        wire = pooled.whole;
        wire_unpooled = 0;
        wire_sink = 0;
        if (mode != kPlain) {
            double& own = mode == kUei ? wire_unpooled : wire;
            if (transport == kTcp) {
                own = TcpPieceWireTime(block, mode, static_cast<uint32_t>(pieces));
                wire_sink = TcpWireTime(kPieceWireBytes, own_chunk);
            } else {
                own = Mean(wire_samples);
            }
        }
        wire_chunked = transport == kTcp ? wire : pooled.chunked;
        // USB, UEIBytes: the same transfers while a read is pending, which
        // slows them on the virtual bus (reported, not the limit).
        wire_unpooled_reading = 0;
        if (mode == kUei && transport == kUsb)
            wire_unpooled_reading = UsbWireTime(kPieceWireBytes, kPacketBytes, true);
        double raw_part = -1;
        if (transport == kTcp) {
            RawTcp port(gTcpReference->port());
            if (port.ok())
                raw_part = RawPieces(port, block, mode, kRawPieces);
        } else {
            RawUsb port(kWireSerial);
            if (port.ok())
                raw_part = RawPieces(port, block, mode, kRawPieces);
        }
        // A quick run's few pieces may leave a TCP wire time at or below zero
        // (a difference of two times): its figure means nothing then, as all
        // of a quick run's, but it is no failure.
        const bool wire_missing = wire <= 0 || (mode == kUei && wire_unpooled <= 0);
        if (raw_part <= 0 || (wire_missing && !BenchQuick())) {
            state.SkipWithError("wire time or raw client not measured");
            return;
        }
        raw = raw_part * static_cast<double>(pieces) / kRawPieces;
        // The limit from the mean round trips, which carry the occasional
        // slow exchange as the transfer does; the same from their medians.
        auto limit_of = [&](double small_rtt, double large_rtt, double piece_wire) {
            if (mode == kPlain)
                return static_cast<double>(requests) * large_rtt + static_cast<double>(2 * pieces) * small_rtt;
            return static_cast<double>(pieces) * (3 * small_rtt + piece_wire);
        };
        // UEIBytes without pooling: its packets leave one write (transfer) each.
        const double own_wire = mode == kUei ? wire_unpooled : wire;
        limit = limit_of(rtt, data_rtt, own_wire);
        limit_median = limit_of(rtt_median, data_rtt_median, own_wire);
        limit_chunked = limit_of(rtt, data_rtt, mode == kUei ? wire_unpooled : wire_chunked);
        limit_pooled_wire = limit_of(rtt, data_rtt, wire);
        limit_reading_wire = wire_unpooled_reading > 0 ? limit_of(rtt, data_rtt, wire_unpooled_reading) : 0;
        limit_sink_wire = wire_sink > 0 ? limit_of(rtt, data_rtt, wire_sink) : 0;
        state.SetIterationTime(time);
    }
    const double ratio = limit > 0 ? time / limit : 0;
    state.counters["time_s"] = time;
    state.counters["limit_s"] = limit;
    state.counters["ratio"] = ratio;
    state.counters["ratio_to_median_limit"] = limit_median > 0 ? time / limit_median : 0;
    state.counters["rtt_us"] = rtt * 1e6;
    state.counters["data_rtt_us"] = data_rtt * 1e6;
    state.counters["rtt_median_us"] = rtt_median * 1e6;
    state.counters["data_rtt_median_us"] = data_rtt_median * 1e6;
    state.counters["wire_us"] = wire * 1e6;
    state.counters["wire_511_us"] = wire_chunked * 1e6;
    state.counters["ratio_511"] = limit_chunked > 0 ? time / limit_chunked : 0;
    state.counters["wire_unpooled_us"] = wire_unpooled * 1e6;
    state.counters["wire_unpooled_reading_us"] = wire_unpooled_reading * 1e6;
    state.counters["ratio_reading_wire"] = limit_reading_wire > 0 ? time / limit_reading_wire : 0;
    state.counters["ratio_pooled_wire"] = limit_pooled_wire > 0 ? time / limit_pooled_wire : 0;
    state.counters["wire_sink_us"] = wire_sink * 1e6;
    state.counters["ratio_sink_wire"] = limit_sink_wire > 0 ? time / limit_sink_wire : 0;
    state.counters["raw_s"] = raw;
    state.counters["ratio_to_raw"] = raw > 0 ? time / raw : 0;
    // The raw client against the same limit: above 1.25, the stand-in and
    // the transport alone miss the target, whatever the link engine does.
    state.counters["raw_ratio"] = limit > 0 ? raw / limit : 0;
    state.counters["pieces"] = static_cast<double>(pieces);
    // The stand-in's CPU time per piece during the transfer (echoes included).
    state.counters["standin_cpu_us"] = pieces ? standin_cpu * 1e6 / static_cast<double>(pieces) : 0;
    state.counters["time_us"] = pieces ? time * 1e6 / static_cast<double>(pieces) : 0;  // a piece
    state.counters["target_met"] = ratio > 0 && ratio <= 1.25 ? 1 : 0;
    static const char* const kModeNames[] = {"plain", "ueibytes", "pooled"};
    std::string figure = std::string("update.ratio_") + (transport == kUsb ? "usb_" : "tcp_") + kModeNames[mode];
    if (!state.error_occurred())
        BenchFigure(figure.c_str(), ratio, "x", "<=1.25");
}
// TCP transfers take a second or less, and vary from one to the next with
// the shared processors: seven of each (medians reported).
BENCHMARK(BM_FirmwareTransfer)
    ->ArgsProduct({{kTcp}, {kPlain, kUei, kUeiPooled}})
    ->ArgNames({"usb", "mode"})
    ->Iterations(1)
    ->Repetitions(BenchIterations(7, 1))
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_FirmwareTransfer)
    ->ArgsProduct({{kUsb}, {kPlain, kUei, kUeiPooled}})
    ->ArgNames({"usb", "mode"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    ztsim::UsbBus::ensurePreloaded(argc, argv);  // re-executes once under the umockdev preload
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    try {
        gTcp = std::make_unique<TcpStandIn>("40F5849A");
        gTcpReference = std::make_unique<TcpStandIn>("0000F00D");
    } catch (const std::exception& e) {
        fprintf(stderr, "update_bench: %s\n", e.what());
    }
    try {
        gUsb = std::make_unique<UsbStandIn>();
    } catch (const std::exception& e) {
        fprintf(stderr, "update_bench: %s\n", e.what());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gUsb.reset();
    gTcpReference.reset();
    gTcp.reset();
    Zentrel_libusb_exit();
    return 0;
}
