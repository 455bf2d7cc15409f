// End-to-end download of a 12 MiB build: "Updater -G" against the
// zt-update-server stand-in on loopback, compared in the same run with curl
// fetching the very same bird URL. Both run as child processes with their
// output thrown away; each iteration runs one of each, back to back, so that
// both see the same machine load. The counters give the mean wall time of
// each, what the Updater takes beyond curl, and their ratio (Updater / curl,
// of the means and of the best runs); the target is a ratio of at most 1.3.
// Most of curl's time is the stand-in's (reading, encoding and sending the
// file), so the ratio is only as meaningful as that share is steady.
//
//   build-bench/bin/download_bench [--benchmark_filter=...]
//
// Needs curl on the PATH and the Updater and zt-update-server programs next to
// this one (build/bin). Only 127.0.0.1 is ever contacted.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HTTPRequest.h"
#include "bird_writer.h"
#include "child_process.h"
#include "update_server_data.h"
#include "update_server_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kBuild = 1204;
constexpr const char* kVersion = "1.10.2";
constexpr size_t kFirmwareBytes = 12u << 20;
// A run that takes longer than this is stuck: it is killed and reported.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Runs a program with standard input, output and error on /dev/null,
// looking it up on the PATH. Returns its exit status (-1: did not start,
// was killed, or ran past kRunLimit) and the wall time from start to end.
int sRun(const std::vector<std::string>& words, double* seconds)
{
    ChildCommand command;
    command.argv = words;
    command.search_path = true;
    command.in = command.out = command.err = ChildStream::File("/dev/null");
    auto start = ChildClock::now();
    pid_t pid = ChildProcess_Start(command, nullptr);
    if (pid < 0)
        return -1;
    int status = ChildProcess_Wait(pid, start + kRunLimit);
    *seconds = std::chrono::duration<double>(ChildClock::now() - start).count();
    return status;
}

// The scratch data directory, the running stand-in and the two command lines.
class DownloadRig {
public:
    DownloadRig()
    {
        char pattern[] = "/tmp/zt-download-bench.XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
        scratch_ = pattern;
        try {
            Prepare();
            StartServer();
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~DownloadRig() { Stop(); }
    DownloadRig(const DownloadRig&) = delete;
    DownloadRig& operator=(const DownloadRig&) = delete;

    const std::vector<std::string>& updater() const { return updater_; }
    const std::vector<std::string>& curl() const { return curl_; }
    size_t bird_bytes() const { return bird_.size(); }

    // After an Updater run: the stored file must be the served one, and the
    // bird request must be the one curl is given. Empty when all is well.
    std::string Check() const
    {
        std::string stored_path = store_ + "/updater/" + UpdateServerData::SerialText(kSerial) + "/" +
                                  std::to_string(kBuild) + ".bird";
        auto stored = UpdateServerData::ReadWholeFile(stored_path);
        if (!stored || stored->size() != bird_.size() || memcmp(stored->data(), bird_.data(), bird_.size()) != 0)
            return "the stored file " + stored_path + " is not the served one";
        std::string expected = "GET " + bird_target_;
        auto log = UpdateServerData::ReadWholeFile(log_).value_or("");
        if (log.find(expected + "\n") == std::string::npos)
            return "the Updater did not ask for " + bird_target_;
        return "";
    }

    // Stops the stand-in by its PID and removes the scratch directory.
    void Stop()
    {
        server_.reset();
        if (!scratch_.empty()) {
            std::error_code ec;
            fs::remove_all(scratch_, ec);
            scratch_.clear();
        }
    }

private:
    void Prepare()
    {
        data_ = scratch_ + "/data";
        store_ = scratch_ + "/home";
        log_ = scratch_ + "/requests.log";
        fs::create_directories(store_);

        // Random code does not compress: the file is as big as the firmware.
        std::vector<uint8_t> code = BirdWriter_NoiseBytes(kFirmwareBytes, 20240611);
        BirdContent content;
        content.model = "ZT-HUB-13";
        content.serial = kSerial;
        content.build = kBuild;
        content.version = kVersion;
        content.loaders.push_back({0x10000000, std::vector<uint8_t>(4096, 0x5A)});
        content.firmware.push_back({0x00000000, std::move(code)});
        content.serialOffsets = BirdSerialOffsets{0x00000100, 0x00000200};
        bird_ = BirdWriter_Wrap(BirdWriter_Body(content), 0x0101, 1);
        if (bird_.size() < kFirmwareBytes)
            throw std::runtime_error("the BIRD file came out smaller than 12 MiB");

        UpdateServerData::WriteDevice(data_, kSerial, std::to_string(kBuild), kVersion, "aa.bb.cc");
        UpdateServerData::WriteBuilds(data_, kSerial, {{std::to_string(kBuild), kVersion}});
        UpdateServerData::WriteBird(data_, kSerial, kBuild, bird_);
    }

    void StartServer()
    {
        std::string bin = ZT_BIN_DIR;
        server_ = std::make_unique<UpdateServerProcess>(bin + "/zt-update-server", data_, log_);
        url_ = server_->url();
        if (url_.rfind("http://127.0.0.1:", 0) != 0)
            throw std::runtime_error("zt-update-server did not start: [listening on " + url_ + "]");

        std::string serial = UpdateServerData::SerialText(kSerial);
        std::string build = std::to_string(kBuild);
        updater_ = {bin + "/Updater", "-G", "-d", serial, "-b", build, "-OVERRIDE", "-i", store_, "-u", url_};
        // The same query the download worker sends.
        std::string bird_url = HTTPRequest::BuildURL(
            url_.c_str(), {{"bld", build}, {"fw", kVersion}, {"no_cal", "false"}, {"op", "bird"}, {"sn", serial}});
        bird_target_ = bird_url.substr(bird_url.find("/cgi/u"));
        curl_ = {"curl", "-s", "-o", "/dev/null", bird_url};
    }

    std::string scratch_;
    std::string data_;
    std::string store_;
    std::string log_;
    std::string url_;
    std::string bird_target_;
    std::vector<uint8_t> bird_;
    std::vector<std::string> updater_;
    std::vector<std::string> curl_;
    std::unique_ptr<UpdateServerProcess> server_;
};

DownloadRig* gRig = nullptr;

// Warms both up (page cache, first connection), checks that the Updater
// really filed the build, then times one Updater run and one curl run per
// iteration. Manual time is the Updater's.
void BM_Download12MiB(benchmark::State& state)
{
    double ignored = 0;
    if (sRun(gRig->updater(), &ignored) != 0) {
        state.SkipWithError("Updater -G failed");
        return;
    }
    std::string problem = gRig->Check();
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    if (sRun(gRig->curl(), &ignored) != 0) {
        state.SkipWithError("curl failed (is it installed?)");
        return;
    }

    double updater_total = 0, curl_total = 0;
    double updater_best = 1e9, curl_best = 1e9;
    for (auto _ : state) {
        double updater_s = 0, curl_s = 0;
        if (sRun(gRig->updater(), &updater_s) != 0) {
            state.SkipWithError("Updater -G failed");
            break;
        }
        if (sRun(gRig->curl(), &curl_s) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(updater_s);
        updater_total += updater_s;
        curl_total += curl_s;
        updater_best = std::min(updater_best, updater_s);
        curl_best = std::min(curl_best, curl_s);
    }
    double n = static_cast<double>(state.iterations());
    if (n == 0 || curl_total <= 0)
        return;
    state.counters["updater_ms"] = updater_total / n * 1e3;
    state.counters["curl_ms"] = curl_total / n * 1e3;
    state.counters["extra_ms"] = (updater_total - curl_total) / n * 1e3;
    state.counters["ratio"] = updater_total / curl_total;
    state.counters["ratio_best"] = updater_best / curl_best;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(gRig->bird_bytes()));
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    signal(SIGPIPE, SIG_IGN);
    try {
        DownloadRig rig;
        gRig = &rig;
        benchmark::RegisterBenchmark("BM_Download12MiB", BM_Download12MiB)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        gRig = nullptr;
    } catch (const std::exception& e) {
        fprintf(stderr, "download_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
