// The ways a test reaches the module stand-in (zt-module): directly over
// loopback TCP or its pseudo-terminal, or through a link server. Through a
// server, the stand-in (on loopback TCP) is presented on this process's
// virtual USB bus, a holder Module connects to it over USB with the default
// configuration (and so serves it on loopback), and the Module under test
// connects to that server as a link-sharing client (ATELVO).
//
// Header-only: only test programs linked with the virtual USB bus (see
// tests/CMakeLists.txt) include it, and they start under its preload:
//
//   const bool kPreloaded = (ztsim::UsbBus::ensurePreloadedFromProcess(), true);
//
// A test on the shared path runs inside a private network namespace (the
// server multicasts): it starts with
//   ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(GetParam());
#ifndef ZT_TESTS_STAND_IN_PATH_H
#define ZT_TESTS_STAND_IN_PATH_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "module_link.h"
#include "module_stand_in.h"
#include "private_network.h"
#include "usb_bus.h"
#include "usb_models.h"
#include "ztusb_driver.h"

enum class StandInPath { kTcp, kPty, kShared };

// Runs the rest of the test inside a loopback-only network namespace when
// the path goes through a server (see private_network.h); the direct paths
// run here.
#define ZT_IN_PRIVATE_NETWORK_WHEN_SHARED(path) \
    if ((path) == StandInPath::kShared) ZT_IN_LOOPBACK_ONLY_NETWORK()

inline ModuleStandIn::Transport StandInTransport(StandInPath path)
{
    return path == StandInPath::kPty ? ModuleStandIn::kPty : ModuleStandIn::kTcp;
}

inline std::string StandInPathName(StandInPath path)
{
    switch (path) {
    case StandInPath::kTcp:
        return "tcp";
    case StandInPath::kPty:
        return "pty";
    case StandInPath::kShared:
        return "shared";
    }
    return "?";
}

// The stand-in's arguments for a path. Through a server, streamed values
// reach the clients in batches the server sends at each module heartbeat
// (or once about 4 KiB have gathered): on that path the stand-in sends a
// heartbeat every 100 ms instead of none.
inline std::vector<std::string> StandInArgs(StandInPath path, std::vector<std::string> args)
{
    if (path != StandInPath::kShared)
        return args;
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--heartbeat")
            args[i + 1] = "100";
    return args;
}

// A connected module at address 2 on one path; module is null (with a test
// failure) when it cannot be connected. The holder and the bus outlive the
// module under test.
class StandInConnection {
public:
    StandInConnection(const ModuleStandIn& standIn, StandInPath path)
    {
        if (path != StandInPath::kShared) {
            module = ConnectToStandIn(standIn, StandInTransport(path));
            return;
        }
        if (!ztsim::UsbBus::preloadActive()) {
            ADD_FAILURE() << "the virtual USB bus needs its preload";
            return;
        }
        bus_ = std::make_unique<ztsim::UsbBus>();
        ztsim::UsbDeviceConfig config;
        config.serial = "40F5849A";
        config.productId = 0x13;
        bus_->plug(config, std::make_shared<ztsim::TcpBridgeModel>("127.0.0.1", standIn.port()));

        holder_ = std::make_unique<Halvorn::Zentrel::Module>(0x02, static_cast<uint8_t>(0));
        aErr err = holder_->connect(USB, 0x40F5849A);
        EXPECT_EQ(err, aErrNone) << "the holder's USB link with a server";
        aTelvoConfig served;
        if (err != aErrNone || holder_->getConfig(&served) != aErrNone || served.port == 0) {
            ADD_FAILURE() << "no link server";
            return;
        }
        linkSpec spec{};
        spec.type = ATELVO;
        spec.serial_number = 0x40F5849A;
        spec.ip_address = served.interfaceAddress;
        spec.ip_port = served.port;
        auto client = std::make_unique<Halvorn::Zentrel::Module>(0x02, static_cast<uint8_t>(0));
        aTelvoConfig noFallback;
        noFallback.fallback = 0;
        EXPECT_EQ(client->setConfig(noFallback), aErrNone);
        err = client->connectFromSpec(spec);
        EXPECT_EQ(err, aErrNone) << "the client's link through the server";
        if (err == aErrNone)
            module = std::move(client);
    }
    ~StandInConnection()
    {
        module.reset();
        holder_.reset();
        if (bus_) {
            Zentrel_libusb_exit();
            bus_.reset();
        }
    }
    StandInConnection(const StandInConnection&) = delete;
    StandInConnection& operator=(const StandInConnection&) = delete;

    std::unique_ptr<Halvorn::Zentrel::Module> module;

private:
    std::unique_ptr<ztsim::UsbBus> bus_;
    std::unique_ptr<Halvorn::Zentrel::Module> holder_;
};

#endif
