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

// The same replacement for bytes that arrive piece by piece: Open makes the
// temporary file, Write appends to it, and Commit flushes it once and renames
// it over the target. Until Commit succeeds the target is untouched; an
// AtomicFile destroyed (or Abandon'ed) before that removes its temporary
// file. Results and errno as for WriteFileAtomically. Not copyable; one
// thread at a time.
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    aErr Open(const std::string& path, int* sysError = nullptr);
    aErr Write(const void* data, size_t length, int* sysError = nullptr);
    aErr Commit(int* sysError = nullptr);
    void Abandon();

    bool IsOpen() const { return fd_ >= 0; }
    // The temporary file being written (readable until Commit or Abandon),
    // and the bytes written to it so far.
    const std::string& TemporaryPath() const { return temporary_; }
    size_t Size() const { return size_; }

private:
    std::string target_;
    std::string directory_;
    std::string temporary_;
    int fd_ = -1;
    size_t size_ = 0;
};

#endif
