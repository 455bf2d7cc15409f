// Throughput of the update server client's local work: decoding a downloaded
// firmware file, parsing a build list reply, and sorting the list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Base64Stream.h"
#include "HTTPRequest.h"
#include "UpdateServerReply.h"
#include "UpdateServerRequest.h"
#include "bench_figures.h"

namespace {

// Returns bytes / 3 * 4 characters, always a multiple of four, so no padding is needed; for 65536
// bytes, 65536 / 3 = 21845 groups give 87380 characters, which decode to 65535 bytes.
std::string Base64Text(size_t bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes / 3 * 4; ++i)
        text += alphabet[(i * 7 + i / 64) % 64];
    return text;
}

// Starts with an "ok" line, then one "id;a.b.c" line per entry with unique ids from 1000 up; for i
// = 2 the line is "1002;2.26.2\r\n", since 2 * 13 % 256 = 26.
std::string BuildListReply(int entries)
{
    std::string body = "ok\n";
    for (int i = 0; i < entries; ++i)
        body += std::to_string(1000 + i) + ";" + std::to_string(i % 7) + "." + std::to_string(i * 13 % 256) + "." +
                std::to_string(i % 31) + "\r\n";
    return body;
}

void BM_Base64Decode(benchmark::State& state)
{
    std::string text = Base64Text(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        size_t length = 0;
        // The decoded buffer is released with free inside the loop, so each pass times one
        // allocation plus one full decode.
        unsigned char* out = UpdateServerRequest::base64_decode(text.data(), text.size(), &length);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    // Throughput counts encoded input characters, not decoded output bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64 << 10)->Arg(1 << 20)->MinTime(BenchSeconds(0.5, 0.01));

// The same text decoded as a download decodes it: piece by piece, as it
// arrives (16 KiB, libcurl's usual piece), into a small buffer.
void BM_Base64StreamDecode(benchmark::State& state)
{
    std::string text = Base64Text(static_cast<size_t>(state.range(0)));
    const size_t piece = 16 << 10;
    // One output buffer sized for a full piece is reused by every Feed call, and the produced
    // count is not read.
    std::vector<unsigned char> out(Base64Stream::MaxOutput(piece));
    for (auto _ : state) {
        // A fresh stream on each pass keeps leftover state from a previous pass out of Finish.
        Base64Stream stream;
        for (size_t at = 0; at < text.size(); at += piece) {
            size_t produced = 0;
            // std::min trims the last piece; 1 MiB gives 1398100 characters, so 85 full pieces and
            // a final piece of 5460.
            stream.Feed(text.data() + at, std::min(piece, text.size() - at), out.data(), &produced);
            benchmark::DoNotOptimize(out.data());
        }
        if (!stream.Finish())
            state.SkipWithError("the text did not decode");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64StreamDecode)->Arg(1 << 20)->MinTime(BenchSeconds(0.5, 0.01));

void BM_ParseBuildList(benchmark::State& state)
{
    std::string body = BuildListReply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The response is rebuilt on each pass, so the timing covers feeding in the body as well
        // as parsing it.
        HTTPResponse rsp("http://127.0.0.1/cgi/u?op=builds&");
        rsp.process(body.data(), body.size());
        rsp.set_status(200);
        UpdateServerRequest::BuildMap builds;
        UpdateServerReply::GetBuildList(rsp, builds);
        benchmark::DoNotOptimize(builds);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseBuildList)->Arg(100)->Arg(1000)->MinTime(BenchSeconds(0.5, 0.01));

void BM_SortBuildsByVersion(benchmark::State& state)
{
    // The reply is parsed once before the loop, so only SortBuildsByVersion is timed.
    HTTPResponse rsp("u");
    std::string body = BuildListReply(static_cast<int>(state.range(0)));
    rsp.process(body.data(), body.size());
    rsp.set_status(200);
    UpdateServerRequest::BuildMap builds;
    UpdateServerReply::GetBuildList(rsp, builds);
    for (auto _ : state)
        benchmark::DoNotOptimize(UpdateServerRequest::SortBuildsByVersion(builds));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortBuildsByVersion)->Arg(100)->Arg(1000)->MinTime(BenchSeconds(0.5, 0.01));

}  // namespace

BENCHMARK_MAIN();
