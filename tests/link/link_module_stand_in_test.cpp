// The link engine against the module stand-in (zt-module, written from the
// module's side alone) on loopback TCP and on a pseudo-terminal: the
// handshake, a query, heartbeats answered in time, resynchronisation after
// garbage on the line, and a module that drops its connection for a while.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <thread>

#include "aLink.h"
#include "module_stand_in.h"
#include "packet_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Empty(const aPacket* packet, void*)
{
    return packet->length == 0;
}

bool BuildReply(const aPacket* packet, void*)
{
    return packet->length >= 2 && packet->data[0] == 0x49 && packet->data[1] == 0xFF;
}

bool Heartbeat(const aPacket* packet, void*)
{
    return packet->length == 2 && packet->data[0] == 0x00;
}

// The module's address from the identify answer; 0 when none came.
uint8_t Identify(aLinkRef link)
{
    OwnedPacket request = MakePacket(aPACKET_MAGIC_ADDRESS, {});
    aLink_PutPacket(link, request.get());
    OwnedPacket answer(aLink_AwaitFirst(link, Empty, nullptr, 1000));
    return answer ? answer->address : 0;
}

// The build number the module reports; 0 when it does not answer.
uint32_t QueryBuild(aLinkRef link, uint8_t address)
{
    OwnedPacket request = MakePacket(address, {0x49, 0xFF});
    aLink_PutPacket(link, request.get());
    OwnedPacket reply(aLink_AwaitFirst(link, BuildReply, nullptr, 1000));
    if (!reply || reply->length != 6)
        return 0;
    return (uint32_t(reply->data[2]) << 24) | (uint32_t(reply->data[3]) << 16) | (uint32_t(reply->data[4]) << 8) |
           reply->data[5];
}

// aLink_Sync returns at once while the link is not running: the tries are
// spaced out.
aErr SyncWithin(aLinkRef link, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    aErr err = aErrNotReady;
    while (Clock::now() < end && (err = aLink_Sync(link)) != aErrNone)
        std::this_thread::sleep_for(5ms);
    return err;
}

struct Transport {
    const char* name;
    ModuleStandIn::Transport kind;
};

class LinkModule : public ::testing::TestWithParam<Transport> {
protected:
    aLinkRef Connect(ModuleStandIn& module)
    {
        if (GetParam().kind == ModuleStandIn::kTcp)
            return aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(module.port()));
        return aLink_CreateSerial(0x40F5849A, module.pty().c_str(), 115200);
    }
};

TEST_P(LinkModule, SyncsQueriesAndAnswersHeartbeats)
{
    ModuleStandIn module(GetParam().kind, {"--serial", "40F5849A", "--build", "310", "--heartbeat", "100"});
    aLinkRef link = Connect(module);
    ASSERT_NE(link, 0);
    ASSERT_EQ(SyncWithin(link, 5000ms), aErrNone);
    const uint8_t address = Identify(link);
    ASSERT_NE(address, 0);
    EXPECT_EQ(QueryBuild(link, address), 310u);
    // A heartbeat that arrives during the handshake is taken for part of it;
    // from here on every one is answered, and none is handed to callers.
    const size_t synced = module.LogText().size();
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(aLink_GetFirst(link, Heartbeat, nullptr), nullptr);
    EXPECT_EQ(QueryBuild(link, address), 310u);
    const std::string log = module.LogText();
    EXPECT_EQ(log.find("heartbeat not answered", synced), std::string::npos) << log;
    EXPECT_NE(log.find("heartbeat answer", synced), std::string::npos) << log;
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

TEST_P(LinkModule, GarbageOnTheLineIsSurvived)
{
    ModuleStandIn module(GetParam().kind, {"--build", "77", "--heartbeat", "0", "--fault", "garbage-every=150"});
    aLinkRef link = Connect(module);
    ASSERT_NE(link, 0);
    ASSERT_EQ(SyncWithin(link, 5000ms), aErrNone);
    // Queries keep being answered between bursts of garbage; the link finds
    // the packet boundaries again each time.
    int answered = 0;
    const auto end = Clock::now() + 3s;
    while (answered < 5 && Clock::now() < end) {
        if (aLink_GetStatus(link) != aLINK_STATUS_RUNNING) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        const uint8_t address = Identify(link);
        if (address && QueryBuild(link, address) == 77u)
            answered++;
    }
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

INSTANTIATE_TEST_SUITE_P(Transports, LinkModule,
                         ::testing::Values(Transport{"tcp", ModuleStandIn::kTcp}, Transport{"pty", ModuleStandIn::kPty}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

TEST(LinkModuleTcp, ModuleThatDropsItsConnectionIsSeenGoneAndResetAgain)
{
    ModuleStandIn module(ModuleStandIn::kTcp,
                         {"--build", "5", "--heartbeat", "0", "--fault", "disconnect:build@1=300"});
    aLinkRef link = aLink_CreateTCPIP(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(module.port()));
    ASSERT_NE(link, 0);
    ASSERT_EQ(SyncWithin(link, 5000ms), aErrNone);
    const uint8_t address = Identify(link);
    ASSERT_NE(address, 0);
    // The first query makes the module drop its connection for 300 ms.
    QueryBuild(link, address);
    const auto end = Clock::now() + 3s;
    while (aLink_GetStatus(link) != aLINK_STATUS_STREAM_ERROR && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(aLink_GetStatus(link), aLINK_STATUS_STREAM_ERROR);
    // A reset connects again as soon as the module is back (it refuses
    // connections while it is down), and a handshake makes the link usable.
    ASSERT_EQ(aLink_Reset(link), aErrNone) << module.LogText();
    ASSERT_EQ(SyncWithin(link, 5000ms), aErrNone) << module.LogText();
    EXPECT_EQ(QueryBuild(link, address), 5u);
    EXPECT_EQ(aLink_Destroy(&link), aErrNone);
}

}  // namespace
