/*
 * Formats a message into a 2048-byte buffer and passes it to error_message or info_message
 * according to its level; a formatting error yields an empty line.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

void UpdaterDisplayInterface::message(Level level, const char* format, ...)
{
    if (mute)
        return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (length < 0)
        buffer[0] = '\0';
    if (level == ERROR)
        error_message(buffer);
    else
        info_message(buffer);
}
