// The module's firmware upgrade sub-protocol (command 0x5F): starts the
// loader, sends loader and firmware blocks, has the module check and write
// each piece, and reboots the module into the new firmware.
#ifndef ZT_UPDATERENTITY_H
#define ZT_UPDATERENTITY_H

#include <cstdint>
#include <functional>

#include "Entity.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "UpgradeReply.h"
#include "aError.h"
#include "aUEI.h"

class UpdaterEntity : public Halvorn::Zentrel::EntityClass {
public:
    UpdaterEntity();
    ~UpdaterEntity() override;

    void init(Halvorn::Zentrel::Module* module, uint8_t index, bool verify_transfers, bool through_router);

    aErr LoaderInit();
    aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& block_size);
    aErr LoaderTransfer(const uint8_t* data, uint32_t length);
    aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t block_size,
                          UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint32_t size);
    aErr LoaderStart();
    // The same, turning the display's spinner while it reconnects to a
    // loader that did not answer.
    aErr LoaderStart(UpdaterDisplayInterface& display);
    aErr LoaderReboot(UpdaterDisplayInterface& display);
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    // True once LoaderStart had to connect to the module again: the board at
    // the other end must then be checked before anything is sent to it.
    bool Reconnected() const { return reconnected; }

    // How often a data chunk whose accepted count differs is sent again
    // before the transfer fails.
    static constexpr int kMaxChunkResends = 8;
    // How long the reboot waits for a directly connected module to drop its link.
    static uint32_t RebootWaitMs();

private:
    aErr BlockTransfer(const uint8_t* data, uint32_t size, uint32_t& pieces);
    aErr Reconnect(uint32_t delay_ms);
    // Up to five attempts of `connect`, each logged with `attempt_format`
    // (attempt, attempts) and followed by a pause when it fails.
    aErr ReconnectPhase(const char* attempt_format, uint32_t delay_ms, const std::function<aErr()>& connect);
    void Pause(uint32_t delay_ms);
    // Drops the upgrade replies still queued, then sends the request;
    // `fenced` puts an identify request in front of it (see Await).
    aErr Send(uint8_t length, const uint8_t* bytes, bool fenced = false);
    // The reply to `request` (a val_UPGRADE_ code): the first packet of the
    // reply code and length that request is answered with, within 1000 ms.
    // After a fenced request, only a reply that comes after the identify
    // answer counts.
    aErr Await(uint8_t request, uint8_t& count, uint8_t* buffer);
    void DropStaleReplies();

    Halvorn::Zentrel::Module* module = nullptr;
    bool verify_transfers = true;
    bool through_router = false;
    bool uei_data_mode = false;
    bool reconnected = false;
    bool fence_pending = false;   // the last request went out behind an identify request
    bool fence_answered = true;   // the module answers identify requests during the upgrade
    // The display of the LoaderStart running now, if any.
    UpdaterDisplayInterface* start_display = nullptr;
};

#endif
