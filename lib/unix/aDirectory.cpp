/*
 * Creates, lists and removes directories and builds paths on a POSIX system, reporting each
 * outcome as an aErr code and writing text only into caller buffers. aDirectory_List and
 * aDirectory_DeleteTree form each entry's full path with aDirectory_JoinPath, which is
 * aDirectory_BuildPath with two parts, in a stack buffer of aDIR_ENTRY_PATH_SIZE bytes.
 * aDirectory_Ensure first finds the deepest existing ancestor of a path, then creates the
 * components below it from the top down. The home-directory lookup tries the password database
 * before the environment.
 */
#include "aDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* aDIR_PATH_SEP = "/";

namespace {

// stat follows symbolic links, so a link to a directory counts as one; a missing path or a failed
// stat gives false.
bool sIsDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates one directory unless it is one already; false on a real failure.
bool sMakeDirectory(const char* path, uint16_t mode)
{
    // The check spares a mkdir for an existing directory; EEXIST is still accepted for a path that
    // appeared between the check and the mkdir, or for a file of that name, which
    // aDirectory_Ensure rejects afterwards.
    if (sIsDirectory(path))
        return true;
    return mkdir(path, static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

// Copies text into the buffer when it fits; else leaves the buffer empty.
aErr sCopyHome(char* buffer, size_t size, const char* home)
{
    // Needs length + 1 bytes for the NUL: a five-character home fits a size of 6 but not 5, and on
    // aErrOverrun the buffer keeps the empty string the caller wrote.
    size_t length = strlen(home);
    if (length >= size)
        return aErrOverrun;
    memcpy(buffer, home, length + 1);
    return aErrNone;
}

}  // namespace

bool aDirectory_Exists(const char* path) { return path && sIsDirectory(path); }

aErr aDirectory_Ensure(const char* path, uint16_t mode)
{
    if (!path)
        return aErrParam;
    if (sIsDirectory(path))
        return aErrNone;
    char* copy = strdup(path);
    if (!copy)
        return aErrMemory;
    const char sep = aDIR_PATH_SEP[0];
    size_t length = strlen(copy);

    // The deepest existing ancestor: cut at each separator from the end.
    size_t start = 0;
    // Example: for /tmp/x/y with only /tmp existing, the cut at index 6 tests /tmp/x (missing),
    // the cut at index 4 tests /tmp (found), so start is 5.
    for (size_t i = length; i-- > 0;) {
        if (copy[i] != sep)
            continue;
        copy[i] = '\0';
        bool found = sIsDirectory(copy);
        copy[i] = sep;
        if (found) {
            start = i + 1;
            break;
        }
    }

    // Create each missing component below it.
    aErr err = aErrNone;
    size_t component = start;
    // Continuing the example, the separator at index 6 creates /tmp/x; the last component has no
    // separator after it and is made after the loop. Doubled separators give empty components,
    // which i > component skips.
    for (size_t i = start; i < length; ++i) {
        if (copy[i] != sep)
            continue;
        if (i > component) {
            copy[i] = '\0';
            bool made = sMakeDirectory(copy, mode);
            copy[i] = sep;
            if (!made) {
                err = aErrPermission;
                break;
            }
        }
        component = i + 1;
    }
    free(copy);

    if (!sMakeDirectory(path, mode))
        err = aErrPermission;
    // "Already exists" may also mean a file of that name: only a directory counts.
    if (err == aErrNone && !sIsDirectory(path))
        err = aErrPermission;
    return err;
}

aErr aDirectory_List(const char* path, aDirectoryListProc callback, void* ref)
{
    if (!path || !callback)
        return aErrParam;
    DIR* dir = opendir(path);
    if (!dir)
        return aErrNotFound;
    // Entries come in readdir order; stat follows links, so a link to a directory reports
    // directory = 1, and an entry that cannot be stat'd, such as a dangling link, is skipped.
    char entryPath[aDIR_ENTRY_PATH_SIZE];
    while (struct dirent* entry = readdir(dir)) {
        // An entry whose path does not fit is skipped, never listed cut short.
        if (aDirectory_JoinPath(entryPath, sizeof(entryPath), path, entry->d_name) != aErrNone)
            continue;
        struct stat st;
        if (stat(entryPath, &st) != 0)
            continue;
        aDirectoryListData data;
        data.path = entryPath;
        data.size = static_cast<uint32_t>(st.st_size);
        data.directory = S_ISDIR(st.st_mode) ? 1 : 0;
        if (!callback(&data, ref))
            break;
    }
    closedir(dir);
    // aErrNone also when the callback ended the listing early.
    return aErrNone;
}

aErr aDirectory_Delete(const char* path)
{
    if (!path)
        return aErrParam;
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

// Depth-first: each subdirectory is emptied and removed by a recursive call; the first failure
// stops the loop, and only the final rmdir decides the result, so any entry skipped or left behind
// makes it aErrUnknown.
aErr aDirectory_DeleteTree(const char* path)
{
    if (!path)
        return aErrParam;
    DIR* dir = opendir(path);
    if (!dir)
        return aErrNotFound;
    aErr err = aErrNone;
    char entryPath[aDIR_ENTRY_PATH_SIZE];
    struct dirent* entry;
    while (err == aErrNone && (entry = readdir(dir)) != nullptr) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (aDirectory_JoinPath(entryPath, sizeof(entryPath), path, entry->d_name) != aErrNone)
            continue;
        // lstat: a link to a directory is removed as a link, its target left alone.
        struct stat st;
        if (lstat(entryPath, &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            err = aDirectory_DeleteTree(entryPath);
        } else if (unlink(entryPath) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", entryPath);
            err = aErrUnknown;
        }
    }
    closedir(dir);
    return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return aErrParam;
    // getcwd fails when the buffer is too small for the path; every such failure is reported as
    // aErrParam.
    return getcwd(buffer, size) ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return aErrParam;
    buffer[0] = '\0';
    // readlink stores no NUL and returns the number of bytes stored, so one byte is held back for
    // the terminator written below.
    ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length < 0)
        return aErrRead;
    buffer[length] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return aErrParam;
    buffer[0] = '\0';

    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // 16384 bytes when the system gives no hint; on ERANGE the buffer doubles, stopping once it
    // reaches 1 MiB or realloc fails, and rc then stays ERANGE so HOME is used.
    size_t scratchSize = hint > 0 ? static_cast<size_t>(hint) : 16384;
    char* scratch = static_cast<char*>(malloc(scratchSize));
    if (scratch) {
        struct passwd entry;
        struct passwd* found = nullptr;
        int rc;
        while ((rc = getpwuid_r(getuid(), &entry, scratch, scratchSize, &found)) == ERANGE &&
               scratchSize < (1u << 20)) {
            scratchSize *= 2;
            char* bigger = static_cast<char*>(realloc(scratch, scratchSize));
            if (!bigger)
                break;
            scratch = bigger;
        }
        // No entry for the user, or an entry with an empty home directory, falls through to HOME.
        if (rc == 0 && found && found->pw_dir && found->pw_dir[0] != '\0') {
            aErr err = sCopyHome(buffer, size, found->pw_dir);
            free(scratch);
            return err;
        }
        free(scratch);
    }

    const char* home = getenv("HOME");
    if (home && home[0] != '\0')
        return sCopyHome(buffer, size, home);
    return aErrNotFound;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second)
{
    return aDirectory_BuildPath(buffer, size, first, second, nullptr);
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...)
{
    if (!buffer || size == 0)
        return aErrParam;
    buffer[0] = '\0';
    if (!first || first == buffer)
        return aErrParam;

    // Gather the parts first: at most ten, none of them the destination.
    const char* parts[aDIR_MAX_PATH_PARTS];
    size_t count = 0;
    parts[count++] = first;
    va_list args;
    va_start(args, first);
    bool bad = false;
    while (const char* part = va_arg(args, const char*)) {
        if (count == aDIR_MAX_PATH_PARTS || part == buffer) {
            bad = true;
            break;
        }
        parts[count++] = part;
    }
    va_end(args);
    if (bad)
        return aErrParam;

    const char sep = aDIR_PATH_SEP[0];
    size_t length = strlen(first);
    // first alone must leave at least two bytes free; on aErrOverrun here the buffer is still the
    // empty string.
    if (length >= size - 1)
        return aErrOverrun;
    memcpy(buffer, first, length + 1);

    for (size_t i = 1; i < count; ++i) {
        const char* part = parts[i];
        size_t room = size - length - 1;
        // A separator goes in only when the text so far does not end with one and the part does
        // not start with one: with size 8, "a" and "b" give "a/b", while "a/" and "/b" give
        // "a//b".
        if (room > 1 && (length == 0 || buffer[length - 1] != sep) && part[0] != sep) {
            buffer[length++] = sep;
            buffer[length] = '\0';
            --room;
        }
        size_t partLength = strlen(part);
        // On overrun the buffer keeps the parts joined so far, possibly with a separator just
        // added.
        if (partLength >= room)
            return aErrOverrun;
        memcpy(buffer + length, part, partLength + 1);
        length += partLength;
    }
    return aErrNone;
}
