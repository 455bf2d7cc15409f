// The Updater program with a store that others can write to, or that holds
// odd entries: symbolic links in place of files and device directories, an
// attribute file the user cannot read, a FIFO among the builds, files in the
// store root whose names hold a serial number. Downloads never write through
// a link nor replace what they cannot read; listings never block and write
// nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "bird_store_fixtures.h"
#include "e2e_fixture.h"
#include "update_server_data.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

const std::vector<std::string> kGetLatest = {"-G", "-d", "40F5849A"};

// Every path below dir, with its kind, in a fixed order.
std::vector<std::string> Tree(const std::string& dir)
{
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string kind = entry.is_symlink() ? "link" : entry.is_directory() ? "dir" : "file";
        entries.push_back(entry.path().string().substr(dir.size()) + " " + kind);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// ---------------------------------------------------------------------------
// Symbolic links in the store.

// Another user's files, which links in the store point at.
class StoreLinks : public UpdaterE2E {
protected:
    void SetUp() override
    {
        UpdaterE2E::SetUp();
        fs::create_directories(alice_.path() + "/bench");
        notes_ = alice_.write("notes.txt", "Alice's notes\n");
        profile_ = alice_.write(".profile", "PATH=/home/alice/bin\n");
        fs::create_directories(StorePath());
    }

    ScratchDir alice_;
    std::string notes_;
    std::string profile_;
};

TEST_F(StoreLinks, ALinkInPlaceOfTheBuildsFileIsReplacedNotWrittenThrough)
{
    fs::create_directories(DeviceDir());
    fs::create_symlink(notes_, DeviceDir() + "/1204.bird");
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ReadText(notes_), "Alice's notes\n");
    EXPECT_FALSE(fs::is_symlink(DeviceDir() + "/1204.bird"));
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
}

TEST_F(StoreLinks, ALinkInPlaceOfTheAttributeFileIsReplacedNotWrittenThrough)
{
    fs::create_directories(DeviceDir());
    fs::create_symlink(profile_, DeviceDir() + "/.settings");
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(ReadText(profile_), "PATH=/home/alice/bin\n");
    EXPECT_FALSE(fs::is_symlink(DeviceDir() + "/.settings"));
    std::vector<std::string> lines = FileLines(DeviceDir() + "/.settings");
    ASSERT_EQ(lines.size(), 4u) << "nothing of the link's target is taken over";
    EXPECT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
    EXPECT_EQ(lines[2], "LATEST_DOWNLOAD=1204.bird");
}

TEST_F(StoreLinks, ADeviceDirectoryThatIsALinkIsRefused)
{
    fs::create_directory_symlink(alice_.path() + "/bench", DeviceDir());
    ProcessResult r = Run(kGetLatest);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Could not create directory for storing BIRD file\nUpdaterStore: " + DeviceDir() +
                         " is a symbolic link, not a device directory\n");
    EXPECT_EQ(NewRequests(), std::vector<std::string>{kPing});
    EXPECT_TRUE(DirectoryNames(alice_.path() + "/bench").empty());
    EXPECT_TRUE(fs::is_symlink(DeviceDir()));
}

// ---------------------------------------------------------------------------
// An attribute file that exists but cannot be read, as a user who is not
// root (as root, every file can be read: the run drops to "nobody").

TEST_F(UpdaterE2E, AnAttributeFileThatCannotBeReadIsKeptAndTheDownloadRefused)
{
    const unsigned nobody = 65534;
    ScratchDir shared;
    const std::string root = shared.path() + "/lab";
    const std::string device = root + "/updater/40F5849A";
    fs::create_directories(device);
    const std::string settings = "CREATED_TIME=Mon Jan  1 00:00:00 2024\nOWNER=lab-7\n";
    UpdateServerData::WriteTextFile(device + "/.settings", settings);
    ASSERT_EQ(chmod((device + "/.settings").c_str(), 0200), 0);

    ProcessResult r;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root without /usr/bin/setpriv: cannot drop to an ordinary user";
        ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
        for (const std::string& path : {root, root + "/updater", device, device + "/.settings"})
            ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0) << path;
        r = RunAsUser(nobody, kGetLatest, root);
        if (r.err.find("Permission denied") != std::string::npos || r.exit_status == 126 || r.exit_status == 127)
            GTEST_SKIP() << "the program cannot be run as nobody here: " << r.err;
    } else {
        r = Run(kGetLatest, root);
    }
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Could not read the attribute file " + device + "/.settings\n");
    EXPECT_EQ(NewRequests(), std::vector<std::string>{kPing});
    ASSERT_EQ(chmod((device + "/.settings").c_str(), 0600), 0);
    EXPECT_EQ(ReadText(device + "/.settings"), settings);
    EXPECT_EQ(DirectoryNames(device), std::vector<std::string>{".settings"});
}

// ---------------------------------------------------------------------------
// Entries that are not what their place suggests.

TEST_F(UpdaterE2E, ListingSkipsAFifoAndWhatIsNotAPlainFileAndWritesNothing)
{
    fs::create_directories(DeviceDir() + "/old");
    WriteBytes(DeviceDir() + "/1204.bird", bird1204_);
    ASSERT_EQ(mkfifo((DeviceDir() + "/1300.bird").c_str(), 0644), 0);
    const std::vector<std::string> before = Tree(StorePath());

    ProcessResult r = Run({"-L", "-d", kSerialText});
    EXPECT_FALSE(r.timed_out) << "a FIFO must not be opened";
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kVersionLine) + "Build List for device [40F5849A]:\n\n" +
                         "Build          \tVersion        \n1204           \t1.10.2         \n");
    EXPECT_EQ(Tree(StorePath()), before) << "a listing writes nothing, not even attribute files";
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(UpdaterE2E, AFileWhoseNameHoldsTheSerialNumberIsNotTheDevice)
{
    UpdateServerData::WriteTextFile(StorePath() + "/README-40F5849A.txt", "lab notes\n");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ProcessResult r = Run(kGetLatest);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(ReadText(StorePath() + "/README-40F5849A.txt"), "lab notes\n");
    EXPECT_EQ(FileBytes(DeviceDir() + "/1204.bird"), bird1204_);
    EXPECT_EQ(DirectoryNames(StorePath()), (std::vector<std::string>{"40F5849A", "README-40F5849A.txt"}));
}

} // namespace
} // namespace e2e
