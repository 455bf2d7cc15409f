// Command line of zt-update-server.
#ifndef ZT_SIM_OPTIONS_H
#define ZT_SIM_OPTIONS_H

#include <string>
#include <vector>

#include "faults.h"

struct ServerOptions {
    int port = 0;  // 0: any free port
    std::string data_dir;
    std::string log_path;  // empty: standard error
    std::string cert_path;
    std::string key_path;
    std::string sample_dir;  // --make-sample
    bool help = false;
    std::vector<FaultDirective> faults;
};

extern const char* const kUsage;

// Fills options from argv; returns an error text, empty when fine.
std::string ParseServerOptions(int argc, char** argv, ServerOptions& options);

#endif
