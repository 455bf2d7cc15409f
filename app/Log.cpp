/*
 * Filters each entry by its package bits, formats it into a stack buffer and writes it with one
 * fwrite to the stream given to SetOutput. Until a non-null stream is set, entries are formatted
 * and then dropped.
 */
#include "Log.h"

#include <cstdarg>

uint32_t Log::package_bitmask = 0;
FILE* Log::fh = nullptr;

void Log::log(uint32_t package, const char* format, ...)
{
    // Package 0 passes whatever the mask is.
    if (package != 0 && (package_bitmask & package) == 0)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length < 0 || !fh)
        return;
    // vsnprintf returns the full length it wanted to write, so a 3000-character entry is clamped
    // to the 2047 characters actually stored.
    if (length > static_cast<int>(sizeof(buffer)) - 1)
        length = sizeof(buffer) - 1;
    // One write per entry, so entries from two threads never interleave.
    fwrite(buffer, 1, static_cast<size_t>(length), fh);
}

void Log::SetOutput(FILE* stream) { fh = stream; }

void Log::ActivatePackage(uint32_t mask) { package_bitmask |= mask; }

void Log::DeactivatePackage(uint32_t mask) { package_bitmask &= ~mask; }
