// RFC 4648 Base64 decoding of downloaded firmware files. The decoding is
// strict: a download that is not clean Base64 is not a firmware file.
#include <cstdint>
#include <cstdlib>

#include "Base64Stream.h"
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

// The stream decoder: whole groups straight from the text, a group split
// between two pieces through held_.
size_t Base64Stream::Group(const unsigned char* p, unsigned char* out)
{
    unsigned bad = 0;
    uint32_t group = sGroup(p, bad);
    if (!(bad & kInvalid)) {
        out[0] = static_cast<unsigned char>(group >> 16);
        out[1] = static_cast<unsigned char>(group >> 8);
        out[2] = static_cast<unsigned char>(group);
        return 3;
    }
    // Only the last group may end with fill: "xx==" or "xxx=".
    size_t fill = p[3] != '=' ? 0 : (p[2] == '=' ? 2 : 1);
    if (fill == 0) {
        bad_ = true;
        return 0;
    }
    unsigned char last[4] = {p[0], p[1], static_cast<unsigned char>(fill == 2 ? 'A' : p[2]), 'A'};
    bad = 0;
    group = sGroup(last, bad);
    if (bad & kInvalid) {
        bad_ = true;
        return 0;
    }
    filled_ = true;
    out[0] = static_cast<unsigned char>(group >> 16);
    if (fill == 1)
        out[1] = static_cast<unsigned char>(group >> 8);
    return 3 - fill;
}

bool Base64Stream::Feed(const char* text, size_t length, unsigned char* out, size_t* produced)
{
    size_t written = 0;
    if (produced)
        *produced = 0;
    if (length > 0 && (!text || filled_))
        bad_ = true;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    while (!bad_ && length > 0 && pending_ > 0) {
        held_[pending_++] = *in++;
        --length;
        if (pending_ == 4) {
            pending_ = 0;
            written += Group(held_, out + written);
        }
    }
    while (!bad_ && length >= 4) {
        if (filled_) {
            bad_ = true;
            break;
        }
        written += Group(in, out + written);
        in += 4;
        length -= 4;
    }
    if (!bad_ && length > 0) {
        if (filled_) {
            bad_ = true;
        } else {
            for (size_t i = 0; i < length; ++i)
                held_[pending_++] = in[i];
        }
    }
    if (produced)
        *produced = bad_ ? 0 : written;
    return !bad_;
}
