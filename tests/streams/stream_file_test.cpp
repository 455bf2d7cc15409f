// File streams: bytes written through an output stream read back unchanged
// through an input stream, and every creation failure is aErrResource.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aStream.h"
#include "platform_scratch.h"

namespace {

TEST(FileStream, WrittenBytesReadBackUnchanged)
{
    ScratchDir dir;
    std::string path = dir / "data.bin";
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<uint8_t>(i);

    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(aStream_Write(out, all.data(), 1), aErrNone);              // put
    EXPECT_EQ(aStream_Write(out, all.data() + 1, 255), aErrNone);        // write
    EXPECT_EQ(aStream_WriteCStringRecord(out, "rec", "\r\n"), aErrNone);
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(out, &byte, 1), aErrMode) << "an output stream has no get";
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    EXPECT_EQ(aStream_Write(in, all.data(), 2), aErrMode) << "an input stream has no put or write";
    std::vector<uint8_t> back(256);
    ASSERT_EQ(aStream_Read(in, back.data(), back.size()), aErrNone);
    EXPECT_EQ(back, all);
    char text[8];
    ASSERT_EQ(aStream_ReadCStringRecord(in, text, sizeof text, "\r\n"), aErrNone);
    EXPECT_STREQ(text, "rec");
    ASSERT_EQ(aStream_Read(in, &byte, 1), aErrNone);
    EXPECT_EQ(byte, 0) << "the terminator's NUL";
    // The end of the file: fewer bytes than asked come back with aErrEOF.
    EXPECT_EQ(aStream_Read(in, back.data(), 4), aErrEOF);
    ASSERT_EQ(aStream_Destroy(&in), aErrNone);
    EXPECT_EQ(in, nullptr);
}

TEST(FileStream, ShortFileEndsAReadWithWhatItHad)
{
    ScratchDir dir;
    std::string path = dir.write("short", "xyz");
    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    uint8_t buffer[8] = {};
    EXPECT_EQ(aStream_Read(in, buffer, sizeof buffer), aErrEOF);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "xyz");
    aStream_Destroy(&in);
}

TEST(FileStream, FlushCopiesAFile)
{
    ScratchDir dir;
    std::string text(5000, 'q');
    text += "end";
    std::string from = dir.write("from", text);
    std::string to = dir / "to";
    aStream *in = nullptr, *out = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(from.c_str(), &in), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput(to.c_str(), &out), aErrNone);
    EXPECT_EQ(aStream_Flush(in, out), aErrNone);
    EXPECT_EQ(aStream_Flush(out, in), aErrMode);
    aStream_Destroy(&in);
    aStream_Destroy(&out);
    aStream* check = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(to.c_str(), &check), aErrNone);
    std::vector<uint8_t> copy(text.size());
    ASSERT_EQ(aStream_Read(check, copy.data(), copy.size()), aErrNone);
    EXPECT_EQ(std::string(copy.begin(), copy.end()), text);
    aStream_Destroy(&check);
}

TEST(FileStream, CreationFailuresAreResourceErrors)
{
    ScratchDir dir;
    std::string missing = dir / "missing";
    std::string inMissingDir = dir / "no/such/dir/file";
    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateFileInput(missing.c_str(), &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput(dir.path().c_str(), nullptr), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(inMissingDir.c_str(), &stream), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(nullptr, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateFileOutput(dir.path().c_str(), &stream), aErrResource) << "a directory";
    EXPECT_EQ(stream, nullptr);
}

TEST(FileStream, WriteFailuresAreReported)
{
    // Every write to /dev/full fails: a write larger than the stdio buffer
    // fails at once, and what was buffered fails when the file is closed.
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput("/dev/full", &out), aErrNone);
    std::vector<uint8_t> big(1 << 20, 1);
    EXPECT_EQ(aStream_Write(out, big.data(), big.size()), aErrIO);
    EXPECT_EQ(aStream_Write(out, big.data(), 1), aErrNone) << "buffered";
    EXPECT_EQ(aStream_Destroy(&out), aErrIO);
}

}  // namespace
