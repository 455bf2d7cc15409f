// zentrel-watch: prints the values a module streams.
//
//   zentrel-watch -d SERIAL [-n COUNT] [-o OPTION]...
//
// Connects to the module over USB with the default link configuration (so a
// module another program holds is reached through its sharing server),
// subscribes to the system entity's streams of the options given (default
// 12, the input voltage) and prints one line per value, "OPTION VALUE" in
// decimal. Ends after COUNT values, or on SIGINT. Exit status 0, or 1 when
// the module cannot be reached, refuses a subscription or goes away.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aError.h"

using namespace Halvorn::Zentrel;

namespace {

const char kUsage[] =
    "Usage: zentrel-watch -d SERIAL [-n COUNT] [-o OPTION]...\n"
    "Prints the values the module SERIAL (8 hexadecimal digits) streams, one line\n"
    "each: the option number and the value in decimal.\n"
    "  -d SERIAL   the module's serial number\n"
    "  -n COUNT    stop after COUNT values (default: until interrupted)\n"
    "  -o OPTION   a system entity option to watch, 0 to 63 (repeatable;\n"
    "              default 12, the input voltage)\n";

// Set only by the signal handler and polled by the main loop, which wakes at least every 100 ms,
// so a signal ends the program without having to notify the condition variable.
volatile sig_atomic_t gStop = 0;

void sOnSignal(int) { gStop = 1; }

struct Parameters {
    uint32_t serial = 0;
    bool haveSerial = false;
    uint64_t count = 0;  // 0: until interrupted
    std::vector<uint8_t> options;
};

bool sNumber(const char* text, int base, uint64_t max, uint64_t* value)
{
    // The leading sign is rejected because strtoull would accept "-1" and wrap it to a huge value.
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, base);
    // Trailing characters, an out-of-range errno, or a value above max all fail; for example "64"
    // with max 63 is refused.
    if (*end || errno || v > max)
        return false;
    *value = v;
    return true;
}

// Returns 0 to go on, else the exit status.
int sParse(int argc, char** argv, Parameters* params)
{
    int c;
    uint64_t v = 0;
    // With getopt's own messages off, an unknown option or a missing value comes back as '?' and
    // reaches the default case, which prints the usage.
    opterr = 0;
    while ((c = getopt(argc, argv, "d:n:o:h")) != -1) {
        switch (c) {
        case 'd':
            // The length check refuses inputs longer than 8 characters, such as "000000001", even
            // though their value fits in 32 bits.
            if (strlen(optarg) > 8 || !sNumber(optarg, 16, 0xFFFFFFFFu, &v) || v == 0) {
                fprintf(stderr, "zentrel-watch: bad serial number '%s' (8 hexadecimal digits)\n", optarg);
                return 1;
            }
            params->serial = static_cast<uint32_t>(v);
            params->haveSerial = true;
            break;
        case 'n':
            // Zero is refused here because a count of 0 in Parameters means to run until
            // interrupted.
            if (!sNumber(optarg, 10, UINT64_MAX, &v) || v == 0) {
                fprintf(stderr, "zentrel-watch: bad count '%s' (a number above 0)\n", optarg);
                return 1;
            }
            params->count = v;
            break;
        case 'o':
            if (!sNumber(optarg, 10, 63, &v)) {
                fprintf(stderr, "zentrel-watch: bad option '%s' (0 to 63)\n", optarg);
                return 1;
            }
            params->options.push_back(static_cast<uint8_t>(v));
            break;
        case 'h':
            fputs(kUsage, stdout);
            // The program exits here because a return of 0 would tell main to go on.
            exit(0);
        default:
            fputs(kUsage, stderr);
            return 1;
        }
    }
    // Leftover operands after the options count as a usage error, like a missing -d.
    if (optind != argc || !params->haveSerial) {
        fputs(kUsage, stderr);
        return 1;
    }
    if (params->options.empty())
        params->options.push_back(systemInputVoltage);
    return 0;
}

// Values handed from the link's callback thread to the main thread.
struct Values {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<std::pair<uint8_t, uint32_t>> queue;
};

// This runs on the link's callback thread. It only queues the value and wakes the main thread, so
// printing never happens on that thread.
uint8_t sOnValue(const aPacket* packet, void* ref)
{
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) != aErrNone)
        return 0;  // parts of byte strings are not values
    Values* values = static_cast<Values*>(ref);
    {
        std::lock_guard<std::mutex> hold(values->lock);
        // The option number comes from the packet's second byte, masked, so values from several
        // subscriptions can be told apart.
        values->queue.emplace_back(packet->data[1] & ueiOPTION_MASK, value);
    }
    values->arrived.notify_one();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Parameters params;
    if (int status = sParse(argc, argv, &params))
        return status;

    struct sigaction sa {};
    sa.sa_handler = sOnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a closed output pipe makes printf or fflush fail, and the loop ends
    // with status 1 instead of the process being killed.
    signal(SIGPIPE, SIG_IGN);

    Module module(0x02, static_cast<uint8_t>(0));
    aErr err = module.connect(USB, params.serial);
    if (err != aErrNone) {
        fprintf(stderr, "zentrel-watch: cannot reach module %08X: %s\n", params.serial,
                aError_GetErrorDescription(err));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    Values values;
    // Only options whose registration succeeded are recorded, so the cleanup unregisters exactly
    // those, even after a refusal part way through.
    std::vector<uint8_t> subscribed;
    int status = 0;
    for (uint8_t option : params.options) {
        err = system.registerOptionCallback(option, true, sOnValue, &values);
        if (err != aErrNone) {
            fprintf(stderr, "zentrel-watch: module %08X refused the stream of option %u: %s\n", params.serial,
                    option, aError_GetErrorDescription(err));
            status = 1;
            break;
        }
        subscribed.push_back(option);
    }

    uint64_t printed = 0;
    while (status == 0 && !gStop && (params.count == 0 || printed < params.count)) {
        std::deque<std::pair<uint8_t, uint32_t>> batch;
        {
            std::unique_lock<std::mutex> hold(values.lock);
            // The wait lasts at most 100 ms. The swap then empties the queue in one step, so the
            // callback thread is not blocked while the batch is printed.
            values.arrived.wait_for(hold, std::chrono::milliseconds(100), [&] { return !values.queue.empty(); });
            batch.swap(values.queue);
        }
        for (const auto& value : batch) {
            // A batch can hold more than is still needed. With a count of 5, 3 already printed and
            // 4 queued, only 2 are printed.
            if (params.count && printed == params.count)
                break;
            if (printf("%u %u\n", value.first, value.second) < 0 || fflush(stdout) != 0) {
                fprintf(stderr, "zentrel-watch: cannot write the values: %s\n", strerror(errno));
                status = 1;
                break;
            }
            ++printed;
        }
        // A lost link is reported only when no values arrived, so values already queued are
        // printed first.
        if (batch.empty() && !module.isConnected()) {
            fprintf(stderr, "zentrel-watch: lost the link to module %08X\n", params.serial);
            status = 1;
        }
    }

    // Streams are unsubscribed before the dropped count is read and before disconnecting.
    for (uint8_t option : subscribed)
        system.registerOptionCallback(option, false, nullptr, nullptr);
    const Link* link = module.getLink();
    // getLink can return null, which counts as no values lost.
    if (uint64_t lost = link ? link->droppedStreamCallbacks() : 0)
        fprintf(stderr, "zentrel-watch: %llu values were lost (they came faster than they could be printed)\n",
                static_cast<unsigned long long>(lost));
    module.disconnect();
    return status;
}
