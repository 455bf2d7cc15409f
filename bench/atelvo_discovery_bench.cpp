// Link-sharing discovery (ATELVO) figures, taken inside a private network
// namespace (the program runs itself again through scripts/netns-run):
//  - an enumeration with no server on the host, which is 50 bind attempts
//    and no waiting (enumeration_ms; aim: under 10 ms), against the reference
//    of 50 plain UDP sockets bound and closed (raw_binds_ms; ratio);
//  - a beacon search through the namespace's v0 with one server publishing
//    its spec there (search_ms, against the nominal 22 x 100 ms = 2200 ms
//    however many servers answer; ratio; found: servers reported, 1).
// When no namespace can be made, the runner says why and the exit status is
// 77.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aTelvoWire.h"
#include "bench_figures.h"
#include "discover.h"
#include "zBeaconInterface.h"

namespace {

bool CountAll(const linkSpec*, bool* count, void*)
{
    *count = true;
    return true;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The reference: 50 UDP sockets bound to the question ports and closed.
double RawBindsMilliseconds()
{
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < aTELVO_PORT_COUNT; k++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(aTELVO_QUESTION_PORT + k));
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            perror("atelvo_discovery_bench: bind");
        if (fd >= 0)
            close(fd);
    }
    return MillisecondsSince(start);
}

void BM_EnumerationNoServer(benchmark::State& state)
{
    double total_ms = 0;
    double raw_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const uint8_t found = aDiscovery_EnumerateModules(ATELVO, CountAll, nullptr, 0);
        total_ms += MillisecondsSince(start);
        if (found != 0) {
            state.SkipWithError("a server answered in an empty namespace");
            return;
        }
        state.PauseTiming();
        raw_ms += RawBindsMilliseconds();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["enumeration_ms"] = total_ms / n;
    state.counters["raw_binds_ms"] = raw_ms / n;
    state.counters["ratio"] = raw_ms > 0 ? total_ms / raw_ms : 0;
    BenchFigure("atelvo.enumeration_no_server_ms", total_ms / n, "ms", "<10");
    BenchFigure("atelvo.enumeration_to_raw_binds", raw_ms > 0 ? total_ms / raw_ms : 0, "x", "none");
}
BENCHMARK(BM_EnumerationNoServer)->Iterations(BenchIterations(200, 5))->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BeaconSearch(benchmark::State& state)
{
    const char* v0 = getenv("ZT_NETNS_ADDRESS");
    in_addr address{};
    if (!v0 || inet_pton(AF_INET, v0, &address) != 1) {
        state.SkipWithError("no v0 address in this namespace");
        return;
    }
    // One server, publishing its spec through v0 all along.
    zBeaconInterface_setAndLock(v0);
    zactor_t* server = zactor_new(zbeacon, nullptr);
    zsock_send(server, "si", "CONFIGURE", aTELVO_BEACON_PORT);
    char* host = zstr_recv(server);
    zBeaconInterface_unlock();
    const linkSpec spec = aTelvoWire_ServerSpec(0x40F5849A, 0x13, address.s_addr, 41000);
    uint8_t payload[aTELVO_ANSWER_SIZE];
    aTelvoWire_EncodeSpec(&spec, payload);
    zsock_send(server, "sbi", "PUBLISH", payload, sizeof payload, aTELVO_BEACON_INTERVAL_MS);

    double total_ms = 0;
    double found = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        found += aDiscovery_EnumerateModules(ATELVO, CountAll, nullptr, address.s_addr);
        total_ms += MillisecondsSince(start);
    }
    const double n = static_cast<double>(state.iterations());
    const double nominal_ms = aTELVO_BEACON_ATTEMPTS * aTELVO_BEACON_INTERVAL_MS;
    state.counters["search_ms"] = total_ms / n;
    state.counters["nominal_ms"] = nominal_ms;
    state.counters["ratio"] = total_ms / n / nominal_ms;
    state.counters["found"] = found / n;
    BenchFigure("atelvo.beacon_search_ms", total_ms / n, "ms", "<=2500");
    BenchFigure("atelvo.beacon_search_found", found / n, "modules", "=1");
    zstr_sendx(server, "SILENCE", nullptr);
    zactor_destroy(&server);
    zstr_free(&host);
}
BENCHMARK(BM_BeaconSearch)->Iterations(BenchIterations(3, 1))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    const char* inside = getenv("ZT_NETNS");
    if (!inside || strcmp(inside, "1") != 0) {
        // Multicast and beacons only inside a private namespace: run again there.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            perror("atelvo_discovery_bench: /proc/self/exe");
            return 1;
        }
        self[n] = '\0';
        std::string runner = std::string(ZT_SOURCE_DIR) + "/scripts/netns-run";
        std::vector<char*> args = {runner.data(), const_cast<char*>("--"), self};
        for (int i = 1; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(runner.c_str(), args.data());
        fprintf(stderr, "atelvo_discovery_bench: cannot run %s: %s\n", runner.c_str(), strerror(errno));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
