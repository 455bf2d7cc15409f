/*
 * Carries out the device side of a firmware update through UpdaterEntity objects bound to the
 * module. _validate_birdfile first checks the image against the connected module's serial number
 * and model. _transfer_loader prepares and sends each loader block, then starts the loader.
 * _transfer_firmware prepares and sends each firmware block with retries, then reboots into the
 * new firmware. Each function builds its own UpdaterEntity over the same module.
 */
#include "UpdaterTransfer.h"

#include <vector>

#include "Log.h"
#include "SystemClass.h"
#include "UpdaterEntity.h"
#include "aDefs.h"

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;
constexpr int kFirmwareBlockAttempts = 5;

} // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& image, bool routed, bool uei_bytes,
                        bool* lost_at_start)
{
    if (lost_at_start)
        *lost_at_start = false;
    UpdaterEntity entity;
    entity.init(&module, 0, true, routed);
    // Pooled packets are only probed when UEI data is wanted and the module accepts it.
    if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.Path().c_str());
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    unsigned counter = 1;
    int total = 0;
    aErr err = aErrNone;
    for (const BirdBlock& block : blocks) {
        // A block gets up to 5 attempts. A failed prepare ends them at once. A failed transfer is
        // retried only while the module stays connected.
        for (int attempt = 0; attempt < kFirmwareBlockAttempts; ++attempt) {
            display.message(INFO, "Transferring firmware block %u of %u, %d bytes", counter,
                            static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
            if (attempt > 0)
                display.message(INFO, "  Retry %d", attempt);
            uint16_t block_size = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, block_size);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, block_size, display);
            if (err == aErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, aError_GetErrorText(err));
            // Another attempt cannot reach a module whose link is gone.
            if (!module.isConnected())
                break;
        }
        // err holds the last attempt's result, so any error here means this block's attempts all
        // failed.
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            // A loader that restarts after answering its start takes the link
            // with it: nothing of the firmware reached it yet.
            if (lost_at_start && counter == 1 && !module.isConnected()) {
                *lost_at_start = true;
                return err;
            }
            break;
        }
        total += static_cast<int>(block.length);
        ++counter;
    }
    // counter - 1 is the number of blocks completed, so a failure on block 3 reports 2.
    display.message(INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(counter - 1), total);
    if (err == aErrNone)
        err = entity.LoaderReboot(display);
    return err;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module, uint32_t serial)
{
    // An image without blocks is refused with no message.
    if (image.BlockCount() == 0)
        return false;
    // An image whose serial offsets get patched skips the image's own serial check.
    if (!image.HasSerialOffsets() && !image.ValidateSerialNumber(serial))
        return false;
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t module_serial = 0;
    aErr err = system.getSerialNumber(&module_serial);
    // A failed read and a different serial number are both refused and only logged.
    if (err != aErrNone || module_serial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    // An unknown model name is compared as an empty string.
    if (!image.ValidateModel(name ? name : "")) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name ? name : "",
                        err);
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& image, bool* reconnected)
{
    if (reconnected)
        *reconnected = false;
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }
    display.message(INFO, "Transferring loader to device");
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int counter = 1;
    int total = 0;
    uint16_t block_size = 0;
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", counter, static_cast<int>(blocks.size()),
                        static_cast<int>(block.length));
        err = entity.TransferPrepare(block.data, block.length, block.flags, block_size);
        // A timeout from prepare is tolerated and the block is still sent.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, aError_GetErrorText(err));
            // continue skips the counter and moves to the next block without retrying this one.
            // The next block then overwrites err, so the failure shows only as a count mismatch.
            continue;
        }
        total += static_cast<int>(block.length);
        ++counter;
        // Progress is blocks done over all blocks, so 3 of 4 gives 0.75.
        display.update_progress(static_cast<double>(counter - 1) / blocks.size(), nullptr);
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", counter - 1, total);
    display.display_progress(false);
    // A loader block that could not be sent leaves the module without its
    // whole loader: starting it would report success for a failed transfer.
    if (err == aErrNone && counter - 1 != static_cast<int>(blocks.size()))
        err = aErrIO;
    // With 4 blocks and only block 2 failing, err ends as aErrNone but only 3 blocks are counted.
    // The check above turns this into aErrIO, and the loader is not started.
    if (err == aErrNone) {
        display.message(INFO, "Starting Load on Device");
        err = entity.LoaderStart(display);
        if (reconnected)
            *reconnected = entity.Reconnected();
        // The caller checks the link afterwards and reconnects when it is gone.
        if (err == aErrTimeout) {
            Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = aErrNone;
        } else if (err != aErrNone) {
            display.message(ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
        }
    }
    return err;
}

