// The usage text of Updater, written straight to a stream, not through the
// display.
#ifndef ZT_USAGE_H
#define ZT_USAGE_H

#include <cstdio>

// Always the short usage; with full the parameters, commands and samples,
// and with full and extended also the extended parameters and commands.
// Written to standard error: the usage shown because something was wrong.
void _display_usage(bool extended, bool full);
// The same text on `out` (standard output when the user asked for help).
void _display_usage(FILE* out, bool extended, bool full);

#endif
