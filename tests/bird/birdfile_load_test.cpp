// Loading BIRD files: header, inflate limit, block scan, malformed data.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "BirdFile.h"
#include "Log.h"
#include "bird_store_fixtures.h"
#include "platform_scratch.h"

namespace {

// Wraps a body into a whole file image: a 6-byte header ("bird" plus two version bytes, as
// BodyWithRatio assumes) and then the compressed stream.
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& body) { return BirdWriter_Wrap(body); }

// Runs the in-memory load path on a wrapped body and returns LoadBytes's verdict; the object keeps
// whatever that load left behind, which the tests inspect afterwards.
bool LoadBody(BirdFile& file, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> bytes = Wrap(body);
    return file.LoadBytes(bytes.data(), bytes.size());
}

// Reads the last four body bytes as a big-endian word, which is what the loader reports as the
// file checksum; trailing bytes 12 34 56 78 give 0x12345678. The body must hold at least 4 bytes,
// or the indexing runs before its start.
uint32_t BodyChecksum(const std::vector<uint8_t>& body)
{
    size_t n = body.size();
    return (uint32_t{body[n - 4]} << 24) | (uint32_t{body[n - 3]} << 16) | (uint32_t{body[n - 2]} << 8) |
           body[n - 1];
}

TEST(BirdFileLoad, LoadsEveryBlockWithTypeFlagsAddressAndData)
{
    ScratchDir dir;
    std::string path = dir / "120.bird";
    BirdContent content = SampleBirdContent();
    // Setting a loader start adds a fifth block to the sample; without it the sample loads 4
    // blocks, as the reload test shows.
    content.loaderStart = 0x10000100;
    WriteBytes(path, BirdWriter_Make(content));

    BirdFile file(path);
    EXPECT_EQ(file.Path(), path);
    EXPECT_EQ(file.Signature(), 0x62697264u);  // "bird"
    EXPECT_EQ(file.FormatVersion(), BIRD_FILE_VERSION);
    EXPECT_EQ(file.BlockCount(), 5u);
    ASSERT_EQ(file.Blocks().size(), 5u);
    std::vector<uint8_t> body = BirdWriter_Body(content);
    EXPECT_EQ(file.BodySize(), body.size());
    EXPECT_EQ(std::vector<uint8_t>(file.Body(), file.Body() + file.BodySize()), body);
    // The reported checksum is taken from the tail of the inflated body, not computed over it.
    EXPECT_EQ(file.FileChecksum(), BodyChecksum(body));

    const std::vector<BirdBlock> loaders = file.FindBlocks(BirdFile::BLOCK_LOADER);
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_EQ(loaders[0].flags, 1);
    EXPECT_EQ(loaders[0].length, 44u);
    EXPECT_EQ(loaders[0].address, 0x10000000u);
    // The block's length of 44 covers the 4 address bytes too: 0x10000000 is stored big-endian, so
    // data[0] is 0x10 and the loader's own bytes begin at data[4].
    EXPECT_EQ(loaders[0].data[0], 0x10);  // the address bytes lead the data
    EXPECT_EQ(loaders[0].data[4], 0xA5);

    const std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].flags, 2);
    EXPECT_EQ(firmware[0].address, 0x4000u);
    // Code byte 63 sits at data[4 + 63] because the address occupies data[0..3].
    EXPECT_EQ(firmware[0].data[4 + 63], 63);

    const std::vector<BirdBlock> start = file.FindBlocks(BirdFile::BLOCK_LOADER_START);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].address, 0u);  // only loader and firmware blocks carry one
    // loaderStart 0x10000100 is stored big-endian as 10 00 01 00, so data[2] is 0x01 and data[3]
    // is 0x00.
    EXPECT_EQ(start[0].data[3], 0x00);
    EXPECT_EQ(start[0].data[2], 0x01);

    EXPECT_TRUE(file.HasSerialOffsets());
    EXPECT_EQ(file.SerialNumberAddress(), 0x4010u);
    EXPECT_EQ(file.DescriptorAddress(), 0x4020u);
    // No block of type 3 is present in the sample.
    EXPECT_TRUE(file.FindBlocks(3).empty());
}

TEST(BirdFileLoad, TracesTheScanLineByLine)
{
    ScratchDir dir;
    std::string path = dir / "1.bird";
    std::vector<uint8_t> body =
        BirdBodyBuilder().Info("120", "2.11.3", "40F5849A", "ZT-PM1").SerialOffsets(16, 32).Body();
    WriteBytes(path, Wrap(body));
    char checksum[64];
    // The checksum line prints the tail word as eight upper-case hex digits, so it is formatted
    // here rather than written literally.
    snprintf(checksum, sizeof(checksum), "BIRDFILE:\t\t File checksum %08X\n", BodyChecksum(body));

    TraceCapture trace(DEBUG_BirdFile);
    BirdFile file(path);
    // The information block is 64 bytes and is traced as four bracketed 16-character fields
    // (build, version, serial, model). The offsets block is 8 bytes: serial address 16 and
    // descriptor address 32 as two 4-byte words.
    EXPECT_EQ(trace.Text(), "BIRDFILE: Loading File [" + path + "]\n"
                            "BIRDFILE:\t\t File reports 2 blocks\n"
                            "BIRDFILE: Bird file objects:\n"
                            "BIRDFILE: \t\tType Flags Length\n"
                            "BIRDFILE:\t\t 04   00   64\n"
                            "BIRDFILE:\t\t \t[120             ]\n"
                            "BIRDFILE:\t\t \t[2.11.3          ]\n"
                            "BIRDFILE:\t\t \t[40F5849A        ]\n"
                            "BIRDFILE:\t\t \t[ZT-PM1          ]\n"
                            "BIRDFILE:\t\t 02   00   8\n" +
                                std::string(checksum) +
                                "BIRDFILE: Offsets: Serial number: 16, Descriptor: 32\n"
                                "BIRDFILE: Offsets: Serial number: 16, Descriptor: 32\n");
}

// A body of count, one block of `random` incompressible bytes and `zeros`
// zero bytes, and the checksum.
std::vector<uint8_t> PaddedBody(size_t random, size_t zeros)
{
    // The zero bytes follow the random ones, so each extra zero grows the body by one byte while
    // adding little to the compressed size.
    std::vector<uint8_t> data(random + zeros, 0);
    // A fixed seed makes the bytes identical on every run, so BodyWithRatio finds the same body
    // each time; bits 16 to 23 of each state become one byte.
    uint32_t x = 12345;
    for (size_t i = 0; i < random; i++) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 16);
    }
    // The data goes into a block of type 7; Body() adds the count in front and the checksum
    // behind.
    return BirdBodyBuilder().Block(7, data).Body();
}

// Finds a body whose size is exactly 8 x its compressed length plus `extra`.
std::vector<uint8_t> BodyWithRatio(size_t extra)
{
    // Adding zeros one at a time raises the body-to-compressed ratio until it hits the target
    // exactly. An empty result means no padding below 20000 matched, and callers assert against
    // that.
    for (size_t zeros = 0; zeros < 20000; zeros++) {
        std::vector<uint8_t> body = PaddedBody(300, zeros);
        // Subtracts the 6 header bytes, leaving the length of the compressed stream alone.
        size_t compressed = Wrap(body).size() - 6;
        // For example, with a compressed stream of 400 bytes, extra 0 needs a body of 3200 bytes
        // and extra 1 needs 3201.
        if (body.size() == 8 * compressed + extra)
            return body;
    }
    return {};
}

TEST(BirdFileLoad, InflatesUpToExactlyEightTimesTheCompressedLength)
{
    std::vector<uint8_t> exact = BodyWithRatio(0);
    ASSERT_FALSE(exact.empty());
    BirdFile file;
    // A body exactly eight times the compressed length still inflates completely.
    EXPECT_TRUE(LoadBody(file, exact));
    EXPECT_EQ(file.BodySize(), exact.size());
    EXPECT_EQ(file.BlockCount(), 1u);

    std::vector<uint8_t> over = BodyWithRatio(1);
    ASSERT_FALSE(over.empty());
    TraceCapture trace(DEBUG_BirdFile);
    // One byte more than eight times fails with zlib's Z_BUF_ERROR (-5). This reuses the object
    // loaded a moment ago, so the next checks show that a failed load clears the earlier blocks
    // and body.
    EXPECT_FALSE(LoadBody(file, over));
    EXPECT_NE(trace.Text().find("BIRDFILE: Error (-5) decompressing bird file.\n"), std::string::npos);
    EXPECT_EQ(file.BlockCount(), 0u);
    EXPECT_EQ(file.BodySize(), 0u);
}

TEST(BirdFileLoad, CountMismatchIsLoggedAndTheParsedBlocksKept)
{
    std::vector<uint8_t> body =
        BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Image(1, 0x100, {5, 6}).Count(3).Body();
    TraceCapture trace(DEBUG_BirdFile);
    BirdFile file;
    // The mismatch is only traced: the load still succeeds and keeps the 2 blocks it parsed. The
    // data-size message must not appear, because the checksum is intact.
    ASSERT_TRUE(LoadBody(file, body));
    EXPECT_EQ(file.BlockCount(), 2u);
    EXPECT_NE(trace.Text().find("BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"),
              std::string::npos);
    EXPECT_EQ(trace.Text().find("mismatch in data size"), std::string::npos);
}

// What follows the last block record: exactly the checksum parses cleanly;
// fewer bytes never start a record, and the missing checksum is logged.
TEST(BirdFileLoad, TailAfterTheLastBlock)
{
    struct Case {
        size_t cut;  // bytes taken off the end of a well-formed body
        bool clean;
        const char* message;
        uint32_t checksum;
    };
    // One firmware record followed by the 4-byte checksum.
    std::vector<uint8_t> full = BirdBodyBuilder().Image(1, 0x200, {9, 8, 7, 6}).Body();
    // Cutting 1 byte leaves 3 of the 4 checksum bytes, so the tail is one short and is traced as
    // -1; cutting 4 leaves none, traced as -4. In both cases the checksum reads 0 while the block
    // still loads.
    const Case cases[] = {
        {0, true, "", BodyChecksum(full)},
        {1, false, "BIRDFILE: Block parsing mismatch in data size. (-1 bytes remaining)\n", 0},
        {4, false, "BIRDFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cut);
        // The cast to long gives the iterator arithmetic a signed offset.
        std::vector<uint8_t> body(full.begin(), full.end() - static_cast<long>(c.cut));
        TraceCapture trace(DEBUG_BirdFile);
        BirdFile file;
        ASSERT_TRUE(LoadBody(file, body));
        EXPECT_EQ(file.BlockCount(), 1u);
        EXPECT_EQ(file.FileChecksum(), c.checksum);
        if (c.clean)
            EXPECT_EQ(trace.Text().find("mismatch"), std::string::npos);
        else
            EXPECT_NE(trace.Text().find(c.message), std::string::npos);
    }
}

// Malformed bodies: records that cannot be read within the body (or would
// leave a firmware image without its address) fail the load; records too
// short for what their type carries are skipped.
TEST(BirdFileLoad, MalformedBodies)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        bool loads;
        uint32_t blocks;
        const char* message;
    };
    // The body holds a 4-byte count, then a record header: a type byte at index 4 and a big-endian
    // length at 5..8, so index 8 is the length's low byte.
    std::vector<uint8_t> pastEnd = BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Body();
    // Length 32 against a body of 4 + 5 + 8 + 4 = 21 bytes leaves 21 − 9 = 12 bytes after the
    // header, hence "only 12 left".
    pastEnd[5 + 3] = 0x20;  // length 8 -> 32, beyond the body
    std::vector<uint8_t> hugeLength = BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Body();
    // All four length bytes set to 0xFF make the length 0xFFFFFFFF, traced as 4294967295, and the
    // load fails.
    for (int i = 5; i < 9; i++)
        hugeLength[i] = 0xFF;
    std::vector<uint8_t> noChecksumRoom = BirdBodyBuilder().Image(1, 0, {1}).Body();
    // Five bytes after the last record are enough for a record header, so the scanner reads the
    // checksum plus the extra byte as a header with nothing after it. The load fails instead of
    // treating them as a checksum.
    noChecksumRoom.push_back(0x01);  // 5 trailing bytes: a record header with length 0x..01

    // Firmware (type 1) and loader (type 0) records need 4 bytes for an address, and without them
    // the whole load fails. Offsets (type 2, 8 bytes needed), information (type 4, 64 needed) and
    // loader-start (type 5) records that are too short are skipped and not counted. This is why
    // the short-info case still reports its one image block.
    const Case cases[] = {
        {"length past the end", pastEnd, false, 0, "claims 32 bytes, only 12 left"},
        {"length wraps", hugeLength, false, 0, "claims 4294967295 bytes"},
        {"stray record header", noChecksumRoom, false, 0, "only 0 left"},
        {"firmware under 4 bytes", BirdBodyBuilder().Block(1, {1, 2, 3}).Body(), false, 0,
         "has no room for its load address (3 bytes)"},
        {"empty loader", BirdBodyBuilder().Block(0, {}).Body(), false, 0, "has no room"},
        {"short serial offsets", BirdBodyBuilder().Block(2, {0, 0, 0, 1, 0, 0, 0}).Body(), true, 0,
         "Ignoring block 0 of type 02: 7 bytes is too short"},
        {"short info", BirdBodyBuilder().Block(4, std::vector<uint8_t>(63, ' ')).Image(1, 0, {}).Body(),
         true, 1, "Ignoring block 0 of type 04: 63 bytes is too short"},
        {"short loader start", BirdBodyBuilder().Block(5, {1, 2}).Body(), true, 0, "Ignoring block 0"},
        {"count only", {0, 0, 0, 0}, false, 0, "bird data too short (4 bytes)"},
        {"empty body", {}, false, 0, "bird data too short (0 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(DEBUG_BirdFile);
        BirdFile file;
        EXPECT_EQ(LoadBody(file, c.body), c.loads);
        EXPECT_EQ(file.BlockCount(), c.blocks);
        EXPECT_EQ(file.Blocks().size(), c.blocks);
        // Even loads that succeed leave no offsets and no version, because the records that would
        // carry them were skipped or never reached.
        EXPECT_FALSE(file.HasSerialOffsets());
        EXPECT_EQ(file.GetVersion(), "");
        EXPECT_NE(trace.Text().find(c.message), std::string::npos) << trace.Text();
    }
}

TEST(BirdFileLoad, BrokenFilesFailToLoad)
{
    std::vector<uint8_t> good = BirdWriter_Make(SampleBirdContent());
    // Cutting 10 bytes off the end of the compressed stream makes inflation end early.
    std::vector<uint8_t> truncated(good.begin(), good.end() - 10);
    // A correct header in front of bytes that are not a zlib stream yields zlib's Z_DATA_ERROR
    // (-3).
    std::vector<uint8_t> notZlib = Bytes("bird\x01\x01 this is no zlib stream");
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        // The 6-byte header alone already counts as too short, so at least one byte must follow
        // it.
        const char* message;
    } cases[] = {
        {"header only", Bytes(std::string("bird\x01\x01")), "bird file too short"},
        {"three bytes", Bytes("bir"), "bird file too short"},
        {"empty", {}, "bird file too short"},
        {"truncated stream", truncated, "decompressing bird file"},
        {"not zlib", notZlib, "BIRDFILE: Error (-3) decompressing bird file.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(DEBUG_BirdFile);
        BirdFile file;
        EXPECT_FALSE(file.LoadBytes(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(file.BlockCount(), 0u);
        // A failed load leaves no body buffer at all, not an empty one.
        EXPECT_EQ(file.Body(), nullptr);
        EXPECT_NE(trace.Text().find(c.message), std::string::npos) << trace.Text();
    }
}

TEST(BirdFileLoad, PathConstructorThrowsWhenLoadFails)
{
    ScratchDir dir;
    // The exception names the file and, in words for the user, what is
    // wrong with it; the trace keeps its own lines.
    std::vector<uint8_t> image = BirdWriter_Make(SampleBirdContent());
    // Half of a well-formed image: the header is valid, but the stream stops partway.
    std::string truncated(image.begin(), image.begin() + image.size() / 2);
    const struct {
        std::string path;
        const char* message;
        std::string cause;
    } cases[] = {
        {dir / "missing.bird", "BIRDFILE: BIRD file not found [", "No such file or directory"},
        {dir.path(), "BIRDFILE: BIRD file not found [", "is a directory"},  // a directory is no file
        {dir.write("bad.bird", "bird\x01\x01garbage"), "decompressing",
         "is damaged: its firmware data cannot be unpacked"},
        {dir.write("empty.bird", ""), "too short", "is empty"},
        {dir.write("short.bird", "bird\x01"), "too short", "is too short for a BIRD file (5 bytes)"},
        {dir.write("text.bird", "hello, this is a text file\n"), "decompressing",
         "is not a BIRD file (it does not begin with \"bird\" and a format version)"},
        {dir.write("truncated.bird", truncated), "decompressing", "is truncated: its firmware data ends early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TraceCapture trace(DEBUG_BirdFile);
        try {
            BirdFile file(c.path);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // An rfind at position 0 is a prefix test: the message starts with the fixed text, the
            // path and the cause, and may carry more after them.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to load bird data: " + c.path + ": " + c.cause, 0), 0u)
                << e.what();
        }
        EXPECT_NE(trace.Text().find(c.message), std::string::npos) << trace.Text();
    }
}

TEST(BirdFileLoad, ReloadingReplacesTheBlocksAndAFailedReloadLeavesNone)
{
    ScratchDir dir;
    std::string path = dir / "x.bird";
    WriteBytes(path, BirdWriter_Make(SampleBirdContent()));
    BirdFile file(path);
    // The sample content without a loader start has 4 blocks.
    ASSERT_EQ(file.BlockCount(), 4u);
    // Load() re-reads the path given to the constructor, and a second load of the same file must
    // not add to the first set of blocks.
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.BlockCount(), 4u);
    EXPECT_EQ(file.Blocks().size(), 4u);

    WriteBytes(path, Bytes("bird\x01\x01not a stream"));
    // A failed reload clears the blocks, the offsets and the information fields. The serial number
    // reads 0 afterwards instead of keeping the earlier value.
    EXPECT_FALSE(file.Load());
    EXPECT_EQ(file.BlockCount(), 0u);
    EXPECT_TRUE(file.Blocks().empty());
    EXPECT_FALSE(file.HasSerialOffsets());
    EXPECT_EQ(file.SerialNumberAddress(), 0u);
    EXPECT_EQ(file.GetSerialNumber(), 0u);
}

TEST(BirdFileLoad, MovingKeepsBlockDataWhereItIs)
{
    ScratchDir dir;
    std::string path = dir / "m.bird";
    WriteBytes(path, BirdWriter_Make(SampleBirdContent()));
    BirdFile first(path);
    // A pointer into the loaded body, used below to show that moves hand over the buffer rather
    // than reallocating it.
    const uint8_t* data = first.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data;

    BirdFile second(std::move(first));
    EXPECT_EQ(second.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data, data);
    EXPECT_EQ(second.GetVersion(), "2.11.3");
    EXPECT_EQ(second.Path(), path);
    // The moved-from object reports no blocks, no body and no path, just like a
    // default-constructed one.
    EXPECT_EQ(first.BlockCount(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(first.Blocks().empty());
    EXPECT_EQ(first.Body(), nullptr);
    EXPECT_EQ(first.Path(), "");

    BirdFile third;
    third = std::move(second);
    EXPECT_EQ(third.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0].data, data);
    // The sample's serial address 0x4010 lies 0x10 into the firmware loaded at 0x4000. The word is
    // written low byte first at data[4 + 0x10], through the buffer the first object allocated, so
    // 0x44 shows up behind the old pointer.
    EXPECT_TRUE(third.ReplaceSerialNumber(0x11223344));
    EXPECT_EQ(data[4 + 0x10], 0x44);
    EXPECT_EQ(second.BlockCount(), 0u);  // NOLINT(bugprone-use-after-move)
}

TEST(BirdFileLoad, DefaultObjectIsEmpty)
{
    BirdFile file;
    EXPECT_EQ(file.Path(), "");
    EXPECT_EQ(file.Signature(), 0u);
    EXPECT_EQ(file.FormatVersion(), 0u);
    EXPECT_EQ(file.BlockCount(), 0u);
    // A default object has no path, so Load() below has nothing to read and returns false.
    EXPECT_EQ(file.Body(), nullptr);
    EXPECT_FALSE(file.HasSerialOffsets());
    EXPECT_FALSE(file.ReplaceSerialNumber(1));
    EXPECT_FALSE(file.Load());
}

// The check a download runs on the file it wrote reads the file piece by
// piece; it must come to the verdict of VerifyBytes and LoadBytes on every
// kind of file that loads or fails to load.
TEST(BirdFileCheck, AgreesWithVerifyingAndLoading)
{
    std::vector<uint8_t> good = BirdWriter_Make(SampleBirdContent());
    std::vector<uint8_t> pastEnd = BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Body();
    pastEnd[5 + 3] = 0x20;
    std::vector<uint8_t> exactEnd = BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Body();
    // Removing the 4 checksum bytes leaves the last record ending exactly at the end of the body;
    // the expected verdict is whatever LoadBytes decides.
    exactEnd.resize(exactEnd.size() - 4);  // the last block ends the body: no checksum
    std::vector<uint8_t> strayHeader = BirdBodyBuilder().Image(1, 0, {1}).Body();
    strayHeader.push_back(0x01);
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});  // after the zlib stream: ignored by both
    std::vector<uint8_t> badVersion = good;
    // Zeroing the second version byte makes the header check fail while the stream stays intact.
    badVersion[5] = 0;
    // Large and incompressible: many pieces of input and output.
    std::vector<uint8_t> noise = BirdBodyBuilder().Image(1, 0, BirdWriter_NoiseBytes(300000, 5)).Body();
    std::vector<uint8_t> noiseFile = Wrap(noise);
    // Cutting the end off a large stream makes it fail after many pieces have already been
    // inflated and scanned.
    std::vector<uint8_t> noiseTruncated(noiseFile.begin(), noiseFile.end() - 100);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"sample", good},
        {"trailing bytes", trailing},
        {"version byte zero", badVersion},
        {"truncated stream", std::vector<uint8_t>(good.begin(), good.end() - 10)},
        {"not zlib", Bytes("bird\x01\x01 this is no zlib stream")},
        {"header only", Bytes(std::string("bird\x01\x01"))},
        {"three bytes", Bytes("bir")},
        {"empty", {}},
        {"exactly 8x", Wrap(BodyWithRatio(0))},
        {"over 8x", Wrap(BodyWithRatio(1))},
        {"length past the end", Wrap(pastEnd)},
        {"last block ends the body", Wrap(exactEnd)},
        {"stray record header", Wrap(strayHeader)},
        {"firmware under 4 bytes", Wrap(BirdBodyBuilder().Block(1, {1, 2, 3}).Body())},
        {"short serial offsets", Wrap(BirdBodyBuilder().Block(2, {0, 0, 0, 1, 0, 0, 0}).Body())},
        {"count only", Wrap({0, 0, 0, 0})},
        {"seven bytes", Wrap({0, 0, 0, 1, 1, 0, 0})},
        {"count mismatch", Wrap(BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Count(3).Body())},
        {"large", noiseFile},
        {"large truncated", noiseTruncated},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BirdFile file;
        // The && stops at the header check, so LoadBytes only runs on files whose header passes;
        // this combined result is the verdict both check functions must reproduce.
        bool loads = BirdFile::VerifyBytes(c.bytes.data(), c.bytes.size()) &&
                     file.LoadBytes(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(BirdFile::CheckBytes(c.bytes.data(), c.bytes.size()), loads);
        std::string path = dir / "check.bird";
        WriteBytes(path, c.bytes);
        // The same bytes written to disk must give the same verdict through the file-reading
        // check.
        EXPECT_EQ(BirdFile::CheckFile(path), loads);
    }
    EXPECT_FALSE(BirdFile::CheckFile(dir / "missing.bird"));
    // CheckFile rejects a missing path and a directory.
    EXPECT_FALSE(BirdFile::CheckFile(dir.path())) << "a directory is no file";
}

// VerifyFile only looks at the header: the lower-case signature and two non-zero version bytes.
// Whatever follows, or nothing at all, does not matter.
TEST(BirdFileVerify, ChecksSignatureAndTwoNonZeroVersionBytes)
{
    ScratchDir dir;
    const struct {
        std::string contents;
        bool valid;
    } cases[] = {
        {std::string("bird\x01\x01", 6) + "body", true},
        {std::string("bird\xff\x02", 6), true},
        {std::string("bird\x01\x00", 6), false},
        {std::string("bird\x00\x01", 6), false},
        {std::string("BIRD\x01\x01", 6), false},
        {std::string("bird\x01", 5), false},
        {"", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        std::string path = dir.write("v" + std::to_string(n++), c.contents);
        EXPECT_EQ(BirdFile::VerifyFile(path), c.valid);
    }
    TraceCapture trace(DEBUG_BirdFile);
    EXPECT_FALSE(BirdFile::VerifyFile(dir / "missing"));
    // An unopenable path is traced with the path in quotes.
    EXPECT_EQ(trace.Text(), "BIRDFILE: Error - cannot open bird file: '" + (dir / "missing") + "'\n");
}

}  // namespace
