// Replacing a file as a whole: the bytes go to a hidden temporary file in the
// same directory, which is flushed to disk and then renamed over the target.
// A crash or kill at any point leaves either the old file or the new one,
// never a truncated mix (at worst a stray hidden ".<name>.tmp*" file).
#ifndef ZT_ATOMICWRITE_H
#define ZT_ATOMICWRITE_H

#include <cstddef>
#include <string>

#include "aError.h"

// aErrNone on success; aErrNotFound when the file cannot be created in place
// (missing directory, no permission, a directory in the way, a read-only
// target); aErrIO when writing, flushing or renaming fails. The target keeps
// its permission bits when it already exists. A symbolic link in the
// target's place is replaced, never followed. `sysError` receives errno.
aErr WriteFileAtomically(const std::string& path, const void* data, size_t length,
                         int* sysError = nullptr);

#endif
