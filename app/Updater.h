// The object through which the command line runs every device and server
// operation of one run: it holds the update server URL, the store path and
// the display the operations report to.
#ifndef ZT_UPDATER_H
#define ZT_UPDATER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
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

    // Build number text -> version text.
    using BuildMap = std::map<std::string, std::string>;

    // The modules reachable directly: link type 0 searches USB, then TCP/IP.
    // Each is connected and read; a failure becomes the record's error.
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // The modules on a router module's device network, in address order;
    // link type 0 looks the router's transport up first. Empty when the
    // router cannot be reached.
    std::vector<DeviceInfo> Discover_BSNetwork_Devices(uint32_t router_serial, linkType type);

    // Downloads one build (the server's current one when `build` is empty)
    // into the module's store directory. Returns the build number filed, or
    // 0 after reporting the failure. `override` skips checking the build
    // against the server's list; `no_cal` is passed on to the server.
    uint32_t Download_Firmware(uint32_t serial, std::string build, bool override, bool no_cal);
    // The BIRD file at `bird_path`, or else the stored file of `build`
    // (downloaded first when missing and `download` is set). Throws
    // std::runtime_error when none can be read. `action` names the caller's
    // work in its messages ("Updating").
    BirdFile load_bird(const char* action, std::string bird_path, uint32_t serial, uint32_t build, bool download);
    // Puts a firmware image into one module: the BIRD file at `bird_path`, or
    // the stored file of `build` (0: the server's current build when stored,
    // else the latest download, else the latest transfer). A router serial of
    // 0 connects directly; otherwise the module is reached through that
    // router at `module_address` (0: looked up on the router's network).
    // `override` skips the checks of the image against the module. After a
    // reconnect to the started loader, the board is checked before any
    // firmware goes to it. True when the firmware was transferred, the module
    // rebooted and came back (not with the build it ran before, when the
    // image names another); the store's attributes change only then.
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string bird_path, uint8_t module_address,
                         uint32_t router_serial, bool override);
    // The server's builds for a module; empty after a reported failure.
    // `answered` (when given) tells the two empty results apart: true only
    // when the server accepted the request.
    BuildMap Get_BuildList(uint32_t serial, bool* answered = nullptr);
    // The BIRD files (and other files) kept for a module, with the versions
    // the BIRD files carry; empty when there are none.
    BuildMap Get_BuildListLocal(uint32_t serial);
    // The module's signed feature token; empty after a reported failure,
    // when `answered` (if given) is set false.
    std::string Get_JWT(uint32_t serial, bool* answered = nullptr);
    // Identifies the chip behind `port` through its boot ROM and reads its
    // 128-bit identifier into `fingerprint` (which the caller zeroes); sets
    // the chip type. False when no chip answered. A port that cannot be used
    // (not opened, not a serial port, a baud rate it cannot take) and an LPC
    // boot loader's unreadable serial number are reported here; then
    // PortUnusable() tells whether the port itself was the cause.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& bird_path, uint32_t baud, bool reset);
    // Writes recovery firmware into the chip behind `port`: the image of the
    // server's recovery build for the chip (or `build` when not 0, or the
    // BIRD file at `bird_path`). `override` has no effect on recovery.
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& bird_path, bool override);

    const std::string& ServerUrl() const { return server_url; }
    const std::string& StorePath() const { return store_path; }
    UpdaterDisplayInterface& Display() const { return display; }
    uint8_t ChipType() const { return chip_type; }
    bool PortUnusable() const { return port_unusable; }
    bool UEIBytesLoad() const { return uei_bytes_load; }

private:
    std::string server_url;
    std::string store_path;
    UpdaterDisplayInterface& display;
    uint8_t chip_type = CHIP_TYPE_NONE;
    bool port_unusable = false;  // the last Get_Fingerprint could not use its port
    bool uei_bytes_load = false;
};

// True when the server lists `build` among the module's builds.
bool _valid_build(uint32_t serial, uint32_t build, const char* url);

// Opens the store at store_path for one operation. When it cannot be opened
// the failure is reported (naming the calling operation) and the result is
// empty.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& store_path,
                                                  const char* caller);

#endif
