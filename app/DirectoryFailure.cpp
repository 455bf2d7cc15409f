/*
 * Walks the path one prefix at a time and stops at the first part that is not a directory, cannot
 * be examined, or cannot be made. It returns that reason as text, or an empty string once every
 * part exists as a directory.
 */
#include "DirectoryFailure.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

std::string _directory_failure(const std::string& path)
{
    // Each prefix ending before a '/', then the whole path.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string part = path.substr(0, end);
        // Empty prefixes and prefixes ending in '/' are skipped, e.g. "/a//b" yields "/a/".
        if (!part.empty() && part.back() != '/') {
            struct stat info;
            if (stat(part.c_str(), &info) == 0) {
                if (!S_ISDIR(info.st_mode))
                    return part + " is not a directory";
            } else if (errno != ENOENT) {
                return "cannot reach " + part + ": " + strerror(errno);
            } else if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                // An EEXIST from mkdir counts as the part being present.
                return "cannot create " + part + ": " + strerror(errno);
            }
        }
        if (end == std::string::npos)
            return "";
    }
}
