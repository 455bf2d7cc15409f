// Command line of zt-usb-bus.
#ifndef ZT_SIM_USB_BUS_OPTIONS_H
#define ZT_SIM_USB_BUS_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "usb_bus.h"

namespace ztsim {

struct BusDeviceOption {
    enum Kind { Echo, Tcp } kind = Echo;
    UsbDeviceConfig config;
    std::string host;  // Tcp
    uint16_t port = 0;
    bool unplugOnPeerClose = false;
    // Faults switched on from the start.
    int stallIn = 0, stallOut = 0, ioErrorIn = 0, ioErrorOut = 0;
    bool nakOut = false, busy = false, serialUnreadable = false, accessDenied = false, clearHaltFails = false;
};

struct BusTimedAction {
    int deviceIndex = 0;  // 1-based, in the order given
    bool plug = false;    // false: unplug
    int afterMs = 0;
};

struct BusOptions {
    std::vector<BusDeviceOption> devices;
    std::vector<BusTimedAction> actions;
    std::string controlPath;
    bool verbose = false;
    std::vector<std::string> command;  // after "--"
    bool help = false;
};

// Parses argv; on a bad command line returns false with a message in *error.
bool parseBusOptions(int argc, char** argv, BusOptions* out, std::string* error);
const char* busUsage();

}  // namespace ztsim

#endif
