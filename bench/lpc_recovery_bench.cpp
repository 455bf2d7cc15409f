// LPC recovery of a 256 KiB image through the LPC boot-ROM stand-in paced at
// 115200 baud (zt-lpc-isp --pace: answers, echoes and the host's own bytes
// all move at the line rate, one direction at a time), next to lpc21isp
// programming the same bytes into a second stand-in of the same kind in the
// same run. Both flashes must end up holding the image.
//
// The floor is the time the bytes of the recovery take on the line at
// 11 520 characters a second (8N1): synchronisation, the serial number
// request, unlock, prepare, erase, echo off, then per 4096-byte step the
// write command, its uuencoded lines (45 bytes each), a checksum line after
// every 20 lines and after the last with its OK, the prepare and the copy,
// and finally echo on and the start command, each with the echoes and
// answers the chip sends. The stand-in also counts the bytes that actually
// crossed its line; both counts are reported.
//
// Counters: tool_s (the Updater's wall time), floor_s, ratio_to_floor
// (target <= 1.05), lpc21isp_s, ratio_to_lpc21isp (target < 1), line bytes of
// each, and their own line-rate times.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bird_writer.h"
#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLineRate = 11520.0;  // 115200 baud, ten bits a character
const size_t kImageBytes = BenchQuick() ? 8 * 1024 : 256 * 1024;  // quick: two steps
constexpr size_t kStep = 4096;
constexpr size_t kLineBytes = 45;
constexpr size_t kLinesPerChecksum = 20;
constexpr uint32_t kRamBuffer = 0x10001000;
const std::array<uint32_t, 4> kChip = {0x0A1B2C3D, 0x4E5F6071, 0x8293A4B5, 0xC6D7E8F9};
const char* const kChipOption = "0x0A1B2C3D,0x4E5F6071,0x8293A4B5,0xC6D7E8F9";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Bin(const char* name) { return std::string(ZT_BIN_DIR) + "/" + name; }

// The image: bytes that do not compress, with the vector table's checksum
// word already right (the first eight words sum to 0), so that lpc21isp,
// which patches that word, programs exactly the same bytes.
std::vector<uint8_t> Image()
{
    std::vector<uint8_t> image = BirdWriter_NoiseBytes(kImageBytes, 1768);
    uint32_t words[8];
    memcpy(words, image.data(), sizeof words);
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += words[i];
    words[7] = 0u - sum;
    memcpy(image.data(), words, sizeof words);
    return image;
}

unsigned Sector(uint32_t address)
{
    return address < 0x10000 ? address / 0x1000 : 16 + (address - 0x10000) / 0x8000;
}

// Characters of one command sent with echo on: the command, its echo and the
// status line "0\r\n".
size_t EchoedCommand(const std::string& command) { return 2 * command.size() + 3; }

// The bytes of the whole recovery on the line, both ways.
size_t FloorBytes(const std::vector<uint8_t>& image)
{
    size_t bytes = 0;
    // Synchronisation: "?", "Synchronized\r\n" both ways, its echo and OK,
    // the crystal line, its echo and OK.
    bytes += 1 + 14 + 14 + 14 + 4 + 7 + 7 + 4;
    // The serial number: the command, its echo, the status and four numbers.
    bytes += 3 + 3 + 3;
    for (uint32_t word : kChip)
        bytes += std::to_string(word).size() + 2;
    bytes += EchoedCommand("U 23130\r\n") + EchoedCommand("P 0 29\r\n") + EchoedCommand("E 0 29\r\n");
    bytes += EchoedCommand("A 0\r\n");  // echoed: echo goes off after it
    for (size_t at = 0; at < image.size(); at += kStep) {
        const size_t n = std::min(kStep, image.size() - at);
        const std::string write = "W " + std::to_string(kRamBuffer) + " " + std::to_string(n) + "\r\n";
        bytes += write.size() + 3;
        size_t lines = 0, confirmed = 0;
        for (size_t pos = 0; pos < n;) {
            const size_t k = std::min(kLineBytes, n - pos);
            bytes += 1 + 4 * ((k + 2) / 3) + 2;
            pos += k;
            if (++lines < kLinesPerChecksum && pos < n)
                continue;
            uint32_t sum = 0;
            for (size_t i = confirmed; i < pos; ++i)
                sum += image[at + i];
            bytes += std::to_string(static_cast<int32_t>(sum)).size() + 2 + 4;  // the sum, "OK\r\n"
            confirmed = pos;
            lines = 0;
        }
        const uint32_t address = static_cast<uint32_t>(at);
        const std::string prepare = "P " + std::to_string(Sector(address)) + " " +
                                    std::to_string(Sector(address + static_cast<uint32_t>(n) - 1)) + "\r\n";
        const size_t copy = n <= 256 ? 256 : n <= 512 ? 512 : n <= 1024 ? 1024 : 4096;
        const std::string c = "C " + std::to_string(address) + " " + std::to_string(kRamBuffer) + " " +
                              std::to_string(copy) + "\r\n";
        bytes += prepare.size() + 3 + c.size() + 3;
    }
    bytes += std::string("A 1\r\n").size() + 3;  // sent with echo off
    bytes += 2 * std::string("G 0 T\r\n").size();  // echo on again; nothing awaited after the echo
    return bytes;
}

// A paced stand-in on a fresh pty, its log and flash dump in the scratch
// directory, stopped by its PID.
class Chip {
public:
    Chip(const std::string& scratch, const std::string& name) : dump_(scratch + "/" + name + ".flash")
    {
        log_ = scratch + "/" + name + ".log";
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("no pipe");
        ChildCommand command;
        command.argv = {Bin("zt-lpc-isp"), "--pace", "-v", "--serial", kChipOption, "--dump", dump_};
        command.in = ChildStream::File("/dev/null");
        command.out = ChildStream::Fd(fds[1]);
        command.err = ChildStream::File(log_);
        std::string error;
        pid_ = ChildProcess_Start(command, &error);
        if (pid_ < 0) {
            close(fds[0]);
            throw std::runtime_error("zt-lpc-isp did not start: " + error);
        }
        port_ = ChildProcess_ReadLine(fds[0], Clock::now() + std::chrono::seconds(10));
        close(fds[0]);
        while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r'))
            port_.pop_back();
        if (port_.rfind("/dev/", 0) != 0) {
            Stop();
            throw std::runtime_error("zt-lpc-isp gave no port: [" + port_ + "]");
        }
    }
    ~Chip() { Stop(); }

    const std::string& port() const { return port_; }

    // Stops the stand-in; its flash and the bytes that crossed its line.
    bool Stop()
    {
        if (pid_ < 0)
            return stopped_ok_;
        stopped_ok_ = ChildProcess_Stop(pid_, std::chrono::milliseconds(5000)) == 0;
        pid_ = -1;
        return stopped_ok_;
    }
    std::vector<uint8_t> Flash() const
    {
        std::ifstream in(dump_, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // From the stand-in's last log line: "line: N bytes received, M bytes sent".
    size_t LineBytes() const
    {
        std::ifstream in(log_);
        std::string line, last;
        while (std::getline(in, line))
            if (line.find("line: ") != std::string::npos)
                last = line;
        unsigned long long received = 0, sent = 0;
        const size_t at = last.find("line: ");
        if (at == std::string::npos ||
            sscanf(last.c_str() + at, "line: %llu bytes received, %llu bytes sent", &received, &sent) != 2)
            return 0;
        return static_cast<size_t>(received + sent);
    }

private:
    pid_t pid_ = -1;
    bool stopped_ok_ = false;
    std::string port_, log_, dump_;
};

// Runs a program to its end (at most 10 minutes); its wall time in seconds,
// or a negative number when it failed.
double Run(const std::vector<std::string>& argv, std::string* out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    ChildCommand command;
    command.argv = argv;
    command.in = ChildStream::File("/dev/null");
    command.out = ChildStream::Fd(fds[1]);
    command.err = ChildStream::Fd(dup(fds[1]));
    std::string error;
    const auto start = Clock::now();
    pid_t pid = ChildProcess_Start(command, &error);
    if (pid < 0) {
        close(fds[0]);
        *out = error;
        return -1;
    }
    ProcessResult result = ChildProcess_Collect(pid, fds[0], -1, Clock::now() + std::chrono::minutes(10));
    const double seconds = Seconds(Clock::now() - start);
    *out = result.out;
    return result.exit_status == 0 ? seconds : -1;
}

bool Holds(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image)
{
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

void BM_LpcRecovery(benchmark::State& state)
{
    char scratch_template[] = "/tmp/zt-lpc-bench-XXXXXX";
    if (!mkdtemp(scratch_template)) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string scratch = scratch_template;
    struct Cleanup {
        std::string path;
        ~Cleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{scratch};
    const std::vector<uint8_t> image = Image();
    const std::string bin_path = scratch + "/image.bin";
    std::ofstream(bin_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    BirdContent content;  // a recovery image: no serial offsets, scrambled for the chip
    content.model = "ZT-HUB-13";
    content.serial = 0x40F5849A;
    content.build = 2001;
    content.version = "9.0.1";
    content.firmware.push_back({0x00000000, image});
    content.scrambleKey = kChip;
    const std::string bird_path = scratch + "/recovery.bird";
    if (!BirdWriter_WriteFile(bird_path, content)) {
        state.SkipWithError("cannot write the recovery image");
        return;
    }
    const size_t floor_bytes = FloorBytes(image);
    const double floor = static_cast<double>(floor_bytes) / kLineRate;

    double tool = 0, reference = 0;
    size_t tool_bytes = 0, reference_bytes = 0;
    for (auto _ : state) {
        std::string out;
        {
            Chip chip(scratch, "tool");
            tool = Run({Bin("Updater"), "-U", "-t", "RECOVER", "-s", chip.port(), "-d", "40F5849A", "-f", bird_path,
                        "-i", scratch},
                       &out);
            if (tool < 0) {
                state.SkipWithError(("Updater failed: " + out).c_str());
                return;
            }
            if (!chip.Stop() || !Holds(chip.Flash(), image)) {
                state.SkipWithError("the Updater's flash does not hold the image");
                return;
            }
            tool_bytes = chip.LineBytes();
        }
        {
            Chip chip(scratch, "lpc21isp");
            reference = Run({"/usr/bin/lpc21isp", "-bin", bin_path, chip.port(), "115200", "14746"}, &out);
            if (reference < 0) {
                state.SkipWithError(("lpc21isp failed: " + out).c_str());
                return;
            }
            if (!chip.Stop() || !Holds(chip.Flash(), image)) {
                state.SkipWithError("lpc21isp's flash does not hold the image");
                return;
            }
            reference_bytes = chip.LineBytes();
        }
        state.SetIterationTime(tool);
    }
    state.counters["tool_s"] = tool;
    state.counters["floor_s"] = floor;
    state.counters["ratio_to_floor"] = tool / floor;
    state.counters["lpc21isp_s"] = reference;
    state.counters["ratio_to_lpc21isp"] = reference > 0 ? tool / reference : 0;
    state.counters["floor_bytes"] = static_cast<double>(floor_bytes);
    state.counters["tool_line_bytes"] = static_cast<double>(tool_bytes);
    state.counters["lpc21isp_line_bytes"] = static_cast<double>(reference_bytes);
    state.counters["lpc21isp_line_s"] = static_cast<double>(reference_bytes) / kLineRate;
    state.counters["target_met"] = tool <= 1.05 * floor && tool < reference ? 1 : 0;
    BenchFigure("lpc.recovery_ratio_to_floor", tool / floor, "x", "<=1.05");
    BenchFigure("lpc.recovery_ratio_to_lpc21isp", reference > 0 ? tool / reference : 0, "x", "<1");
}
BENCHMARK(BM_LpcRecovery)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
