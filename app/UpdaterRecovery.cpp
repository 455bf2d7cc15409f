// Fingerprint and recovery: Get_Fingerprint, Recover_Firmware and the chip
// flows under them.
#include "UpdaterRecovery.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "Log.h"
#include "HID_SDPLoader.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "UpdaterDeviceHelpers.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UpdaterTransfer.h"
#include "aError.h"
#include "aUEI.h"
#include "unix_time.h"

namespace {

// Short local names for the two message levels used in this file's display calls.
constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Size of the load address that leads every loader and firmware block.
constexpr uint32_t kAddressBytes = 4;

// Connecting to the module the recovery loader presents.
constexpr int kConnectAttempts = 15;
// With 15 attempts and a 1000 ms pause after each failed one, a loader that never appears is given
// up on after roughly 15 seconds plus the time the connect calls take.
constexpr uint64_t kConnectPauseMs = 1000;

// The module a started recovery loader presents on USB, under the
// placeholder serial number or under the module's own: tried up to
// kConnectAttempts times, kConnectPauseMs apart. True once connected.
bool sConnectRecoveryLoader(Halvorn::Zentrel::Module& module, uint32_t serial)
{
    // Each attempt tries the placeholder serial number first, then the module's own. The second
    // try is skipped when both are the same, so no attempt connects twice to one number.
    for (int attempt = 0; attempt < kConnectAttempts; attempt++) {
        module.discoverAndConnect(USB, UPGRADE_DEFAULT_SERIAL);
        if (!module.isConnected() && serial != UPGRADE_DEFAULT_SERIAL)
            module.discoverAndConnect(USB, serial);
        if (module.isConnected())
            return true;
        // The pause also follows the last failed attempt, before false is returned.
        aTime_MSSleep(kConnectPauseMs);
    }
    return false;
}

} // namespace

// Opens the serial port, syncs with the LPC boot loader and reads its four device ID words.
// `problem` is filled only when the port cannot be opened or the ID read fails. A failed sync
// leaves it empty, which Get_Fingerprint takes as "not an LPC chip" and moves on to the i.MX way.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint, std::string* problem,
                          bool* port_failed)
{
    NXPSerialClass nxp;  // closed on every return by its destructor
    int err = nxp.Connect(port.c_str(), baud);
    // Written before the error check, so a caller that passed a flag learns on every path whether
    // the port itself opened.
    if (port_failed)
        *port_failed = err != aErrNone;
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", err);
        if (problem)
            *problem = nxp.Problem();
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (nxp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        if (problem)
            *problem = nxp.Problem();
        return false;
    }
    // Words are copied in the order the chip gives them; the i.MX path fills the same array in
    // reverse order.
    for (int w = 0; w < 4; w++)
        fingerprint.word[w] = nxp.DeviceID()[w];
    return true;
}

// Writes every loader block of the image into chip memory and jumps to the loader's entry point. A
// port named "USB" selects the HID transport, any other name a serial device. Returns 0 on success
// and a nonzero code on any failure; the display is not used.
int _transfer_recovery_loader(UpdaterDisplayInterface&, BirdFile& image, const std::string& port)
{
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    if (blocks.empty()) {
        // Jumping into memory nothing was written to would run whatever is there.
        Log::log(DEBUG_Updater, "No loader blocks in [%s]\n", image.Path().c_str());
        return 25;
    }
    SDPLoader loader;  // deletes the transport when it goes
    if (port == "USB")
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    else
        loader.setLoader(new Serial_SDPLoader(port.c_str()));
    // A failed transport init returns before any block is written.
    if (loader.init() != 0)
        return 11;
    int number = 0;
    for (const BirdBlock& block : blocks) {
        // Every loader block holds at least its load address (the image's
        // reader refuses one that does not).
        const uint32_t address = block.address;
        // The 4-byte address prefix is dropped and the address taken from the block itself, so a
        // 1028-byte block sends 1024 bytes of code.
        std::vector<uint8_t> code(block.data + kAddressBytes, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, code.size(),
                 static_cast<int>(address));
        if (loader.writeLoader(std::move(code), address) != 0)
            return 25;
        number++;
    }
    // Without a start block the default entry address is used. With one, only the first start
    // block counts, and its leading 4 bytes are read as the entry.
    uint32_t entry = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    std::vector<BirdBlock> start = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!start.empty())  // the image's reader keeps only start blocks with an address
        entry = aUEI_RetrieveInt(start[0].data);
    loader.startLoader(entry);
    return 0;
}

// Finds a recovery image, runs its loader on the chip, connects to the module the loader presents
// and reads the four 32-bit unique-identifier words. The image comes from an explicit path, the
// stored latest download, or a fresh download, in that order of preference.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& bird_path, Fingerprint& fingerprint, bool reset)
{
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.StorePath(), "_get_fingerprint_imx");
    if (!store)
        return false;
    // Serial 0 is treated as the placeholder number from here on, including for the store lookup
    // and the connect.
    if (serial == 0)
        serial = UPGRADE_DEFAULT_SERIAL;
    UpdaterStoreItem item;
    bool stored = store->FindDevice(serial, &item) && item.IsValid();
    std::string file;
    if (!bird_path.empty()) {
        // An explicit image path is refused together with the placeholder serial; the message asks
        // for one or the other.
        if (serial == UPGRADE_DEFAULT_SERIAL) {
            display.message(ERROR, "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (stored) {
        // A stored device without a LATEST_DOWNLOAD attribute leaves `file` empty, which ends in
        // the "No recovery image" error below.
        file = item.attributes.GetString("LATEST_DOWNLOAD", "");
    } else {
        // Messages stay muted only for the download and are unmuted whatever it returns. A build
        // of 0 means nothing was downloaded; build 1234 becomes "1234.bird". The store is searched
        // again because the download may have added the device.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            file = std::to_string(build) + ".bird";
            stored = store->FindDevice(serial, &item) && item.IsValid();
        }
        display.mute_messages(false);
    }

    BirdFile image;
    // All three sources report failure through one catch, which logs and returns false; the
    // runtime_error covers the case where no source is available.
    try {
        if (!bird_path.empty())
            image = BirdFile(bird_path);
        else if (stored && !file.empty())
            image = item.ReadBirdFile(file);
        else
            throw std::runtime_error("No recovery image for " + std::to_string(serial));
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, port) != 0) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }
    Halvorn::Zentrel::Module module(0, 0);
    if (_disableTelvo(module, display) != aErrNone)
        return false;
    if (!sConnectRecoveryLoader(module, serial)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }
    Halvorn::Zentrel::SystemClass system;
    system.init(&module, 0);
    // Identifier index j fills word[3 - j], so j = 0 lands in word[3] and j = 3 in word[0]. Any
    // failed read returns false with the words read so far already written.
    for (uint8_t j = 0; j < 4; j++) {
        if (system.getUEI32(Halvorn::Zentrel::systemUniqueIdentifier, j, &fingerprint.word[3 - j]) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
            return false;
        }
    }
    // Recover_Firmware passes reset = false, so the loader keeps running and _recover_firmware_imx
    // can connect to it again.
    if (reset)
        system.reset();
    return true;
}

// A failure to disable or to transfer gives the same message; only a failed connection has its
// own.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial, bool uei_bytes)
{
    // The started recovery loader presents the module on USB, under the
    // placeholder serial number or the module's own; it takes the firmware
    // as an ordinary update.
    Halvorn::Zentrel::Module module(0, 0);
    aErr err = _disableTelvo(module, display);
    if (err == aErrNone) {
        if (!sConnectRecoveryLoader(module, serial)) {
            display.message(ERROR, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, image, false, uei_bytes);
    }
    if (err != aErrNone) {
        display.message(ERROR, "Failed to transfer firmware");
        return false;
    }
    return true;
}

// The fingerprint argument is unused here, since the caller has already decoded the blocks with
// it. The image is checked for firmware blocks before the port is opened.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                           uint32_t baud, const Fingerprint&)
{
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    if (blocks.empty()) {
        // Erasing the chip to write nothing would leave it without firmware.
        Log::log(DEBUG_Updater, "No firmware blocks in [%s]\n", image.Path().c_str());
        return false;
    }
    NXPSerialClass nxp;  // closed on every return by its destructor
    if (nxp.Connect(port.c_str(), baud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (nxp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    // The whole recovery sector range is prepared and then erased once; each chunk below prepares
    // its own sectors again before its copy.
    if (nxp.Prepare(RECOVERY_LPC_FIRST_SECTOR, RECOVERY_LPC_LAST_SECTOR) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (nxp.Erase(RECOVERY_LPC_FIRST_SECTOR, RECOVERY_LPC_LAST_SECTOR) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        return false;
    }
    // Echo stays off for the whole transfer. Turning it back on is the last check before the
    // reboot.
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

    // The loop stops at the first block whose payload is exactly 4 bytes. The announced count and
    // the final summary assume one such block, so they are the block count minus one.
    int announced = static_cast<int>(blocks.size()) - 1;
    int number = 1;
    int total = 0;
    for (const BirdBlock& block : blocks) {
        uint32_t length = block.length - kAddressBytes;
        if (length == 4)
            break;
        uint8_t* code = block.data + kAddressBytes;
        uint32_t address = block.address;
        display.message(INFO, "Transferring firmware block %d of %d, %d bytes", number, announced,
                        static_cast<int>(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", static_cast<int>(length),
                 address);
        // Chunks are at most RECOVERY_LPC_CHUNK bytes. A payload of two chunks plus 100 bytes goes
        // as CHUNK, CHUNK, then 100.
        for (uint32_t offset = 0; offset < length;) {
            uint32_t n = length - offset < RECOVERY_LPC_CHUNK ? length - offset : RECOVERY_LPC_CHUNK;
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(n),
                     address);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(n),
                     NXPSerialClass::WRITE_ADDRESS);
            // Every chunk is staged at the same fixed RAM address, overwriting the previous one,
            // before being copied to flash.
            if (nxp.Write(NXPSerialClass::WRITE_ADDRESS, n, code + offset) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
                display.display_progress(false);
                return false;
            }
            // These are the sectors holding the chunk's first and last byte. A negative result
            // means the address lies outside the known sectors, and the transfer fails before any
            // prepare.
            int s1 = NXPSerialClass::SectorFromAddress(address);
            int s2 = NXPSerialClass::SectorFromAddress(address + n - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", s1, s2);
            if (s1 < 0 || s2 < 0 || nxp.Prepare(static_cast<unsigned>(s1), static_cast<unsigned>(s2)) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                display.display_progress(false);
                return false;
            }
            // The flash copy uses the length CopyLength gives for `n`, not `n` itself.
            unsigned copy = NXPSerialClass::CopyLength(n);
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                     NXPSerialClass::WRITE_ADDRESS, address);
            if (nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                display.display_progress(false);
                return false;
            }
            // Both counters advance together, so progress reaches 1.0 exactly when the block's
            // last chunk is written.
            address += n;
            offset += n;
            display.update_progress(static_cast<double>(offset) / length, nullptr);
        }
        display.display_progress(false);
        // The total counts payload bytes only, without the address prefixes.
        total += static_cast<int>(length);
        number++;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", announced, total);
    int err = nxp.SetEcho(true);
    if (err != aErrNone) {
        display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", err,
                        aError_GetErrorText(static_cast<aErr>(err)));
        return false;
    }
    display.message(INFO, "Rebooting Device");
    nxp.ExecuteFrom(0);
    return true;
}

// Tries the LPC boot loader first and the i.MX way only when that gives no problem text or the
// port is "USB". port_unusable is cleared on every call and set only on the LPC-refusal branch.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& bird_path, uint32_t baud, bool reset)
{
    port_unusable = false;
    std::string problem;
    bool port_failed = false;
    const bool hid = port == "USB";  // no serial device: the i.MX boot ROM over USB HID
    if (_get_fingerprint_lpc(port, baud, fingerprint, &problem, &port_failed)) {
        chip_type = CHIP_TYPE_LPC;
        return true;
    }
    if (!problem.empty() && !hid) {
        // A port that cannot be used serves the i.MX way no better; an LPC
        // boot loader that answered but gave no readable serial number is
        // no i.MX chip. Either way nothing more is tried.
        chip_type = CHIP_TYPE_LPC;
        fingerprint = Fingerprint();
        port_unusable = port_failed;
        display.message(ERROR, "%s", problem.c_str());
        return false;
    }
    // The chip type is set before the i.MX attempt and stays i.MX even if that attempt fails.
    chip_type = CHIP_TYPE_IMX;
    return _get_fingerprint_imx(display, *this, port, serial, bird_path, fingerprint, reset);
}

// The fingerprint is taken at RECOVERY_LPC_BAUD with no reset, whatever `baud` is; `baud` is used
// only for the LPC recovery connection. chip_type, set by Get_Fingerprint, chooses the recovery
// flow.
bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& bird_path, bool)
{
    // Early returns skip the timing message, which is shown only once a recovery flow has run.
    uint64_t start = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, bird_path, RECOVERY_LPC_BAUD, false)) {
        display.message(ERROR, "Could not get Device Identifier");
        return false;
    }
    uint32_t recovery_build = 0;
    if (bird_path.empty()) {
        uint32_t server_build = 0;
        // `serial` is passed by address, so the server's answer can replace the number used to
        // load the image and to connect to the i.MX loader.
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serial, &server_build, server_url.c_str())) {
            display.message(ERROR, "Failed to retrieve recovery information from Halvorn server");
            return false;
        }
        // An explicit build overrides the server's; with a bird path no build is looked up at all.
        recovery_build = build != 0 ? build : server_build;
    }
    BirdFile image;
    try {
        image = load_bird("Recovering", bird_path, serial, recovery_build, true);
    } catch (const std::exception& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        display.message(ERROR, "Failed to load bird file: %s", e.what());
        return false;
    }
    if (image.HasSerialOffsets()) {
        display.message(ERROR, "Updater does not support offline recovery");
        return false;
    }
    bool result = false;
    if (chip_type == CHIP_TYPE_IMX) {
        result = _recover_firmware_imx(display, image, serial, uei_bytes_load);
    } else {
        // LPC firmware blocks are decoded with the four fingerprint words before any of them is
        // written.
        image.DecodeFirmwareBlocks(fingerprint.word[0], fingerprint.word[1], fingerprint.word[2],
                                   fingerprint.word[3]);
        result = _recover_firmware_lpc(display, image, port, baud, fingerprint);
    }
    // Milliseconds become seconds, so 12345 ms shows as 12.3450 sec.
    display.message(INFO, "Update time: %.4f sec", static_cast<double>(aTime_GetMSTicks() - start) / 1000.0);
    return result;
}
