// Why a directory path cannot be made: the words a user needs after "could
// not create ...", found by looking at the path itself.
#ifndef ZT_DIRECTORYFAILURE_H
#define ZT_DIRECTORYFAILURE_H

#include <string>

// For a path that aDirectory_Ensure could not make: which part of it stands
// in the way and the system's reason, e.g. "cannot create /data/x:
// Permission denied" or "/data/x is not a directory". The first missing
// part is tried once more with mkdir to learn the reason (so it exists
// afterwards when that now succeeds). Empty when nothing is found wrong.
std::string _directory_failure(const std::string& path);

#endif
