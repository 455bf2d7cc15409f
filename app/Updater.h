// The object through which the command line runs every device and server
// operation of one run: it holds the update server URL, the store path and
// the display the operations report to.
#ifndef ZT_UPDATER_H
#define ZT_UPDATER_H

#include <cstdint>
#include <memory>
#include <string>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"

// Kinds of chip the last fingerprint reached.
constexpr uint8_t CHIP_TYPE_NONE = 0;
constexpr uint8_t CHIP_TYPE_IMX = 1;
constexpr uint8_t CHIP_TYPE_LPC = 2;

class Updater {
public:
    // Copies both texts (null reads as empty) and keeps the display, which
    // must outlive the Updater.
    Updater(const char* server_url, const char* store_path, UpdaterDisplayInterface& display);
    ~Updater() = default;

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Whether firmware transfers may use UEIBytes loading.
    void Set_UEIBytes_Load(bool enable) { uei_bytes_load = enable; }

    const std::string& ServerUrl() const { return server_url; }
    const std::string& StorePath() const { return store_path; }
    UpdaterDisplayInterface& Display() const { return display; }
    uint8_t ChipType() const { return chip_type; }
    bool UEIBytesLoad() const { return uei_bytes_load; }

private:
    std::string server_url;
    std::string store_path;
    UpdaterDisplayInterface& display;
    uint8_t chip_type = CHIP_TYPE_NONE;
    bool uei_bytes_load = false;
};

// Opens the store at store_path for one operation. When it cannot be opened
// the failure is reported (naming the calling operation) and the result is
// empty.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& store_path,
                                                  const char* caller);

#endif
