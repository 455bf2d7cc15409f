// Feeds arbitrary datagrams to the TCP/IP discovery reply decoder: only
// 16-byte datagrams are accepted, and then every field comes from its bytes
// (little-endian) and the sender, with the rest of the record zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "unix_discovery_tcpip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    // The first four bytes of inputs of 20 bytes or more play the sender.
    uint32_t source = 0x0100007F;
    if (size >= 20) {
        memcpy(&source, bytes, 4);
        bytes += 4;
        size -= 4;
    }
    linkSpec spec;
    memset(&spec, 0x5A, sizeof spec);
    const aErr err = aDiscovery_DecodeTCPIPReply(bytes, size, source, &spec);
    if (size != 16) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
        if (err != aErrSize)
            abort();
        for (size_t i = 0; i < sizeof spec; i++)
            if (raw[i] != 0x5A)
                abort();
        return 0;
    }
    const uint32_t serial = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t(bytes[7]) << 24;
    if (err != aErrNone || spec.type != TCPIP || spec.serial_number != serial || spec.router_serial_number != serial ||
        spec.module_address != bytes[1] || spec.router_address != bytes[1] || spec.model != bytes[12] ||
        spec.ip_port != uint32_t(bytes[2] | bytes[3] << 8) || spec.ip_address != source)
        abort();
    for (size_t i = 32; i < sizeof spec; i++)
        if (reinterpret_cast<const uint8_t*>(&spec)[i] != 0)
            abort();
    return 0;
}
