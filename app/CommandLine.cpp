/*
 * Turns argv into a Parameters record. An OptionParser walks the words against UPDATER_OPTIONS,
 * and each entry's group id sends the word to help, command or parameter handling. Command options
 * set bits in params.commands, while parameter options run a per-letter parser that checks its
 * argument and fills one field. Any rejection is printed as an ERROR line and makes the result 1,
 * but the walk goes on, so every bad option is reported in one run. Numbers are read by whole-text
 * converters that refuse a stray character rather than stop at it.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Log.h"

const char* const DEFAULT_SERVER_URL = "http://updates.halvorn.com:8080/cgi/u";

// The id of each table entry, which _get_params switches on.
enum OptionGroup {
    GROUP_HELP = 0,
    GROUP_COMMAND = 1,
    GROUP_PARAMETER = 2,
};

// ApplyCommand and ApplyParameter switch on the second character of the matched text, so -OVERRIDE
// reaches case 'O'. -Y has no case there and is reported as an unhandled command.
const OptionEntry UPDATER_OPTIONS[] = {
    {GROUP_COMMAND, "-B", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-L", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-D", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-G", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-I", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-U", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-OVERRIDE", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-N", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-Y", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-C", OPTION_ARG_NONE},
    {GROUP_COMMAND, "-J", OPTION_ARG_NONE},
    {GROUP_HELP, "-h", OPTION_ARG_NONE},
    {GROUP_HELP, "-H", OPTION_ARG_NONE},
    {GROUP_PARAMETER, "-n", OPTION_ARG_NONE},
    {GROUP_PARAMETER, "-X", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-Z", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-m", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-i", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-b", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-d", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-t", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-f", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-r", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-s", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-o", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-e", OPTION_ARG_NONE},
    {GROUP_PARAMETER, "-l", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-k", OPTION_ARG_REQUIRED},
    {GROUP_PARAMETER, "-u", OPTION_ARG_REQUIRED},
    {GROUP_HELP, "--help", OPTION_ARG_NONE},
    {-1, nullptr, OPTION_ARG_NONE},
};

namespace {

const char kHexDigits[] = "0123456789ABCDEFabcdef";
const char kDecimalDigits[] = "0123456789";

// The text is refused unless every character is in digits, so "12x" gives 0, not 12. Letters are
// folded to lower case before mapping, e.g. 'B' | 0x20 is 'b', giving 11. Overflow wraps modulo
// 2^32, so callers that care check the length first.
uint32_t ConvertWhole(const char* text, char** end, const char* digits, uint32_t base)
{
    if (!end || !text)
        return 0;
    if (text[strspn(text, digits)] != '\0')
        return 0;
    uint32_t value = 0; // unsigned arithmetic keeps the low 32 bits
    const char* p = text;
    for (; *p; ++p) {
        uint32_t digit = (*p <= '9') ? static_cast<uint32_t>(*p - '0')
                                     : static_cast<uint32_t>((*p | 0x20) - 'a' + 10);
        value = value * base + digit;
    }
    *end = const_cast<char*>(p);
    return value;
}

// Keeps what follows the last '/' or '\\', e.g. "/usr/bin/upd" gives "upd"; a null argv[0] gives
// an empty name.
std::string ProgramName(const char* first_word)
{
    if (!first_word)
        return std::string();
    const char* name = first_word;
    for (const char* p = first_word; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

// A serial number is at most eight significant hexadecimal digits; a longer
// text would silently name some other module.
bool FitsSerialNumber(const char* text)
{
    // Leading zeros are skipped first, so "000012345678" still fits while "123456789" does not.
    while (*text == '0')
        ++text;
    return strlen(text) <= 8;
}

// "-d" and "-r": an optional 0x prefix, then hexadecimal digits, not 0.
bool ParseSerial(CLI_Display& display, const char* argument, uint32_t* serial, const char* discard_log,
                 const char* invalid_message)
{
    // Only a leading 0x or 0X is removed and logged; everything after it must be hex digits.
    if (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) {
        argument += 2;
        Log::log(DEBUG_Updater, "%s", discard_log);
    }
    char* end = nullptr;
    *serial = FitsSerialNumber(argument) ? _get_hex_arg(argument, &end) : 0;
    // Zero doubles as the failure value. A too-long text, a non-hex character such as in "0x00G1",
    // or an all-zero serial all end here.
    if (*serial == 0) {
        // The message shows the text after any prefix was removed.
        display.message(UpdaterDisplayInterface::ERROR, invalid_message, argument);
        return false;
    }
    return true;
}

// strtoul reads hexadecimal after 0x, else decimal, and stops at the first stray character.
// Leftover text is reported, yet the mask stays stored and the option is not counted as rejected.
// Only a fully read mask activates log packages, e.g. "0x1F" activates 31.
void ParseLogMask(CLI_Display& display, const char* argument, Parameters* params)
{
    params->log_packages_given = true;
    int base = (argument[0] == '0' && (argument[1] == 'x' || argument[1] == 'X')) ? 16 : 10;
    char* end = nullptr;
    params->log_packages = static_cast<uint32_t>(strtoul(argument, &end, base));
    if (end && *end != '\0') {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", "-X", end);
        return;
    }
    Log::ActivatePackage(params->log_packages);
}

// A whole decimal number of at most 32 bits, leading zeros allowed.
bool WholeNumber(const char* argument, uint32_t* value)
{
    // digits counts the leading decimal digits, and significant drops the leading zeros, e.g.
    // "007" has 3 and 1. All zeros leave an empty rest, which converts to 0.
    size_t digits = strspn(argument, kDecimalDigits);
    size_t significant = digits - std::min(digits, strspn(argument, "0"));
    bool whole = digits > 0 && argument[digits] == '\0';
    // At ten significant digits a text comparison with the largest 32-bit value works, because
    // texts of equal length compare in numeric order.
    bool fits = significant < 10 ||
                (significant == 10 && strcmp(argument + (digits - significant), "4294967295") <= 0);
    if (!whole || !fits)
        return false;
    char* end = nullptr;
    *value = _get_int_arg(argument + (digits - significant), &end);
    return true;
}

// "-b": a whole number or the option is refused: a build nobody asked for
// must never be fetched or installed in its place.
bool ParseBuild(CLI_Display& display, const char* argument, Parameters* params)
{
    uint32_t build = 0;
    if (!WholeNumber(argument, &build)) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid format for \"%s\" parameter, not a build number from 0 to 4294967295 [%s]", "-b",
                        argument);
        return false;
    }
    // Stored in canonical form, so "00042" becomes "42".
    params->build = std::to_string(build);
    return true;
}

// "-o": a whole decimal number from 1 to 4294967295; anything else would
// open the port at some rate nobody asked for.
bool ParseBaudRate(CLI_Display& display, const char* argument, Parameters* params)
{
    uint32_t rate = 0;
    // Zero is refused after parsing, so "0000" fails like text that is not a number.
    if (!WholeNumber(argument, &rate) || rate == 0) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid format for \"%s\" parameter, not a baud rate from 1 to 4294967295 [%s]", "-o",
                        argument);
        return false;
    }
    params->baud_rate = rate;
    return true;
}

// "-u": the whole URL of the update server, http:// or https:// and a host.
// Anything else would have the transport guess a scheme and look up a host
// name made of whatever was typed.
bool ParseServerUrl(CLI_Display& display, const char* argument, Parameters* params)
{
    size_t scheme = strncasecmp(argument, "http://", 7) == 0    ? 7
                    : strncasecmp(argument, "https://", 8) == 0 ? 8
                                                                : 0;
    bool host = scheme != 0 && argument[scheme] != '\0' && argument[scheme] != '/' && argument[scheme] != ':';
    if (!host) {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid format for \"%s\" parameter, not an http:// or https:// URL [%s]", "-u", argument);
        return false;
    }
    params->server_url = argument;
    return true;
}

// Only prefixes are compared, so "USBX" counts as USB and "TCPIP" as TCP. transport_given is set
// even on failure, with transport left INVALID.
bool ParseTransport(CLI_Display& display, const char* argument, Parameters* params)
{
    params->transport_given = true;
    if (strncmp(argument, "USB", 3) == 0) {
        params->transport = TRANSPORT_USB;
    } else if (strncmp(argument, "TCP", 3) == 0) {
        params->transport = TRANSPORT_TCP;
    } else if (strncmp(argument, "RECOVER", 7) == 0) {
        params->transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", argument);
        params->transport = TRANSPORT_INVALID;
        return false;
    }
    return true;
}

// Applies one command option; false when it is rejected.
bool ApplyCommand(CLI_Display& display, const char* text, Parameters* params)
{
    switch (text[1]) {
    case 'B': params->commands.Set(LIST_BUILDS); break;
    case 'L': params->commands.Set(LIST_LOCAL_BUILDS); break;
    case 'D': params->commands.Set(DISCOVER); break;
    case 'G': params->commands.Set(GET_BUILD); break;
    case 'I': params->commands.Set(DEVICE_INFO); break;
    case 'U': params->commands.Set(UPDATE); break;
    // -OVERRIDE sets only a flag, so on its own it is no command and leads to the usage.
    case 'O': params->override_model_check = true; break;
    case 'N': params->commands.Set(FINGERPRINT); break;
    case 'C': params->commands.Set(CHECK_BIRD); break;
    case 'J': params->commands.Set(GET_JWT); break;
    default:
        display.message(UpdaterDisplayInterface::ERROR, "Unhandled command: [%s]", text);
        return false;
    }
    return true;
}

// Applies one parameter option; false when it is rejected.
bool ApplyParameter(CLI_Display& display, const char* text, const char* argument, Parameters* params)
{
    // A null argument becomes empty text, so each field parser sees a string.
    const char* arg = argument ? argument : "";
    switch (text[1]) {
    case 'X': ParseLogMask(display, arg, params); break;
    case 'd':
        return ParseSerial(display, arg, &params->device_serial, "Discarding '0x' serial number prefix\n",
                           "Invalid serial number obtained from argument [%s]");
    case 'r':
        return ParseSerial(display, arg, &params->router_serial, "Discarding '0x' router serial number prefix\n",
                           "Invalid router serial number obtained from argument [%s]");
    case 'b': return ParseBuild(display, arg, params);
    case 'o': return ParseBaudRate(display, arg, params);
    case 't': return ParseTransport(display, arg, params);
    // True for a text starting with '1' or "true"; anything else, "0" included, turns the load
    // off.
    case 'm': params->uei_bytes_load = arg[0] == '1' || strncmp(arg, "true", 4) == 0; break;
    // -Z takes an argument in the table but only sets its command bit.
    case 'Z': params->commands.Set(OPTION_Z); break;
    case 'n': params->n_flag = true; break;
    case 'e': params->echo_bytes = true; break;
    // Paths, port and file names are stored as typed, without checks.
    case 'i': params->store_root = arg; break;
    case 'f': params->bird_file = arg; break;
    case 's': params->serial_port = arg; break;
    case 'l': params->log_message = arg; break;
    case 'k': params->log_file = arg; break;
    case 'u': return ParseServerUrl(display, arg, params);
    // A parameter letter without a case is accepted and ignored.
    default: break;
    }
    return true;
}

// An option word the table does not know, or cannot take as typed. A missing
// argument is not one of these: that option is dropped and the rest runs.
bool ReportUnusable(CLI_Display& display, const OptionParser& parser)
{
    // Any other non-OK status returns false, so _get_params skips the word without failing.
    switch (parser.Status()) {
    case OPTION_UNKNOWN:
        display.message(UpdaterDisplayInterface::ERROR, "Unknown option: [%s]", parser.Word());
        return true;
    case OPTION_AMBIGUOUS:
        display.message(UpdaterDisplayInterface::ERROR, "Ambiguous option: [%s]", parser.Word());
        return true;
    case OPTION_UNEXPECTED_ARGUMENT:
        display.message(UpdaterDisplayInterface::ERROR, "Option takes no argument: [%s]", parser.Word());
        return true;
    default:
        return false;
    }
}

} // namespace

uint32_t _get_hex_arg(const char* text, char** end)
{
    return ConvertWhole(text, end, kHexDigits, 16);
}

uint32_t _get_int_arg(const char* text, char** end)
{
    return ConvertWhole(text, end, kDecimalDigits, 10);
}

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params)
{
    *params = Parameters();
    // argv[0] is read only when argc and argv allow it.
    params->program_name = ProgramName(argc > 0 && argv ? argv[0] : nullptr);

    bool failed = false;
    OptionParser parser(argc, argv, UPDATER_OPTIONS);
    // The loop continues after a rejection so that all errors show at once.
    while (parser.Next()) {
        if (parser.Status() != OPTION_OK) {
            // Unknown words are reported (a typo must not run a different
            // command line than the one typed); an option missing its
            // argument is dropped.
            if (ReportUnusable(display, parser)) {
                params->unknown_option = true;
                failed = true;
            }
            continue;
        }
        switch (parser.Id()) {
        // A help option returns 0 at once: later words are not parsed, and earlier rejections no
        // longer make the result 1.
        case GROUP_HELP:
            params->commands.Set(HELP);
            params->help_requested = true;
            return 0;
        case GROUP_COMMAND:
            if (!ApplyCommand(display, parser.Text(), params))
                failed = true;
            break;
        case GROUP_PARAMETER:
            if (!ApplyParameter(display, parser.Text(), parser.Argument(), params))
                failed = true;
            break;
        default: break;
        }
    }

    // Logged after parsing, so a -X on this command line already applies to these lines.
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->program_name.c_str());
    for (int i = 0; i < argc && argv; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");

    // The hint is printed once, after every unknown word was named.
    if (params->unknown_option)
        display.message(UpdaterDisplayInterface::ERROR, "--help for usage information");
    if (failed)
        return 1;
    return _validate_params(params);
}

int _validate_params(Parameters*)
{
    // Adds no check of its own, so the parse result stands.
    return 0;
}

// Clears the strings only; numbers, flags and command bits keep their values.
void _release_params(Parameters* params)
{
    if (!params)
        return;
    params->serial_port.clear();
    params->bird_file.clear();
    params->log_message.clear();
    params->build.clear();
    params->server_url.clear();
    params->store_root.clear();
    params->program_name.clear();
    params->log_file.clear();
}
