// The store root, device directories, searches, build lists and item files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "Log.h"
#include "UpdaterStore.h"
#include "bird_store_fixtures.h"
#include "platform_scratch.h"

namespace {

namespace fs = std::filesystem;

// Runs the action and returns the message of any std::runtime_error it throws, so tests can
// compare exact texts; other exception types are not caught and pass on to the test. The marker
// string returned when nothing is thrown makes a failed EXPECT_EQ show what happened.
std::string ThrownBy(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(UpdaterStoreRoot, EnsuresTheRootDirectory)
{
    ScratchDir dir;
    // Several levels below the scratch directory are missing, so the constructor is expected to
    // create the whole chain and not only the last directory.
    std::string root = dir / "home/.halvorn/updater";
    {
        TraceCapture trace(DEBUG_Updater);
        UpdaterStore store(root);
        EXPECT_EQ(store.BasePath(), root);
        EXPECT_TRUE(fs::is_directory(root));
        // Masking with perms::all keeps only the nine permission bits, so setuid, setgid or sticky
        // bits on the new directory do not affect the check; the expected set is rwx for the owner
        // and r-x for group and others.
        EXPECT_EQ(fs::status(root).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
        EXPECT_EQ(trace.Text(), "UpdaterStore: Created directory [" + root + "].\n");
    }
    // This capture starts after the first store's scope has closed, so it sees only the second
    // constructor, which is expected to report the existing root instead of creating it.
    TraceCapture trace(DEBUG_Updater);
    UpdaterStore again(root);
    EXPECT_EQ(trace.Text(), "UpdaterStore: [" + root + "] already exists.\n");
}

TEST(UpdaterStoreRoot, RefusesFilesInTheWay)
{
    ScratchDir dir;
    std::string file = dir.write("plain", "x");
    // The store is built inside the lambda so the constructor's exception is thrown within
    // ThrownBy.
    EXPECT_EQ(ThrownBy([&] { UpdaterStore store(file); }), "UpdaterStore: " + file + " exists and is a file");
    std::string below = file + "/updater";
    // A path under a regular file cannot be created; the expected message carries the error number
    // and reason text exactly as the store formats them.
    EXPECT_EQ(ThrownBy([&] { UpdaterStore store(below); }),
              "UpdaterStore: Could not create directory " + below + " error 12: " + file + " is not a directory");

    UpdaterStore store(dir / "root");
    std::string device = dir.write("root/40F5849A", "not a directory");
    // A numeric serial is turned into a directory name of eight uppercase hex digits, so
    // 0x40F5849A names "40F5849A", and a plain file already holding that name makes AddDevice
    // throw.
    EXPECT_EQ(ThrownBy([&] { store.AddDevice(0x40F5849A); }),
              "UpdaterStore: " + device + " exists and is a file");
    // The string overload refuses an empty name, the two dot entries and any name with a slash,
    // each with the same message form.
    for (const char* name : {"", ".", "..", "a/b"})
        EXPECT_EQ(ThrownBy([&] { store.AddDevice(std::string(name)); }),
                  "UpdaterStore: invalid device name [" + std::string(name) + "]");
}

TEST(UpdaterStoreDevice, AddDeviceMakesTheDirectoryAndItsAttributeFile)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    // AddDevice returns an item whose basePath is the store root and whose name is the device
    // directory, and it writes a .settings file with creation and update time lines.
    UpdaterStoreItem item = store.AddDevice(0x40F5849A);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.basePath, dir / "root");
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(fs::is_directory(dir / "root/40F5849A"));
    EXPECT_TRUE(std::regex_match(ReadText(dir / "root/40F5849A/.settings"),
                                 std::regex("CREATED_TIME=[^\n]+\nUPDATED_TIME=[^\n]+\n")));
    EXPECT_NE(item.attributes[KeyValueStore::KEY_CREATED_TIME], nullptr);

    // A second time keeps the directory and its attributes.
    dir.write("root/40F5849A/.settings", "LATEST_DOWNLOAD=120.bird\n");
    // The second call uses the string overload and finds the directory already there: it loads the
    // existing .settings and leaves that file byte for byte as it was.
    UpdaterStoreItem again = store.AddDevice("40F5849A");
    // GetInt reads the leading digits of the stored text, so "120.bird" gives 120.
    EXPECT_EQ(again.attributes.GetInt("LATEST_DOWNLOAD", 0), 120);
    EXPECT_EQ(ReadText(dir / "root/40F5849A/.settings"), "LATEST_DOWNLOAD=120.bird\n");

    // A default-built item is not valid, has no kind and carries no attributes.
    UpdaterStoreItem none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.kind, STORE_ITEM_NONE);
    EXPECT_TRUE(none.attributes.Entries().empty());
}

TEST(UpdaterStoreDevice, FindDeviceFillsTheItemOnlyWhenFound)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem item("keep-base", "keep-name", STORE_ITEM_FILE);
    item.attributes.Clear();
    TraceCapture trace(DEBUG_Updater);
    // When nothing is found, FindDevice returns false and leaves every field of the caller's item
    // as it was.
    EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
    EXPECT_EQ(item.basePath, "keep-base");
    EXPECT_EQ(item.name, "keep-name");
    EXPECT_EQ(item.kind, STORE_ITEM_FILE);
    EXPECT_NE(trace.Text().find("UpdaterStore: FindDevice Not Found 40F5849A.\n"), std::string::npos);

    // The device directory and its attribute file are made directly, without AddDevice, so
    // FindDevice must load whatever .settings it finds.
    fs::create_directories(dir / "root/40F5849A");
    dir.write("root/40F5849A/.settings", "LATEST_TRANSFER=/tmp/x.bird\n");
    EXPECT_TRUE(store.FindDevice(0x40F5849A, &item));
    // The out pointer is optional; the call only reports whether the device exists.
    EXPECT_TRUE(store.FindDevice(0x40F5849A));
    EXPECT_EQ(item.basePath, dir / "root");
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    EXPECT_STREQ(item.attributes["LATEST_TRANSFER"], "/tmp/x.bird");
    // The key is present but its text does not start with digits, so GetInt returns 0 and not the
    // default of 5.
    EXPECT_EQ(item.attributes.GetInt("LATEST_TRANSFER", 5), 0);
    std::string text = trace.Text();
    // The trace text is streamed after the assertion so a failed match prints everything that was
    // logged.
    EXPECT_NE(text.find("_find_item([" + (dir / "root/40F5849A") + "], 1, "), std::string::npos) << text;
    EXPECT_NE(text.find(") searching for 40F5849A\n"), std::string::npos);
    EXPECT_NE(text.find("UpdaterStore: FindDevice Found 40F5849A.\n"), std::string::npos);
}

TEST(UpdaterStoreDevice, SearchMatchesPartOfTheEntryNameAndPrefersExact)
{
    ScratchDir dir;
    // The serial number in the root's own path must not make every entry match.
    std::string root = dir / "40F5849A-home/updater";
    UpdaterStore store(root);
    fs::create_directories(root + "/11111111");
    // The only entry, "11111111", does not contain the serial, so the serial in the root path
    // alone gives no match.
    EXPECT_FALSE(store.FindDevice(0x40F5849A));

    fs::create_directories(root + "/40F5849A.old");
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
    // With no exact entry, an entry whose name merely contains the serial is accepted.
    EXPECT_EQ(item.name, "40F5849A.old");

    fs::create_directories(root + "/x40F5849A");
    fs::create_directories(root + "/40F5849A");
    // Of three entries containing the serial, the one whose name equals it is chosen, whatever
    // order the directory lists them in.
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
    EXPECT_EQ(item.name, "40F5849A");

}

TEST(UpdaterStoreDevice, OnlyRealDirectoriesAreDevices)
{
    ScratchDir dir;
    std::string root = dir / "root";
    UpdaterStore store(root);
    // A file whose name holds the serial number, and a link to a directory.
    dir.write("root/README-40F5849A.txt", "notes");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", root + "/40F5849A");
    UpdaterStoreItem item;
    // Neither the text file whose name holds the serial nor the link to a directory counts as a
    // device, and the failed search leaves the item invalid.
    EXPECT_FALSE(store.FindDevice(0x40F5849A, &item));
    EXPECT_FALSE(item.IsValid());

    // The link is refused, and nothing is made through it.
    try {
        store.AddDevice(0x40F5849A);
        ADD_FAILURE() << "a device directory that is a link was used";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + root + "/40F5849A is a symbolic link, not a device directory");
    }
    // The target of the link stays empty, so AddDevice wrote no .settings through the link before
    // refusing it.
    EXPECT_TRUE(DirectoryNames(dir / "elsewhere").empty());

    // Removing a symlink removes only the link; the directory it pointed to remains.
    fs::remove(root + "/40F5849A");
    fs::create_directories(root + "/40F5849A");
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &item));
    EXPECT_EQ(item.name, "40F5849A");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
}

TEST(UpdaterStoreBuilds, ListsEveryEntryButHiddenOnes)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    ASSERT_EQ(device.WriteFile("100.bird", "b", 1), aErrNone);
    ASSERT_EQ(device.WriteFile("notes.txt", "n", 1), aErrNone);
    dir.write("root/40F5849A/.100.bird.tmp1.1", "stray");

    std::vector<UpdaterStoreItem> items;
    items.emplace_back();  // appended to, never cleared
    TraceCapture trace(DEBUG_Updater);
    // FindLocalBuilds appends one file item per non-hidden entry, so the placeholder plus two
    // files gives three; the dot-named .settings and temporary file are skipped.
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
    ASSERT_EQ(items.size(), 3u);
    // The placeholder is dropped and the rest sorted by name, since the listing order is not part
    // of the contract being checked.
    items.erase(items.begin());
    std::sort(items.begin(), items.end(),
              [](const UpdaterStoreItem& a, const UpdaterStoreItem& b) { return a.name < b.name; });
    EXPECT_EQ(items[0].name, "100.bird");
    EXPECT_EQ(items[1].name, "notes.txt");
    for (const UpdaterStoreItem& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.basePath, dir / "root/40F5849A");
        EXPECT_EQ(item.kind, STORE_ITEM_FILE);
        // A file has no attribute file, and a listing makes none.
        EXPECT_TRUE(item.attributes.Entries().empty());
    }
    EXPECT_NE(trace.Text().find("_find_items([" + (dir / "root/40F5849A/100.bird") + "], 0, 1)\n"),
              std::string::npos);
    // The directory holds exactly what was there before, so listing builds created no attribute
    // files for them.
    EXPECT_EQ(DirectoryNames(dir / "root/40F5849A"),
              (std::vector<std::string>{".100.bird.tmp1.1", ".settings", "100.bird", "notes.txt"}));

    std::vector<UpdaterStoreItem> none;
    // An unknown device is not an error: the call returns true and appends nothing.
    EXPECT_TRUE(store.FindLocalBuilds(0x12345678, none));
    EXPECT_TRUE(none.empty());
}

TEST(UpdaterStoreBuilds, ListsPlainFilesOnlyAndWritesNothing)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    // This device directory is made by hand, so it has no .settings unless the listing were to
    // create one.
    std::string device = dir / "root/40F5849A";
    fs::create_directories(device + "/old");
    fs::create_directories(dir / "elsewhere");
    dir.write("root/40F5849A/100.bird", "b");
    dir.write("elsewhere/200.bird", "b");
    fs::create_symlink(dir / "elsewhere/200.bird", device + "/200.bird");  // a link to a plain file counts
    fs::create_symlink(dir / "nowhere", device + "/300.bird");             // a dangling one does not
    ASSERT_EQ(mkfifo((device + "/pipe.bird").c_str(), 0644), 0);             // opening it would block

    std::vector<UpdaterStoreItem> items;
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849A, items));
    std::vector<std::string> names;
    for (const UpdaterStoreItem& item : items)
        names.push_back(item.name);
    std::sort(names.begin(), names.end());
    // Only the regular file and the link to a regular file are listed; the subdirectory, the
    // dangling link and the FIFO are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"100.bird", "200.bird"}));
    // Not even the device's own attribute file was made.
    EXPECT_EQ(DirectoryNames(device), (std::vector<std::string>{"100.bird", "200.bird", "300.bird", "old", "pipe.bird"}));
    EXPECT_TRUE(DirectoryNames(device + "/old").empty());
}

TEST(UpdaterStoreItemFiles, WriteFileReplacesWhole)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    // Serial 7 is zero-padded to eight hex digits, giving the directory "00000007".
    UpdaterStoreItem device = store.AddDevice(7);
    std::string path = dir / "root/00000007/120.bird";
    EXPECT_EQ(device.WriteFile("120.bird", "a longer first content", 22), aErrNone);
    EXPECT_EQ(device.WriteFile("120.bird", "short", 5), aErrNone);
    // The second, shorter write leaves no tail of the first: the file holds "short" and nothing
    // more.
    EXPECT_EQ(ReadText(path), "short");
    EXPECT_EQ(device.WriteFile("empty", "", 0), aErrNone);
    EXPECT_EQ(ReadText(dir / "root/00000007/empty"), "");

    // Null data is refused with aErrNotFound even though the length is non-zero.
    EXPECT_EQ(device.WriteFile("120.bird", nullptr, 5), aErrNotFound);
    for (const char* name : {"", ".", "..", "../escape", "sub/file"})
        EXPECT_EQ(device.WriteFile(name, "x", 1), aErrNotFound) << name;
    // The "../escape" name was refused, so nothing appeared beside the device directory.
    EXPECT_FALSE(fs::exists(dir / "root/escape"));
    fs::create_directories(dir / "root/00000007/adir");
    EXPECT_EQ(device.WriteFile("adir", "x", 1), aErrNotFound);
    // This item points at a directory that does not exist, so writing into it fails as well.
    UpdaterStoreItem gone(dir / "root", "missing", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("1.bird", "x", 1), aErrNotFound);
    EXPECT_EQ(ReadText(path), "short");
    // After all the refused writes, the directory still holds only what the successful ones made,
    // with no stray temporary files.
    EXPECT_EQ(DirectoryNames(dir / "root/00000007"),
              (std::vector<std::string>{".settings", "120.bird", "adir", "empty"}));
}

TEST(UpdaterStoreItemFiles, ReadBirdFileChecksTheHeaderFirst)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device = store.AddDevice(0x40F5849A);
    std::vector<uint8_t> bird = BirdWriter_Make(SampleBirdContent());
    ASSERT_EQ(device.WriteFile("120.bird", bird.data(), bird.size()), aErrNone);
    BirdFile file = device.ReadBirdFile("120.bird");
    // The version and block count come from the sample content written by BirdWriter_Make, read
    // back through the header and body.
    EXPECT_EQ(file.GetVersion(), "2.11.3");
    EXPECT_EQ(file.BlockCount(), 4u);

    std::string base = dir / "root/40F5849A/";
    // The first four bytes here are uppercase, and the file is refused at the header check with
    // the "Invalid bird" prefix.
    ASSERT_EQ(device.WriteFile("bad.bird", "BIRD\x01\x01", 6), aErrNone);
    // The length 16 is 4 header letters plus 2 bytes plus the 10 characters of " no stream"; this
    // file passes the header check and fails later, when its data is unpacked, with the "Failed to
    // load bird data" prefix.
    ASSERT_EQ(device.WriteFile("body.bird", "bird\x01\x01 no stream", 16), aErrNone);
    EXPECT_EQ(ThrownBy([&] { device.ReadBirdFile("bad.bird"); }), "Invalid bird " + base + "bad.bird: is not a BIRD file");
    // A missing file is reported with the system's reason text after the full path.
    EXPECT_EQ(ThrownBy([&] { device.ReadBirdFile("none.bird"); }),
              "Invalid bird " + base + "none.bird: No such file or directory");
    EXPECT_EQ(ThrownBy([&] { device.ReadBirdFile("body.bird"); }),
              "Failed to load bird data: " + base + "body.bird: is damaged: its firmware data cannot be unpacked "
              "(zlib error -3)");
}

TEST(UpdaterStoreItemFiles, FileExistsSearchesTheItemsDirectory)
{
    ScratchDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device = store.AddDevice(1);
    ASSERT_EQ(device.WriteFile("100.bird", "x", 1), aErrNone);
    EXPECT_TRUE(device.FileExists("100.bird"));
    // FileExists also accepts part of a name: "100" finds "100.bird", while "200" finds nothing.
    EXPECT_TRUE(device.FileExists("100"));
    EXPECT_FALSE(device.FileExists("200"));
}

// The download flow followed by the update flow's reading, across two store objects.
TEST(UpdaterStoreFlow, DownloadThenReadBack)
{
    ScratchDir dir;
    {
        UpdaterStore store(dir / "root");
        UpdaterStoreItem device;
        // Find-or-add: on a fresh root the search fails and AddDevice creates the directory.
        if (!store.FindDevice(0x40F5849A, &device))
            device = store.AddDevice(0x40F5849A);
        std::vector<uint8_t> bird = BirdWriter_Make(SampleBirdContent());
        ASSERT_EQ(device.WriteFile("120.bird", bird.data(), bird.size()), aErrNone);
        device.attributes.Add("LATEST_DOWNLOAD", "120.bird");
        device.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeText());
        // Saving with a null argument writes the attributes back to the device's own .settings, as
        // the check at the end of the test shows.
        device.attributes.Save(nullptr);
    }
    // A new store object finds the device on disk, so nothing depends on state kept in the first
    // store.
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device;
    ASSERT_TRUE(store.FindDevice(0x40F5849A, &device));
    // The stored "120.bird" is read as 120, and the file name is then rebuilt from that number.
    int build = device.attributes.GetInt("LATEST_DOWNLOAD", 0);
    EXPECT_EQ(build, 120);
    BirdFile file = device.ReadBirdFile(std::to_string(build) + ".bird");
    EXPECT_TRUE(file.ValidateModel("ZT-PM1"));
    // The saved file keeps the creation and update times and lists keys in the order CREATED,
    // LAST, LATEST, UPDATED, which is alphabetical.
    EXPECT_TRUE(std::regex_match(ReadText(dir / "root/40F5849A/.settings"),
                                 std::regex("CREATED_TIME=.*\nLAST_DOWNLOAD_DATE=.*\nLATEST_DOWNLOAD=120.bird\n"
                                            "UPDATED_TIME=.*\n")));
}

}  // namespace
