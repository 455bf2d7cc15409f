// Link sharing against a virtual USB module (zt-module --usb), in one run:
//
// - a UEI get (system serial number) through the link server of another
//   process (zentrel-share) against the same get on a direct USB link:
//   p50 ratio (target <= 1.5) and the overhead in microseconds;
// - 8 client processes x 1000 echo requests at once through the server, each
//   request carrying its client's and its own number: answers that come back
//   to the wrong client or with the wrong request (target 0), and the
//   aggregate rate against one direct client's rate (target >= 0.8).
//
// The streaming fan-out is share_stream_bench's.
//
// The server announces itself by multicast: the program runs itself again
// inside a private network namespace (scripts/netns-run), under zt-module's
// virtual USB bus; the clients are this program again, in a child role.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "bench_figures.h"
#include "bench_child.h"
#include "child_process.h"

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr int kClients = 8;

double sMicros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// A module object connected directly over USB (sharing off), or through the
// link server at port on 127.0.0.1.
aErr sConnect(Module& module, uint16_t port)
{
    aTelvoConfig config;
    config.fallback = 0;
    if (port == 0) {
        config.enabled = 0;
        module.setConfig(config);
        return module.connect(USB, kSerial);
    }
    module.setConfig(config);
    linkSpec spec{};
    spec.type = ATELVO;
    spec.serial_number = kSerial;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = port;
    return module.connectFromSpec(spec);
}

// Median of n serial-number gets, in microseconds; 0 when one failed.
double sGetP50(Module& module, int n)
{
    SystemClass system;
    system.init(&module, 0);
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        uint32_t serial = 0;
        auto t0 = Clock::now();
        aErr err = system.getSerialNumber(&serial);
        times.push_back(sMicros(Clock::now() - t0));
        if (err != aErrNone || serial != kSerial) {
            fprintf(stderr, "share_bench: get %d: error %d, serial %08X\n", i, err, serial);
            return 0;
        }
    }
    return BenchMedian(times);
}

// n echo requests carrying (client, request number); counts the answers
// that do not carry them (misrouted) and those that never came.
struct EchoCount {
    int wrong = 0;
    int missing = 0;
};

EchoCount sEchoes(Module& module, int client, int n)
{
    EchoCount count;
    for (int i = 0; i < n; ++i) {
        uint8_t bytes[3] = {static_cast<uint8_t>(client), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        aErr err = module.debug(bytes, 3);
        if (err == aErrIO)
            count.wrong++;
        else if (err != aErrNone)
            count.missing++;
    }
    return count;
}

// Child role: one client of the server.
int sClient(uint16_t port, int client, int n)
{
    Module module(2, 0);
    if (sConnect(module, port) != aErrNone) {
        printf("connect failed\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char go;
    if (read(0, &go, 1) != 1)
        return 1;
    EchoCount c = sEchoes(module, client, n);
    printf("wrong=%d missing=%d\n", c.wrong, c.missing);
    fflush(stdout);
    module.disconnect();
    return 0;
}

int sRun()
{
    const int gets = static_cast<int>(BenchIterations(2000, 50));
    const int requests = static_cast<int>(BenchIterations(1000, 20));

    // The references: a direct USB link, gets and one client's echo rate.
    double directP50 = 0, directRate = 0;
    {
        Module module(2, 0);
        if (sConnect(module, 0) != aErrNone) {
            fprintf(stderr, "share_bench: no direct USB link to the module\n");
            return 1;
        }
        directP50 = sGetP50(module, gets);
        auto t0 = Clock::now();
        EchoCount c = sEchoes(module, 0, requests);
        directRate = requests / (sMicros(Clock::now() - t0) / 1e6);
        module.disconnect();
        if (directP50 == 0 || c.wrong || c.missing) {
            fprintf(stderr, "share_bench: the direct link failed\n");
            return 1;
        }
    }

    // The server, in a process of its own.
    BenchChild share = BenchChild_Start({std::string(ZT_BIN_DIR) + "/zentrel-share", "-d", "40F5849A"}, {});
    std::smatch m;
    std::string line = BenchChild_Line(share);
    if (!std::regex_search(line, m, std::regex(R"(at 127\.0\.0\.1:(\d+))"))) {
        fprintf(stderr, "share_bench: zentrel-share: %s\n", line.c_str());
        BenchChild_End(share);
        return 1;
    }
    const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
    int status = 0;

    double sharedP50 = 0;
    {
        Module module(2, 0);
        if (sConnect(module, port) == aErrNone)
            sharedP50 = sGetP50(module, gets);
        module.disconnect();
    }
    if (sharedP50 == 0) {
        fprintf(stderr, "share_bench: gets through the server failed\n");
        status = 1;
    } else {
        BenchFigure("share.get_p50_ratio", sharedP50 / directP50, "x", "<=1.5");
        BenchFigure("share.get_overhead_us", sharedP50 - directP50, "us", "none");
        BenchFigure("share.get_p50_direct_us", directP50, "us", "none");
    }

    // Eight clients at once.
    std::vector<BenchChild> clients;
    for (int k = 0; k < kClients; ++k)
        clients.push_back(BenchChild_Start({BenchChild_Self()}, {"ZT_SHARE_BENCH_CLIENT=" + std::to_string(k + 1),
                                             "ZT_SHARE_BENCH_PORT=" + std::to_string(port),
                                             "ZT_SHARE_BENCH_REQUESTS=" + std::to_string(requests)}));
    bool ready = true;
    for (auto& c : clients)
        ready = BenchChild_Line(c) == "ready\n" && ready;
    if (!ready) {
        fprintf(stderr, "share_bench: a client could not connect\n");
        status = 1;
    } else {
        auto t0 = Clock::now();
        for (auto& c : clients)
            (void)!write(c.in, "g", 1);
        int wrong = 0, missing = 0;
        for (auto& c : clients) {
            int w = 0, x = 0;
            if (sscanf(BenchChild_Line(c, 120).c_str(), "wrong=%d missing=%d", &w, &x) != 2)
                x = requests;
            wrong += w;
            missing += x;
        }
        double rate = kClients * requests / (sMicros(Clock::now() - t0) / 1e6);
        BenchFigure("share.clients8_misrouted", wrong, "answers", "=0");
        BenchFigure("share.clients8_lost", missing, "answers", "=0");
        BenchFigure("share.clients8_throughput_ratio", rate / directRate, "x", ">=0.8");
        BenchFigure("share.direct_echo_rate", directRate, "req/s", "none");
    }
    for (auto& c : clients)
        BenchChild_End(c);

    kill(share.pid, SIGTERM);
    int shareExit = ChildProcess_Wait(share.pid, ChildClock::now() + std::chrono::seconds(10));
    share.pid = -1;
    BenchChild_End(share);
    if (shareExit != 0) {
        fprintf(stderr, "share_bench: zentrel-share ended with %d\n", shareExit);
        status = 1;
    }
    return status;
}

}  // namespace

int main(int, char** argv)
{
    if (const char* client = getenv("ZT_SHARE_BENCH_CLIENT"))
        return sClient(static_cast<uint16_t>(atoi(getenv("ZT_SHARE_BENCH_PORT"))), atoi(client),
                       atoi(getenv("ZT_SHARE_BENCH_REQUESTS")));
    const char* inside = getenv("ZT_NETNS");
    if (!inside || strcmp(inside, "1") != 0) {
        // The server multicasts: a private namespace, and the module's bus in it.
        std::string runner = std::string(ZT_SOURCE_DIR) + "/scripts/netns-run";
        std::string module = std::string(ZT_BIN_DIR) + "/zt-module";
        std::string self = BenchChild_Self();
        std::vector<char*> args = {runner.data(),  const_cast<char*>("--loopback-only"),
                                   const_cast<char*>("--"), module.data(),
                                   const_cast<char*>("--usb"), const_cast<char*>("--serial"),
                                   const_cast<char*>("40F5849A"), const_cast<char*>("--heartbeat"),
                                   const_cast<char*>("0"), const_cast<char*>("--"),
                                   self.data(), nullptr};
        (void)argv;
        execv(runner.c_str(), args.data());
        fprintf(stderr, "share_bench: cannot run %s: %s\n", runner.c_str(), strerror(errno));
        return 1;
    }
    return sRun();
}
