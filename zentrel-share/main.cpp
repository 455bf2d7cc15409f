// zentrel-share: opens one USB module with link sharing on and keeps it
// shared with other processes until SIGINT or SIGTERM.
//
//   zentrel-share -d SERIAL [-i IPV4]
//
// Prints one line naming the module and the link server's ADDRESS:PORT.
// Exit status 0 after an interrupt; 1 for a bad command line, a module that
// is absent or held by another process, or a server that cannot be made.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Module.h"
#include "aDefs.h"
#include "discover_holder.h"

using Halvorn::Zentrel::Module;

namespace {

const char kUsage[] = "usage: zentrel-share -d SERIAL [-i IPV4]\n";

int sUsageError(const char* what, const char* word)
{
    fprintf(stderr, "zentrel-share: %s%s%s\n%s", what, word ? ": " : "", word ? word : "", kUsage);
    return 1;
}

bool sParseSerial(const char* text, uint32_t* serial)
{
    size_t n = strlen(text);
    if (n == 0 || n > 8 || strspn(text, "0123456789abcdefABCDEF") != n)
        return false;
    *serial = static_cast<uint32_t>(strtoul(text, nullptr, 16));
    return *serial != 0;
}

std::string sDotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

// Why the module could not be shared, in words a user can act on.
std::string sWhyNot(uint32_t serial, aErr err)
{
    char line[160];
    linkSpec server{};
    aErr held = err == aErrNotFound ? aErrNotFound : aDiscovery_FindUSBHolder(serial, &server);
    if (held == aErrNotFound) {
        snprintf(line, sizeof(line), "no module [%08X] on USB", serial);
    } else if (held == aErrBusy && server.type == ATELVO) {
        snprintf(line, sizeof(line), "module [%08X] is in use by another process (link server at %s:%u)", serial,
                 sDotted(server.ip_address).c_str(), static_cast<unsigned>(server.ip_port & 0xFFFF));
    } else if (held == aErrBusy) {
        snprintf(line, sizeof(line), "module [%08X] is in use by another process", serial);
    } else {
        snprintf(line, sizeof(line), "cannot share module [%08X]: %s", serial, aError_GetErrorDescription(err));
    }
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    // Every thread the library starts inherits this mask, so the two
    // signals wait here for sigwait and end the program in order.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    uint32_t serial = 0;
    bool interfaceGiven = false;
    uint32_t interfaceAddress = 0;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            fputs(kUsage, stdout);
            puts("Shares the USB module with serial number SERIAL (hexadecimal) through a link server\n"
                 "on 127.0.0.1, or on the interface with address IPV4, until SIGINT or SIGTERM.");
            return 0;
        }
        if (word != "-d" && word != "-i")
            return sUsageError("unknown option", argv[i]);
        if (i + 1 >= argc)
            return sUsageError("missing value after", argv[i]);
        const char* value = argv[++i];
        if (word == "-d" && !sParseSerial(value, &serial))
            return sUsageError("not a serial number (1 to 8 hexadecimal digits, not 0)", value);
        if (word == "-i") {
            in_addr a{};
            if (inet_pton(AF_INET, value, &a) != 1)
                return sUsageError("not an IPv4 address", value);
            interfaceAddress = a.s_addr;
            interfaceGiven = true;
        }
    }
    if (serial == 0)
        return sUsageError("which module? -d SERIAL is required", nullptr);

    Module module(2, 0);
    aTelvoConfig config;
    config.fallback = 0;  // never a client of someone else's server
    if (interfaceGiven) {
        config.interfaceAddress = interfaceAddress;
        config.localOnly = 0;
    }
    aErr err = module.setConfig(config);
    if (err == aErrNone)
        err = module.connect(USB, serial);
    if (err != aErrNone) {
        module.disconnect();
        fprintf(stderr, "zentrel-share: %s\n", sWhyNot(serial, err).c_str());
        return 1;
    }
    module.getConfig(&config);
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    printf("Sharing module [%08X] (%s) at %s:%u\n", serial, aDefs_GetModelName(static_cast<uint8_t>(spec.model)),
           sDotted(config.interfaceAddress).c_str(), static_cast<unsigned>(config.port));
    fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    module.disconnect();
    return 0;
}
