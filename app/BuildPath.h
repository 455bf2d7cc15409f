// Joins path components with "/"; nothing is normalised.
#ifndef ZT_BUILDPATH_H
#define ZT_BUILDPATH_H

#include <string>

// BuildPath(a, b, c, nullptr) gives "a/b/c". The list ends with a null pointer.
std::string BuildPath(const char* first, ...);

#endif
