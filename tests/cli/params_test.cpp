// The parameter rules of the command line: defaults, every option's effect,
// the rejection messages, and the whole-text number conversions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandDispatch.h"
#include "CommandLine.h"
#include "Log.h"
#include "cli_capture.h"

namespace {

struct ParseRun {
    // Stays -1 only if _get_params is never reached; the parser itself returns 0 or 1 in these
    // tests.
    int result = -1;
    Parameters params;
    std::string errors;
    std::string info;
    std::string log;
    uint32_t log_mask = 0;
    std::vector<std::string> argv_after;
};

ParseRun ParseWords(std::vector<std::string> words, const char* program = "/usr/local/bin/Updater")
{
    // Log::package_bitmask starts at 0, so only packages enabled by "-X" during parsing produce
    // log text.
    TraceCapture log(0);  // every package off but what the options turn on
    CapturedDisplay capture;
    words.insert(words.begin(), program);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    ParseRun run;
    run.result = _get_params(capture.display(), static_cast<int>(argv.size()), argv.data(), &run.params);
    run.errors = capture.Err();
    run.info = capture.Out();
    run.log = log.Text();
    // Read after parsing to show what mask "-X" applied, if any.
    run.log_mask = Log::package_bitmask;
    // Includes the program name, so the reordering done during parsing is visible.
    for (char* w : argv)
        run.argv_after.push_back(w);
    return run;
}

TEST(Params, DefaultsWithoutOptions)
{
    ParseRun run = ParseWords({});
    EXPECT_EQ(run.result, 0);
    const Parameters& p = run.params;
    EXPECT_EQ(p.commands.Word(), 0u);
    EXPECT_EQ(p.device_serial, 0u);
    EXPECT_EQ(p.router_serial, 0u);
    // Transport 1 is USB, the value "-t USB" also sets, while transport_given stays false.
    EXPECT_EQ(p.transport, 1u);
    EXPECT_FALSE(p.transport_given);
    EXPECT_EQ(p.serial_port, "");
    EXPECT_EQ(p.baud_rate, 115200u);
    EXPECT_EQ(p.module_address, 0);
    EXPECT_EQ(p.bird_file, "");
    EXPECT_EQ(p.build, "");
    EXPECT_FALSE(p.echo_bytes);
    EXPECT_EQ(p.server_url, DEFAULT_SERVER_URL);
    EXPECT_EQ(p.server_url.substr(0, 7), "http://");
    EXPECT_EQ(p.server_url.substr(p.server_url.size() - 6), "/cgi/u");
    EXPECT_FALSE(p.n_flag);
    EXPECT_EQ(p.store_root, "");
    // The program name is the last path component of argv[0], here of "/usr/local/bin/Updater".
    EXPECT_EQ(p.program_name, "Updater");
    EXPECT_EQ(p.log_file, "Updater.log");
    EXPECT_FALSE(p.override_model_check);
    EXPECT_TRUE(p.uei_bytes_load);
    EXPECT_EQ(p.log_packages, 0u);
    EXPECT_FALSE(p.log_packages_given);
    EXPECT_FALSE(p.help_requested);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.info, "");
}

// One accepted command line and what it must leave in the record.
struct AcceptCase {
    std::string name;
    std::vector<std::string> words;
    std::function<void(const Parameters&)> check;
};

class ParamsAccepted : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ParamsAccepted, FillsTheRecordWithoutMessages)
{
    ParseRun run = ParseWords(GetParam().words);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errors, "");
    GetParam().check(run.params);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ParamsAccepted,
    ::testing::Values(
        AcceptCase{"SerialWithPrefix", {"-d", "0x40F5849A"},
                   [](const Parameters& p) { EXPECT_EQ(p.device_serial, 0x40F5849Au); }},
        AcceptCase{"SerialUpperPrefix", {"-d", "0X40F5849A"},
                   [](const Parameters& p) { EXPECT_EQ(p.device_serial, 0x40F5849Au); }},
        AcceptCase{"SerialLowerCase", {"-d", "40f5849a"},
                   [](const Parameters& p) { EXPECT_EQ(p.device_serial, 0x40F5849Au); }},
        AcceptCase{"SerialLeadingZeros", {"-d=0040F5849A"},
                   [](const Parameters& p) { EXPECT_EQ(p.device_serial, 0x40F5849Au); }},
        AcceptCase{"RouterSerial", {"-r", "0xD272031D"},
                   [](const Parameters& p) { EXPECT_EQ(p.router_serial, 0xD272031Du); }},
        AcceptCase{"DroppedSerialStillRunsCommand", {"-d", "-D"},
                   [](const Parameters& p) {
                       EXPECT_EQ(p.device_serial, 0u);
                       EXPECT_EQ(p.commands.Word(), static_cast<uint32_t>(DISCOVER));
                   }},
        AcceptCase{"SerialAsLastWordDropped", {"-D", "-d"},
                   [](const Parameters& p) {
                       EXPECT_EQ(p.device_serial, 0u);
                       EXPECT_TRUE(p.commands.IsSet(DISCOVER));
                   }},
        AcceptCase{"OverridePrefixes", {"-O"}, [](const Parameters& p) { EXPECT_TRUE(p.override_model_check); }},
        AcceptCase{"OverrideLongerPrefix", {"-OVERR"},
                   [](const Parameters& p) {
                       EXPECT_TRUE(p.override_model_check);
                       EXPECT_EQ(p.commands.Word(), 0u);
                   }},
        AcceptCase{"TransportUSB", {"-t", "USB"},
                   [](const Parameters& p) {
                       EXPECT_EQ(p.transport, 1u);
                       EXPECT_TRUE(p.transport_given);
                   }},
        AcceptCase{"TransportTCPIP", {"-t", "TCPIP"}, [](const Parameters& p) { EXPECT_EQ(p.transport, 2u); }},
        AcceptCase{"TransportRecover", {"-t", "RECOVER"},
                   [](const Parameters& p) { EXPECT_EQ(p.transport, 255u); }},
        AcceptCase{"BuildDigits", {"-b", "99528558"}, [](const Parameters& p) { EXPECT_EQ(p.build, "99528558"); }},
        AcceptCase{"BuildLeadingZeros", {"-b", "007"}, [](const Parameters& p) { EXPECT_EQ(p.build, "7"); }},
        AcceptCase{"BuildZero", {"-b", "0000"}, [](const Parameters& p) { EXPECT_EQ(p.build, "0"); }},
        AcceptCase{"BuildLargest", {"-b", "0004294967295"},
                   [](const Parameters& p) { EXPECT_EQ(p.build, "4294967295"); }},
        AcceptCase{"Baud", {"-o", "9600"}, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 9600u); }},
        AcceptCase{"BaudLeadingZeros", {"-o", "0057600"}, [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 57600u); }},
        AcceptCase{"BaudLargest", {"-o", "4294967295"},
                   [](const Parameters& p) { EXPECT_EQ(p.baud_rate, 4294967295u); }},
        AcceptCase{"ServerHttps", {"-u", "HTTPS://updates.example:8443/cgi/u"},
                   [](const Parameters& p) { EXPECT_EQ(p.server_url, "HTTPS://updates.example:8443/cgi/u"); }},
        AcceptCase{"MissingArgumentDropped", {"-D", "-f"},
                   [](const Parameters& p) {
                       EXPECT_EQ(p.bird_file, "");
                       EXPECT_TRUE(p.commands.IsSet(DISCOVER));
                       EXPECT_FALSE(p.unknown_option);
                   }},
        AcceptCase{"UEIBytesOff", {"-m", "0"}, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
        AcceptCase{"UEIBytesOne", {"-m", "1x"}, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes_load); }},
        AcceptCase{"UEIBytesTrue", {"-m", "trueish"}, [](const Parameters& p) { EXPECT_TRUE(p.uei_bytes_load); }},
        AcceptCase{"UEIBytesYes", {"-m", "yes"}, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
        AcceptCase{"UEIBytesCapital", {"-m", "True"}, [](const Parameters& p) { EXPECT_FALSE(p.uei_bytes_load); }},
        AcceptCase{"OptionZ", {"-Z", "ignored"},
                   [](const Parameters& p) { EXPECT_EQ(p.commands.Word(), static_cast<uint32_t>(OPTION_Z)); }},
        AcceptCase{"Flags", {"-n", "-e"},
                   [](const Parameters& p) {
                       EXPECT_TRUE(p.n_flag);
                       EXPECT_TRUE(p.echo_bytes);
                   }},
        AcceptCase{"Texts",
                   {"-i", "/data", "-f", "fw.bird", "-s", "/dev/ttyUSB0", "-l", "msg", "-k", "x.log", "-u",
                    "http://127.0.0.1:1/cgi/u"},
                   [](const Parameters& p) {
                       EXPECT_EQ(p.store_root, "/data");
                       EXPECT_EQ(p.bird_file, "fw.bird");
                       EXPECT_EQ(p.serial_port, "/dev/ttyUSB0");
                       EXPECT_EQ(p.log_message, "msg");
                       EXPECT_EQ(p.log_file, "x.log");
                       EXPECT_EQ(p.server_url, "http://127.0.0.1:1/cgi/u");
                   }},
        AcceptCase{"LastValueWins", {"-u", "http://a/cgi/u", "-d", "1", "-u", "http://b/cgi/u", "-d", "2"},
                   [](const Parameters& p) {
                       EXPECT_EQ(p.server_url, "http://b/cgi/u");
                       EXPECT_EQ(p.device_serial, 2u);
                   }},
        AcceptCase{"CommandsAccumulate", {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J"},
                   [](const Parameters& p) { EXPECT_EQ(p.commands.Word(), 0x37Fu); }},
        AcceptCase{"HelpWinsOverLaterErrors", {"-h", "-d", "zz"},
                   [](const Parameters& p) {
                       EXPECT_TRUE(p.help_requested);
                       EXPECT_TRUE(p.commands.IsSet(HELP));
                       EXPECT_EQ(p.device_serial, 0u);
                   }},
        AcceptCase{"LongHelpPrefix", {"-D", "--he"},
                   [](const Parameters& p) {
                       EXPECT_TRUE(p.help_requested);
                       EXPECT_TRUE(p.commands.IsSet(DISCOVER));
                   }}),
    [](const ::testing::TestParamInfo<AcceptCase>& info) { return info.param.name; });

std::string BuildRefused(const std::string& text)
{
    // The exact error line for a refused "-b" argument, with the offending text in brackets.
    return "Invalid format for \"-b\" parameter, not a build number from 0 to 4294967295 [" + text + "]\n";
}

// One rejected command line: the result and the exact error stream.
struct RejectCase {
    std::string name;
    std::vector<std::string> words;
    int result;
    std::string errors;
};

class ParamsRejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ParamsRejected, ReportsTheError)
{
    ParseRun run = ParseWords(GetParam().words);
    EXPECT_EQ(run.result, GetParam().result);
    EXPECT_EQ(run.errors, GetParam().errors);
    EXPECT_EQ(run.info, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, ParamsRejected,
    ::testing::Values(
        RejectCase{"SerialZero", {"-d", "0"}, 1, "Invalid serial number obtained from argument [0]\n"},
        RejectCase{"SerialNotHex", {"-d", "xyz"}, 1, "Invalid serial number obtained from argument [xyz]\n"},
        RejectCase{"SerialPrefixOnly", {"-d", "0x"}, 1, "Invalid serial number obtained from argument []\n"},
        RejectCase{"SerialPrefixShown", {"-d", "0x12G"}, 1, "Invalid serial number obtained from argument [12G]\n"},
        RejectCase{"SerialTooLong", {"-d", "140F5849A"}, 1,
                   "Invalid serial number obtained from argument [140F5849A]\n"},
        RejectCase{"RouterZero", {"-r", "0x0"}, 1, "Invalid router serial number obtained from argument [0]\n"},
        RejectCase{"TransportLowerCase", {"-t", "tcp"}, 1,
                   "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        RejectCase{"TransportShort", {"-t", "RECOV"}, 1,
                   "Invalid transport type:[RECOV]\nMust be one of the following: USB, TCPIP, RECOVER\n"},
        RejectCase{"UnhandledY", {"-Y"}, 1, "Unhandled command: [-Y]\n"},
        RejectCase{"BuildNotDigits", {"-b", "abc"}, 1, BuildRefused("abc")},
        RejectCase{"BuildTrailingText", {"-b", "12x"}, 1, BuildRefused("12x")},
        RejectCase{"BuildEmpty", {"-b", ""}, 1, BuildRefused("")},
        RejectCase{"BuildSigned", {"-b", "+5"}, 1, BuildRefused("+5")},
        RejectCase{"BuildSpace", {"-b", " 5"}, 1, BuildRefused(" 5")},
        RejectCase{"BuildPast32Bits", {"-b", "4294968317"}, 1, BuildRefused("4294968317")},
        RejectCase{"BuildJustPast32Bits", {"-b", "4294967296"}, 1, BuildRefused("4294967296")},
        RejectCase{"BuildElevenDigits", {"-b", "10000000000"}, 1, BuildRefused("10000000000")},
        RejectCase{"ErrorsBeforeHelpForgotten", {"-d", "zz", "-h"}, 0,
                   "Invalid serial number obtained from argument [zz]\n"},
        RejectCase{"LogMaskTrailingText", {"-X", "12abc"}, 0,
                   "Invalid format for \"-X\" parameter, unprocessed characters [abc]\n"},
        // Words the table does not know are named, never run as something else.
        RejectCase{"OverrideWrongCase", {"-override"}, 1,
                   "Unknown option: [-override]\n--help for usage information\n"},
        RejectCase{"JoinedShortOptions", {"-DU"}, 1, "Unknown option: [-DU]\n--help for usage information\n"},
        RejectCase{"AttachedArgument", {"-d40F5849A"}, 1,
                   "Unknown option: [-d40F5849A]\n--help for usage information\n"},
        RejectCase{"DashesAlone", {"-", "--", "-D"}, 1,
                   "Unknown option: [-]\nUnknown option: [--]\n--help for usage information\n"},
        RejectCase{"ValueOnAFlag", {"-D=1"}, 1, "Option takes no argument: [-D=1]\n--help for usage information\n"},
        RejectCase{"UnknownBeforeHelpStillNamed", {"-Q", "-h"}, 0, "Unknown option: [-Q]\n"},
        RejectCase{"BaudNotDigits", {"-o", "fast"}, 1,
                   "Invalid format for \"-o\" parameter, not a baud rate from 1 to 4294967295 [fast]\n"},
        RejectCase{"BaudZero", {"-o", "0"}, 1,
                   "Invalid format for \"-o\" parameter, not a baud rate from 1 to 4294967295 [0]\n"},
        RejectCase{"BaudPast32Bits", {"-o", "4294967296"}, 1,
                   "Invalid format for \"-o\" parameter, not a baud rate from 1 to 4294967295 [4294967296]\n"},
        RejectCase{"ServerNotAUrl", {"-u", "notaurl"}, 1,
                   "Invalid format for \"-u\" parameter, not an http:// or https:// URL [notaurl]\n"},
        RejectCase{"ServerWithoutHost", {"-u", "http:///cgi/u"}, 1,
                   "Invalid format for \"-u\" parameter, not an http:// or https:// URL [http:///cgi/u]\n"},
        RejectCase{"ServerOtherScheme", {"-u", "file:///etc/passwd"}, 1,
                   "Invalid format for \"-u\" parameter, not an http:// or https:// URL [file:///etc/passwd]\n"},
        RejectCase{"EveryErrorReported", {"-d", "0", "-r", "0", "-Y", "-D"}, 1,
                   "Invalid serial number obtained from argument [0]\n"
                   "Invalid router serial number obtained from argument [0]\n"
                   "Unhandled command: [-Y]\n"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

TEST(Params, InvalidTransportLeavesTransportZero)
{
    ParseRun run = ParseWords({"-t", "serial"});
    // An unrecognised transport leaves 0, yet transport_given records that "-t" was present.
    EXPECT_EQ(run.params.transport, 0u);
    EXPECT_TRUE(run.params.transport_given);
}

TEST(Params, LogMaskIsAppliedAtOnceAndGovernsLaterOptions)
{
    // "-X" is applied as soon as it is parsed, so the "-d" after it already logs the prefix being
    // discarded.
    ParseRun hex = ParseWords({"-X", "0x1", "-d", "0x40F5849A"});
    EXPECT_EQ(hex.params.log_packages, 1u);
    EXPECT_TRUE(hex.params.log_packages_given);
    EXPECT_EQ(hex.log_mask, 1u);
    EXPECT_EQ(hex.log, "Discarding '0x' serial number prefix\n");

    // The mask comes after the option that would have logged.
    ParseRun late = ParseWords({"-r", "0xD272031D", "-X", "0x1"});
    // Here "-r" was parsed while the mask was still 0, so nothing was logged.
    EXPECT_EQ(late.log, "");
    ParseRun router = ParseWords({"-X", "1", "-r", "0XD272031D"});
    EXPECT_EQ(router.log, "Discarding '0x' router serial number prefix\n");

    // The mask also accepts decimal text: 32 gives 0x20.
    ParseRun decimal = ParseWords({"-X", "32"});
    EXPECT_EQ(decimal.params.log_packages, 0x20u);
    EXPECT_EQ(decimal.log_mask, 0x20u);
}

TEST(Params, LogMaskWithTrailingTextIsNotApplied)
{
    // With trailing text the mask is recorded as given but never applied, so the package mask
    // stays 0.
    ParseRun run = ParseWords({"-X", "12abc", "-D"});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.params.log_packages_given);
    EXPECT_EQ(run.log_mask, 0u);
    EXPECT_TRUE(run.params.commands.IsSet(DISCOVER));
}

TEST(Params, LogsTheWordsInParsedOrder)
{
    // Mask 0x10000 enables the parameter listing, which prints the words after reordering, so
    // "stray" appears after the options, and names the program by its last path component.
    ParseRun run = ParseWords({"stray", "-X", "0x10000", "-D", "more"}, "./bin/Updater");
    EXPECT_EQ(run.log, "\nApplication parameters:[Updater]\n"
                       "\t[./bin/Updater]\n\t[-X]\n\t[0x10000]\n\t[-D]\n\t[stray]\n\t[more]\n");
    EXPECT_EQ(run.argv_after,
              (std::vector<std::string>{"./bin/Updater", "-X", "0x10000", "-D", "stray", "more"}));
}

TEST(Params, HelpReturnsBeforeLogging)
{
    // "-h" returns before the parameter listing and before "-D" is read, although the earlier "-X"
    // was already taken.
    ParseRun run = ParseWords({"-X", "0x10000", "-h", "-D"});
    EXPECT_EQ(run.log, "");
    EXPECT_TRUE(run.params.log_packages_given);
    EXPECT_FALSE(run.params.commands.IsSet(DISCOVER));
}

TEST(Params, ProgramNameIsTheLastPathComponent)
{
    EXPECT_EQ(ParseWords({}, "Updater").params.program_name, "Updater");
    EXPECT_EQ(ParseWords({}, "/opt/halvorn/bin/Updater").params.program_name, "Updater");
    // Both '/' and '\\' separate path components, and a trailing separator leaves an empty name.
    EXPECT_EQ(ParseWords({}, "C:\\tools\\Updater.exe").params.program_name, "Updater.exe");
    EXPECT_EQ(ParseWords({}, "dir/").params.program_name, "");
}

TEST(Params, CommandMaskCoversEveryCommandButNotHelp)
{
    // Every command's bit lies inside ANY_COMMAND_MASK, and HELP's does not, so a help request
    // alone does not count as a command.
    for (COMMANDS c : {DISCOVER, UPDATE, LIST_BUILDS, GET_BUILD, DEVICE_INFO, CHECK_BIRD, FINGERPRINT, OPTION_Z,
                       GET_JWT, LIST_LOCAL_BUILDS}) {
        CommandsClass commands;
        commands.Set(c);
        EXPECT_TRUE(commands.IsSet(ANY_COMMAND_MASK)) << c;
    }
    CommandsClass help;
    help.Set(HELP);
    EXPECT_FALSE(help.IsSet(ANY_COMMAND_MASK));
    EXPECT_TRUE(help.IsSet(HELP));
    EXPECT_EQ(ANY_COMMAND_MASK, 0x000307FFu);
}

struct ConvertCase {
    const char* text;
    uint32_t hex;     // _get_hex_arg result
    bool hex_ok;      // whether *end was set
    uint32_t decimal; // _get_int_arg result
    bool decimal_ok;
};

class WholeTextConversion : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(WholeTextConversion, ConvertsOnlyWholeTexts)
{
    const ConvertCase& c = GetParam();
    std::string text = c.text;
    // The address of the string object never lies inside its character buffer, so an end pointer
    // still equal to it shows the conversion refused the text.
    char* untouched = reinterpret_cast<char*>(&text); // any marker value
    char* end = untouched;
    EXPECT_EQ(_get_hex_arg(text.c_str(), &end), c.hex);
    EXPECT_EQ(end, c.hex_ok ? text.data() + text.size() : untouched);
    end = untouched;
    EXPECT_EQ(_get_int_arg(text.c_str(), &end), c.decimal);
    EXPECT_EQ(end, c.decimal_ok ? text.data() + text.size() : untouched);
}

// The empty text converts to 0 and is accepted. Overflow is not refused: hex keeps the last eight
// digits ("1234567890ABCDEF" gives 0x90ABCDEF, "4294967295" gives 0x94967295) and decimal wraps
// modulo 2^32 (4294967297 gives 1). Prefixes, signs and spaces are refused here, so "0x" stripping
// and range checks happen in _get_params.
INSTANTIATE_TEST_SUITE_P(Texts, WholeTextConversion,
                         ::testing::Values(ConvertCase{"", 0, true, 0, true},
                                           ConvertCase{"0", 0, true, 0, true},
                                           ConvertCase{"1234", 0x1234, true, 1234, true},
                                           ConvertCase{"40F5849A", 0x40F5849A, true, 0, false},
                                           ConvertCase{"40f5849a", 0x40F5849A, true, 0, false},
                                           ConvertCase{"1234567890ABCDEF", 0x90ABCDEF, true, 0, false},
                                           ConvertCase{"4294967295", 0x94967295u, true, 4294967295u, true},
                                           ConvertCase{"4294967297", 0x94967297u, true, 1, true},
                                           ConvertCase{"12G", 0, false, 0, false},
                                           ConvertCase{"0x12", 0, false, 0, false},
                                           ConvertCase{" 12", 0, false, 0, false},
                                           ConvertCase{"-1", 0, false, 0, false},
                                           ConvertCase{"+1", 0, false, 0, false}));

TEST(WholeTextConversion, NullEndOrTextGivesZero)
{
    // Without an end pointer even valid text gives 0.
    EXPECT_EQ(_get_hex_arg("40F5849A", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("1234", nullptr), 0u);
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(nullptr, &end), 0u);
    EXPECT_EQ(_get_int_arg(nullptr, &end), 0u);
    // A null text gives 0 and leaves end as it was.
    EXPECT_EQ(end, nullptr);
}

TEST(Params, DiscoveryLinkTypeAndUpdateBuild)
{
    Parameters p;
    // Without "-t" the result is 0; with "-t RECOVER" it is also 0, and only TCP gives 2.
    EXPECT_EQ(_discovery_link_type(p), 0u); // no "-t": searched as USB, listed as such by the caller
    p.transport_given = true;
    p.transport = TRANSPORT_TCP;
    EXPECT_EQ(_discovery_link_type(p), 2u);
    p.transport = TRANSPORT_RECOVER;
    EXPECT_EQ(_discovery_link_type(p), 0u);

    // An empty build text gives 0; otherwise the stored decimal text is converted.
    EXPECT_EQ(_update_build_number(p), 0u);
    p.build = "99528558";
    EXPECT_EQ(_update_build_number(p), 99528558u);
}

} // namespace
