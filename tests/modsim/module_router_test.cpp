// A router module with device modules on its I2C network, over a plain TCP
// socket: the I2C probe, routed packets and routing switched off, device
// faults and a device reboot into new firmware.
#include "module_fixture.h"

namespace {

// A router at address 2 has devices at 6 and 8. Each device's serial number is 0x50000000 plus its
// address, so device 6 answers 50 00 00 06.
ztmod::ModuleConfig RouterConfig(std::vector<std::string> faults = {})
{
    ztmod::ModuleConfig c = QuietConfig();
    for (uint8_t address : {uint8_t(6), uint8_t(8)}) {
        ztmod::DeviceConfig d;
        d.identity.address = address;
        d.identity.serial = 0x50000000u + address;
        d.identity.model = 14;
        d.identity.version = ztmod::PackVersion(2, 0, 1);
        d.identity.build = 310;
        c.devices.push_back(d);
    }
    c.faults = std::move(faults);
    return c;
}

Bytes I2CWrite(uint8_t bus_address, const Bytes& bytes)
{
    // The length byte is taken from the data itself; the test at 713 builds its request by hand to
    // break that rule.
    return Cat({0x08, 0x00, bus_address, uint8_t(bytes.size()), 0x03}, bytes);
}

TEST(ModuleRouter, TheI2CProbeFindsExactlyTheDevices)
{
    TcpModule router(RouterConfig());
    auto io = router.Connect();
    // Bus addresses 4 to 12 are probed in steps of 2. Only 6 and 8 report status 00; the others
    // report 86.
    for (uint8_t a = 4; a <= 12; a += 2) {
        uint8_t status = (a == 6 || a == 8) ? 0x00 : 0x86;
        ExpectReply(*io, 2, I2CWrite(a, {0x00, 0x00}), {2, {0x08, 0x00, a, 0x00, status}});
    }
}

TEST(ModuleRouter, I2CReadsReturnWhatWasWrittenToTheDevice)
{
    TcpModule router(RouterConfig());
    auto io = router.Connect();
    // The data starts AA BB CC after 10, and the next write of 11 alone moves the read position. A
    // two-byte read through bus address 7 then returns BB CC.
    ExpectReply(*io, 2, I2CWrite(6, {0x10, 0xAA, 0xBB, 0xCC}), {2, {0x08, 0x00, 0x06, 0x00, 0x00}});
    ExpectReply(*io, 2, I2CWrite(6, {0x11}), {2, {0x08, 0x00, 0x06, 0x00, 0x00}});
    ExpectReply(*io, 2, {0x08, 0x00, 0x07, 0x02, 0x03}, {2, {0x08, 0x00, 0x07, 0x02, 0x00, 0xBB, 0xCC}});
    // Bus address 0x0B has no device behind it, so the read fails with 86.
    ExpectReply(*io, 2, {0x08, 0x00, 0x0B, 0x01, 0x03}, {2, {0x08, 0x00, 0x0B, 0x00, 0x86}});
    ExpectReply(*io, 2, {0x08, 0x00, 0x01, 0x01}, {2, {0x08, 0x00, 0x01, 0x01, 0x00}});  // pull-ups
    {
        SCOPED_TRACE("a length that is not the bytes sent");
        // The length byte says 3, but only one byte follows it.
        ExpectReply(*io, 2, {0x08, 0x00, 0x06, 0x03, 0x03, 0x01}, {2, {0x08, 0x00, 0x06, 0x00, 0x80 | 14}});
    }
}

TEST(ModuleRouter, DevicesAnswerOnlyWhileRoutingToThisLinkIsOn)
{
    TcpModule router(RouterConfig());
    auto io = router.Connect();
    const Bytes serial{0x03, 0x49, 0x20};
    const RawPacket device6{6, {0x03, 0x09, 0x00, 0x50, 0x00, 0x00, 0x06}};
    // Routing off: the device hears the request but its answer goes elsewhere.
    EXPECT_FALSE(io->Ask(6, serial, 200ms).has_value());
    ASSERT_TRUE(io->SendBytes({0xAF, 0x01, 0x01}));  // force route, as a host link sends at start
    ExpectReply(*io, 6, serial, device6);
    ASSERT_TRUE(io->SendBytes({0xAF, 0x01, 0x00}));
    EXPECT_FALSE(io->Ask(6, serial, 200ms).has_value());
    // Setting `routeToMe` to 1 on the router turns routing on, just as the force route did.
    ExpectReply(*io, 2, {0x03, 0x94, 0x20, 0x01}, {2, {0x03, 0xD4, 0x00}});  // routeToMe(1)
    ExpectReply(*io, 6, serial, device6);
    ExpectReply(*io, 8, {0x03, 0x41, 0x20}, {8, {0x03, 0x01, 0x00, 0x08}});
    {
        SCOPED_TRACE("its router");
        ExpectReply(*io, 8, {0x03, 0x42, 0x20}, {8, {0x03, 0x02, 0x00, 0x02}});
    }
    // The router still answers for itself at address 2 while routing is on.
    ExpectReply(*io, 2, {0x03, 0x49, 0x20}, {2, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}});
    {
        SCOPED_TRACE("identify is answered by the router");
        ExpectReply(*io, 0xAD, {}, {2, {}});
    }
    EXPECT_FALSE(io->Ask(10, serial, 200ms).has_value()) << "nobody at 10";
    // Setting `routeToMe` back to 0 stops the device answers again.
    ExpectReply(*io, 2, {0x03, 0x94, 0x20, 0x00}, {2, {0x03, 0xD4, 0x00}});
    EXPECT_FALSE(io->Ask(6, serial, 200ms).has_value());
}

TEST(ModuleRouter, FaultsAimedAtADeviceLeaveTheRouterAlone)
{
    // The `6/` prefix aims the fault at device 6. Device 8 and the router at 2 still answer the
    // same request.
    TcpModule router(RouterConfig({"6/no-reply:get:9"}));
    auto io = router.Connect();
    ASSERT_TRUE(io->SendBytes({0xAF, 0x01, 0x01}));
    EXPECT_FALSE(io->Ask(6, {0x03, 0x49, 0x20}, 200ms).has_value());
    ExpectReply(*io, 8, {0x03, 0x49, 0x20}, {8, {0x03, 0x09, 0x00, 0x50, 0x00, 0x00, 0x08}});
    ExpectReply(*io, 2, {0x03, 0x49, 0x20}, {2, {0x03, 0x09, 0x00, 0x40, 0xF5, 0x84, 0x9A}});
}

TEST(ModuleRouter, ADeviceUpdateRebootsTheDeviceAndNotTheLink)
{
    ztmod::ModuleConfig c = RouterConfig();
    // After the reboot, device 6 must report version 2.1.0 and build 320.
    c.behaviour.next_version = ztmod::PackVersion(2, 1, 0);
    c.behaviour.next_build = 320;
    TcpModule router(c);
    auto io = router.Connect();
    ASSERT_TRUE(io->SendBytes({0xAF, 0x01, 0x01}));
    // The firmware exchange is addressed to device 6 and answered from 6, not from the router at
    // 2.
    ExpectReply(*io, 6, {0x5F, 0x00}, {6, {0x5F, 0x00, 0x10, 0x00, 0x00, 0x00}});
    ExpectReply(*io, 6, {0x5F, 0x02}, {6, {0x5F, 0x02}});
    ExpectReply(*io, 6, Prepare(0, 0), PrepareOk(1024, 6));
    Bytes code = Pattern(50, 2);
    // Fifty bytes go out as two plain data requests, of 26 and 24 bytes.
    SendPlainData(*io, code, 6);
    ExpectReply(*io, 6, {0x5F, 0x04}, SumReply(ByteSum(code), 0, 6));
    ExpectReply(*io, 6, Write(50), {6, {0x5F, 0x07, 0x00}});
    // The reboot request is only sent, since no answer is awaited. The link must still be open 150
    // ms later.
    ASSERT_TRUE(io->Send(6, {0x5F, 0x06}));
    EXPECT_FALSE(io->Closed(150ms)) << "the router's link stays up";
    {
        SCOPED_TRACE("off the bus while rebooting");
        // While rebooting, device 6 fails the I2C probe with 86 and device 8 still answers with
        // 00.
        ExpectReply(*io, 2, I2CWrite(6, {0, 0}), {2, {0x08, 0x00, 0x06, 0x00, 0x86}});
    }
    ExpectReply(*io, 2, I2CWrite(8, {0, 0}), {2, {0x08, 0x00, 0x08, 0x00, 0x00}});
    // The 350 ms sleep outlasts the 300 ms down times set by `QuietConfig`.
    std::this_thread::sleep_for(350ms);
    ExpectReply(*io, 2, I2CWrite(6, {0, 0}), {2, {0x08, 0x00, 0x06, 0x00, 0x00}});
    // The version now reads back as 21 00 00 00.
    ExpectReply(*io, 6, {0x03, 0x47, 0x20}, {6, {0x03, 0x07, 0x00, 0x21, 0x00, 0x00, 0x00}});
    // The build reads back as 320, big-endian.
    ExpectReply(*io, 6, {0x49, 0xFF}, {6, Cat({0x49, 0xFF}, Be32(320))});
    // The firmware bytes stored in device 6 must equal the 50 bytes sent.
    router.With([&](ztmod::VirtualModule& vm) { EXPECT_EQ(vm.device(6)->FirmwareBytes(), code); });
}

}  // namespace
