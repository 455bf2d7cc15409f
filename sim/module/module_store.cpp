// The module's streams (stream control 0x5D and the samples of the system
// entity's measurements), its store slots (0x04) and its factory data
// (0x5E), as a module answers them.
#include <algorithm>
#include <cstdio>

#include "module_core.h"

namespace ztmod {

namespace {

// System options a module streams: input voltage, input current, uptime and
// temperature.
const uint8_t kStreamable[] = {12, 21, 22, 27};
// Stream control sub-commands are sent in the packet's second byte. Acknowledgements echo them
// with the top two bits set, so 0x81 comes back as 0xC1. The query reply carries only the low six
// bits.
const uint8_t kStreamEnable = 0x81, kStreamDisable = 0x82, kStreamQuery = 0x41;
// This value goes in the third byte of every sample packet that TakeSamples builds.
const uint8_t kStreamIndexBit = 0x40;  // index byte of a streamed value
const uint8_t kKindInt = 3;             // a 32-bit sample without sub-index
// Caps how many periods one TakeSamples call emits when it is late. Beyond this cap the schedule
// jumps ahead instead of flooding the host.
const int kMaxCatchUp = 50;             // rounds of samples sent at once when late

// Sub-commands 1 to 4 name a store and slot directly. Sub-commands 6 to 8 name an open handle.
const uint8_t kSlotCapacity = 1, kSlotSize = 2, kSlotOpenRead = 3, kSlotOpenWrite = 4, kSlotRead = 6,
              kSlotWrite = 7, kSlotClose = 8;
// A slot read returns at most this many bytes per reply.
const size_t kSlotChunk = 25;
// In a factory code, kFactoryFirst starts a transfer and kFactoryWrite selects writing. The low
// nibble names the data set. kFactoryClose on its own ends the transfer.
const uint8_t kFactoryFirst = 0x40, kFactoryWrite = 0x10, kFactoryClose = 0x20;
const size_t kFactoryChunk = 26;
// Sent when a slot read finds no bytes left.
const uint8_t kErrEOF = 10;

// Uppercase hex with no separators, so {0x0A, 0xFF} gives "0AFF". An empty vector gives an empty
// string.
std::string sHex(const std::vector<uint8_t>& bytes)
{
    std::string text;
    // Two hex digits plus the terminating null.
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02X", v);
        text += b;
    }
    return text;
}

}  // namespace

// ---- streams ----

uint32_t ModuleCore::SampleValue(uint8_t option, Clock::time_point now) const
{
    // Every value is derived from the milliseconds since started_, so samples repeat predictably.
    // For example, option 12 at 1234 ms gives 5000000 + 234 × 10 = 5002340.
    const uint64_t ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
    switch (option) {
    case 12: return 5000000 + uint32_t(ms % 1000) * 10;     // microvolts
    case 21: return 120000 + uint32_t(ms % 500);            // microamperes
    case 22: return uint32_t(ms / 1000);                    // seconds
    case 27: return 35500000 + uint32_t(ms % 100) * 1000;   // micro-degrees Celsius
    default: return 0;
    }
}

// Byte 1 is the sub-command and byte 2 an index. Enable and disable need exactly seven bytes: the
// index, then module, command, option and entity.
void ModuleCore::Stream(const Packet& in, CoreOutput& out, Clock::time_point now)
{
    // Under three bytes there is no index to echo, so no reply is sent.
    if (in.size() < 3) {
        out.notes.push_back("stream control too short, ignored");
        return;
    }
    const uint8_t ob = in.data[1], index = in.data[2];
    if (ob == kStreamQuery) {
        // The last byte is 1 or 0 from streaming(). The index comes back as 0.
        out.replies.push_back(Reply({kCmdStream, uint8_t(ob & 0x3F), 0, uint8_t(streaming() ? 1 : 0)}));
        return;
    }
    if (ob != kStreamEnable && ob != kStreamDisable) {
        out.replies.push_back(ErrorReply(kCmdStream, uint8_t(ob & 0x3F), index, kErrInvalidOption));
        return;
    }
    const uint8_t ack = uint8_t(ob | 0xC0);
    if (in.size() != 7) {
        out.replies.push_back(ErrorReply(kCmdStream, ack, index, kErrShortCommand));
        return;
    }
    // 0xFF in module, command or entity matches anything. An option of 0xFF selects all four
    // streamable options. The checks run in order, and the first failure sets the error.
    const uint8_t module = in.data[3], cmd = in.data[4], option = in.data[5], entity = in.data[6];
    uint8_t error = kErrNone;
    std::vector<uint8_t> options;
    if (module != id_.address && module != 0xFF)
        error = kErrParam;
    else if (cmd != kCmdSystem && cmd != 0xFF)
        error = kErrInvalidEntity;
    else if (entity != 0 && entity != 0xFF)
        error = kErrIndexRange;
    else if (option == 0xFF)
        options.assign(std::begin(kStreamable), std::end(kStreamable));
    else if (std::find(std::begin(kStreamable), std::end(kStreamable), option) != std::end(kStreamable))
        options.push_back(option);
    else
        error = kErrInvalidOption;
    if (error != kErrNone) {
        out.replies.push_back(ErrorReply(kCmdStream, ack, index, error));
        out.notes.push_back("stream request refused, error " + std::to_string(error));
        return;
    }
    // streaming_ is a set, so enabling an option already streamed, or disabling one that is not,
    // changes nothing.
    for (uint8_t o : options) {
        if (ob == kStreamEnable)
            streaming_.insert(o);
        else
            streaming_.erase(o);
    }
    // max means no sample is due. The first enable schedules a round for now, so the next
    // TakeSamples sends at once. Later enables keep the running schedule.
    if (streaming_.empty())
        next_sample_ = Clock::time_point::max();
    else if (next_sample_ == Clock::time_point::max())
        next_sample_ = now;
    out.state_changed = true;
    out.replies.push_back(Reply({kCmdStream, ack, 0}));
}

// Each round sends one packet per streamed option, all with the same timestamp. A packet holds the
// command, option, index bit, kind, then the microseconds since started_ as a high and low word,
// then the value and a sequence byte.
std::vector<Packet> ModuleCore::TakeSamples(Clock::time_point now)
{
    std::vector<Packet> samples;
    if (streaming_.empty() || beh_.stream_rate_hz == 0)
        return samples;
    // For example, 10 per second gives a 100,000,000 ns period.
    const auto period = std::chrono::nanoseconds(1000000000ull / beh_.stream_rate_hz);
    for (int round = 0; next_sample_ <= now && round < kMaxCatchUp; ++round) {
        // The timestamp comes from the scheduled time, not from now, so samples stay evenly spaced
        // even when sent late.
        const uint64_t us =
            uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(next_sample_ - started_).count());
        for (uint8_t option : streaming_) {
            std::vector<uint8_t> d{kCmdSystem, option, kStreamIndexBit, kKindInt};
            PutU32(d, uint32_t(us >> 32));
            PutU32(d, uint32_t(us));
            PutU32(d, SampleValue(option, next_sample_));
            d.push_back(0);  // sequence byte: a whole sample
            samples.push_back(Reply(std::move(d)));
            ++samples_sent_;
        }
        next_sample_ += std::chrono::duration_cast<Clock::duration>(period);
    }
    // For example, at 100 per second and two seconds late, 50 rounds cover 500 ms. The rest is
    // skipped, and the next round is one period after now.
    if (next_sample_ <= now)  // too far behind: skip what was missed
        next_sample_ = now + std::chrono::duration_cast<Clock::duration>(period);
    return samples;
}

// Has the same effect as disabling every option, but sends no reply and sets no state_changed.
void ModuleCore::StopStreams()
{
    streaming_.clear();
    next_sample_ = Clock::time_point::max();
}

// ---- store slots ----

void ModuleCore::Slot(const Packet& in, CoreOutput& out)
{
    const uint8_t sub = in.at(1);
    // The error reply echoes the command, the sub-command with 0x80 set and byte 2. For
    // sub-commands 1 to 4 it also echoes byte 3, and then the error code.
    auto fail = [&](uint8_t code) {
        // The request's identifying bytes come back with the error bit.
        std::vector<uint8_t> d{kCmdSlot, uint8_t(sub | 0x80), in.at(2)};
        if (sub >= kSlotCapacity && sub <= kSlotOpenWrite)
            d.push_back(in.at(3));
        d.push_back(code);
        out.replies.push_back(Reply(d));
        out.notes.push_back("store slot request refused, error " + std::to_string(code));
    };
    if (in.size() < 3) {
        out.notes.push_back("store slot request too short, ignored");
        return;
    }
    if (sub >= kSlotCapacity && sub <= kSlotOpenWrite) {
        if (in.size() != 4)
            return fail(kErrShortCommand);
        const uint8_t store = in.data[2], slot = in.data[3];
        if (store >= kStores || slot >= kSlotsPerStore)
            return fail(kErrRange);
        const auto key = std::make_pair(store, slot);
        if (sub == kSlotCapacity || sub == kSlotSize) {
            auto it = slots_.find(key);
            // Capacity is the configured beh_.slot_capacity for every slot. Size is the number of
            // stored bytes, or 0 for a slot never written. Both go out as 16 bits.
            const size_t value = sub == kSlotCapacity ? beh_.slot_capacity : it == slots_.end() ? 0 : it->second.size();
            std::vector<uint8_t> d{kCmdSlot, sub, store, slot};
            PutU16(d, uint16_t(value));
            out.replies.push_back(Reply(d));
            return;
        }
        // A slot may have many readers, but a write handle excludes every other open. Opening to
        // write is refused while any handle is open on that slot.
        for (const auto& o : open_slots_)
            if (o.second.slot == key && (o.second.write || sub == kSlotOpenWrite))
                return fail(kErrBusy);
        if (open_slots_.size() >= 8)
            return fail(kErrBusy);
        // Handles are given out in turn from next_handle_, skipping 0, 255 and any in use. The
        // uint8_t wraps around. With at most eight open, the search always ends.
        uint8_t handle = next_handle_;
        while (handle == 0 || handle == 255 || open_slots_.count(handle))
            ++handle;
        next_handle_ = uint8_t(handle + 1);
        OpenSlot& o = open_slots_[handle];
        o.slot = key;
        o.write = sub == kSlotOpenWrite;
        o.read_at = 0;
        // Opening for writing empties the slot at once, so closing without writing leaves the slot
        // empty.
        if (o.write) {
            slots_[key].clear();
            out.state_changed = true;
        }
        out.replies.push_back(Reply({kCmdSlot, sub, store, slot, handle}));
        return;
    }
    const uint8_t handle = in.data[2];
    auto it = open_slots_.find(handle);
    if (sub != kSlotRead && sub != kSlotWrite && sub != kSlotClose)
        return fail(kErrParam);
    if (it == open_slots_.end())
        return fail(kErrNotFound);
    std::vector<uint8_t>& bytes = slots_[it->second.slot];
    if (sub == kSlotClose) {
        if (in.size() != 3)
            return fail(kErrShortCommand);
        // Closing a write handle marks the state changed. Closing a read handle keeps any flag
        // already set.
        out.state_changed = out.state_changed || it->second.write;
        open_slots_.erase(it);
        out.replies.push_back(Reply({kCmdSlot, sub, handle, 0}));
        return;
    }
    if (sub == kSlotRead) {
        if (it->second.write)
            return fail(kErrMode);
        // The remainder is clamped to zero when read_at is past the end. For example, a 60-byte
        // slot reads as 25, 25 and 10 bytes, then kErrEOF.
        const size_t n = std::min(kSlotChunk, bytes.size() - std::min(bytes.size(), it->second.read_at));
        if (n == 0)
            return fail(kErrEOF);
        std::vector<uint8_t> d{kCmdSlot, sub, handle};
        d.insert(d.end(), bytes.begin() + long(it->second.read_at), bytes.begin() + long(it->second.read_at + n));
        it->second.read_at += n;
        out.replies.push_back(Reply(d));
        return;
    }
    if (!it->second.write)
        return fail(kErrMode);
    // The payload is everything after the handle. If it would exceed the capacity, the whole write
    // is refused and nothing is appended.
    const size_t n = in.size() - 3;
    if (bytes.size() + n > beh_.slot_capacity)
        return fail(kErrOverrun);
    // The reply carries the byte sum modulo 256, so 0xF0 and 0x20 give 0x10.
    uint8_t sum = 0;
    for (size_t i = 3; i < in.size(); ++i) {
        bytes.push_back(in.data[i]);
        sum = uint8_t(sum + in.data[i]);
    }
    out.replies.push_back(Reply({kCmdSlot, sub, handle, sum}));
}

// ---- factory data ----

void ModuleCore::Factory(const Packet& in, CoreOutput& out)
{
    if (in.size() < 2) {
        out.notes.push_back("factory data request too short, ignored");
        return;
    }
    const uint8_t code = in.data[1];
    const uint8_t set = code & 0x0F;
    auto fail = [&](uint8_t reply_code, uint8_t error) {
        out.replies.push_back(Reply({kCmdFactory, uint8_t(reply_code | 0x80), error}));
        out.notes.push_back("factory data request refused, error " + std::to_string(error));
    };
    // A close is code 0x20 followed by a 16-bit total. The total must equal the bytes written, or
    // the size of the stored set when reading.
    if (code == kFactoryClose) {
        if (in.size() != 4)
            return fail(0, kErrShortCommand);
        if (!factory_active_)
            return fail(0, kErrMode);
        // The session is cleared before the size check, so a close that fails still ends the
        // transfer, and a rejected write is never stored.
        factory_active_ = false;
        const size_t total = GetU16(in.data, 2);
        if (factory_write_) {
            if (total != factory_buffer_.size())
                return fail(0, kErrSize);
            factory_[factory_code_] = factory_buffer_;
            out.state_changed = true;
        } else {
            auto it = factory_.find(factory_code_);
            if (it == factory_.end() || total != it->second.size())
                return fail(0, kErrSize);
        }
        out.replies.push_back(Reply({kCmdFactory, 0}));
        return;
    }
    // Any code with 0x80 or 0x20 set, other than an exact close, is refused. For example, 0x21 is
    // refused.
    if (code & 0xA0)
        return fail(set, kErrParam);
    const bool write = code & kFactoryWrite;
    // A first chunk starts a new session and discards any unfinished one. Each later chunk must
    // match that session's set and direction.
    if (code & kFactoryFirst) {
        factory_active_ = true;
        factory_write_ = write;
        factory_code_ = set;
        factory_buffer_.clear();
        factory_read_at_ = 0;
    } else if (!factory_active_ || factory_code_ != set || factory_write_ != write) {
        return fail(set, kErrMode);
    }
    if (write) {
        // Overrunning kFactoryMax ends the session, and the buffered bytes are never stored.
        if (factory_buffer_.size() + (in.size() - 2) > kFactoryMax) {
            factory_active_ = false;
            return fail(set, kErrOverrun);
        }
        factory_buffer_.insert(factory_buffer_.end(), in.data.begin() + 2, in.data.end());
        out.replies.push_back(Reply({kCmdFactory, set}));
        return;
    }
    // Each read request is exactly two bytes and returns the next 26 bytes at most. Once the set
    // is used up, replies carry no data instead of an error.
    if (in.size() != 2)
        return fail(set, kErrShortCommand);
    auto it = factory_.find(set);
    if (it == factory_.end()) {
        factory_active_ = false;
        return fail(set, kErrNotFound);
    }
    const size_t n = std::min(kFactoryChunk, it->second.size() - std::min(it->second.size(), factory_read_at_));
    std::vector<uint8_t> d{kCmdFactory, set};
    d.insert(d.end(), it->second.begin() + long(factory_read_at_), it->second.begin() + long(factory_read_at_ + n));
    factory_read_at_ += n;
    out.replies.push_back(Reply(d));
}

// ---- state ----

std::string ModuleCore::StateText() const
{
    std::string text = "streams:";
    if (streaming_.empty())
        text += " none";
    for (uint8_t o : streaming_)
        text += " " + std::to_string(o);
    text += " (" + std::to_string(beh_.stream_rate_hz) + " per second, " + std::to_string(samples_sent_) +
            " samples sent)\n";
    // Each line looks like "slot 1:2 3 bytes 0A0B0C". Empty slots are skipped, but factory sets
    // are listed even when empty.
    for (const auto& s : slots_) {
        if (s.second.empty())
            continue;
        text += "slot " + std::to_string(s.first.first) + ":" + std::to_string(s.first.second) + " " +
                std::to_string(s.second.size()) + " bytes " + sHex(s.second) + "\n";
    }
    for (const auto& f : factory_)
        text += "factory " + std::to_string(f.first) + " " + std::to_string(f.second.size()) + " bytes " +
                sHex(f.second) + "\n";
    return text;
}

}  // namespace ztmod
