// list-modules: prints every module the library finds, one line each:
//
//   USB 40F5849A ZT-HUB-13
//   TCPIP 1A2B3C4D ZT-HUB-13 10.0.0.7:9000
//
//   list-modules [usb|tcpip]      (default: both)
//
// USB enumeration reads the bus; TCP/IP discovery sends a probe on the local
// networks and waits for the modules' answers. Exit status 0, also when nothing
// was found; 1 for a bad argument.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include <zentrel/aDefs.h>
#include <zentrel/discover.h>

namespace {

// Called once per module found; true counts it, and the enumeration goes on.
bool sPrint(const linkSpec* spec, bool* count, void*)
{
    if (spec->type == TCPIP) {
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &spec->ip_address, address, sizeof(address));
        printf("TCPIP %08X %s %s:%u\n", spec->serial_number, aDefs_GetModelName(static_cast<uint8_t>(spec->model)),
               address, spec->ip_port);
    } else {
        printf("USB %08X %s\n", spec->serial_number, aDefs_GetModelName(static_cast<uint8_t>(spec->model)));
    }
    *count = true;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool usb = true, tcpip = true;
    if (argc == 2 && strcmp(argv[1], "usb") == 0) {
        tcpip = false;
    } else if (argc == 2 && strcmp(argv[1], "tcpip") == 0) {
        usb = false;
    } else if (argc != 1) {
        fprintf(stderr, "usage: list-modules [usb|tcpip]\n");
        return 1;
    }
    // The last argument is the network interface discovery uses: 0, every
    // interface of the host.
    if (usb)
        aDiscovery_EnumerateModules(USB, sPrint, nullptr, 0);
    if (tcpip)
        aDiscovery_EnumerateModules(TCPIP, sPrint, nullptr, 0);
    return 0;
}
