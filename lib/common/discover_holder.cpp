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
    // Loopback: multicast discovery of the servers on this host.
    linkSpec* found = aDiscovery_FindModule(ATELVO, serialNumber, 0x0100007F);
    if (found) {
        *server = *found;
        aLinkSpec_Destroy(&found);
    }
    return aErrBusy;
}
