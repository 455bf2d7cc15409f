// zt-discovery-responder: answers TCP/IP discovery requests as a module would.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery_responder.h"

namespace {

const char kUsage[] =
    "usage: zt-discovery-responder [options]\n"
    "\n"
    "Plays one module's side of TCP/IP discovery: joins 232.2.2.2 on one local\n"
    "interface address, and answers each 16-byte request (byte 0 is 1, the rest 0)\n"
    "arriving on UDP port 9888 with the module's 16-byte reply, sent to the asker's\n"
    "address on UDP port 9889. Runs until SIGINT or SIGTERM, then prints a summary.\n"
    "\n"
    "It must run inside a private network namespace (scripts/netns-run), or on a\n"
    "loopback address: it refuses any other interface outside one.\n"
    "\n"
    "The reply:\n"
    "  --serial HEX           serial number (default 40F5849A)\n"
    "  --module-address N     module address (default 2)\n"
    "  --tcp-port N           the module's TCP port (default 8000)\n"
    "  --model N              model code (default 0x13)\n"
    "Where:\n"
    "  --interface A.B.C.D    interface address to join the group on\n"
    "                         (default $ZT_NETNS_ADDRESS, else 127.0.0.1)\n"
    "  --group A.B.C.D        multicast group (default 232.2.2.2)\n"
    "  --listen-port N        request port (default 9888)\n"
    "  --reply-port N         reply port (default 9889)\n"
    "  --reply-from A.B.C.D   send replies from this local address\n"
    "Faults:\n"
    "  --reply-size N         bytes per reply (default 16; cut or padded with 0)\n"
    "  --replies N            replies per request (default 1; a large N floods)\n"
    "  --silent               answer nothing (--replies 0)\n"
    "  --delay-ms N           wait before the first reply\n"
    "  --interval-ms N        wait between replies to one request\n"
    "  --answer-anything      answer malformed requests too\n"
    "  -h, --help             this text\n"
    "\n"
    "Examples:\n"
    "  scripts/netns-run -- sh -c 'build/bin/zt-discovery-responder --serial 1234ABCD & sleep 0.2;\n"
    "      build/bin/Updater -D -t TCPIP'\n"
    "  zt-discovery-responder --interface 127.0.0.1 --replies 1000 --reply-size 15\n";

// Accepts only an unsigned number up to max; base 0 takes decimal, 0x hex and leading-0 octal. A
// leading '-' is refused because strtoul would accept it and wrap the value. errno catches
// overflow, and *end catches trailing text such as "12x"; the empty string is refused at the
// start.
bool sNumber(const char* text, unsigned long max, unsigned long* value, int base = 0)
{
    if (!text || !*text || *text == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, base);
    if (errno || *end || v > max)
        return false;
    *value = v;
    return true;
}

// Only the text prefix "127." is tested here; whether the address is valid IPv4 is checked later
// by start.
bool sIsLoopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    DiscoveryResponderConfig config;
    const char* inside = getenv("ZT_NETNS");
    const char* netns_address = getenv("ZT_NETNS_ADDRESS");
    bool in_namespace = inside && strcmp(inside, "1") == 0;
    if (in_namespace && netns_address && *netns_address)
        config.interface_address = netns_address;

    // Long-only option codes start at 256 so they cannot clash with 'h' or with the ':' and '?'
    // that getopt_long returns for errors.
    enum { kSerial = 256, kModuleAddress, kTcpPort, kModel, kInterface, kGroup, kListenPort, kReplyPort,
           kReplyFrom, kReplySize, kReplies, kSilent, kDelay, kInterval, kAnything };
    static const option options[] = {
        {"serial", required_argument, nullptr, kSerial},
        {"module-address", required_argument, nullptr, kModuleAddress},
        {"tcp-port", required_argument, nullptr, kTcpPort},
        {"model", required_argument, nullptr, kModel},
        {"interface", required_argument, nullptr, kInterface},
        {"group", required_argument, nullptr, kGroup},
        {"listen-port", required_argument, nullptr, kListenPort},
        {"reply-port", required_argument, nullptr, kReplyPort},
        {"reply-from", required_argument, nullptr, kReplyFrom},
        {"reply-size", required_argument, nullptr, kReplySize},
        {"replies", required_argument, nullptr, kReplies},
        {"silent", no_argument, nullptr, kSilent},
        {"delay-ms", required_argument, nullptr, kDelay},
        {"interval-ms", required_argument, nullptr, kInterval},
        {"answer-anything", no_argument, nullptr, kAnything},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // opterr 0 silences getopt's own messages. The leading ':' in ":h" makes a missing value
    // return ':' rather than '?', so the two error cases below can print their own text.
    opterr = 0;
    int c, index = 0;
    while ((c = getopt_long(argc, argv, ":h", options, &index)) != -1) {
        unsigned long v = 0;
        bool ok = true;
        switch (c) {
        case 'h':
            fputs(kUsage, stdout);
            return 0;
        // The serial is parsed as hex of at most eight characters, so "1234ABCD" gives 0x1234ABCD
        // and a nine-digit value is refused before parsing.
        case kSerial: ok = strlen(optarg) <= 8 && sNumber(optarg, 0xFFFFFFFFul, &v, 16); config.serial_number = v; break;
        case kModuleAddress: ok = sNumber(optarg, 255, &v); config.module_address = v; break;
        case kTcpPort: ok = sNumber(optarg, 65535, &v); config.tcp_port = v; break;
        case kModel: ok = sNumber(optarg, 255, &v); config.model = v; break;
        case kInterface: config.interface_address = optarg; break;
        case kGroup: config.group = optarg; break;
        // "&& v" also refuses port 0 for the listen and reply ports, though --tcp-port may be 0.
        case kListenPort: ok = sNumber(optarg, 65535, &v) && v; config.listen_port = v; break;
        case kReplyPort: ok = sNumber(optarg, 65535, &v) && v; config.reply_port = v; break;
        case kReplyFrom: config.reply_from = optarg; break;
        // 65507 is the largest UDP payload over IPv4, so any accepted reply_size fits in one
        // datagram.
        case kReplySize: ok = sNumber(optarg, 65507, &v); config.reply_size = v; break;
        // --replies and --silent both set config.replies, so whichever appears later on the
        // command line wins.
        case kReplies: ok = sNumber(optarg, 100000000, &v); config.replies = v; break;
        case kSilent: config.replies = 0; break;
        case kDelay: ok = sNumber(optarg, 3600000, &v); config.delay_ms = v; break;
        case kInterval: ok = sNumber(optarg, 3600000, &v); config.interval_ms = v; break;
        case kAnything: config.answer_any_request = true; break;
        case ':':
            fprintf(stderr, "zt-discovery-responder: %s needs a value (--help shows the usage)\n", argv[optind - 1]);
            return 2;
        default:
            fprintf(stderr, "zt-discovery-responder: unknown option '%s' (--help shows the usage)\n", argv[optind - 1]);
            return 2;
        }
        if (!ok) {
            // options[index] names the option being parsed; every option that takes a value is
            // long-only, so index is set whenever ok can be false.
            fprintf(stderr, "zt-discovery-responder: bad value '%s' for --%s\n", optarg, options[index].name);
            return 2;
        }
    }
    // Arguments that are not options are refused; the program takes options only.
    if (optind < argc) {
        fprintf(stderr, "zt-discovery-responder: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }
    // Checked after all options are read, so an --interface given on the command line is what is
    // tested. Outside a namespace only 127.x.x.x is allowed.
    if (!in_namespace && !sIsLoopback(config.interface_address)) {
        fprintf(stderr,
                "zt-discovery-responder: refusing to answer on %s outside a private network namespace;\n"
                "run it through scripts/netns-run, or use a 127.x.x.x interface address\n",
                config.interface_address.c_str());
        return 2;
    }

    // Signals are taken synchronously below; the answering thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    DiscoveryResponder responder;
    std::string error;
    if (!responder.start(config, &error)) {
        fprintf(stderr, "zt-discovery-responder: %s\n", error.c_str());
        return 1;
    }
    // Printed only after start has succeeded, and flushed so the line appears at once even when
    // stdout is a pipe and the process then sits in sigwait.
    printf("zt-discovery-responder: answering %s:%u on %s as %08X (module address %u, TCP port %u, model 0x%02X)\n",
           config.group.c_str(), config.listen_port, config.interface_address.c_str(), config.serial_number,
           config.module_address, config.tcp_port, config.model);
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // stop joins the answering thread first, so the counts printed next are final.
    responder.stop();
    printf("zt-discovery-responder: %u requests, %u other datagrams, %u replies sent\n", responder.requests(),
           responder.ignored(), responder.replies_sent());
    return 0;
}
