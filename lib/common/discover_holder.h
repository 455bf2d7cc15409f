// Who holds a USB module: a process that has claimed a module's USB
// interface keeps every other process out of it. When that process shares
// the module through a link server, the server announces the module on this
// host (multicast discovery), and the others can be told where to reach it.
//
// What a caller may rely on:
// - aDiscovery_FindUSBHolder answers aErrNone when the module's USB interface
//   could be claimed (it is released again before the call returns: the
//   module is free), aErrNotFound when no module with that serial number is
//   on USB, and aErrBusy when another process holds it. Any other failure to
//   open the module is passed on (aErrPermission, aErrConfiguration, ...).
// - With aErrBusy and a non-null server, *server is the link server that
//   announces this serial number (type ATELVO, ip_address in network order,
//   ip_port), or all zero when no server on this host announces it.
// - Looking for a server happens only when the module is held: first the
//   multicast discovery question on the loopback interface (up to 1 s for
//   each server present), then, when no server there announces the module, a
//   beacon search (2.2 s) through each of the host's other IPv4 interfaces,
//   at most aHOLDER_MAX_INTERFACES of them.
// - Nothing is printed.
#ifndef ZT_DISCOVER_HOLDER_H
#define ZT_DISCOVER_HOLDER_H

#include <cstdint>

#include "aError.h"
#include "discover.h"

#define aHOLDER_MAX_INTERFACES 4

aErr aDiscovery_FindUSBHolder(uint32_t serialNumber, linkSpec* server);

#endif
