// Module, Link and the entities against the module stand-in zt-module, run as
// a separate program on loopback TCP and on a pseudo-terminal: the identity
// reads the updater relies on, names as UEIBytes both ways, a router with a
// device on its network reached through the router's link, I2C probes, and a
// reply the module withholds.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "aVersion.h"
#include "child_process.h"

namespace {

using namespace Halvorn::Zentrel;
using namespace std::chrono_literals;

// Full path of the zt-module program, fixed at build time through ZT_BIN_DIR.
const std::string kStandIn = std::string(ZT_BIN_DIR) + "/zt-module";

// zt-module running for the length of a test, stopped by its PID.
class StandIn {
public:
    // transport: "--tcp" or "--pty"; the rest of the command line follows.
    StandIn(const std::string& transport, std::vector<std::string> args)
    {
        // The child's standard output goes into this pipe so the constructor can read the first
        // line, where zt-module reports its endpoint. If the pipe cannot be made, pid_ stays -1
        // and ready() is false.
        int out[2];
        if (pipe(out) != 0)
            return;
        ChildCommand command;
        command.argv = {kStandIn, transport};
        // For TCP, "0" follows the transport flag, and the port really used is taken from the
        // announcement line below, so the tests do not depend on a fixed port.
        if (transport == "--tcp")
            command.argv.push_back("0");
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.argv.push_back("--quiet");
        command.out = ChildStream::Fd(out[1]);
        std::string error;
        // If the start fails, the read end is closed and the object stays not ready; the
        // destructor then stops nothing because pid_ is not positive.
        pid_ = ChildProcess_Start(command, &error);
        if (pid_ < 0) {
            close(out[0]);
            return;
        }
        const std::string line = ChildProcess_ReadLine(out[0], ChildClock::now() + 10s);
        close(out[0]);
        const std::string tcp = "listening on 127.0.0.1:";
        const size_t at = line.find(tcp);
        if (at != std::string::npos)
            port_ = static_cast<uint16_t>(std::stoi(line.substr(at + tcp.size())));
        const size_t pty = line.find("pty ");
        if (pty != std::string::npos) {
            path_ = line.substr(pty + 4);
            path_ = path_.substr(0, path_.find_first_of("\r\n"));
        }
    }
    ~StandIn()
    {
        if (pid_ > 0)
            ChildProcess_Stop(pid_, 2s);
    }

    // Ready needs a started process and at least one endpoint parsed from the announcement.
    bool ready() const { return pid_ > 0 && (port_ != 0 || !path_.empty()); }

    // When a port was parsed, TCP is used: the loopback address in network order with that port.
    // Otherwise the spec is a serial link on the terminal path at 115200 baud. The serial number
    // is always 0x40F5849A, whatever --serial was given. The struct is zeroed first, so every
    // field not set here is 0.
    linkSpec spec() const
    {
        linkSpec spec;
        memset(&spec, 0, sizeof(spec));
        if (port_) {
            spec.type = TCPIP;
            spec.ip_address = htonl(INADDR_LOOPBACK);
            spec.ip_port = port_;
        } else {
            spec.type = SERIAL;
            spec.serial_number = 0x40F5849A;
            spec.baud_rate = 115200;
            // snprintf cuts a path that is too long for port_name and always ends it with a
            // terminator.
            snprintf(spec.port_name, sizeof(spec.port_name), "%s", path_.c_str());
        }
        return spec;
    }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string path_;
};

// Both sharing and its fallback are off, so each connection goes to the given specifier itself.
aTelvoConfig SharingOff()
{
    aTelvoConfig config;
    config.enabled = 0;
    config.fallback = 0;
    return config;
}

// A module connected to the stand-in as the updater connects one.
std::unique_ptr<Module> Connect(const StandIn& standIn)
{
    auto module = std::make_unique<Module>(0x02, static_cast<uint8_t>(0));
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
    // value; a failure is recorded and the module is still returned.
    EXPECT_EQ(module->setConfig(SharingOff()), aErrNone);
    EXPECT_EQ(module->connectFromSpec(standIn.spec()), aErrNone);
    return module;
}

class StandInIdentity : public ::testing::TestWithParam<const char*> {};

// The name generator drops the leading "--", so the instances are named tcp and pty.
INSTANTIATE_TEST_SUITE_P(Transports, StandInIdentity, ::testing::Values("--tcp", "--pty"),
                         [](const auto& info) { return std::string(info.param).substr(2); });

TEST_P(StandInIdentity, WhatTheUpdaterReads)
{
    // Each identity read below is checked against the value given here on the command line.
    StandIn standIn(GetParam(), {"--serial", "40F5849A", "--model", "0x13", "--version", "2.11.3", "--build",
                                 "4242", "--name", "bench module", "--address", "6", "--uid",
                                 "11111111,22222222,33333333,44444444", "--heartbeat", "200"});
    ASSERT_TRUE(standIn.ready());
    std::unique_ptr<Module> module = Connect(standIn);
    ASSERT_TRUE(module->isConnected());
    EXPECT_EQ(module->getModuleAddress(), 6);  // learned from the identify answer

    SystemClass system;
    system.init(module.get(), 0);
    uint32_t serial = 0, version = 0, build = 0, features = 0;
    uint8_t model = 0, address = 0;
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(system.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x13);
    EXPECT_EQ(system.getVersion(&version), aErrNone);
    // The version is compared in aVersion_Pack form, built from the 2.11.3 given to --version.
    EXPECT_EQ(version, aVersion_Pack(2, 11, 3));
    EXPECT_EQ(system.getModule(&address), aErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(system.getProtocolFeatures(&features), aErrNone);
    EXPECT_EQ(features, 0x80000000u);
    EXPECT_EQ(module->getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4242u);
    // The build is read once through Module and once through SystemClass. Clearing it in between
    // makes sure the second read really set it.
    build = 0;
    EXPECT_EQ(system.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 4242u);
    const uint32_t uid[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    // The unique identifier is read as four 32-bit words by index, in the order they were given to
    // --uid.
    for (uint8_t j = 0; j < 4; j++) {
        uint32_t word = 0;
        EXPECT_EQ(system.getUEI32(systemUniqueIdentifier, j, &word), aErrNone) << int(j);
        EXPECT_EQ(word, uid[j]);
    }

    // 32 bytes holds both the original name and the 30-byte name set below.
    uint8_t name[32];
    uint64_t count = 0;
    ASSERT_EQ(system.getName(name, sizeof(name), &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), count), "bench module");
    // A name of 30 bytes: two parts each way.
    const std::string renamed = "a name of thirty bytes exactly";
    ASSERT_EQ(renamed.size(), 30u);
    EXPECT_EQ(system.setName(reinterpret_cast<const uint8_t*>(renamed.data()), renamed.size()), aErrNone);
    ASSERT_EQ(system.getName(name, sizeof(name), &count), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), count), renamed);
    uint8_t small[10];
    EXPECT_EQ(system.getName(small, sizeof(small), &count), aErrMemory);
    EXPECT_EQ(count, 0u);  // the first part alone (24 bytes) does not fit

    // Heartbeats came and went meanwhile; the link is still up.
    EXPECT_TRUE(module->isConnected());
}

TEST(StandInRouter, DeviceThroughTheRoutersLink)
{
    // The device's address 8, serial 0x40F58408 and model 0x14 in this description are the values
    // the checks on the device expect.
    StandIn standIn("--tcp", {"--serial", "40F58400", "--device", "8:40F58408:0x14:2.0.1:310"});
    ASSERT_TRUE(standIn.ready());
    std::unique_ptr<Module> router = Connect(standIn);
    ASSERT_TRUE(router->isConnected());
    SystemClass routerSystem;
    routerSystem.init(router.get(), 0);
    // Switched on before the probes and the device's exchanges, and off again at the end, after
    // only the router is checked.
    ASSERT_EQ(routerSystem.routeToMe(1), aErrNone);

    // The updater's probe: an I2C write of nothing at speed 3 to each address.
    I2CClass i2c;
    i2c.init(router.get(), 0);
    ASSERT_EQ(i2c.setSpeed(3), aErrNone);
    EXPECT_EQ(i2c.write(8, 0, nullptr), aErrNone);
    EXPECT_EQ(i2c.write(10, 0, nullptr), aErrIO);  // nobody there: status 0x86

    // Built like the fixed-address module in the AutoNetwork test, so its address stays 8 and is
    // not learned.
    Module device(8, false, 0);
    ASSERT_EQ(device.setConfig(SharingOff()), aErrNone);
    // The device has no transport of its own; its exchanges go over the router's connected link.
    ASSERT_EQ(device.connectThroughLinkModule(*router), aErrNone);
    EXPECT_EQ(device.getModuleAddress(), 8);
    SystemClass deviceSystem;
    deviceSystem.init(&device, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    EXPECT_EQ(deviceSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F58408u);
    EXPECT_EQ(deviceSystem.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x14);

    // Disconnecting the device leaves the router's link up, and the router still answers its own
    // serial-number read.
    EXPECT_EQ(device.disconnect(), aErrNone);
    EXPECT_TRUE(router->isConnected());
    serial = 0;
    EXPECT_EQ(routerSystem.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F58400u);
    EXPECT_EQ(routerSystem.routeToMe(0), aErrNone);
}

TEST(StandInFaults, WithheldReplyTimesOutAndTheNextOneComes)
{
    // zt-module is told to withhold a reply; the test expects that to be the first serial-number
    // read.
    StandIn standIn("--tcp", {"--fault", "no-reply:get:9@1"});
    ASSERT_TRUE(standIn.ready());
    std::unique_ptr<Module> module = Connect(standIn);
    SystemClass system;
    system.init(module.get(), 0);
    uint32_t serial = 0xCAFE;
    // The timed-out read leaves the output at 0xCAFE. The next identical request is answered
    // normally, so the withheld reply does not block the link.
    EXPECT_EQ(system.getSerialNumber(&serial), aErrTimeout);
    EXPECT_EQ(serial, 0xCAFEu);
    EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
}

}  // namespace
