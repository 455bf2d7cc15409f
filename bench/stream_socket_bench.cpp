// Socket stream receive figures on loopback: bytes per second read one byte
// per aStream_Read call (as a link's reader reads), waiting with
// aStream_WaitReadable when nothing is there, against the reference of a raw
// socket read with recv() into a 64 KiB buffer, both in the same run
// (counters stream_MBps, raw_MBps and ratio = stream / raw).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "aStream.h"

namespace {

const size_t kVolume = BenchQuick() ? 1u << 20 : 16u << 20;

// Listens on a free loopback port; returns the listener.
int Listen(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Sends kVolume bytes on the next connection accepted by the listener.
std::thread Sender(int listener)
{
    return std::thread([listener] {
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0)
            return;
        std::vector<char> block(65536, 'z');
        size_t sent = 0;
        while (sent < kVolume) {
            ssize_t n = send(conn, block.data(), std::min(block.size(), kVolume - sent), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        close(conn);
    });
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Raw reference: recv into a large buffer until kVolume bytes came.
double RawSeconds(int listener, uint16_t port)
{
    std::thread sender = Sender(listener);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double seconds = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        auto start = std::chrono::steady_clock::now();
        std::vector<char> buffer(65536);
        size_t got = 0;
        while (got < kVolume) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        if (got == kVolume)
            seconds = Seconds(start);
    }
    close(fd);
    sender.join();
    return seconds;
}

// The stream, one byte per read.
double StreamSeconds(int listener, uint16_t port)
{
    std::thread sender = Sender(listener);
    aStream* stream = nullptr;
    double seconds = -1;
    if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &stream) == aErrNone) {
        auto start = std::chrono::steady_clock::now();
        size_t got = 0;
        uint8_t byte;
        while (got < kVolume) {
            aErr err = aStream_Read(stream, &byte, 1);
            if (err == aErrNone)
                got++;
            else if (err != aErrNotReady || aStream_WaitReadable(stream, 1000) != aErrNone)
                break;
        }
        if (got == kVolume)
            seconds = Seconds(start);
        aStream_Destroy(&stream);
    }
    sender.join();
    return seconds;
}

void BM_SocketStreamReceive(benchmark::State& state)
{
    uint16_t port = 0;
    int listener = Listen(&port);
    if (listener < 0) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    double raw = 0, stream = 0;
    for (auto _ : state) {
        double r = RawSeconds(listener, port);
        double s = StreamSeconds(listener, port);
        if (r <= 0 || s <= 0) {
            state.SkipWithError("a transfer did not complete");
            break;
        }
        raw += r;
        stream += s;
    }
    close(listener);
    double mb = double(kVolume) * double(state.iterations()) / 1e6;
    if (raw > 0 && stream > 0) {
        state.counters["raw_MBps"] = mb / raw;
        state.counters["stream_MBps"] = mb / stream;
        state.counters["ratio"] = raw / stream;
        BenchFigure("stream.socket_receive_speed_ratio", raw / stream, "x", "none");
    }
}
BENCHMARK(BM_SocketStreamReceive)->Iterations(BenchIterations(3, 1))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
