// Tells a free USB module from one another process holds, and names the link
// server that shares a held one.
#include "discover_holder.h"

#include <cstring>

#include "aStream.h"

aErr aDiscovery_FindUSBHolder(uint32_t serialNumber, linkSpec* server)
{
    if (server)
        memset(server, 0, sizeof(*server));
    aStream* stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    if (stream)
        aStream_Destroy(&stream);
    if (err != aErrBusy || !server)
        return err;
    // Servers on loopback answer multicast discovery; a server on a network
    // interface answers beacons heard through that interface.
    linkSpec* found = aDiscovery_FindModule(ATELVO, serialNumber, 0x0100007F);
    uint32_t interfaces[aHOLDER_MAX_INTERFACES];
    const int count = found ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, aHOLDER_MAX_INTERFACES);
    for (int i = 0; i < count && !found; i++) {
        if ((interfaces[i] & 0xFF) != 127)  // network order: the first octet lies first
            found = aDiscovery_FindModule(ATELVO, serialNumber, interfaces[i]);
    }
    if (found) {
        *server = *found;
        aLinkSpec_Destroy(&found);
    }
    return aErrBusy;
}
