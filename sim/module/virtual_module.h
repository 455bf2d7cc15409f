// A virtual module on a link, independent of the transport: bytes from the
// host go in, bytes for the host come out when they are due. It answers the
// identify request with an empty packet from its address, obeys force
// route, sends heartbeats and checks their answers, hands every other packet
// to the module (or, as a router, to the device module at that address on
// its I2C network), applies faults, and decides when its link goes down
// (reboot, loader start, injected disconnects) and comes back.
//
//   ztmod::VirtualModule module(config);
//   module.HostConnected(now);
//   module.Receive(bytes, n, now);
//   std::vector<uint8_t> out = module.TakeOutput(now);   // send these
//   wait until module.NextWake(now), call module.Tick(now), repeat;
//   when !module.LinkWanted(now): close the link, reopen once it is wanted.
#ifndef ZT_SIM_VIRTUAL_MODULE_H
#define ZT_SIM_VIRTUAL_MODULE_H

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module_config.h"
#include "module_core.h"
#include "module_faults.h"
#include "module_wire.h"

namespace ztmod {

struct DeviceConfig {
    Identity identity;  // address: its address on the router's I2C network
};

struct ModuleConfig {
    Identity identity;
    Behaviour behaviour;
    bool start_in_loader = false;     // a loader presenting itself (takes firmware at once)
    std::vector<DeviceConfig> devices;  // non-empty: this module is a router
    std::vector<std::string> faults;    // directives (module_faults.h)
    std::string faults_file;            // re-read whenever it changes
};

// Checks a configuration; returns an error text, empty when fine.
std::string CheckConfig(const ModuleConfig& config);

class VirtualModule {
public:
    using LogSink = std::function<void(const std::string& line)>;

    // The configuration must have passed CheckConfig.
    explicit VirtualModule(const ModuleConfig& config, LogSink log = nullptr);
    ~VirtualModule();
    VirtualModule(const VirtualModule&) = delete;
    VirtualModule& operator=(const VirtualModule&) = delete;

    // Adds a fault directive at run time; returns an error text, empty when fine.
    std::string AddFault(const std::string& directive);

    // The host opened (or the transport made) the link / went away.
    void HostConnected(Clock::time_point now);
    void HostGone(Clock::time_point now);
    bool host_present() const { return host_present_; }

    // Bytes from the host. Ignored (and logged) while the link is down.
    void Receive(const uint8_t* bytes, size_t count, Clock::time_point now);
    // Bytes due to be sent by now, in order.
    std::vector<uint8_t> TakeOutput(Clock::time_point now);
    // Runs timers (heartbeats, line noise, devices coming back).
    void Tick(Clock::time_point now);
    // The next moment something is due (output, timers, the link coming
    // back); Clock::time_point::max() when nothing is.
    Clock::time_point NextWake(Clock::time_point now) const;

    // Whether the link should be up now. False while the module reboots,
    // restarts into its loader or was told to disconnect.
    bool LinkWanted(Clock::time_point now) const { return now >= down_until_; }
    bool DownForever() const { return down_until_ == Clock::time_point::max(); }
    // Bumped every time the module goes down; transports compare it to see
    // a drop even when it came back before they looked.
    uint64_t drops() const { return drops_; }

    ModuleCore& core() { return *main_; }
    const ModuleCore& core() const { return *main_; }
    // Writes the state file (when one is set) as it stands.
    void WriteState(Clock::time_point now) { StateChanged(now); }
    // The device module at a router address, or null.
    ModuleCore* device(uint8_t address);
    bool force_route() const { return force_route_; }
    uint32_t heartbeats_sent() const { return hb_sent_; }
    uint32_t heartbeats_answered() const { return hb_answered_; }
    uint32_t heartbeats_missed() const { return hb_missed_; }
    uint64_t framing_errors() const { return framing_errors_; }

    void Log(const std::string& text);
    // A time-stamped note in the packet log.
    void Note(Clock::time_point now, const std::string& text);

private:
    struct Device;
    struct OutItem {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    class Bus;

    void Dispatch(const Packet& p, Clock::time_point now);
    void Serve(ModuleCore& core, Device* device, const Packet& p, Clock::time_point now);
    void Send(const Packet& p, uint32_t delay_ms, Clock::time_point now, const std::string& why = "");
    void SendRaw(std::vector<uint8_t> bytes, uint32_t delay_ms, Clock::time_point now, const std::string& text);
    void GoDown(Clock::time_point now, int64_t ms, const std::string& why);
    // Logs the module's streams, slots and factory data and rewrites the
    // state file.
    void StateChanged(Clock::time_point now);
    void RefreshFaultsFile();
    std::vector<uint8_t> Garbage(size_t count);
    std::string Stamp(Clock::time_point now) const;

    ModuleConfig config_;
    LogSink log_;
    std::unique_ptr<ModuleCore> main_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unique_ptr<Bus> bus_;
    WireParser parser_;
    std::deque<OutItem> out_;
    Clock::time_point last_due_{};
    Clock::time_point epoch_;
    Clock::time_point down_until_{};
    uint64_t drops_ = 0;
    bool host_present_ = false;
    bool force_route_ = false;
    bool late_load_pending_ = false;  // answer the loader start once the host is back
    Clock::time_point late_load_due_ = Clock::time_point::max();
    int64_t pending_down_ms_ = -1;  // a drop waiting for the answers queued before it
    Clock::time_point pending_down_at_{};
    std::string pending_down_why_;

    Clock::time_point next_heartbeat_ = Clock::time_point::max();
    bool hb_awaiting_ = false;
    uint8_t hb_next_ = 0;
    uint32_t hb_sent_ = 0, hb_answered_ = 0, hb_missed_ = 0;
    Clock::time_point next_garbage_ = Clock::time_point::max();
    uint32_t noise_state_ = 0x2545F491;
    uint64_t framing_errors_ = 0;

    struct timespec faults_mtime_{};
    off_t faults_size_ = -1;
    ino_t faults_inode_ = 0;
    bool faults_file_seen_ = false;
};

}  // namespace ztmod

#endif
