/*
 * Models the boot ROM's command handling apart from any transport. command decodes a 16-byte
 * command and either answers at once, writes to a sparse byte map of memory, or, for write file,
 * starts a data phase that data then fills. reply adds the configured security word and packs the
 * words low byte first. The RomFaults settings in config_ can make it silent, answer early, end a
 * file with the wrong word, omit the security word, or vanish partway through a file; once it has
 * vanished, command does nothing and data takes bytes without storing them.
 */
#include "boot_rom.h"

#include <cstdarg>

namespace {
// Command fields are big-endian, unlike reply words: bytes 12 34 56 78 give 0x12345678.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint32_t kOcotpCfg0 = 0x401F4410;
constexpr uint32_t kOcotpCfg1 = 0x401F4420;
// A write file of zero bytes or of more than this many is refused with the bad-command status.
constexpr uint32_t kMaxFile = 16u << 20;  // larger than any RAM of the part
constexpr uint32_t kStatusBadCommand = 0x33333333;
}  // namespace

BootRom::BootRom(const RomConfig& config) : config_(config) {}

void BootRom::log_line(const char* fmt, ...)
{
    if (config_.log == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(config_.log, fmt, ap);
    va_end(ap);
    fputc('\n', config_.log);
    fflush(config_.log);
}

RomReply BootRom::reply(std::vector<uint32_t> words) const
{
    RomReply r;
    r.has_security = !config_.faults.no_security;
    r.security = config_.security_word;
    // Each word goes out low byte first: 0x12345678 becomes 78 56 34 12 in the payload.
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) r.payload.push_back(uint8_t(w >> (8 * i)));
    return r;
}

// The two fuse addresses always return the configured values, whatever was written there. Any
// other address is assembled from four bytes of memory_, and a byte never written reads as 0.
uint32_t BootRom::read_word(uint32_t address) const
{
    if (address == kOcotpCfg0) return config_.fuse_cfg0;
    if (address == kOcotpCfg1) return config_.fuse_cfg1;
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
        auto it = memory_.find(address + uint32_t(i));
        if (it != memory_.end()) w |= uint32_t(it->second) << (8 * i);
    }
    return w;
}

void BootRom::command(const uint8_t* cmd, std::vector<RomReply>* out)
{
    // Byte layout: type 0-1, address 2-5, format 6, count 7-10, data 11-14; byte 15 is not read.
    const uint16_t type = uint16_t(cmd[0] << 8 | cmd[1]);
    const uint32_t address = be32(cmd + 2);
    const uint8_t format = cmd[6];
    const uint32_t count = be32(cmd + 7);
    const uint32_t value = be32(cmd + 11);
    log_line("command %04X address %08X format %02X count %u data %08X", type, address, format, count, value);
    // Logging comes before this check, so commands that arrive after a jump or a vanish still
    // appear in the log.
    if (jumped_ || gone()) return;  // the image runs, or the device is gone
    if (config_.faults.silent) return;

    switch (type) {
    case 0x0505:  // error status
        // last_status_ holds the most recent bad-command status; nothing in this class sets it
        // back to kStatusOK.
        out->push_back(reply({last_status_}));
        break;
    case 0x0101: {  // read register
        if (format != 0x08 && format != 0x10 && format != 0x20) {
            last_status_ = kStatusBadCommand;
            out->push_back(reply({}));
            break;
        }
        std::vector<uint32_t> words;
        // count is in bytes, capped at 0x10000, and one word is read for each started group of
        // four. A count of 6 reads two words, at address and at address + 4.
        uint32_t n = count > 0x10000 ? 0x10000 : count;
        for (uint32_t off = 0; off < n; off += 4) words.push_back(read_word(address + off));
        out->push_back(reply(words));
        break;
    }
    case 0x0202: {  // write register
        // value is stored low byte first at address to address + 3, so read_word at the same
        // address returns it unchanged.
        for (int i = 0; i < 4; ++i) memory_[address + uint32_t(i)] = uint8_t(value >> (8 * i));
        out->push_back(reply({kWriteRegisterComplete}));
        break;
    }
    case 0x0404:  // write file: the answer comes once all data is in
        if (count == 0 || count > kMaxFile) {
            last_status_ = kStatusBadCommand;
            out->push_back(reply({}));
            break;
        }
        data_address_ = address;
        // Nothing is answered yet; data sends the completion word when data_left_ reaches zero.
        data_left_ = data_total_ = count;
        if (config_.faults.unsolicited) {
            // Speaks up while the host is still sending the file.
            log_line("unsolicited reply");
            out->push_back(reply({kStatusBadCommand}));
        }
        break;
    case 0x0B0B:  // jump address
        jumped_ = true;
        jump_address_ = address;
        log_line("jump %08X", address);
        out->push_back(config_.jump_word ? reply({config_.jump_value}) : reply({}));
        break;
    default:
        last_status_ = kStatusBadCommand;
        log_line("unknown command %04X", type);
        out->push_back(reply({}));
        break;
    }
}

size_t BootRom::data(const uint8_t* bytes, size_t n, std::vector<RomReply>* out)
{
    // Bytes past the end of the file are not taken. The returned count tells the caller where the
    // next command begins.
    if (n > data_left_) n = data_left_;
    if (gone()) return n;
    // Example: with vanish_after 1000, 900 bytes already counted and 200 offered, n becomes 100
    // and file_bytes_ becomes 1000, so gone() is now true. Those 100 bytes are not stored, and
    // data_left_ is left unchanged.
    if (config_.faults.vanish_after != 0 && file_bytes_ + n >= config_.faults.vanish_after) {
        // The device drops off the line in the middle of the file.
        n = size_t(config_.faults.vanish_after - file_bytes_);
        file_bytes_ += n;
        log_line("vanished after %llu file bytes", (unsigned long long)file_bytes_);
        return n;
    }
    file_bytes_ += n;
    const uint32_t received = data_total_ - data_left_;
    // Each byte is stored at the file's address plus its offset so far, so a file sent in several
    // runs lands contiguously.
    for (size_t i = 0; i < n; ++i) memory_[data_address_ + received + uint32_t(i)] = bytes[i];
    loaded_.insert(loaded_.end(), bytes, bytes + n);
    data_left_ -= uint32_t(n);
    if (config_.faults.silent) return n;
    if (data_left_ == 0) {
        log_line("file %08X %u bytes", data_address_, data_total_);
        out->push_back(reply({config_.faults.bad_completion ? kBadCompletion : kWriteFileComplete}));
    }
    return n;
}
