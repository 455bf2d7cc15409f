// The usage text of Updater, written straight to standard error.
#ifndef ZT_USAGE_H
#define ZT_USAGE_H

// Always the short usage; with full the parameters, commands and samples,
// and with full and extended also the extended parameters and commands.
void _display_usage(bool extended, bool full);

#endif
