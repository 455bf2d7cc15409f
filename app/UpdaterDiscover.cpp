// Module discovery: the modules reachable directly over USB and TCP/IP, and
// the modules on a router module's I2C device network.
#include <vector>

#include "I2CClass.h"
#include "ModuleInUse.h"
#include "Log.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterDeviceHelpers.h"
#include "aDefs.h"

using Halvorn::Zentrel::I2CClass;
using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

namespace {

// Device-network addresses a router's devices may have.
constexpr unsigned FIRST_NETWORK_ADDRESS = 2;
// The probe loop steps by 2 from FIRST_NETWORK_ADDRESS, so only the even addresses 2, 4, …, 252
// are tried.
constexpr unsigned LAST_NETWORK_ADDRESS = 252;
// I2C speed code the router's bus is probed at.
constexpr uint8_t PROBE_SPEED = 3;

} // namespace

// Type 0 means both transports, USB first. Enumeration collects every answering module, then each
// one is connected in turn to read its build, version and name. A module that fails keeps its
// record, with the error stored in info.error.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType type)
{
    std::vector<DeviceInfo> devices;
    std::vector<linkType> transports;
    if (type == 0)
        transports = {USB, TCPIP};
    else
        transports = {type};
    for (linkType transport : transports)
        aDiscovery_EnumerateModules(transport, _discovered_device, &devices, DISCOVERY_INTERFACE);

    for (DeviceInfo& info : devices) {
        info.model_name = _model_name(info.spec.model);
        // A new Module is made for each record, and sharing is disabled before it connects. If
        // disabling fails, the record is kept without any of the reads.
        Module module(DEFAULT_MODULE_ADDRESS, 0);
        if (_disableTelvo(module, display) != aErrNone)
            continue;
        info.error = module.connectFromSpec(info.spec);
        // A failed USB connection is checked against whoever holds the module. A named holder
        // turns the error into aErrBusy and reports it on the display.
        if (info.error != aErrNone && info.spec.type == USB) {
            const std::string holder = _module_in_use(info.spec.serial_number);
            if (!holder.empty()) {
                info.error = aErrBusy;
                display.message(UpdaterDisplayInterface::ERROR, "Module [%08X] is %s", info.spec.serial_number,
                                holder.c_str());
            }
        }
        // The build is read without checking its error. The name is read only if the version read
        // succeeded.
        if (info.error == aErrNone) {
            info.build = _get_build_number(module);
            info.error = _get_version(module, info);
            if (info.error == aErrNone)
                info.error = _get_device_name(module, info);
        }
        // Disconnects on every path, whether or not the connection or the reads succeeded.
        module.disconnect();
    }
    return devices;
}

// If no link type is given, it is taken from discovery. The router is connected and told to route
// to this host, and each even network address is probed with a 2-byte I2C write. An address that
// accepts the write is connected through the router. It gets a record only if its serial number
// can be read.
std::vector<DeviceInfo> Updater::Discover_BSNetwork_Devices(uint32_t router_serial, linkType type)
{
    std::vector<DeviceInfo> devices;
    if (type == 0)
        type = _discover_link_type(router_serial);
    linkSpec* router_spec = aDiscovery_FindModule(type, router_serial, DISCOVERY_INTERFACE);
    if (!router_spec)
        return devices;
    // Destroys the router spec on every return from this point on, early ones included.
    struct SpecRelease {
        linkSpec*& spec;
        ~SpecRelease() { aLinkSpec_Destroy(&spec); }
    } release{router_spec};

    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(DEFAULT_MODULE_ADDRESS, 0);
    if (_disableTelvo(router, display) != aErrNone)
        return devices;
    aErr err = router.connectFromSpec(*router_spec);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "Error %d on connectFromSpec", static_cast<int>(err));
        return devices;
    }

    SystemClass router_system;
    router_system.init(&router, 0);
    // Routing is switched on before any probing. It is switched back off only at the end of a
    // completed scan; this early return just disconnects.
    err = router_system.routeToMe(1);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::ERROR, "Error %d on route to me", static_cast<int>(err));
        router.disconnect();
        return devices;
    }
    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(PROBE_SPEED);

    const uint8_t router_address = router.getModuleAddress();
    for (unsigned a = FIRST_NETWORK_ADDRESS; a <= LAST_NETWORK_ADDRESS; a += 2) {
        const uint8_t address = static_cast<uint8_t>(a);
        // The router's own address is skipped, so it never appears as a device on its own network.
        if (address == router_address)
            continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        const uint8_t probe[2] = {0x00, 0x00};
        // A write the bus does not accept means nothing answers at that address.
        if (i2c.write(address, sizeof(probe), probe) != aErrNone)
            continue;

        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module device(address, false, 0);
        // The result is ignored; a device whose sharing stays on still gets a connection attempt.
        _disableTelvo(device, display);
        if (device.connectThroughLinkModule(router) != aErrNone)
            continue;
        SystemClass system;
        system.init(&device, 0);
        uint32_t serial = 0;
        // A device whose serial number cannot be read is disconnected and gets no record.
        if (system.getSerialNumber(&serial) != aErrNone) {
            device.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        DeviceInfo info;
        // The record starts as a copy of the router's spec. Transport, serial number and router
        // fields are then set for the device, and module address and model are zeroed. The probed
        // address is kept in network_address.
        info.spec = *router_spec;
        info.spec.type = type;
        info.spec.serial_number = serial;
        info.spec.router_address = router_address;
        info.spec.router_serial_number = router_serial;
        info.spec.module_address = 0;
        info.spec.model = 0;
        info.network_address = address;
        info.build = _get_build_number(device);
        // A failed model read replaces any version error. The record is added whatever the errors.
        info.error = _get_version(device, info);
        uint8_t model = 0;
        aErr model_err = system.getModel(&model);
        if (model_err == aErrNone) {
            info.spec.model = model;
            info.model_name = _model_name(model);
        } else {
            info.error = model_err;
        }
        device.disconnect();
        devices.push_back(info);
    }

    // Routing is switched off and the router disconnected only after the full address scan.
    router_system.routeToMe(0);
    router.disconnect();
    return devices;
}
