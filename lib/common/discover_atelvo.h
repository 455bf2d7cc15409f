// Discovery of link-sharing servers (transport ATELVO): multicast discovery
// for servers on this host, beacon discovery for servers reached through a
// network interface. aDiscovery_Enumerate_aTelvoModules (discover.h) chooses
// between them; the steps are declared here for the tests.
//
// What a caller may rely on, beyond the enumeration contract of discover.h:
// - Each server (by serial number) is reported at most once per call.
// - Only 128-byte answers of type ATELVO are reported; in local-only mode
//   only those whose ip_address is 127.0.0.1 (beacons: or the host address
//   the beacon reported).
// - Multicast discovery waits only at question ports that some socket holds,
//   at most 1 s each; with no server it returns at once and sends nothing.
//   Beacon discovery listens for 2.2 s (22 x 100 ms), holding the beacon
//   interface lock (zBeaconInterface.h) throughout.
// - Nothing is printed; the count is the only result.
#ifndef ZT_DISCOVER_ATELVO_H
#define ZT_DISCOVER_ATELVO_H

#include <czmq.h>

#include <cstddef>
#include <cstdint>

#include "discover.h"

uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryModuleFoundProc callback, void* context);
uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryModuleFoundProc callback,
                                    void* context);
uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryModuleFoundProc callback, void* context);

// True when the list of reported specs (linkSpec copies) already holds one
// with spec's serial number: spec is then not new and is skipped.
bool _isNewSpec(zlist_t* reported, const linkSpec* spec);

// The acceptance of one answer or server beacon, shared by both searches.
// hostAddress (network byte order, 0 for none) is also accepted in
// local-only mode. True when the payload is a server not yet reported: then
// *spec holds it and a copy has been appended to the list.
bool aDiscovery_AcceptTelvoAnswer(zlist_t* reported, const uint8_t* payload, size_t size, bool localOnly,
                                  uint32_t hostAddress, linkSpec* spec);

// Empties and destroys a list of reported specs.
void aDiscovery_DestroyTelvoList(zlist_t** reported);

#endif
