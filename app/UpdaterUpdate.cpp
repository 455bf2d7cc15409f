// The firmware update flow: Update_Firmware.
#include <stdexcept>
#include <string>

#include "LoaderIdentity.h"
#include "Log.h"
#include "ModuleInUse.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDeviceHelpers.h"
#include "UpdaterRestart.h"
#include "UpdaterTransfer.h"
#include "UpgradeReply.h"
#include "unix_time.h"

using Halvorn::Zentrel::Module;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;
constexpr int kLoaderReconnectAttempts = 15;
constexpr uint32_t kLoaderReconnectDelayMs = 1000;

// USB first; TCP/IP only when no module with this serial number is on USB.
aErr sConnect(Module& module, uint32_t serial)
{
    aErr err = module.connect(USB, serial);
    if (err == aErrNotFound)
        err = module.connect(TCPIP, serial);
    return err;
}

// The build to update with when the caller named none; 0 after reporting
// that there is none.
uint32_t sChooseBuild(UpdaterDisplayInterface& display, const std::string& url, UpdaterStoreItem& device,
                      uint32_t serial)
{
    uint32_t build = 0;
    std::string build_text;
    std::string version;
    UpdateServerRequest::QueryBuild(serial, build_text, version, url.c_str());
    if (!build_text.empty()) {
        try {
            unsigned long value = std::stoul(build_text);
            build = value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
        } catch (const std::exception&) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build_text.c_str());
        }
    }
    if (build != 0) {
        try {
            device.ReadBirdFile(std::to_string(build) + ".bird");
        } catch (const std::exception&) {
            build = 0;
            display.message(INFO,
                            "New firmware is available.  Updater will proceed if valid firmware is found locally.");
        }
    }
    if (build == 0) {
        int stored = device.attributes.GetInt("LATEST_DOWNLOAD", 0);
        if (stored > 0) {
            build = static_cast<uint32_t>(stored);
            display.message(INFO, "Updating with the Latest Download");
        }
    }
    if (build == 0) {
        int stored = device.attributes.GetInt("LATEST_TRANSFER", 0);
        if (stored > 0) {
            build = static_cast<uint32_t>(stored);
            display.message(INFO, "Updating with the Latest Transfer");
        }
    }
    if (build == 0)
        display.message(ERROR, "Could not find valid build for this device.");
    return build;
}

// Connects `target` to the module behind a router. aErrNone when connected;
// `reported` is set when the failure ends the flow at once.
aErr sConnectRouted(Updater& updater, UpdaterDisplayInterface& display, Module& target, uint32_t serial,
                    uint8_t module_address, uint32_t router_serial, bool& give_up)
{
    give_up = false;
    if (module_address == 0) {
        std::vector<DeviceInfo> devices = updater.Discover_BSNetwork_Devices(router_serial, static_cast<linkType>(0));
        if (devices.empty()) {
            display.message(ERROR, "Unable to find modules on Network");
            give_up = true;
            return aErrNotFound;
        }
        for (const DeviceInfo& info : devices)
            if (info.spec.serial_number == serial)
                module_address = static_cast<uint8_t>(info.network_address);
        if (module_address == 0) {
            display.message(ERROR,
                            "Module address required for indirect firmware update, could not find serial number "
                            "[0x%08X] on network",
                            serial);
            give_up = true;
            return aErrNotFound;
        }
        target.setModuleAddress(module_address);
    }
    Module router(0, 0);
    aErr err = _disableTelvo(router, display);
    if (err != aErrNone)
        return err;
    err = sConnect(router, router_serial);
    if (err != aErrNone) {
        display.message(ERROR, "Failed to connect to link module [%08X]", router_serial);
        give_up = true;
        return err;
    }
    err = target.connectThroughLinkModule(router);
    if (err != aErrNone)
        display.message(ERROR, "Failed to connect to module [%08X]", serial);
    return err;
}

// A started loader that dropped the link: up to 15 attempts, 1000 ms apart,
// to find it again by serial number, the way the module was reached before
// (USB, or TCP/IP for a module reached that way), and with `try_default`
// also under the loaders' default serial number on USB. A loader that does
// not come back is reported.
aErr sAwaitLoader(UpdaterDisplayInterface& display, Module& target, linkType type, uint32_t serial,
                  bool try_default)
{
    target.disconnect();
    for (int attempt = 0; attempt < kLoaderReconnectAttempts; ++attempt) {
        display.update_spinner(true, LOADER_SPINNER_LABEL);
        target.discoverAndConnect(type, serial);
        if (!target.isConnected() && try_default) {
            target.disconnect();
            target.discoverAndConnect(USB, UPGRADE_DEFAULT_SERIAL);
        }
        if (target.isConnected())
            break;
        target.disconnect();
        _spin_sleep(display, kLoaderReconnectDelayMs, LOADER_SPINNER_LABEL);
    }
    display.update_spinner(false, LOADER_SPINNER_LABEL);
    if (target.isConnected())
        return aErrNone;
    display.message(ERROR, "Module [%08X] did not come back after starting its loader (%d attempts %u ms apart)",
                    serial, kLoaderReconnectAttempts, static_cast<unsigned>(kLoaderReconnectDelayMs));
    return aErrNotFound;
}

// Reconnects to a loader that dropped its link and checks the board.
aErr sReconnectLoader(UpdaterDisplayInterface& display, Module& target, linkType type, const LoaderIdentity& identity)
{
    const bool try_default = type == USB && identity.default_serial_on_usb == 0;
    aErr err = sAwaitLoader(display, target, type, identity.serial, try_default);
    if (err == aErrNone && !_confirm_loader_identity(display, target, identity))
        err = aErrMode;
    return err;
}

} // namespace

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string bird_path, uint8_t module_address,
                              uint32_t router_serial, bool override)
{
    if (serial == 0) {
        display.message(ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_path, "Update_Firmware");
    if (!store)
        return false;
    UpdaterStoreItem device;
    store->FindDevice(serial, &device);
    const uint64_t start = aTime_GetMSTicks();

    if (bird_path.empty() && build == 0) {
        // The module's directory, made when missing, holds its builds and attributes.
        UpdaterStoreItem stored;
        try {
            stored = store->AddDevice(serial);
        } catch (const std::exception&) {
        }
        build = sChooseBuild(display, server_url, stored, serial);
        if (build == 0)
            return false;
    }

    BirdFile image;
    try {
        image = load_bird("Updating", bird_path, serial, build, false);
    } catch (const std::runtime_error& e) {
        display.message(ERROR, "Failed to load bird file: %s", e.what());
        return false;
    }
    if (image.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!image.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module target(module_address, 0);
    aErr err = _disableTelvo(target, display);
    if (err == aErrNone) {
        if (router_serial == 0) {
            err = sConnect(target, serial);
            if (err != aErrNone) {
                const std::string holder = _module_in_use(serial);
                if (holder.empty())
                    display.message(ERROR, "Failed to connect to module [%08X]", serial);
                else
                    display.message(ERROR, "Failed to connect to module [%08X]: %s", serial, holder.c_str());
            }
        } else {
            bool give_up = false;
            err = sConnectRouted(*this, display, target, serial, module_address, router_serial, give_up);
            if (give_up)
                return false;
        }
    }
    if (err == aErrNone) {
        if (!override && !_validate_birdfile(display, image, target, serial)) {
            display.message(ERROR, "Birdfile failed validation");
            return false;
        }
        // How the module was reached: a loader that drops the link comes
        // back the same way.
        linkSpec spec{};
        const linkType type =
            target.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP ? TCPIP : USB;
        const bool direct = router_serial == 0;
        // What tells this board from another one after a reconnect, and
        // what it runs now.
        const LoaderIdentity identity = _read_loader_identity(target, serial, direct && type == USB);
        FirmwareBefore before;
        before.build = _get_build_number(target);
        before.image_build = image.GetBuild();
        bool reconnected = false;
        err = _transfer_loader(display, target, image, &reconnected);
        if (err == aErrNone && !target.isConnected())
            err = sReconnectLoader(display, target, type, identity);
        else if (err == aErrNone && reconnected && !_confirm_loader_identity(display, target, identity))
            err = aErrMode;
        if (err == aErrNone) {
            // The link of a loader that answered its start and restarted
            // afterwards may still have looked up above: its loss shows at
            // the first firmware requests, and the firmware phase of a
            // directly connected module runs once more on the link to the
            // restarted loader.
            bool lost_at_start = false;
            err = _transfer_firmware(display, target, image, router_serial != 0, uei_bytes_load, &lost_at_start);
            if (lost_at_start && direct) {
                Log::log(DEBUG_Updater, "The loader dropped its link after starting; reconnecting.\n");
                err = sReconnectLoader(display, target, type, identity);
                if (err == aErrNone)
                    err = _transfer_firmware(display, target, image, false, uei_bytes_load);
            }
        }
        if (err == aErrNone)
            err = _await_new_firmware(display, target, type, serial, !direct, before);
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        return false;
    }

    // The attributes live in the module's own directory, made now when the
    // module was not in the store yet.
    if (!device.IsValid()) {
        try {
            device = store->AddDevice(serial);
        } catch (const std::exception&) {
        }
    }
    device.attributes.Add("LATEST_TRANSFER", bird_path.empty() ? std::to_string(build) + ".bird" : bird_path);
    device.attributes.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText());
    device.attributes.Save(nullptr);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display.message(INFO, "Update time: %.4f sec", (aTime_GetMSTicks() - start) / 1000.0);
    return true;
}
