/*
 * Asks USB discovery who holds the module with this serial number. Only aErrBusy counts as in use.
 * Any other result, success or error, gives the empty string.
 */
#include "ModuleInUse.h"

#include <cstdio>

#include "Log.h"
#include "discover_holder.h"

std::string _module_in_use(uint32_t serial)
{
    linkSpec server{};
    aErr err = aDiscovery_FindUSBHolder(serial, &server);
    Log::log(DEBUG_Updater, "Module [%08X] on USB: %s\n", serial, aError_GetErrorText(err));
    if (err != aErrBusy)
        return "";
    std::string who = "in use by another process";
    if (server.type == ATELVO && server.ip_port != 0) {
        // The four address bytes are printed in memory order, and only the low 16 bits of ip_port
        // are shown.
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&server.ip_address);
        char where[48];
        snprintf(where, sizeof(where), " (link server at %u.%u.%u.%u:%u)", a[0], a[1], a[2], a[3],
                 static_cast<unsigned>(server.ip_port & 0xFFFF));
        who += where;
    }
    return who;
}
