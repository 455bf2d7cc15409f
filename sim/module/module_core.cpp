/*
 * Handles one incoming module packet at a time: Handle dispatches on the first data byte to the
 * handlers for system options, queries, echo, I2C, upgrade, streams, store slots and factory data,
 * and the handlers here put reply packets, notes and link-down requests into a CoreOutput instead
 * of sending anything. State carries over between packets in ModuleCore's fields. The upgrade
 * phase moves from application to loader initialised on init, to loader running on load, and back
 * to application on reboot; code arrives into blocks prepared by address, and a UEIBytes string
 * split over several packets is assembled by CollectBytes.
 */
#include "module_core.h"

#include <cstdio>

#include "save_file.h"

namespace ztmod {

namespace {

// What an option's get returns or set takes: a byte, a 32-bit number, nothing (a call), or a
// UEIBytes string sent over several packets.
enum Kind : uint8_t { kNone, kByte, kInt, kCall, kBytes };

struct OptionInfo {
    uint8_t option;
    Kind get;  // kNone: no get
    Kind set;  // kNone: no set
    const char* name;
};

// The system entity's options: what can be read, what can be set.
const OptionInfo kSystemOptions[] = {
    {1, kByte, kNone, "module"},
    {2, kByte, kByte, "router"},
    {3, kByte, kByte, "heartbeat-interval"},
    {4, kByte, kByte, "led"},
    {6, kByte, kByte, "boot-slot"},
    {7, kInt, kNone, "version"},
    {8, kByte, kNone, "model"},
    {9, kInt, kNone, "serial-number"},
    {10, kNone, kCall, "save"},
    {11, kNone, kCall, "reset"},
    {12, kInt, kNone, "input-voltage"},
    {13, kByte, kNone, "hardware-offset"},
    {14, kByte, kNone, "base-address"},
    {15, kByte, kByte, "software-offset"},
    {16, kByte, kNone, "router-address-setting"},
    {20, kNone, kByte, "route-to-me"},
    {21, kInt, kNone, "input-current"},
    {22, kInt, kNone, "uptime"},
    {23, kInt, kNone, "maximum-temperature"},
    {24, kNone, kCall, "log-events"},
    {25, kInt, kNone, "unregulated-voltage"},
    {26, kInt, kNone, "unregulated-current"},
    {27, kInt, kNone, "temperature"},
    {28, kInt, kNone, "minimum-temperature"},
    {29, kByte, kNone, "input-power-source"},
    {30, kByte, kByte, "input-power-behavior"},
    {31, kBytes, kBytes, "input-power-behavior-config"},
    {32, kBytes, kBytes, "name"},
    {33, kInt, kNone, "power-limit"},
    {34, kInt, kInt, "power-limit-max"},
    {35, kInt, kNone, "power-limit-state"},
    {36, kNone, kCall, "reset-entity-to-factory-defaults"},
    {37, kNone, kCall, "reset-device-to-factory-defaults"},
    {38, kByte, kByte, "link-interface"},
    {39, kInt, kNone, "unique-identifier"},
    {40, kInt, kNone, "hardware-version"},
    {41, kInt, kNone, "errors"},
    {42, kByte, kByte, "led-max-brightness"},
    {43, kInt, kNone, "build"},
    {45, kInt, kNone, "protocol-features"},
};

// Linear search of the table; null for an option it lacks, which the callers answer with
// kErrInvalidOption.
const OptionInfo* sFindOption(uint8_t option)
{
    for (const OptionInfo& o : kSystemOptions)
        if (o.option == option)
            return &o;
    return nullptr;
}

constexpr size_t kMaxName = 32;          // bytes a module keeps of its name
constexpr size_t kMaxPowerConfig = 64;   // bytes of the power behaviour configuration
constexpr size_t kMaxBytesSet = 1 << 20; // largest UEIBytes string accepted
constexpr size_t kChunk = 24;            // string bytes per UEIBytes packet

// Plain byte sum, wrapping modulo 2^32; the upgrade sum reply reports it.
uint32_t sSum(const uint8_t* b, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += b[i];
    return s;
}

}  // namespace

const char* PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::kApplication: return "application";
    case Phase::kLoaderInit: return "loader initialised";
    case Phase::kLoaderRunning: return "loader running";
    }
    return "?";
}

// app_serial_ keeps the application's serial number so Reboot can restore it after a loader
// presented loader_serial. Slots and factory data start as copies of the behaviour's.
ModuleCore::ModuleCore(const Identity& identity, const Behaviour& behaviour, bool start_in_loader)
    : id_(identity), beh_(behaviour)
{
    app_serial_ = id_.serial;
    slots_ = beh_.slots;
    factory_ = beh_.factory;
    if (start_in_loader)
        phase_ = Phase::kLoaderRunning;
    // An all-zero unique identifier is replaced by words derived from the serial number and model.
    if (id_.unique_id == std::array<uint32_t, 4>{0, 0, 0, 0})
        id_.unique_id = {id_.serial, ~id_.serial, 0x5A000000u | id_.model, 0x13572468u ^ id_.serial};
}

// Labels a packet for matching, most general first: "any" always, then the command's name and
// finer labels. Example: data 03 47 00 is a system get of option 7 and gives any, system, get,
// get:7; the identify and force-route addresses stop after their own label.
std::vector<std::string> ModuleCore::RequestNames(const Packet& in)
{
    std::vector<std::string> names{"any"};
    if (in.address == kIdentifyAddress) {
        names.push_back("identify");
        return names;
    }
    if (in.address == kForceRouteAddress) {
        names.push_back("force-route");
        return names;
    }
    if (in.data.empty())
        return names;
    uint8_t cmd = in.data[0];
    if (in.size() == 2 && cmd == 0x00) {
        names.push_back("heartbeat");
        return names;
    }
    switch (cmd) {
    case kCmdQuery:
        names.push_back("query");
        if (in.at(1) == 0xFF)
            names.push_back("build");
        if (in.at(1) == 0x01)
            names.push_back("uei-query");
        break;
    case kCmdEcho: names.push_back("echo"); break;
    case kCmdStream: names.push_back("stream"); break;
    case kCmdSlot: names.push_back("slot"); break;
    case kCmdFactory: names.push_back("factory"); break;
    case kCmdI2C: names.push_back("i2c"); break;
    case kCmdSystem:
        names.push_back("system");
        if (in.size() >= 3) {
            uint8_t ob = in.data[1];
            const char* dir = (ob & 0xC0) == 0x40 ? "get" : (ob & 0xC0) == 0x80 ? "set" : nullptr;
            if (dir) {
                names.push_back(dir);
                names.push_back(std::string(dir) + ":" + std::to_string(ob & 0x3F));
            }
        }
        break;
    case kCmdUpgrade: {
        names.push_back("upgrade");
        uint8_t code = in.at(1);
        // A set of option 10 on the upgrade command is a UEIBytes data packet; its code byte
        // carries request bits, so it is checked before the code table.
        if (in.size() >= 3 && (code & 0xC0) == 0x80 && (code & 0x3F) == kUpgradeDataOption) {
            names.push_back("uei-data");
            break;
        }
        static const char* const codes[] = {"init", "data", "load", "prepare", "sum", "write", "reboot"};
        // Codes above kUpReboot, such as kUpStatus, get no code label.
        if (in.size() >= 2 && code <= kUpReboot)
            names.push_back(codes[code]);
        break;
    }
    default: break;
    }
    return names;
}

CoreOutput ModuleCore::Handle(const Packet& in, Clock::time_point now)
{
    CoreOutput out;
    // An empty packet gets a note and no reply.
    if (in.data.empty()) {
        out.notes.push_back("empty packet ignored");
        return out;
    }
    switch (in.data[0]) {
    case kCmdSystem: System(in, out, now); break;
    case kCmdQuery: Query(in, out); break;
    case kCmdEcho: out.replies.push_back(Reply(in.data)); break;
    case kCmdI2C: I2C(in, out); break;
    case kCmdUpgrade: Upgrade(in, out); break;
    case kCmdStream: Stream(in, out, now); break;
    case kCmdSlot: Slot(in, out); break;
    case kCmdFactory: Factory(in, out); break;
    default: {
        // Commands outside the UEI range are ignored; an unknown entity class
        // gets an error reply when the packet has the UEI shape.
        static const uint8_t not_uei[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
        // uei stays true only when the command byte matches none of the listed non-UEI commands.
        bool uei = true;
        for (uint8_t c : not_uei)
            uei = uei && c != in.data[0];
        if (uei && in.size() >= 3) {
            uint8_t ob = in.data[1];
            // A set (0x80) is answered with both request bits set, anything else with the bare
            // option: ob 0x85 gives 0xC5, ob 0x45 gives 0x05.
            uint8_t reply_ob = (ob & 0xC0) == 0x80 ? uint8_t(ob | 0xC0) : uint8_t(ob & 0x3F);
            out.replies.push_back(ErrorReply(in.data[0], reply_ob, in.data[2], kErrInvalidEntity));
            out.notes.push_back("unknown entity class");
        } else {
            out.notes.push_back("unknown command ignored");
        }
        break;
    }
    }
    return out;
}

// ---- query command 0x49 ----

void ModuleCore::Query(const Packet& in, CoreOutput& out)
{
    uint8_t sub = in.at(1);
    if (in.size() < 2) {
        out.notes.push_back("short query ignored");
        return;
    }
    switch (sub) {
    case 0xFF: {
        // Build query: the build number as a 32-bit value after the two echoed bytes.
        std::vector<uint8_t> d{kCmdQuery, 0xFF};
        PutU32(d, id_.build);
        out.replies.push_back(Reply(d));
        return;
    }
    case 0x01: {
        if (in.size() < 6)
            break;
        // UEI capability query: data is command, option, index, flags; flag bit 6 asks about get,
        // bit 7 about set, and the result byte starts as kErrInvalidOption.
        uint8_t cmd = in.data[2], option = in.data[3], index = in.data[4], flags = in.data[5];
        uint8_t result = kErrInvalidOption;
        bool want_get = flags & 0x40, want_set = flags & 0x80;
        if (cmd == kCmdSystem) {
            const OptionInfo* o = sFindOption(option & 0x3F);
            // Only index 0 exists. Example: option 10 (save) asked with the get flag finds get
            // kNone and stays kErrInvalidOption; asked with the set flag it gives kErrNone.
            if ((index & 0x1F) != 0)
                result = kErrIndexRange;
            else if (o && (!want_get || o->get != kNone) && (!want_set || o->set != kNone))
                result = kErrNone;
        } else if (cmd == kCmdUpgrade) {
            // The upgrade class supports only option 10, for set, at index 0, and only when the
            // identity accepts UEIBytes.
            if ((option & 0x3F) == kUpgradeDataOption && (index & 0x1F) == 0 && !want_get && id_.uei_bytes)
                result = kErrNone;
        } else {
            result = kErrInvalidEntity;
        }
        out.replies.push_back(Reply({kCmdQuery, 0x01, cmd, option, index, result}));
        return;
    }
    case 0x04:
        if (in.size() < 3)
            break;
        {
            uint8_t cls = in.data[2];
            // Entity count of a class: one each for system, I2C and upgrade, none for any other.
            uint8_t n = (cls == kCmdSystem || cls == kCmdI2C || cls == kCmdUpgrade) ? 1 : 0;
            out.replies.push_back(Reply({kCmdQuery, 0x04, cls, n}));
        }
        return;
    case 0x05:
    case 0x06:
        if (in.size() < 4)
            break;
        out.replies.push_back(Reply({kCmdQuery, sub, in.data[2], in.data[3], 0}));
        return;
    default: break;
    }
    // Reached through break when a sub-command is too short or unknown.
    out.notes.push_back("query not understood, ignored");
}

// ---- system entity ----

void ModuleCore::System(const Packet& in, CoreOutput& out, Clock::time_point now)
{
    if (in.size() < 3) {
        out.notes.push_back("system packet too short, ignored");
        return;
    }
    uint8_t ob = in.data[1], index = in.data[2];
    uint8_t option = ob & 0x3F;
    // Bits 6-7 of the option byte: 01 is get, 10 is set; 00 and 11 are ignored without a reply.
    bool get = (ob & 0xC0) == 0x40, set = (ob & 0xC0) == 0x80;
    if (!get && !set) {
        out.notes.push_back("system packet without a request bit, ignored");
        return;
    }
    // Only index 0 exists; the error echoes the bare option for a get and the option with both
    // request bits for a set.
    if ((index & 0x1F) != 0) {
        out.replies.push_back(ErrorReply(kCmdSystem, get ? option : uint8_t(option | 0xC0), index, kErrIndexRange));
        return;
    }
    if (get)
        SystemGet(option, index, in, out, now);
    else
        SystemSet(option, index, in, out);
}

void ModuleCore::SystemGet(uint8_t option, uint8_t index, const Packet& in, CoreOutput& out, Clock::time_point now)
{
    const OptionInfo* o = sFindOption(option);
    if (!o || o->get == kNone) {
        out.replies.push_back(ErrorReply(kCmdSystem, option, index, kErrInvalidOption));
        return;
    }
    uint8_t idx = index & 0x1F;
    // String options go out in chunks of up to kChunk bytes, each followed by a sequence byte
    // whose bit 7 says more follow and whose low 7 bits count up. A 30-byte value goes as 24 bytes
    // with 0x80, then 6 bytes with 0x01; an empty value still sends one packet with sequence byte
    // 0.
    if (o->get == kBytes) {
        // Option 32 is the name; the other string get, option 31, is the power configuration.
        const std::vector<uint8_t> value =
            option == 32 ? std::vector<uint8_t>(id_.name.begin(), id_.name.end()) : power_config_;
        size_t sent = 0;
        uint8_t counter = 0;
        do {
            size_t chunk = std::min(value.size() - sent, kChunk);
            bool more = sent + chunk < value.size();
            std::vector<uint8_t> d{kCmdSystem, option, idx};
            d.insert(d.end(), value.begin() + long(sent), value.begin() + long(sent + chunk));
            d.push_back(uint8_t((more ? 0x80 : 0) | (counter & 0x7F)));
            out.replies.push_back(Reply(d));
            ++counter;
            sent += chunk;
        } while (sent < value.size());
        return;
    }
    std::vector<uint8_t> d{kCmdSystem, option, idx};
    if (o->get == kByte) {
        uint8_t v = 0;
        switch (option) {
        case 1: v = id_.address; break;
        // A router address of 0 means the module's own address is reported.
        case 2: v = id_.router_address ? id_.router_address : id_.address; break;
        // Heartbeat in 100 ms units, capped at 255: 1000 ms gives 10, 30000 ms gives 255.
        case 3: v = uint8_t(std::min<uint32_t>(beh_.heartbeat_ms / 100, 255)); break;
        case 4: v = led_; break;
        case 6: v = boot_slot_; break;
        case 8: v = id_.model; break;
        case 13: v = 0; break;
        case 14: v = id_.address; break;
        case 15: v = sw_offset_; break;
        case 16: v = id_.router_address; break;
        case 29: v = 1; break;
        case 30: v = power_behaviour_; break;
        case 38: v = link_interface_; break;
        case 42: v = led_brightness_; break;
        default: break;
        }
        d.push_back(v);
    } else {
        uint32_t v = 0;
        switch (option) {
        case 7: v = id_.version; break;
        case 9: v = id_.serial; break;
        case 12: v = 5000000; break;  // microvolts
        case 21: v = 120000; break;   // microamperes
        case 22: v = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now - started_).count()); break;
        case 23: v = 41000000; break;  // micro-degrees Celsius
        case 25: v = 12000000; break;
        case 26: v = 250000; break;
        case 27: v = 35500000; break;
        // Sent as the two's-complement word of a negative reading.
        case 28: v = uint32_t(int32_t(-5000000)); break;
        case 33: v = 5000; break;
        case 34: v = power_limit_max_; break;
        case 35: v = 0; break;
        case 39: {
            // Sub-index in byte 3; the value follows the index byte.
            if (in.size() != 4 || in.data[3] > 3) {
                // Any size other than 4 is a short command; a sub-index above 3 is out of range.
                out.replies.push_back(ErrorReply(kCmdSystem, option, index, in.size() != 4 ? kErrShortCommand : kErrIndexRange));
                return;
            }
            v = id_.unique_id[in.data[3]];
            break;
        }
        case 40: v = 0x00010002; break;
        case 41: v = 0; break;
        case 43: v = id_.build; break;
        case 45: v = id_.features; break;
        default: break;
        }
        PutU32(d, v);
    }
    out.replies.push_back(Reply(d));
}

void ModuleCore::SystemSet(uint8_t option, uint8_t index, const Packet& in, CoreOutput& out)
{
    // Set replies and set errors echo the option with both request bits, so option 4 comes back as
    // 0xC4.
    uint8_t ack_ob = uint8_t(option | 0xC0);
    uint8_t idx = index & 0x1F;
    const OptionInfo* o = sFindOption(option);
    if (!o || o->set == kNone) {
        // A UEIBytes series for an option that takes none: answer once, at
        // its last packet, not once per packet.
        bool last = in.size() < 4 || !(in.data.back() & 0x80);
        if (last)
            out.replies.push_back(ErrorReply(kCmdSystem, ack_ob, index, kErrInvalidOption));
        return;
    }
    if (o->set == kBytes) {
        std::vector<uint8_t> value;
        uint8_t error = 0;
        // False both while a string is still arriving, when nothing is answered, and for a failed
        // string, which is answered only when error is set.
        if (!CollectBytes(in, value, error)) {
            if (error)
                out.replies.push_back(ErrorReply(kCmdSystem, ack_ob, index, error));
            return;
        }
        if (option == 32) {
            // The name takes at most kMaxName bytes; the power configuration at most
            // kMaxPowerConfig bytes in whole 4-byte words, so 10 bytes are refused.
            if (value.size() > kMaxName) {
                out.replies.push_back(ErrorReply(kCmdSystem, ack_ob, index, kErrSize));
                return;
            }
            id_.name.assign(value.begin(), value.end());
        } else {
            if (value.size() > kMaxPowerConfig || value.size() % 4) {
                out.replies.push_back(ErrorReply(kCmdSystem, ack_ob, index, kErrSize));
                return;
            }
            power_config_ = value;
        }
        out.replies.push_back(Reply({kCmdSystem, ack_ob, idx}));
        return;
    }
    // Exact packet size by kind: a call is command, option byte and index (3), a byte set adds one
    // value byte (4), a 32-bit set adds four (7).
    size_t want = o->set == kCall ? 3 : o->set == kByte ? 4 : 7;
    if (in.size() != want) {
        out.replies.push_back(ErrorReply(kCmdSystem, ack_ob, index, kErrSize));
        return;
    }
    uint8_t b = in.at(3);
    switch (option) {
    case 2: id_.router_address = b; break;
    // Heartbeat set in 100 ms units: 5 gives 500 ms, and 0 stops heartbeats.
    case 3: beh_.heartbeat_ms = uint32_t(b) * 100; break;
    case 4: led_ = b ? 1 : 0; break;
    case 6:
        // The boot slot is 0 or 1; 2 and above are out of range and leave it unchanged.
        if (b > 1) {
            out.replies.push_back(ErrorReply(kCmdSystem, ack_ob, index, kErrRange));
            return;
        }
        boot_slot_ = b;
        break;
    case 15: sw_offset_ = b; break;
    case 20: route_to_me_ = b != 0; break;
    case 30: power_behaviour_ = b; break;
    case 34: power_limit_max_ = GetU32(in.data, 3); break;
    case 38: link_interface_ = b; break;
    case 42: led_brightness_ = b; break;
    case 37:
        id_.name = "virtual module";
        led_ = 0;
        route_to_me_ = false;
        break;
    // Options without a case here, such as save, log-events and entity reset, are acknowledged
    // with no other effect.
    default: break;
    }
    out.replies.push_back(Reply({kCmdSystem, ack_ob, idx}));
    // The acknowledgement is queued before Reboot adds its down request and notes.
    if (option == 11)
        Reboot(out, "reset");
}

// Assembles a UEIBytes string from packets laid out as command, option byte, index, data bytes,
// sequence byte, and returns true with result filled only at the last packet of an unbroken
// string. Example: packets with sequence bytes 0x80 (24 bytes) and 0x01 (6 bytes) return false,
// then true with 30 bytes. A string received out of order is dropped, and error is set only at its
// last packet, so the caller answers once.
bool ModuleCore::CollectBytes(const Packet& in, std::vector<uint8_t>& result, uint8_t& error)
{
    error = 0;
    // A packet too short for a sequence byte fails at once and ends any string in progress.
    if (in.size() < 4) {
        error = kErrShortCommand;
        bytes_active_ = false;
        return false;
    }
    uint8_t seq_byte = in.data.back();
    uint8_t seq = seq_byte & 0x7F;
    bool more = seq_byte & 0x80;
    // same: a string is being collected for this command and option.
    bool same = bytes_active_ && bytes_cmd_ == in.data[0] && bytes_option_ == (in.data[1] & 0x3F);
    // Sequence numbers wrap at 7 bits: a 0 that is the next expected number
    // continues the string.
    if (seq == 0 && !(same && !bytes_broken_ && bytes_expected_ == 0 && !bytes_buffer_.empty())) {
        bytes_active_ = true;
        bytes_broken_ = false;
        bytes_cmd_ = in.data[0];
        bytes_option_ = in.data[1] & 0x3F;
        bytes_expected_ = 0;
        bytes_buffer_.clear();
    } else if (!same || bytes_broken_ || seq != bytes_expected_) {
        // Out of order: the string is lost; tell the host at its last packet.
        bytes_broken_ = true;
        bytes_active_ = true;
        bytes_cmd_ = in.data[0];
        bytes_option_ = in.data[1] & 0x3F;
        if (!more) {
            bytes_active_ = false;
            error = kErrPacket;
        }
        return false;
    }
    // The data lies between the index byte and the sequence byte.
    bytes_buffer_.insert(bytes_buffer_.end(), in.data.begin() + 3, in.data.end() - 1);
    // 127 is followed by 0, which the start test above treats as a continuation.
    bytes_expected_ = uint8_t((seq + 1) & 0x7F);
    // When the packet that passes kMaxBytesSet is the last, the error is kErrOverrun; later
    // packets of a string already marked broken go through the branch above and end in kErrPacket.
    if (bytes_buffer_.size() > kMaxBytesSet) {
        bytes_broken_ = true;
        if (!more) {
            bytes_active_ = false;
            error = kErrOverrun;
        }
        return false;
    }
    if (more)
        return false;
    bytes_active_ = false;
    // The buffer is swapped out and cleared so the next string starts empty.
    result.swap(bytes_buffer_);
    bytes_buffer_.clear();
    return true;
}

// ---- I2C ----

void ModuleCore::I2C(const Packet& in, CoreOutput& out)
{
    // I2C data is command, bus index, device address, then a length (or a pull-up value) and write
    // bytes; the reply's status byte is 0, or 0x80 with the error code.
    if (in.size() < 4) {
        out.notes.push_back("I2C packet too short, ignored");
        return;
    }
    uint8_t index = in.data[1], addr = in.data[2];
    uint8_t err = 0;
    // A 4-byte packet to address 1 sets the pull-ups; the value is echoed with status 0, or an
    // index-range error for a bus other than 0.
    if (in.size() == 4 && addr == 1) {
        // Pull-ups on or off.
        out.replies.push_back(Reply({kCmdI2C, index, 1, in.data[3], uint8_t(index ? 0x80 | kErrIndexRange : 0)}));
        return;
    }
    if (in.size() < 5) {
        out.notes.push_back("I2C packet too short, ignored");
        return;
    }
    uint8_t length = in.data[3];
    if (index != 0)
        err = kErrIndexRange;
    // Odd address: a read of up to 23 bytes from the device at the address with bit 0 cleared;
    // with no bus attached the answer is kErrIO, and an error reply carries count 0 and no data.
    if (addr & 1) {
        std::vector<uint8_t> got;
        if (!err && length > 23)
            err = kErrSize;
        if (!err)
            err = bus_ ? bus_->Read(uint8_t(addr & 0xFE), length, got) : uint8_t(kErrIO);
        std::vector<uint8_t> d{kCmdI2C, index, addr, uint8_t(err ? 0 : got.size()), uint8_t(err ? 0x80 | err : 0)};
        if (!err)
            d.insert(d.end(), got.begin(), got.end());
        out.replies.push_back(Reply(d));
        return;
    }
    // A write's length must equal the bytes actually sent and be at most 23: length 3 with two
    // bytes is kErrSize.
    size_t have = in.size() - 5;
    if (!err && (length > 23 || length != have))
        err = kErrSize;
    if (!err)
        err = bus_ ? bus_->Write(addr, in.data.data() + 5, have) : uint8_t(kErrIO);
    out.replies.push_back(Reply({kCmdI2C, index, addr, 0, uint8_t(err ? 0x80 | err : 0)}));
}

// The first byte sets the register pointer and the rest fill registers from there: 10 AA BB stores
// AA at 0x10 and BB at 0x11 and leaves the pointer at 0x12, where BusRead continues. An empty
// write leaves the pointer alone.
void ModuleCore::BusWrite(const uint8_t* bytes, size_t count)
{
    if (count == 0)
        return;
    pointer_ = bytes[0];
    for (size_t i = 1; i < count; ++i)
        registers_[pointer_++] = bytes[i];
}

void ModuleCore::BusRead(size_t count, std::vector<uint8_t>& out)
{
    for (size_t i = 0; i < count; ++i)
        out.push_back(registers_[pointer_++]);
}

// ---- upgrade ----

ReceivedBlock* ModuleCore::OpenBlock()
{
    // The prepared block, looked up in loader_ while the loader is initialised and in firmware_
    // otherwise; null when none is prepared.
    if (block_ < 0)
        return nullptr;
    std::vector<ReceivedBlock>& list = phase_ == Phase::kLoaderInit ? loader_ : firmware_;
    return size_t(block_) < list.size() ? &list[size_t(block_)] : nullptr;
}

void ModuleCore::AcceptCode(const uint8_t* bytes, size_t count)
{
    // Sum and byte count cover the data since the last prepare or sum request. Loader code goes
    // straight into its block; firmware is held in pending_ until a write commits it.
    sum_ += sSum(bytes, count);
    transfer_bytes_ += uint32_t(count);
    if (phase_ == Phase::kLoaderInit) {
        if (ReceivedBlock* b = OpenBlock())
            b->code.insert(b->code.end(), bytes, bytes + count);
    } else {
        pending_.insert(pending_.end(), bytes, bytes + count);
    }
}

void ModuleCore::Reboot(CoreOutput& out, const char* why)
{
    // Streams end with the reboot; state_changed reports that only when some were running.
    if (streaming())
        out.state_changed = true;
    StopStreams();
    std::string error;
    if (!SaveFiles(&error))
        out.notes.push_back(error);
    std::string fired;
    // Written firmware changes version and build at the reboot unless the keep-firmware fault
    // fires. Without next_version the packed word gets 1 added, which raises the patch number in
    // either layout: 1.9.15 becomes 1.9.16.
    if (firmware_written_ && faults_.Fires(FaultKind::kKeepFirmware, &fired)) {
        out.notes.push_back("fault " + fired + ": comes back with the old firmware, version " +
                            VersionText(id_.version) + " build " + std::to_string(id_.build));
    } else if (firmware_written_) {
        id_.version = beh_.next_version ? beh_.next_version : id_.version + 1;
        id_.build = beh_.next_build ? beh_.next_build : id_.build + 1;
        out.notes.push_back("comes back with version " + VersionText(id_.version) + " build " +
                            std::to_string(id_.build));
    }
    firmware_written_ = false;
    // The application's serial number and phase come back, and any prepared block and uncommitted
    // firmware data are dropped.
    id_.serial = app_serial_;
    phase_ = Phase::kApplication;
    block_ = -1;
    pending_.clear();
    route_to_me_ = false;
    ++reboots_;
    out.down = CoreOutput::Down::kFor;
    out.down_ms = beh_.reboot_down_ms;
    out.notes.push_back(std::string(why) + ": rebooting");
}

void ModuleCore::Upgrade(const Packet& in, CoreOutput& out)
{
    if (in.size() < 2) {
        out.notes.push_back("upgrade packet too short, ignored");
        return;
    }
    uint8_t code = in.data[1];
    // A code byte with request bits is the UEI form, handled by UpgradeUEI.
    if ((code & 0xC0) != 0) {
        UpgradeUEI(in, out);
        return;
    }
    std::string fired;
    switch (code) {
    // Init starts a new transfer: received loader and firmware blocks and per-address attempt
    // counts are discarded, and the reply carries load_base.
    case kUpInit: {
        phase_ = Phase::kLoaderInit;
        loader_.clear();
        firmware_.clear();
        block_attempts_.clear();
        block_ = -1;
        pending_.clear();
        std::vector<uint8_t> d{kCmdUpgrade, kUpInit};
        PutU32(d, beh_.load_base);
        out.replies.push_back(Reply(d));
        return;
    }
    case kUpPrepare: {
        // Prepare is command, code, flags and a 4-byte address. It is refused in the application
        // phase, that is before init.
        if (in.size() != 7) {
            out.replies.push_back(Reply({kCmdUpgrade, kUpStatus, kErrShortCommand, 0, 0}));
            return;
        }
        uint8_t flags = in.data[2];
        uint32_t address = GetU32(in.data, 3);
        if (phase_ == Phase::kApplication) {
            out.replies.push_back(Reply({kCmdUpgrade, kUpStatus, kErrMode, 0, 0}));
            out.notes.push_back("prepare refused: the loader is not initialised");
            return;
        }
        if (faults_.Fires(FaultKind::kRefusePrepare, &fired)) {
            out.replies.push_back(Reply({kCmdUpgrade, kUpStatus, 1, 0, 0}));
            out.notes.push_back("fault " + fired);
            return;
        }
        std::vector<ReceivedBlock>& list = phase_ == Phase::kLoaderInit ? loader_ : firmware_;
        block_ = -1;
        // A block is found by address, in loader_ before load and in firmware_ after; an address
        // prepared again reuses its entry and starts its code over, so list order is the order of
        // first preparation.
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].address == address)
                block_ = int(i);
        if (block_ < 0) {
            list.push_back(ReceivedBlock{flags, address, {}});
            block_ = int(list.size() - 1);
        }
        list[size_t(block_)].flags = flags;
        list[size_t(block_)].code.clear();  // a block announced again starts over
        pending_.clear();
        sum_ = 0;
        transfer_bytes_ = 0;
        fail_block_ = false;
        if (phase_ == Phase::kLoaderRunning) {
            // Only while the loader runs: with fail-block value k, the first k attempts at each
            // address fail their sum, so k = 2 fails attempts 1 and 2 and lets attempt 3 pass.
            uint32_t attempt = ++block_attempts_[address];
            int64_t k = faults_.Value(FaultKind::kFailBlock);
            fail_block_ = k > 0 && attempt <= uint64_t(k);
        }
        std::vector<uint8_t> d{kCmdUpgrade, kUpStatus, 0};
        const bool zero = faults_.Fires(FaultKind::kZeroBlockSize, &fired);
        PutU16(d, zero ? 0 : beh_.block_size);
        out.replies.push_back(Reply(d));
        if (zero)
            out.notes.push_back("fault " + fired + ": block size 0");
        return;
    }
    case kUpData: {
        // n counts the code bytes after the two header bytes; the reply echoes how many were
        // accepted.
        size_t n = in.size() - 2;
        if (block_ < 0) {
            out.replies.push_back(Reply({kCmdUpgrade, kUpData, 0}));
            out.notes.push_back("data without a prepared block: nothing accepted");
            return;
        }
        if (n > 0 && faults_.Fires(FaultKind::kShortData, &fired)) {
            // The short-data fault claims one byte fewer than sent and keeps none of them.
            out.replies.push_back(Reply({kCmdUpgrade, kUpData, uint8_t(n - 1)}));
            out.notes.push_back("fault " + fired + ": chunk discarded");
            return;
        }
        AcceptCode(in.data.data() + 2, n);
        out.replies.push_back(Reply({kCmdUpgrade, kUpData, uint8_t(n)}));
        return;
    }
    case kUpSum: {
        // The reply carries the sum so far, with kErrMode when no block is prepared; the sum and
        // byte count then restart, so each sum request covers only the data since the previous
        // one.
        uint32_t sum = sum_;
        uint8_t status = block_ < 0 ? kErrMode : 0;
        if (faults_.Fires(FaultKind::kWrongSum, &fired)) {
            sum += 1;
            out.notes.push_back("fault " + fired);
        }
        if (fail_block_) {
            status = 1;
            out.notes.push_back("fault fail-block: this attempt at the block fails");
        }
        std::vector<uint8_t> d{kCmdUpgrade, kUpStatus, status};
        PutU32(d, sum);
        out.replies.push_back(Reply(d));
        sum_ = 0;
        transfer_bytes_ = 0;
        return;
    }
    case kUpWrite: {
        if (in.size() != 4) {
            out.replies.push_back(Reply({kCmdUpgrade, kUpStatus, kErrShortCommand}));
            return;
        }
        // Write is command, code and a 16-bit count that must match the firmware bytes held in
        // pending_; only a running loader with a prepared block accepts it. Success moves pending_
        // into the block and marks firmware as written for the next reboot.
        uint16_t n = GetU16(in.data, 2);
        ReceivedBlock* b = phase_ == Phase::kLoaderRunning ? OpenBlock() : nullptr;
        uint8_t status = 0;
        std::string fired;
        if (!b)
            status = kErrMode;
        else if (n != pending_.size())
            status = kErrSize;
        if (status == 0 && faults_.Fires(FaultKind::kFailWrite, &fired)) {
            status = 1;
            out.notes.push_back("fault " + fired + ": the write fails");
        } else if (status == 0) {
            b->code.insert(b->code.end(), pending_.begin(), pending_.end());
            firmware_written_ = true;
        } else {
            out.notes.push_back("write of " + std::to_string(n) + " bytes with " + std::to_string(pending_.size()) +
                                " received: refused");
        }
        // pending_ is emptied whether the write succeeded or not.
        pending_.clear();
        out.replies.push_back(Reply({kCmdUpgrade, kUpStatus, status}));
        return;
    }
    case kUpLoad: {
        std::string error;
        // Received code is saved when the loader starts.
        if (!SaveFiles(&error))
            out.notes.push_back(error);
        phase_ = Phase::kLoaderRunning;
        block_ = -1;
        pending_.clear();
        // The loader's own serial number applies only to the start modes that take the link down.
        if (beh_.loader_serial && beh_.loader_start != LoaderStart::kStay) {
            id_.serial = beh_.loader_serial;
            char text[64];
            snprintf(text, sizeof text, "the loader presents serial number %08X", beh_.loader_serial);
            out.notes.push_back(text);
        }
        // Each start mode maps onto the link: stay answers, drop answers and goes down for
        // loader_down_ms, late goes down and asks for the answer later, never goes down for good
        // without answering.
        switch (beh_.loader_start) {
        case LoaderStart::kStay: out.replies.push_back(Reply({kCmdUpgrade, kUpLoad})); break;
        case LoaderStart::kDrop:
            out.replies.push_back(Reply({kCmdUpgrade, kUpLoad}));
            out.down = CoreOutput::Down::kFor;
            out.down_ms = beh_.loader_down_ms;
            break;
        case LoaderStart::kLate:
            out.down = CoreOutput::Down::kFor;
            out.down_ms = beh_.loader_down_ms;
            out.late_load_reply = true;
            break;
        case LoaderStart::kNever: out.down = CoreOutput::Down::kForever; break;
        }
        out.notes.push_back(std::string("loader started (") + LoaderStartName(beh_.loader_start) + ")");
        return;
    }
    case kUpReboot: Reboot(out, "reboot"); return;
    default: out.notes.push_back("unknown upgrade code ignored"); return;
    }
}

void ModuleCore::UpgradeUEI(const Packet& in, CoreOutput& out)
{
    uint8_t ob = in.data[1];
    uint8_t option = ob & 0x3F;
    uint8_t index = in.at(2);
    bool set = (ob & 0xC0) == 0x80;
    if (in.size() < 3) {
        out.notes.push_back("upgrade UEI too short, ignored");
        return;
    }
    // Only a set of option 10 is accepted; a get echoes the bare option, and a set of another
    // option echoes it with both request bits.
    if (!set || option != kUpgradeDataOption) {
        out.replies.push_back(ErrorReply(kCmdUpgrade, set ? uint8_t(ob | 0xC0) : option, index, kErrInvalidOption));
        return;
    }
    uint8_t ack = uint8_t(option | 0xC0);
    std::vector<uint8_t> value;
    uint8_t error = 0;
    if (!CollectBytes(in, value, error)) {
        if (error)
            out.replies.push_back(ErrorReply(kCmdUpgrade, ack, index, error));
        return;
    }
    // uei_bytes is checked after the string is complete, so a module without it still collects the
    // packets and answers once with kErrInvalidOption.
    if (!id_.uei_bytes) {
        out.replies.push_back(ErrorReply(kCmdUpgrade, ack, index, kErrInvalidOption));
        return;
    }
    if (block_ < 0) {
        out.replies.push_back(ErrorReply(kCmdUpgrade, ack, index, kErrMode));
        out.notes.push_back("UEIBytes data without a prepared block");
        return;
    }
    AcceptCode(value.data(), value.size());
    // The acknowledgement carries the index with its top three bits cleared.
    out.replies.push_back(Reply({kCmdUpgrade, ack, uint8_t(index & 0x1F)}));
    out.notes.push_back("accepted " + std::to_string(value.size()) + " bytes as UEIBytes");
}

// ---- received code ----

std::vector<uint8_t> ModuleCore::LoaderBytes() const
{
    // Blocks are joined in list order, the order of their first preparation, not by address:
    // blocks prepared at 0x2000 then 0x1000 put 0x2000's code first.
    std::vector<uint8_t> all;
    for (const auto& b : loader_)
        all.insert(all.end(), b.code.begin(), b.code.end());
    return all;
}

std::vector<uint8_t> ModuleCore::FirmwareBytes() const
{
    std::vector<uint8_t> all;
    for (const auto& b : firmware_)
        all.insert(all.end(), b.code.begin(), b.code.end());
    return all;
}

namespace {

bool sWrite(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error)
{
    // An empty path writes nothing and counts as success.
    if (path.empty() || SaveFile_Write(path, bytes))
        return true;
    if (error)
        *error = "cannot write '" + path + "'";
    return false;
}

}  // namespace

bool ModuleCore::SaveFiles(std::string* error) const
{
    bool ok = true;
    // Only non-empty lists are written. sWrite is called before && ok, so a failed loader write
    // does not skip the firmware; error keeps the text of the last failure.
    if (!loader_.empty())
        ok = sWrite(beh_.save_loader, LoaderBytes(), error) && ok;
    if (!firmware_.empty())
        ok = sWrite(beh_.save_firmware, FirmwareBytes(), error) && ok;
    return ok;
}

}  // namespace ztmod
