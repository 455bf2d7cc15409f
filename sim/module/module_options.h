// Command line of zt-module.
#ifndef ZT_SIM_MODULE_OPTIONS_H
#define ZT_SIM_MODULE_OPTIONS_H

#include <string>
#include <vector>

#include "virtual_module.h"

namespace ztmod {

enum class TransportKind { kNone, kTcp, kPty, kUsb };

struct ModuleOptions {
    TransportKind transport = TransportKind::kNone;
    int port = 0;          // TCP port; 0 picks a free one
    std::string pty_link;  // symbolic link made to the pty's slave
    bool discovery = false;  // answer TCP/IP discovery probes (private network only)
    std::string interface;   // --interface: where to listen and answer probes (private network only)
    std::string log_path;  // packet log; empty: standard error
    bool quiet = false;    // no packet log
    bool help = false;
    ModuleConfig config;
    std::vector<Identity> usb_modules;  // more modules on the USB bus
    std::vector<std::string> command;   // run under the virtual USB bus (after "--")
};

extern const char* const kModuleUsage;

// Fills options from argv; returns an error text, empty when fine.
std::string ParseModuleOptions(int argc, char** argv, ModuleOptions& options);

}  // namespace ztmod

#endif
