/*
 * Tests the aDirectory helpers against the real file system: joining paths with BuildPath and
 * JoinPath, creating every missing level with Ensure, listing through a callback, deleting single
 * directories and whole trees, and looking up the working directory, the executable's path and the
 * home directory. Tests that touch disk work inside a ScratchDir. Tests that change process state
 * restore it afterwards: ScopedCwd for the working directory, ScopedEnv for HOME, and a forked
 * child for the user id. Table-driven tests name each row with SCOPED_TRACE so a failing row can
 * be identified.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "aDirectory.h"
#include "platform_scratch.h"

namespace fs = std::filesystem;

namespace {

// Calls aDirectory_BuildPath with up to eleven parts; the list ends at the
// first null entry.
aErr buildPath(char* buffer, size_t size, const std::vector<const char*>& parts)
{
    // p{} sets all twelve slots to null, so a shorter list ends at its first unset slot. Copying
    // at most eleven parts leaves p[10] as the last part passed before the explicit null
    // terminator.
    std::array<const char*, 12> p{};
    for (size_t i = 0; i < parts.size() && i < 11; ++i)
        p[i] = parts[i];
    return aDirectory_BuildPath(buffer, size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                p[10], static_cast<const char*>(nullptr));
}

// size is the destination buffer's size. expected is what the buffer must hold after the call,
// including after a failure.
struct BuildCase {
    const char* name;
    size_t size;
    std::vector<const char*> parts;
    aErr result;
    const char* expected;
};

TEST(BuildPath, JoinsPartsWithSingleSeparators)
{
    // A 63-character part fills a 64-byte buffer up to its terminator, yet the cases below expect
    // aErrOverrun for it and success for 62 characters. So BuildPath needs one byte more than the
    // text plus its terminator.
    const std::string first63(63, 'a');  // size - 1 for a 64-byte buffer
    const std::string first62(62, 'a');  // size - 2
    // One separator is added between parts unless either side already has one; slashes on both
    // sides stay doubled. On overrun the buffer keeps what fit up to the last separator: "abc" +
    // "/" + "defg" makes 8 characters, which is more than an 8-byte buffer allows, so the buffer
    // holds "abc/". Eleven parts are refused outright.
    const BuildCase cases[] = {
        {"plain", 64, {"a", "b"}, aErrNone, "a/b"},
        {"left slash", 64, {"a/", "b"}, aErrNone, "a/b"},
        {"right slash", 64, {"a", "/b"}, aErrNone, "a/b"},
        {"both slashes", 64, {"a/", "/b"}, aErrNone, "a//b"},
        {"empty part", 64, {"a", ""}, aErrNone, "a/"},
        {"one part", 64, {"only"}, aErrNone, "only"},
        {"three parts", 64, {"/home/u", ".halvorn", "updater"}, aErrNone, "/home/u/.halvorn/updater"},
        {"ten parts", 64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, aErrNone, "1/2/3/4/5/6/7/8/9/10"},
        {"eleven parts", 64, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, aErrParam, ""},
        {"first is size-1", 64, {first63.c_str()}, aErrOverrun, ""},
        {"first is size-2", 64, {first62.c_str()}, aErrNone, first62.c_str()},
        {"second overruns", 8, {"abc", "defg"}, aErrOverrun, "abc/"},
        {"second fits", 8, {"abc", "de"}, aErrNone, "abc/de"},
        {"third overruns", 8, {"a", "b", "cdefg"}, aErrOverrun, "a/b/"},
        {"null first part", 64, {nullptr}, aErrParam, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is prefilled with 'x', so a result left unterminated or unwritten fails
        // EXPECT_STREQ even when the expected text is "".
        std::vector<char> buffer(c.size, 'x');
        EXPECT_EQ(buildPath(buffer.data(), buffer.size(), c.parts), c.result);
        EXPECT_STREQ(buffer.data(), c.expected);
    }
}

TEST(BuildPath, RefusesBadDestinations)
{
    char buffer[32] = "seed";
    // The second part aliases the destination. The call is refused, and the destination is emptied
    // rather than left holding "seed".
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "a", buffer, static_cast<const char*>(nullptr)),
              aErrParam);
    EXPECT_STREQ(buffer, "");
    strcpy(buffer, "seed");
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), buffer, static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(aDirectory_BuildPath(nullptr, 32, "a", static_cast<const char*>(nullptr)), aErrParam);
    buffer[0] = 'z';
    // A zero size is refused before anything is written; the 'z' placed in the buffer checks that.
    EXPECT_EQ(aDirectory_BuildPath(buffer, 0, "a", static_cast<const char*>(nullptr)), aErrParam);
    EXPECT_EQ(buffer[0], 'z') << "a zero-sized destination is never written";

    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "dir", "entry"), aErrNone);
    EXPECT_STREQ(buffer, "dir/entry");
    EXPECT_STREQ(aDIR_PATH_SEP, "/");
}

// Collects every path below root, relative to it. Tests compare the sets taken before and after a
// call to learn exactly what the call created.
std::set<std::string> entriesBelow(const std::string& root)
{
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.insert(fs::relative(entry.path(), root).string());
    return found;
}

TEST(DirectoryEnsure, CreatesEveryMissingLevel)
{
    ScratchDir scratch;
    struct Case {
        const char* path;  // relative to the scratch directory
        std::set<std::string> created;
    };
    // The rows share one scratch directory and run in order, so the second row relies on the
    // first. Repeated and trailing slashes create no extra levels, and an existing path succeeds
    // without creating anything.
    const Case cases[] = {
        {"x/y/z", {"x", "x/y", "x/y/z"}},
        {"x/y/z/w", {"x/y/z/w"}},  // x/y/z exists from the case before
        {"p//q///r/", {"p", "p/q", "p/q/r"}},
        {"x", {}},
    };
    // Changes into the scratch directory so the relative paths in the rows resolve there; the
    // guard restores the old working directory.
    ScopedCwd cwd(scratch.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto before = entriesBelow(".");
        EXPECT_EQ(aDirectory_Ensure(c.path, 0755), aErrNone);
        EXPECT_TRUE(aDirectory_Exists(c.path));
        auto after = entriesBelow(".");
        std::set<std::string> created;
        for (const auto& e : after)
            if (!before.count(e))
                created.insert(e);
        EXPECT_EQ(created, c.created);
    }
}

TEST(DirectoryEnsure, AbsolutePathAndMode)
{
    ScratchDir scratch;
    std::string deep = scratch / "a/b/c";
    ASSERT_EQ(aDirectory_Ensure(deep.c_str(), 0700), aErrNone);
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        struct stat st;
        ASSERT_EQ(stat((scratch / level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        // Masking with 0777 keeps only the permission bits, and every created level, not just the
        // last, must carry the mode passed in.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }
}

TEST(DirectoryEnsure, RegularFileInTheWayIsRefused)
{
    ScratchDir scratch;
    std::string file = scratch.write("file", "data");
    // A regular file anywhere on the path, or as the path itself, gives aErrPermission, and the
    // file is left as a file.
    EXPECT_EQ(aDirectory_Ensure((file + "/sub").c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure((file + "/sub/deeper").c_str(), 0755), aErrPermission);
    // The path itself being a file is no directory either.
    EXPECT_EQ(aDirectory_Ensure(file.c_str(), 0755), aErrPermission);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
}

// Listed is ordered by name alone, so entries with the same name collapse in a set. Equality also
// compares size and the directory flag, and that is what the set comparisons check.
struct Listed {
    std::string name;
    uint32_t size;
    int32_t directory;
    bool operator<(const Listed& o) const { return name < o.name; }
    bool operator==(const Listed& o) const
    {
        return name == o.name && size == o.size && directory == o.directory;
    }
};

// root is the listed directory, used to strip the prefix from reported paths. stopAfter stays -1
// unless a test sets it; since calls only counts upward from 1, -1 never matches and listing runs
// to the end.
struct Collector {
    explicit Collector(std::string r) : root(std::move(r)) {}
    std::string root;
    std::set<Listed> seen;
    int calls = 0;
    int stopAfter = -1;
};

// The callback given to aDirectory_List. It checks that each reported path starts with root plus
// "/", records the rest as the name, and returns false on call number stopAfter, which ends the
// listing.
bool collect(const aDirectoryListData* data, void* ref)
{
    auto* c = static_cast<Collector*>(ref);
    ++c->calls;
    std::string path = data->path;
    EXPECT_EQ(path.rfind(c->root + "/", 0), 0u) << path;
    std::string name = path.substr(c->root.size() + 1);
    // Directory sizes vary by file system; only regular files' sizes are compared.
    c->seen.insert({name, data->directory ? 0u : data->size, data->directory});
    return c->calls != c->stopAfter;
}

TEST(DirectoryList, EmptyDirectoryGivesDotAndDotDot)
{
    ScratchDir scratch;
    Collector c(scratch.path());
    EXPECT_EQ(aDirectory_List(scratch.path().c_str(), collect, &c), aErrNone);
    // "." and ".." are reported as directories, so even an empty directory produces two callbacks.
    EXPECT_EQ(c.calls, 2);
    EXPECT_EQ(c.seen, (std::set<Listed>{{".", 0, 1}, {"..", 0, 1}}));
}

TEST(DirectoryList, ReportsFilesAndDirectories)
{
    ScratchDir scratch;
    scratch.write("five", "12345");
    scratch.write("empty", "");
    fs::create_directory(scratch / "sub");
    Collector c(scratch.path());
    EXPECT_EQ(aDirectory_List(scratch.path().c_str(), collect, &c), aErrNone);
    EXPECT_EQ(c.seen, (std::set<Listed>{{".", 0, 1}, {"..", 0, 1}, {"five", 5, 0}, {"empty", 0, 0}, {"sub", 0, 1}}));
}

TEST(DirectoryList, CallbackFalseStopsWithSuccess)
{
    ScratchDir scratch;
    scratch.write("f", "x");
    Collector c(scratch.path());
    // The directory has three entries, but the first callback returns false. List must still
    // return aErrNone and make no further call.
    c.stopAfter = 1;
    EXPECT_EQ(aDirectory_List(scratch.path().c_str(), collect, &c), aErrNone);
    EXPECT_EQ(c.calls, 1);
}

TEST(DirectoryList, MissingDirectoryIsNotFound)
{
    ScratchDir scratch;
    Collector c(scratch.path());
    EXPECT_EQ(aDirectory_List((scratch / "missing").c_str(), collect, &c), aErrNotFound);
    // A path naming a regular file is reported as aErrNotFound, the same as a missing path, and
    // neither case invokes the callback.
    EXPECT_EQ(aDirectory_List(scratch.write("file", "").c_str(), collect, &c), aErrNotFound);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(aDirectory_List(scratch.path().c_str(), nullptr, nullptr), aErrParam);
}

TEST(DirectoryDelete, OnlyEmptyDirectories)
{
    ScratchDir scratch;
    fs::create_directories(scratch / "full/inner");
    fs::create_directory(scratch / "empty");
    // A non-empty directory and a directory that is already gone both give aErrUnknown.
    EXPECT_EQ(aDirectory_Delete((scratch / "full").c_str()), aErrUnknown);
    EXPECT_EQ(aDirectory_Delete((scratch / "empty").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(scratch / "empty"));
    EXPECT_EQ(aDirectory_Delete((scratch / "empty").c_str()), aErrUnknown);
}

TEST(DirectoryDeleteTree, RemovesEverythingBelow)
{
    ScratchDir scratch;
    fs::create_directories(scratch / "tree/a/b/c");
    fs::create_directories(scratch / "tree/empty");
    scratch.write("tree/top", "1");
    scratch.write("tree/a/mid", "22");
    scratch.write("tree/a/b/c/leaf", "333");
    EXPECT_EQ(aDirectory_DeleteTree((scratch / "tree").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(scratch / "tree"));
    // Once the tree is gone, a second DeleteTree on it reports aErrNotFound.
    EXPECT_EQ(aDirectory_DeleteTree((scratch / "tree").c_str()), aErrNotFound);
}

TEST(DirectoryDeleteTree, LinksAreRemovedNotFollowed)
{
    ScratchDir scratch;
    fs::create_directories(scratch / "outside/keep");
    std::string kept = scratch.write("outside/keep/precious", "data");
    fs::create_directory(scratch / "tree");
    fs::create_directory_symlink(scratch / "outside", scratch / "tree/link");
    fs::create_symlink(kept, scratch / "tree/filelink");
    // Both symlinks inside the tree must be removed as links. The directory and the file they
    // point to outside the tree survive.
    EXPECT_EQ(aDirectory_DeleteTree((scratch / "tree").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(scratch / "tree"));
    EXPECT_TRUE(fs::is_regular_file(kept));
}

TEST(DirectoryPaths, WorkingDirectoryAndExecutable)
{
    ScratchDir scratch;
    ScopedCwd cwd(scratch.path());
    char buffer[4096];
    ASSERT_EQ(aDirectory_CWD(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(fs::path(buffer), fs::current_path());
    char tiny[2];
    // A 2-byte buffer cannot hold the working directory, and CWD refuses it instead of truncating.
    EXPECT_EQ(aDirectory_CWD(tiny, sizeof(tiny)), aErrParam);
    EXPECT_EQ(aDirectory_CWD(nullptr, 10), aErrParam);

    std::string self = fs::read_symlink("/proc/self/exe").string();
    ASSERT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(std::string(buffer), self);
    char cut[5];
    // ExecutableFilePath truncates instead: a 5-byte buffer gets the first four characters of the
    // /proc/self/exe target and still returns aErrNone.
    ASSERT_EQ(aDirectory_ExecutableFilePath(cut, sizeof(cut)), aErrNone);
    EXPECT_EQ(std::string(cut), self.substr(0, 4));
    EXPECT_EQ(aDirectory_ExecutableFilePath(nullptr, 0), aErrParam);
}

// Restores one environment variable when it goes.
class ScopedEnv {
public:
    // Records the variable's value at construction, or its absence. name_ points at the caller's
    // string, so that string must outlive the guard.
    explicit ScopedEnv(const char* name) : name_(name)
    {
        if (const char* v = getenv(name))
            old_ = v;
    }
    // Puts the recorded value back, or unsets the variable if it was absent, so a test's setenv
    // does not leak into later tests.
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The password entry's directory is returned even though HOME points elsewhere. The test is
// skipped when the user has no entry.
TEST(HomeDirectory, PasswordEntryWinsOverHome)
{
    const passwd* pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir)
        GTEST_SKIP() << "no password entry for this user";
    std::string expected = pw->pw_dir;
    ScopedEnv env("HOME");
    setenv("HOME", "/nowhere/else", 1);
    char buffer[2048];
    ASSERT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(std::string(buffer), expected);

    // Too small: nothing half-copied, still terminated.
    std::vector<char> small(expected.size(), 'x');
    // A buffer exactly as long as the path has no room for the terminator. The call gives
    // aErrOverrun and leaves an empty string, not a partial copy.
    EXPECT_EQ(aDirectory_GetHomeDirectory(small.data(), small.size()), aErrOverrun);
    EXPECT_EQ(small[0], '\0');
    std::vector<char> exact(expected.size() + 1, 'x');
    EXPECT_EQ(aDirectory_GetHomeDirectory(exact.data(), exact.size()), aErrNone);
    EXPECT_EQ(std::string(exact.data()), expected);
    EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 16), aErrParam);
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, 0), aErrParam);
}

// Outcome of one lookup in a child running under a user id without a password
// entry: 0 when it matched the expectation, else a code saying what differed.
int lookupWithoutPasswordEntry(uid_t uid, const char* home, aErr expectedResult, const char* expectedText)
{
    // Runs only in the forked child, so the setuid and HOME changes never reach the test process.
    // The exit codes 10 to 13 identify which step failed.
    if (setuid(uid) != 0)
        return 10;
    if (home)
        setenv("HOME", home, 1);
    else
        unsetenv("HOME");
    char buffer[64];
    // The 'x' fill lets memchr prove that the call wrote a terminator, even when it leaves the
    // buffer empty.
    memset(buffer, 'x', sizeof(buffer));
    if (aDirectory_GetHomeDirectory(buffer, sizeof(buffer)) != expectedResult)
        return 11;
    if (memchr(buffer, '\0', sizeof(buffer)) == nullptr)
        return 12;
    return strcmp(buffer, expectedText) == 0 ? 0 : 13;
}

TEST(HomeDirectory, FallsBackToHomeThenToNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child under a user id without a password entry";
    // Searches upward from 54321 for the first user id with no password entry, so the lookup has
    // to fall back to HOME.
    uid_t uid = 54321;
    while (getpwuid(uid))
        ++uid;
    struct Case {
        const char* home;  // null: unset
        aErr result;
        const char* text;
    };
    // Without a password entry, a set HOME is used. An empty or unset HOME gives aErrNotFound and
    // an empty string.
    const Case cases[] = {
        {"/srv/home/op", aErrNone, "/srv/home/op"},
        {"", aErrNotFound, ""},
        {nullptr, aErrNotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        // Flushes stdio before fork so buffered output is not written twice, once by the child as
        // well.
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(lookupWithoutPasswordEntry(uid, c.home, c.result, c.text));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
