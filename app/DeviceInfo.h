// One discovered module, as the device listing shows it.
#ifndef ZT_DEVICEINFO_H
#define ZT_DEVICEINFO_H

#include <cstdint>
#include <string>

#include "discover.h"

struct DeviceInfo {
    linkSpec spec{};              // how to reach the module
    uint16_t network_address = 0; // address behind a router module, else 0
    uint32_t build = 0;           // firmware build, 0 when not read
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string model_name;
    std::string device_name;      // empty when not read
    uint32_t error = 0;           // first aErr met while reading the module
};

#endif
