// One module's behaviour above the link: the query command, the system
// entity (UEI gets and sets, UEIBytes both ways), the echo test, its I2C bus,
// and the upgrade loader. Requests in, replies out; the link level (identify
// answers, heartbeats, routing, link drops) is VirtualModule's.
#ifndef ZT_SIM_MODULE_CORE_H
#define ZT_SIM_MODULE_CORE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "module_config.h"
#include "module_faults.h"
#include "module_wire.h"

namespace ztmod {

using Clock = std::chrono::steady_clock;

// A block of code as the loader received it.
struct ReceivedBlock {
    uint8_t flags = 0;
    uint32_t address = 0;
    std::vector<uint8_t> code;
};

// The device network behind a router, as the router's core reaches it.
class I2CBus {
public:
    virtual ~I2CBus() = default;
    // Status 0, or an error code (sent with bit 7 set).
    virtual uint8_t Write(uint8_t bus_address, const uint8_t* bytes, size_t count) = 0;
    virtual uint8_t Read(uint8_t bus_address, size_t count, std::vector<uint8_t>& out) = 0;
};

struct CoreOutput {
    std::vector<Packet> replies;
    enum class Down { kNone, kFor, kForever } down = Down::kNone;
    uint32_t down_ms = 0;
    bool late_load_reply = false;  // send the loader-start answer once the host is back
    bool state_changed = false;    // streams, slots or factory data changed
    std::vector<std::string> notes;  // for the packet log
};

enum class Phase {
    kApplication,   // running firmware, no upgrade under way
    kLoaderInit,    // loader initialised: blocks received are loader code
    kLoaderRunning  // loader started: blocks received are firmware
};
const char* PhaseName(Phase phase);

class ModuleCore {
public:
    ModuleCore(const Identity& identity, const Behaviour& behaviour, bool start_in_loader = false);

    // Handles one packet addressed to this module.
    CoreOutput Handle(const Packet& request, Clock::time_point now);
    // Names a request is known by in fault directives ("get:9", "get", ...).
    static std::vector<std::string> RequestNames(const Packet& request);

    void SetBus(I2CBus* bus) { bus_ = bus; }
    FaultSet& faults() { return faults_; }
    const Identity& identity() const { return id_; }
    Identity& identity() { return id_; }
    const Behaviour& behaviour() const { return beh_; }
    Behaviour& behaviour() { return beh_; }
    bool route_to_me() const { return route_to_me_; }
    uint32_t heartbeat_ms() const { return beh_.heartbeat_ms; }
    Phase phase() const { return phase_; }
    const std::vector<ReceivedBlock>& loader_blocks() const { return loader_; }
    const std::vector<ReceivedBlock>& firmware_blocks() const { return firmware_; }
    // All loader / written firmware code, block after block in the order
    // the blocks were first announced.
    std::vector<uint8_t> LoaderBytes() const;
    std::vector<uint8_t> FirmwareBytes() const;
    // Writes the files named in the behaviour; false when one fails.
    bool SaveFiles(std::string* error) const;
    uint32_t reboots() const { return reboots_; }

    // Streams: the samples due by now (each streamed option at the stream
    // rate), and when the next are due (max() while nothing streams).
    std::vector<Packet> TakeSamples(Clock::time_point now);
    Clock::time_point NextSample() const { return next_sample_; }
    // The host went away or the module restarted: nothing streams any more.
    void StopStreams();
    bool streaming() const { return !streaming_.empty(); }
    uint64_t samples_sent() const { return samples_sent_; }
    // Streams, store slots and factory data as text, one item a line.
    std::string StateText() const;

    // This module as a chip on a router's I2C bus: a 256-byte register file
    // with an auto-incrementing pointer (the first byte written sets it).
    void BusWrite(const uint8_t* bytes, size_t count);
    void BusRead(size_t count, std::vector<uint8_t>& out);

private:
    void System(const Packet& in, CoreOutput& out, Clock::time_point now);
    void SystemGet(uint8_t option, uint8_t index, const Packet& in, CoreOutput& out, Clock::time_point now);
    void SystemSet(uint8_t option, uint8_t index, const Packet& in, CoreOutput& out);
    void Query(const Packet& in, CoreOutput& out);
    void I2C(const Packet& in, CoreOutput& out);
    void Upgrade(const Packet& in, CoreOutput& out);
    void UpgradeUEI(const Packet& in, CoreOutput& out);
    // Collects one UEIBytes packet; true when the string is complete, with
    // the bytes in *result; *error set when the series broke.
    bool CollectBytes(const Packet& in, std::vector<uint8_t>& result, uint8_t& error);
    void Reboot(CoreOutput& out, const char* why);
    void Stream(const Packet& in, CoreOutput& out, Clock::time_point now);
    void Slot(const Packet& in, CoreOutput& out);
    void Factory(const Packet& in, CoreOutput& out);
    uint32_t SampleValue(uint8_t option, Clock::time_point now) const;
    void AcceptCode(const uint8_t* bytes, size_t count);
    ReceivedBlock* OpenBlock();

    Packet Reply(std::vector<uint8_t> data) const { return Packet{id_.address, std::move(data)}; }
    Packet ErrorReply(uint8_t cmd, uint8_t option_byte, uint8_t index, uint8_t code) const
    {
        return Reply({cmd, option_byte, uint8_t((index & 0x1F) | 0x80), code});
    }

    Identity id_;
    Behaviour beh_;
    FaultSet faults_;
    I2CBus* bus_ = nullptr;
    Clock::time_point started_ = Clock::now();

    // Settable values of the system entity.
    uint8_t led_ = 0, boot_slot_ = 0, sw_offset_ = 0, power_behaviour_ = 0, link_interface_ = 0;
    uint8_t led_brightness_ = 255;
    uint32_t power_limit_max_ = 5000;
    std::vector<uint8_t> power_config_;
    bool route_to_me_ = false;

    // A UEIBytes set being received.
    bool bytes_active_ = false;
    uint8_t bytes_cmd_ = 0, bytes_option_ = 0, bytes_expected_ = 0;
    bool bytes_broken_ = false;
    std::vector<uint8_t> bytes_buffer_;

    // Upgrade.
    Phase phase_ = Phase::kApplication;
    std::vector<ReceivedBlock> loader_, firmware_;
    int block_ = -1;  // index of the open block in loader_ or firmware_
    std::vector<uint8_t> pending_;  // firmware bytes since the last write
    uint32_t sum_ = 0;              // of the bytes since the last sum or prepare
    uint32_t transfer_bytes_ = 0;
    bool fail_block_ = false;       // the open block fails its sum check
    std::map<uint32_t, uint32_t> block_attempts_;
    bool firmware_written_ = false;
    uint32_t reboots_ = 0;
    uint32_t app_serial_ = 0;  // the serial number of the firmware, while a loader presents another

    // Streams: the system options being streamed.
    std::set<uint8_t> streaming_;
    Clock::time_point next_sample_ = Clock::time_point::max();
    uint64_t samples_sent_ = 0;

    // Store slots, and the slots opened by handle.
    struct OpenSlot {
        std::pair<uint8_t, uint8_t> slot;
        bool write = false;
        size_t read_at = 0;
    };
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> slots_;
    std::map<uint8_t, OpenSlot> open_slots_;
    uint8_t next_handle_ = 1;

    // Factory data, and the exchange under way.
    std::map<uint8_t, std::vector<uint8_t>> factory_;
    bool factory_active_ = false, factory_write_ = false;
    uint8_t factory_code_ = 0;
    std::vector<uint8_t> factory_buffer_;  // being written
    size_t factory_read_at_ = 0;

    // As a device on a bus.
    std::vector<uint8_t> registers_ = std::vector<uint8_t>(256, 0);
    uint8_t pointer_ = 0;
};

}  // namespace ztmod

#endif
