/*
 * Drives one run of the updater. _updater_main parses the command line, prints the version line,
 * and shows usage when help is asked for or no command was given. Otherwise it makes sure the
 * store directory exists, builds an Updater and hands over to _run_commands. _run_commands runs
 * the fingerprint and download steps first; each records its outcome in a shared status and lets
 * the run go on. Then at most one of discover, update or recover, list builds, list local builds
 * and get token runs, and its result becomes the exit status.
 */
#include "CommandDispatch.h"

#include <string>

#include "BuildPath.h"
#include "CLI_Listings.h"
#include "DirectoryFailure.h"
#include "Log.h"
#include "Usage.h"
#include "UpdaterRecovery.h"
#include "aDirectory.h"

namespace {

constexpr UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
constexpr UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::ERROR;

// Each step returns CONTINUE to go on with the next step, or the exit status.
// The fingerprint and download steps leave their outcome in `status` and go
// on; the last command's result is the exit status.
constexpr int CONTINUE = -1;

// Returns 1 without asking anything when no serial port is given. Otherwise a failed fingerprint
// only sets status, so a later step such as -G still runs.
int StepFingerprint(Parameters& params, Updater& updater, CLI_Display& display, int& status)
{
    if (params.serial_port.empty()) {
        display.message(ERROR, "Must specify the serial port used for connecting");
        return 1;
    }
    // The "-d" serial number names the module's recovery image; without one
    // the placeholder selects the default image.
    uint32_t serial = params.device_serial != 0 ? params.device_serial : UPGRADE_DEFAULT_SERIAL;
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serial_port, serial, params.bird_file, params.baud_rate, true)) {
        _display_fingerprint(display, fingerprint);
    } else {
        // A port that could not be used was reported as such: no chip was asked.
        if (!updater.PortUnusable())
            display.message(ERROR, "Got no response from chip");
        // Failure does not stop the run: status carries 1 to the exit only when no later command
        // returns its own result.
        status = 1;
    }
    return CONTINUE;
}

// -G needs an explicit device, so without -d the run ends with 1 before any download.
int StepGetBuild(Parameters& params, Updater& updater, CLI_Display& display, int& status)
{
    if (params.device_serial == 0) {
        display.message(ERROR, "-G must specify a specific device via -d");
        display.message(ERROR, "--help for usage information");
        return 1;
    }
    // %08X prints the serial as eight upper-case hex digits, e.g. 0x1A2B is shown as 00001A2B.
    display.message(INFO, "Retrieving firmware for device with serial number %08X", params.device_serial);
    if (params.build.empty()) {
        display.message(INFO, "No build specified");
        display.message(INFO, "Using Latest build");
    } else {
        display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
    }
    // The build obtained is the one a later command of this run works with.
    uint32_t build = updater.Download_Firmware(params.device_serial, params.build, params.override_model_check, false);
    // A zero return means the download failed; params.build then keeps whatever -b gave.
    if (build != 0) {
        // E.g. a latest build of 1234 turns an empty params.build into "1234", which
        // _update_build_number reads back for a -U in the same run.
        params.build = std::to_string(build);
        status = 0;
    } else {
        status = 1;
    }
    return CONTINUE;
}

// With -r, lists the modules behind that router using the link type as given, possibly 0.
// Otherwise it searches directly, turning 0 into USB. It returns 0 even when nothing is found.
int StepDiscover(Parameters& params, Updater& updater, CLI_Display& display)
{
    auto type = static_cast<linkType>(_discovery_link_type(params));
    if (params.router_serial != 0) {
        display.message(INFO, "Searching for Zentrel Network devices connected to %08X", params.router_serial);
        _display_device_list(display, updater.Discover_BSNetwork_Devices(params.router_serial, type), type);
        return 0;
    }
    display.message(INFO, "Searching for Zentrel devices");
    if (type == 0)
        type = USB;
    _display_device_list(display, updater.Discover_Devices(type), type);
    return 0;
}

int StepUpdate(Parameters& params, Updater& updater, CLI_Display& display)
{
    // The -m setting reaches the updater before either recovery or update starts.
    updater.Set_UEIBytes_Load(params.uei_bytes_load);
    // Recovery needs -s. The -d serial is passed along but is not required here, unlike the normal
    // update below.
    if (params.transport == TRANSPORT_RECOVER && params.serial_port.empty()) {
        display.message(ERROR, "Must specify the serial port used for connecting: recovery needs -s PORT "
                               "(-s USB for an i.MX boot ROM on USB)");
        return 1;
    }
    if (params.transport == TRANSPORT_RECOVER)
        return updater.Recover_Firmware(params.serial_port, _update_build_number(params), params.baud_rate,
                                        params.device_serial, params.bird_file, params.override_model_check)
                   ? 0
                   : 1;
    if (params.device_serial == 0) {
        display.message(ERROR, "Must specify the specific device to be updated");
        return 1;
    }
    // router_serial is 0 when -r was not given and is passed along unchanged.
    bool updated = updater.Update_Firmware(params.device_serial, _update_build_number(params), params.bird_file, 0,
                                           params.router_serial, params.override_model_check);
    return updated ? 0 : 1;
}

// -B, -L and -J share their check of the device serial number.
bool RequireSerial(Parameters& params, CLI_Display& display, const char* message)
{
    if (params.device_serial != 0)
        return true;
    display.message(ERROR, "%s", message);
    // Prints the short usage after the error; each caller returns 1 when this gives false.
    _display_usage(false, false);
    return false;
}

int StepListBuilds(Parameters& params, Updater& updater, CLI_Display& display)
{
    if (!RequireSerial(params, display, "Error must supply a serial number for the List Builds command"))
        return 1;
    // "No builds found" only when the server said so; a failed request has
    // been reported and lists nothing.
    bool answered = false;
    Updater::BuildMap builds = updater.Get_BuildList(params.device_serial, &answered);
    if (!answered)
        return 1;
    _display_builds(display, builds, params.device_serial);
    return 0;
}

int StepListLocalBuilds(Parameters& params, Updater& updater, CLI_Display& display)
{
    if (!RequireSerial(params, display, "Error must supply a serial number for the List Local Builds command"))
        return 1;
    // Local builds involve no answered flag, so even an empty map goes to _display_builds.
    _display_builds(display, updater.Get_BuildListLocal(params.device_serial), params.device_serial);
    return 0;
}

int StepGetJWT(Parameters& params, Updater& updater, CLI_Display& display)
{
    if (!RequireSerial(params, display, "Error must supply a serial number for the Get JWT command"))
        return 1;
    bool answered = false;
    std::string jwt = updater.Get_JWT(params.device_serial, &answered);
    if (!answered)
        return 1;
    _display_jwt(display, jwt);
    return 0;
}

} // namespace

// RECOVER and an absent -t both give 0. Without transport_given, the TRANSPORT_USB default of
// Parameters is ignored here.
uint32_t _discovery_link_type(const Parameters& params)
{
    if (params.transport_given && params.transport != TRANSPORT_RECOVER)
        return params.transport;
    return 0;
}

// ParseBuild and StepGetBuild store the text through std::to_string, so it converts whole; empty
// text gives 0.
uint32_t _update_build_number(const Parameters& params)
{
    char* end = nullptr;
    return _get_int_arg(params.build.c_str(), &end);
}

// The first of the remaining command bits found wins, so e.g. -D together with -U runs only
// discovery.
int _run_commands(Parameters& params, Updater& updater, CLI_Display& display)
{
    int status = 0;
    int result = CONTINUE;
    // The assignment inside the condition keeps the step's return value, so a refusal such as a
    // missing port ends the run at once.
    if (params.commands.IsSet(FINGERPRINT) && (result = StepFingerprint(params, updater, display, status)) != CONTINUE)
        return result;
    if (params.commands.IsSet(GET_BUILD) && (result = StepGetBuild(params, updater, display, status)) != CONTINUE)
        return result;

    if (params.commands.IsSet(DISCOVER))
        return StepDiscover(params, updater, display);
    if (params.commands.IsSet(UPDATE))
        return StepUpdate(params, updater, display);
    if (params.commands.IsSet(LIST_BUILDS))
        return StepListBuilds(params, updater, display);
    if (params.commands.IsSet(LIST_LOCAL_BUILDS))
        return StepListLocalBuilds(params, updater, display);
    if (params.commands.IsSet(GET_JWT))
        return StepGetJWT(params, updater, display);

    // Reached only when none of the final commands was asked for, e.g. -N or -G alone; the steps'
    // status becomes the exit status.
    _release_params(&params);
    return status;
}

int _updater_main(int argc, char** argv)
{
    Parameters params;
    CLI_Display display;
    // Log lines go to stderr from the start, before parsing may activate packages through -X.
    Log::SetOutput(stderr);

    // Even a rejected command line gets the version line first.
    if (_get_params(display, argc, argv, &params) != 0) {
        _display_app_version(display);
        // An unknown option has been named and followed by where the usage
        // is; a rejected value gets the short usage.
        if (!params.unknown_option) {
            _display_copyright(display);
            _display_usage(false, false);
        }
        _release_params(&params);
        return 1;
    }
    _display_app_version(display);

    // Help wins over any command given with it; a command line without a command bit shows usage
    // and still exits 0.
    if (params.commands.IsSet(HELP) || !params.commands.IsSet(ANY_COMMAND_MASK)) {
        _display_copyright(display);
        // Help asked for is the program's output; the usage shown for want
        // of a command goes with the errors.
        _display_usage(params.help_requested ? stdout : stderr, params.log_packages_given, params.help_requested);
        _release_params(&params);
        return 0;
    }

    // Without -i the store root is a fixed hidden folder in the home directory. A home directory
    // that cannot be read ends the run with 1 and is logged only at DEBUG_APP.
    if (params.store_root.empty()) {
        char home[2048];
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", err);
            return 1;
        }
        params.store_root = BuildPath(home, ".halvorn", nullptr);
    }
    std::string store_path = BuildPath(params.store_root.c_str(), "updater", nullptr);
    // The updater subfolder is created with mode 0755 when absent. On failure the cause text is
    // appended after ": " only when non-empty.
    if (aDirectory_Ensure(store_path.c_str(), 0755) != aErrNone) {
        std::string cause = _directory_failure(store_path);
        display.message(ERROR, "Could not find updater directory at %s%s%s", store_path.c_str(),
                        cause.empty() ? "" : ": ", cause.c_str());
        return 1;
    }

    // The Updater gets the server URL (the default unless -u was given), the store path and the
    // same display the steps print through.
    Updater updater(params.server_url.c_str(), store_path.c_str(), display);
    return _run_commands(params, updater, display);
}
