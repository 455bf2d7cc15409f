// The serial download side of an i.MX RT1050 boot ROM, independent of the
// wire: commands and data go in, reply bytes come out. Over a UART a reply is
// a plain byte run; over USB HID the same words travel as input reports 3
// (security word) and 4 (status or data).
#ifndef ZT_IMX_BOOT_ROM_H
#define ZT_IMX_BOOT_ROM_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct RomFaults {
    bool silent = false;          // never answer anything
    bool unsolicited = false;     // answer a write file command before its data has come
    bool bad_completion = false;  // end a file with a wrong completion word
    bool no_security = false;     // leave the security word out of every reply
    uint32_t vanish_after = 0;    // non-zero: the device is gone once this many file bytes came
};

struct RomConfig {
    uint32_t fuse_cfg0 = 0x11223344;  // unique id, low word
    uint32_t fuse_cfg1 = 0x55667788;  // unique id, high word
    uint32_t security_word = 0x56787856;  // open (unsecured) part
    RomFaults faults;
    bool jump_word = false;   // the started image greets with a word after the jump's security word
    uint32_t jump_value = 0;
    FILE* log = nullptr;  // one line per command, data run and jump
};

// One reply of the ROM: the security word and the words after it.
struct RomReply {
    bool has_security = false;
    uint32_t security = 0;
    std::vector<uint8_t> payload;  // little-endian words, sent after the security word
};

class BootRom {
public:
    explicit BootRom(const RomConfig& config);

    static constexpr uint32_t kStatusOK = 0xF0F0F0F0;
    static constexpr uint32_t kWriteFileComplete = 0x88888888;
    static constexpr uint32_t kWriteRegisterComplete = 0x128A8A12;
    static constexpr uint32_t kBadCompletion = 0x12345678;

    // A 16-byte command. Replies to send at once go to *out.
    void command(const uint8_t* cmd, std::vector<RomReply>* out);
    // Bytes of the data phase of a write file command. Returns how many of
    // them belonged to the file (the rest starts the next command).
    size_t data(const uint8_t* bytes, size_t n, std::vector<RomReply>* out);

    bool expecting_data() const { return data_left_ > 0; }
    bool jumped() const { return jumped_; }
    bool gone() const { return config_.faults.vanish_after != 0 && file_bytes_ >= config_.faults.vanish_after; }
    uint32_t jump_address() const { return jump_address_; }
    // The bytes of every file taken, in the order they came.
    const std::vector<uint8_t>& loaded() const { return loaded_; }
    uint32_t read_word(uint32_t address) const;
    void log_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    RomReply reply(std::vector<uint32_t> words) const;

    RomConfig config_;
    std::map<uint32_t, uint8_t> memory_;
    std::vector<uint8_t> loaded_;
    uint32_t data_address_ = 0;
    uint32_t data_left_ = 0;
    uint32_t data_total_ = 0;  // of which data_total_ - data_left_ came
    uint64_t file_bytes_ = 0;
    bool jumped_ = false;
    uint32_t jump_address_ = 0;
    uint32_t last_status_ = kStatusOK;
};

#endif
