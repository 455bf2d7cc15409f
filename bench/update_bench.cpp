// The firmware phase of an update (UpdaterEntity: prepare, then the pieces of
// one 1 MiB firmware block, each sent, checked with a sum and written) against
// the module stand-in, over loopback TCP (the zt-module program) and over the
// virtual USB bus (the stand-in's module on a bus served by this process), in
// three modes: plain 26-byte data requests, UEIBytes, UEIBytes with pooled
// packets. Each mode is compared with its own protocol limit, measured in the
// same run on the same link to the same module:
//  - round trip: the median of many echo requests (command 0x17, 2 bytes out,
//    the same back) through the link, before and after the transfer;
//  - wire throughput: raw bytes pushed through the same transport (TCP: a
//    loopback socket to a sink; USB: raw libusb bulk OUT transfers to a
//    second module on the same bus);
//  - plain limit: one round trip per data request plus two (sum, write) per
//    piece; UEIBytes limits: three round trips per piece (the acknowledgement,
//    the sum, the write) plus the UEIBytes packets' bytes at wire throughput.
// Counters: time_s, limit_s, ratio (target <= 1.25), rtt_us, wire_MBps,
// requests, pieces, target_met.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterEntity.h"
#include "child_process.h"
#include "module_usb.h"
#include "usb_bus.h"
#include "ztusb_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using Halvorn::Zentrel::Link;
using Halvorn::Zentrel::Module;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kWireSerial = 0x0000F00D;  // USB: the device raw throughput is measured on
constexpr uint8_t kModuleAddress = 2;
constexpr uint32_t kFirmwareBytes = 1024 * 1024;
constexpr uint16_t kBlockSize = 1024;  // the stand-in's default piece size
constexpr uint8_t kCmdEcho = 0x17;
constexpr int kPings = 1000;  // before and after the transfer each
constexpr size_t kUeiBytesPerPacket = 24;
constexpr size_t kUeiPacketOverhead = 2 + 4;  // address, length; command, option, index, sequence

enum Mode { kPlain = 0, kUei = 1, kUeiPooled = 2 };
enum Transport { kTcp = 0, kUsb = 1 };

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class QuietDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
};

// ---------------------------------------------------------------------------
// The stand-ins.

// zt-module on a loopback port, a child process stopped by its PID.
class TcpStandIn {
public:
    TcpStandIn()
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("no pipe");
        ChildCommand command;
        command.argv = {std::string(ZT_BIN_DIR) + "/zt-module", "--tcp", "0", "--quiet", "--start-in-loader",
                        "--serial", "40F5849A", "--block-size", std::to_string(kBlockSize)};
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
        ztmod::ModuleConfig wire;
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

private:
    std::unique_ptr<ztmod::VirtualModule> module_, wire_;
    std::unique_ptr<ztmod::UsbModuleHost> host_;
    ztmod::StopPipe stop_;
    std::thread thread_;
};

std::unique_ptr<TcpStandIn> gTcp;
std::unique_ptr<UsbStandIn> gUsb;

// ---------------------------------------------------------------------------
// The link's round trip and the transport's throughput.

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Echo requests through the module's link; appends each round trip in seconds.
bool Ping(Module& module, int count, std::vector<double>& samples)
{
    Link* link = module.getLink();
    if (!link)
        return false;
    const uint8_t payload[2] = {0xA5, 0x5A};
    const uint8_t match[3] = {kCmdEcho, 0xA5, 0x5A};
    for (int i = 0; i < count; ++i) {
        uint8_t buffer[32] = {};
        uint8_t n = sizeof(match);
        const auto start = Clock::now();
        if (link->sendPacket(kModuleAddress, kCmdEcho, sizeof(payload), payload) != aErrNone ||
            link->receivePacket(kModuleAddress, match, &n, buffer) != aErrNone)
            return false;
        samples.push_back(Seconds(Clock::now() - start));
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Bytes per second through a loopback TCP connection to a reading thread,
// written 4 KiB a call (the link writes what it pools in one call).
double TcpWireThroughput()
{
    constexpr size_t kTotal = 32 * 1024 * 1024;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener >= 0)
            close(listener);
        return 0;
    }
    std::atomic<bool> done{false};
    Clock::time_point end;
    std::thread sink([&] {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::vector<uint8_t> buffer(65536);
        size_t total = 0;
        ssize_t n;
        while (total < kTotal && (n = read(fd, buffer.data(), buffer.size())) > 0)
            total += static_cast<size_t>(n);
        end = Clock::now();
        done = total >= kTotal;
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    double rate = 0;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        std::vector<uint8_t> bytes(4096, 0x5A);
        const auto start = Clock::now();
        bool ok = true;
        for (size_t at = 0; at < kTotal && ok; at += bytes.size())
            ok = WriteAll(fd, bytes.data(), bytes.size());
        shutdown(fd, SHUT_WR);
        sink.join();
        if (ok && done)
            rate = static_cast<double>(kTotal) / Seconds(end - start);
    } else {
        shutdown(listener, SHUT_RDWR);
        sink.join();
    }
    if (fd >= 0)
        close(fd);
    close(listener);
    return rate;
}

// Bytes per second of raw libusb bulk OUT transfers (4 KiB each) to the
// second module on the bus. The bytes are zeros, which a module skips as
// line noise without building packets.
double UsbWireThroughput()
{
    constexpr size_t kTotal = 8 * 1024 * 1024;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return 0;
    libusb_device_handle* handle = nullptr;
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(context, &list);
    char wanted[16];
    snprintf(wanted, sizeof wanted, "%08X", kWireSerial);
    for (ssize_t i = 0; i < n && !handle; ++i) {
        libusb_device_descriptor d{};
        libusb_device_handle* h = nullptr;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || libusb_open(list[i], &h) != 0)
            continue;
        unsigned char text[32] = {};
        int length = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
        if (length > 0 && std::string(reinterpret_cast<char*>(text), size_t(length)) == wanted &&
            libusb_claim_interface(h, 0) == 0)
            handle = h;
        else
            libusb_close(h);
    }
    if (list)
        libusb_free_device_list(list, 1);
    double rate = 0;
    if (handle) {
        std::vector<uint8_t> bytes(4096, 0);
        const auto start = Clock::now();
        bool ok = true;
        for (size_t at = 0; at < kTotal && ok; at += bytes.size()) {
            int sent = 0;
            ok = libusb_bulk_transfer(handle, 0x01, bytes.data(), static_cast<int>(bytes.size()), &sent, 2000) == 0 &&
                 sent == static_cast<int>(bytes.size());
        }
        if (ok)
            rate = static_cast<double>(kTotal) / Seconds(Clock::now() - start);
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
    libusb_exit(context);
    return rate;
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
    uint32_t x = 0x1234567u;
    for (uint32_t i = 0; i < kFirmwareBytes; ++i) {
        x = x * 1103515245u + 12345u;
        block.push_back(static_cast<uint8_t>(x >> 24));
    }
    return block;
}

void BM_FirmwareTransfer(benchmark::State& state)
{
    const Transport transport = static_cast<Transport>(state.range(0));
    const Mode mode = static_cast<Mode>(state.range(1));
    if ((transport == kTcp && !gTcp) || (transport == kUsb && !gUsb)) {
        state.SkipWithError("stand-in not running");
        return;
    }
    const std::vector<uint8_t> block = FirmwareBlock();
    QuietDisplay display;
    double time = 0, limit = 0, rtt = 0, wire = 0;
    uint64_t requests = 0, pieces = 0;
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
        std::vector<double> pings;
        if (!Ping(*module, kPings, pings)) {
            state.SkipWithError("echo request failed");
            return;
        }
        uint16_t block_size = 0;
        if (entity.TransferPrepare(block.data(), static_cast<uint32_t>(block.size()), 0, block_size) != aErrNone) {
            state.SkipWithError("prepare refused");
            return;
        }
        const auto start = Clock::now();
        const aErr err = entity.FirmwareTransfer(block.data(), static_cast<uint32_t>(block.size()), block_size, display);
        time = Seconds(Clock::now() - start);
        if (err != aErrNone) {
            state.SkipWithError(("firmware transfer failed: " + std::to_string(err)).c_str());
            return;
        }
        if (!Ping(*module, kPings, pings)) {
            state.SkipWithError("echo request failed");
            return;
        }
        module->disconnect();
        module.reset();
        wire = transport == kTcp ? TcpWireThroughput() : UsbWireThroughput();
        if (wire <= 0) {
            state.SkipWithError("wire throughput not measured");
            return;
        }
        rtt = Median(pings);

        pieces = 0;
        requests = 0;
        uint64_t uei_wire_bytes = 0;
        for (uint32_t left = kFirmwareBytes; left > 0;) {
            const uint32_t piece = std::min<uint32_t>(left, block_size);
            left -= piece;
            ++pieces;
            requests += (piece + 25) / 26;
            const uint64_t packets = (piece + kUeiBytesPerPacket - 1) / kUeiBytesPerPacket;
            uei_wire_bytes += piece + packets * kUeiPacketOverhead;
        }
        if (mode == kPlain)
            limit = static_cast<double>(requests + 2 * pieces) * rtt;
        else
            limit = static_cast<double>(3 * pieces) * rtt + static_cast<double>(uei_wire_bytes) / wire;
        state.SetIterationTime(time);
    }
    const double ratio = limit > 0 ? time / limit : 0;
    state.counters["time_s"] = time;
    state.counters["limit_s"] = limit;
    state.counters["ratio"] = ratio;
    state.counters["rtt_us"] = rtt * 1e6;
    state.counters["wire_MBps"] = wire / 1e6;
    state.counters["requests"] = static_cast<double>(mode == kPlain ? requests : 0);
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["target_met"] = ratio > 0 && ratio <= 1.25 ? 1 : 0;
}
BENCHMARK(BM_FirmwareTransfer)
    ->ArgsProduct({{kTcp, kUsb}, {kPlain, kUei, kUeiPooled}})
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
        gTcp = std::make_unique<TcpStandIn>();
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
    gTcp.reset();
    Zentrel_libusb_exit();
    return 0;
}
