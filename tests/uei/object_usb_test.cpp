// Module and Link over USB, through the virtual USB bus: each virtual module
// carries its bytes to a byte-level module peer on loopback TCP. Connecting by
// serial number, link sharing refused, discovery by model, and the fallback
// between USB and link-server connections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "private_network.h"
#include "scripted_module.h"
#include "usb_bus.h"
#include "usb_models.h"
#include "ztusb_driver.h"

namespace {

using namespace Halvorn::Zentrel;
using Bytes = std::vector<uint8_t>;

// Every program of this file runs under the umockdev preload.
const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);

aTelvoConfig Config(uint8_t enabled, uint8_t fallback)
{
    aTelvoConfig config;
    config.enabled = enabled;
    config.fallback = fallback;
    return config;
}

class UsbModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kPreloaded && ztsim::UsbBus::preloadActive());
        bus = std::make_unique<ztsim::UsbBus>();
    }
    void TearDown() override
    {
        Zentrel_libusb_exit();
        bus.reset();
        peers.clear();
    }

    // A module with this serial number and model on the bus, played by a
    // peer answering from address 4 that returns `serial` to a serial-number get.
    ScriptedModule& plug(const std::string& serial, uint8_t model)
    {
        peers.push_back(std::make_unique<ScriptedModule>(ScriptedModule::Transport::kTcp, 0x04));
        ScriptedModule& peer = *peers.back();
        const uint32_t number = static_cast<uint32_t>(std::stoul(serial, nullptr, 16));
        peer.setScript([number, model](const PeerPacket& packet) {
            if (packet.data == Bytes{3, 0x48, 0x20})
                return Frame(0x04, {3, 0x08, 0x00, model});
            if (packet.data == Bytes{3, 0x49, 0x20})
                return Frame(0x04, {3, 9, 0, static_cast<uint8_t>(number >> 24), static_cast<uint8_t>(number >> 16),
                                    static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)});
            return Bytes{};
        });
        ztsim::UsbDeviceConfig config;
        config.serial = serial;
        config.productId = model;
        bus->plug(config, std::make_shared<ztsim::TcpBridgeModel>("127.0.0.1", peer.port()));
        return peer;
    }

    static uint32_t SerialOf(Module& module)
    {
        SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        return serial;
    }

    std::unique_ptr<ztsim::UsbBus> bus;
    std::vector<std::unique_ptr<ScriptedModule>> peers;
};

TEST_F(UsbModule, ConnectBySerialNumber)
{
    plug("40F5849A", 0x13);
    Module module(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(module.setConfig(Config(0, 0)), aErrNone);
    ASSERT_EQ(module.connect(USB, 0x40F5849A), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 0x04);
    EXPECT_EQ(SerialOf(module), 0x40F5849Au);
    linkSpec spec;
    ASSERT_EQ(module.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, USB);
    EXPECT_EQ(spec.serial_number, 0x40F5849Au);
    EXPECT_EQ(spec.model, 0x13u);
}

TEST_F(UsbModule, DefaultConfigurationSharesTheModuleThroughALinkServer)
{
    // The server answers multicast questions: a namespace of its own.
    ZT_IN_LOOPBACK_ONLY_NETWORK();
    plug("40F5849A", 0x13);
    Module module(0x02, static_cast<uint8_t>(0));  // default configuration: sharing on
    ASSERT_EQ(module.connect(USB, 0x40F5849A), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(module.getModuleAddress(), 0x04);
    EXPECT_EQ(SerialOf(module), 0x40F5849Au);
    aTelvoConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0) << "the server's port is noted";
    EXPECT_EQ(config.interfaceAddress, 0x0100007Fu);

    // The module is the server's now: a plain USB link to it is refused, and
    // another module object reaches it as a client of that server.
    Module direct(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(direct.setConfig(Config(0, 0)), aErrNone);
    EXPECT_EQ(direct.connect(USB, 0x40F5849A), aErrConnection);
    linkSpec spec{};
    spec.type = ATELVO;
    spec.serial_number = 0x40F5849A;
    spec.ip_address = config.interfaceAddress;
    spec.ip_port = config.port;
    Module client(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(client.connectFromSpec(spec), aErrNone);
    EXPECT_EQ(SerialOf(client), 0x40F5849Au);

    // A module behind the shared link shares its engine link.
    Module device(0x06, false, static_cast<uint8_t>(0));
    ASSERT_EQ(device.connectThroughLinkModule(module), aErrNone);
    EXPECT_EQ(device.getModuleAddress(), 0x06);
    EXPECT_EQ(device.disconnect(), aErrNone);
    EXPECT_TRUE(module.isConnected());
    EXPECT_EQ(SerialOf(module), 0x40F5849Au);

    // With sharing off the module is reached directly once the server is gone.
    client.disconnect();
    module.disconnect();
    EXPECT_EQ(direct.connect(USB, 0x40F5849A), aErrNone);
    EXPECT_EQ(SerialOf(direct), 0x40F5849Au);
}

TEST_F(UsbModule, AnAtelvoSpecifierNeedsSharingSwitchedOn)
{
    linkSpec spec{};
    spec.type = ATELVO;
    spec.ip_address = 0x0100007Fu;
    spec.ip_port = 9;
    Module module(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(module.setConfig(Config(0, 0)), aErrNone);
    EXPECT_EQ(module.connectFromSpec(spec), aErrConfiguration);
}

TEST_F(UsbModule, UnknownSerialNumber)
{
    plug("40F5849A", 0x13);
    for (uint8_t fallback : {0, 1}) {
        SCOPED_TRACE(int(fallback));
        Module module(0x02, static_cast<uint8_t>(0));
        ASSERT_EQ(module.setConfig(Config(0, fallback)), aErrNone);
        EXPECT_EQ(module.connect(USB, 0x12345678), aErrNotFound);
        EXPECT_FALSE(module.isConnected());
    }
}

TEST_F(UsbModule, FallbackFromLinkServerToUSB)
{
    plug("40F5849A", 0x13);
    Module without(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(without.setConfig(Config(0, 0)), aErrNone);
    EXPECT_EQ(without.discoverAndConnect(ATELVO, 0x40F5849A), aErrNotFound);
    EXPECT_FALSE(without.isConnected());

    Module with(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(with.setConfig(Config(0, 1)), aErrNone);
    EXPECT_EQ(with.discoverAndConnect(ATELVO, 0x40F5849A), aErrNone);
    EXPECT_TRUE(with.isConnected());
    linkSpec spec;
    ASSERT_EQ(with.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, USB);
}

TEST_F(UsbModule, FirstModuleOfAModel)
{
    plug("00001111", 0x13);
    plug("00002222", 0x05);
    struct Case {
        uint8_t model;
        uint32_t serial;
    };
    for (const Case& c : {Case{0x05, 0x00002222}, Case{0x13, 0x00001111}}) {
        SCOPED_TRACE(int(c.model));
        Module module(0x02, true, c.model);
        ASSERT_EQ(module.setConfig(Config(0, 0)), aErrNone);
        ASSERT_EQ(module.discoverAndConnect(USB, 0), aErrNone);
        EXPECT_EQ(SerialOf(module), c.serial);
    }
    Module none(0x02, true, 0x22);
    ASSERT_EQ(none.setConfig(Config(0, 0)), aErrNone);
    EXPECT_EQ(none.discoverAndConnect(USB, 0), aErrNotFound);
}

TEST_F(UsbModule, TwoModulesForOneDeviceShareItsLink)
{
    ScriptedModule& peer = plug("40F5849A", 0x13);
    Module first(0x02, static_cast<uint8_t>(0));
    Module second(0x02, static_cast<uint8_t>(0));
    ASSERT_EQ(first.setConfig(Config(0, 0)), aErrNone);
    ASSERT_EQ(second.setConfig(Config(0, 0)), aErrNone);
    ASSERT_EQ(first.connect(USB, 0x40F5849A), aErrNone);
    ASSERT_EQ(second.connect(USB, 0x40F5849A), aErrNone);
    EXPECT_EQ(first.disconnect(), aErrNone);
    EXPECT_TRUE(second.isConnected());
    EXPECT_EQ(SerialOf(second), 0x40F5849Au);
    EXPECT_EQ(peer.connections(), 1);
}

}  // namespace
