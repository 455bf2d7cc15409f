// The device side of a firmware update: checking an image against the
// module, sending the loader, sending the firmware and rebooting.
#ifndef ZT_UPDATERTRANSFER_H
#define ZT_UPDATERTRANSFER_H

#include <cstdint>

#include "BirdFile.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

// True when the image has blocks, carries the serial number (when it has no
// serial offsets to patch it in) and matches the module's serial number and model.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Halvorn::Zentrel::Module& module,
                        uint32_t serial);
// Sends the loader blocks and starts the loader; a loader start that times
// out counts as success. `reconnected`, when given, is set when the start
// went through a reconnect to the module.
aErr _transfer_loader(UpdaterDisplayInterface& display, Halvorn::Zentrel::Module& module, BirdFile& image,
                      bool* reconnected = nullptr);
// Sends and writes the firmware blocks (up to 5 attempts each), then reboots
// the module. A caller that reconnects to a loader which restarted after
// answering its start passes `lost_at_start`: it is set when the module's
// link went away before the first firmware block was done. The result is
// then an error and the closing block count is left to the caller's second
// pass.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Halvorn::Zentrel::Module& module, BirdFile& image,
                        bool routed, bool uei_bytes, bool* lost_at_start = nullptr);

#endif
