/*
 * Runs a virtual router module and the devices behind it, turning host bytes into packets, answers
 * and timed events. Receive parses bytes and hands each packet to Dispatch, which catches
 * heartbeat answers and otherwise picks the router core or a device core and calls Serve; Serve
 * applies request faults, asks the core for its output and queues answers with a due time. A
 * transport then calls Tick to fire heartbeats, noise, samples, late answers and deferred link
 * drops, TakeOutput for the bytes now due, and NextWake to know when to call again. GoDown clears
 * the queue, parser and timers and sets down_until_, while a device goes down on its own through
 * its Device entry.
 */
#include "virtual_module.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "module_describe.h"

namespace ztmod {

namespace {

// Counted from the first identify request after a drop that asked for a late answer: identify at t
// gives the loader-start answer at t + 400 ms.
constexpr uint32_t kLateLoadReplyMs = 400;  // after the host is back, so its sync is over

// 0x02 passes; 0x00 and any odd byte such as 0x03 fail.
bool sGoodAddress(uint8_t a) { return a != 0 && (a & 1) == 0; }

}  // namespace

// down_until: until then the device is unreachable both from the host and over the router's bus;
// late_load: send its loader-start answer once it is back.
struct VirtualModule::Device {
    std::unique_ptr<ModuleCore> core;
    Clock::time_point down_until{};
    bool late_load = false;
};

// The bus the router core uses to reach its devices; now must be set before the core runs
// (Dispatch and Tick do it), because Find compares it with each device's down_until.
class VirtualModule::Bus : public I2CBus {
public:
    Bus(VirtualModule& vm) : vm_(vm) {}
    uint8_t Write(uint8_t addr, const uint8_t* bytes, size_t count) override
    {
        Device* d = Find(addr);
        // Both a missing address and a device still down give kErrIO.
        if (!d)
            return kErrIO;
        d->core->BusWrite(bytes, count);
        return 0;
    }
    uint8_t Read(uint8_t addr, size_t count, std::vector<uint8_t>& out) override
    {
        Device* d = Find(addr);
        if (!d)
            return kErrIO;
        d->core->BusRead(count, out);
        return 0;
    }
    Clock::time_point now{};

private:
    Device* Find(uint8_t addr)
    {
        for (auto& d : vm_.devices_)
            if (d->core->identity().address == addr && now >= d->down_until)
                return d.get();
        return nullptr;
    }
    VirtualModule& vm_;
};

std::string CheckConfig(const ModuleConfig& c)
{
    auto addr = [](uint8_t a) { return sGoodAddress(a) && a != kIdentifyAddress && a != kForceRouteAddress; };
    if (!addr(c.identity.address))
        return "the module address must be even and not 0";
    // A router address of 0 passes this check.
    if (c.identity.router_address & 1)
        return "the router address must be even";
    if (c.behaviour.block_size == 0)
        return "the block size must not be 0";
    for (size_t i = 0; i < c.devices.size(); ++i) {
        const Identity& d = c.devices[i].identity;
        if (!addr(d.address))
            return "device addresses must be even and not 0";
        if (d.address == c.identity.address)
            return "a device cannot share the router's address";
        // Each device is compared with every one before it, so the second of two at one address is
        // reported.
        for (size_t j = 0; j < i; ++j)
            if (c.devices[j].identity.address == d.address)
                return "two devices at one address";
    }
    for (const std::string& f : c.faults) {
        FaultDirective d;
        std::string error = ParseFault(f, d);
        if (!error.empty())
            return error;
        // A negative target means the fault is for the router itself.
        if (d.target >= 0) {
            bool found = false;
            for (const auto& dev : c.devices)
                found = found || dev.identity.address == d.target;
            if (!found)
                return "fault '" + f + "' names no device of this router";
        }
    }
    return "";
}

VirtualModule::VirtualModule(const ModuleConfig& config, LogSink log)
    : config_(config), log_(std::move(log)), epoch_(Clock::now())
{
    // Only the router core can start in the loader; device cores are built without that flag.
    main_ = std::make_unique<ModuleCore>(config_.identity, config_.behaviour, config_.start_in_loader);
    bus_ = std::make_unique<Bus>(*this);
    main_->SetBus(bus_.get());
    for (const DeviceConfig& dc : config_.devices) {
        auto d = std::make_unique<Device>();
        Identity id = dc.identity;
        // A device with no router address takes this module's own address.
        if (id.router_address == 0)
            id.router_address = config_.identity.address;
        d->core = std::make_unique<ModuleCore>(id, config_.behaviour);
        devices_.push_back(std::move(d));
    }
    // AddFault's error text is dropped here; CheckConfig reports the same parse errors.
    for (const std::string& f : config_.faults)
        AddFault(f);
    // Writes the initial state file at construction.
    if (!config_.behaviour.state_file.empty())
        StateChanged(epoch_);
}

VirtualModule::~VirtualModule()
{
    main_->SaveFiles(nullptr);
}

std::string VirtualModule::AddFault(const std::string& text)
{
    FaultDirective d;
    std::string error = ParseFault(text, d);
    if (!error.empty())
        return error;
    if (d.target < 0) {
        main_->faults().Add(d);
        return "";
    }
    ModuleCore* dev = device(uint8_t(d.target));
    if (!dev)
        return "fault '" + text + "' names no device of this router";
    dev->faults().Add(d);
    return "";
}

ModuleCore* VirtualModule::device(uint8_t address)
{
    for (auto& d : devices_)
        if (d->core->identity().address == address)
            return d->core.get();
    return nullptr;
}

std::string VirtualModule::Stamp(Clock::time_point now) const
{
    // Seconds since construction, e.g. 12.5 s gives "   12.500 " (width nine, three decimals,
    // trailing space).
    double s = std::chrono::duration<double>(now - epoch_).count();
    char text[32];
    snprintf(text, sizeof text, "%9.3f ", s);
    return text;
}

void VirtualModule::Log(const std::string& text)
{
    if (log_)
        log_(text);
}

void VirtualModule::Note(Clock::time_point now, const std::string& text)
{
    Log(Stamp(now) + "----  " + text);
}

void VirtualModule::HostConnected(Clock::time_point now)
{
    host_present_ = true;
    // Bytes left from an earlier host must not join the new host's first packet.
    parser_.Reset();
    force_route_ = false;
    hb_awaiting_ = false;
    uint32_t hb = main_->heartbeat_ms();
    // The first beat comes one period after connecting; a period of 0 switches heartbeats off
    // (max).
    next_heartbeat_ = hb ? now + std::chrono::milliseconds(hb) : Clock::time_point::max();
    int64_t every = main_->faults().Value(FaultKind::kGarbageEvery);
    // The garbage-every fault value is a period in milliseconds; 0 or less means none.
    next_garbage_ = every > 0 ? now + std::chrono::milliseconds(every) : Clock::time_point::max();
    Log(Stamp(now) + "----  host connected");
}

void VirtualModule::HostGone(Clock::time_point now)
{
    // Called on every close or unplug; a second call while no host is present does nothing.
    if (!host_present_)
        return;
    host_present_ = false;
    parser_.Reset();
    out_.clear();
    if (main_->streaming()) {
        // Subscriptions belong to the host that made them.
        main_->StopStreams();
        StateChanged(now);
    }
    // Reset so the next host's first answer is not held back behind a departed host's due times.
    last_due_ = {};  // answers still held back went with the host
    force_route_ = false;
    next_heartbeat_ = Clock::time_point::max();
    next_garbage_ = Clock::time_point::max();
    Log(Stamp(now) + "----  host gone");
}

void VirtualModule::StateChanged(Clock::time_point now)
{
    const std::string text = main_->StateText();
    if (log_) {
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            Log(Stamp(now) + "----  state: " + text.substr(at, end - at));
    }
    const std::string& path = config_.behaviour.state_file;
    if (path.empty())
        return;
    // Written whole and renamed, so a reader never sees half of it.
    const std::string temp = path + ".tmp";
    {
        std::ofstream file(temp, std::ios::trunc);
        file << text;
        // On a failed write the old state file stays as it was and the temp file is left behind.
        if (!file)
            return;
    }
    std::rename(temp.c_str(), path.c_str());
}

void VirtualModule::GoDown(Clock::time_point now, int64_t ms, const std::string& why)
{
    // Negative means the configured fault_down_ms; INT64_MAX means down for good and maps to
    // time_point::max() so now + ms cannot overflow.
    if (ms < 0)
        ms = config_.behaviour.fault_down_ms;
    down_until_ = ms == INT64_MAX ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
    // The USB host compares this count, so even a drop that is already over by its next pass
    // causes an unplug.
    ++drops_;
    out_.clear();
    last_due_ = {};
    parser_.Reset();
    next_heartbeat_ = Clock::time_point::max();
    next_garbage_ = Clock::time_point::max();
    if (main_->streaming()) {
        main_->StopStreams();
        StateChanged(now);
    }
    if (ms == INT64_MAX)
        Log(Stamp(now) + "----  link down for good (" + why + ")");
    else
        Log(Stamp(now) + "----  link down for " + std::to_string(ms) + " ms (" + why + ")");
}

void VirtualModule::SendRaw(std::vector<uint8_t> bytes, uint32_t delay_ms, Clock::time_point now,
                            const std::string& text)
{
    Clock::time_point due = now + std::chrono::milliseconds(delay_ms);
    // E.g. an answer due at t + 50 is queued and another is asked for at t + 10: the second goes
    // at t + 50, after the first.
    if (due < last_due_)
        due = last_due_;  // one reply after the other, as a busy module would
    last_due_ = due;
    out_.push_back(OutItem{due, std::move(bytes), text});
}

void VirtualModule::Send(const Packet& p, uint32_t delay_ms, Clock::time_point now, const std::string& why)
{
    std::string text;
    if (log_) {
        // The log text is only built when a sink exists.
        text = ">host " + HexPacket(p);
        std::string d = DescribeReply(p);
        if (!d.empty())
            text += "   " + d;
        if (!why.empty())
            text += "   [" + why + "]";
    }
    SendRaw(EncodePacket(p), delay_ms, now, text);
}

std::vector<uint8_t> VirtualModule::Garbage(size_t count)
{
    // Odd bytes only: none of them can start a packet, so the host finds
    // the line out of step at once.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        // A linear congruential step; the top byte of the state is used with its low bit forced
        // on, so 0x42 becomes 0x43.
        noise_state_ = noise_state_ * 1664525u + 1013904223u;
        bytes.push_back(uint8_t((noise_state_ >> 24) | 1));
    }
    return bytes;
}

void VirtualModule::RefreshFaultsFile()
{
    if (config_.faults_file.empty())
        return;
    struct stat st {};
    if (stat(config_.faults_file.c_str(), &st) != 0) {
        // Directives from a file that disappears are withdrawn once; a file never seen leaves
        // nothing to withdraw.
        if (faults_file_seen_) {
            faults_file_seen_ = false;
            faults_size_ = -1;
            main_->faults().SetFileDirectives({});
            for (auto& d : devices_)
                d->core->faults().SetFileDirectives({});
            Log("faults file gone: its directives no longer apply");
        }
        return;
    }
    // Same size, inode and modification time means unchanged; a file replaced by rename gets a new
    // inode and is read again.
    if (faults_file_seen_ && st.st_size == faults_size_ && st.st_ino == faults_inode_ &&
        st.st_mtim.tv_sec == faults_mtime_.tv_sec &&
        st.st_mtim.tv_nsec == faults_mtime_.tv_nsec)
        return;
    faults_file_seen_ = true;
    faults_size_ = st.st_size;
    faults_inode_ = st.st_ino;
    faults_mtime_ = st.st_mtim;
    std::ifstream in(config_.faults_file);
    std::vector<FaultDirective> mine;
    std::vector<std::vector<FaultDirective>> theirs(devices_.size());
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped; spaces, tabs and CR are trimmed so
        // CRLF files parse too.
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#')
            continue;
        size_t b = line.find_last_not_of(" \t\r");
        std::string text = line.substr(a, b - a + 1);
        FaultDirective d;
        std::string error = ParseFault(text, d);
        if (!error.empty()) {
            Log("faults file: " + error);
            continue;
        }
        if (d.target < 0) {
            mine.push_back(d);
            continue;
        }
        bool placed = false;
        // The directive goes to each device whose address matches.
        for (size_t i = 0; i < devices_.size(); ++i)
            if (devices_[i]->core->identity().address == d.target) {
                theirs[i].push_back(d);
                placed = true;
            }
        if (!placed)
            Log("faults file: '" + text + "' names no device of this router");
    }
    // The whole file set is replaced, so a line removed from the file stops applying.
    main_->faults().SetFileDirectives(std::move(mine));
    for (size_t i = 0; i < devices_.size(); ++i)
        devices_[i]->core->faults().SetFileDirectives(std::move(theirs[i]));
    Log("faults file read: " + config_.faults_file);
}

void VirtualModule::Receive(const uint8_t* bytes, size_t count, Clock::time_point now)
{
    if (count == 0)
        return;
    // Bytes while the link is down neither reach the parser nor count as a host arriving.
    if (!LinkWanted(now)) {
        Log(Stamp(now) + "----  link down: " + std::to_string(count) + " bytes discarded");
        return;
    }
    // The first bytes after an absence mark the host present, which starts its heartbeat and noise
    // timers.
    if (!host_present_)
        HostConnected(now);
    // The faults file is checked again on every receive, so edits apply from the next request.
    RefreshFaultsFile();
    std::vector<Packet> packets;
    size_t errors = parser_.Feed(bytes, count, packets);
    if (errors) {
        framing_errors_ += errors;
        Log(Stamp(now) + "host> framing error(s): " + std::to_string(errors) + " byte(s) skipped");
    }
    for (const Packet& p : packets) {
        Dispatch(p, now);
        // Only a drop that takes effect at once stops the rest; a drop deferred behind queued
        // answers lets later packets through.
        if (!LinkWanted(now))
            break;  // what follows a drop never reached the module
    }
}

void VirtualModule::Dispatch(const Packet& p, Clock::time_point now)
{
    const uint8_t own = main_->identity().address;
    // Device lookups the router core makes over the bus must see device down states as of this
    // packet.
    bus_->now = now;
    if (p.address == own && p.size() == 2 && p.data[0] == 0x00) {
        // The host's heartbeat answer: beat + 2.
        std::string text = Stamp(now) + "host> " + HexPacket(p) + "   " + DescribeRequest(p);
        // Tick flipped hb_next_ after sending, so hb_next_ ^ 1 is the beat last sent: after beat 0
        // the answer awaited is 2, after beat 1 it is 3.
        if (hb_awaiting_ && p.data[1] == uint8_t(((hb_next_ ^ 1) & 1) + 2)) {
            hb_awaiting_ = false;
            ++hb_answered_;
            text += "   (as expected)";
        } else {
            text += "   (not the answer awaited)";
        }
        Log(text);
        return;
    }
    // Identify and force-route are served by the router core, never by a device.
    if (p.address == own || p.address == kIdentifyAddress || p.address == kForceRouteAddress) {
        Serve(*main_, nullptr, p, now);
        return;
    }
    for (auto& d : devices_) {
        if (d->core->identity().address != p.address)
            continue;
        // A request to a device that is down is only logged: no answer and no fault evaluation.
        if (now < d->down_until) {
            Log(Stamp(now) + "host> " + HexPacket(p) + "   " + DescribeRequest(p) + "   [device " +
                std::to_string(p.address) + " is down: nothing happens]");
            return;
        }
        Serve(*d->core, d.get(), p, now);
        return;
    }
    Log(Stamp(now) + "host> " + HexPacket(p) + "   " + DescribeRequest(p) + "   [no module at this address]");
}

void VirtualModule::Serve(ModuleCore& core, Device* device, const Packet& p, Clock::time_point now)
{
    // Without faults there is nothing to match the request's names against.
    RequestFault rf = core.faults().Empty() ? RequestFault{} : core.faults().ForRequest(ModuleCore::RequestNames(p));
    if (log_) {  // the line is only made when someone reads it
        std::string line = Stamp(now) + "host> " + HexPacket(p) + "   " + DescribeRequest(p);
        if (device)
            line += "   [to device " + std::to_string(device->core->identity().address) + "]";
        for (const std::string& f : rf.fired)
            line += "   [fault " + f + "]";
        Log(line);
    }

    if (rf.disconnect) {
        if (device) {
            // A device disconnect takes only that device off the bus; the router's link stays up.
            // A negative time means fault_down_ms.
            int64_t ms = rf.disconnect_ms < 0 ? config_.behaviour.fault_down_ms : rf.disconnect_ms;
            device->down_until = ms == INT64_MAX ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
            Log(Stamp(now) + "----  device " + std::to_string(core.identity().address) + " drops off the bus");
        } else {
            // GoDown maps a negative time to fault_down_ms itself.
            GoDown(now, rf.disconnect_ms, "fault");
        }
        return;
    }

    if (rf.ignore) {
        Log(Stamp(now) + "----  request ignored (not handled)");
        return;
    }

    CoreOutput out;
    if (p.address == kIdentifyAddress) {
        // An identify request carrying data gets no answer; the answer is an empty packet from the
        // router's own address.
        if (p.data.empty())
            out.replies.push_back(Packet{core.identity().address, {}});
    } else if (p.address == kForceRouteAddress) {
        // Force-route takes exactly one byte: non-zero on, zero off; other lengths change nothing.
        if (p.size() == 1)
            force_route_ = p.data[0] != 0;
    } else {
        out = core.Handle(p, now);
    }
    for (const std::string& n : out.notes)
        Log(Stamp(now) + "----  " + n);
    // Only the router core's state is logged and written to the state file.
    if (out.state_changed && &core == main_.get())
        StateChanged(now);

    bool deliver = !rf.no_reply;
    // A device's answers, its noise and stray packets reach this link only when the router routes
    // to it or the host forced routing.
    if (device && !(main_->route_to_me() || force_route_) && !out.replies.empty()) {
        Log(Stamp(now) + "----  routing to this link is off: the device's answer goes elsewhere");
        deliver = false;
    }
    if (deliver) {
        // Noise is queued before the answers with the same stall, and SendRaw keeps that order.
        if (rf.garbage)
            SendRaw(Garbage(rf.garbage), rf.stall_ms, now,
                    ">host " + std::to_string(rf.garbage) + " bytes of line noise");
        for (const Packet& r : out.replies)
            Send(r, rf.stall_ms, now, device ? "from device " + std::to_string(r.address) : "");
        for (const std::vector<uint8_t>& bytes : rf.stray)
            Send(Packet{core.identity().address, bytes}, rf.stall_ms, now, "stray packet (fault)");
    }

    // The host identifying the router again after a loader start arms the late loader-start
    // answer.
    if (p.address == kIdentifyAddress && late_load_pending_ && !device) {
        late_load_pending_ = false;
        late_load_due_ = now + std::chrono::milliseconds(kLateLoadReplyMs);
    }

    if (out.down != CoreOutput::Down::kNone) {
        int64_t ms = out.down == CoreOutput::Down::kForever ? INT64_MAX : int64_t(out.down_ms);
        if (device) {
            device->down_until = ms == INT64_MAX ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
            device->late_load = out.late_load_reply;
            Log(Stamp(now) + "----  device " + std::to_string(core.identity().address) + " off the bus for " +
                (ms == INT64_MAX ? std::string("good") : std::to_string(ms) + " ms"));
        } else {
            // The answers already queued go out before the link drops.
            Clock::time_point when = out_.empty() ? now : std::max(now, last_due_);
            late_load_pending_ = out.late_load_reply;
            if (!out_.empty()) {
                pending_down_ms_ = ms;
                pending_down_at_ = when;
                // The reason logged is the core's last note, else "module".
                pending_down_why_ = out.notes.empty() ? "module" : out.notes.back();
            } else {
                GoDown(now, ms, out.notes.empty() ? "module" : out.notes.back());
            }
        }
    }
}

std::vector<uint8_t> VirtualModule::TakeOutput(Clock::time_point now)
{
    std::vector<uint8_t> bytes;
    if (!LinkWanted(now))
        return bytes;
    // Due times never decrease along the queue because SendRaw clamps to last_due_, so stopping at
    // the first future item loses nothing.
    while (!out_.empty() && out_.front().due <= now) {
        if (log_ && !out_.front().text.empty())
            Log(Stamp(now) + out_.front().text);
        bytes.insert(bytes.end(), out_.front().bytes.begin(), out_.front().bytes.end());
        out_.pop_front();
    }
    return bytes;
}

void VirtualModule::Tick(Clock::time_point now)
{
    bus_->now = now;
    // A deferred drop waits for both its time and an empty queue.
    if (pending_down_ms_ >= 0 && now >= pending_down_at_ && out_.empty()) {
        int64_t ms = pending_down_ms_;
        pending_down_ms_ = -1;
        GoDown(now, ms, pending_down_why_);
    }
    // No heartbeat, noise, samples or late answers while the link is down or no host is present.
    if (!LinkWanted(now) || !host_present_)
        return;
    if (now >= next_heartbeat_) {
        // The previous beat still unanswered counts as missed before the next one goes out.
        if (hb_awaiting_) {
            ++hb_missed_;
            Log(Stamp(now) + "----  heartbeat not answered");
        }
        const uint8_t own = main_->identity().address;
        Send(Packet{own, {0x00, hb_next_}}, 0, now);
        ++hb_sent_;
        hb_awaiting_ = true;
        hb_next_ ^= 1;
        uint32_t hb = main_->heartbeat_ms();
        next_heartbeat_ = hb ? now + std::chrono::milliseconds(hb) : Clock::time_point::max();
    } else if (next_heartbeat_ == Clock::time_point::max() && main_->heartbeat_ms()) {
        next_heartbeat_ = now + std::chrono::milliseconds(main_->heartbeat_ms());
    }
    if (now >= next_garbage_) {
        int64_t every = main_->faults().Value(FaultKind::kGarbageEvery);
        SendRaw(Garbage(3), 0, now, ">host 3 bytes of line noise   [fault garbage-every]");
        next_garbage_ = every > 0 ? now + std::chrono::milliseconds(every) : Clock::time_point::max();
    } else if (next_garbage_ == Clock::time_point::max()) {
        int64_t every = main_->faults().Value(FaultKind::kGarbageEvery);
        if (every > 0)
            next_garbage_ = now + std::chrono::milliseconds(every);
    }
    if (main_->NextSample() <= now) {
        // Samples are not logged one by one: at a kilohertz they would
        // drown everything else; the state output counts them.
        for (const Packet& sample : main_->TakeSamples(now))
            SendRaw(EncodePacket(sample), 0, now, "");
    }
    // late_load_due_ fires once and is put back to max().
    if (now >= late_load_due_) {
        late_load_due_ = Clock::time_point::max();
        Send(Packet{main_->identity().address, {kCmdUpgrade, kUpLoad}}, 0, now, "loader start, answered late");
    }
    for (auto& d : devices_) {
        // The flag is cleared even when routing is off, so that answer is then never sent.
        if (d->late_load && now >= d->down_until) {
            d->late_load = false;
            if (main_->route_to_me() || force_route_)
                Send(Packet{d->core->identity().address, {kCmdUpgrade, kUpLoad}}, 0, now,
                     "device loader start, answered late");
        }
    }
}

Clock::time_point VirtualModule::NextWake(Clock::time_point now) const
{
    Clock::time_point t = Clock::time_point::max();
    // While the link is down the only wake is the end of the down span, max() when down for good.
    if (!LinkWanted(now))
        return down_until_;
    if (!out_.empty())
        t = std::min(t, out_.front().due);
    if (pending_down_ms_ >= 0)
        t = std::min(t, std::max(pending_down_at_, now));
    if (host_present_) {
        t = std::min(t, next_heartbeat_);
        t = std::min(t, next_garbage_);
        t = std::min(t, late_load_due_);
        t = std::min(t, main_->NextSample());
        // Mirrors Tick, which starts a newly switched-on heartbeat one period from now.
        if (next_heartbeat_ == Clock::time_point::max() && main_->heartbeat_ms())
            t = std::min(t, now + std::chrono::milliseconds(main_->heartbeat_ms()));
    }
    // Devices with a late answer pending wake the loop when they come back; a device down for good
    // asks for no wake.
    for (const auto& d : devices_)
        if (d->late_load && d->down_until != Clock::time_point::max())
            t = std::min(t, d->down_until);
    return t;
}

}  // namespace ztmod
