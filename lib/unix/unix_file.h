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
    aFileModeReadOnly = 0,   // "rb": read, read line
    aFileModeWriteOnly = 1,  // "wb": write, printf, set unbuffered
    aFileModeAppend = 2,     // "ab+", placed at the end: all of the above
    aFileModeUnknown = 3,    // refused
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

// A regular (non-directory) object exists at the path.
bool aFile_Exists(const char* path);
// Null on any failure (bad path or mode, no memory, open failed).
aFile* aFile_Open(const char* path, int32_t mode);
// Closes and frees the file; the caller's reference is nulled in every case.
// aErrParam for a null or invalid file, aErrIO when the stream could not be
// flushed and closed cleanly.
aErr aFile_Close(aFile** file);
// Up to length bytes; aErrEOF when nothing could be read. count is optional.
aErr aFile_Read(aFile* file, void* buffer, size_t length, uint64_t* count);
// length bytes; aErrIO when nothing could be written. count is optional.
aErr aFile_Write(aFile* file, const void* data, size_t length, uint64_t* count);
// One line, newline kept, at most size - 1 characters (size at least 2).
// aErrOverrun when the line did not fit; its rest stays for the next call.
aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, uint64_t* length);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Moves within 0..size (origin aSeekStart/aSeekCurrent/aSeekEnd, anything else
// counts from the start); aErrRange outside it, position unchanged.
aErr aFile_Seek(aFile* file, int64_t offset, int32_t origin);
aErr aFile_GetSize(aFile* file, uint64_t* size);
aErr aFile_GetPosition(aFile* file, uint64_t* position);
aErr aFile_SetUnbuffered(aFile* file);
aErr aFile_Delete(const char* path);

#endif
