// RFC 4648 Base64 decoding of downloaded firmware files. The decoding is
// strict: a download that is not clean Base64 is not a firmware file.
#include <cstdint>
#include <cstdlib>

#include "LargeBuffer.h"
#include "UpdateServerRequest.h"

namespace {

constexpr unsigned char kInvalid = 0x80;

// Value of each character in the alphabet; every other character, '='
// included, is marked invalid.
struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = kInvalid;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
};

constexpr Base64Table kTable;

// The 24 bits of one group of four characters; `bad` collects kInvalid when
// one of them is not in the alphabet.
inline uint32_t sGroup(const unsigned char* p, unsigned& bad)
{
    unsigned char a = kTable.value[p[0]], b = kTable.value[p[1]], c = kTable.value[p[2]], d = kTable.value[p[3]];
    bad |= a | b | c | d;
    return uint32_t(a & 0x3F) << 18 | uint32_t(b & 0x3F) << 12 | uint32_t(c & 0x3F) << 6 | uint32_t(d & 0x3F);
}

}  // namespace

unsigned char* UpdateServerRequest::base64_decode(const char* text, size_t length, size_t* out_length)
{
    if (!text && length != 0)
        return nullptr;
    // A line end after the text (a reply's "\r\n") is not part of it.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        --length;
    if (length % 4 != 0)
        return nullptr;
    // '=' fills only the end of the last group: "x===" and "xx=x" are not Base64.
    size_t fill = 0;
    if (length >= 1 && text[length - 1] == '=')
        fill = (length >= 2 && text[length - 2] == '=') ? 2 : 1;
    size_t size = length / 4 * 3 - fill;

    unsigned char* out = static_cast<unsigned char*>(LargeBuffer_Alloc(size + 1));
    if (!out)
        return nullptr;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t groups = length / 4;
    size_t whole = fill ? groups - 1 : groups;
    unsigned bad = 0;
    unsigned char* pos = out;
    for (size_t g = 0; g < whole; ++g, in += 4) {
        uint32_t group = sGroup(in, bad);
        pos[0] = static_cast<unsigned char>(group >> 16);
        pos[1] = static_cast<unsigned char>(group >> 8);
        pos[2] = static_cast<unsigned char>(group);
        pos += 3;
    }
    if (fill) {
        // The last group with its fill characters read as 'A' (zero bits).
        unsigned char last[4] = {in[0], in[1], static_cast<unsigned char>(fill == 2 ? 'A' : in[2]), 'A'};
        uint32_t group = sGroup(last, bad);
        pos[0] = static_cast<unsigned char>(group >> 16);
        if (fill == 1)
            pos[1] = static_cast<unsigned char>(group >> 8);
    }
    if (bad & kInvalid) {
        free(out);
        return nullptr;
    }
    if (out_length)
        *out_length = size;
    out[size] = 0;
    return out;
}
