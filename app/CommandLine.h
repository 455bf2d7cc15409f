// The command line of Updater: command bits, the parameter record and the
// option rules that fill it.
#ifndef ZT_COMMANDLINE_H
#define ZT_COMMANDLINE_H

#include <cstdint>
#include <string>

#include "CLI_Display.h"
#include "OptionParser.h"

enum COMMANDS : uint32_t {
    DISCOVER = 0x00000001,
    UPDATE = 0x00000002,
    LIST_BUILDS = 0x00000004,
    GET_BUILD = 0x00000008,
    DEVICE_INFO = 0x00000010,
    CHECK_BIRD = 0x00000020,
    FINGERPRINT = 0x00000040,
    OPTION_Z = 0x00000080,
    GET_JWT = 0x00000100,
    LIST_LOCAL_BUILDS = 0x00000200,
    HELP = 0x80000000,
};

// Any of these bits means a command was asked for.
constexpr uint32_t ANY_COMMAND_MASK = 0x000307FF;

class CommandsClass {
public:
    void Set(COMMANDS command) { word |= command; }
    // True when any bit of the mask is set.
    bool IsSet(uint32_t mask) const { return (word & mask) != 0; }
    uint32_t Word() const { return word; }

private:
    uint32_t word = 0;
};

// Transport codes of "-t".
constexpr uint32_t TRANSPORT_INVALID = 0;
constexpr uint32_t TRANSPORT_USB = 1;
constexpr uint32_t TRANSPORT_TCP = 2;
constexpr uint32_t TRANSPORT_RECOVER = 255;

// The update server used when "-u" is not given.
extern const char* const DEFAULT_SERVER_URL;

struct Parameters {
    CommandsClass commands;
    uint32_t device_serial = 0;
    uint32_t router_serial = 0;
    uint32_t transport = TRANSPORT_USB;
    bool transport_given = false;
    std::string serial_port;
    uint32_t baud_rate = 115200;
    uint8_t module_address = 0; // 0: the update flow looks it up
    std::string bird_file;
    std::string log_message;
    std::string build; // decimal build number, empty for the latest
    bool echo_bytes = false;
    std::string server_url = DEFAULT_SERVER_URL;
    bool n_flag = false;
    std::string store_root;
    std::string program_name;
    std::string log_file = "Updater.log";
    bool override_model_check = false;
    bool uei_bytes_load = true;
    uint32_t log_packages = 0;
    bool log_packages_given = false;
    bool help_requested = false;
    bool unknown_option = false; // a word that matches no option (or not as typed)
};

// The option table of Updater, ended by an entry with id -1.
extern const OptionEntry UPDATER_OPTIONS[];

// Fills params from the command line (argv is reordered: non-option words
// end up behind the options). Returns 0, or 1 when an option was rejected;
// rejections are reported as ERROR lines. An option word that matches no
// entry (or an ambiguous prefix, or "=value" on an option without argument)
// is reported by name, sets unknown_option and is followed by the line
// "--help for usage information"; an option missing its argument is dropped
// without a message. A help option ends the parse at once with 0.
int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params);
int _validate_params(Parameters* params);
void _release_params(Parameters* params);

// Whole-text conversions: every character must be a hexadecimal (decimal)
// digit, the empty text gives 0. On success *end points at the end of text
// and the value's low 32 bits are returned; otherwise 0 and *end untouched.
// A null end gives 0.
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);

#endif
