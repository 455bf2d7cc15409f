/*
 * Helpers for talking to a single module and for discovering modules. The readers work through a
 * SystemClass bound to the module, fill fields of a DeviceInfo, and stop at the first failing
 * call. The two discovery callbacks receive their state through the context pointer: a
 * std::vector<DeviceInfo> to append to, or a LinkSearch to fill in. _discover_link_type runs that
 * search over USB first and over TCP/IP only if USB gave no match.
 */
#include "UpdaterDeviceHelpers.h"

#include <algorithm>
#include <vector>

#include "Log.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aVersion.h"
#include "unix_time.h"

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

namespace {

// Context for _discovered_link. type stays 0 until a module with the wanted serial number is
// found, so 0 means "not found".
struct LinkSearch {
    uint32_t serial;
    linkType type;
};

} // namespace

// Writes a config with sharing and fallback off and loopback only. A failure is reported on the
// display and still returned, so callers can skip the module.
aErr _disableTelvo(Module& module, UpdaterDisplayInterface& display)
{
    aTelvoConfig config;
    config.enabled = 0;
    config.fallback = 0;
    config.localOnly = 1;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
    return err;
}

// Returns 0 on any read error, so a caller cannot tell a failed read from a module that reports
// build 0.
uint32_t _get_build_number(Module& module)
{
    uint32_t build = 0;
    if (module.getBuild(&build) != aErrNone)
        return 0;
    return build;
}

// Reads the version, then the module address, then the router address, all through the one
// SystemClass. It returns at the first error, and fields already written stay set in the record.
// The same byte variable is reused for both addresses.
aErr _get_version(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err != aErrNone)
        return err;
    info.major = aVersion_ParseMajor(version);
    info.minor = aVersion_ParseMinor(version);
    info.patch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    if ((err = system.getModule(&address)) != aErrNone)
        return err;
    info.spec.module_address = address;
    if ((err = system.getRouter(&address)) != aErrNone)
        return err;
    info.spec.router_address = address;
    return aErrNone;
}

// The reported length can exceed the 32-byte buffer, so it is clamped. The name is taken by length
// and is not assumed to be NUL-terminated. On error the record's name is left unchanged.
aErr _get_device_name(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[32];
    uint64_t count = 0;
    aErr err = system.getName(name, sizeof(name), &count);
    if (err == aErrNone)
        info.device_name.assign(reinterpret_cast<const char*>(name), count <= sizeof(name) ? count : sizeof(name));
    return err;
}

// A code above 0xFF is looked up as model 0. For example, 0x1A5 resolves to the same name as 0.
const char* _model_name(uint32_t model)
{
    return aDefs_GetModelName(model <= 0xFF ? static_cast<uint8_t>(model) : 0);
}

// Sleeps in steps of at most 100 ms and turns the spinner after each step. For example, ms = 250
// sleeps 100, 100 and then 50 ms, with three spinner turns. ms = 0 neither sleeps nor turns the
// spinner.
void _spin_sleep(UpdaterDisplayInterface& display, uint32_t ms, const char* label)
{
    constexpr uint32_t kStepMs = 100;
    for (uint32_t slept = 0; slept < ms; slept += kStepMs) {
        aTime_MSSleep(std::min(kStepMs, ms - slept));
        display.update_spinner(true, label);
    }
}

// Copies the spec into a new record and returns true, so the enumeration goes on to the next
// module.
bool _discovered_device(const linkSpec* spec, bool* count, void* context)
{
    auto* devices = static_cast<std::vector<DeviceInfo>*>(context);
    DeviceInfo info;
    info.spec = *spec;
    devices->push_back(info);
    *count = true;
    return true;
}

// Every module counts, but only the wanted serial number stops the enumeration. Returning false
// ends it with the module's link type saved in the search.
bool _discovered_link(const linkSpec* spec, bool* count, void* context)
{
    auto* search = static_cast<LinkSearch*>(context);
    *count = true;
    if (spec->serial_number != search->serial)
        return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_number,
             static_cast<int>(spec->type));
    search->type = static_cast<linkType>(spec->type);
    return false;
}

linkType _discover_link_type(uint32_t serial)
{
    // The TCP/IP pass runs only when the USB pass left type at 0. If a module answers on both
    // transports, USB is reported.
    LinkSearch search{serial, static_cast<linkType>(0)};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, DISCOVERY_INTERFACE);
    if (search.type == 0)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, DISCOVERY_INTERFACE);
    return search.type;
}
