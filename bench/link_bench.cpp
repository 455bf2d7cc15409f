// Link engine figures, each against a module played by a thread of this
// program on loopback TCP or a pseudo-terminal, with its reference measured
// in the same run:
//  - round trip of a request with 3 data bytes and a reply with 7 through
//    aLink_PutPacket + aLink_AwaitFirst, against a blocking TCP ping-pong of
//    the same bytes with the same peer (p50 and p99; aim: p50 at most 2x raw);
//  - CPU time of an idle running link (TCP, serial; with --usb a USB link on
//    the virtual USB bus instead) over --idle_seconds (default 10), as percent
//    of one core, against a thread blocked in recv (aim: at most 1 %);
//  - 10 000 queued 30-byte packets sent pooled and one per write, against raw
//    4096-byte socket writes of the same bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "bench_figures.h"
#include "aLink_internal.h"
#include "aStream.h"
#ifdef ZT_LINK_BENCH_USB
#include "usb_bus.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// main may replace this with the value of --idle_seconds=N before any benchmark runs; every idle
// measurement, reference included, sleeps this long.
double gIdleSeconds = BenchSeconds(10, 0.2);

// Frames on the wire are an address byte, a length byte, then that many data bytes; the reply
// repeats the request's first data byte, which IsReply checks along with the address and the
// length.
constexpr uint8_t kModule = 0x04;
const uint8_t kRequest[] = {0x49, 0x01, 0x02};
const uint8_t kReply[] = {0x49, 0x01, 0x02, 0x00, 0x00, 0x12, 0x34};

// Binds loopback with port 0, so the kernel picks a free port, which getsockname reads back into
// *port; any failure aborts, because no benchmark can go on without its peer.
int Listen(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        abort();
    *port = ntohs(address.sin_port);
    return fd;
}

// Turns off Nagle's algorithm so each small frame leaves at once instead of waiting to be merged
// with later writes, which would add delay to every round trip.
void NoDelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Loops over short reads; returns false on end of stream or error, which is how AnswerRequests
// learns that the connection was shut down.
bool ReadExactly(int fd, uint8_t* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE and
// ending the process.
bool WriteAll(int fd, const uint8_t* bytes, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The module: answers every request packet from the module address with the
// reply, ignores link-level packets, until the connection ends.
void AnswerRequests(int fd)
{
    // The reply frame is 9 bytes: kModule, the length 7, then kReply.
    uint8_t reply[2 + sizeof(kReply)] = {kModule, sizeof(kReply)};
    memcpy(reply + 2, kReply, sizeof(kReply));
    uint8_t header[2];
    uint8_t data[aPACKET_MAX_DATA];
    // Reads a whole frame (header, then exactly header[1] data bytes) before acting, so frames
    // split across TCP segments are still handled one at a time.
    while (ReadExactly(fd, header, 2) && ReadExactly(fd, data, header[1])) {
        // Frames with any other address are read and dropped without an answer.
        if (header[0] == kModule && !WriteAll(fd, reply, sizeof(reply)))
            break;
    }
}

// One module connection on a loopback port, answered on a thread.
struct AnsweringModule {
    // The thread accepts one connection only; a second client would never be answered.
    AnsweringModule()
    {
        listener = Listen(&port);
        thread = std::thread([this] {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            NoDelay(fd);
            // Published through an atomic so the destructor, on another thread, can see and shut
            // down the accepted socket.
            connection = fd;
            AnswerRequests(fd);
        });
    }
    // Shutting down the connection makes ReadExactly fail and ends AnswerRequests; shutting down
    // the listener wakes accept4 if no client ever came. Sockets are closed only after join, so
    // the thread never uses a closed descriptor.
    ~AnsweringModule()
    {
        if (connection >= 0)
            shutdown(connection, SHUT_RDWR);
        shutdown(listener, SHUT_RDWR);
        thread.join();
        if (connection >= 0)
            close(connection);
        close(listener);
    }
    int listener = -1;
    std::atomic<int> connection{-1};
    uint16_t port = 0;
    std::thread thread;
};

// Takes the values by copy, sorts them and picks index floor(fraction × (n − 1)); for 20000 values
// p99 is index 19799 and p50 index 9999. Empty input gives 0.
double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[index];
}

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Filter for aLink_AwaitFirst; the reference pointer is unused.
bool IsReply(const aPacket* packet, void*)
{
    return packet->address == kModule && packet->length == sizeof(kReply) && packet->data[0] == kReply[0];
}

// Used both as the raw loop count and as the benchmark's iteration count, so both sides have the
// same number of samples.
const int64_t kRoundTrips = BenchIterations(20000, 100);

void BM_RoundTrip(benchmark::State& state)
{
    // Reference: a blocking TCP client doing the same exchange.
    std::vector<double> raw;
    {
        // The raw run gets its own module in this scope, which is torn down before the link's
        // module is made, so the two never overlap.
        AnsweringModule module;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(module.port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            state.SkipWithError("raw connect failed");
            return;
        }
        NoDelay(fd);
        // A 5-byte frame: kModule, length 3, then kRequest.
        uint8_t request[2 + sizeof(kRequest)] = {kModule, sizeof(kRequest)};
        memcpy(request + 2, kRequest, sizeof(kRequest));
        uint8_t reply[2 + sizeof(kReply)];
        for (int64_t i = 0; i < kRoundTrips; i++) {
            // Each sample spans the write and the full 9-byte read, a whole round trip.
            const auto start = Clock::now();
            if (!WriteAll(fd, request, sizeof(request)) || !ReadExactly(fd, reply, sizeof(reply))) {
                state.SkipWithError("raw exchange failed");
                close(fd);
                return;
            }
            raw.push_back(Micros(Clock::now() - start));
        }
        close(fd);
    }

    AnsweringModule module;
    // The link connects to a fresh module, so it gets its own connection and answering thread.
    aLinkRef link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port);
    if (!link) {
        state.SkipWithError("link not created");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kModule, sizeof(kRequest), kRequest);
    std::vector<double> viaLink;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The same request packet is put on every iteration and destroyed only after the loop.
        aLink_PutPacket(link, request);
        aPacket* reply = aLink_AwaitFirst(link, IsReply, nullptr, 1000);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        viaLink.push_back(Micros(Clock::now() - start));
        aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&request);
    aLink_Destroy(&link);

    const double rawP50 = Percentile(raw, 0.5);
    const double linkP50 = Percentile(viaLink, 0.5);
    state.counters["raw_p50_us"] = rawP50;
    state.counters["raw_p99_us"] = Percentile(raw, 0.99);
    state.counters["link_p50_us"] = linkP50;
    state.counters["link_p99_us"] = Percentile(viaLink, 0.99);
    // A raw p50 of 0 gives 0 instead of a division by zero; for example a raw p50 of 40 µs and a
    // link p50 of 70 µs give 1.75, under the aim of 2.
    state.counters["p50_ratio"] = rawP50 > 0 ? linkP50 / rawP50 : 0;
    if (!state.error_occurred())
        BenchFigure("link.round_trip_p50_ratio", rawP50 > 0 ? linkP50 / rawP50 : 0, "x", "<=2");
}
BENCHMARK(BM_RoundTrip)->Iterations(kRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

// CLOCK_PROCESS_CPUTIME_ID sums the CPU of every thread of the process, so the link's own threads
// and the module's thread are counted.
double ProcessCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU percent of one core used by the whole process while it sleeps for the
// idle duration.
double IdleCpuPercent()
{
    // Example: 0.05 s of CPU over a 10 s sleep gives 0.5 %. Because the whole process is measured,
    // the reference includes the module thread and the thread blocked in recv.
    const double cpuStart = ProcessCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(gIdleSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return 100.0 * (ProcessCpuSeconds() - cpuStart) / wall;
}

void BM_IdleCpu(benchmark::State& state)
{
    // Argument 0 measures a TCP link, any other value a serial link on a pseudo-terminal.
    const int kind = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Reference: a thread blocked in recv on an idle connection.
        double reference = 0;
        {
            AnsweringModule module;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(module.port);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            // Blocks in recv until the connection ends, so it costs only the wake-ups of a blocked
            // thread.
            std::thread blocked([fd] {
                uint8_t byte;
                while (recv(fd, &byte, 1, 0) > 0) {
                }
            });
            reference = IdleCpuPercent();
            // Shutting down makes recv return 0, which ends the blocked thread so that join
            // returns.
            shutdown(fd, SHUT_RDWR);
            blocked.join();
            close(fd);
        }

        double idle = 0;
        if (kind == 0) {
            AnsweringModule module;
            aLinkRef link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), module.port);
            if (!link) {
                state.SkipWithError("link not created");
                return;
            }
            idle = IdleCpuPercent();
            aLink_Destroy(&link);
        } else {
            // Master side of a pseudo-terminal: opened, granted and unlocked so its slave can be
            // opened by the name ptsname_r gives.
            int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[256];
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
                ptsname_r(master, name, sizeof(name)) != 0) {
                state.SkipWithError("no pseudo-terminal");
                return;
            }
            // A second descriptor on the slave side, held until after the link has been destroyed.
            int keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            aLinkRef link = aLink_CreateSerial(1, name, 115200);
            if (!link) {
                state.SkipWithError("link not created");
                return;
            }
            idle = IdleCpuPercent();
            aLink_Destroy(&link);
            close(keeper);
            close(master);
        }
        state.counters["idle_cpu_percent"] = idle;
        state.counters["reference_cpu_percent"] = reference;
        state.counters["idle_seconds"] = gIdleSeconds;
        BenchFigure(kind == 0 ? "link.idle_cpu_percent_tcp" : "link.idle_cpu_percent_serial", idle, "%", "<=1");
    }
}
// One iteration per argument, since each one sleeps gIdleSeconds twice (reference and link);
// ArgNames labels the runs serial:0 and serial:1.
BENCHMARK(BM_IdleCpu)->Arg(0)->Arg(1)->ArgNames({"serial"})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A peer that reads and discards until count bytes have come.
struct Sink {
    // The sender must let go of its connection before this destructor runs, because the thread
    // reads until end of stream and join waits for it; SendRaw and SendThroughLink declare the
    // Sink first so it is destroyed last.
    explicit Sink(size_t count) : expected(count)
    {
        listener = Listen(&port);
        thread = std::thread([this] {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            uint8_t buffer[65536];
            size_t total = 0;
            ssize_t n;
            while (total < expected && (n = read(fd, buffer, sizeof(buffer))) > 0)
                total += static_cast<size_t>(n);
            // done is stored before the atomic received; a reader that sees received nonzero then
            // reads a settled done.
            done = Clock::now();
            received = total;
            // Keep the connection until the sender lets go.
            while (read(fd, buffer, sizeof(buffer)) > 0) {
            }
            close(fd);
        });
    }
    ~Sink()
    {
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    size_t expected;
    std::atomic<size_t> received{0};
    // Only meaningful once received is nonzero.
    Clock::time_point done;  // written before received
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
};

constexpr int kQueuedPackets = 10000;
// The producer keeps the out-FIFO below its capacity, so that the overflow
// rule drops nothing.
constexpr size_t kHighWater = 800;

// Seconds to deliver kQueuedPackets 30-byte packets through a link.
double SendThroughLink(bool pooled, benchmark::State& state)
{
    // The sink stops timing once kQueuedPackets × aPACKET_MAX_SIZE bytes have arrived.
    Sink sink(static_cast<size_t>(kQueuedPackets) * aPACKET_MAX_SIZE);
    aStream* stream = nullptr;
    if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), sink.port, &stream) != aErrNone) {
        state.SkipWithError("no socket stream");
        return 0;
    }
    aLinkRef link = aLink_Create(stream);
    aLink_EnablePooledPackets(link, pooled ? 1 : 0);
    // The snapshot gives the out-FIFO, which the loop below polls to throttle the producer.
    aLinkSnapshot snap;
    aLink_Snapshot(link, &snap);
    uint8_t data[aPACKET_MAX_DATA];
    memset(data, 0x5A, sizeof(data));
    aPacket* packet = aPacket_CreateWithData(kModule, sizeof(data), data);
    // Timing starts before aLink_Start, so starting the link is part of the measured time.
    const auto start = Clock::now();
    aLink_Start(link);  // force route 1 is sent too: 3 more bytes
    for (int i = 0; i < kQueuedPackets; i++) {
        while (aPacketFifo_GetLength(snap.outFifo) > kHighWater)
            std::this_thread::yield();
        aLink_PutPacket(link, packet);
    }
    // Polls every 200 µs for the sink to finish, giving up after 60 seconds.
    while (sink.received == 0 && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(sink.done - start).count();
    aPacket_Destroy(&packet);
    aLink_Destroy(&link);
    return seconds;
}

// Reference: the same number of bytes written straight to a TCP socket in 4080-byte chunks, with
// no framing or queueing.
double SendRaw(benchmark::State& state)
{
    Sink sink(static_cast<size_t>(kQueuedPackets) * aPACKET_MAX_SIZE);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(sink.port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        state.SkipWithError("raw connect failed");
        return 0;
    }
    NoDelay(fd);
    std::vector<uint8_t> bytes(static_cast<size_t>(kQueuedPackets) * aPACKET_MAX_SIZE, 0x5A);
    const auto start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += 4080)
        WriteAll(fd, bytes.data() + at, std::min<size_t>(4080, bytes.size() - at));
    // Unlike SendThroughLink this wait has no time limit.
    while (sink.received == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(sink.done - start).count();
    close(fd);
    return seconds;
}

void BM_QueuedPackets(benchmark::State& state)
{
    // Each of the three sends gets its own Sink and connection, run one after the other so they do
    // not compete.
    for (auto _ : state) {
        const double raw = SendRaw(state);
        const double pooled = SendThroughLink(true, state);
        const double unpooled = SendThroughLink(false, state);
        state.counters["raw_packets_per_s"] = kQueuedPackets / raw;
        state.counters["pooled_packets_per_s"] = kQueuedPackets / pooled;
        state.counters["unpooled_packets_per_s"] = kQueuedPackets / unpooled;
        // Time of the one-per-write send over the pooled one; for example 0.12 s unpooled and 0.04
        // s pooled give 3, meaning pooling was three times faster.
        state.counters["pooled_over_unpooled"] = unpooled / pooled;
        // Above 1 means the pooled link took longer than raw socket writes.
        state.counters["pooled_over_raw_time"] = pooled / raw;
        BenchFigure("link.queued_pooled_over_unpooled", unpooled / pooled, "x", "none");
    }
}
BENCHMARK(BM_QueuedPackets)->Iterations(BenchIterations(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef ZT_LINK_BENCH_USB
// A module on the virtual bus that answers the handshake.
class SyncingModule : public ztsim::UsbDeviceModel {
public:
    // Bytes from the host can split or join frames, so they are kept in mPending and only complete
    // frames (2 + length bytes) are taken off the front; the mutex guards that buffer.
    void onOut(const uint8_t* data, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.insert(mPending.end(), data, data + length);
        while (mPending.size() >= 2 && mPending.size() >= size_t(2 + mPending[1])) {
            // A zero-length frame to aPACKET_MAGIC_ADDRESS is answered with an empty frame from
            // kModule; every other frame is dropped unanswered.
            if (mPending[0] == aPACKET_MAGIC_ADDRESS && mPending[1] == 0)
                send({kModule, 0x00});
            mPending.erase(mPending.begin(), mPending.begin() + 2 + mPending[1]);
        }
    }

private:
    std::mutex mMutex;
    std::vector<uint8_t> mPending;
};

void BM_IdleCpuUsb(benchmark::State& state)
{
    for (auto _ : state) {
        ztsim::UsbBus bus;
        ztsim::UsbDeviceConfig config;
        config.serial = "40F5849A";
        bus.plug(config, std::make_shared<SyncingModule>());
        // Reference: the bus and libusb with the device plugged but no link.
        const double reference = IdleCpuPercent();
        // The numeric serial matches the text serial the device was plugged with.
        aLinkRef link = aLink_CreateUSB(0x40F5849A);
        if (!link) {
            state.SkipWithError("USB link not created");
            return;
        }
        const double idle = IdleCpuPercent();
        aLink_Destroy(&link);
        state.counters["idle_cpu_percent"] = idle;
        state.counters["reference_cpu_percent"] = reference;
        state.counters["idle_seconds"] = gIdleSeconds;
        BenchFigure("link.idle_cpu_percent_usb", idle, "%", "<=1");
    }
}
#endif

}  // namespace

int main(int argc, char** argv)
{
#ifdef ZT_LINK_BENCH_USB
    // --usb: only the idle USB link, under the virtual bus's preload.
    for (int i = 1; i < argc; i++) {
        // Registers the USB idle benchmark in addition to those registered by BENCHMARK above.
        if (strcmp(argv[i], "--usb") == 0) {
            ztsim::UsbBus::ensurePreloaded(argc, argv);
            benchmark::RegisterBenchmark("BM_IdleCpuUsb", BM_IdleCpuUsb)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kSecond);
        }
    }
#endif
    // --idle_seconds=N: how long each idle measurement lasts.
    std::vector<char*> args;
    // --idle_seconds= and --usb are removed from the arguments passed on, since
    // benchmark::Initialize does not know them; everything else, argv[0] included, is kept in
    // order.
    for (int i = 0; i < argc; i++) {
        const char* prefix = "--idle_seconds=";
        if (strncmp(argv[i], prefix, strlen(prefix)) == 0)
            gIdleSeconds = atof(argv[i] + strlen(prefix));
        else if (strcmp(argv[i], "--usb") == 0)
            continue;
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    // Initialize gets the filtered count and array, not the original argc and argv.
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
