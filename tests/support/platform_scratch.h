// Scratch directories for tests of the platform layer and other file users.
#ifndef ZT_TESTS_PLATFORM_SCRATCH_H
#define ZT_TESTS_PLATFORM_SCRATCH_H

#include <string>

// A fresh directory made with mkdtemp() under the system's temporary folder,
// removed with everything below it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() joined with a relative name.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file below the directory and returns its full path.
    std::string write(const std::string& name, const std::string& contents) const;

private:
    std::string path_;
};

// Switches the working directory for the object's lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& path);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string previous_;
};

#endif
