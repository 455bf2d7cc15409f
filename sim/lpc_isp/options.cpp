/*
 * Parses zt-lpc-isp's command line into IspOptions and its BootRomConfig, and holds the usage
 * text. Arguments are read left to right: flags set a field, value options consume the next
 * argument, and a repeated option such as --dump overwrites the earlier value. Numbers go through
 * sUnsigned, which takes decimal, 0x hexadecimal or leading-0 octal; fault specs go through sFault
 * and noise text through sNoise. Parsing stops at the first bad argument and returns its message,
 * and the fields set before it stay set.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char* const kIspUsage =
    "usage: zt-lpc-isp [options]\n"
    "\n"
    "An LPC17xx boot ROM (serial ISP) on a pseudo-terminal. Prints the port's\n"
    "path on the first line of standard output, then answers on it until SIGINT\n"
    "or SIGTERM. 512 KiB of flash in the LPC17xx sector map (16 x 4 KiB, 14 x\n"
    "32 KiB), RAM at 0x10000000 and 0x2007C000 (32 KiB each).\n"
    "\n"
    "  --link PATH          also make PATH a symbolic link to the port (removed at exit)\n"
    "  --synced             start in command mode, as after synchronisation\n"
    "  --load FILE          flash contents at start (at most 512 KiB; the rest is erased)\n"
    "  --dump FILE          write the 512 KiB of flash to FILE when stopping\n"
    "  --part-id N          answer to J (default 0x26013F37, an LPC1768)\n"
    "  --boot-version M.N   answer to K (default 8.4)\n"
    "  --serial W0,W1,W2,W3 answer to N (four words; 0x for hexadecimal)\n"
    "  --unlock-code N      the code U accepts (default 23130)\n"
    "  --pace               send and take bytes no faster than the line rate the\n"
    "                       port is set to (ten bits a character, one direction\n"
    "                       at a time: what the host sends while the chip talks\n"
    "                       is taken after it)\n"
    "  --erase-ms N         time E takes per sector (default 0)\n"
    "  --copy-ms N          time C takes per 256 bytes (default 0)\n"
    "  --exit-on-go         stop (and write the dump) once G has been answered\n"
    "  --reset-on-hangup    a board whose reset follows the port's DTR line: when the\n"
    "                       last host closes the port with HUPCL set (the line drops\n"
    "                       DTR and RTS), the chip resets into its boot ROM\n"
    "  -v, --verbose        log every command and its status on standard error, and\n"
    "                       the bytes received and sent when stopping\n"
    "  -h, --help           this text\n"
    "\n"
    "Faults:\n"
    "  --read-protected     R and M answer 19 (CODE_READ_PROTECTION_ENABLED)\n"
    "  --resend N           answer RESEND to the next N checksums of W, right or wrong\n"
    "  --bad-read-sum N     send a wrong checksum for the next N blocks of R\n"
    "  --garble-write N     answer the next N checksums of W with a line that is\n"
    "                       neither OK nor RESEND\n"
    "  --status C=CODE[,N]  command letter C answers CODE instead of running (N times,\n"
    "                       every time without N)\n"
    "  --silent C[,N]       command C gets no answer (its echo still comes)\n"
    "  --garbage C[,N]      command C is answered with a line of garbage\n"
    "  --noise TEXT         bytes sent before every status line; \\r \\n \\0 \\xHH escapes\n"
    "  --babble             send an endless stream of junk and answer nothing\n"
    "  --serial-words N     N answers with only its first N words (0 to 3)\n"
    "  --garble-serial W    word W (1 to 4) of the N answer is sent as junk\n"
    "\n"
    "Example: zt-lpc-isp --link /tmp/lpc0 --dump /tmp/flash.bin &\n"
    "         lpc21isp -bin -donotstart firmware.bin /tmp/lpc0 115200 14746\n";

namespace {

bool sUnsigned(const char* text, uint32_t& value)
{
    // Null, empty and negative text are refused here because strtoull would accept a leading minus
    // and wrap the value.
    if (!text || !*text || *text == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0: "0x10" and "16" both give 16, and "010" is octal 8.
    unsigned long long v = strtoull(text, &end, 0);
    // errno catches values past unsigned long long, *end catches trailing characters such as
    // "12ms", and the last test keeps the value within 32 bits.
    if (errno || *end || v > 0xFFFFFFFFull)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool sInt(const char* text, int& value)
{
    uint32_t v = 0;
    // Capped at 1000000 so the value fits an int; --resend 5 passes, 2000000 is refused.
    if (!sUnsigned(text, v) || v > 1000000)
        return false;
    value = static_cast<int>(v);
    return true;
}

// "C[=CODE][,N]"
bool sFault(const std::string& spec, CommandFault::Kind kind, BootRomConfig& rom)
{
    // The command letter must be upper case. Example: "W=19,3" gives letter W, rest "=19" and
    // times "3", so a status fault gets code 19 and times 3.
    if (spec.empty() || !isupper(static_cast<unsigned char>(spec[0])))
        return false;
    CommandFault fault;
    fault.kind = kind;
    std::string rest = spec.substr(1);
    std::string times;
    size_t comma = rest.find(',');
    if (comma != std::string::npos) {
        times = rest.substr(comma + 1);
        rest = rest.substr(0, comma);
    }
    // Only a status fault carries "=CODE"; silent and garbage faults must have nothing between the
    // letter and the comma, so "R=5" is refused for --silent.
    if (kind == CommandFault::Status) {
        if (rest.size() < 2 || rest[0] != '=' || !sInt(rest.c_str() + 1, fault.code))
            return false;
    } else if (!rest.empty()) {
        return false;
    }
    // Without ",N", fault.times keeps the value a fresh CommandFault starts with.
    if (!times.empty() && !sInt(times.c_str(), fault.times))
        return false;
    // Keyed by the command letter.
    rom.faults.emplace(spec[0], fault);
    return true;
}

bool sNoise(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // Two characters must follow the x: for "\x4" at the end of the text, i + 2 reaches
            // the size and the text is refused.
            if (i + 2 >= text.size())
                return false;
            std::string hex = text.substr(i + 1, 2);
            char* end = nullptr;
            long v = strtol(hex.c_str(), &end, 16);
            // *end rejects a non-hex digit, as in "\xG1".
            if (hex.size() != 2 || *end)
                return false;
            out += static_cast<char>(v);
            // Skips the two hex digits; the loop's ++i then moves past the last of them.
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

}  // namespace

std::string ParseIspOptions(int argc, char** argv, IspOptions& options)
{
    BootRomConfig& rom = options.rom;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The following argument, or null at the end; only the options matched by takes use it.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Matches a value option and consumes its value by advancing i, so the value is never
        // parsed as an option of its own.
        auto takes = [&](const char* name) {
            if (arg != name)
                return false;
            ++i;
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--synced") {
            rom.startSynced = true;
        } else if (arg == "--pace") {
            options.pace = true;
        } else if (arg == "--exit-on-go") {
            options.exit_on_go = true;
        } else if (arg == "--read-protected") {
            rom.readProtected = true;
        } else if (arg == "--babble") {
            options.babble = true;
        } else if (arg == "--reset-on-hangup") {
            options.reset_on_hangup = true;
        } else if (!value && arg.rfind("--", 0) == 0 && arg != "--") {
            return "option " + arg + " is unknown or needs a value";
        } else if (takes("--link")) {
            options.link_path = value;
        } else if (takes("--load")) {
            options.load_path = value;
        } else if (takes("--dump")) {
            options.dump_path = value;
        } else if (takes("--part-id")) {
            if (!sUnsigned(value, rom.partId))
                return std::string("bad --part-id: ") + value;
        } else if (takes("--boot-version")) {
            unsigned major = 0, minor = 0;
            char extra = 0;
            // Exactly two conversions are required: "8.4" passes, while "8.4x" fills extra,
            // returns 3 and is refused; each part must fit a byte.
            if (sscanf(value, "%u.%u%c", &major, &minor, &extra) != 2 || major > 255 || minor > 255)
                return std::string("bad --boot-version: ") + value;
            rom.bootMajor = major;
            rom.bootMinor = minor;
        } else if (takes("--serial")) {
            std::string text = value;
            for (int w = 0; w < 4; ++w) {
                size_t comma = text.find(',');
                // Words 0 to 2 must end in a comma and word 3 must not: "1,2,3" fails at word 2
                // and "1,2,3,4,5" at word 3. Words parsed before the failure stay stored.
                if ((w < 3) != (comma != std::string::npos) ||
                    !sUnsigned(text.substr(0, comma).c_str(), rom.serial[w]))
                    return std::string("bad --serial (four words): ") + value;
                text = comma == std::string::npos ? "" : text.substr(comma + 1);
            }
        } else if (takes("--unlock-code")) {
            if (!sUnsigned(value, rom.unlockCode))
                return std::string("bad --unlock-code: ") + value;
        } else if (takes("--erase-ms")) {
            int ms = 0;
            // Both timing options are limited to 60000 ms per unit on top of sInt's own cap.
            if (!sInt(value, ms) || ms > 60000)
                return std::string("bad --erase-ms: ") + value;
            rom.eraseMsPerSector = static_cast<unsigned>(ms);
        } else if (takes("--copy-ms")) {
            int ms = 0;
            if (!sInt(value, ms) || ms > 60000)
                return std::string("bad --copy-ms: ") + value;
            rom.copyMsPer256 = static_cast<unsigned>(ms);
        } else if (takes("--resend")) {
            if (!sInt(value, rom.resendWrites))
                return std::string("bad --resend: ") + value;
        } else if (takes("--bad-read-sum")) {
            if (!sInt(value, rom.badReadSums))
                return std::string("bad --bad-read-sum: ") + value;
        } else if (takes("--garble-write")) {
            if (!sInt(value, rom.garbledWriteAnswers))
                return std::string("bad --garble-write: ") + value;
        } else if (takes("--serial-words")) {
            int words = 0;
            if (!sInt(value, words) || words > 3)
                return std::string("bad --serial-words (0 to 3): ") + value;
            rom.serialWords = static_cast<unsigned>(words);
        } else if (takes("--garble-serial")) {
            int word = 0;
            if (!sInt(value, word) || word < 1 || word > 4)
                return std::string("bad --garble-serial (1 to 4): ") + value;
            // Stored zero-based: --garble-serial 1 sets word 0.
            rom.garbledSerialWord = word - 1;
        } else if (takes("--status")) {
            if (!sFault(value, CommandFault::Status, rom))
                return std::string("bad --status (C=CODE[,N]): ") + value;
        } else if (takes("--silent")) {
            if (!sFault(value, CommandFault::Silent, rom))
                return std::string("bad --silent (C[,N]): ") + value;
        } else if (takes("--garbage")) {
            if (!sFault(value, CommandFault::Garbage, rom))
                return std::string("bad --garbage (C[,N]): ") + value;
        } else if (takes("--noise")) {
            if (!sNoise(value, rom.noise))
                return std::string("bad --noise: ") + value;
        } else {
            return "unknown argument " + arg;
        }
    }
    return "";
}
