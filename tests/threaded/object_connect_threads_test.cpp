// Links connected from several threads at once to one module end point: the
// object layer serialises engine link creation, so they all share one engine
// link (one connection at the peer), and each disconnect gives up one use.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "scripted_module.h"

namespace {

using namespace Halvorn::Zentrel;
using Bytes = std::vector<uint8_t>;

TEST(LinkConnectThreads, ConcurrentConnectsShareOneEngineLink)
{
    ScriptedModule peer(ScriptedModule::Transport::kTcp, 0x04);
    peer.setScript([](const PeerPacket& packet) {
        if (packet.data == Bytes{3, 0x48, 0x20})
            return Frame(0x04, {3, 8, 0, 0x13});
        return Bytes{};
    });
    linkSpec spec;
    memset(&spec, 0, sizeof(spec));
    spec.type = TCPIP;
    spec.ip_address = htonl(INADDR_LOOPBACK);
    spec.ip_port = peer.port();
    aTelvoConfig config;
    config.enabled = 0;
    config.fallback = 0;

    const int kThreads = 6;
    std::vector<std::unique_ptr<Module>> modules;
    for (int i = 0; i < kThreads; i++) {
        modules.push_back(std::make_unique<Module>(0x02, false, 0));
        modules.back()->setModuleAddress(0x04);
        ASSERT_EQ(modules.back()->setConfig(config), aErrNone);
    }
    std::atomic<int> go{0};
    std::vector<aErr> results(kThreads, aErrUnknown);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            go.fetch_add(1);
            while (go.load() < kThreads)
                std::this_thread::yield();
            results[i] = modules[i]->connectFromSpec(spec);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(results[i], aErrNone) << i;
        EXPECT_TRUE(modules[i]->isConnected()) << i;
    }
    EXPECT_EQ(peer.connections(), 1);

    // Every use but the last one goes; the last module still talks.
    for (int i = 0; i + 1 < kThreads; i++)
        EXPECT_EQ(modules[i]->disconnect(), aErrNone);
    SystemClass system;
    system.init(modules.back().get(), 0);
    uint8_t model = 0;
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x13);
}

}  // namespace
