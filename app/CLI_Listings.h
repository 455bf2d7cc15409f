// The one-line results and listings of the commands, printed as INFO lines.
#ifndef ZT_CLI_LISTINGS_H
#define ZT_CLI_LISTINGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "discover.h"

// The date this release was built, as shown in the version line.
extern const char* const UPDATER_BUILD_DATE;

// Text from outside (the server, file names) as it may reach a terminal:
// control bytes (below 0x20, and 0x7F) become "\xHH", so that no escape
// sequence in them can act on the terminal.
std::string _visible_text(const std::string& text);

void _display_app_version(CLI_Display& display);
void _display_copyright(CLI_Display& display);
// The whole token on one line, however long it is (control bytes made visible).
void _display_jwt(CLI_Display& display, std::string jwt);
void _display_fingerprint(CLI_Display& display, Fingerprint& fingerprint);
// Build number text -> version text, listed newest version first (control
// bytes made visible before the columns are cut).
void _display_builds(CLI_Display& display, const std::map<std::string, std::string>& builds, uint32_t serial);
void _display_device_list(CLI_Display& display, const std::vector<DeviceInfo>& devices, linkType type);

#endif
