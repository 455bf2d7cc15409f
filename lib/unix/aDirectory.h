// Directories and path building.
#ifndef ZT_ADIRECTORY_H
#define ZT_ADIRECTORY_H

#include <cstddef>
#include <cstdint>

#include "aError.h"

// "/". Only the first character is ever compared or written.
extern const char* aDIR_PATH_SEP;

// Buffer size used for the entry paths of listings and tree deletion.
#define aDIR_ENTRY_PATH_SIZE 2048
// Most parts aDirectory_BuildPath joins, the first included.
#define aDIR_MAX_PATH_PARTS 10

typedef struct aDirectoryListData {
    const char* path;    // the listed directory joined with the entry's name; valid during the callback
    uint32_t size;       // stat size, low 32 bits
    int32_t directory;   // 1 for a directory, else 0
} aDirectoryListData;

// Returns false to stop the listing.
typedef bool (*aDirectoryListProc)(const aDirectoryListData* data, void* ref);

bool aDirectory_Exists(const char* path);
// Creates every missing directory of the path with the given mode.
// aErrNone only when the path is a directory afterwards, else aErrPermission
// (aErrParam for a null path).
aErr aDirectory_Ensure(const char* path, uint16_t mode);
// Calls back once per entry, "." and ".." included, until the callback says
// false. aErrNotFound when the directory cannot be opened.
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* ref);
// Removes an empty directory; aErrUnknown on failure.
aErr aDirectory_Delete(const char* path);
// Removes the directory and everything below it. Symbolic links are removed,
// never followed. aErrNone exactly when the directory itself is gone.
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buffer, size_t size);
// The running program's path, cut to size - 1 characters.
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
// The real user's home directory: the password database entry, or else the
// environment variable HOME (an empty value counts as unset). When neither
// gives one the buffer holds the empty string and the result is aErrNotFound;
// a home directory that does not fit the buffer leaves it empty and gives
// aErrOverrun. The buffer is always NUL-terminated within its size (a null
// buffer or a size of 0 gives aErrParam).
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
// Joins up to ten parts (the list ends with a null pointer), adding "/" only
// where neither side has one. aErrParam for a null or zero-sized destination,
// a destination that is also a part, or more than ten parts; aErrOverrun when
// the result does not fit (the destination keeps the parts joined so far).
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);

#endif
