// Enumeration of the modules on USB (aDiscovery_EnumerateUSBModules in
// discover.h), and the reading of a module's USB serial-number string.
#ifndef ZT_UNIX_DISCOVERY_USB_H
#define ZT_UNIX_DISCOVERY_USB_H

#include <cstdint>

// A module's serial-number string is exactly eight hexadecimal digits; true
// with the number in *serial when text (length characters, as read from the
// device) is one. Any other length or character is refused.
bool aDiscovery_ParseUSBSerial(const unsigned char* text, int length, uint32_t* serial);

#endif
