// End-to-end download of a build: "Updater -G" against the zt-update-server
// stand-in on loopback, compared in the same run with curl fetching the very
// same bird URL into a file, followed by a flush of that file (curl -o F URL
// && sync F): the request alone, so the Updater's other requests (ping,
// current build) count against it. Both run as child processes with their
// output thrown away; each iteration runs one of each, back to back, so that
// both see the same machine load.
//
// Figures (bench_figures.h):
//  - download.wall_ratio_12MiB: median over the iterations of the Updater's
//    wall time over curl + sync's, for a 12 MiB build (target <= 1.1);
//  - download.peak_rss_12MiB, download.peak_rss_90MiB: the Updater's peak
//    resident memory (ru_maxrss of the child) for a 12 MiB build and for a
//    90 MiB one, whose Base64 reply is just under the 128 MiB bound
//    (target <= 16 MiB whatever the size);
//  - download.wall_ratio_90MiB, shown without a target.
// Counters: updater_ms, curl_ms (curl + sync), extra_ms, ratio (of the
// means), ratio_median, peak_rss_mib, updater_cpu_ms (user + system).
// Most of curl's time is the stand-in's (reading, encoding and sending the
// file), so the ratio is only as meaningful as that share is steady.
//
//   build-bench/bin/download_bench [--benchmark_filter=...]
//
// Needs curl and sync on the PATH and the Updater and zt-update-server
// programs next to this one (build/bin). Only 127.0.0.1 is ever contacted.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "bench_figures.h"
#include "bird_writer.h"
#include "child_process.h"
#include "update_server_data.h"
#include "update_server_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSerial = 0x40F5849A;
constexpr uint32_t kBuild = 1204;
constexpr const char* kVersion = "1.10.2";
// A run that takes longer than this is stuck: it is killed and reported.
constexpr auto kRunLimit = std::chrono::seconds(120);

// Runs a program with standard input, output and error on /dev/null,
// looking it up on the PATH. Returns its exit status (-1: did not start,
// was killed, or ran past kRunLimit) and the wall time from start to end.
int sRun(const std::vector<std::string>& words, double* seconds, struct rusage* usage = nullptr)
{
    ChildCommand command;
    command.argv = words;
    command.search_path = true;
    command.in = command.out = command.err = ChildStream::File("/dev/null");
    auto start = ChildClock::now();
    pid_t pid = ChildProcess_Start(command, nullptr);
    if (pid < 0)
        return -1;
    int status = ChildProcess_Wait(pid, start + kRunLimit, nullptr, usage);
    *seconds = std::chrono::duration<double>(ChildClock::now() - start).count();
    return status;
}

// A child's peak memory (ru_maxrss) counts what it held before it started
// its program, and a child of this process starts with all the memory this
// process holds (the served file, the rig). So the Updater is started by a
// fresh copy of this program (--measure), which holds next to nothing, and
// which reports the Updater's exit status, peak memory and wall time.
constexpr const char* kMeasureOption = "--measure";

int sMeasureMain(int argc, char** argv)
{
    if (argc < 5 || strcmp(argv[3], "--") != 0)
        return 2;
    std::vector<std::string> words(argv + 4, argv + argc);
    struct rusage usage {};
    double seconds = 0;
    int status = sRun(words, &seconds, &usage);
    FILE* out = fopen(argv[2], "w");
    if (!out)
        return 2;
    fprintf(out, "%d %ld %.9f %.6f\n", status, usage.ru_maxrss, seconds,
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    return fclose(out) == 0 ? 0 : 2;
}

// What --measure found for one run of a program.
struct Measured {
    int status = -1;
    double seconds = 0;
    double peak_mib = 0;
    double cpu_seconds = 0;
};

Measured sMeasure(const std::string& self, const std::string& report, const std::vector<std::string>& words)
{
    std::vector<std::string> command = {self, kMeasureOption, report, "--"};
    command.insert(command.end(), words.begin(), words.end());
    Measured m;
    double ignored = 0;
    unlink(report.c_str());
    if (sRun(command, &ignored) != 0)
        return m;
    FILE* in = fopen(report.c_str(), "r");
    if (!in)
        return m;
    long kib = 0;
    if (fscanf(in, "%d %ld %lf %lf", &m.status, &kib, &m.seconds, &m.cpu_seconds) != 4)
        m.status = -1;
    fclose(in);
    m.peak_mib = static_cast<double>(kib) / 1024.0;  // ru_maxrss is in KiB
    return m;
}

std::string gSelf;

// The scratch data directory, the running stand-in and the two command lines.
class DownloadRig {
public:
    explicit DownloadRig(size_t firmware_bytes) : firmware_bytes_(firmware_bytes)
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
    const std::vector<std::string>& sync() const { return sync_; }
    std::string report() const { return scratch_ + "/measured"; }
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
        std::vector<uint8_t> code = BirdWriter_NoiseBytes(firmware_bytes_, 20240611);
        BirdContent content;
        content.model = "ZT-HUB-13";
        content.serial = kSerial;
        content.build = kBuild;
        content.version = kVersion;
        content.loaders.push_back({0x10000000, std::vector<uint8_t>(4096, 0x5A)});
        content.firmware.push_back({0x00000000, std::move(code)});
        content.serialOffsets = BirdSerialOffsets{0x00000100, 0x00000200};
        bird_ = BirdWriter_Wrap(BirdWriter_Body(content), 0x0101, 1);
        if (bird_.size() < firmware_bytes_)
            throw std::runtime_error("the BIRD file came out smaller than the firmware");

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
        std::string copy = scratch_ + "/curl.out";
        curl_ = {"curl", "-s", "-o", copy, bird_url};
        sync_ = {"sync", copy};
    }

    size_t firmware_bytes_;
    std::string scratch_;
    std::string data_;
    std::string store_;
    std::string log_;
    std::string url_;
    std::string bird_target_;
    std::vector<uint8_t> bird_;
    std::vector<std::string> updater_;
    std::vector<std::string> curl_;
    std::vector<std::string> sync_;
    std::unique_ptr<UpdateServerProcess> server_;
};

// curl into a file and the flush of that file, one after the other: the
// status of the first that fails, and the time of both.
int sRunCurlAndSync(const DownloadRig& rig, double* seconds)
{
    double curl_s = 0, sync_s = 0;
    int status = sRun(rig.curl(), &curl_s);
    if (status == 0)
        status = sRun(rig.sync(), &sync_s);
    *seconds = curl_s + sync_s;
    return status;
}

// Warms both up (page cache, first connection), checks that the Updater
// really filed the build, then times one Updater run and one curl + sync
// run per iteration. Manual time is the Updater's.
void BM_Download(benchmark::State& state, size_t mib, const char* ratio_figure, const char* ratio_target,
                 const char* rss_figure)
{
    std::unique_ptr<DownloadRig> rig;
    try {
        rig = std::make_unique<DownloadRig>(mib << 20);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    double ignored = 0;
    if (sRun(rig->updater(), &ignored) != 0) {
        state.SkipWithError("Updater -G failed");
        return;
    }
    std::string problem = rig->Check();
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    if (sRunCurlAndSync(*rig, &ignored) != 0) {
        state.SkipWithError("curl or sync failed (are they installed?)");
        return;
    }

    double updater_total = 0, curl_total = 0, peak = 0, cpu_total = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        double curl_s = 0;
        Measured updater = sMeasure(gSelf, rig->report(), rig->updater());
        if (updater.status != 0) {
            state.SkipWithError("Updater -G failed");
            break;
        }
        double updater_s = updater.seconds;
        cpu_total += updater.cpu_seconds;
        if (sRunCurlAndSync(*rig, &curl_s) != 0) {
            state.SkipWithError("curl or sync failed");
            break;
        }
        state.SetIterationTime(updater_s);
        updater_total += updater_s;
        curl_total += curl_s;
        peak = std::max(peak, updater.peak_mib);
        if (curl_s > 0)
            ratios.push_back(updater_s / curl_s);
    }
    double n = static_cast<double>(state.iterations());
    if (n == 0 || curl_total <= 0 || state.error_occurred())
        return;
    double median = BenchMedian(ratios);
    state.counters["updater_ms"] = updater_total / n * 1e3;
    state.counters["curl_ms"] = curl_total / n * 1e3;
    state.counters["extra_ms"] = (updater_total - curl_total) / n * 1e3;
    state.counters["ratio"] = updater_total / curl_total;
    state.counters["ratio_median"] = median;
    state.counters["peak_rss_mib"] = peak;
    state.counters["updater_cpu_ms"] = cpu_total / n * 1e3;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rig->bird_bytes()));
    BenchFigure(ratio_figure, median, "x", ratio_target);
    BenchFigure(rss_figure, peak, "MiB", "<=16");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], kMeasureOption) == 0)
        return sMeasureMain(argc, argv);
    gSelf = "/proc/self/exe";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    signal(SIGPIPE, SIG_IGN);
    // Quick runs (ZT_BENCH_QUICK) take builds of 1 and 2 MiB instead.
    benchmark::RegisterBenchmark("BM_Download12MiB", BM_Download, size_t(BenchQuick() ? 1 : 12),
                                 "download.wall_ratio_12MiB", "<=1.1",
                                 "download.peak_rss_12MiB")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(BenchIterations(9, 1));
    benchmark::RegisterBenchmark("BM_Download90MiB", BM_Download, size_t(BenchQuick() ? 2 : 90),
                                 "download.wall_ratio_90MiB", "none",
                                 "download.peak_rss_90MiB")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(BenchIterations(3, 1));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
