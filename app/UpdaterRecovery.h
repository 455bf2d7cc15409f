// The recovery flows behind "-N" and "-U -t RECOVER": reading a chip's
// fingerprint through its boot ROM and writing a recovery image into it.
#ifndef ZT_UPDATERRECOVERY_H
#define ZT_UPDATERRECOVERY_H

#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "UpgradeReply.h"

class Updater;

// Baud rate at which recovery looks for an LPC boot loader.
constexpr uint32_t RECOVERY_LPC_BAUD = 115200;
// The whole LPC flash: sectors 0 to 29.
constexpr unsigned RECOVERY_LPC_FIRST_SECTOR = 0;
constexpr unsigned RECOVERY_LPC_LAST_SECTOR = 29;
// Bytes per LPC programming step (one Write, Prepare, CopyToFlash cycle).
constexpr uint32_t RECOVERY_LPC_CHUNK = 4096;

// Synchronises with an LPC ISP boot loader on `port` and reads its serial
// number words into fingerprint words 0-3, in the order the chip sends them.
// The chip is left synchronised with echo on. On failure *problem (when
// given) says, for the user, why the port could not be used or why the
// boot loader's answer was refused; it stays empty when simply no LPC boot
// loader answered; *port_failed (when given) tells whether the port itself
// could not be used.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint,
                          std::string* problem = nullptr, bool* port_failed = nullptr);
// The i.MX way: starts the recovery loader through the boot ROM and reads the
// module's unique identifier from it.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& bird_path, Fingerprint& fingerprint, bool reset);
// Writes the recovery loader blocks through the i.MX serial download
// protocol. 0, 11 when the transport cannot be opened, 25 when a loader block
// was not written.
int _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port);
// Programs the (already unscrambled) firmware blocks of `image` into an LPC
// chip left synchronised by _get_fingerprint_lpc, then starts it.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                           uint32_t baud, const Fingerprint& fingerprint);
// Updates the module the recovery loader presents on USB.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial, bool uei_bytes);

#endif
