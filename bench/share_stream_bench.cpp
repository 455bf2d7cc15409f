// Streaming fan-out through a link server: a module on the virtual USB bus
// streams one value at 1 kHz for 30 s (quick: 1 s); zentrel-share, in a
// process of its own, shares it; 4 client processes switch streaming on and
// count what reaches them. Figures: packets lost and packets out of order,
// summed over the clients (target 0 each), and the server process's CPU
// over the streaming time in percent of one core. The reference, measured
// first in the same run: a process with a plain USB link reading the same
// stream, which is what the server's own USB link costs on the virtual bus
// (each emulated USB request costs a fraction of a millisecond there, far
// more than on hardware). The fan-out's own cost, the server's CPU above the
// reference, has the target <= 5 % of a core.
//
// Every packet must be numbered to count losses and reordering, which the
// stand-in's samples are not, so the module's side is this program:
// the stand-in's VirtualModule answers the link (sync, identify, heartbeats,
// commands), and a generator puts stream packets, built byte by byte, among
// its output: address 2, 7 data bytes: command 3, option 9, index 0 with the
// stream bit, and a 32-bit big-endian sequence number.
//
// The server announces itself by multicast: the program runs itself again
// inside a private network namespace (scripts/netns-run), under the umockdev
// preload; the clients are this program again, in a child role.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "bench_figures.h"
#include "bench_child.h"
#include "child_process.h"
#include "usb_bus.h"
#include "virtual_module.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 4;
constexpr uint8_t kStreamCommand = 3;
constexpr uint8_t kStreamOption = 9;

bool sIsStream(const aPacket* p)
{
    return p->length == 7 && p->data[0] == kStreamCommand && p->data[1] == kStreamOption && (p->data[2] & 0x40);
}

uint32_t sSequence(const aPacket* p)
{
    return static_cast<uint32_t>(p->data[3]) << 24 | static_cast<uint32_t>(p->data[4]) << 16 |
           static_cast<uint32_t>(p->data[5]) << 8 | p->data[6];
}

// --- the module's side ------------------------------------------------------

// The virtual module on the bus, with a stream generator among its output.
class StreamingModule : public ztsim::UsbDeviceModel {
public:
    StreamingModule() : vm_(Config()) {}

    static ztmod::ModuleConfig Config()
    {
        ztmod::ModuleConfig c;
        c.behaviour.heartbeat_ms = 100;  // batches are flushed at each heartbeat
        return c;
    }
    void onOut(const uint8_t* data, size_t len) override
    {
        std::lock_guard<std::mutex> g(lock_);
        in_.insert(in_.end(), data, data + len);
    }
    void Start()
    {
        vm_.HostConnected(Clock::now());
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Streams `count` packets, one a millisecond, from now on.
    void Stream(uint32_t count)
    {
        std::lock_guard<std::mutex> g(lock_);
        streamStart_ = Clock::now();
        streamCount_ = count;
        streamed_ = 0;
    }
    uint32_t Streamed()
    {
        std::lock_guard<std::mutex> g(lock_);
        return streamed_;
    }

private:
    void Run()
    {
        while (!stop_) {
            Clock::time_point now = Clock::now();
            std::vector<uint8_t> out;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (!in_.empty()) {
                    vm_.Receive(in_.data(), in_.size(), now);
                    in_.clear();
                }
                vm_.Tick(now);
                out = vm_.TakeOutput(now);
                if (streamCount_ > 0) {
                    auto due = std::chrono::duration_cast<std::chrono::milliseconds>(now - streamStart_).count() + 1;
                    while (streamed_ < streamCount_ && streamed_ < due) {
                        uint32_t s = streamed_++;
                        const uint8_t packet[9] = {2, 7, kStreamCommand, kStreamOption, 0x40,
                                                   static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16),
                                                   static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
                        out.insert(out.end(), packet, packet + 9);
                    }
                }
            }
            if (!out.empty())
                send(out);
            std::this_thread::sleep_until(now + std::chrono::microseconds(500));
        }
    }

    std::mutex lock_;
    ztmod::VirtualModule vm_;
    std::vector<uint8_t> in_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    Clock::time_point streamStart_;
    uint32_t streamCount_ = 0;
    uint32_t streamed_ = 0;
};

// --- a client ---------------------------------------------------------------

// Child role: switches streaming on, says "ready", counts stream packets
// until its standard input ends, and prints "received=N lost=L disordered=D".
// With port 0 it is the reference instead: a plain USB link to the module.
int sClient(uint16_t port)
{
    aLinkRef link = port ? aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0) : aLink_CreateUSB(0x40F5849A);
    if (link == 0) {
        printf("connect failed\n");
        return 1;
    }
    if (port) {
        const uint8_t enable[7] = {93, 0x81, 0, 0, 0, 0, 0};
        aPacket* on = aPacket_CreateWithData(2, 7, enable);
        aLink_PutPacket(link, on);
        aPacket_Destroy(&on);
    }
    printf("ready\n");
    fflush(stdout);

    std::atomic<bool> done{false};
    std::thread watch([&] {
        char b;
        while (read(0, &b, 1) > 0) {
        }
        done = true;
    });
    uint64_t received = 0, lost = 0, disordered = 0;
    int64_t last = -1;
    while (!done) {
        aPacket* p = aLink_AwaitPacket(link, 100);
        if (!p)
            continue;
        if (sIsStream(p)) {
            int64_t s = sSequence(p);
            received++;
            if (s <= last)
                disordered++;
            else if (s != last + 1)
                lost += static_cast<uint64_t>(s - last - 1);
            if (s > last)
                last = s;
        }
        aPacket_Destroy(&p);
    }
    watch.join();
    printf("received=%llu lost=%llu disordered=%llu last=%lld\n", static_cast<unsigned long long>(received),
           static_cast<unsigned long long>(lost), static_cast<unsigned long long>(disordered),
           static_cast<long long>(last));
    fflush(stdout);
    aLink_Destroy(&link);
    return 0;
}

// --- the run ----------------------------------------------------------------

// CPU seconds (user + system) a process has used.
double sCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stoull(f);
        if (i == 15)
            stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double sOwnCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int sRun()
{
    const double seconds = BenchSeconds(30, 1);
    const uint32_t count = static_cast<uint32_t>(seconds * 1000);

    ztsim::UsbBus bus;
    ztsim::UsbDeviceConfig config;
    config.serial = "40F5849A";
    config.productId = 0x000D;
    auto module = std::make_shared<StreamingModule>();
    bus.plug(config, module);
    module->Start();

    int status = 0;
    // The reference: the same stream read by a plain USB link in a process
    // of its own, which is what the server's own link costs it.
    double referenceCpu = -1;
    {
        BenchChild direct =
            BenchChild_Start({BenchChild_Self()}, {"ZT_SHARE_STREAM_CLIENT=1", "ZT_SHARE_STREAM_PORT=0"});
        if (BenchChild_Line(direct) == "ready\n") {
            double cpu0 = sCpuSeconds(direct.pid);
            auto t0 = Clock::now();
            module->Stream(count);
            while (module->Streamed() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            referenceCpu = (sCpuSeconds(direct.pid) - cpu0) / wall * 100;
            close(direct.in);
            direct.in = -1;
            unsigned long long r = 0;
            if (sscanf(BenchChild_Line(direct).c_str(), "received=%llu", &r) != 1 || r != count) {
                fprintf(stderr, "share_stream_bench: the direct link received %llu of %u\n", r, count);
                status = 1;
            }
        } else {
            fprintf(stderr, "share_stream_bench: no direct USB link to the module\n");
            status = 1;
        }
        // It closes its link (giving the module up) and ends by itself.
        if (direct.pid > 0 && ChildProcess_Wait(direct.pid, ChildClock::now() + std::chrono::seconds(10)) != 0)
            fprintf(stderr, "share_stream_bench: the direct link's process did not end cleanly\n");
        direct.pid = -1;
        BenchChild_End(direct);
    }

    BenchChild share =
        BenchChild_Start({std::string(ZT_BIN_DIR) + "/zentrel-share", "-d", "40F5849A"}, bus.environment());
    std::smatch m;
    std::string line = BenchChild_Line(share);
    std::vector<BenchChild> clients;
    if (!std::regex_search(line, m, std::regex(R"(at 127\.0\.0\.1:(\d+))"))) {
        fprintf(stderr, "share_stream_bench: zentrel-share: %s\n", line.c_str());
        status = 1;
    } else {
        for (int k = 0; k < kClients; ++k)
            clients.push_back(BenchChild_Start({BenchChild_Self()},
                                               {"ZT_SHARE_STREAM_CLIENT=1", "ZT_SHARE_STREAM_PORT=" + m[1].str()}));
        bool ready = true;
        for (auto& c : clients)
            ready = BenchChild_Line(c) == "ready\n" && ready;
        // The switches went to the module too: let their (unanswered)
        // requests time out at the server before the window opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        if (!ready) {
            fprintf(stderr, "share_stream_bench: a client could not connect\n");
            status = 1;
        } else {
            double server0 = sCpuSeconds(share.pid), own0 = sOwnCpuSeconds();
            auto t0 = Clock::now();
            module->Stream(count);
            while (module->Streamed() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            double wall = std::chrono::duration<double>(Clock::now() - t0).count();
            double serverCpu = (sCpuSeconds(share.pid) - server0) / wall * 100;
            double ownCpu = (sOwnCpuSeconds() - own0) / wall * 100;
            // The last batch goes out at the next heartbeat.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            uint64_t lost = 0, disordered = 0, received = 0;
            for (auto& c : clients) {
                close(c.in);
                c.in = -1;
                unsigned long long r = 0, l = 0, d = 0;
                long long last = -1;
                std::string result = BenchChild_Line(c);
                if (sscanf(result.c_str(), "received=%llu lost=%llu disordered=%llu last=%lld", &r, &l, &d,
                           &last) != 4) {
                    fprintf(stderr, "share_stream_bench: a client: %s\n", result.c_str());
                    status = 1;
                }
                // Every packet streamed that did not reach a client in order is lost.
                (void)l;
                uint64_t inOrder = r >= d ? r - d : 0;
                lost += inOrder < count ? count - inOrder : 0;
                disordered += d;
                received += r;
            }
            BenchFigure("share_stream.lost", static_cast<double>(lost), "packets", "=0");
            BenchFigure("share_stream.disordered", static_cast<double>(disordered), "packets", "=0");
            BenchFigure("share_stream.server_cpu", serverCpu, "%core", "none");
            BenchFigure("share_stream.direct_link_cpu", referenceCpu, "%core", "none");
            BenchFigure("share_stream.server_cpu_above_link", serverCpu - referenceCpu, "%core", "<=5");
            BenchFigure("share_stream.module_side_cpu", ownCpu, "%core", "none");
            BenchFigure("share_stream.received", static_cast<double>(received), "packets", "none");
        }
    }
    for (auto& c : clients)
        BenchChild_End(c);
    if (share.pid > 0) {
        kill(share.pid, SIGTERM);
        int shareExit = ChildProcess_Wait(share.pid, ChildClock::now() + std::chrono::seconds(10));
        share.pid = -1;
        if (shareExit != 0) {
            fprintf(stderr, "share_stream_bench: zentrel-share ended with %d\n", shareExit);
            status = 1;
        }
    }
    BenchChild_End(share);
    module->Stop();
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (getenv("ZT_SHARE_STREAM_CLIENT"))
        return sClient(static_cast<uint16_t>(atoi(getenv("ZT_SHARE_STREAM_PORT"))));
    const char* inside = getenv("ZT_NETNS");
    if (!inside || strcmp(inside, "1") != 0) {
        // The server multicasts: run again inside a private namespace.
        std::string runner = std::string(ZT_SOURCE_DIR) + "/scripts/netns-run";
        std::string self = BenchChild_Self();
        std::vector<char*> args = {runner.data(), const_cast<char*>("--loopback-only"), const_cast<char*>("--"),
                                   self.data(), nullptr};
        execv(runner.c_str(), args.data());
        fprintf(stderr, "share_stream_bench: cannot run %s: %s\n", runner.c_str(), strerror(errno));
        return 1;
    }
    ztsim::UsbBus::ensurePreloaded(argc, argv);
    return sRun();
}
