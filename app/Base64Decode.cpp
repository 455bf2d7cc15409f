// RFC 4648 Base64 decoding of downloaded firmware files.
#include <cstdint>
#include <cstdlib>

#include "LargeBuffer.h"
#include "UpdateServerRequest.h"

namespace {

// Value of each character in the alphabet; every other character, '='
// included, decodes as zero bits.
struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value()
    {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
};

constexpr Base64Table kTable;

// The 24 bits of one group of four characters.
inline uint32_t sGroup(const unsigned char* p)
{
    return uint32_t(kTable.value[p[0]]) << 18 | uint32_t(kTable.value[p[1]]) << 12 |
           uint32_t(kTable.value[p[2]]) << 6 | uint32_t(kTable.value[p[3]]);
}

}  // namespace

unsigned char* UpdateServerRequest::base64_decode(const char* text, size_t length, size_t* out_length)
{
    if (length % 4 != 0 || (!text && length != 0))
        return nullptr;
    size_t size = length / 4 * 3;
    if (length >= 1 && text[length - 1] == '=')
        --size;
    if (length >= 2 && text[length - 2] == '=')
        --size;
    if (out_length)
        *out_length = size;
    unsigned char* out = static_cast<unsigned char*>(LargeBuffer_Alloc(size + 1));
    if (!out)
        return nullptr;
    // Every group gives three bytes but the last, which gives what is left
    // of the output (fill characters shorten it by one or two).
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t whole = size / 3;
    unsigned char* pos = out;
    for (size_t g = 0; g < whole; ++g, in += 4) {
        uint32_t group = sGroup(in);
        pos[0] = static_cast<unsigned char>(group >> 16);
        pos[1] = static_cast<unsigned char>(group >> 8);
        pos[2] = static_cast<unsigned char>(group);
        pos += 3;
    }
    if (size_t rest = size - whole * 3) {
        uint32_t group = sGroup(in);
        pos[0] = static_cast<unsigned char>(group >> 16);
        if (rest > 1)
            pos[1] = static_cast<unsigned char>(group >> 8);
    }
    out[size] = 0;
    return out;
}
