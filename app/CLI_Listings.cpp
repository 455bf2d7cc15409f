#include "CLI_Listings.h"

#include <cstdio>
#include <cstring>

#include "UpdateServerRequest.h"
#include "UpdaterDeviceHelpers.h"
#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"

// The release date the build names with the version (CMakeLists.txt).
const char* const UPDATER_BUILD_DATE = ZT_RELEASE_DATE;

namespace {

const char* LinkTypeName(uint32_t type)
{
    switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
    }
}

} // namespace

// Bytes below 0x20, and 0x7F, become "\x" plus two uppercase hex digits, e.g. ESC 0x1B gives
// "\x1B" and a newline "\x0A"; bytes from 0x80 up pass unchanged.
std::string _visible_text(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    return shown;
}

void _display_app_version(CLI_Display& display)
{
    // 64 bytes hold "Version: ", the three numbers and the date; snprintf cuts anything longer.
    char version[64];
    snprintf(version, sizeof(version), "Version: %d.%d.%d %s", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH,
             UPDATER_BUILD_DATE);
    display.message(UpdaterDisplayInterface::INFO, "%s (%s)", "Updater", version);
}

void _display_copyright(CLI_Display& display)
{
    // The year is the last word of the build date ("Mmm dd yyyy").
    const char* year = strrchr(UPDATER_BUILD_DATE, ' ');
    // With no space in the date, the whole date string stands as the year.
    year = year ? year + 1 : UPDATER_BUILD_DATE;
    display.message(UpdaterDisplayInterface::INFO, "Copyright (c) %s Halvorn. All rights reserved.", year);
}

void _display_jwt(CLI_Display& display, std::string jwt)
{
    // A token is only useful whole, so it does not go through the 2047
    // character line buffer of message().
    if (display.mute)
        return;
    display.info_message(_visible_text(jwt).c_str());
}

void _display_fingerprint(CLI_Display& display, Fingerprint& fingerprint)
{
    // Each of the four words prints as exactly eight hex digits, zero-padded.
    display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", fingerprint.word[0],
                    fingerprint.word[1], fingerprint.word[2], fingerprint.word[3]);
}

void _display_builds(CLI_Display& display, const std::map<std::string, std::string>& builds, uint32_t serial)
{
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::INFO, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::INFO, "Build List for device [%08X]:\n", serial);
    // %-15.15s pads and cuts each column to 15 characters, so a long build name or version is
    // truncated after escaping; each escaped byte takes four of those characters.
    display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        display.message(UpdaterDisplayInterface::INFO, "%-15.15s\t%-15.15s", _visible_text(build).c_str(),
                        _visible_text(version).c_str());
}

void _display_device_list(CLI_Display& display, const std::vector<DeviceInfo>& devices, linkType type)
{
    display.message(UpdaterDisplayInterface::INFO, "Discovered Devices: (%s)", LinkTypeName(type));
    if (devices.empty()) {
        display.message(UpdaterDisplayInterface::INFO, "    No devices found.");
        return;
    }
    if (type == USB)
        display.message(UpdaterDisplayInterface::INFO,
                        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    else
        display.message(UpdaterDisplayInterface::INFO, "    Device    Module   Router  Model          Firmware "
                                                       "Version (Build)   [IP address]       Device Name");

    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        // The name comes from the module: whatever it holds must not act on
        // the terminal or forge rows of this listing.
        const std::string name = _visible_text(device.device_name);
        if (spec.type == TCPIP) {
            char address[20] = {0};
            uint8_t bytes[4];
            memcpy(bytes, &spec.ip_address, sizeof(bytes));
            snprintf(address, sizeof(address), "[%d.%d.%d.%d]", bytes[0], bytes[1], bytes[2], bytes[3]);
            // The row keeps the serial number and address but no model or version fields, and it
            // includes the error's description.
            if (device.error != 0) {
                // A module that answered discovery but could not be reached
                // or read: not a row of zeros that looks like a module.
                display.message(UpdaterDisplayInterface::INFO,
                                "    %08X  [Error (%d): Could not reach the device: %s]  %s", spec.serial_number, static_cast<int>(device.error),
                                aError_GetErrorDescription(static_cast<aErr>(device.error)), address);
                continue;
            }
            // Fixed widths keep columns aligned with the header above: model padded to 12, major
            // to 3, build to 10, address to 17.
            display.message(UpdaterDisplayInterface::INFO,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)        %-17s  %s",
                            spec.serial_number, spec.module_address, spec.router_address, _model_name(spec.model),
                            device.major, device.minor, device.patch, device.build, address, name.c_str());
        } else if (device.error != 0) {
            // For USB only the error number is printed, with no description lookup.
            display.message(UpdaterDisplayInterface::INFO,
                            "    %08X  [Error (%d): Is someone else connected to this device?]", spec.serial_number,
                            static_cast<int>(device.error));
        } else {
            display.message(UpdaterDisplayInterface::INFO,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)         %s", spec.serial_number,
                            spec.module_address, spec.router_address, _model_name(spec.model), device.major,
                            device.minor, device.patch, device.build, name.c_str());
        }
    }
}
