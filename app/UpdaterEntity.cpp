/*
 * Drives a module's upgrade command: loader init, block prepare, data transfer with optional
 * checksum, write, loader start with reconnection, and reboot. Every request goes through Send,
 * and its reply is taken by the following Await. fence_pending, set by a fenced Send, tells the
 * next Await to discard replies that arrive before the answer to an identify request.
 * fence_answered is cleared for good once a module gives no such answer. CheckUEIDataSupport
 * switches BlockTransfer to whole-block UEI sends, and start_display is set only while
 * LoaderStart(display) runs.
 */
#include "UpdaterEntity.h"

#include <algorithm>
#include <cstdlib>

#include "Link.h"
#include "Log.h"
#include "SystemClass.h"
#include "UpdaterDeviceHelpers.h"
#include "UpgradeReply.h"
#include "aUEI.h"
#include "unix_time.h"

using Halvorn::Zentrel::Link;
using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

namespace {

// Attempts per reconnect phase. Reconnect runs two phases, so it makes at most 10 attempts.
constexpr int kReconnectAttempts = 5;
// How often LoaderReboot checks whether the link has dropped.
constexpr uint32_t kRebootPassMs = 250;
constexpr uint32_t kDefaultRebootWaitMs = 60000;
// Total time a fenced Await waits for the identify answer and the reply after it.
constexpr uint64_t kReplyWaitMs = 1000;

} // namespace

UpdaterEntity::UpdaterEntity() = default;
UpdaterEntity::~UpdaterEntity() = default;

// Without the test setting this is always 60000 ms. The setting is used only if the whole text is
// a decimal number above 0, and it is capped at 3600000. For example, "1500" gives 1500, while
// "15s" or "0" fall back to the default.
uint32_t UpdaterEntity::RebootWaitMs()
{
#ifdef ZT_TEST_HOOKS
    // Builds made for the tests take a shorter bound for modules that never
    // go away; the program users get reads no such setting.
    if (const char* text = std::getenv("ZT_UPDATER_REBOOT_WAIT_MS")) {
        char* end = nullptr;
        unsigned long ms = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && ms > 0)
            return static_cast<uint32_t>(std::min<unsigned long>(ms, 3600000ul));
    }
#endif
    return kDefaultRebootWaitMs;
}

// Binds the entity to cmdUPGRADE at the given index and clears UEI data mode. CheckUEIDataSupport
// must therefore be called again after each init for whole-block transfers to be used.
void UpdaterEntity::init(Module* target, uint8_t index, bool verify, bool router)
{
    EntityClass::init(target, cmdUPGRADE, index);
    module = target;
    verify_transfers = verify;
    through_router = router;
    uei_data_mode = false;
}

namespace {

// Upgrade replies and identify answers (empty packets) left from earlier
// requests.
bool sStaleReply(const aPacket* packet, void*)
{
    // Empty packets are identify answers, so a left-over one is dropped along with stale upgrade
    // replies.
    return packet->length == 0 || UpgradeReply_IsPlainReply(packet->data, packet->length);
}

bool sAwaitedReply(const aPacket* packet, void* ref)
{
    // ref points to the UpgradeReplyShape of the request being awaited.
    return UpgradeReply_Fits(packet->data, packet->length, *static_cast<const UpgradeReplyShape*>(ref));
}

bool sFenceOrReply(const aPacket* packet, void* ref)
{
    // Takes either an identify answer or the awaited reply, so the fenced loop sees them in the
    // order they arrive.
    return packet->length == 0 || sAwaitedReply(packet, ref);
}

} // namespace

// Removes matching packets from this module's address that are already queued on the link. With no
// module or link it does nothing.
void UpdaterEntity::DropStaleReplies()
{
    Link* link = module ? module->getLink() : nullptr;
    if (!link)
        return;
    size_t dropped = 0;
    link->dropMatchingPackets(module->getModuleAddress(), sStaleReply, nullptr, &dropped);
    if (dropped)
        Log::log(DEBUG_Network_FIRM, "NETWORK: dropped %d stale upgrade replies\n", static_cast<int>(dropped));
}

aErr UpdaterEntity::Send(uint8_t length, const uint8_t* bytes, bool fenced)
{
    // A reply that came after its own wait ended, or one the module sent
    // twice, must not be taken for the answer to this request.
    DropStaleReplies();
    // Cleared first, so an unfenced Send never leaves a fence from an earlier request for Await to
    // use.
    fence_pending = false;
    // One still on its way is told apart by the identify request sent just
    // before: it arrives ahead of that request's answer.
    Link* link = module ? module->getLink() : nullptr;
    // A fence is set only for a fenced request, only while the module still answers identify
    // requests, and only if the identify request was sent. Otherwise the reply is awaited plainly.
    if (fenced && fence_answered && link)
        fence_pending = link->sendIdentifyRequest() == aErrNone;
    // The identify request goes out before the upgrade packet. That order is what lets Await treat
    // replies seen before the identify answer as older ones.
    return sendPacket(cmdUPGRADE, length, bytes);
}

// count is zeroed first, so a failed wait leaves 0. Without a fence, the first packet of the
// request's shape is the answer. With a fence, replies are gathered until the identify answer
// arrives, and the next reply after it is returned. For example, reply A, then the identify
// answer, then reply B returns B.
aErr UpdaterEntity::Await(uint8_t request, uint8_t& count, uint8_t* buffer)
{
    count = 0;
    Link* link = module ? module->getLink() : nullptr;
    if (!link)
        return aErrConnection;
    UpgradeReplyShape shape = UpgradeReply_ShapeFor(request);
    const uint8_t address = module->getModuleAddress();
    if (!fence_pending)
        return link->receivePacket(address, sAwaitedReply, &shape, &count, buffer);
    // Used up here, so only the wait right after a fenced Send filters on the fence.
    fence_pending = false;

    // Replies of this request's shape that come before the identify answer
    // were sent before the request reached the module: none of them is its
    // answer.
    const uint64_t deadline = aTime_GetMSTicks() + kReplyWaitMs;
    uint8_t candidate[aPACKET_MAX_DATA] = {};
    uint8_t candidate_count = 0;
    bool have_candidate = false;
    for (uint64_t now = aTime_GetMSTicks(); now < deadline; now = aTime_GetMSTicks()) {
        uint8_t got[aPACKET_MAX_DATA] = {};
        uint8_t n = 0;
        // Any receive error, a timeout included, ends the loop and falls through to the no-answer
        // handling below.
        if (link->receivePacket(address, sFenceOrReply, &shape, &n, got, deadline - now) != aErrNone)
            break;
        // A newer reply replaces the one kept earlier, and the older one is only logged.
        if (have_candidate)
            Log::log(DEBUG_Network_FIRM, "NETWORK: dropped an upgrade reply sent before its request arrived\n");
        if (n == 0) {
            // If the deadline has already passed, the final wait still gets 1 ms.
            const uint64_t left = deadline > aTime_GetMSTicks() ? deadline - aTime_GetMSTicks() : 1;
            return link->receivePacket(address, sAwaitedReply, &shape, &count, buffer, left);
        }
        std::copy(got, got + n, candidate);
        candidate_count = n;
        have_candidate = true;
    }
    // No identify answer within the wait: this module does not give one
    // here, and its replies are taken as they come from now on.
    fence_answered = false;
    Log::log(DEBUG_Network_FIRM, "NETWORK: no answer to the identify request during the upgrade\n");
    if (!have_candidate)
        return aErrTimeout;
    std::copy(candidate, candidate + candidate_count, buffer);
    count = candidate_count;
    return aErrNone;
}

// Sent without a fence. The reply must carry a load base to count as success, but the base is only
// logged, not kept.
aErr UpdaterEntity::LoaderInit()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[1] = {val_UPGRADE_INIT};
    aErr err = Send(1, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    uint8_t reply[32] = {};
    uint8_t count = 0;
    err = Await(val_UPGRADE_INIT, count, reply);
    if (err != aErrNone)
        return err;
    uint32_t base = 0;
    if (!UpgradeReply_LoadBase(reply, count, &base))
        return aErrPacket;
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", static_cast<int>(base), base);
    return aErrNone;
}

// The first 4 bytes of data are the block address and are sent exactly as given, after the flags.
// The request is fenced. block_size is an output: the first log prints whatever value the caller
// passed in.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& block_size)
{
    if (!data || length < 4)
        return aErrParam;
    const uint32_t address = aUEI_RetrieveInt(data);
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", static_cast<int>(length), flags,
             block_size);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", static_cast<int>(address));
    const uint8_t request[6] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
    aErr err = Send(sizeof(request), request, true);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    uint8_t reply[32] = {};
    uint8_t count = 0;
    err = Await(val_UPGRADE_PREPARE, count, reply);
    if (err != aErrNone)
        return err;
    // A reply too short to carry a block size, or a block size of 0 (which
    // would leave the transfer without progress), counts as refused.
    uint16_t announced = 0;
    switch (UpgradeReply_Prepare(reply, count, &announced)) {
    case UpgradePrepare::kRefused:
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    case UpgradePrepare::kZeroBlockSize:
        Log::log(0, "NETWORK: The module announced a block size of 0 for the block at 0x%08X\n", address);
        return aErrInvalidOption;
    case UpgradePrepare::kAccepted:
        break;
    }
    // block_size is written only when the module accepts, so a refusal leaves the caller's value
    // as it was.
    block_size = announced;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", block_size);
    return aErrNone;
}

// In UEI mode the whole block goes out in one call and pieces is set to 1, not added to. In packet
// mode the block is sent in chunks of up to 26 bytes, each behind the one-byte opcode. Each chunk
// must be acknowledged with its exact length. For example, 60 bytes go as 26, 26 and 8, and pieces
// grows by 3.
aErr UpdaterEntity::BlockTransfer(const uint8_t* data, uint32_t size, uint32_t& pieces)
{
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = size;
    aErr err = aErrNone;

    if (uei_data_mode) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n",
                 static_cast<int>(size));
        drainUEI(static_cast<uint8_t>(val_UPGRADE_DATA_UEI | ueiOPTION_ACK));
        err = setUEIBytes(val_UPGRADE_DATA_UEI, data, size);
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", err);
            return err;
        }
        pieces = 1;
        remaining = 0;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", static_cast<int>(size));
    } else {
        const uint8_t* cursor = data;
        int resends = 0;
        while (remaining > 0 && err == aErrNone) {
            const uint8_t chunk = static_cast<uint8_t>(std::min<uint32_t>(remaining, 26));
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
            uint8_t request[27];
            request[0] = val_UPGRADE_DATA;
            std::copy(cursor, cursor + chunk, request + 1);
            err = Send(static_cast<uint8_t>(chunk + 1), request);
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
                return err;
            }
            uint8_t reply[32] = {};
            uint8_t count = 0;
            uint8_t accepted = 0;
            // A missing reply, or one that carries no accepted count, ends the transfer at once
            // with aErrPacket.
            if (Await(val_UPGRADE_DATA, count, reply) != aErrNone || !UpgradeReply_Accepted(reply, count, &accepted)) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // A mismatched count resends the same chunk. After more than kMaxChunkResends
            // mismatches in a row the transfer fails.
            if (accepted != chunk) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         chunk);
                // A module that keeps taking a different count is not going to
                // take this chunk.
                if (++resends > kMaxChunkResends) {
                    err = aErrPacket;
                    break;
                }
                continue;
            }
            // A matched count resets the resend counter, so the limit applies per chunk.
            resends = 0;
            cursor += chunk;
            remaining -= chunk;
            ++pieces;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
                     static_cast<int>(remaining), static_cast<int>(size));
        }
    }

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", static_cast<int>(size - remaining),
             static_cast<int>(size));
    // The checksum request is made only when everything was sent and verification was asked for at
    // init.
    if (err != aErrNone || !verify_transfers)
        return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    // Everything was sent and taken: the module's sum covers the whole piece.
    uint32_t sum = 0;
    // A plain byte sum that wraps modulo 2^32. For example, bytes 0x01 and 0xFF give 0x00000100.
    for (uint32_t i = 0; i < size; ++i)
        sum += data[i];
    const uint8_t request[1] = {val_UPGRADE_SUM};
    // The send result is ignored; a failed send shows up as a failed Await below.
    Send(1, request, true);
    uint8_t reply[32] = {};
    uint8_t count = 0;
    if (Await(val_UPGRADE_SUM, count, reply) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // Stays 0xFF in the log when the reply does not set a status.
    uint8_t status = 0xFF;
    uint32_t module_sum = 0;
    if (UpgradeReply_SumGood(reply, count, sum, &status, &module_sum)) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 module_sum, static_cast<int>(pieces));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, module_sum);
    return aErrInvalidOption;
}

// Drops the 4-byte address and sends the rest as a single block. Nothing is prepared or written
// here, and the piece count is discarded.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length)
{
    if (!data || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(data),
             static_cast<int>(length - 4));
    uint32_t pieces = 0;
    return BlockTransfer(data + 4, length - 4, pieces);
}

// block_size is expected to come from TransferPrepare, and 0 is refused up front. The data after
// the 4-byte address is cut into block_size pieces, and each piece is transferred and then written
// with its own size. For example, 1000 data bytes with a block size of 256 go as 256, 256, 256 and
// 232.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t block_size,
                                     UpdaterDisplayInterface& display)
{
    if (!data || length < 4)
        return aErrParam;
    if (block_size == 0)
        return aErrInvalidOption;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", aUEI_RetrieveInt(data),
             static_cast<int>(length - 4));
    display.display_progress(true);
    uint32_t remaining = length - 4;
    const uint8_t* cursor = data + 4;
    uint32_t pieces = 0;
    aErr err = aErrNone;
    while (remaining > 0 && err == aErrNone) {
        const uint32_t piece = std::min<uint32_t>(remaining, block_size);
        err = BlockTransfer(cursor, piece, pieces);
        if (err != aErrNone)
            break;
        remaining -= piece;
        cursor += piece;
        // The fraction counts the 4 address bytes as already done. For example, 1004 total bytes
        // with 256 sent shows 260/1004, and it reaches 1.0 when nothing remains.
        display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 static_cast<int>(piece), static_cast<int>(remaining), static_cast<int>(length));
        err = FirmwareWrite(piece);
    }
    // The loop always ends here, even on failure, so the progress bar is hidden on every path.
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", static_cast<int>(length - remaining),
             static_cast<int>(length));
    if (err != aErrNone)
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The size is sent as 16 bits. Pieces from FirmwareTransfer are never larger than the 16-bit block
// size, so it fits. The request is fenced.
aErr UpdaterEntity::FirmwareWrite(uint32_t size)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             static_cast<int>(size));
    uint8_t request[3] = {val_UPGRADE_WRITE, 0, 0};
    aUEI_StoreShort(request + 1, static_cast<uint16_t>(size));
    aErr err = Send(sizeof(request), request, true);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err, aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[32] = {};
    uint8_t count = 0;
    if (Await(val_UPGRADE_WRITE, count, reply) != aErrNone || !UpgradeReply_Written(reply, count)) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Sleeps `delay_ms`, turning the spinner of a LoaderStart that has a display.
void UpdaterEntity::Pause(uint32_t delay_ms)
{
    if (start_display)
        _spin_sleep(*start_display, delay_ms, LOADER_SPINNER_LABEL);
    else
        aTime_MSSleep(delay_ms);
}

// Tries connect up to kReconnectAttempts times, turning the spinner before each try and pausing
// delay_ms after each failure, including the last one. It returns the last error.
aErr UpdaterEntity::ReconnectPhase(const char* attempt_format, uint32_t delay_ms, const std::function<aErr()>& connect)
{
    aErr err = aErrConnection;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        if (start_display)
            start_display->update_spinner(true, LOADER_SPINNER_LABEL);
        Log::log(DEBUG_Network, attempt_format, attempt, kReconnectAttempts);
        err = connect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", static_cast<int>(delay_ms));
        Pause(delay_ms);
    }
    return err;
}

// reconnected is set as soon as this starts, whether or not the reconnection works. The first
// phase reconnects the module as before. The second connects over USB to UPGRADE_DEFAULT_SERIAL.
// In the worst case there are 10 attempts and 10 pauses.
aErr UpdaterEntity::Reconnect(uint32_t delay_ms)
{
    reconnected = true;
    module->disconnect();
    const aErr err = ReconnectPhase("NETWORK: Attempting to reconnect. Attempt: %d of %d\n", delay_ms,
                                    [this] { return module->reconnect(); });
    if (err == aErrNone)
        return err;
    return ReconnectPhase("NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", delay_ms,
                          [this] { return module->connect(USB, UPGRADE_DEFAULT_SERIAL); });
}

aErr UpdaterEntity::LoaderStart(UpdaterDisplayInterface& display)
{
    // Set only for the length of this call, so pauses during other requests sleep without turning
    // the spinner.
    start_display = &display;
    const aErr err = LoaderStart();
    start_display = nullptr;
    return err;
}

// Sent without a fence. If no reply comes, the entity reconnects with 500 ms pauses and waits for
// the same reply again on the new connection. Both failure paths return aErrTimeout, whatever the
// underlying error was.
aErr UpdaterEntity::LoaderStart()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[1] = {val_UPGRADE_LOAD};
    aErr err = Send(1, request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    uint8_t reply[32] = {};
    uint8_t count = 0;
    if (Await(val_UPGRADE_LOAD, count, reply) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    err = Reconnect(500);
    // The spinner is stopped after the reconnect attempts, whether they succeeded or not.
    if (start_display)
        start_display->update_spinner(false, LOADER_SPINNER_LABEL);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = Await(val_UPGRADE_LOAD, count, reply);
    if (err == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
}

// A failed send is logged and kept as the result, but the wait still runs. The link is polled
// every 250 ms. Through a router the loop ends after one pass. A direct link that stays up past
// RebootWaitMs is reported, and the result becomes aErrTimeout unless the send had already failed.
// For example, 60000 ms is shown as "60.0 sec".
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[1] = {val_UPGRADE_REBOOT};
    aErr result = Send(1, request);
    if (result != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");

    // A directly connected module shows that it rebooted by dropping its
    // link; one that never does is given up on after a bounded wait.
    const uint64_t start = aTime_GetMSTicks();
    const uint32_t limit = RebootWaitMs();
    while (module && module->isConnected()) {
        aTime_MSSleep(kRebootPassMs);
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (through_router)
            break;
        if (aTime_GetMSTicks() - start >= limit) {
            Log::log(0, "NETWORK: The module did not drop its link within %u ms of the reboot request\n", limit);
            display.message(UpdaterDisplayInterface::ERROR, "Module did not restart within %.1f sec of the reboot request",
                            limit / 1000.0);
            if (result == aErrNone)
                result = aErrTimeout;
            break;
        }
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

aErr UpdaterEntity::CheckUEIDataSupport()
{
    // With no module the answer is aErrResource. Only a successful answer switches BlockTransfer
    // to UEI mode, and a failure leaves the mode as it was.
    aErr answer = module ? module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80) : aErrResource;
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", answer);
    if (answer == aErrNone)
        uei_data_mode = true;
    return answer;
}

aErr UpdaterEntity::CheckPooledPacketsSupport()
{
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", static_cast<int>(features), err);
    if (err != aErrNone)
        return err;
    // When the top bit of the reported features is clear, nothing changes and the call still
    // succeeds. When it is set, pooled packets are enabled on the link, and that call's result is
    // returned.
    if ((features & 0x80000000u) == 0)
        return aErrNone;
    Link* link = module ? module->getLink() : nullptr;
    if (!link)
        return aErrConnection;
    return link->enablePooledPackets(true);
}
