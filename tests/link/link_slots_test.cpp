// Store slots and factory data of a Link against the module stand-in
// (zt-module on loopback TCP and on a pseudo-terminal, and through a link
// server holding it on the virtual USB bus): bytes written come
// back the same and are what the module keeps (its state output), in chunks
// of 25 (slots) and 26 (factory data) on the wire; sizes and capacities;
// a buffer too small; the module's own error codes passed on; replies that
// never come.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "module_link.h"
#include "module_stand_in.h"
#include "platform_scratch.h"
#include "stand_in_path.h"

namespace {

using namespace Halvorn::Zentrel;

const uint8_t kAddress = 0x02;

const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02X", v);
        text += b;
    }
    return text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The data lengths of the packets the host sent with this command and
// sub-command, in the stand-in's packet log ("host> 02 [27] 04 07 ...").
std::vector<int> SentLengths(const std::string& log, const std::string& commandBytes)
{
    std::vector<int> lengths;
    const std::regex line("host> 02 \\[([0-9]+)\\] " + commandBytes);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        lengths.push_back(std::stoi((*it)[1]));
    return lengths;
}

// Every path to the module; the tests of one behaviour of the link itself
// run directly over TCP and through a server.
class Slots : public ::testing::TestWithParam<StandInPath> {};
class SlotsTcpAndShared : public ::testing::TestWithParam<StandInPath> {};

INSTANTIATE_TEST_SUITE_P(Paths, Slots,
                         ::testing::Values(StandInPath::kTcp, StandInPath::kPty, StandInPath::kShared),
                         [](const auto& info) { return StandInPathName(info.param); });
INSTANTIATE_TEST_SUITE_P(Paths, SlotsTcpAndShared, ::testing::Values(StandInPath::kTcp, StandInPath::kShared),
                         [](const auto& info) { return StandInPathName(info.param); });

TEST_P(Slots, SlotAndFactoryDataRoundTripAsTheModuleKeepsThem)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    ScratchDir scratch;
    const std::string state = scratch / "state";
    ModuleStandIn standIn(StandInTransport(GetParam()), {"--heartbeat", "0", "--slot-capacity", "300", "--state", state});
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();

    const std::vector<uint8_t> slotBytes = Pattern(60, 1);
    ASSERT_EQ(link->loadStoreSlot(kAddress, 1, 2, slotBytes.data(), slotBytes.size()), aErrNone);
    EXPECT_EQ(SentLengths(standIn.LogText(), "04 07"), (std::vector<int>{28, 28, 13}))
        << "chunks of 25, 25 and 10 bytes after the sub-command and handle";
    uint64_t size = 0, capacity = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(link->storeSlotCapacity(kAddress, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 300u);
    std::vector<uint8_t> back(100, 0);
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(kAddress, 1, 2, back.data(), back.size(), &length), aErrNone);
    back.resize(length);
    EXPECT_EQ(back, slotBytes);

    // 60 bytes of factory data: 26, 26 and 8 on the wire (plus the code);
    // 52 bytes end on a full reply, so the read needs one more, empty one.
    for (size_t n : {60u, 52u}) {
        const std::vector<uint8_t> factory = Pattern(n, static_cast<uint8_t>(n));
        ASSERT_EQ(link->setFactoryData(kAddress, 5, factory.data(), factory.size()), aErrNone) << n;
        std::vector<uint8_t> read(200, 0);
        ASSERT_EQ(link->getFactoryData(kAddress, 5, read.data(), read.size(), &length), aErrNone) << n;
        read.resize(length);
        EXPECT_EQ(read, factory) << n;
    }
    EXPECT_EQ(SentLengths(standIn.LogText(), "5E (55|15)"), (std::vector<int>{28, 28, 10, 28, 28}));

    const std::string kept = ReadFile(state);
    EXPECT_NE(kept.find("slot 1:2 60 bytes " + Hex(slotBytes) + "\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("factory 5 52 bytes " + Hex(Pattern(52, 52)) + "\n"), std::string::npos) << kept;
}

TEST_P(SlotsTcpAndShared, ContentsTheModuleStartsWithAndBuffersTooSmall)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    const std::vector<uint8_t> slot = Pattern(40, 9), factory = Pattern(30, 3);
    ModuleStandIn standIn(StandInTransport(GetParam()),
                          {"--heartbeat", "0", "--slot", "0:7=" + Hex(slot), "--factory", "3=" + Hex(factory)});
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();

    std::vector<uint8_t> buffer(40, 0);
    size_t length = 0;
    ASSERT_EQ(link->unloadStoreSlot(kAddress, 0, 7, buffer.data(), buffer.size(), &length), aErrNone);
    EXPECT_EQ(buffer, slot);
    // A buffer of 30: filled, and the slot holds more.
    std::vector<uint8_t> small(30, 0);
    EXPECT_EQ(link->unloadStoreSlot(kAddress, 0, 7, small.data(), small.size(), &length), aErrOverrun);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(small, std::vector<uint8_t>(slot.begin(), slot.begin() + 30));
    // The slot was closed again: it opens for writing.
    EXPECT_EQ(link->loadStoreSlot(kAddress, 0, 7, slot.data(), 3), aErrNone);

    std::vector<uint8_t> whole(30, 0);
    ASSERT_EQ(link->getFactoryData(kAddress, 3, whole.data(), whole.size(), &length), aErrNone);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(whole, factory);
    std::vector<uint8_t> tooSmall(20, 0);
    EXPECT_EQ(link->getFactoryData(kAddress, 3, tooSmall.data(), tooSmall.size(), &length), aErrOverrun);
}

TEST_P(SlotsTcpAndShared, ModuleErrorsComeBackAsItsOwnCodes)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    ModuleStandIn standIn(StandInTransport(GetParam()), {"--heartbeat", "0", "--slot-capacity", "40"});
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();
    const std::vector<uint8_t> bytes = Pattern(60, 0);
    uint64_t value = 0;
    uint8_t buffer[64];
    size_t length = 0;
    struct Case {
        const char* what;
        aErr got;
        aErr expected;
    } cases[] = {
        // The stand-in keeps stores 0-3: store 9 is out of range.
        {"capacity of store 9", link->storeSlotCapacity(kAddress, 9, 0, &value), aErrRange},
        {"size of store 9", link->storeSlotSize(kAddress, 9, 0, &value), aErrRange},
        {"read from store 9", link->unloadStoreSlot(kAddress, 9, 0, buffer, sizeof buffer, &length), aErrRange},
        {"writing to store 9 opens nothing", link->loadStoreSlot(kAddress, 9, 0, bytes.data(), 10), aErrMedia},
        // 60 bytes into a slot of 40: the second chunk is refused.
        {"past the capacity", link->loadStoreSlot(kAddress, 0, 0, bytes.data(), bytes.size()), aErrOverrun},
        {"factory code never written", link->getFactoryData(kAddress, 9, buffer, sizeof buffer, &length),
         aErrNotFound},
        {"factory code above 15", link->getFactoryData(kAddress, 16, buffer, sizeof buffer, &length), aErrParam},
        {"odd module address", link->storeSlotSize(0x03, 0, 0, &value), aErrPacket},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    // The refused write kept what fitted, and the slot was closed.
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 25u);
}

TEST_P(SlotsTcpAndShared, RepliesThatNeverComeTimeOut)
{
    ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
    ModuleStandIn standIn(StandInTransport(GetParam()), {"--heartbeat", "0"});
    StandInConnection connection(standIn, GetParam());
    auto& module = connection.module;
    ASSERT_TRUE(module);
    Link* link = module->getLink();
    standIn.SetFaults("no-reply:slot\nno-reply:factory\n");
    uint64_t size = 0;
    EXPECT_EQ(link->storeSlotSize(kAddress, 0, 0, &size), aErrTimeout);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(link->setFactoryData(kAddress, 1, bytes, sizeof bytes), aErrTimeout);
}

TEST(SlotsUnconnected, EveryExchangeNeedsAConnection)
{
    Link link("unconnected");
    uint64_t value = 0;
    uint8_t buffer[8];
    size_t length = 0;
    EXPECT_EQ(link.storeSlotSize(kAddress, 0, 0, &value), aErrConnection);
    EXPECT_EQ(link.storeSlotCapacity(kAddress, 0, 0, &value), aErrConnection);
    EXPECT_EQ(link.loadStoreSlot(kAddress, 0, 0, buffer, 1), aErrConnection);
    EXPECT_EQ(link.unloadStoreSlot(kAddress, 0, 0, buffer, sizeof buffer, &length), aErrConnection);
    EXPECT_EQ(link.getFactoryData(kAddress, 0, buffer, sizeof buffer, &length), aErrConnection);
    EXPECT_EQ(link.setFactoryData(kAddress, 0, buffer, 1), aErrConnection);
    EXPECT_EQ(link.enableStream(kAddress, 3, 12, 0, true), aErrConnection);
    Link::StreamStatusEntry entries[2];
    EXPECT_EQ(link.getStreamStatus(kAddress, 3, 12, 0, 0, entries, 2, &length), aErrConnection);
}

}  // namespace
