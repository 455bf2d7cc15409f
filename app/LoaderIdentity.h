// Making sure that the loader reached after a reconnect runs on the board
// being updated, and not on another one on the same bus. A started loader
// may come back under the module's serial number or under the loaders'
// default serial number (UPGRADE_DEFAULT_SERIAL); before the loader starts,
// the update takes what tells the board apart (its unique identifier, and
// how many modules present the default serial number on USB), and after a
// reconnect it compares.
#ifndef ZT_LOADERIDENTITY_H
#define ZT_LOADERIDENTITY_H

#include <array>
#include <cstdint>

#include "Module.h"
#include "UpdaterDisplayInterface.h"

struct LoaderIdentity {
    uint32_t serial = 0;                 // the module being updated
    bool has_uid = false;                // the firmware told its unique identifier
    std::array<uint32_t, 4> uid{};
    int default_serial_on_usb = -1;      // modules under UPGRADE_DEFAULT_SERIAL on USB; -1: not counted
};

// Reads the unique identifier of the connected module (its firmware still
// running) and, when `count_usb` is set, counts the modules that present the
// default serial number on USB. Nothing here fails: what could not be read
// is left out.
LoaderIdentity _read_loader_identity(Halvorn::Zentrel::Module& module, uint32_t serial, bool count_usb);

// After a reconnect, before the first block: true when the connected module
// is the one `before` describes. It is when the serial number it reports
// (through its system entity, else the one it was found under) is the
// module's; when it reports the default serial number, when its unique
// identifier equals the one read before; and when neither can tell, when
// it is the only module under the default serial number on USB and there
// was none before the loader started. Otherwise an ERROR naming both serial
// numbers is shown and the result is false.
bool _confirm_loader_identity(UpdaterDisplayInterface& display, Halvorn::Zentrel::Module& module,
                              const LoaderIdentity& before);

#endif
