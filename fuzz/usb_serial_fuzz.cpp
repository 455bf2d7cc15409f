// libFuzzer target: the reading of a USB serial-number string. Whatever is
// accepted must be eight hexadecimal digits that print back as the same
// number; everything else must be refused.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "unix_discovery_usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint32_t serial = 0;
    int length = size > 64 ? 64 : static_cast<int>(size);
    bool ok = aDiscovery_ParseUSBSerial(data, length, &serial);
    bool hex8 = length == 8;
    for (int i = 0; hex8 && i < 8; ++i) hex8 = isxdigit(data[i]) != 0;
    if (ok != hex8) abort();
    if (ok) {
        char text[9];
        snprintf(text, sizeof text, "%08X", serial);
        if (strncasecmp(text, reinterpret_cast<const char*>(data), 8) != 0) abort();
    }
    return 0;
}
