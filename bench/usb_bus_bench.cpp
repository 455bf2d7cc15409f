// USB figures through the virtual USB bus, each against its reference measured
// in the same run:
//  - round trip: 5 bytes out and back through the driver layer
//    (ztusb_write_to_device + ztusb_get_from_device) against raw libusb bulk
//    transfers on a second, identical device (ratio = driver / raw);
//  - throughput: 64 KiB out and back through the driver (511-byte chunks out,
//    1024-byte buffered reads in) against raw libusb moving the same bytes in
//    one transfer each way (ratio = raw time / driver time);
//  - idle CPU of an open device with a read pending (the reader thread waits
//    in its 1000 ms transfer) against the same process with no read pending
//    (target: at most 1 % of a core).
#include <benchmark/benchmark.h>

#include <libusb.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "usb_bus.h"
#include "ztusb_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
    std::unique_ptr<ztsim::UsbBus> bus;
    ztusb_device* driver = nullptr;       // on device 0000D11E
    libusb_context* rawContext = nullptr;  // raw libusb on device 00000A11
    libusb_device_handle* raw = nullptr;

    Rig() {
        bus = std::make_unique<ztsim::UsbBus>();
        ztsim::UsbDeviceConfig c;
        c.serial = "0000D11E";
        bus->plug(c, std::make_shared<ztsim::EchoModel>());
        c.serial = "00000A11";
        bus->plug(c, std::make_shared<ztsim::EchoModel>());
        driver = ztusb_create_usb(ZTUSB_MODE_LIBUSB);
        if (ztusb_open_zentrel_device(driver, "0000D11E") != aErrNone) abort();
        libusb_init(&rawContext);
        libusb_device** list;
        ssize_t n = libusb_get_device_list(rawContext, &list);
        for (ssize_t i = 0; i < n && !raw; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            libusb_device_handle* h;
            if (libusb_open(list[i], &h) != 0) continue;
            unsigned char s[32] = {0};
            libusb_get_string_descriptor_ascii(h, d.iSerialNumber, s, sizeof s);
            if (std::string(reinterpret_cast<char*>(s)) == "00000A11" && libusb_claim_interface(h, 0) == 0)
                raw = h;
            else
                libusb_close(h);
        }
        libusb_free_device_list(list, 1);
        if (!raw) abort();
    }
    ~Rig() {
        libusb_release_interface(raw, 0);
        libusb_close(raw);
        libusb_exit(rawContext);
        ztusb_destroy(&driver);
        Zentrel_libusb_exit();
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

bool rawRoundTrip(libusb_device_handle* h, uint8_t* out, int n, uint8_t* in, int room) {
    int t = 0;
    if (libusb_bulk_transfer(h, 0x01, out, n, &t, 1000) != 0 || t != n) return false;
    int got = 0;
    while (got < n) {
        if (libusb_bulk_transfer(h, 0x81, in + got, room - got, &t, 1000) != 0) return false;
        got += t;
    }
    return true;
}

bool driverRoundTrip(ztusb_device* d, const uint8_t* out, uint32_t n, uint8_t* in) {
    if (ztusb_write_to_device(d, out, n) != aErrNone) return false;
    for (uint32_t got = 0; got < n;) {
        aErr e = ztusb_get_from_device(d, &in[got]);
        if (e == aErrNone)
            ++got;
        else if (e != aErrNotReady)
            return false;
    }
    return true;
}

void compare(benchmark::State& state, uint32_t size, bool throughput) {
    Rig& r = rig();
    std::vector<uint8_t> out(size), in(size + 1024);
    for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i);
    double rawTotal = 0, driverTotal = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!rawRoundTrip(r.raw, out.data(), static_cast<int>(size), in.data(), static_cast<int>(in.size()))) {
            state.SkipWithError("raw libusb round trip failed");
            break;
        }
        auto t1 = Clock::now();
        if (!driverRoundTrip(r.driver, out.data(), size, in.data())) {
            state.SkipWithError("driver round trip failed");
            break;
        }
        auto t2 = Clock::now();
        double raw = std::chrono::duration<double>(t1 - t0).count();
        double drv = std::chrono::duration<double>(t2 - t1).count();
        rawTotal += raw;
        driverTotal += drv;
        state.SetIterationTime(drv);
    }
    double n = static_cast<double>(state.iterations());
    if (n == 0) return;
    state.counters["raw_us"] = rawTotal / n * 1e6;
    state.counters["driver_us"] = driverTotal / n * 1e6;
    if (throughput) {
        state.counters["raw_MBps"] = 2.0 * size * n / rawTotal / 1e6;
        state.counters["driver_MBps"] = 2.0 * size * n / driverTotal / 1e6;
        state.counters["ratio_driver_to_raw"] = rawTotal / driverTotal;
    } else {
        state.counters["ratio_driver_to_raw"] = driverTotal / rawTotal;
    }
}

void BM_RoundTrip5Bytes(benchmark::State& state) { compare(state, 5, false); }
BENCHMARK(BM_RoundTrip5Bytes)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(BenchSeconds(1.0, 0.01));

void BM_Throughput64KiB(benchmark::State& state) { compare(state, 64 * 1024, true); }
BENCHMARK(BM_Throughput64KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(BenchSeconds(2.0, 0.01));

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU share of one core used by the whole process (bus, libusb, reader) over seconds.
double cpuShare(double seconds) {
    double c0 = processCpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (processCpuSeconds() - c0) / wall * 100.0;
}

void BM_IdleCpuWithPendingRead(benchmark::State& state) {
    Rig& r = rig();
    for (auto _ : state) {
        double reference = cpuShare(BenchSeconds(2.0, 0.1));
        std::atomic<bool> stop{false};
        std::atomic<int> bytes{0};
        std::thread reader([&] {
            uint8_t b;
            while (!stop.load())
                if (ztusb_get_from_device(r.driver, &b) == aErrNone) bytes++;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double pending = cpuShare(BenchSeconds(3.0, 0.2));
        stop = true;
        reader.join();
        state.counters["idle_cpu_percent"] = pending;
        state.counters["reference_cpu_percent"] = reference;
        state.counters["target_met"] = pending <= 1.0 ? 1 : 0;
        if (bytes.load() != 0) state.SkipWithError("an idle device delivered bytes");
        else BenchFigure("usb.idle_cpu_percent_pending_read", pending, "%", "<=1");
    }
}
BENCHMARK(BM_IdleCpuWithPendingRead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    ztsim::UsbBus::ensurePreloaded(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
