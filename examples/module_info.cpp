// module-info: connects to a module with the library's default settings and
// prints what it reports. With the defaults, a module that another process
// shares (zentrel-share, say) is reached through that process's link server,
// found by link-sharing discovery; a free module is opened over USB.
//
//   module-info SERIAL
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "Module.h"
#include "SystemClass.h"
#include "aVersion.h"

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: module-info SERIAL\n");
        return 1;
    }
    uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
    Module module(2, 0);
    aErr err = module.connect(USB, serial);
    if (err != aErrNone) {
        fprintf(stderr, "module-info: cannot reach module [%08X]: %s\n", serial, aError_GetErrorDescription(err));
        return 1;
    }
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    if (spec.type == ATELVO) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &spec.ip_address, address, sizeof(address));
        printf("module [%08X] through the link server at %s:%u\n", serial, address,
               static_cast<unsigned>(spec.ip_port & 0xFFFF));
    } else {
        printf("module [%08X] over USB\n", serial);
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    char name[33] = {0};
    uint64_t length = 0;
    if (system.getVersion(&version) == aErrNone)
        printf("  firmware %u.%u.%u\n", static_cast<unsigned>(aVersion_ParseMajor(version)),
               static_cast<unsigned>(aVersion_ParseMinor(version)), static_cast<unsigned>(aVersion_ParsePatch(version)));
    if (system.getName(reinterpret_cast<uint8_t*>(name), 32, &length) == aErrNone)
        printf("  name     %.*s\n", static_cast<int>(length), name);
    module.disconnect();
    return 0;
}
