// TCP/IP discovery of Ethernet modules: the datagrams, the reply decoding,
// and the enumeration with its waits given explicitly. The public entry
// points (aDiscovery_EnumerateTCPIPModules, aDiscovery_GetIPv4Interfaces,
// aDiscovery_ConvertIPv4Interface) are declared in discover.h.
#ifndef ZT_UNIX_DISCOVERY_TCPIP_H
#define ZT_UNIX_DISCOVERY_TCPIP_H

#include <cstddef>
#include <cstdint>

#include "discover.h"

#define aDISCOVERY_TCPIP_GROUP "232.2.2.2"
#define aDISCOVERY_TCPIP_REQUEST_PORT 9888
#define aDISCOVERY_TCPIP_REPLY_PORT 9889
#define aDISCOVERY_TCPIP_DATAGRAM_SIZE 16
// Replies are awaited until this long after the last one.
#define aDISCOVERY_TCPIP_REPLY_WAIT_MS 2000
// However the replies keep coming, the wait ends this long after the probes.
#define aDISCOVERY_TCPIP_MAX_WAIT_MS 10000

// Fills spec from one reply datagram received from sourceAddress (IPv4,
// network byte order). aErrParam for null arguments, aErrSize (spec
// untouched) unless the datagram is exactly 16 bytes.
aErr aDiscovery_DecodeTCPIPReply(const uint8_t* reply, size_t size, uint32_t sourceAddress, linkSpec* spec);

// The enumeration behind aDiscovery_EnumerateTCPIPModules, which uses the
// waits above: replyWaitMs after the last reply, maxWaitMs in all.
uint8_t aDiscovery_EnumerateTCPIPModulesWithin(aDiscoveryModuleFoundProc callback, void* context,
                                               uint32_t replyWaitMs, uint32_t maxWaitMs);

#endif
