/*
 * Wraps a stdio stream in an aFile that also keeps its open mode and a check value, and maps stdio
 * and errno failures to aErr codes. sOpen validates the path, turns the mode into an fopen mode,
 * and sets the check field only once the stream is open and positioned; aFile_Close zeroes it and
 * frees the object. The other calls test the aFile with aVALIDFILE, and sCanRead or sCanWrite then
 * gate them by mode. aFile_Seek builds on aFile_GetPosition and aFile_GetSize, which itself seeks
 * to the end and back.
 */
#include "unix_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool sCanRead(const aFile* file)
{
    return file->mode == aFileModeReadOnly || file->mode == aFileModeAppend;
}

bool sCanWrite(const aFile* file)
{
    return file->mode == aFileModeWriteOnly || file->mode == aFileModeAppend;
}

// aErrNone for a usable path, else why not.
aErr sCheckPath(const char* path)
{
    if (!path || path[0] == '\0')
        return aErrParam;
    // strnlen scans at most aFILE_MAX_PATH + 1 bytes, so a long path stops the scan early; exactly
    // aFILE_MAX_PATH characters is still accepted.
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH)
        return aErrFileNameLength;
    return aErrNone;
}

aErr sOpenError(int32_t mode, int error)
{
    // Any failure to open for reading is reported as aErrNotFound, whatever errno says.
    if (mode == aFileModeReadOnly)
        return aErrNotFound;
    if (error == EACCES)
        return aErrPermission;
    if (error == EBUSY)
        return aErrBusy;
    return aErrIO;
}

// Opens the file into *result and says why when it cannot.
aErr sOpen(const char* path, int32_t mode, aFile** result)
{
    *result = nullptr;
    aErr err = sCheckPath(path);
    if (err != aErrNone)
        return err;
    const char* fmode = nullptr;
    switch (mode) {
    case aFileModeReadOnly: fmode = "rb"; break;
    // wb truncates an existing file; ab+ also allows reading, and under stdio's append rule every
    // write goes to the end whatever the position.
    case aFileModeWriteOnly: fmode = "wb"; break;
    case aFileModeAppend: fmode = "ab+"; break;
    default: return aErrMode;
    }
    aFile* file = static_cast<aFile*>(calloc(1, sizeof(aFile)));
    if (!file)
        return aErrMemory;
    file->mode = mode;
    file->fp = fopen(path, fmode);
    if (!file->fp) {
        err = sOpenError(mode, errno);
        free(file);
        return err;
    }
    // Puts the starting position at the end, so aFile_GetPosition reports the file's length right
    // after opening.
    if (mode == aFileModeAppend && fseeko(file->fp, 0, SEEK_END) != 0) {
        fclose(file->fp);
        free(file);
        return aErrIO;
    }
    file->check = aFILE_CHECK;
    *result = file;
    return aErrNone;
}

}  // namespace

bool aFile_Exists(const char* path)
{
    // A directory of that name does not count as a file; a path longer than aFILE_MAX_PATH gives
    // false without a stat.
    if (!path || strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH)
        return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, int32_t mode)
{
    aFile* file = nullptr;
    sOpen(path, mode, &file);
    return file;
}

aErr aFile_Close(aFile** file)
{
    if (!file)
        return aErrParam;
    // The caller's pointer is cleared before validation, so it is null afterwards even when
    // aErrParam is returned.
    aFile* f = *file;
    *file = nullptr;
    if (!aVALIDFILE(f))
        return aErrParam;
    aErr err = aErrNone;
    // The object is freed even when fclose fails; aErrIO then only reports it.
    if (f->fp && fclose(f->fp) != 0)
        err = aErrIO;
    f->fp = nullptr;
    f->check = 0;
    free(f);
    return err;
}

aErr aFile_Read(aFile* file, void* buffer, size_t length, uint64_t* count)
{
    if (count)
        *count = 0;
    if (!aVALIDFILE(file) || !buffer)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    if (length == 0)
        return aErrNone;
    size_t read = fread(buffer, 1, length, file->fp);
    if (count)
        *count = read;
    // A short read still gives aErrNone with the smaller count; only a read of zero bytes gives
    // aErrEOF.
    return read == 0 ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t length, uint64_t* count)
{
    if (count)
        *count = 0;
    if (!aVALIDFILE(file) || !data)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    if (length == 0)
        return aErrNone;
    size_t written = fwrite(data, 1, length, file->fp);
    if (count)
        *count = written;
    // Only a write of zero bytes gives aErrIO; a partial write is aErrNone with *count below
    // length.
    return written == 0 ? aErrIO : aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, uint64_t* length)
{
    if (length)
        *length = 0;
    if (buffer && size)
        buffer[0] = '\0';
    if (!aVALIDFILE(file) || !buffer || !length || size < 2)
        return aErrParam;
    if (!sCanRead(file))
        return aErrMode;
    // fgets takes an int size, so larger buffers are clamped to INT_MAX.
    int bound = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    if (!fgets(buffer, bound, file->fp)) {
        buffer[0] = '\0';
        return feof(file->fp) ? aErrEOF : aErrIO;
    }
    size_t n = strlen(buffer);
    *length = n;
    // The buffer filled (n = bound - 1) without a newline: with size 6 and the line hello world, n
    // is 5, the peeked w is pushed back, and aErrOverrun leaves the rest for the next call.
    if (n == static_cast<size_t>(bound) - 1 && buffer[n - 1] != '\n') {
        // A last line without newline that fits exactly is whole, not cut.
        int next = fgetc(file->fp);
        if (next == EOF)
            return aErrNone;
        ungetc(next, file->fp);
        return aErrOverrun;
    }
    return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...)
{
    if (!aVALIDFILE(file) || !format)
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    va_list args;
    va_start(args, format);
    int result = vfprintf(file->fp, format, args);
    va_end(args);
    return result < 0 ? aErrIO : aErrNone;
}

aErr aFile_GetSize(aFile* file, uint64_t* size)
{
    if (!aVALIDFILE(file) || !size)
        return aErrParam;
    *size = 0;
    // Measures by seeking to the end and back to the saved position, so on success the position is
    // unchanged.
    off_t here = ftello(file->fp);
    if (here < 0 || fseeko(file->fp, 0, SEEK_END) != 0)
        return aErrIO;
    off_t end = ftello(file->fp);
    if (fseeko(file->fp, here, SEEK_SET) != 0 || end < 0)
        return aErrIO;
    *size = static_cast<uint64_t>(end);
    return aErrNone;
}

aErr aFile_GetPosition(aFile* file, uint64_t* position)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    off_t here = ftello(file->fp);
    if (here < 0)
        return aErrIO;
    if (position)
        *position = static_cast<uint64_t>(here);
    return aErrNone;
}

aErr aFile_Seek(aFile* file, int64_t offset, int32_t origin)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    uint64_t position = 0;
    uint64_t size = 0;
    if (aFile_GetPosition(file, &position) != aErrNone || aFile_GetSize(file, &size) != aErrNone)
        return aErrIO;
    // Any origin other than aSeekCurrent and aSeekEnd counts from the start.
    int64_t base = 0;
    if (origin == aSeekCurrent)
        base = static_cast<int64_t>(position);
    else if (origin == aSeekEnd)
        base = static_cast<int64_t>(size);
    int64_t target = 0;
    // The target must lie within 0..size: with size 100 and position 40, aSeekCurrent with offset
    // 70 gives 110 and aErrRange, though fseeko itself would accept it.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<uint64_t>(target) > size)
        return aErrRange;
    if (fseeko(file->fp, static_cast<off_t>(target), SEEK_SET) != 0)
        return aErrIO;
    return aFile_GetPosition(file, nullptr) == aErrNone ? aErrNone : aErrIO;
}

aErr aFile_SetUnbuffered(aFile* file)
{
    if (!aVALIDFILE(file))
        return aErrParam;
    if (!sCanWrite(file))
        return aErrMode;
    // Pending output goes out under the old buffering first.
    fflush(file->fp);
    // Any setvbuf failure is reported as aErrMode.
    return setvbuf(file->fp, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Delete(const char* path)
{
    if (!path)
        return aErrParam;
    if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH)
        return aErrFileNameLength;
    if (unlink(path) == 0)
        return aErrNone;
    // Any other errno, a directory path among them, gives aErrIO.
    switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES: return aErrPermission;
    default: return aErrIO;
    }
}
