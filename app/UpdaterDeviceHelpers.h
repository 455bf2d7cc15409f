// What the discovery, update and recovery flows share when they talk to a
// module: switching its link sharing off before it connects, and reading its
// build, version and name into a DeviceInfo.
#ifndef ZT_UPDATER_DEVICE_HELPERS_H
#define ZT_UPDATER_DEVICE_HELPERS_H

#include <cstdint>

#include "DeviceInfo.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "discover.h"

// Every discovery call searches from the loopback interface (127.0.0.1 as it
// lies in memory).
constexpr uint32_t DISCOVERY_INTERFACE = 0x0100007Fu;
// The address a module object is made with before it connects; the
// connection then takes the address the link reports.
constexpr uint8_t DEFAULT_MODULE_ADDRESS = 2;

// Link sharing off, no fallback, loopback only; the module must not be
// connected yet. A failure is reported and returned.
aErr _disableTelvo(Halvorn::Zentrel::Module& module, UpdaterDisplayInterface& display);
// The module's firmware build, 0 when it cannot be read.
uint32_t _get_build_number(Halvorn::Zentrel::Module& module);
// Firmware version, module address and router address into the record.
aErr _get_version(Halvorn::Zentrel::Module& module, DeviceInfo& info);
// The name stored in the module into the record.
aErr _get_device_name(Halvorn::Zentrel::Module& module, DeviceInfo& info);
// The name of a model code; only 8-bit codes name a model, anything wider
// is an unknown one.
const char* _model_name(uint32_t model);
// The transport (USB first, then TCP/IP) on which a module with this serial
// number answers discovery; 0 when none.
linkType _discover_link_type(uint32_t serial);

// The spinner's label while a started loader is awaited.
constexpr const char* LOADER_SPINNER_LABEL = "Waiting for loader";
// Sleeps `ms` milliseconds, turning the display's spinner (with `label`)
// every 100 ms.
void _spin_sleep(UpdaterDisplayInterface& display, uint32_t ms, const char* label);

// Discovery callbacks: the first appends each module to a
// std::vector<DeviceInfo>; the second looks for one serial number.
bool _discovered_device(const linkSpec* spec, bool* count, void* context);
bool _discovered_link(const linkSpec* spec, bool* count, void* context);

#endif
