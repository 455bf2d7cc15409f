// Link, Module and the entities before any connection: settings, refusals of
// bad arguments and of link sharing, and the codes every operation gives
// without a module, a link or a connection. Nothing here reaches a peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "I2CClass.h"
#include "Link.h"
#include "Module.h"
#include "SystemClass.h"

namespace {

using namespace Halvorn::Zentrel;

// Zeroed specifier of the given type with a fixed serial number. Every other field stays 0; for
// example, Spec(TCPIP) has address 0 and port 0.
linkSpec Spec(uint32_t type)
{
    linkSpec spec;
    memset(&spec, 0, sizeof(spec));
    spec.type = type;
    spec.serial_number = 0x40F5849A;
    return spec;
}

// Sharing and fallback off, for tests that must see the link's own refusal rather than the sharing
// engine's.
aTelvoConfig SharingOff()
{
    aTelvoConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

TEST(LinkSettings, DefaultConfiguration)
{
    Link link("test");
    aTelvoConfig config;
    // A value that cannot be a default, so the check shows that getConfig overwrote it.
    config.enabled = 9;
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_EQ(config.enabled, 1);
    EXPECT_EQ(config.fallback, 1);
    EXPECT_EQ(config.localOnly, 1);
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.interfaceAddress, 0x0100007Fu);
    // A null output is refused with aErrParam rather than written.
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);

    aTelvoConfig changed = SharingOff();
    // Only the port is changed on top of SharingOff; reading it back shows that setConfig stores
    // the fields it is given.
    changed.port = 4242;
    EXPECT_EQ(link.setConfig(changed), aErrNone);
    ASSERT_EQ(link.getConfig(&config), aErrNone);
    EXPECT_EQ(config.enabled, 0);
    EXPECT_EQ(config.fallback, 0);
    EXPECT_EQ(config.port, 4242);
}

TEST(LinkSettings, SpecifierIsAPrivateCopy)
{
    Link bare("bare");
    linkSpec out = Spec(0);
    // A link built from a name alone has no specifier and gives aErrNotFound; a null output gives
    // aErrParam either way.
    EXPECT_EQ(bare.getLinkSpecifier(&out), aErrNotFound);
    EXPECT_EQ(bare.getLinkSpecifier(nullptr), aErrParam);

    linkSpec spec = Spec(SERIAL);
    spec.baud_rate = 115200;
    strcpy(spec.port_name, "/dev/ttyUSB7");
    Link link(spec, "serial");
    // Changing the caller's struct after construction does not reach the link, which answers with
    // the 115200 it was built with.
    spec.baud_rate = 9600;  // the link keeps what it was given
    ASSERT_EQ(link.getLinkSpecifier(&out), aErrNone);
    EXPECT_EQ(out.baud_rate, 115200u);
    EXPECT_STREQ(out.port_name, "/dev/ttyUSB7");

    // Setting the specifier later gives the bare link exactly the struct passed, byte for byte,
    // including the changed 9600 baud.
    ASSERT_EQ(bare.setLinkSpecifier(spec), aErrNone);
    ASSERT_EQ(bare.getLinkSpecifier(&out), aErrNone);
    EXPECT_EQ(memcmp(&out, &spec, sizeof(spec)), 0);
}

TEST(LinkSettings, NameIsKeptUpTo1024Characters)
{
    EXPECT_STREQ(Link("Link").getName(), "Link");
    const std::string longName(1500, 'n');
    // A 1500-character name is read back as its first 1024 characters, and a null name is read
    // back as an empty string.
    EXPECT_EQ(std::string(Link(longName.c_str()).getName()), longName.substr(0, 1024));
    EXPECT_STREQ(Link(nullptr).getName(), "");
}

// One row of the refusal table: the link type, whether the default configuration (sharing on) is
// kept, and the result connect must give.
struct ConnectCase {
    const char* name;
    uint32_t type;
    bool sharing;  // the default configuration (sharing on) or sharing off
    aErr result;
};

TEST(LinkConnect, RefusedConnections)
{
    const ConnectCase cases[] = {
        {"link server client, sharing off", ATELVO, false, aErrConfiguration},
        // Sharing on: the engine is asked, and finds no server at 0.0.0.0
        // port 0 and no module to share.
        {"link server client, sharing on", ATELVO, true, aErrConnection},
        {"USB through a link server", USB, true, aErrConnection},
        {"type 0", 0, false, aErrMode},
        {"type 9", 9, false, aErrMode},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(Spec(c.type), "Link");
        // Rows without sharing switch it off before connecting, so the link's own checks decide
        // the code.
        if (!c.sharing) {
            ASSERT_EQ(link.setConfig(SharingOff()), aErrNone);
        }
        EXPECT_EQ(link.connect(), c.result);
        EXPECT_FALSE(link.isConnected());
        // After every refusal the link reports status 8, the same as a Module whose connect was
        // refused below.
        EXPECT_EQ(link.getStatus(), 8u);
    }
    Link none("none");
    // A link with no specifier at all refuses with aErrConfiguration.
    EXPECT_EQ(none.connect(), aErrConfiguration);

    linkSpec tcp = Spec(TCPIP);
    tcp.ip_address = 0x0100007F;
    // 70000 is above the 16-bit port range, and connect rejects it with aErrParam.
    tcp.ip_port = 70000;  // not a port
    Link badPort(tcp, "tcp");
    EXPECT_EQ(badPort.connect(), aErrParam);
}

TEST(LinkConnect, ThroughALinkWithoutEngineLink)
{
    Link router(Spec(TCPIP), "router");
    Link device(Spec(TCPIP), "device");
    // Two unconnected TCP links: connecting one through the other gives aErrInitialization and
    // leaves it unconnected.
    EXPECT_EQ(device.connectThroughLinkModule(router), aErrInitialization);
    EXPECT_FALSE(device.isConnected());
}

TEST(LinkUnconnected, EveryExchangeIsRefused)
{
    Link link(Spec(TCPIP), "Link");
    uint8_t address = 0x55;
    // Without a connection the address query gives aErrNotReady and clears its output to 0 instead
    // of leaving 0x55.
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(link.getModuleAddress(nullptr), aErrParam);

    const uint8_t bytes[27] = {};
    uint8_t buffer[28];
    uint8_t count = 1;
    // Every packet and UEI exchange gives aErrConnection. The packet-log calls below give
    // aErrConfiguration, while disconnect and reset still return aErrNone.
    EXPECT_EQ(link.sendPacket(0x02, 0x49, 1, bytes), aErrConnection);
    EXPECT_EQ(link.receivePacket(0x02, bytes, &count, buffer), aErrConnection);

    uei value{};
    value.module = 0x02;
    value.command = cmdSYSTEM;
    EXPECT_EQ(link.sendUEI(value), aErrConnection);
    EXPECT_EQ(link.sendUEI(value, 1), aErrConnection);
    EXPECT_EQ(link.receiveUEI(0x02, cmdSYSTEM, 9, 0, &value), aErrConnection);
    EXPECT_EQ(link.dropMatchingUEIPackets(0x02, cmdSYSTEM, 9, 0), aErrConnection);

    EXPECT_EQ(link.enablePacketLog("/tmp/never-written.log"), aErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);
    EXPECT_EQ(link.enablePooledPackets(true), aErrConnection);
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.reset(), aErrNone);

    uint32_t cached = 7;
    // Nothing is cached, so the lookup gives aErrNotFound and leaves the output at 7.
    EXPECT_EQ(link.getStreamValue(0x02, cmdSYSTEM, 9, 0, 0, &cached), aErrNotFound);
    EXPECT_EQ(cached, 7u);
}

TEST(LinkStreams, KeyLayout)
{
    // Worked example: arguments 0x04, 0x03, 0x09, 0x01, 0x02 give 0x0204030901. The fifth argument
    // takes the top byte, followed by the first, second, third and fourth, one byte each in a
    // 40-bit key. All 0xFF fills exactly those 40 bits.
    EXPECT_EQ(Link::createStreamKey(0x04, 0x03, 0x09, 0x01, 0x02), 0x0204030901ull);
    EXPECT_EQ(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), 0xFFFFFFFFFFull);
}

TEST(ModuleUnconnected, ConnectWithSerialNumberZeroLeavesTheLinkAlone)
{
    Module module(2, 0);
    // A Module owns a Link from construction, before any connect.
    ASSERT_NE(module.getLink(), nullptr);
    // Serial number 0 is refused with aErrParam before anything is stored, so the link still has
    // no specifier afterwards.
    EXPECT_EQ(module.connect(USB, 0), aErrParam);
    linkSpec spec;
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(module.getStatus(), 8u);
}

TEST(ModuleUnconnected, ForwardsSettingsAndStatus)
{
    Module module(4, false, 0x13);
    // The constructor's first argument is the module address, which setModuleAddress then
    // replaces.
    EXPECT_EQ(module.getModuleAddress(), 4);
    module.setModuleAddress(6);
    EXPECT_EQ(module.getModuleAddress(), 6);
    EXPECT_EQ(module.setConfig(SharingOff()), aErrNone);
    aTelvoConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_EQ(config.enabled, 0);
    EXPECT_FALSE(module.isConnected());
    EXPECT_EQ(module.disconnect(), aErrNone);
    EXPECT_EQ(module.reconnect(), aErrConfiguration);  // no specifier yet
    EXPECT_EQ(module.enablePacketLog("/tmp/never-written.log"), aErrConfiguration);
    // An ATELVO specifier with sharing off is refused with aErrConfiguration, as in the Link
    // table.
    EXPECT_EQ(module.connectFromSpec(Spec(ATELVO)), aErrConfiguration);
}

TEST(ModuleUnconnected, QueriesNeedAConnection)
{
    Module module(2, 0);
    uint32_t build = 5;
    uint8_t count = 5;
    // Without a connection the queries give aErrConnection and a null pointer gives aErrParam. The
    // build output is left untouched, but each count output is cleared to 0.
    EXPECT_EQ(module.getBuild(&build), aErrConnection);
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
    EXPECT_EQ(build, 5u);
    EXPECT_EQ(module.classQuantity(3, &count), aErrConnection);
    EXPECT_EQ(count, 0);  // set to 0 before anything else
    count = 5;
    EXPECT_EQ(module.subClassQuantity(3, 0, &count), aErrConnection);
    EXPECT_EQ(count, 0);
    count = 5;
    EXPECT_EQ(module.entityGroup(3, 0, &count), aErrConnection);
    EXPECT_EQ(count, 0);
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(module.debug(echo, sizeof(echo)), aErrConnection);
}

TEST(ModuleUnconnected, HasUEIFlags)
{
    Module module(2, 0);
    // Flags 0x00, 0x40 and 0x80 pass the argument check and fail only for lack of a connection;
    // 0xC0, 0x01, 0x20 and 0x41 are refused as parameters first.
    const struct {
        uint8_t flags;
        aErr result;
    } cases[] = {
        {0x00, aErrConnection}, {0x40, aErrConnection}, {0x80, aErrConnection},
        {0xC0, aErrParam},      {0x01, aErrParam},      {0x20, aErrParam},
        {0x41, aErrParam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.flags));
        EXPECT_EQ(module.hasUEI(3, 9, 0, c.flags), c.result);
    }
}

TEST(ModuleUnconnected, AutoNetwork)
{
    Module fixed(2, false, 0);
    // The fixed-address form returns aErrNone. The learning form gives aErrNotReady without a
    // connection and keeps address 2.
    EXPECT_EQ(fixed._autoNetwork(), aErrNone);
    Module learning(2, 0);
    EXPECT_EQ(learning._autoNetwork(), aErrNotReady);
    EXPECT_EQ(learning.getModuleAddress(), 2);
}

TEST(ModuleUnconnected, ThroughARouterWithoutSpecifier)
{
    Module router(2, 0);
    Module device(8, false, 0);
    // A router that was never connected has no specifier to share, so the device gets
    // aErrNotFound.
    EXPECT_EQ(device.connectThroughLinkModule(router), aErrNotFound);
}

TEST(EntityWithoutModule, EveryOperationGivesResource)
{
    SystemClass system;
    // Bound to no module, every operation gives aErrResource. Outputs are left as they were,
    // except the name count, which is cleared to 0.
    system.init(nullptr, 0);
    uint32_t serial = 0xCAFE;
    EXPECT_EQ(system.getUEI32(systemSerialNumber, &serial), aErrResource);
    EXPECT_EQ(serial, 0xCAFEu);
    uei value{};
    value.type = UEI_TYPE_INT;
    value.v.intVal = 77;
    EXPECT_EQ(system.getUEI(systemSerialNumber, value), aErrResource);
    EXPECT_EQ(value.type, UEI_TYPE_INT);
    EXPECT_EQ(value.v.intVal, 77u);
    EXPECT_EQ(system.setUEI8(systemLED, 1), aErrResource);
    EXPECT_EQ(system.callUEI(systemSave), aErrResource);
    EXPECT_EQ(system.reset(), aErrResource);
    uint8_t name[8];
    uint64_t count = 3;
    EXPECT_EQ(system.getName(name, sizeof(name), &count), aErrResource);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(system.setName(name, sizeof(name)), aErrResource);
    EXPECT_EQ(system.awaitUEI32Val(systemSerialNumber, &serial), aErrResource);
    EXPECT_EQ(system.drainUEI(systemSerialNumber), aErrResource);
    EXPECT_EQ(system.sendPacket(0x49, 0, nullptr), aErrResource);
    uint8_t reply[28];
    uint8_t replyCount = 0;
    EXPECT_EQ(system.receivePacket(nullptr, &replyCount, reply), aErrResource);
}

TEST(EntityUnconnected, ExchangesGiveConnection)
{
    Module module(2, 0);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0xCAFE;
    // With a module but no connection, reads give aErrConnection and leave the output as it was.
    // Argument checks come first: option 64 and a null output both give aErrParam.
    EXPECT_EQ(system.getSerialNumber(&serial), aErrConnection);
    EXPECT_EQ(serial, 0xCAFEu);
    EXPECT_EQ(system.routeToMe(1), aErrConnection);
    EXPECT_EQ(system.getUEI32(systemUniqueIdentifier, 2, &serial), aErrConnection);
    EXPECT_EQ(system.getUEI32(64, &serial), aErrParam);  // not an option code
    EXPECT_EQ(system.getUEI32(systemSerialNumber, nullptr), aErrParam);
}

TEST(EntityArguments, UEIBytes)
{
    Module module(2, 0);
    SystemClass system;
    system.init(&module, 0);
    uint8_t buffer[4];
    uint64_t count = 9;
    // Null buffer, null count and zero size are refused before the connection is checked; valid
    // arguments reach it, and the count is cleared to 0.
    EXPECT_EQ(system.getUEIBytes(32, nullptr, 4, &count), aErrParam);
    EXPECT_EQ(system.getUEIBytes(32, buffer, 4, nullptr), aErrParam);
    EXPECT_EQ(system.getUEIBytes(32, buffer, 0, &count), aErrParam);
    EXPECT_EQ(system.setUEIBytes(32, nullptr, 3), aErrParam);
    EXPECT_EQ(system.getUEIBytes(32, buffer, 4, &count), aErrConnection);
    EXPECT_EQ(count, 0u);

    const struct {
        uint64_t count;
        uint64_t size;
        aErr result;
        uint64_t after;
    } checks[] = {
        {12, 4, aErrNone, 3}, {13, 4, static_cast<aErr>(1), 13}, {0, 4, aErrNone, 0},
        {7, 1, aErrNone, 7},  {8, 0, aErrParam, 8},
    };
    // Worked rows: count 12 with size 4 passes and becomes 3 whole elements. Count 13 is not a
    // multiple of 4, giving result 1 with the count kept. A count of 0 stays 0, size 1 keeps 7,
    // and size 0 is a parameter error.
    for (const auto& c : checks) {
        uint64_t n = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&n, c.size), c.result) << c.count << "/" << c.size;
        EXPECT_EQ(n, c.after);
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), aErrParam);
}

TEST(I2CLimits, SizesAndSpeedAreCheckedBeforeAnythingIsSent)
{
    Module module(2, 0);
    I2CClass i2c;
    i2c.init(&module, 0);
    uint8_t buffer[32] = {};
    // Over the limit: refused before the connection is even looked at.
    EXPECT_EQ(i2c.read(0x50, 24, buffer), aErrSize);
    EXPECT_EQ(i2c.write(0x50, 24, buffer), aErrSize);
    // 23 bytes passes the size check, so the call goes on to find no connection.
    EXPECT_EQ(i2c.read(0x50, 23, buffer), aErrConnection);
    EXPECT_EQ(i2c.write(0x50, 23, buffer), aErrConnection);

    uint8_t speed = 9;
    // A new binding starts at speed 0. Speed 3 is accepted, 4 is refused, and the stored speed
    // stays 3.
    EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(i2c.setSpeed(3), aErrNone);
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 3);
    EXPECT_EQ(i2c.getSpeed(nullptr), aErrParam);
    i2c.init(&module, 1);  // binding again starts from speed 0
    EXPECT_EQ(i2c.getSpeed(&speed), aErrNone);
    EXPECT_EQ(speed, 0);
    // The index is the one given to the latest init.
    EXPECT_EQ(i2c.getIndex(), 1);
}

}  // namespace
