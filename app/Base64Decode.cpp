// RFC 4648 Base64 decoding of downloaded firmware files.
#include <cstdlib>

#include "UpdateServerRequest.h"

namespace {

// Value of each character in the alphabet; every other character, '='
// included, is -1 and decodes as zero bits.
struct Base64Table {
    signed char value[256];
    constexpr Base64Table() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};

constexpr Base64Table kTable;

unsigned sSextet(char c)
{
    signed char v = kTable.value[static_cast<unsigned char>(c)];
    return v < 0 ? 0u : static_cast<unsigned>(v);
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
    unsigned char* out = static_cast<unsigned char*>(malloc(size + 1));
    if (!out)
        return nullptr;
    size_t pos = 0;
    for (size_t i = 0; i < length; i += 4) {
        unsigned group = sSextet(text[i]) << 18 | sSextet(text[i + 1]) << 12 | sSextet(text[i + 2]) << 6 |
                         sSextet(text[i + 3]);
        const unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16),
                                        static_cast<unsigned char>(group >> 8), static_cast<unsigned char>(group)};
        for (unsigned char b : bytes)
            if (pos < size)
                out[pos++] = b;
    }
    out[size] = 0;
    return out;
}
