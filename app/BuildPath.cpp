/*
 * Joins the first argument and each later one with the first character of aDIR_PATH_SEP, stopping
 * at the null pointer.
 */
#include "BuildPath.h"

#include <cstdarg>

#include "aDirectory.h"

std::string BuildPath(const char* first, ...)
{
    std::string path = first ? first : "";
    va_list args;
    va_start(args, first);
    while (const char* part = va_arg(args, const char*)) {
        path += aDIR_PATH_SEP[0];
        path += part;
    }
    va_end(args);
    return path;
}
