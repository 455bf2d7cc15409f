// Directories and path building.
#ifndef ZT_ADIRECTORY_H
#define ZT_ADIRECTORY_H

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Only the first character is ever compared or written.
extern const char* aDIR_PATH_SEP;

typedef struct aDirectoryListData {
    const char* path;    // the listed directory joined with the entry's name
    uint32_t size;       // stat size, low 32 bits
    int32_t directory;   // 1 for a directory, else 0
} aDirectoryListData;

typedef bool (*aDirectoryListProc)(const aDirectoryListData* data, void* ref);

bool aDirectory_Exists(const char* path);
aErr aDirectory_Ensure(const char* path, uint16_t mode);
aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* ref);
aErr aDirectory_Delete(const char* path);
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buffer, size_t size);
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);
// Joins up to ten parts (the list ends with a null pointer).
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);

#endif
