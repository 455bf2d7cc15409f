// What runs after a jump into the loaded image: the recovery loader, a
// virtual module of the device family on the same virtual USB bus, under
// the serial number 0xBDEAAACA. It answers as a module does (identity,
// unique-identifier reads, updates) and comes back after a reset.
#ifndef ZT_IMX_STARTED_LOADER_H
#define ZT_IMX_STARTED_LOADER_H

#include <memory>
#include <string>

#include "usb_bus.h"

class StartedLoader {
public:
    static constexpr uint32_t kSerial = 0xBDEAAACA;

    // The unique identifier it reports: the processor's fuse words. The
    // firmware code it receives goes to `save_firmware` (none when empty),
    // block after block, at every reset and when it is destroyed.
    StartedLoader(ztsim::UsbBus& bus, uint32_t fuse_low, uint32_t fuse_high, FILE* log,
                  const std::string& save_firmware = "");
    ~StartedLoader();
    StartedLoader(const StartedLoader&) = delete;
    StartedLoader& operator=(const StartedLoader&) = delete;

    // Plugs the module in and serves it on a thread of its own until destroyed.
    // Returns an error text, empty when fine.
    std::string Start();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
