// In-memory patches: serial number and descriptor, descrambling, vector checksum.
#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "BirdFile.h"
#include "Log.h"
#include "bird_store_fixtures.h"

namespace {

// Returns a block's bytes after its 4 address bytes; length counts those address bytes, so the
// result is length − 4 long.
std::vector<uint8_t> Code(const BirdBlock& block)
{
    return std::vector<uint8_t>(block.data + 4, block.data + block.length);
}

// Bytes counting up from first, wrapping past 0xFF through the cast.
std::vector<uint8_t> Ramp(uint8_t first, size_t count)
{
    std::vector<uint8_t> code(count);
    for (size_t i = 0; i < count; i++)
        code[i] = static_cast<uint8_t>(first + i);
    return code;
}

using Patch = std::pair<size_t, std::vector<uint8_t>>;  // code offset, bytes written there

const std::vector<uint8_t> kSerialWord = {0x9A, 0x84, 0xF5, 0x40};  // 0x40F5849A, low byte first

// The descriptor characters "40F5849A" go into the low byte of 8 UTF-16 units.
std::vector<Patch> DescriptorAt(size_t offset)
{
    // Only the low byte of each unit is patched, so the descriptor spans 16 bytes from offset and
    // every second byte keeps its ramp value.
    const char* text = "40F5849A";
    std::vector<Patch> patches;
    for (size_t i = 0; i < 8; i++)
        patches.push_back({offset + 2 * i, {static_cast<uint8_t>(text[i])}});
    return patches;
}

// Two firmware blocks: A at 0x1000 and B at 0x2000, 32 code bytes each, and a
// loader over B's addresses that must never be touched.
TEST(BirdFileSerial, PatchesOnlyWhereTheWholeItemFits)
{
    struct Case {
        const char* name;
        uint32_t serialAddress, descriptorAddress;
        bool result;
        std::vector<Patch> a, b;
    };
    const Case cases[] = {
        {"serial in the second block", 0x2004, 0, true, {}, {{4, kSerialWord}}},
        {"serial ends at the end of the code", 0x101C, 0, true, {{28, kSerialWord}}, {}},
        {"serial straddles the end", 0x101E, 0, true, {}, {}},
        {"serial below the block", 0x0FFE, 0, true, {}, {}},
        {"serial past every block", 0x3000, 0, true, {}, {}},
        {"no addresses", 0, 0, false, {}, {}},
        {"descriptor at the start", 0, 0x1000, true, DescriptorAt(0), {}},
        {"descriptor ends at the end of the code", 0, 0x1010, true, DescriptorAt(16), {}},
        {"descriptor straddles the end", 0, 0x1012, false, {}, {}},
        {"both", 0x2000, 0x1004, true, DescriptorAt(4), {{0, kSerialWord}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The loader is first in the file and covers B's address range, so a patch that looked at
        // loader blocks would corrupt its 0x40 ramp.
        BirdFile file = LoadedBody(BirdBodyBuilder()
                                   .SerialOffsets(c.serialAddress, c.descriptorAddress)
                                   .Image(0, 0x2000, Ramp(0x40, 32))
                                   .Image(1, 0x1000, Ramp(0x00, 32))
                                   .Image(1, 0x2000, Ramp(0x80, 32))
                                   .Body());
        ASSERT_TRUE(file.HasSerialOffsets());
        EXPECT_EQ(file.ReplaceSerialNumber(0x40F5849A), c.result);

        // The expected code starts as the original ramps and gets each listed patch copied in at
        // its offset.
        std::vector<uint8_t> wantA = Ramp(0x00, 32), wantB = Ramp(0x80, 32);
        for (const Patch& p : c.a)
            std::copy(p.second.begin(), p.second.end(), wantA.begin() + static_cast<long>(p.first));
        for (const Patch& p : c.b)
            std::copy(p.second.begin(), p.second.end(), wantB.begin() + static_cast<long>(p.first));
        std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
        EXPECT_EQ(Code(firmware[0]), wantA);
        EXPECT_EQ(Code(firmware[1]), wantB);
        EXPECT_EQ(Code(file.FindBlocks(BirdFile::BLOCK_LOADER)[0]), Ramp(0x40, 32));
        EXPECT_EQ(firmware[1].address, 0x2000u);  // the address bytes are never patched
    }
}

TEST(BirdFileSerial, FalseWithoutOffsetsOrFirmware)
{
    // Without an offsets block nothing is patched and the call returns false.
    BirdFile noOffsets = LoadedBody(BirdBodyBuilder().Image(1, 0, Ramp(0, 16)).Body());
    EXPECT_FALSE(noOffsets.HasSerialOffsets());
    EXPECT_FALSE(noOffsets.ReplaceSerialNumber(1));
    EXPECT_EQ(Code(noOffsets.Blocks()[0]), Ramp(0, 16));

    // With offsets but only a loader block there is no firmware to patch, and the call returns
    // false.
    BirdFile noFirmware = LoadedBody(BirdBodyBuilder().SerialOffsets(4, 8).Image(0, 0, Ramp(0, 16)).Body());
    EXPECT_FALSE(noFirmware.ReplaceSerialNumber(1));
}

TEST(BirdFileSerial, TracesTheOldAndNewWord)
{
    // The serial address 0x2004 is code offset 4 in the block at 0x2000.
    BirdFile file = LoadedBody(BirdBodyBuilder().SerialOffsets(0x2004, 0).Image(1, 0x2000, Ramp(0x80, 8)).Body());
    TraceCapture trace(DEBUG_BirdFile);
    EXPECT_TRUE(file.ReplaceSerialNumber(0x40F5849A));
    // The old word is code bytes 84 85 86 87 read low byte first, giving 87868584.
    EXPECT_EQ(trace.Text(), "BIRDFILE: updating serial number from 87868584 ==> 40F5849A\n");
}

TEST(BirdFileDecode, ZeroKeyChainsEachBlockFromZero)
{
    const std::vector<uint8_t> a = {0x11, 0x22, 0x33}, b = {0x01, 0x01, 0x01, 0x01};
    BirdFile file = LoadedBody(
        BirdBodyBuilder().Image(1, 0xAABBCCDD, a).Image(0, 0, {5, 5}).Image(1, 0x100, b).Body());
    // Four zero key words still run the chained decoding and report success.
    EXPECT_TRUE(file.DecodeFirmwareBlocks(0, 0, 0, 0));
    std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    // out = byte ^ previous out, starting from 0 in every block.
    EXPECT_EQ(Code(firmware[0]), (std::vector<uint8_t>{0x11, 0x33, 0x00}));
    // 01, 01^01 = 00, 01^00 = 01, 00^01... the same alternation: the chain starts again at 0
    // although a loader block sits between the two firmware blocks.
    EXPECT_EQ(Code(firmware[1]), (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x00}));
    // The address bytes of each block are left undecoded.
    EXPECT_EQ(firmware[0].data[0], 0xAA);
    EXPECT_EQ(firmware[0].data[3], 0xDD);
    EXPECT_EQ(Code(file.FindBlocks(BirdFile::BLOCK_LOADER)[0]), (std::vector<uint8_t>{5, 5}));
}

TEST(BirdFileDecode, KeyBytesRunMostSignificantFirstAndRepeatEvery16)
{
    BirdFile file = LoadedBody(BirdBodyBuilder().Image(1, 0, {0x10, 0x20, 0x30}).Body());
    // The first key word supplies key bytes 0 to 3, high byte first: A0, B0, C0, D0.
    EXPECT_TRUE(file.DecodeFirmwareBlocks(0xA0B0C0D0, 0, 0, 0));
    // 0x10^A0 = B0; 0x20^B0^B0 = 20; 0x30^C0^20 = D0.
    EXPECT_EQ(Code(file.Blocks()[0]), (std::vector<uint8_t>{0xB0, 0x20, 0xD0}));

    // 17th byte uses key byte 0 again: code of 17 zero bytes with key byte 0 = 0x5A.
    BirdFile wrap = LoadedBody(BirdBodyBuilder().Image(1, 0, std::vector<uint8_t>(17, 0)).Body());
    // Only key byte 0 is non-zero, so on zero input byte 0 becomes 0x5A and bytes 1 to 15 just
    // carry it forward through the chain.
    wrap.DecodeFirmwareBlocks(0x5A000000, 0, 0, 0);
    std::vector<uint8_t> out = Code(wrap.Blocks()[0]);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(out[15], 0x5A);  // only chained
    EXPECT_EQ(out[16], 0x00);  // 0 ^ 5A ^ 5A
}

TEST(BirdFileDecode, UndoesTheWritersScrambling)
{
    const std::array<uint32_t, 4> key = {0x12345678, 0x9ABCDEF0, 0x0F1E2D3C, 0x4B5A6978};
    BirdContent content = SampleBirdContent();
    content.scrambleKey = key;
    std::vector<uint8_t> bytes = BirdWriter_Make(content);
    BirdFile file;
    ASSERT_TRUE(file.LoadBytes(bytes.data(), bytes.size()));
    // The writer scrambles with the same four words, so the loaded code differs until it is
    // decoded.
    EXPECT_NE(Code(file.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), content.firmware[0].code);
    file.DecodeFirmwareBlocks(key[0], key[1], key[2], key[3]);
    EXPECT_EQ(Code(file.FindBlocks(BirdFile::BLOCK_FIRMWARE)[0]), content.firmware[0].code);
}

// Serialises each 32-bit word low byte first.
std::vector<uint8_t> Words(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> bytes;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

TEST(BirdFileVectorChecksum, RewritesWordSevenOfCodeLoadedAtZero)
{
    // Word 5 holds 0x1000 so that leaving it out of the sum changes the result: with it the total
    // would be 4118 instead of 22.
    std::vector<uint8_t> vectors = Words({1, 2, 3, 4, 5, 0x1000, 7, 8, 9});
    std::vector<uint8_t> shortVectors(vectors.begin(), vectors.begin() + 31);
    // Only the first image is patched: the one at 0x100 is not loaded at address 0, the 31-byte
    // one is one byte short of eight whole words, and the loader is not firmware.
    BirdFile file = LoadedBody(BirdBodyBuilder()
                               .Image(1, 0, vectors)
                               .Image(1, 0x100, vectors)
                               .Image(1, 0, shortVectors)
                               .Image(0, 0, vectors)
                               .Body());
    TraceCapture trace(DEBUG_BirdFile);
    EXPECT_TRUE(file.ReplaceVectorChecksum());
    // 1+2+3+4+5+7 = 22 (word 5 left out); word 7 becomes -22.
    std::vector<BirdBlock> firmware = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    EXPECT_EQ(Code(firmware[0]), Words({1, 2, 3, 4, 5, 0x1000, 7, 0xFFFFFFEA, 9}));
    EXPECT_EQ(Code(firmware[1]), vectors);
    EXPECT_EQ(Code(firmware[2]), shortVectors);
    EXPECT_EQ(Code(file.FindBlocks(BirdFile::BLOCK_LOADER)[0]), vectors);
    // The old word 7 is 8, and the new one is 0xFFFFFFEA, the 32-bit form of -22.
    EXPECT_EQ(trace.Text(), "BIRDFILE: updating vector checksum from 00000008 ==> FFFFFFEA\n");
}

}  // namespace
