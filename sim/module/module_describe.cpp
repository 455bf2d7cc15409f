/*
 * Turns module protocol packets into one-line texts for the packet log. DescribeRequest reads
 * packets from the host and DescribeReply reads packets the module sends, and both take option
 * names from SystemOptionName. Each first handles special cases such as addresses, empty data or a
 * two-byte packet led by 0x00. It then switches on the first data byte and reads fields from the
 * rest with p.at, p.data, GetU16 and GetU32. sFormat does the printf-style formatting for every
 * branch, and kUpgradeNames supplies the words for upgrade sub-codes.
 */
#include "module_describe.h"

#include <cstdio>

#include "module_config.h"

namespace ztmod {

namespace {

// Formats up to four unsigned values into a 128-byte buffer, and snprintf cuts off anything
// longer. Unused arguments default to 0, so a format may name fewer than four values.
std::string sFormat(const char* fmt, unsigned a = 0, unsigned b = 0, unsigned c = 0, unsigned d = 0)
{
    char text[128];
    snprintf(text, sizeof text, fmt, a, b, c, d);
    return text;
}

// DescribeRequest indexes this directly by the upgrade sub-code, after turning away codes above
// kUpStatus, so the order must follow the sub-code numbering.
const char* const kUpgradeNames[] = {"init", "data", "load", "prepare", "sum", "write", "reboot", "status"};

}  // namespace

// Returns "" for numbers without a name, such as 5 or 12. Callers test the first character with
// *SystemOptionName(opt) before they append a name.
const char* SystemOptionName(unsigned option)
{
    switch (option) {
    case 1: return "module";
    case 2: return "router";
    case 3: return "heartbeat-interval";
    case 4: return "led";
    case 6: return "boot-slot";
    case 7: return "version";
    case 8: return "model";
    case 9: return "serial-number";
    case 10: return "save";
    case 11: return "reset";
    case 20: return "route-to-me";
    case 22: return "uptime";
    case 31: return "input-power-behavior-config";
    case 32: return "name";
    case 39: return "unique-identifier";
    case 43: return "build";
    case 45: return "protocol-features";
    default: return "";
    }
}

// Address-level packets are recognised before the data is read, so identify and force-route
// packets never reach the command switch.
std::string DescribeRequest(const Packet& p)
{
    if (p.address == kIdentifyAddress)
        return p.data.empty() ? "identify" : "identify address with data?";
    // A force-route packet carries one byte, where nonzero means on and zero means off. Any other
    // length is reported as odd.
    if (p.address == kForceRouteAddress)
        return p.size() == 1 ? (p.data[0] ? "force route on" : "force route off") : "force route address, odd length";
    if (p.data.empty())
        return "empty packet";
    uint8_t cmd = p.data[0];
    // A two-byte packet led by 0x00 is the host's answer to a heartbeat. It is tested before the
    // switch, so it takes precedence over any command case.
    if (cmd == 0x00 && p.size() == 2)
        return sFormat("heartbeat answer 0x%02X", p.data[1]);
    switch (cmd) {
    case kCmdQuery:
        if (p.at(1) == 0xFF)
            return "query build";
        // The has-UEI query needs six bytes. The option and index are masked to their low 6 and 5
        // bits, so data[3] = 0x49 prints option 9.
        if (p.at(1) == 0x01 && p.size() >= 6)
            return sFormat("query has-UEI cmd 0x%02X option %u index %u flags 0x%02X", p.data[2], p.data[3] & 0x3F,
                           p.data[4] & 0x1F, p.data[5]);
        if (p.at(1) == 0x04)
            return sFormat("query class quantity 0x%02X", p.at(2));
        return sFormat("query 0x%02X", p.at(1));
    // The count excludes the command byte. The size is at least 1 here because empty data returned
    // earlier.
    case kCmdEcho: return sFormat("echo %u bytes", unsigned(p.size() - 1));
    case kCmdStream:
        if (p.at(1) == 0x41)
            return "stream query";
        // In a seven-byte stream packet, data[1] is 0x81 for enable or 0x82 for disable, and any
        // other value prints "?". data[2] is not shown.
        if (p.size() == 7)
            return std::string("stream ") + (p.at(1) == 0x81 ? "enable" : p.at(1) == 0x82 ? "disable" : "?") +
                   sFormat(" module %u cmd 0x%02X option %u index %u", p.data[3], p.data[4], p.data[5], p.data[6]);
        return "stream control";
    case kCmdSlot: {
        // Indexed by the sub-command. Entries 0 and 5 have no name, and any sub-command above 8
        // also falls back to "?".
        static const char* const subs[] = {"?", "capacity", "size", "open for reading", "open for writing", "?",
                                           "read", "write", "close"};
        const uint8_t sub = p.at(1);
        const char* name = sub <= 8 ? subs[sub] : "?";
        // Sub-commands 1 to 4 address a store and slot with data[2] and data[3]. The others
        // address an open handle in data[2].
        if (sub >= 1 && sub <= 4)
            return std::string("store slot ") + name + sFormat(" %u:%u", p.at(2), p.at(3));
        // A write's payload is everything after the three header bytes. The size guard stops a
        // short packet from wrapping the unsigned subtraction.
        if (sub == 7)
            return sFormat("store slot write handle %u, %u bytes", p.at(2), unsigned(p.size() > 3 ? p.size() - 3 : 0));
        return std::string("store slot ") + name + sFormat(" handle %u", p.at(2));
    }
    case kCmdFactory:
        // 0x20 marks the end of factory data, with a 16-bit byte count at offset 2. Otherwise bit
        // 0x10 means write, bit 0x40 means first, and the low nibble is the code, so 0x53 reads as
        // write code 3 (first).
        if (p.at(1) == 0x20 && p.size() >= 4)
            return sFormat("factory data end, %u bytes", unsigned(GetU16(p.data, 2)));
        return std::string("factory data ") + ((p.at(1) & 0x10) ? "write" : "read") +
               sFormat(" code %u", p.at(1) & 0x0F) + ((p.at(1) & 0x40) ? " (first)" : "");
    case kCmdI2C:
        if (p.size() == 4 && p.at(2) == 1)
            return std::string("i2c pull-ups ") + (p.at(3) ? "on" : "off");
        // An odd address byte means a read, and the low bit is masked off for printing, so 0xA1
        // prints as a read of 0xA0.
        if (p.at(2) & 1)
            return sFormat("i2c read 0x%02X, %u bytes", p.at(2) & 0xFE, p.at(3));
        return sFormat("i2c write 0x%02X, %u bytes", p.at(2), p.at(3));
    case kCmdSystem: {
        if (p.size() < 3)
            return "system (short)";
        // data[1] holds the option in its low 6 bits and the direction in the top two: 0x40 is
        // get, 0x80 is set, anything else prints "?". For example, 0x49 is get of option 9,
        // serial-number.
        uint8_t ob = p.data[1];
        unsigned opt = ob & 0x3F;
        const char* dir = (ob & 0xC0) == 0x40 ? "get" : (ob & 0xC0) == 0x80 ? "set" : "?";
        std::string text = std::string("system ") + dir + " " + std::to_string(opt);
        if (*SystemOptionName(opt))
            text += std::string(" ") + SystemOptionName(opt);
        if (opt == 39 && p.size() >= 4)
            text += sFormat(" [%u]", p.data[3]);
        // Set requests for options 31 and 32 carry bytes, and only the last byte, the sequence, is
        // shown.
        if ((opt == 31 || opt == 32) && (ob & 0xC0) == 0x80 && p.size() >= 4)
            text += sFormat(" (bytes, seq 0x%02X)", p.data.back());
        return text;
    }
    case kCmdUpgrade: {
        uint8_t code = p.at(1);
        // A set (top bits 0x80) of kUpgradeDataOption is uei-data. Its payload is the size minus
        // 4, or 0 for shorter packets, and its last byte is the sequence.
        if ((code & 0xC0) == 0x80 && (code & 0x3F) == kUpgradeDataOption)
            return sFormat("upgrade uei-data %u bytes, seq 0x%02X", unsigned(p.size() >= 4 ? p.size() - 4 : 0),
                           p.data.back());
        // Codes past kUpStatus would read beyond kUpgradeNames, so they print as a hex number
        // instead.
        if (code > kUpStatus)
            return sFormat("upgrade 0x%02X", code);
        std::string text = std::string("upgrade ") + kUpgradeNames[code];
        if (code == kUpData)
            text += sFormat(" %u bytes", unsigned(p.size() - 2));
        // A seven-byte prepare carries a flags byte at offset 2 and a 32-bit address at offset 3.
        if (code == kUpPrepare && p.size() == 7)
            text += sFormat(" flags %u address 0x%08X", p.data[2], GetU32(p.data, 3));
        if (code == kUpWrite && p.size() == 4)
            text += sFormat(" %u bytes", GetU16(p.data, 2));
        return text;
    }
    default: return sFormat("command 0x%02X", cmd);
    }
}

// Unlike DescribeRequest, this checks no address, and an empty reply is always taken as the answer
// to identify.
std::string DescribeReply(const Packet& p)
{
    if (p.data.empty())
        return "identify answer";
    uint8_t cmd = p.data[0];
    // data[1] of 0 means the heartbeat reports up, and any other value reports down.
    if (cmd == 0x00 && p.size() == 2)
        return p.data[1] == 0 ? "heartbeat (up)" : "heartbeat (down)";
    switch (cmd) {
    case kCmdSystem: {
        if (p.size() < 3)
            return "system";
        unsigned opt = p.data[1] & 0x3F;
        std::string name = *SystemOptionName(opt) ? std::string(" ") + SystemOptionName(opt) : "";
        // Bit 0x80 of data[2] marks an error whose code is in data[3]. It is tested before the
        // acknowledgement and value forms, so an error wins over both.
        if (p.data[2] & 0x80)
            return sFormat("system %u error %u", opt, p.at(3)) + name;
        // Both top bits set in data[1] mark the acknowledgement of a set.
        if ((p.data[1] & 0xC0) == 0xC0)
            return "system set " + std::to_string(opt) + name + " acknowledged";
        // Otherwise the length decides the form: 4 bytes hold one byte value, and 7 bytes hold a
        // 32-bit word at offset 3. Any other length is shown by its last byte as sequence.
        if (p.size() == 4)
            return sFormat("system %u = %u", opt, p.data[3]) + name;
        if (p.size() == 7)
            return sFormat("system %u = 0x%08X", opt, GetU32(p.data, 3)) + name;
        return sFormat("system %u bytes, seq 0x%02X", opt, p.data.back()) + name;
    }
    case kCmdUpgrade: {
        uint8_t code = p.at(1);
        // Both top bits set in the code mark a uei-data answer. Bit 0x80 of data[2] then flags an
        // error coded in data[3].
        if ((code & 0xC0) == 0xC0)
            return (p.at(2) & 0x80) ? sFormat("upgrade uei-data error %u", p.at(3)) : "upgrade uei-data acknowledged";
        // A status reply may add a 16-bit block size when it is 5 bytes long, or a 32-bit sum when
        // it is 7 bytes long, both at offset 3.
        if (code == kUpStatus && p.size() >= 3)
            return sFormat("upgrade status %u", p.data[2]) +
                   (p.size() == 5 ? sFormat(", block size %u", GetU16(p.data, 3))
                                  : p.size() == 7 ? sFormat(", sum 0x%08X", GetU32(p.data, 3)) : "");
        if (code == kUpData)
            return sFormat("upgrade data accepted %u", p.at(2));
        if (code == kUpInit && p.size() >= 6)
            return sFormat("upgrade init, load base 0x%08X", GetU32(p.data, 2));
        if (code == kUpLoad)
            return "upgrade loader started";
        return "upgrade";
    }
    case kCmdQuery:
        if (p.at(1) == 0xFF && p.size() == 6)
            return sFormat("build %u", GetU32(p.data, 2));
        if (p.at(1) == 0x01)
            return sFormat("has-UEI answer %u", p.at(5));
        return "query answer";
    case kCmdI2C: return (p.at(4) & 0x80) ? sFormat("i2c error %u", p.at(4) & 0x7F) : "i2c done";
    case kCmdEcho: return "echo";
    case kCmdStream: return (p.at(2) & 0x80) ? sFormat("stream error %u", p.at(3)) : "stream answer";
    case kCmdSlot:
        // An error reply has bit 0x80 in data[1], and its code is in the last byte.
        if (p.at(1) & 0x80)
            return sFormat("store slot error %u", p.size() ? p.data[p.size() - 1] : 0);
        return "store slot answer";
    case kCmdFactory:
        return (p.at(1) & 0x80) ? sFormat("factory data error %u", p.at(2)) : "factory data answer";
    // Commands not handled here give an empty description.
    default: return "";
    }
}

}  // namespace ztmod
