// Command line of zt-lpc-isp.
#ifndef ZT_SIM_LPC_OPTIONS_H
#define ZT_SIM_LPC_OPTIONS_H

#include <string>

#include "boot_rom.h"

struct IspOptions {
    BootRomConfig rom;
    std::string link_path;
    std::string load_path;
    std::string dump_path;
    bool pace = false;
    bool babble = false;
    bool exit_on_go = false;
    bool reset_on_hangup = false;
    bool verbose = false;
    bool help = false;
};

extern const char* const kIspUsage;

// Fills options from argv; returns an error text, empty when fine.
std::string ParseIspOptions(int argc, char** argv, IspOptions& options);

#endif
