// Temporary: TCP/IP module discovery is not in this build yet; it finds nothing.
#include "discover.h"

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc, void*, uint32_t) { return 0; }
