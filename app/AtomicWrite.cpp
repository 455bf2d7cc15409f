#include "AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned> sTemporaryCounter{0};

aErr Fail(aErr code, int error, int* sysError)
{
    if (sysError)
        *sysError = error;
    return code;
}

bool WriteAll(int fd, const unsigned char* data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

void SyncDirectory(const std::string& directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);  // best effort: the rename itself already happened
        close(fd);
    }
}

}  // namespace

aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* sysError)
{
    if (sysError)
        *sysError = 0;
    if (path.empty() || (!data && length > 0))
        return Fail(aErrNotFound, EINVAL, sysError);

    // A symbolic link in the file's place is replaced by the file, never
    // written through: in a directory others can write to, a link could
    // point at any file of ours.
    const std::string& target = path;
    size_t slash = target.rfind('/');
    std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return Fail(aErrNotFound, EISDIR, sysError);

    struct stat existing;
    bool exists = lstat(target.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
    if (exists && S_ISDIR(existing.st_mode))
        return Fail(aErrNotFound, EISDIR, sysError);
    // Opening the target itself for writing would be refused; so is replacing it.
    if (exists && access(target.c_str(), W_OK) != 0)
        return Fail(aErrNotFound, errno, sysError);

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        char suffix[64];
        snprintf(suffix, sizeof(suffix), ".tmp%ld.%u", static_cast<long>(getpid()),
                 sTemporaryCounter.fetch_add(1));
        temporary = (slash == std::string::npos ? std::string() : directory) + "." + name + suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Fail(aErrNotFound, errno, sysError);

    if (exists)
        (void)fchmod(fd, existing.st_mode & 07777);  // keeping the old mode is a courtesy only
    int error = 0;
    if (!WriteAll(fd, static_cast<const unsigned char*>(data), length))
        error = errno;
    if (!error && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && !error)
        error = errno;
    if (!error && rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error) {
        unlink(temporary.c_str());
        return Fail(aErrIO, error, sysError);
    }
    SyncDirectory(directory);
    return aErrNone;
}
