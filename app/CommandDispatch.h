// The command steps of one run, in their fixed order, and the whole run as
// main performs it.
#ifndef ZT_COMMANDDISPATCH_H
#define ZT_COMMANDDISPATCH_H

#include "CLI_Display.h"
#include "CommandLine.h"
#include "Updater.h"

// The link type discovery uses: the "-t" transport when given (and not
// RECOVER), else 0.
uint32_t _discovery_link_type(const Parameters& params);
// The build an update asks for: the decimal build text, 0 (latest) when empty.
uint32_t _update_build_number(const Parameters& params);

// Runs the requested commands (fingerprint, download, then at most one of
// discover, update/recover, list builds, list local builds, get token) and
// returns the exit status, 0 or 1.
int _run_commands(Parameters& params, Updater& updater, CLI_Display& display);

// The whole program: parse, version line, usage or store directory and
// Updater, commands. Returns the exit status, 0 or 1.
int _updater_main(int argc, char** argv);

#endif
