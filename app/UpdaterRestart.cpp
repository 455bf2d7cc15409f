/*
 * Waits for a module that rebooted into new firmware to answer again, then checks that it runs a
 * new build. _await_new_firmware polls every 250 ms until UpdaterEntity::RebootWaitMs has passed.
 * Each round it rediscovers a direct module by serial number and reads the version and build
 * through sReadFirmware. It then reports them and compares the build with FirmwareBefore.
 */
#include "UpdaterRestart.h"

#include "Log.h"
#include "SystemClass.h"
#include "UpdaterDeviceHelpers.h"
#include "UpdaterEntity.h"
#include "aVersion.h"
#include "unix_time.h"

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;
constexpr uint32_t kPollMs = 250;
constexpr const char* kLabel = "Verifying Update";

// Version and build of the connected module; false when either is missing.
bool sReadFirmware(Module& module, uint32_t& version, uint32_t& build)
{
    SystemClass system;
    system.init(&module, 0);
    // Both reads must succeed, so a module that gives its version but not its build counts as not
    // back yet.
    return system.getVersion(&version) == aErrNone && module.getBuild(&build) == aErrNone;
}

} // namespace

aErr _await_new_firmware(UpdaterDisplayInterface& display, Module& module, linkType type, uint32_t serial,
                         bool routed, const FirmwareBefore& before)
{
    const uint32_t limit = UpdaterEntity::RebootWaitMs();
    const uint64_t start = aTime_GetMSTicks();
    uint32_t version = 0;
    uint32_t build = 0;
    bool back = false;
    // A direct module is dropped at once so that the loop finds it again by serial number. A
    // routed one keeps the router's link and is only asked again.
    if (!routed)
        module.disconnect();
    for (;;) {
        display.update_spinner(true, kLabel);
        if (!routed && !module.isConnected()) {
            module.disconnect();
            module.discoverAndConnect(type, serial);
        }
        if (module.isConnected() && sReadFirmware(module, version, build)) {
            back = true;
            break;
        }
        // Time is checked after each read attempt, so even a limit of 0 gets one try.
        if (aTime_GetMSTicks() - start >= limit)
            break;
        _spin_sleep(display, kPollMs, kLabel);
    }
    display.update_spinner(false, kLabel);
    if (!back) {
        display.message(ERROR, "Module [%08X] did not come back within %.1f sec of its reboot", serial,
                        limit / 1000.0);
        return aErrTimeout;
    }
    char text[32];
    aVersion_ParseString(version, text, sizeof(text));
    Log::log(DEBUG_Updater, "Module %08X back after %u ms\n", serial,
             static_cast<unsigned>(aTime_GetMSTicks() - start));
    display.message(INFO, "Module [%08X] now runs firmware %s, build %u", serial, text, build);
    // An unchanged build fails only when both the old build and the image build are known and they
    // differ. For example, old build 120 with image 121 and a module back on 120 fails, while an
    // image build of 0 passes.
    if (before.build != 0 && build == before.build && before.image_build != 0 && before.image_build != build) {
        display.message(ERROR, "Module [%08X] came back with its old build %u instead of build %u: the new firmware "
                               "was not taken",
                        serial, build, before.image_build);
        return aErrMode;
    }
    return aErrNone;
}
