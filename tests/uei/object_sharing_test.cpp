// Sharing a USB module between processes: one process connects with the
// default configuration and so holds the module through a link server;
// another, refused the module on the bus, falls back to a link-sharing
// connection found by multicast and reaches the same module through that
// server. Both are this test program, started again in a role; the module is
// the module stand-in (zt-module) presented on the virtual USB bus.
// The same fallback within one process, where the link table refuses the
// module, and the fallback's refusal when it is switched off.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Module.h"
#include "SystemClass.h"
#include "child_process.h"
#include "platform_scratch.h"
#include "private_network.h"
#include "scripted_module.h"
#include "usb_bus.h"
#include "usb_models.h"
#include "ztusb_driver.h"

namespace {

using namespace Halvorn::Zentrel;
using namespace std::chrono_literals;

const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);

constexpr uint32_t kSerial = 0x40F5849A;

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

uint32_t SerialOf(Module& module)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone ? serial : 0;
}

// The roles this program plays when started by the test below (the
// environment names the role and a directory for the hand-over files).
// Holder: connects with the default configuration, says "ready", and stays
// until told "done". Client: connects over USB with sharing and fallback on
// and reads the module's serial number. The exit status says how it went.
int PlayRole(const char* role, const std::string& dir)
{
    if (std::string(role) == "holder") {
        Module module(0x02, static_cast<uint8_t>(0));
        if (module.connect(USB, kSerial) != aErrNone || SerialOf(module) != kSerial)
            return 3;
        std::ofstream(dir + "/ready") << "ready\n";
        const bool told = WaitForFile(dir + "/done", 60s);
        // Still serving the whole time.
        return told && SerialOf(module) == kSerial ? 0 : 4;
    }
    Module module(0x02, static_cast<uint8_t>(0));
    const aErr err = module.connect(USB, kSerial);
    if (err != aErrNone)
        return 10 + int(err);
    linkSpec spec;
    if (module.getLinkSpecifier(&spec) != aErrNone || spec.type != ATELVO)
        return 5;
    return SerialOf(module) == kSerial ? 0 : 6;
}

const int kRole = [] {
    if (const char* role = getenv("ZT_SHARING_ROLE")) {
        const char* dir = getenv("ZT_SHARING_DIR");
        const int status = PlayRole(role, dir ? dir : ".");
        Zentrel_libusb_exit();
        _exit(status);
    }
    return 0;
}();

TEST(SharingProcesses, AProcessRefusedTheModuleReachesItThroughTheServerOfTheOneHoldingIt)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    ScratchDir scratch;
    const std::string dir = scratch.path();
    const std::string bin = ZT_BIN_DIR;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The module stand-in on loopback TCP, presented on the virtual USB bus;
    // once the holder has claimed it, further claims are refused as busy.
    const std::string script =
        "set -u\n"
        "'" + bin + "/zt-module' --tcp --serial 40F5849A --model 13 > '" + dir + "/module.out' 2>/dev/null &\n"
        "module=$!\n"
        "for i in $(seq 100); do grep -q listening '" + dir + "/module.out' && break; sleep 0.05; done\n"
        "port=$(sed -n 's/.*127.0.0.1:\\([0-9]*\\).*/\\1/p' '" + dir + "/module.out')\n"
        "mkfifo '" + dir + "/control'\n"
        "'" + bin + "/zt-usb-bus' --tcp 40F5849A=127.0.0.1:$port --pid 0013 --control '" + dir + "/control' -- sh -c '\n"
        "  ZT_SHARING_ROLE=holder \"$0\" & holder=$!\n"
        "  for i in $(seq 300); do [ -e \"$1/ready\" ] && break; sleep 0.05; done\n"
        "  echo \"fault 1 busy\" > \"$1/control\"\n"
        "  ZT_SHARING_ROLE=client \"$0\"; client=$?\n"
        "  touch \"$1/done\"; wait $holder; holder=$?\n"
        "  echo \"client $client holder $holder\"\n"
        "  [ $client = 0 ] && [ $holder = 0 ]' '" + std::string(self) + "' '" + dir + "'\n"
        "status=$?\n"
        "kill $module\n"
        "exit $status\n";
    ChildCommand command;
    command.argv = {"/bin/sh", "-c", script};
    command.extra_env = {"ZT_SHARING_DIR=" + dir};
    command.out = ChildStream::File(dir + "/out");
    command.err = ChildStream::File(dir + "/err");
    std::string error;
    const pid_t pid = ChildProcess_Start(command, &error);
    ASSERT_GT(pid, 0) << error;
    bool timedOut = false;
    const int status = ChildProcess_Wait(pid, ChildClock::now() + 60s, &timedOut);
    std::ifstream out(dir + "/out"), err(dir + "/err");
    const std::string text((std::istreambuf_iterator<char>(out)), {});
    const std::string errors((std::istreambuf_iterator<char>(err)), {});
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(status, 0) << text << errors;
}

// A module peer on loopback TCP, presented on this process's virtual bus.
class SharingInProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kPreloaded && ztsim::UsbBus::preloadActive());
        bus = std::make_unique<ztsim::UsbBus>();
        peer = std::make_unique<ScriptedModule>(ScriptedModule::Transport::kTcp, 0x04);
        peer->setScript([](const PeerPacket& packet) {
            if (packet.data == Bytes{3, 0x48, 0x20})
                return Frame(0x04, {3, 0x08, 0x00, 0x13});
            if (packet.data == Bytes{3, 0x49, 0x20})
                return Frame(0x04, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A});
            return Bytes{};
        });
        ztsim::UsbDeviceConfig config;
        config.serial = "40F5849A";
        config.productId = 0x13;
        bus->plug(config, std::make_shared<ztsim::TcpBridgeModel>("127.0.0.1", peer->port()));
    }
    void TearDown() override
    {
        Zentrel_libusb_exit();
        bus.reset();
        peer.reset();
    }
    using Bytes = std::vector<uint8_t>;
    std::unique_ptr<ztsim::UsbBus> bus;
    std::unique_ptr<ScriptedModule> peer;
};

TEST_F(SharingInProcess, AUsbConnectRefusedFallsBackToTheServerOnlyWhenAllowed)
{
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    Module holder(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(holder.connect(USB, kSerial), aErrNone);

    aTelvoConfig noFallback;
    noFallback.fallback = 0;
    Module refused(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(refused.setConfig(noFallback), aErrNone);
    EXPECT_EQ(refused.connect(USB, kSerial), aErrConnection);

    Module second(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(second.connect(USB, kSerial), aErrNone);
    linkSpec spec;
    ASSERT_EQ(second.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, uint32_t(ATELVO)) << "found by multicast";
    EXPECT_EQ(spec.serial_number, kSerial);
    EXPECT_EQ(SerialOf(second), kSerial);
    EXPECT_EQ(SerialOf(holder), kSerial);
}

}  // namespace
