// The 128-bit identifier read from a chip's boot ROM.
#ifndef ZT_FINGERPRINT_H
#define ZT_FINGERPRINT_H

#include <cstdint>

struct Fingerprint {
    uint32_t word[4] = {0, 0, 0, 0};
};

#endif
