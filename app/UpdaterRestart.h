// After the reboot into new firmware: finding the module again and telling
// what it now runs.
#ifndef ZT_UPDATERRESTART_H
#define ZT_UPDATERRESTART_H

#include <cstdint>

#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "discover.h"

// What the module ran before the update, and the image's build (0: the
// image does not tell).
struct FirmwareBefore {
    uint32_t build = 0;    // 0: could not be read
    uint32_t image_build = 0;
};

// Waits up to the reboot wait's bound (UpdaterEntity::RebootWaitMs) for the
// rebooted module to answer again: a directly connected module is found
// again by serial number over `type`; one behind a router is asked through
// the router's link. Then reports (INFO) the firmware version and build it
// runs. Fails, with an ERROR, when it did not come back in time
// (aErrTimeout) or came back with the build it ran before while the image
// carries another one (aErrMode: the new firmware was not taken).
aErr _await_new_firmware(UpdaterDisplayInterface& display, Halvorn::Zentrel::Module& module, linkType type,
                         uint32_t serial, bool routed, const FirmwareBefore& before);

#endif
