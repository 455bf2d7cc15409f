// Store files are replaced as a whole: a kill or a failed write in the middle
// leaves the previous file, never a truncated one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "AtomicWrite.h"
#include "KeyValueStore.h"
#include "UpdaterStore.h"
#include "bird_store_fixtures.h"
#include "platform_scratch.h"

namespace {

// Scratch directories in memory when /dev/shm is there, so flushing to disk
// costs nothing and the writer spends its time writing.
class MemoryTemp {
public:
    MemoryTemp()
    {
        if (const char* tmp = getenv("TMPDIR"))
            saved_ = tmp;
        if (std::filesystem::is_directory("/dev/shm"))
            setenv("TMPDIR", "/dev/shm", 1);
    }
    ~MemoryTemp()
    {
        if (saved_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", saved_.c_str(), 1);
    }

private:
    std::string saved_;
};

// A child rewrites a build file over and over; it is stopped at many
// moments, and killed at the end, and each time the file must be whole.
TEST(AtomicWrite, StoppedOrKilledWriterLeavesOldOrNewWhole)
{
    MemoryTemp memory;
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    const size_t oldSize = 16 << 10, newSize = 256 << 10;
    std::string old(oldSize, 'O');
    ASSERT_EQ(device.WriteFile("120.bird", old.data(), old.size()), aErrNone);
    std::string path = dir / "root/40F5849A/120.bird";
    const std::string fresh(newSize, 'N');

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;)
            device.WriteFile("120.bird", fresh.data(), fresh.size());
    }
    auto whole = [&] {
        std::string text = ReadText(path);
        return text == old || text == fresh;
    };
    int status = 0;
    for (int sample = 0; sample < 200; sample++) {
        usleep(static_cast<useconds_t>(sample * 37 % 1000));
        kill(child, SIGSTOP);
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        EXPECT_TRUE(whole()) << "sample " << sample;
        kill(child, SIGCONT);
    }
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(whole());
}

// In a child process: with files limited to 4 KiB, writing 10000 bytes fails
// and both the item's file and its attributes report it.
bool WritesFailUnderSizeLimit(UpdaterStore& store)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string big(10000, 'N');
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    bool ok = device.WriteFile("120.bird", big.data(), big.size()) == aErrIO;
    device.attributes.Add("BIG", big);
    device.attributes.Save(nullptr);
    return ok && device.attributes.Changed();
}

// A write that fails half-way (here: the file size limit) reports the
// failure and keeps the previous file and attributes.
TEST(AtomicWrite, FailedWriteKeepsThePreviousFile)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    std::string old(100, 'O');
    ASSERT_EQ(device.WriteFile("120.bird", old.data(), old.size()), aErrNone);
    std::string settings = dir / "root/40F5849A/.settings";
    std::string oldSettings = ReadText(settings);

    EXPECT_EXIT(_exit(WritesFailUnderSizeLimit(store) ? 0 : 1), testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadText(dir / "root/40F5849A/120.bird"), old);
    EXPECT_EQ(ReadText(settings), oldSettings);
    EXPECT_EQ(DirectoryNames(dir / "root/40F5849A"), (std::vector<std::string>{".settings", "120.bird"}));
}

TEST(AtomicWrite, ReplacesSymbolicLinksWithoutWritingThroughAndSetsTheUsualMode)
{
    ScratchDir dir;
    std::string real = dir.write("real", "old");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    std::filesystem::create_symlink(real, dir / "link");
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    mode_t saved = umask(022);
    ASSERT_EQ(WriteFileAtomically(dir / "link", "new", 3), aErrNone);
    ASSERT_EQ(WriteFileAtomically(dir / "dangling", "other", 5), aErrNone);
    umask(saved);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(ReadText(dir / "link"), "new");
    EXPECT_EQ(ReadText(real), "old") << "the link's target is left alone";
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "dangling"));
    EXPECT_EQ(ReadText(dir / "dangling"), "other");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    struct stat linkInfo;
    ASSERT_EQ(stat((dir / "link").c_str(), &linkInfo), 0);
    EXPECT_EQ(linkInfo.st_mode & 0777, 0644u) << "the mode of the link's target is not taken over";

    saved = umask(022);
    EXPECT_EQ(WriteFileAtomically(dir / "fresh", "x", 1), aErrNone);
    umask(saved);
    struct stat info;
    ASSERT_EQ(stat((dir / "fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(AtomicWrite, ReportsWhatCannotBeCreated)
{
    ScratchDir dir;
    int error = 0;
    EXPECT_EQ(WriteFileAtomically(dir / "missing/file", "x", 1, &error), aErrNotFound);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(WriteFileAtomically(dir.path(), "x", 1, &error), aErrNotFound);
    EXPECT_EQ(error, EISDIR);
    EXPECT_EQ(WriteFileAtomically("", "x", 1), aErrNotFound);
    EXPECT_EQ(WriteFileAtomically(dir / "f", nullptr, 1), aErrNotFound);
    EXPECT_TRUE(DirectoryNames(dir.path()).empty());
}

// Files written piece by piece: the target keeps its old bytes until the
// commit, the temporary file can be read back before it, and one abandoned
// (or never committed) leaves nothing behind.
TEST(AtomicFile, PiecesReplaceTheTargetOnlyAtTheCommit)
{
    ScratchDir dir;
    const std::string target = dir.write("build.bird", "old bytes");
    {
        AtomicFile file;
        ASSERT_EQ(file.Open(target), aErrNone);
        ASSERT_EQ(file.Write("new ", 4), aErrNone);
        ASSERT_EQ(file.Write("bytes!", 6), aErrNone);
        EXPECT_EQ(file.Size(), 10u);
        EXPECT_EQ(ReadText(target), "old bytes");
        EXPECT_EQ(ReadText(file.TemporaryPath()), "new bytes!");
        EXPECT_EQ(DirectoryNames(dir.path()).size(), 2u);
        ASSERT_EQ(file.Commit(), aErrNone);
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(ReadText(target), "new bytes!");
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"build.bird"});

    for (bool abandon : {true, false}) {
        SCOPED_TRACE(abandon ? "abandoned" : "destroyed");
        AtomicFile file;
        ASSERT_EQ(file.Open(target), aErrNone);
        ASSERT_EQ(file.Write("half", 4), aErrNone);
        if (abandon) {
            file.Abandon();
            EXPECT_NE(file.Write("more", 4), aErrNone) << "nothing is open any more";
            EXPECT_NE(file.Commit(), aErrNone);
        } else {
            AtomicFile moved = std::move(file);  // the temporary file goes with it
            EXPECT_FALSE(file.IsOpen());
            EXPECT_TRUE(moved.IsOpen());
        }
    }
    EXPECT_EQ(ReadText(target), "new bytes!");
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"build.bird"});

    int error = 0;
    AtomicFile missing;
    EXPECT_EQ(missing.Open(dir / "no/such/dir/file", &error), aErrNotFound);
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
