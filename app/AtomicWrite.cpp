/*
 * Replaces a file as a whole through a hidden temporary file beside it. Open creates that file
 * with O_EXCL under a name unique to the process and attempt, Write appends to it, and Commit
 * fsyncs, closes and renames it over the target, then fsyncs the directory. Any failure, or
 * destruction before Commit, goes through Abandon, which closes the descriptor and unlinks the
 * temporary file. WriteFileAtomically runs Open, Write and Commit in that order on a local
 * AtomicFile and stops at the first error.
 */
#include "AtomicWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// Shared by every AtomicFile in the process. fetch_add hands each naming attempt its own number
// even when threads open files at once, and the pid in the name keeps processes apart.
std::atomic<unsigned> sTemporaryCounter{0};

// Stores the errno-style detail and returns the code, so a caller can fail in one statement;
// sysError may be null.
aErr Fail(aErr code, int error, int* sysError)
{
    if (sysError)
        *sysError = error;
    return code;
}

// write may take fewer bytes than asked, so the loop advances and retries. Example: length 10,
// write returns 6, so data moves by 6 and the next call writes the last 4. EINTR retries, and a
// zero return becomes EIO so the loop cannot spin.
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

// The rename changes the directory, so the directory itself is fsynced to make the new entry
// durable. Its failures are ignored.
void SyncDirectory(const std::string& directory)
{
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);  // best effort: the rename itself already happened
        close(fd);
    }
}

}  // namespace

// Null data is accepted when length is 0, which leaves an empty file.
aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* sysError)
{
    if (sysError)
        *sysError = 0;
    if (!data && length > 0)
        return Fail(aErrNotFound, EINVAL, sysError);
    // If Commit is never reached, the destructor of this local object removes the temporary file.
    AtomicFile file;
    aErr err = file.Open(path, sysError);
    if (err == aErrNone)
        err = file.Write(data, length, sysError);
    if (err == aErrNone)
        err = file.Commit(sysError);
    return err;
}

AtomicFile::~AtomicFile()
{
    Abandon();
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
{
    *this = std::move(other);
}

// Abandon first drops this object's own temporary file. The source is left with fd -1 and an empty
// temporary name, so its destructor removes nothing.
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept
{
    if (this != &other) {
        Abandon();
        target_ = std::move(other.target_);
        directory_ = std::move(other.directory_);
        temporary_ = std::move(other.temporary_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
        other.temporary_.clear();
        other.size_ = 0;
    }
    return *this;
}

// After one call fd_ is -1 and temporary_ is empty, so a second call does nothing. Commit clears
// temporary_, so the renamed target is never unlinked here.
void AtomicFile::Abandon()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    size_ = 0;
}

aErr AtomicFile::Open(const std::string& path, int* sysError)
{
    if (sysError)
        *sysError = 0;
    // Reopening a live AtomicFile discards its previous temporary file first.
    Abandon();
    if (path.empty())
        return Fail(aErrNotFound, EINVAL, sysError);

    // A symbolic link in the file's place is replaced by the file, never
    // written through: in a directory others can write to, a link could
    // point at any file of ours.
    size_t slash = path.rfind('/');
    // The directory keeps its trailing slash. "a/b.txt" gives "a/" and "b.txt", "b.txt" gives "."
    // and "b.txt", and "a/" gives an empty name, hence EISDIR.
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return Fail(aErrNotFound, EISDIR, sysError);

    struct stat existing;
    // lstat does not follow links, so a link counts as no file: no mode is copied, and rename
    // replaces the link itself.
    bool exists = lstat(path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode);
    if (exists && S_ISDIR(existing.st_mode))
        return Fail(aErrNotFound, EISDIR, sysError);
    // Opening the target itself for writing would be refused; so is replacing it.
    if (exists && access(path.c_str(), W_OK) != 0)
        return Fail(aErrNotFound, errno, sysError);

    std::string temporary;
    int fd = -1;
    // With O_EXCL an existing name fails with EEXIST and the next counter value is tried, up to
    // 100 times. Any other error stops at once.
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        char suffix[64];
        snprintf(suffix, sizeof(suffix), ".tmp%ld.%u", static_cast<long>(getpid()),
                 sTemporaryCounter.fetch_add(1));
        // Example with pid 1234 and counter 0: "a/b.txt" gives "a/.b.txt.tmp1234.0", and a bare
        // "b.txt" gives ".b.txt.tmp1234.0" in the current directory.
        temporary = (slash == std::string::npos ? std::string() : directory) + "." + name + suffix;
        // Read access too: a caller may check what it wrote before committing.
        fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Fail(aErrNotFound, errno, sysError);

    // Only permission bits, including setuid and sticky, are copied. A new file otherwise gets
    // 0666 less the umask.
    if (exists)
        (void)fchmod(fd, existing.st_mode & 07777);  // keeping the old mode is a courtesy only
    target_ = path;
    directory_ = directory;
    temporary_ = temporary;
    fd_ = fd;
    size_ = 0;
    return aErrNone;
}

aErr AtomicFile::Write(const void* data, size_t length, int* sysError)
{
    if (sysError)
        *sysError = 0;
    // EBADF also follows a failed Write or Commit, since those abandon the file.
    if (fd_ < 0 || (!data && length > 0))
        return Fail(aErrIO, EBADF, sysError);
    if (!WriteAll(fd_, static_cast<const unsigned char*>(data), length)) {
        int error = errno;
        // errno is saved before Abandon, whose close and unlink may change it. Later Write or
        // Commit calls then report EBADF.
        Abandon();
        return Fail(aErrIO, error, sysError);
    }
    size_ += length;
    return aErrNone;
}

aErr AtomicFile::Commit(int* sysError)
{
    if (sysError)
        *sysError = 0;
    if (fd_ < 0)
        return Fail(aErrIO, EBADF, sysError);
    int error = 0;
    // The first error is kept. close runs even after a failed fsync so the descriptor is released,
    // and rename is skipped if either failed.
    if (fsync(fd_) != 0)
        error = errno;
    if (close(fd_) != 0 && !error)
        error = errno;
    // The descriptor is gone after close even on error, so Abandon below only unlinks the
    // temporary file.
    fd_ = -1;
    if (!error && rename(temporary_.c_str(), target_.c_str()) != 0)
        error = errno;
    if (error) {
        Abandon();
        return Fail(aErrIO, error, sysError);
    }
    // The temporary name now refers to the target, so it must be cleared before the destructor's
    // Abandon.
    temporary_.clear();
    size_ = 0;
    SyncDirectory(directory_);
    return aErrNone;
}
