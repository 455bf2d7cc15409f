/*
 * Encodes and decodes single uuencoded lines: each three data bytes become four characters
 * carrying six bits each, offset by 0x20 with zero written as a backquote, after a leading
 * character that holds the byte count. Decoding takes the count from that character and stops once
 * it has that many bytes, so the padding bits of a short last group are dropped.
 */
#include "uucode.h"

namespace {

char sChar(unsigned value)
{
    value &= 0x3F;
    return value == 0 ? '`' : static_cast<char>(value + 0x20);
}

// The mask makes a backquote (0x60) and a space both read as zero.
unsigned sValue(char c) { return (static_cast<unsigned char>(c) - 0x20u) & 0x3Fu; }

}  // namespace

std::string UuEncodeLine(const uint8_t* data, size_t count)
{
    std::string line(1, sChar(static_cast<unsigned>(count)));
    for (size_t i = 0; i < count; i += 3) {
        // A short last group is padded with zero bytes but still emits four characters: 4 bytes
        // give 2 groups and a 9-character line.
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < count)
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < count)
            group |= data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            line += sChar(group >> shift);
    }
    return line;
}

bool UuDecodeLine(const std::string& line, std::vector<uint8_t>& out)
{
    out.clear();
    if (line.empty())
        return false;
    const size_t count = sValue(line[0]);
    bool whole = true;
    for (size_t group = 0; out.size() < count; ++group) {
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            size_t at = 1 + group * 4 + k;
            unsigned v = 0;
            if (at < line.size())
                v = sValue(line[at]);
            else
                whole = false;
            bits = (bits << 6) | v;
        }
        for (int shift = 16; shift >= 0 && out.size() < count; shift -= 8)
            out.push_back(static_cast<uint8_t>(bits >> shift));
    }
    return whole;
}
