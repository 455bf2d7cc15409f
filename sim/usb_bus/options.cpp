// Command line of zt-usb-bus.
#include "options.h"

#include "usb_models.h"

#include <cstdlib>
#include <cstring>

namespace ztsim {

const char* busUsage() {
    return
        "usage: zt-usb-bus [options] [-- COMMAND [ARGS...]]\n"
        "Runs COMMAND with virtual USB devices it sees through libusb (and through\n"
        "/dev/zentrel.SERIAL with --kernel-driver). COMMAND is unmodified: it runs\n"
        "under the umockdev preload. Exit status: COMMAND's, or 2 for a bad command line.\n"
        "Without COMMAND, prints the environment to use and waits for a signal.\n"
        "\n"
        "Devices (each option adds one; numbered 1, 2, ... in order):\n"
        "  --echo SERIAL              bytes sent OUT come back IN\n"
        "  --tcp SERIAL=HOST:PORT     bytes carried to and from a TCP peer on loopback\n"
        "                             (e.g. a module stand-in); HOST must be 127.x or localhost\n"
        "Settings of the device added last:\n"
        "  --pid HEX                  product id (default 0013; low byte = model code)\n"
        "  --vid HEX                  vendor id (default " ZT_MODULE_VENDOR_ID_HEX ")\n"
        "  --max-packet N             bulk endpoints' maximum packet size (default 512)\n"
        "  --no-out-endpoint          the interface has an IN endpoint only\n"
        "  --interface CLS:SUB:PROTO  interface class triple in hex (default ff:88:10)\n"
        "  --kernel-driver            also present it as /dev/zentrel.SERIAL (the bytes go\n"
        "                             through that file; claiming the interface is busy)\n"
        "  --unplug-on-close          (--tcp) unplug when the peer closes the connection\n"
        "Faults of the device added last:\n"
        "  --stall-in N, --stall-out N        the next N transfers end with a stall\n"
        "  --io-error-in N, --io-error-out N  the next N transfers end with an I/O error\n"
        "  --nak-out                  OUT transfers never complete (the host times out)\n"
        "  --busy                     claiming the interface fails as busy\n"
        "  --access-denied            claiming the interface is refused (EACCES)\n"
        "  --serial-unreadable        the serial-number string cannot be read\n"
        "  --clear-halt-fails         clearing a halt fails\n"
        "Run time:\n"
        "  --unplug-after N:MS        unplug device N MS milliseconds after the start\n"
        "  --plug-after N:MS          plug device N (again) MS milliseconds after the start\n"
        "  --control FIFO             make FIFO and read commands from it, one per line:\n"
        "                             unplug N | plug N | fault N NAME [COUNT] | list\n"
        "                             (NAME: stall-in stall-out io-error-in io-error-out\n"
        "                             nak-out busy access-denied serial-unreadable\n"
        "                             clear-halt-fails; COUNT 0 switches a fault off)\n"
        "  -v, --verbose              report plugs, unplugs and commands on standard error\n"
        "  -h, --help                 this text\n"
        "\n"
        "Example: zt-usb-bus --echo 40F5849A -- build/bin/Updater -D\n";
}

namespace {

// Accepts hex with or without a leading 0x, because strtoul base 16 allows that prefix. "1234"
// gives 0x1234, and "12345" is refused as more than 16 bits. The empty check comes first in the
// condition: for an empty string, end points at the terminator and the *end test alone would let
// it pass.
bool parseHex16(const std::string& s, uint16_t* out) {
    char* end = nullptr;
    unsigned long v = strtoul(s.c_str(), &end, 16);
    if (s.empty() || *end || v > 0xFFFF) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Accepts only a whole decimal number in 0..max, so "12x", "" and "-1" all fail. The default max
// keeps the value within int.
bool parseInt(const std::string& s, int* out, int max = 1000000000) {
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < 0 || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

// Splits at the first colon, so "2:1500" gives device 2 after 1500 ms. The device index must be at
// least 1 because indexes count from 1; "0:100" and ":100" fail. Whether the device exists is
// checked only after the whole command line is parsed.
bool parseAction(const std::string& s, bool plug, BusTimedAction* a) {
    size_t colon = s.find(':');
    if (colon == std::string::npos) return false;
    a->plug = plug;
    return parseInt(s.substr(0, colon), &a->deviceIndex) && a->deviceIndex > 0 &&
           parseInt(s.substr(colon + 1), &a->afterMs);
}

}  // namespace

// Devices are added by --echo and --tcp in command-line order. The bare flags and the per-device
// settings then change the device added last. This is why a setting given before any device fails.
// Parsing stops at the first error and leaves *o partly filled.
bool parseBusOptions(int argc, char** argv, BusOptions* o, std::string* error) {
    auto fail = [&](const std::string& msg) {
        *error = msg;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Everything after "--" is taken verbatim as the command, including words that look like
        // options.
        if (a == "--") {
            for (++i; i < argc; ++i) o->command.push_back(argv[i]);
            break;
        }
        if (a == "-h" || a == "--help") {
            o->help = true;
            continue;
        }
        if (a == "-v" || a == "--verbose") {
            o->verbose = true;
            continue;
        }
        static const char* flags[] = {"--no-out-endpoint", "--kernel-driver", "--unplug-on-close", "--nak-out",
                                      "--busy", "--access-denied", "--serial-unreadable", "--clear-halt-fails"};
        bool isFlag = false;
        // The bare flags take no value. They are matched here, before the value check below, so a
        // flag given last on the line is not reported as needing a value.
        for (const char* f : flags) isFlag = isFlag || a == f;
        if (isFlag) {
            if (o->devices.empty()) return fail(a + " needs a device before it");
            BusDeviceOption& d = o->devices.back();
            // Keeps only the endpoints whose address has bit 0x80 set, which marks the IN
            // direction in USB. An OUT submission to the removed endpoint then fails in the bus.
            if (a == "--no-out-endpoint") {
                std::vector<UsbEndpoint> in;
                for (auto& ep : d.config.endpoints)
                    if (ep.address & 0x80) in.push_back(ep);
                d.config.endpoints = in;
            } else if (a == "--kernel-driver") {
                d.config.kernelDriverFile = true;
            } else if (a == "--unplug-on-close") {
                d.unplugOnPeerClose = true;
            } else if (a == "--nak-out") {
                d.nakOut = true;
            } else if (a == "--busy") {
                d.busy = true;
            } else if (a == "--access-denied") {
                d.accessDenied = true;
            } else if (a == "--serial-unreadable") {
                d.serialUnreadable = true;
            } else {
                d.clearHaltFails = true;
            }
            continue;
        }
        // Each option from here on consumes the next argument as its value, so one given last on
        // the line fails.
        if (i + 1 >= argc) return fail(a == "--" ? "" : a + " needs a value");
        std::string v = argv[++i];
        if (a == "--echo") {
            BusDeviceOption d;
            d.config.serial = v;
            o->devices.push_back(d);
        } else if (a == "--tcp") {
            size_t eq = v.find('='), colon = v.rfind(':');
            if (eq == std::string::npos || colon == std::string::npos || colon < eq)
                return fail("--tcp wants SERIAL=HOST:PORT, not " + v);
            BusDeviceOption d;
            d.kind = BusDeviceOption::Tcp;
            d.config.serial = v.substr(0, eq);
            d.host = v.substr(eq + 1, colon - eq - 1);
            int port = 0;
            // Port 0 is refused, so the port is in 1..65535.
            if (!parseInt(v.substr(colon + 1), &port, 65535) || port == 0) return fail("bad port in " + v);
            d.port = static_cast<uint16_t>(port);
            // The host must pass isLoopbackHost; otherwise the option fails.
            if (!isLoopbackHost(d.host)) return fail("--tcp connects to loopback only, not " + d.host);
            o->devices.push_back(d);
        } else if (a == "--unplug-after" || a == "--plug-after") {
            BusTimedAction act;
            if (!parseAction(v, a == "--plug-after", &act)) return fail(a + " wants N:MS, not " + v);
            o->actions.push_back(act);
        } else if (a == "--control") {
            o->controlPath = v;
        } else {
            if (o->devices.empty()) return fail(a + " needs a device before it, or is unknown");
            BusDeviceOption& d = o->devices.back();
            int n = 0;
            if (a == "--pid" || a == "--vid") {
                uint16_t x;
                if (!parseHex16(v, &x)) return fail(a + " wants a 16-bit hex number, not " + v);
                (a == "--pid" ? d.config.productId : d.config.vendorId) = x;
            } else if (a == "--max-packet") {
                // The size is set on the endpoints the device has at this point. For example,
                // --max-packet 64 sets both bulk endpoints to 64.
                if (!parseInt(v, &n, 1024) || n == 0) return fail("--max-packet wants 1..1024, not " + v);
                for (auto& ep : d.config.endpoints) ep.maxPacketSize = static_cast<uint16_t>(n);
            } else if (a == "--interface") {
                unsigned c, s, p;
                // Each part is read as hex and must fit in a byte: "ff:88:10" is accepted,
                // "100:0:0" is not.
                if (sscanf(v.c_str(), "%x:%x:%x", &c, &s, &p) != 3 || c > 255 || s > 255 || p > 255)
                    return fail("--interface wants CLS:SUB:PROTO in hex, not " + v);
                d.config.interfaceClass = static_cast<uint8_t>(c);
                d.config.interfaceSubClass = static_cast<uint8_t>(s);
                d.config.interfaceProtocol = static_cast<uint8_t>(p);
            } else if (a == "--stall-in" || a == "--stall-out" || a == "--io-error-in" || a == "--io-error-out") {
                // A count of 0 is accepted and leaves the fault off.
                if (!parseInt(v, &n)) return fail(a + " wants a count, not " + v);
                (a == "--stall-in" ? d.stallIn : a == "--stall-out" ? d.stallOut
                                             : a == "--io-error-in" ? d.ioErrorIn : d.ioErrorOut) = n;
            } else {
                return fail("unknown option " + a);
            }
        }
    }
    // This check runs after every device is known, so --unplug-after 2:500 may appear before the
    // second device's option.
    for (const auto& act : o->actions)
        if (act.deviceIndex > static_cast<int>(o->devices.size()))
            return fail("no device " + std::to_string(act.deviceIndex) + " for a timed plug or unplug");
    return true;
}

}  // namespace ztsim
