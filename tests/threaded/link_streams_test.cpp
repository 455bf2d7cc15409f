// Stream subscriptions of a Link against the module stand-in (zt-module on
// loopback TCP and on a pseudo-terminal, and through a link server holding
// it on the virtual USB bus): the value cache's fresh, stale and
// not-found answers; a subscription to every option of the system entity
// calling back for each and caching values under their exact keys;
// getStreamStatus running out of room; stream packets nobody subscribed to
// taken off the queue while the filter is installed and left alone once the
// last subscription ended; a refused subscription undone; and a slow
// callback losing values to a full callback queue, counted, while the cache
// keeps up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Link.h"
#include "Module.h"
#include "SystemClass.h"
#include "module_link.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "stand_in_path.h"

namespace {

using namespace Halvorn::Zentrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);

const uint8_t kAddress = 0x02;
const uint8_t kSystem = 0x03;
const uint8_t kVoltage = 12, kCurrent = 21, kUptime = 22, kTemperature = 27;

// A sample of option 21 with the value 123456, as the module would send it.
// Command, option, index (streamed), kind 3 (32-bit); timestamp; value;
// sequence byte.
const char kStrayCurrentSample[] = "03154003" "0000000000000001" "0001E240" "00";

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms)
{
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Stream packets of option 21 waiting in the link's queue, removed.
size_t QueuedCurrentSamples(Link* link)
{
    size_t dropped = 0;
    auto match = [](const aPacket* p, void*) {
        return p->length > 2 && p->data[0] == kSystem && (p->data[1] & 0x3F) == kCurrent;
    };
    EXPECT_EQ(link->dropMatchingPackets(kAddress, match, nullptr, &dropped), aErrNone);
    return dropped;
}

// The stand-in follows every echo answer with the stray sample.
void ArmStraySample(ModuleStandIn& standIn)
{
    standIn.SetFaults(std::string("stray:echo=") + kStrayCurrentSample + "\n");
}

// An echo (answered, then the stray sample), then an identify request: its
// answer comes after the stray sample, which has been through the link's
// reader once the answer is in.
void SendStraySample(Module& module)
{
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(module.debug(bytes, 3), aErrNone);
    uint8_t address = 0;
    ASSERT_EQ(module.getLink()->getModuleAddress(&address), aErrNone);
}

// Every path to the module; the tests of one behaviour of the link itself
// run directly over TCP and through a server.
class Streams : public ::testing::TestWithParam<StandInPath> {};
class StreamsTcpAndShared : public ::testing::TestWithParam<StandInPath> {};

INSTANTIATE_TEST_SUITE_P(Paths, Streams,
                         ::testing::Values(StandInPath::kTcp, StandInPath::kPty, StandInPath::kShared),
                         [](const auto& info) { return StandInPathName(info.param); });
INSTANTIATE_TEST_SUITE_P(Paths, StreamsTcpAndShared, ::testing::Values(StandInPath::kTcp, StandInPath::kShared),
                         [](const auto& info) { return StandInPathName(info.param); });

TEST_P(Streams, CachedValueIsFreshOnceThenStaleAndUnknownKeysAreNotFound)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    // Two samples a second: a value read at once is read long before the
    // next one comes.
    ModuleStandIn standIn(StandInTransport(GetParam()), StandInArgs(GetParam(), {"--stream-rate", "2", "--heartbeat", "0"}));
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();
    ASSERT_EQ(link->enableStream(kAddress, kSystem, kVoltage, 0, true), aErrNone);

    uint32_t first = 0, again = 0, next = 0;
    ASSERT_TRUE(WaitFor([&] { return link->getStreamValue(kAddress, kSystem, kVoltage, 0, 0, &first) == aErrNone; }));
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, kVoltage, 0, 0, &again), aErrStreamStale);
    EXPECT_EQ(again, first);
    EXPECT_GE(first, 5000000u);
    uint32_t none = 77;
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, kCurrent, 0, 0, &none), aErrNotFound);
    EXPECT_EQ(none, 77u);
    // The next sample makes it fresh again.
    ASSERT_TRUE(WaitFor([&] { return link->getStreamValue(kAddress, kSystem, kVoltage, 0, 0, &next) == aErrNone; }));

    // The entity's getter answers from the cache, stale or fresh.
    SystemClass system;
    system.init(module.get(), 0);
    uint32_t viaEntity = 0;
    EXPECT_EQ(system.getUEI32(kVoltage, &viaEntity), aErrStreamStale);
    EXPECT_EQ(viaEntity, next);

    uint8_t streaming = 0;
    EXPECT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    ASSERT_EQ(link->enableStream(kAddress, kSystem, kVoltage, 0, false), aErrNone);
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, kVoltage, 0, 0, &next), aErrNotFound) << "unsubscribing drops the cache";
    EXPECT_EQ(link->isLinkStreaming(kAddress, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_P(StreamsTcpAndShared, EveryOptionOfTheEntityCallsBackAndIsCachedUnderItsExactKey)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    // What the callback touches outlives the module (and its worker).
    std::mutex lock;
    std::set<uint8_t> seen;
    std::atomic<std::thread::id> caller{};
    ModuleStandIn standIn(StandInTransport(GetParam()), StandInArgs(GetParam(), {"--stream-rate", "100", "--heartbeat", "0"}));
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    SystemClass system;
    system.init(module.get(), 0);
    auto callback = [&](const aPacket* packet, void*) -> uint8_t {
        caller = std::this_thread::get_id();
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(packet->data[1] & 0x3F);
        return 0;
    };
    ASSERT_EQ(system.registerOptionCallback(0xFF, true, callback, nullptr), aErrNone);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size() == 4;
    }));
    EXPECT_EQ(seen, (std::set<uint8_t>{kVoltage, kCurrent, kUptime, kTemperature}));
    EXPECT_NE(caller.load(), std::this_thread::get_id());

    Link* link = module->getLink();
    Link::StreamStatusEntry entries[8];
    size_t count = 0;
    ASSERT_EQ(system.getStreamStatus(entries, 8, &count), aErrNone);
    ASSERT_EQ(count, 4u) << "the wildcard subscription itself is not listed";
    const uint8_t options[] = {kVoltage, kCurrent, kUptime, kTemperature};
    for (size_t i = 0; i < count; i++) {
        EXPECT_EQ(entries[i].key, Link::createStreamKey(kAddress, kSystem, options[i], 0, 0));
        EXPECT_EQ(Link::getStreamKeyElement(entries[i].key, Link::STREAM_KEY_OPTION), options[i]);
    }
    uint32_t temperature = 0;
    EXPECT_NE(link->getStreamValue(kAddress, kSystem, kTemperature, 0, 0, &temperature), aErrNotFound);
    EXPECT_GE(temperature, 35500000u);

    // Three keys and room for two: two filled, aErrSize.
    Link::StreamStatusEntry two[2] = {};
    count = 0;
    EXPECT_EQ(link->getStreamStatus(kAddress, kSystem, 0xFF, 0, 0xFF, two, 2, &count), aErrSize);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(two[1].key, Link::createStreamKey(kAddress, kSystem, kCurrent, 0, 0));
    EXPECT_EQ(link->getStreamStatus(kAddress, kSystem, 0xFF, 0, 0xFF, nullptr, 2, &count), aErrParam);
    EXPECT_EQ(link->getStreamStatus(kAddress, kSystem, 0xFF, 0, 0xFF, two, 0, &count), aErrParam);

    ASSERT_EQ(system.registerOptionCallback(0xFF, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(link->getStreamStatus(kAddress, kSystem, 0xFF, 0xFF, 0xFF, entries, 8, &count), aErrNone);
    EXPECT_EQ(count, 0u);
}

// On a direct link only: through a server, stream packets reach only the
// clients that switched streaming on, whatever their filters.
TEST(StreamsDirect, UnsubscribedStreamPacketsAreTakenOnlyWhileTheFilterIsInstalled)
{
    ModuleStandIn standIn(ModuleStandIn::kTcp, {"--stream-rate", "20", "--heartbeat", "0"});
    auto module = ConnectToStandIn(standIn, ModuleStandIn::kTcp);
    ASSERT_TRUE(module);
    Link* link = module->getLink();

    ArmStraySample(standIn);
    // No subscription: the stray sample waits in the queue like any packet.
    SendStraySample(*module);
    EXPECT_EQ(QueuedCurrentSamples(link), 1u);

    // Subscribed to another option: the filter takes it and nothing keeps it.
    ASSERT_EQ(link->enableStream(kAddress, kSystem, kVoltage, 0, true), aErrNone);
    SendStraySample(*module);
    EXPECT_EQ(QueuedCurrentSamples(link), 0u);
    uint32_t value = 0;
    EXPECT_EQ(link->getStreamValue(kAddress, kSystem, kCurrent, 0, 0, &value), aErrNotFound);

    // The last subscription ended: the filter is gone again.
    ASSERT_EQ(link->enableStream(kAddress, kSystem, kVoltage, 0, false), aErrNone);
    SendStraySample(*module);
    EXPECT_EQ(QueuedCurrentSamples(link), 1u);
}

TEST_P(StreamsTcpAndShared, RefusedSubscriptionIsUndoneWithTheModulesError)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    std::atomic<int> calls{0};
    ModuleStandIn standIn(StandInTransport(GetParam()), StandInArgs(GetParam(), {"--heartbeat", "0"}));
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();
    auto callback = [&](const aPacket*, void*) -> uint8_t { return static_cast<uint8_t>(++calls); };
    // Option 9 (the serial number) is not streamed.
    EXPECT_EQ(link->registerStreamCallback(kAddress, kSystem, 9, 0, true, callback, nullptr), aErrInvalidOption);
    EXPECT_TRUE(link->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
    if (GetParam() != StandInPath::kShared) {
        // (Through a server no stream packet comes to a client that never
        // switched streaming on.)
        ArmStraySample(standIn);
        SendStraySample(*module);
        EXPECT_EQ(QueuedCurrentSamples(link), 1u) << "no filter is left behind";
    }
    EXPECT_EQ(link->registerStreamCallback(0x03, kSystem, 12, 0, true, callback, nullptr), aErrParam);
    EXPECT_EQ(calls.load(), 0);
}

TEST_P(StreamsTcpAndShared, SlowCallbackLosesValuesCountedWhileTheCacheKeepsUp)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    ScratchDir scratch;
    const std::string state = scratch / "state";
    // What the callback touches outlives the module (and its worker).
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<uint64_t> calls{0};
    ModuleStandIn standIn(StandInTransport(GetParam()), StandInArgs(GetParam(), {"--stream-rate", "1000", "--heartbeat", "0", "--state", state}));
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();

    // Released on every way out before the module goes, or its end would
    // wait for the worker forever.
    struct Releaser {
        std::promise<void>& promise;
        bool done = false;
        void operator()()
        {
            if (!done)
                promise.set_value();
            done = true;
        }
        ~Releaser() { (*this)(); }
    } releaser{release};
    auto callback = [&](const aPacket*, void*) -> uint8_t {
        released.wait();  // the first call holds the worker until released
        ++calls;
        return 0;
    };
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, kVoltage, 0, true, callback, nullptr), aErrNone);
    ASSERT_TRUE(WaitFor([&] { return link->droppedStreamCallbacks() > 0; }, 10000ms));
    // The reader is never held up: the cache still takes new values.
    uint32_t value = 0;
    link->getStreamValue(kAddress, kSystem, kVoltage, 0, 0, &value);
    EXPECT_TRUE(WaitFor([&] { return link->getStreamValue(kAddress, kSystem, kVoltage, 0, 0, &value) == aErrNone; }));
    releaser();
    // The ring's worth queued while the worker was held comes through.
    EXPECT_TRUE(WaitFor([&] { return calls.load() >= Link::kCallbackQueueSlots - 1; }));
    ASSERT_EQ(link->registerStreamCallback(kAddress, kSystem, kVoltage, 0, false, nullptr, nullptr), aErrNone);

    // Every sample the module sent before it stopped was either called back
    // or counted as dropped (queue full, or still queued when the
    // subscription ended): the module stops before it answers, and the
    // reader passes its samples on before the answer.
    std::ifstream file(state);
    std::stringstream text;
    text << file.rdbuf();
    std::smatch m;
    const std::string s = text.str();
    ASSERT_TRUE(std::regex_search(s, m, std::regex("streams: none \\(1000 per second, ([0-9]+) samples sent\\)")))
        << s;
    const uint64_t sent = std::stoull(m[1]);
    const uint64_t accounted = calls.load() + link->droppedStreamCallbacks();
    if (GetParam() == StandInPath::kShared) {
        // A server passes streamed packets on in batches, at each heartbeat
        // (every 100 ms here): those still in its batch when the module
        // stopped never reached this link.
        EXPECT_LE(accounted, sent);
        EXPECT_GE(accounted + 200, sent) << "more than 100 ms of samples missing";
    } else {
        EXPECT_EQ(accounted, sent);
    }
    EXPECT_GT(link->droppedStreamCallbacks(), 0u);
}

}  // namespace

namespace {

TEST_P(StreamsTcpAndShared, ALinkEndedWhileSubscribedStopsItsWorkerAndCallsNoMore)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    std::atomic<uint64_t> calls{0};
    ModuleStandIn standIn(StandInTransport(GetParam()), StandInArgs(GetParam(), {"--stream-rate", "1000", "--heartbeat", "0"}));
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    auto callback = [&](const aPacket*, void*) -> uint8_t {
        ++calls;
        return 0;
    };
    ASSERT_EQ(module->getLink()->registerStreamCallback(kAddress, kSystem, 0xFF, 0, true, callback, nullptr),
              aErrNone);
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= 100; }));
    // Disconnecting ends the subscriptions with the engine link.
    ASSERT_EQ(module->disconnect(), aErrNone);
    const uint64_t atDisconnect = calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), atDisconnect);
    // A subscribed link destroyed outright ends its worker too.
    ASSERT_EQ(module->reconnect(), aErrNone);
    ASSERT_EQ(module->getLink()->registerStreamCallback(kAddress, kSystem, 12, 0, true, callback, nullptr),
              aErrNone);
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= atDisconnect + 50; }));
    module.reset();
    const uint64_t atEnd = calls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), atEnd);
}

}  // namespace
