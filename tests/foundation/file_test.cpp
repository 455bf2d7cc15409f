/*
 * Tests the aFile wrapper: open modes, close, rejection of null or forged handles and of
 * mismatched modes, read and write counts, line reads, seek bounds, size with pending output,
 * delete and exists. Each test opens files in a ScratchDir. FileGuard closes every handle it holds
 * when the test ends, even after a failed ASSERT. contentsOf reads files through ifstream,
 * independently of aFile, to show what actually reached disk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform_scratch.h"
#include "unix_file.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file with ifstream, so it sees only bytes that aFile has already written out of
// its buffers.
std::string contentsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Owns an aFile for the length of a test.
struct FileGuard {
    aFile* file;
    explicit FileGuard(aFile* f) : file(f) {}
    // Closes only a non-null handle, because aFile_Close with a null reference returns aErrParam.
    ~FileGuard()
    {
        if (file)
            aFile_Close(&file);
    }
};

TEST(FileOpen, RefusesBadPathsModesAndMissingFiles)
{
    ScratchDir scratch;
    std::string existing = scratch.write("existing", "data");
    std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    std::string missing = scratch / "missing";
    std::string missingDir = scratch / "no/such";
    struct Case {
        const char* name;
        const char* path;
        int32_t mode;
    };
    // The row names give 0, 1 and 2 as read, write and append; the mode rows expect 3, -1 and 9 to
    // be refused. Opening for writing does not create a missing directory, and a directory cannot
    // be opened for appending.
    const Case cases[] = {
        {"null path", nullptr, 0},
        {"empty path", "", 1},
        {"path over 4096", tooLong.c_str(), 1},
        {"mode 3", existing.c_str(), 3},
        {"negative mode", existing.c_str(), -1},
        {"mode 9", existing.c_str(), 9},
        {"missing file for reading", missing.c_str(), 0},
        {"missing directory for writing", missingDir.c_str(), 1},
        {"directory for appending", scratch.path().c_str(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aFile* file = aFile_Open(c.path, c.mode);
        EXPECT_EQ(file, nullptr);
        if (file)
            aFile_Close(&file);
    }
    // None of the refused opens, including those with bad modes on this existing file, may change
    // its contents.
    EXPECT_EQ(contentsOf(existing), "data");
}

TEST(FileOpen, ModesCreateTruncateAndAppend)
{
    ScratchDir scratch;
    std::string path = scratch.write("f", "hello");

    FileGuard reader(aFile_Open(path.c_str(), aFileModeReadOnly));
    ASSERT_NE(reader.file, nullptr);
    // A valid handle carries aFILE_CHECK in its check field; the forged handles below lack it.
    EXPECT_EQ(reader.file->check, static_cast<uint32_t>(aFILE_CHECK));
    uint64_t position = 99;
    EXPECT_EQ(aFile_GetPosition(reader.file, &position), aErrNone);
    EXPECT_EQ(position, 0u);

    {
        FileGuard appender(aFile_Open(path.c_str(), aFileModeAppend));
        ASSERT_NE(appender.file, nullptr);
        EXPECT_EQ(aFile_GetPosition(appender.file, &position), aErrNone);
        // Append mode starts at the end of the file, at 5 for "hello".
        EXPECT_EQ(position, 5u);
        char byte;
        uint64_t count = 7;
        // A read at the end gives aErrEOF and sets count to 0, overwriting the 7 it held.
        EXPECT_EQ(aFile_Read(appender.file, &byte, 1, &count), aErrEOF);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(aFile_Printf(appender.file, " %s %d", "world", 42), aErrNone);
        // Append mode reads too.
        EXPECT_EQ(aFile_Seek(appender.file, 0, aSeekStart), aErrNone);
        char text[32] = {};
        EXPECT_EQ(aFile_Read(appender.file, text, sizeof(text) - 1, &count), aErrNone);
        EXPECT_EQ(std::string(text, count), "hello world 42");
    }

    // The appender's scope has closed it, so its text was written before this open truncates the
    // file to empty.
    FileGuard writer(aFile_Open(path.c_str(), aFileModeWriteOnly));
    ASSERT_NE(writer.file, nullptr);
    EXPECT_EQ(contentsOf(path), "") << "write mode truncates";
    EXPECT_EQ(aFile_GetPosition(writer.file, &position), aErrNone);
    EXPECT_EQ(position, 0u);

    std::string created = scratch / "new";
    // Append mode creates a missing file and starts at position 0.
    FileGuard fresh(aFile_Open(created.c_str(), aFileModeAppend));
    ASSERT_NE(fresh.file, nullptr);
    EXPECT_TRUE(fs::is_regular_file(created));
    EXPECT_EQ(aFile_GetPosition(fresh.file, &position), aErrNone);
    EXPECT_EQ(position, 0u);
}

TEST(FileClose, NullsTheReferenceInEveryCase)
{
    ScratchDir scratch;
    aFile* file = aFile_Open((scratch / "f").c_str(), aFileModeWriteOnly);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(aFile_Close(&file), aErrParam);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
    // This forged handle's check field is 0, not aFILE_CHECK. Close refuses it with aErrParam but
    // still sets the caller's pointer to null.
    aFile forged = {nullptr, aFileModeReadOnly, 0};
    aFile* ref = &forged;
    EXPECT_EQ(aFile_Close(&ref), aErrParam);
    EXPECT_EQ(ref, nullptr);
}

TEST(FileChecks, InvalidObjectsAndModesAreRefused)
{
    ScratchDir scratch;
    std::string path = scratch.write("f", "line\n");
    // A check value other than aFILE_CHECK makes every call treat the handle like null, whatever
    // its mode says.
    aFile forged = {nullptr, aFileModeAppend, 0xBEEF};
    char buffer[16];
    uint64_t n = 0;
    for (aFile* bad : {static_cast<aFile*>(nullptr), &forged}) {
        EXPECT_EQ(aFile_Read(bad, buffer, 1, &n), aErrParam);
        EXPECT_EQ(aFile_Write(bad, "x", 1, &n), aErrParam);
        EXPECT_EQ(aFile_ReadLine(bad, buffer, sizeof(buffer), &n), aErrParam);
        EXPECT_EQ(aFile_Printf(bad, "x"), aErrParam);
        EXPECT_EQ(aFile_Seek(bad, 0, aSeekStart), aErrParam);
        EXPECT_EQ(aFile_GetSize(bad, &n), aErrParam);
        EXPECT_EQ(aFile_GetPosition(bad, &n), aErrParam);
        EXPECT_EQ(aFile_SetUnbuffered(bad), aErrParam);
    }

    FileGuard reader(aFile_Open(path.c_str(), aFileModeReadOnly));
    FileGuard writer(aFile_Open((scratch / "w").c_str(), aFileModeWriteOnly));
    ASSERT_NE(reader.file, nullptr);
    ASSERT_NE(writer.file, nullptr);
    // A call that does not suit the handle's mode gives aErrMode, kept distinct from aErrParam;
    // SetUnbuffered needs a writable handle.
    EXPECT_EQ(aFile_Write(reader.file, "x", 1, &n), aErrMode);
    EXPECT_EQ(aFile_Printf(reader.file, "x"), aErrMode);
    EXPECT_EQ(aFile_SetUnbuffered(reader.file), aErrMode);
    EXPECT_EQ(aFile_Read(writer.file, buffer, 1, &n), aErrMode);
    EXPECT_EQ(aFile_ReadLine(writer.file, buffer, sizeof(buffer), &n), aErrMode);
    EXPECT_EQ(aFile_Read(reader.file, nullptr, 1, &n), aErrParam);
    EXPECT_EQ(aFile_Write(writer.file, nullptr, 1, &n), aErrParam);
    EXPECT_EQ(aFile_GetSize(reader.file, nullptr), aErrParam);
    // A 1-byte buffer leaves no room for any character beside the terminator, so ReadLine refuses
    // it. ReadLine also requires a length pointer, while Read and Write accept a null count.
    EXPECT_EQ(aFile_ReadLine(reader.file, buffer, 1, &n), aErrParam);
    EXPECT_EQ(aFile_ReadLine(reader.file, buffer, sizeof(buffer), nullptr), aErrParam);
}

TEST(FileReadWrite, CountsZeroLengthAndEnd)
{
    ScratchDir scratch;
    std::string path = scratch / "data";
    {
        FileGuard writer(aFile_Open(path.c_str(), aFileModeWriteOnly));
        ASSERT_NE(writer.file, nullptr);
        // Unbuffered writes reach the file at once, so contentsOf can check them before the handle
        // is closed.
        ASSERT_EQ(aFile_SetUnbuffered(writer.file), aErrNone);
        uint64_t count = 9;
        // A zero-length write succeeds and sets count to 0.
        EXPECT_EQ(aFile_Write(writer.file, "abcdef", 0, &count), aErrNone);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(aFile_Write(writer.file, "abcdef", 6, &count), aErrNone);
        EXPECT_EQ(count, 6u);
        EXPECT_EQ(contentsOf(path), "abcdef") << "unbuffered output is on disk at once";
        EXPECT_EQ(aFile_Write(writer.file, "gh", 2, nullptr), aErrNone);
    }
    FileGuard reader(aFile_Open(path.c_str(), aFileModeReadOnly));
    ASSERT_NE(reader.file, nullptr);
    char buffer[16];
    uint64_t count = 0;
    EXPECT_EQ(aFile_Read(reader.file, buffer, 0, &count), aErrNone);
    EXPECT_EQ(aFile_Read(reader.file, buffer, 3, &count), aErrNone);
    EXPECT_EQ(std::string(buffer, count), "abc");
    // Only 5 bytes remain for the 16 requested; the short read returns aErrNone, and the next read
    // returns aErrEOF with count 0.
    EXPECT_EQ(aFile_Read(reader.file, buffer, sizeof(buffer), &count), aErrNone);
    EXPECT_EQ(std::string(buffer, count), "defgh") << "a short read is no error";
    count = 7;
    EXPECT_EQ(aFile_Read(reader.file, buffer, sizeof(buffer), &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Read(reader.file, buffer, sizeof(buffer), nullptr), aErrEOF);
}

TEST(FileReadLine, OverrunExactFitAndEnd)
{
    ScratchDir scratch;
    // Buffer of 8: lines of up to 7 characters fit, newline included.
    std::string path = scratch.write("lines", "123456\n1234567890\n\nabcdefg");
    FileGuard reader(aFile_Open(path.c_str(), aFileModeReadOnly));
    ASSERT_NE(reader.file, nullptr);
    struct Step {
        aErr result;
        const char* text;
    };
    // With 8 bytes, "1234567890\n" comes back as "1234567" with aErrOverrun, and the next call
    // continues with "890\n". After the last line, every further call gives aErrEOF with an empty
    // string and length 0.
    const Step steps[] = {
        {aErrNone, "123456\n"},   // exactly size - 1 with its newline
        {aErrOverrun, "1234567"}, // cut; the rest follows
        {aErrNone, "890\n"},
        {aErrNone, "\n"},
        {aErrNone, "abcdefg"},    // last line, no newline, fits exactly
        {aErrEOF, ""},
        {aErrEOF, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.text);
        char buffer[8];
        // The 'x' fill makes EXPECT_STREQ fail if ReadLine leaves the buffer unterminated.
        memset(buffer, 'x', sizeof(buffer));
        uint64_t length = 99;
        EXPECT_EQ(aFile_ReadLine(reader.file, buffer, sizeof(buffer), &length), step.result);
        EXPECT_STREQ(buffer, step.text);
        EXPECT_EQ(length, strlen(step.text));
    }
}

TEST(FileSeek, StaysWithinTheFile)
{
    ScratchDir scratch;
    std::string path = scratch.write("ten", "0123456789");
    FileGuard reader(aFile_Open(path.c_str(), aFileModeReadOnly));
    ASSERT_NE(reader.file, nullptr);
    struct Case {
        int64_t offset;
        int32_t origin;
        aErr result;
        uint64_t position;  // after the call, starting from 5
    };
    // Each row starts from 5 in a 10-byte file. A target outside 0 to 10 gives aErrRange and
    // leaves the position at 5: 6 from the current position would be 11, so it is refused. The
    // extreme offsets must be refused rather than wrap into range.
    const Case cases[] = {
        {10, aSeekStart, aErrNone, 10},      {11, aSeekStart, aErrRange, 5},
        {-1, aSeekStart, aErrRange, 5},      {0, aSeekStart, aErrNone, 0},
        {3, aSeekCurrent, aErrNone, 8},      {5, aSeekCurrent, aErrNone, 10},
        {6, aSeekCurrent, aErrRange, 5},     {-5, aSeekCurrent, aErrNone, 0},
        {-6, aSeekCurrent, aErrRange, 5},    {0, aSeekEnd, aErrNone, 10},
        {-10, aSeekEnd, aErrNone, 0},        {-11, aSeekEnd, aErrRange, 5},
        {1, aSeekEnd, aErrRange, 5},         {4, 7, aErrNone, 4},  // unknown origin counts from the start
        {INT64_MAX, aSeekCurrent, aErrRange, 5}, {INT64_MIN, aSeekEnd, aErrRange, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " origin " << c.origin);
        // Resets to 5 before every row, so each row's expected position is measured from the same
        // start.
        ASSERT_EQ(aFile_Seek(reader.file, 5, aSeekStart), aErrNone);
        EXPECT_EQ(aFile_Seek(reader.file, c.offset, c.origin), c.result);
        uint64_t position = 0;
        EXPECT_EQ(aFile_GetPosition(reader.file, &position), aErrNone);
        EXPECT_EQ(position, c.position);
    }
    // The position really moved: the next byte read is the one there.
    ASSERT_EQ(aFile_Seek(reader.file, -3, aSeekEnd), aErrNone);
    char byte = 0;
    // -3 from the end of ten bytes is offset 7, so the byte read is '7'.
    EXPECT_EQ(aFile_Read(reader.file, &byte, 1, nullptr), aErrNone);
    EXPECT_EQ(byte, '7');
}

TEST(FileSize, CountsPendingOutputAndKeepsPosition)
{
    ScratchDir scratch;
    FileGuard writer(aFile_Open((scratch / "grow").c_str(), aFileModeWriteOnly));
    ASSERT_NE(writer.file, nullptr);
    uint64_t size = 99;
    EXPECT_EQ(aFile_GetSize(writer.file, &size), aErrNone);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(aFile_Printf(writer.file, "%05d", 42), aErrNone);
    // "%05d" of 42 is the 5 bytes "00042", which may still sit in the buffer. GetSize must count
    // them, and it must not disturb the position set to 2.
    ASSERT_EQ(aFile_Seek(writer.file, 2, aSeekStart), aErrNone);
    EXPECT_EQ(aFile_GetSize(writer.file, &size), aErrNone);
    EXPECT_EQ(size, 5u);
    uint64_t position = 0;
    EXPECT_EQ(aFile_GetPosition(writer.file, &position), aErrNone);
    EXPECT_EQ(position, 2u);
    // GetPosition accepts a null result pointer.
    EXPECT_EQ(aFile_GetPosition(writer.file, nullptr), aErrNone);
}

TEST(FileDelete, MapsTheSystemResult)
{
    ScratchDir scratch;
    std::string file = scratch.write("doomed", "x");
    std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    struct Case {
        const char* name;
        const char* path;
        aErr result;
    };
    // The rows run in order: the first deletes the file, so the second finds it missing. A
    // directory gives aErrIO and is left in place.
    const Case cases[] = {
        {"existing file", file.c_str(), aErrNone},
        {"now missing", file.c_str(), aErrNotFound},
        {"null path", nullptr, aErrParam},
        {"path over 4096", tooLong.c_str(), aErrFileNameLength},
        {"a directory", scratch.path().c_str(), aErrIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(aFile_Delete(c.path), c.result);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(scratch.path()));
}

TEST(FileExists, OnlyNonDirectories)
{
    ScratchDir scratch;
    std::string file = scratch.write("f", "");
    std::string tooLong(aFILE_MAX_PATH + 1, 'a');
    // Exists is true only for a non-directory that exists; a directory, a missing path, null and
    // an overlong path all give false.
    EXPECT_TRUE(aFile_Exists(file.c_str()));
    EXPECT_FALSE(aFile_Exists(scratch.path().c_str()));
    EXPECT_FALSE(aFile_Exists((scratch / "missing").c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_FALSE(aFile_Exists(tooLong.c_str()));
}

}  // namespace
