// Feeds arbitrary received bytes into the byte-wise packet builder the way a
// link's reader does (reset after every complete packet and after every
// error), and checks that every packet it completes is well formed and holds
// exactly the bytes that framed it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    aPacket* packet = aPacket_Create();
    if (!packet)
        return 0;
    size_t start = 0;  // where the packet under construction began
    for (size_t i = 0; i < size; i++) {
        const aErr err = aPacket_AddByte(packet, bytes[i]);
        if (err != aErrNone) {
            if (err != aErrPacket && err != aErrOverrun)
                abort();
            aPacket_Reset(packet);
            start = i + 1;
            continue;
        }
        if (!aPacket_IsComplete(packet))
            continue;
        const size_t framed = i + 1 - start;
        if (packet->address == 0 || (packet->address & 1) || packet->length > aPACKET_MAX_DATA ||
            framed != size_t(packet->length) + 2 || packet->address != bytes[start] ||
            packet->length != bytes[start + 1] ||
            memcmp(packet->data, bytes + start + 2, packet->length) != 0)
            abort();
        aPacket* copy = aPacket_Copy(packet);
        if (!copy || memcmp(copy, packet, sizeof(aPacket)) != 0)
            abort();
        aPacket_Destroy(&copy);
        aPacket_Reset(packet);
        start = i + 1;
    }
    aPacket_Destroy(&packet);
    return 0;
}
