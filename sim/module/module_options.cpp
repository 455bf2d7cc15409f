/*
 * Holds the usage text and turns the command line into ModuleOptions. ParseModuleOptions reads
 * argv once and accepts --name, --name=value and --name value. It fills the identity and behaviour
 * in o.config and collects --device and --usb-module texts. Those texts are parsed only after the
 * loop, so they see the final serial, model, features and uei-bytes setting whatever the option
 * order. It then checks which options go with which transport and enforces the network-namespace
 * rule for interfaces outside 127.x.x.x. It finishes with CheckConfig. Every failure returns an
 * error text, and an empty text means success.
 */
#include "module_options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace ztmod {

// Printed for --help. Its defaults and ranges describe the checks made in ParseModuleOptions, so
// the two must be changed together.
const char* const kModuleUsage =
    "Usage: zt-module (--tcp [PORT] | --pty) [identity] [behaviour] [faults]\n"
    "       zt-module --usb [--usb-module ...] [identity] [behaviour] [faults] [-- COMMAND ...]\n"
    "\n"
    "A virtual Zentrel module (or a router module with device modules on its\n"
    "I2C network) for testing the Updater without hardware. It speaks the module\n"
    "packet protocol on one transport and writes a readable log of every packet.\n"
    "Stops on SIGINT or SIGTERM.\n"
    "\n"
    "Transport (one of):\n"
    "  --tcp [PORT]          listen on 127.0.0.1:PORT (0 or none: a free port); prints\n"
    "                        \"listening on 127.0.0.1:PORT\"\n"
    "  --pty                 make a pseudo-terminal (a serial link); prints \"pty PATH\"\n"
    "  --pty-link PATH       also make PATH a symbolic link to the pty\n"
    "  --usb                 appear as a USB device on a virtual USB bus (umockdev) and\n"
    "                        run COMMAND on it (exit status: the command's); without\n"
    "                        a command, print the environment a program needs and wait\n"
    "  --usb-module SERIAL[:MODEL[:X.Y.Z[:BUILD[:NAME]]]]\n"
    "                        one more module on the same bus (repeat for more);\n"
    "                        named \"virtual module 2\", 3, ... unless NAME is given\n"
    "  --discovery           with --tcp: answer TCP/IP discovery probes (multicast group\n"
    "                        232.2.2.2 port 9888) with this module's serial number,\n"
    "                        address, port and model\n"
    "  --interface A.B.C.D   with --tcp: listen (and answer probes) on this address\n"
    "                        instead of 127.0.0.1; inside a private network namespace\n"
    "                        (scripts/netns-run) the default is its v0 address.\n"
    "                        Other than 127.x.x.x only inside such a namespace\n"
    "\n"
    "Identity:\n"
    "  --serial HEX          serial number (default 40F5849A)\n"
    "  --model N             model code (default 13)\n"
    "  --version X.Y.Z       firmware version (default 1.9.15)\n"
    "  --build N             firmware build (default 1187)\n"
    "  --name TEXT           module name, at most 32 bytes (default \"virtual module\")\n"
    "  --address N           module address, even (default 2)\n"
    "  --router-address N    router address it reports (default: its own address)\n"
    "  --uid W0,W1,W2,W3     unique identifier, four hexadecimal words\n"
    "                        (default: derived from the serial number)\n"
    "  --features HEX        protocol features word (default 80000000: pooled packets)\n"
    "  --no-uei-bytes        refuse firmware sent as UEIBytes\n"
    "  --device ADDR[:SERIAL[:MODEL[:X.Y.Z[:BUILD]]]]\n"
    "                        a device module at ADDR on this router's I2C network\n"
    "                        (repeat for more; defaults: serial = own serial + ADDR,\n"
    "                        model 14, version 2.0.1, build 310)\n"
    "\n"
    "Behaviour:\n"
    "  --heartbeat MS        heartbeat period, 0 for none (default 1000)\n"
    "  --block-size N        block size the loader announces (default 1024)\n"
    "  --load-base HEX       load base of the loader (default 10000000)\n"
    "  --loader-start MODE   what starting the loader does: stay (default), drop\n"
    "                        (answer, drop the link, come back), late (drop, answer\n"
    "                        once the host is back), never (drop, never come back)\n"
    "  --loader-ms MS        link down time when the loader starts (default 1000)\n"
    "  --loader-serial HEX   serial number the loader presents once it has dropped the\n"
    "                        link (default: the module's; BDEAAACA is the loaders' own)\n"
    "  --reboot-ms MS        link down time of a reboot or reset (default 1000)\n"
    "  --down-ms MS          link down time of a disconnect fault (default 1000)\n"
    "  --start-in-loader     run the loader from the start (takes firmware at once)\n"
    "  --next-version X.Y.Z  version after a reboot into new firmware (default: patch+1)\n"
    "  --next-build N        build after a reboot into new firmware (default: build+1)\n"
    "  --save-loader FILE    write the loader code received (all blocks, in order)\n"
    "  --save-firmware FILE  write the firmware code written (all blocks, in order)\n"
    "  --stream-rate N       samples per second of each streamed value (default 50,\n"
    "                        up to 5000)\n"
    "  --slot-capacity N     bytes each store slot takes (default 1024)\n"
    "  --slot STORE:SLOT=HEX a store slot's contents at the start (stores 0-3, slots\n"
    "                        0-15; repeatable)\n"
    "  --factory CODE=HEX    factory data of a code (0-15) at the start (repeatable)\n"
    "  --state FILE          keep FILE up to date with the streams, store slots and\n"
    "                        factory data (also logged as \"state:\" lines)\n"
    "\n"
    "Faults (see sim/module/README.md):\n"
    "  --fault DIRECTIVE     e.g. no-reply:sum@2, stall:data=500, wrong-sum,\n"
    "                        short-data@3, refuse-prepare, zero-block-size@2,\n"
    "                        fail-block=2, disconnect:write@1=2000,\n"
    "                        garbage:prepare, garbage-every=700, ignore:reboot,\n"
    "                        stray:sum@6=5F0700, fail-write@4, keep-firmware;\n"
    "                        ADDR/DIRECTIVE for a device\n"
    "  --faults FILE         directives, one a line, re-read whenever FILE changes\n"
    "\n"
    "Log:\n"
    "  --log FILE            append the packet log to FILE (- for standard error; default:\n"
    "                        standard error, but none while running a COMMAND)\n"
    "  --quiet               no packet log\n"
    "  --help                this text\n";

namespace {

// strtoull accepts a leading minus and negates the result, so signs are rejected explicitly. errno
// catches values beyond 64 bits. Base 0 lets a caller accept 0x hex or leading-0 octal, and max
// gives the upper bound.
bool sUnsigned(const std::string& text, uint64_t max, uint64_t& value, int base = 10)
{
    if (text.empty() || text.size() > 20)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, base);
    if (*end != 0 || errno != 0 || text[0] == '-' || text[0] == '+')
        return false;
    if (v > max)
        return false;
    value = v;
    return true;
}

// Strips an optional 0x or 0X prefix, then takes 1 to 8 hex digits, so "40F5849A" gives 0x40F5849A
// and "0x" alone fails.
bool sHex32(std::string text, uint32_t& value)
{
    if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        text = text.substr(2);
    uint64_t v;
    if (text.size() > 8 || !sUnsigned(text, 0xFFFFFFFFu, v, 16))
        return false;
    value = uint32_t(v);
    return true;
}

// Base 0 makes "0x10" and "16" both give 16. Zero and odd values are refused, which leaves the
// even numbers 2 to 254.
bool sAddress(const std::string& text, uint8_t& value)
{
    uint64_t v;
    if (!sUnsigned(text, 254, v, 0) || v == 0 || (v & 1))
        return false;
    value = uint8_t(v);
    return true;
}

// Pairs of hexadecimal digits; an empty text is no bytes.
bool sHexBytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint32_t v = 0;
        if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !sHex32(text.substr(i, 2), v))
            return false;
        bytes.push_back(uint8_t(v));
    }
    return true;
}

// getline drops a trailing empty field, so it is added back. "a:" gives "a" and "", "a::b" gives
// three parts, and an empty text gives none.
std::vector<std::string> sSplit(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    if (!text.empty() && text.back() == sep)
        parts.push_back("");
    return parts;
}

// Starts from the device defaults, which are name "virtual device", model 14, version 2.0.1 and
// build 310, and a serial equal to the router's plus the address. It then overrides each field
// given. Features and the uei-bytes setting always come from the router. For example, "4" behind
// serial 40F5849A gets serial 40F5849E.
std::string sDevice(const std::string& text, const Identity& router, DeviceConfig& out)
{
    std::vector<std::string> p = sSplit(text, ':');
    // An empty text yields no parts and fails here, as does any text with more than five fields.
    if (p.empty() || p.size() > 5)
        return "bad device '" + text + "' (ADDR[:SERIAL[:MODEL[:X.Y.Z[:BUILD]]]])";
    Identity id;
    id.name = "virtual device";
    id.model = 14;
    id.version = PackVersion(2, 0, 1);
    id.build = 310;
    if (!sAddress(p[0], id.address))
        return "bad device address '" + p[0] + "' (even, 2 to 254)";
    // Set before the optional SERIAL so that a given serial replaces it. The 32-bit sum wraps if
    // the router's serial is near the top.
    id.serial = router.serial + id.address;
    uint64_t v;
    if (p.size() > 1 && !sHex32(p[1], id.serial))
        return "bad device serial number '" + p[1] + "'";
    if (p.size() > 2) {
        if (!sUnsigned(p[2], 255, v, 0))
            return "bad device model '" + p[2] + "'";
        id.model = uint8_t(v);
    }
    if (p.size() > 3 && !ParseVersion(p[3], id.version))
        return "bad device version '" + p[3] + "'";
    // The build is decimal only, unlike the model, which also takes 0x or octal.
    if (p.size() > 4) {
        if (!sUnsigned(p[4], 0xFFFFFFFFu, v))
            return "bad device build '" + p[4] + "'";
        id.build = uint32_t(v);
    }
    id.features = router.features;
    id.uei_bytes = router.uei_bytes;
    out.identity = id;
    return "";
}

}  // namespace

// A later option overwrites an earlier one of the same name. The exceptions are --device,
// --usb-module and --fault, which accumulate, and --slot and --factory, which accumulate per key
// with the later entry winning.
std::string ParseModuleOptions(int argc, char** argv, ModuleOptions& o)
{
    Identity& id = o.config.identity;
    Behaviour& b = o.config.behaviour;
    std::vector<std::string> devices;
    std::vector<std::string> usb_modules;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // Everything after "--" is the command, taken verbatim, and parsing stops there. An empty
        // command is an error.
        if (name == "--") {
            o.command.assign(argv + i + 1, argv + argc);
            if (o.command.empty())
                return "no command after '--'";
            break;
        }
        // Only long options are accepted. A bare word is an error unless it was taken as the value
        // of the option before it.
        if (name.rfind("--", 0) != 0)
            return "unexpected argument '" + name + "'";
        name = name.substr(2);
        std::string value;
        bool has_value = false;
        // Only the first '=' splits, so a value may contain '='; --slot=0:1=AB keeps "0:1=AB" as
        // the value.
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        // Options without a value.
        if (name == "help" || name == "pty" || name == "usb" || name == "quiet" || name == "no-uei-bytes" ||
            name == "start-in-loader" || name == "discovery") {
            if (has_value)
                return "option '--" + name + "' takes no value";
            if (name == "help")
                o.help = true;
            else if (name == "quiet")
                o.quiet = true;
            else if (name == "no-uei-bytes")
                id.uei_bytes = false;
            else if (name == "start-in-loader")
                o.config.start_in_loader = true;
            else if (name == "discovery")
                o.discovery = true;
            else {
                // --pty and --usb share the one-transport check with --tcp.
                if (o.transport != TransportKind::kNone)
                    return "only one of --tcp, --pty and --usb";
                o.transport = name == "pty" ? TransportKind::kPty : TransportKind::kUsb;
            }
            continue;
        }
        if (name == "tcp") {
            if (o.transport != TransportKind::kNone)
                return "only one of --tcp, --pty and --usb";
            o.transport = TransportKind::kTcp;
            // The port is optional.
            if (!has_value && i + 1 < argc && argv[i + 1][0] != '-') {
                value = argv[++i];
                has_value = true;
            }
            uint64_t v = 0;
            // Ports 0 to 65535 are accepted, and 0 asks for a free port.
            if (has_value && !sUnsigned(value, 65535, v))
                return "bad port '" + value + "'";
            o.port = int(v);
            continue;
        }
        // Every option that needs a value must appear in this list as well as in the chain below.
        // A name missing here is reported as unknown before the chain is reached.
        static const char* const with_value[] = {
            "pty-link", "serial", "model", "version", "build", "name", "address", "router-address", "uid",
            "features", "device", "heartbeat", "block-size", "load-base", "loader-start", "loader-ms", "reboot-ms",
            "down-ms", "next-version", "next-build", "loader-serial", "interface", "save-loader", "save-firmware", "fault", "faults", "log",
            "usb-module", "stream-rate", "slot-capacity", "slot", "factory", "state"};
        bool known = false;
        for (const char* w : with_value)
            known = known || name == w;
        if (!known)
            return "unknown option '--" + name + "'";
        // Without '=', the next argument is taken whatever it looks like, so "--name --quiet"
        // names the module "--quiet".
        if (!has_value) {
            if (i + 1 >= argc)
                return "option '--" + name + "' needs a value";
            value = argv[++i];
        }
        uint64_t v = 0;
        if (name == "pty-link") {
            o.pty_link = value;
        } else if (name == "serial") {
            if (!sHex32(value, id.serial))
                return "bad serial number '" + value + "' (hexadecimal)";
        } else if (name == "model") {
            if (!sUnsigned(value, 255, v, 0))
                return "bad model code '" + value + "'";
            id.model = uint8_t(v);
        } else if (name == "version") {
            if (!ParseVersion(value, id.version))
                return "bad version '" + value + "' (X.Y.Z)";
        } else if (name == "build") {
            if (!sUnsigned(value, 0xFFFFFFFFu, v))
                return "bad build '" + value + "'";
            id.build = uint32_t(v);
        } else if (name == "name") {
            // The limit counts bytes, not characters, so a multibyte name reaches it sooner.
            if (value.size() > 32)
                return "the name takes at most 32 bytes";
            id.name = value;
        } else if (name == "address") {
            if (!sAddress(value, id.address) || id.address == 0xAD || id.address == 0xAF)
                return "bad module address '" + value + "' (even, 2 to 254)";
        } else if (name == "router-address") {
            if (!sAddress(value, id.router_address))
                return "bad router address '" + value + "' (even, 2 to 254)";
        } else if (name == "uid") {
            // Needs exactly four words. sSplit keeps a trailing empty field, so "a,b,c," gives
            // four words and fails on the empty last one.
            std::vector<std::string> w = sSplit(value, ',');
            if (w.size() != 4)
                return "--uid takes four hexadecimal words, comma separated";
            for (int k = 0; k < 4; ++k)
                if (!sHex32(w[size_t(k)], id.unique_id[size_t(k)]))
                    return "bad word '" + w[size_t(k)] + "' in --uid";
        } else if (name == "features") {
            if (!sHex32(value, id.features))
                return "bad features word '" + value + "'";
        } else if (name == "device") {
            // Kept as text until after the loop, when the router's final identity is known.
            devices.push_back(value);
        } else if (name == "usb-module") {
            usb_modules.push_back(value);
        } else if (name == "heartbeat" || name == "loader-ms" || name == "reboot-ms" || name == "down-ms") {
            // All four times share the range 0 to 600000 ms before the heartbeat's own check.
            if (!sUnsigned(value, 600000, v))
                return "bad time '" + value + "' for --" + name + " (0 to 600000 ms)";
            uint32_t ms = uint32_t(v);
            if (name == "heartbeat") {
                // Keeps whole hundreds only, so 1550 becomes 1500, and 0 turns the heartbeat off.
                if (ms != 0 && (ms < 100 || ms > 25500))
                    return "--heartbeat takes 0 or 100 to 25500 ms";
                b.heartbeat_ms = ms / 100 * 100;
            } else if (name == "loader-ms") {
                b.loader_down_ms = ms;
            } else if (name == "reboot-ms") {
                b.reboot_down_ms = ms;
            } else {
                b.fault_down_ms = ms;
            }
        } else if (name == "stream-rate") {
            if (!sUnsigned(value, 5000, v) || v == 0)
                return "bad stream rate '" + value + "' (1 to 5000 samples per second)";
            b.stream_rate_hz = uint32_t(v);
        } else if (name == "slot-capacity") {
            if (!sUnsigned(value, 65535, v))
                return "bad slot capacity '" + value + "' (0 to 65535)";
            b.slot_capacity = uint16_t(v);
        } else if (name == "slot" || name == "factory") {
            // STORE:SLOT=HEX or CODE=HEX
            const size_t eq = value.find('=');
            std::vector<uint8_t> bytes;
            if (eq == std::string::npos || !sHexBytes(value.substr(eq + 1), bytes))
                return "bad --" + name + " '" + value + "' (" + (name == "slot" ? "STORE:SLOT" : "CODE") +
                       "=HEX)";
            const std::string where = value.substr(0, eq);
            if (name == "factory") {
                // Factory codes are decimal 0 to 15 and hold at most kFactoryMax bytes. A repeated
                // code replaces the earlier bytes.
                if (!sUnsigned(where, 15, v) || bytes.size() > kFactoryMax)
                    return "bad --factory '" + value + "' (code 0 to 15, at most " + std::to_string(kFactoryMax) +
                           " bytes)";
                b.factory[uint8_t(v)] = bytes;
            } else {
                std::vector<std::string> parts = sSplit(where, ':');
                uint64_t store = 0, slot = 0;
                // STORE:SLOT must be exactly two decimal numbers below kStores and kSlotsPerStore.
                // A repeated pair replaces the earlier contents.
                if (parts.size() != 2 || !sUnsigned(parts[0], kStores - 1, store) ||
                    !sUnsigned(parts[1], kSlotsPerStore - 1, slot))
                    return "bad --slot '" + value + "' (store 0 to " + std::to_string(kStores - 1) + ", slot 0 to " +
                           std::to_string(kSlotsPerStore - 1) + ")";
                b.slots[{uint8_t(store), uint8_t(slot)}] = bytes;
            }
        } else if (name == "state") {
            b.state_file = value;
        } else if (name == "block-size") {
            // A block size of 0 is refused, so the range is 1 to 65535.
            if (!sUnsigned(value, 65535, v) || v == 0)
                return "bad block size '" + value + "' (1 to 65535)";
            b.block_size = uint16_t(v);
        } else if (name == "interface") {
            o.interface = value;
        } else if (name == "loader-serial") {
            if (!sHex32(value, b.loader_serial) || b.loader_serial == 0)
                return "bad loader serial number '" + value + "'";
        } else if (name == "load-base") {
            if (!sHex32(value, b.load_base))
                return "bad load base '" + value + "'";
        } else if (name == "loader-start") {
            if (!ParseLoaderStart(value, b.loader_start))
                return "bad loader start '" + value + "' (stay, drop, late, never)";
        } else if (name == "next-version") {
            if (!ParseVersion(value, b.next_version))
                return "bad version '" + value + "' (X.Y.Z)";
        } else if (name == "next-build") {
            // Build 0 is refused for the build after an update.
            if (!sUnsigned(value, 0xFFFFFFFFu, v) || v == 0)
                return "bad build '" + value + "'";
            b.next_build = uint32_t(v);
        } else if (name == "save-loader") {
            b.save_loader = value;
        } else if (name == "save-firmware") {
            b.save_firmware = value;
        } else if (name == "fault") {
            // Directives are only stored as text here and are parsed elsewhere.
            o.config.faults.push_back(value);
        } else if (name == "faults") {
            o.config.faults_file = value;
        } else if (name == "log") {
            o.log_path = value;
        }
    }
    // --help returns before the device, transport and namespace checks, so the usage can be shown
    // even from an incomplete command line.
    if (o.help)
        return "";
    // Parsed after the loop so that each device inherits the router's final serial, features and
    // uei-bytes setting.
    for (const std::string& d : devices) {
        DeviceConfig dc;
        std::string error = sDevice(d, id, dc);
        if (!error.empty())
            return error;
        o.config.devices.push_back(dc);
    }
    for (size_t n = 0; n < usb_modules.size(); ++n) {
        // SERIAL[:MODEL[:X.Y.Z[:BUILD[:NAME]]]], read with the device syntax;
        // without a NAME each module gets one of its own.
        std::string m = usb_modules[n];
        std::string name = "virtual module " + std::to_string(n + 2);
        // Looks for the fourth ':'. The loop breaks with colon at npos when there are fewer, so
        // "1234:13:1.0.0:5:bench" splits before "bench", while "1234:13" has no NAME.
        size_t colon = std::string::npos;  // the fourth ':', before NAME
        for (size_t i = 0, from = 0; i < 4; ++i, from = colon + 1)
            if ((colon = m.find(':', from)) == std::string::npos)
                break;
        if (colon != std::string::npos) {
            name = m.substr(colon + 1);
            m.resize(colon);
            if (name.empty() || name.size() > 32)
                return "bad --usb-module name '" + name + "' (1 to 32 bytes)";
        }
        DeviceConfig dc;
        // Prefixed with address 2 so that sDevice reads it with the device syntax, after which the
        // address is set to the main module's. Any sDevice error is reported against the whole
        // --usb-module text.
        std::string error = sDevice("2:" + m, id, dc);
        if (!error.empty())
            return "bad --usb-module '" + usb_modules[n] + "'";
        dc.identity.address = id.address;
        dc.identity.name = name;
        // With only a serial, the module copies the main module's model, version and build instead
        // of the device defaults.
        if (m.find(':') == std::string::npos) {
            dc.identity.model = id.model;
            dc.identity.version = id.version;
            dc.identity.build = id.build;
        }
        o.usb_modules.push_back(dc.identity);
    }
    // The pairing checks come after all options are read, so the order of options on the command
    // line does not matter.
    if (o.transport == TransportKind::kNone)
        return "name a transport: --tcp [PORT], --pty or --usb";
    if (!o.command.empty() && o.transport != TransportKind::kUsb)
        return "a command after '--' goes with --usb";
    if (!o.usb_modules.empty() && o.transport != TransportKind::kUsb)
        return "--usb-module goes with --usb";
    if (o.discovery && o.transport != TransportKind::kTcp)
        return "--discovery goes with --tcp";
    if (!o.interface.empty() && o.transport != TransportKind::kTcp)
        return "--interface goes with --tcp";
    // Multicast and listening beyond loopback only where nothing can leave
    // the machine: a private network namespace made by scripts/netns-run.
    const char* netns = getenv("ZT_NETNS");
    const char* netns_address = getenv("ZT_NETNS_ADDRESS");
    // The process counts as inside only when ZT_NETNS is exactly "1". Then a non-empty
    // ZT_NETNS_ADDRESS becomes the default TCP interface, and otherwise the default is 127.0.0.1.
    bool inside = netns && std::string(netns) == "1";
    if (o.transport == TransportKind::kTcp && o.interface.empty())
        o.interface = inside && netns_address && *netns_address ? netns_address : "127.0.0.1";
    // Runs after the default is chosen, so any interface not starting with "127." is refused
    // outside the namespace, whether it was given or defaulted.
    if (!o.interface.empty() && o.interface.rfind("127.", 0) != 0 && !inside)
        return "refusing to use " + o.interface +
               " outside a private network namespace; run it through scripts/netns-run, or use 127.x.x.x";
    // --pty-link is checked last among the pairings, after the interface rule.
    if (!o.pty_link.empty() && o.transport != TransportKind::kPty)
        return "--pty-link goes with --pty";
    // The identity and behaviour are validated last by CheckConfig, and its text is returned as it
    // is, empty when fine.
    return CheckConfig(o.config);
}

}  // namespace ztmod
