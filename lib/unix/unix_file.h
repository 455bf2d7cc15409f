// Files: a checked wrapper around a stdio stream.
#ifndef ZT_UNIX_FILE_H
#define ZT_UNIX_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "aError.h"

#define aFILE_CHECK 0xFEED
#define aFILE_MAX_PATH 4096

typedef enum {
    aFileModeReadOnly = 0,
    aFileModeWriteOnly = 1,
    aFileModeAppend = 2,
    aFileModeUnknown = 3,
} aFileMode;

typedef enum {
    aSeekStart = 0,
    aSeekCurrent = 1,
    aSeekEnd = 2,
} aFileSeekMode;

typedef struct aFile {
    FILE* fp;
    int32_t mode;
    uint32_t check;
} aFile;

#define aVALIDFILE(f) ((f) != nullptr && (f)->check == aFILE_CHECK)

bool aFile_Exists(const char* path);
aFile* aFile_Open(const char* path, int32_t mode);
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, void* buffer, size_t length, uint64_t* count);
aErr aFile_Write(aFile* file, const void* data, size_t length, uint64_t* count);
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, uint64_t* length);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_Seek(aFile* file, int64_t offset, int32_t origin);
aErr aFile_GetSize(aFile* file, uint64_t* size);
aErr aFile_GetPosition(aFile* file, uint64_t* position);
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_Delete(const char* path);

#endif
