// Attribute files: the lenient reader, typed getters, Save and the time entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "KeyValueStore.h"
#include "Log.h"
#include "bird_store_fixtures.h"
#include "platform_scratch.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Matches the ctime form without its newline: weekday and month abbreviations, a day padded to two
// characters, hh:mm:ss and a four-digit year.
const std::regex kTimeText("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");

// Each case writes its text to a fresh file and checks the parsed map: white space around key and
// value is trimmed, the first '=' splits, comments, lines without '=' and empty keys are skipped,
// and a later duplicate key wins.
TEST(KeyValueStoreRead, LenientLineRules)
{
    // The 3000-byte value must come back whole, while the 70000-byte line in the last case is
    // dropped entirely and the lines around it are kept.
    const std::string longValue(3000, 'v');
    const struct {
        const char* name;
        std::string text;
        Entries want;
    } cases[] = {
        {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        {"white space around key and value",
         "  KEY \t=  value with = and  inner  spaces \t\r\n",
         {{"KEY", "value with = and  inner  spaces"}}},
        {"comment", "# NOTE=1\nA=1\n", {{"A", "1"}}},
        {"indented comment", "   # NOTE=1\n", {}},
        {"short lines", "a\n\n=\nb=\n", {{"b", ""}}},
        {"no equals sign", "just words\nA=1\n", {{"A", "1"}}},
        {"empty key", "  =value\n", {}},
        {"later line wins", "K=1\nK=2\n", {{"K", "2"}}},
        {"last line without newline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"value runs to the end", "PATH=/tmp/x y=z.bird\n", {{"PATH", "/tmp/x y=z.bird"}}},
        {"line longer than the read buffer", "L=" + longValue + "\nZ=1\n", {{"L", longValue}, {"Z", "1"}}},
        {"absurdly long line is skipped", "A=1\nL=" + std::string(70000, 'x') + "\nZ=1\n",
         {{"A", "1"}, {"Z", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string path = dir.write(".settings", c.text);
        KeyValueStore store(path.c_str());
        EXPECT_EQ(store.Entries(), c.want);
        EXPECT_EQ(store.FilePath(), path);
        // Loading alone never marks the store changed.
        EXPECT_FALSE(store.Changed());
        EXPECT_EQ(ReadText(path), c.text);  // reading never rewrites the file
    }
}

TEST(KeyValueStoreRead, LoadKeepsEntriesNoLineReplaces)
{
    ScratchDir dir;
    std::string path = dir.write("a", "B=file\nC=3\n");
    KeyValueStore store;
    store.Add("A", "memory");
    store.Add("B", "memory");
    // Load merges: A, added only in memory, stays, B is overwritten by the file, and the changed
    // flag set by the two Adds is cleared.
    EXPECT_EQ(store.Load(path.c_str()), aErrNone);
    EXPECT_EQ(store.Entries(), (Entries{{"A", "memory"}, {"B", "file"}, {"C", "3"}}));
    EXPECT_FALSE(store.Changed());
}

TEST(KeyValueStoreRead, MissingFileIsCreatedWithBothTimes)
{
    ScratchDir dir;
    std::string path = dir / ".settings";
    TraceCapture trace(DEBUG_Attributes);
    KeyValueStore store;
    // A missing file makes Load return aErrParam and log errno 2, after which it writes a new file
    // holding only the two time entries.
    EXPECT_EQ(store.Load(path.c_str()), aErrParam);  // nothing was open to close
    EXPECT_EQ(trace.Text(), "Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n");

    std::smatch m;
    std::string text = ReadText(path);
    // The created file must hold exactly CREATED_TIME then UPDATED_TIME, each in the ctime form.
    ASSERT_TRUE(std::regex_match(text, m, std::regex("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n")));
    EXPECT_TRUE(std::regex_match(m[1].str(), kTimeText)) << m[1];
    EXPECT_TRUE(std::regex_match(m[2].str(), kTimeText)) << m[2];
    // The in-memory created time is the one written, and writing it did not leave the store
    // changed.
    EXPECT_EQ(store.GetString(KeyValueStore::KEY_CREATED_TIME), m[1].str());
    EXPECT_EQ(store.Entries().size(), 2u);
    EXPECT_FALSE(store.Changed());
}

TEST(KeyValueStoreRead, MissingDirectoryLeavesOnlyTheTimesInMemory)
{
    ScratchDir dir;
    std::string path = dir / "nowhere/.settings";
    TraceCapture trace(DEBUG_Attributes);
    // The directory does not exist, so the write fails with errno 2 logged, yet both times are set
    // in memory and no directory is created.
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.Entries().size(), 2u);
    EXPECT_NE(store[KeyValueStore::KEY_CREATED_TIME], nullptr);
    EXPECT_NE(store[KeyValueStore::KEY_UPDATED_TIME], nullptr);
    EXPECT_NE(trace.Text().find("Attibutes: Error - cannot open attributes file for writting: '" + path +
                                "' (2)\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// Runs the check as an unprivileged user (in a child process when we are root,
// since root may read any file).
void ExpectAsUnprivileged(const std::function<bool()>& check)
{
    if (geteuid() != 0) {
        EXPECT_TRUE(check());
        return;
    }
    // EXPECT_EXIT runs the block in a forked child, so dropping to id 65534 leaves the rest of the
    // tests unaffected; exit code 2 means the ids could not be dropped, 1 that the check failed.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(check() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(KeyValueStoreRead, UnreadableFileIsNotReplaced)
{
    ScratchDir dir;
    std::string path = dir.write(".settings", "KEEP=1\n");
    // Mode 0200 lets the owner write the file but not read it.
    ASSERT_EQ(chmod(path.c_str(), 0200), 0);
    if (geteuid() == 0) {
        // As root the directory and file are handed to id 65534, so the child owns them and could
        // replace the file; the file surviving then shows the store itself declined to.
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ExpectAsUnprivileged([&] {
        KeyValueStore store(path.c_str());
        // An unreadable file yields no entries and sets Unreadable, rather than being treated as
        // missing and given fresh times.
        if (!store.Entries().empty() || !store.Unreadable())
            return false;
        // Nor is it replaced by a later save, with or without the path.
        store.Add("LATEST_DOWNLOAD", "1204.bird");
        store.Save(nullptr);
        store.Save(path.c_str());
        return store.Unreadable();
    });
    // Read permission is restored so the parent can check the bytes are untouched and no temporary
    // file was left.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(ReadText(path), "KEEP=1\n");
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{".settings"});
}

TEST(KeyValueStoreRead, WhatIsNotAPlainFileIsNeitherReadNorFollowed)
{
    ScratchDir dir;
    // A link counts as a missing file: it is replaced by a fresh file, and
    // the file it points at is neither read nor written.
    std::filesystem::create_directories(dir / "alice");
    std::string target = dir.write("alice/profile", "PATH=/home/alice\n");
    std::string link = dir / ".settings";
    std::filesystem::create_symlink(target, link);
    // Constructed from the link, the store does not read the target's PATH and replaces the link
    // with a regular file carrying the time entries.
    KeyValueStore linked(link.c_str());
    EXPECT_FALSE(linked.Unreadable());
    EXPECT_EQ(linked["PATH"], nullptr);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_NE(ReadText(link).find("CREATED_TIME="), std::string::npos);
    EXPECT_EQ(ReadText(target), "PATH=/home/alice\n");

    // Read only: the link stays.
    std::string other = dir / "other.settings";
    std::filesystem::create_symlink(target, other);
    KeyValueStore peek;
    // With false as the second argument the link is not read and is left in place.
    peek.Load(other.c_str(), false);
    EXPECT_TRUE(peek.Entries().empty());
    EXPECT_TRUE(std::filesystem::is_symlink(other));

    // A FIFO would block the open: not opened, and never replaced.
    std::string fifo = dir / "fifo.settings";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    KeyValueStore piped(fifo.c_str());
    EXPECT_TRUE(piped.Unreadable());
    piped.Add("A", "1");
    piped.Save(nullptr);
    struct stat info;
    // lstat examines the FIFO entry itself, which survived the Save unreplaced.
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(KeyValueStoreGet, NumbersFromText)
{
    ScratchDir dir;
    std::string path = dir.write(".settings",
                                 "DL=12345.bird\nPATH=/tmp/x.bird\nNEG=-5\nBIG=99999999999\nHEX=0x1F\n"
                                 "HEXBARE=ff\nHEXMAX=FFFFFFFF\nYES=1\nWORD=yes\nD=2.5\nEMPTY=\n");
    KeyValueStore store(path.c_str());
    // GetInt reads leading digits (12345.bird gives 12345), gives 0 rather than the default when
    // there are none, clamps 99999999999 to INT_MAX, and gives the default only for an empty
    // value.
    EXPECT_EQ(store.GetInt("DL", 7), 12345);
    EXPECT_EQ(store.GetInt("PATH", 7), 0);
    EXPECT_EQ(store.GetInt("NEG", 7), -5);
    EXPECT_EQ(store.GetInt("BIG", 7), INT_MAX);
    EXPECT_EQ(store.GetInt("EMPTY", 7), 7);
    // GetHex takes hex digits with or without 0x, up to the full 32-bit range.
    EXPECT_EQ(store.GetHex("HEX", 7), 0x1Fu);
    EXPECT_EQ(store.GetHex("HEXBARE", 7), 0xFFu);
    EXPECT_EQ(store.GetHex("HEXMAX", 7), 0xFFFFFFFFu);
    EXPECT_EQ(store.GetHex("EMPTY", 7), 7u);
    // GetBOOL reads the value as a number: 1 is true, the word yes is false, and empty gives the
    // default.
    EXPECT_TRUE(store.GetBOOL("YES", false));
    EXPECT_FALSE(store.GetBOOL("WORD", true));
    EXPECT_TRUE(store.GetBOOL("EMPTY", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 2.5);
    EXPECT_DOUBLE_EQ(store.GetDouble("EMPTY", 1.25), 1.25);
}

TEST(KeyValueStoreGet, NumericGettersAddEmptyEntriesThatSaveWrites)
{
    ScratchDir dir;
    std::string path = dir.write(".settings", "A=1\n");
    KeyValueStore store(path.c_str());
    // Each numeric getter on an absent key returns its default and adds the key with an empty
    // value, without marking the store changed.
    EXPECT_EQ(store.GetInt("LATEST_DOWNLOAD", 0), 0);
    EXPECT_EQ(store.GetHex("H", 3), 3u);
    EXPECT_EQ(store.GetBOOL("B", true), true);
    EXPECT_EQ(store.GetDouble("D", 0.5), 0.5);
    EXPECT_STREQ(store["LATEST_DOWNLOAD"], "");
    EXPECT_FALSE(store.Changed());
    // Save still writes these empty entries, sorted by key, and adds no UPDATED_TIME since nothing
    // changed.
    store.Save();
    EXPECT_EQ(ReadText(path), "A=1\nB=\nD=\nH=\nLATEST_DOWNLOAD=\n");

    KeyValueStore again(path.c_str());
    EXPECT_EQ(again.GetInt("LATEST_DOWNLOAD", 9), 9);  // read back, it counts as absent
}

TEST(KeyValueStoreGet, StringAndIndexNeverAdd)
{
    KeyValueStore store;
    store.Add("EMPTY", "");
    // GetString returns the fallback only for an absent key; a present empty value comes back
    // empty.
    EXPECT_EQ(store.GetString("MISSING", "fallback"), "fallback");
    EXPECT_EQ(store.GetString("MISSING"), "");
    EXPECT_EQ(store.GetString("EMPTY", "fallback"), "");
    EXPECT_EQ(store["MISSING"], nullptr);
    EXPECT_EQ(store.Entries().size(), 1u);
}

TEST(KeyValueStoreAdd, FormatsAndTracksChanges)
{
    KeyValueStore store;
    EXPECT_FALSE(store.Changed());
    const struct {
        std::function<bool(KeyValueStore&)> add;
        const char* key;
        const char* text;
    } cases[] = {
        {[](KeyValueStore& s) { return s.Add("I", -42); }, "I", "-42"},
        {[](KeyValueStore& s) { return s.Add("D", 1.5); }, "D", "1.500000"},
        {[](KeyValueStore& s) { return s.AddHex("X", 0xABCD); }, "X", "0x0000ABCD"},
        {[](KeyValueStore& s) { return s.Add("S", "text"); }, "S", "text"},
        {[](KeyValueStore& s) { return s.Add("T", std::string("more")); }, "T", "more"},
        {[](KeyValueStore& s) { return s.Add("N", static_cast<const char*>(nullptr)); }, "N", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        KeyValueStore s;
        EXPECT_TRUE(c.add(s));
        EXPECT_STREQ(s[c.key], c.text);
        // An absent key compares as empty, so adding empty text changes nothing.
        EXPECT_EQ(s.Changed(), *c.text != '\0');
    }

    ScratchDir dir;
    std::string path = dir.write(".settings", "A=1\n");
    KeyValueStore loaded(path.c_str());
    // 1 formats to the loaded text 1, so this Add is no change; the following Add of 2 is one.
    loaded.Add("A", 1);
    EXPECT_FALSE(loaded.Changed());  // same text: no change
    loaded.Add("A", "2");
    EXPECT_TRUE(loaded.Changed());
}

TEST(KeyValueStoreAdd, MergeAndClear)
{
    KeyValueStore a, b;
    a.Add("A", "1");
    a.Add("B", "1");
    b.Add("B", "2");
    b.Add("C", "3");
    ScratchDir dir;
    std::string path = dir.write("s", "");
    KeyValueStore target(path.c_str());
    // Merging an empty store copies nothing and leaves Changed false.
    target.Add(KeyValueStore());
    EXPECT_FALSE(target.Changed());  // nothing copied
    // Adding a store overwrites shared keys with the other store's values: B goes from 1 to 2.
    EXPECT_TRUE(a.Add(b));
    EXPECT_EQ(a.Entries(), (Entries{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
    target.Add(b);
    EXPECT_TRUE(target.Changed());

    KeyValueStore cleared(path.c_str());
    // The file is empty, so the loaded store already has no entries, yet Clear returns true and
    // marks it changed.
    EXPECT_TRUE(cleared.Clear());
    EXPECT_TRUE(cleared.Entries().empty());
    EXPECT_TRUE(cleared.Changed());
}

TEST(KeyValueStoreSave, SortedLinesAndUpdatedTimeOnlyOnChange)
{
    ScratchDir dir;
    const std::string original = "b=2\nUPDATED_TIME=old\n_=x\nB=1\n  a = 0 \n";
    std::string path = dir.write(".settings", original);
    KeyValueStore store(path.c_str());
    // A save with no change rewrites the lines sorted by byte value (uppercase, then '_', then
    // lowercase) with white space trimmed, and keeps UPDATED_TIME as old.
    store.Save();
    EXPECT_EQ(ReadText(path), "B=1\nUPDATED_TIME=old\n_=x\na=0\nb=2\n");

    store.Add("b", "3");
    // After a real change Save sets UPDATED_TIME to the current time and clears Changed.
    store.Save();
    std::smatch m;
    std::string text = ReadText(path);
    ASSERT_TRUE(std::regex_match(text, m, std::regex("B=1\nUPDATED_TIME=(.*)\n_=x\na=0\nb=3\n")));
    EXPECT_TRUE(std::regex_match(m[1].str(), kTimeText));
    EXPECT_FALSE(store.Changed());
}

TEST(KeyValueStoreSave, WithoutAnyPathUsesTheDefaultName)
{
    ScratchDir dir;
    // ScopedCwd places the default relative .settings inside the scratch directory.
    ScopedCwd cwd(dir.path());
    TraceCapture trace(DEBUG_Attributes);
    KeyValueStore store;
    store.Add("A", "1");
    store.Save();
    EXPECT_EQ(trace.Text(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
    EXPECT_EQ(store.FilePath(), ".settings");
    EXPECT_TRUE(std::regex_match(ReadText(dir / ".settings"), std::regex("A=1\nUPDATED_TIME=.*\n")));
}

TEST(KeyValueStoreSave, FailureIsLoggedAndKeepsChanged)
{
    ScratchDir dir;
    std::string path = dir / "missing/.settings";
    KeyValueStore store;
    store.Add("A", "1");
    TraceCapture trace(DEBUG_Attributes);
    // Saving into a missing directory logs errno 2, keeps the store changed and still records the
    // new path.
    store.Save(path.c_str());
    EXPECT_EQ(trace.Text(),
              "Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n");
    EXPECT_TRUE(store.Changed());
    EXPECT_EQ(store.FilePath(), path);
}

TEST(KeyValueStoreSave, ReplacesTheFileWithoutLeavingTemporaries)
{
    ScratchDir dir;
    std::string path = dir.write(".settings", "A=1\nLONG=" + std::string(500, 'x') + "\n");
    // The 0640 mode set here must survive the replacement, and no temporary file may remain beside
    // it.
    chmod(path.c_str(), 0640);
    KeyValueStore store(path.c_str());
    store.Clear();
    store.Add("A", "2");
    store.Save();
    EXPECT_TRUE(std::regex_match(ReadText(path), std::regex("A=2\nUPDATED_TIME=.*\n")));
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{".settings"});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(KeyValueStoreTime, CtimeFormWithoutNewline)
{
    // TimeText gives the ctime form without its trailing newline.
    std::string text = KeyValueStore::TimeText();
    EXPECT_TRUE(std::regex_match(text, kTimeText)) << text;
}

}  // namespace
