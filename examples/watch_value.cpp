// watch-value: subscribes to a module's input voltage and prints the values
// it streams, then the latest value from the library's cache and the number
// of callbacks dropped:
//
//   5.000123 V
//   5.000087 V
//   ...
//   latest 5.000087 V (already read)
//   dropped 0
//
//   watch-value SERIAL [COUNT]        (default COUNT: 5)
//
// The callback runs on the link's worker thread; it hands each value to the
// main thread, which prints it. Exit status 0, or 1 when the module cannot be
// reached, refuses the stream or sends nothing for 5 s.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <zentrel/Module.h>
#include <zentrel/SystemClass.h>

using namespace Halvorn::Zentrel;

namespace {

// Values handed from the callback (worker thread) to the main thread.
struct Values {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<uint32_t> queue;
};

void sPrintMicrovolts(const char* before, uint32_t microvolts, const char* after)
{
    printf("%s%u.%06u V%s\n", before, microvolts / 1000000, microvolts % 1000000, after);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: watch-value SERIAL [COUNT]\n");
        return 1;
    }
    const uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
    const unsigned long count = argc == 3 ? strtoul(argv[2], nullptr, 10) : 5;
    Module module(2, static_cast<uint8_t>(0));
    aErr err = module.connect(USB, serial);
    if (err != aErrNone) {
        fprintf(stderr, "watch-value: cannot reach module [%08X]: %s\n", serial, aError_GetErrorDescription(err));
        return 1;
    }
    Link* link = module.getLink();
    const uint8_t address = module.getModuleAddress();

    // Static: the values outlive the module, whose link's worker calls back.
    static Values values;
    auto callback = [](const aPacket* packet, void* ref) -> uint8_t {
        uint32_t value = 0;
        if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) {
            Values* v = static_cast<Values*>(ref);
            std::lock_guard<std::mutex> hold(v->lock);
            v->queue.push_back(value);
            v->arrived.notify_one();
        }
        return 0;
    };
    // System entity (command 3), option 12 (input voltage), index 0.
    err = link->registerStreamCallback(address, 3, systemInputVoltage, 0, true, callback, &values);
    if (err != aErrNone) {
        fprintf(stderr, "watch-value: the module refused the stream: %s\n", aError_GetErrorDescription(err));
        return 1;
    }
    int status = 0;
    for (unsigned long printed = 0; printed < count; printed++) {
        std::unique_lock<std::mutex> hold(values.lock);
        if (!values.arrived.wait_for(hold, std::chrono::seconds(5), [] { return !values.queue.empty(); })) {
            fprintf(stderr, "watch-value: no value for 5 s\n");
            status = 1;
            break;
        }
        const uint32_t value = values.queue.front();
        values.queue.pop_front();
        hold.unlock();
        sPrintMicrovolts("", value, "");
    }
    // The cache keeps the latest value of every stream subscribed to; it is
    // "fresh" (aErrNone) until read once, then stale.
    uint32_t latest = 0;
    err = link->getStreamValue(address, 3, systemInputVoltage, 0, 0, &latest);
    if (err == aErrNone || err == aErrStreamStale)
        sPrintMicrovolts("latest ", latest, err == aErrNone ? " (fresh)" : " (already read)");
    // Unsubscribing tells the module to stop and drops the cached values.
    link->registerStreamCallback(address, 3, systemInputVoltage, 0, false, nullptr, nullptr);
    printf("dropped %llu\n", static_cast<unsigned long long>(link->droppedStreamCallbacks()));
    module.disconnect();
    return status;
}
