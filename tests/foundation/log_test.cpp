/*
 * Checks the Log trace: which entries the package bitmask lets through, how ActivatePackage and
 * DeactivatePackage add and clear bits, the 2047-character cut, dropping entries while no output
 * is set, and whole lines from two writing threads. Each test runs inside LogTest, which gives it
 * an empty temporary file and an all-off mask. Each test reads back what was written with take().
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"

namespace {

// Points the trace at a fresh tmpfile() with every package off, and puts the
// trace back as it found it.
class LogTest : public testing::Test {
protected:
    void SetUp() override
    {
        savedMask_ = Log::package_bitmask;
        savedOut_ = Log::fh;
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        // Clearing every bit gives each test a known starting mask, since ActivatePackage only
        // adds bits, as MaskGrowsAndShrinksByBits shows.
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::SetOutput(out_);
    }
    void TearDown() override
    {
        Log::SetOutput(savedOut_);
        // Clearing first is needed because ActivatePackage ORs into the mask: without it, bits a
        // test turned on would stay on next to the saved ones.
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::ActivatePackage(savedMask_);
        if (out_)
            fclose(out_);
    }
    // Everything written so far; the file is emptied for the next check.
    std::string take()
    {
        fflush(out_);
        rewind(out_);
        std::string text;
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), out_)) > 0)
            text.append(chunk, n);
        // Truncating lets each check see only what was written since the previous take(). The
        // rewind after it puts the stream back at offset 0, so the next entry does not land past a
        // gap.
        if (ftruncate(fileno(out_), 0) != 0)
            ADD_FAILURE() << "cannot empty the trace file";
        rewind(out_);
        return text;
    }

    FILE* out_ = nullptr;

private:
    uint32_t savedMask_ = 0;
    FILE* savedOut_ = nullptr;
};

TEST_F(LogTest, WritesOnlyEnabledPackages)
{
    struct Case {
        uint32_t enabled;
        uint32_t package;
        bool written;
    };
    // Package 0 is written whatever the mask, even 0. Any other package needs at least one of its
    // bits enabled, so 0x120 passes under 0x30 through the shared 0x20.
    const Case cases[] = {
        {0, DEBUG_ServerComm, false},
        {0x20, DEBUG_ServerComm, true},
        {0x30, 0x10, true},
        {0x30, 0x20, true},
        {0x30, DEBUG_Network, false},
        {0x30, 0x120, true},  // any one enabled bit is enough
        {0, 0, true},         // package 0 always
        {0xFFFFFFFFu, 0, true},
        {DEBUG_iMXSerial, DEBUG_iMXSerial, true},
        {DEBUG_APP, DEBUG_Updater, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "enabled 0x" << c.enabled << " package 0x" << c.package);
        // Clearing before each ActivatePackage keeps one case's bits from leaking into the next.
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::ActivatePackage(c.enabled);
        Log::log(c.package, "entry %d/%s", 7, "x");
        // The format has no newline and none is added, so the whole entry reads back as exactly
        // "entry 7/x".
        EXPECT_EQ(take(), c.written ? "entry 7/x" : "");
    }
}

TEST_F(LogTest, MaskGrowsAndShrinksByBits)
{
    // Written while every package is off, so it must not appear in the result.
    Log::log(DEBUG_ServerComm, "before\n");
    Log::ActivatePackage(DEBUG_Updater);
    Log::ActivatePackage(DEBUG_ServerComm);
    EXPECT_EQ(Log::package_bitmask, DEBUG_Updater | DEBUG_ServerComm);
    Log::log(DEBUG_ServerComm, "after\n");
    Log::DeactivatePackage(DEBUG_ServerComm);
    EXPECT_EQ(Log::package_bitmask, DEBUG_Updater);
    Log::log(DEBUG_ServerComm, "off again\n");
    Log::log(DEBUG_Updater, "a");
    Log::log(DEBUG_Updater, "b\n");  // entries join into one line: no newline is added
    EXPECT_EQ(take(), "after\nab\n");
}

TEST_F(LogTest, LongEntriesAreCutTo2047Characters)
{
    // The last character is '!' so a cut shows: 2046 and 2047 come back whole, while 2048 and 3000
    // come back as 2047 characters without the '!'.
    for (size_t length : {2046u, 2047u, 2048u, 3000u}) {
        SCOPED_TRACE(length);
        std::string entry(length, 'q');
        entry.back() = '!';
        Log::log(0, "%s", entry.c_str());
        EXPECT_EQ(take(), entry.substr(0, 2047));
    }
}

TEST_F(LogTest, NothingIsWrittenWithoutOutput)
{
    Log::SetOutput(nullptr);
    // The entry is dropped, not held back: it does not show up once the output is set again.
    Log::log(0, "lost entry\n");
    Log::SetOutput(out_);
    Log::log(0, "kept entry\n");
    EXPECT_EQ(take(), "kept entry\n");
}

TEST_F(LogTest, EntriesFromTwoThreadsStayWhole)
{
    Log::ActivatePackage(DEBUG_ServerComm);
    // Each entry is the mark, a four-digit index, a space and 200 marks, 206 characters before the
    // newline.
    auto writer = [](char mark) {
        std::string body(200, mark);
        for (int i = 0; i < 300; ++i)
            Log::log(DEBUG_ServerComm, "%c%04d %s\n", mark, i, body.c_str());
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    std::string text = take();
    size_t lines = 0;
    size_t start = 0;
    std::set<std::string> seen;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        ASSERT_EQ(line.size(), 206u) << line.substr(0, 40);
        // From position 6 on only the mark may appear; a character from the other thread's entry
        // would show up here as a mixed line.
        EXPECT_EQ(line.find_first_not_of(line[0], 6), std::string::npos) << "mixed entry: " << line.substr(0, 40);
        // The first five characters, mark plus index, name the entry. 600 distinct ones over 600
        // lines means none of the 2 × 300 entries was lost or written twice.
        seen.insert(line.substr(0, 5));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 600u);
    EXPECT_EQ(seen.size(), 600u);
}

}  // namespace
