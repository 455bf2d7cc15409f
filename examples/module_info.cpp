// module-info: connects to a module with the library's default settings and
// prints what it reports:
//
//   module [40F5849A] over USB
//     firmware 1.9.15
//     name     bench A
//     input    5.000 V
//
//   module-info SERIAL
//
// With the defaults, a module that another process shares (zentrel-share,
// say) is reached through that process's link server, found by link-sharing
// discovery, and the first line says "through the link server at
// 127.0.0.1:PORT"; a free module is opened over USB (and shared from here
// while this program runs). A value the module does not give is printed as
// the library's error text. Exit status 0, or 1 when the module cannot be
// reached.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include <zentrel/Module.h>
#include <zentrel/SystemClass.h>
#include <zentrel/aVersion.h>

using Halvorn::Zentrel::Module;
using Halvorn::Zentrel::SystemClass;

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: module-info SERIAL\n");
        return 1;
    }
    const uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
    // Address 2 until the link reports the module's own; any model.
    Module module(2, static_cast<uint8_t>(0));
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

    // The system entity (index 0) answers each value with one exchange.
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    if ((err = system.getVersion(&version)) == aErrNone)
        printf("  firmware %u.%u.%u\n", static_cast<unsigned>(aVersion_ParseMajor(version)),
               static_cast<unsigned>(aVersion_ParseMinor(version)), static_cast<unsigned>(aVersion_ParsePatch(version)));
    else
        printf("  firmware (%s)\n", aError_GetErrorText(err));
    // The name is a byte string, not NUL-terminated.
    uint8_t name[64];
    uint64_t length = 0;
    if ((err = system.getName(name, sizeof(name), &length)) == aErrNone)
        printf("  name     %.*s\n", static_cast<int>(length), reinterpret_cast<const char*>(name));
    else
        printf("  name     (%s)\n", aError_GetErrorText(err));
    uint32_t microvolts = 0;
    if ((err = system.getInputVoltage(&microvolts)) == aErrNone)
        printf("  input    %u.%03u V\n", microvolts / 1000000, microvolts / 1000 % 1000);
    else
        printf("  input    (%s)\n", aError_GetErrorText(err));
    module.disconnect();
    return 0;
}
