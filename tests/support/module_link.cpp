/*
 * Builds the link specifier for a ModuleStandIn, over loopback TCP or its pty, and connects a
 * Module at address 2 through it after clearing enabled and fallback in its aTelvoConfig. The
 * current test fails when either step does not succeed.
 */
#include "module_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using Halvorn::Zentrel::Module;

linkSpec StandInSpec(const ModuleStandIn& standIn, ModuleStandIn::Transport transport)
{
    linkSpec spec;
    // Zeroing first leaves at zero every field that the chosen transport does not set.
    memset(&spec, 0, sizeof(spec));
    if (transport == ModuleStandIn::kTcp) {
        spec.type = TCPIP;
        spec.ip_address = htonl(INADDR_LOOPBACK);
        spec.ip_port = static_cast<uint32_t>(standIn.port());
    } else {
        spec.type = SERIAL;
        spec.serial_number = 0x40F5849A;
        spec.baud_rate = 115200;
        // snprintf cuts a long pty path to fit port_name and always ends it with a NUL.
        snprintf(spec.port_name, sizeof(spec.port_name), "%s", standIn.pty().c_str());
    }
    return spec;
}

std::unique_ptr<Module> ConnectToStandIn(const ModuleStandIn& standIn, ModuleStandIn::Transport transport)
{
    auto module = std::make_unique<Module>(0x02, static_cast<uint8_t>(0));
    aTelvoConfig direct;
    direct.enabled = 0;
    direct.fallback = 0;
    EXPECT_EQ(module->setConfig(direct), aErrNone);
    const aErr err = module->connectFromSpec(StandInSpec(standIn, transport));
    EXPECT_EQ(err, aErrNone);
    // The module is dropped on failure, so callers get null rather than an unconnected module.
    if (err != aErrNone)
        return nullptr;
    return module;
}
