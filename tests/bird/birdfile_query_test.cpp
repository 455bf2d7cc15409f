// The information block's fields, the model prefix rule, data patterns and
// the block dump.
#include <gtest/gtest.h>

#include "BirdFile.h"
#include "Log.h"
#include "bird_store_fixtures.h"

namespace {

// Loads a body holding a single information block with the given text fields.
BirdFile WithInfo(const std::string& build, const std::string& version, const std::string& serial,
                  const std::string& model)
{
    return LoadedBody(BirdBodyBuilder().Info(build, version, serial, model).Body());
}

TEST(BirdFileInfo, ParsesTheTextFields)
{
    struct Case {
        std::string build, version, serial;
        uint32_t wantBuild;
        std::string wantVersion;
        uint32_t wantSerial;
    };
    // 15 build characters are read; 123456789012345 is cut to 32 bits like strtoul's result.
    const uint32_t fifteenDigits = static_cast<uint32_t>(123456789012345ull);
    const Case cases[] = {
        {"120", "2.11.3", "0000ABCD", 120, "2.11.3", 0xABCD},
        {"  77", " 2.11.3", "  1F", 77, "", 0x1F},               // leading spaces
        {"42abc", "1.2.3 beta", "40F5849AFFFF", 42, "1.2.3", 0x40F5849A},  // 8 serial characters count
        {"1234567890123456", "123456789ABCDEFG", "xyz", fifteenDigits, "123456789ABCDEF", 0},
        {"", "", "", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build + "|" + c.version + "|" + c.serial);
        BirdFile file = WithInfo(c.build, c.version, c.serial, "M");
        EXPECT_EQ(file.GetBuild(), c.wantBuild);
        EXPECT_EQ(file.GetVersion(), c.wantVersion);
        EXPECT_EQ(file.GetSerialNumber(), c.wantSerial);
        // ValidateSerialNumber accepts exactly the parsed value and rejects the next one.
        EXPECT_TRUE(file.ValidateSerialNumber(c.wantSerial));
        EXPECT_FALSE(file.ValidateSerialNumber(c.wantSerial + 1));
    }
}

TEST(BirdFileInfo, FirstInformationBlockCounts)
{
    BirdFile file = LoadedBody(
        BirdBodyBuilder().Info("1", "1.0.0", "00000001", "A").Info("2", "2.0.0", "00000002", "B").Body());
    // The second information block is ignored for every field.
    EXPECT_EQ(file.GetBuild(), 1u);
    EXPECT_EQ(file.GetVersion(), "1.0.0");
    EXPECT_EQ(file.GetSerialNumber(), 1u);
    EXPECT_TRUE(file.ValidateModel("A"));
    EXPECT_FALSE(file.ValidateModel("B"));
}

TEST(BirdFileInfo, WithoutInformationBlockEverythingIsEmpty)
{
    BirdFile file = LoadedBody(BirdBodyBuilder().Image(1, 0, {1, 2, 3, 4}).Body());
    EXPECT_EQ(file.GetBuild(), 0u);
    EXPECT_EQ(file.GetVersion(), "");
    EXPECT_EQ(file.GetSerialNumber(), 0u);
    // Without an information block even an empty model is rejected, whereas an empty model matches
    // any non-empty field.
    EXPECT_FALSE(file.ValidateModel(""));
    EXPECT_FALSE(file.ValidateModel("ZT-PM1"));
}

TEST(BirdFileModel, PrefixRuleOnTheTrimmedField)
{
    const struct {
        std::string field;
        const char* model;
        bool match;
    } cases[] = {
        {"AB12", "AB12", true},
        {"AB12", "AB1", true},
        {"AB12", "", true},
        {"AB12", "AB12 ", false},
        {"AB12", "AB123", false},
        {"AB12", "ab12", false},
        {"AB 12", "AB 12", true},  // inner spaces stay
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false},
        {"", "A", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + "|" + c.model);
        BirdFile file = WithInfo("1", "1", "1", c.field);
        EXPECT_EQ(file.ValidateModel(c.model), c.match);
    }
    EXPECT_FALSE(WithInfo("1", "1", "1", "AB12").ValidateModel(nullptr));
}

TEST(BirdFileModel, MatchIsTraced)
{
    BirdFile file = WithInfo("1", "1", "1", "ZT-PM1");
    TraceCapture trace(DEBUG_BirdFile);
    EXPECT_TRUE(file.ValidateModel("ZT-PM"));
    EXPECT_FALSE(file.ValidateModel("ZT-X"));
    // Only the successful match is traced, with the full field and the requested model.
    EXPECT_EQ(trace.Text(), "Model matches model number ([ZT-PM1] == [ZT-PM])\n");
}

TEST(BirdFileData, FindsPatternsInFirmwareBlocksOnly)
{
    // Firmware data: 00 00 01 00 | 10 20 30 40 50 ; loader data holds 77 88.
    BirdFile file = LoadedBody(BirdBodyBuilder()
                               .Image(0, 0, {0x77, 0x88})
                               .Image(1, 0x100, {0x10, 0x20, 0x30, 0x40, 0x50})
                               .Body());
    const struct {
        std::vector<uint8_t> pattern;
        bool found;
        std::string trace;
    } cases[] = {
        {{0x00, 0x01}, true, "Found data at 1\n"},  // offsets count the address bytes
        {{0x40, 0x50}, true, "Found data at 7\n"},  // the last offset that fits
        {{0x00}, true, "Found data at 0\nFound data at 1\nFound data at 3\n"},
        {{0x50, 0x60}, false, ""},
        {{0x77, 0x88}, false, ""},
        {std::vector<uint8_t>(10, 0), false, ""},  // longer than the block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        TraceCapture trace(DEBUG_BirdFile);
        EXPECT_EQ(file.ValidateData(c.pattern.data(), static_cast<uint32_t>(c.pattern.size())), c.found);
        EXPECT_EQ(trace.Text(), "BIRDFILE: looking for data pattern in []\n" + c.trace + "\n");
    }
    uint8_t any = 0;
    // A zero-length or null pattern is rejected without a search.
    EXPECT_FALSE(file.ValidateData(&any, 0));
    EXPECT_FALSE(file.ValidateData(nullptr, 4));
}

TEST(BirdFileDump, PrintsHexAndCharacterColumns)
{
    std::vector<uint8_t> long_(51);
    for (size_t i = 0; i < long_.size(); i++)
        long_[i] = static_cast<uint8_t>('a' + i % 26);
    BirdFile file = LoadedBody(BirdBodyBuilder().Block(7, {'A', 0x01, 'B'}).Block(9, long_).Body());

    testing::internal::CaptureStdout();
    EXPECT_TRUE(file.DumpBlocks(7));
    // Each byte prints as two hex digits and a space, then one more space and the character
    // column; the non-printable 0x01 shows as a space.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "BIRDFILE: BLOCK DUMP []\n \r\n000000: 41 01 42  A B\n\n");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(file.DumpBlocks(9));
    std::string text = testing::internal::GetCapturedStdout();
    std::string row;
    for (int i = 0; i < 50; i++) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02X ", long_[i]);
        row += hex;
    }
    std::string chars(long_.begin(), long_.begin() + 50);
    // Rows hold 50 bytes and the row offset is printed in decimal, so the 51st byte starts row
    // 000050.
    EXPECT_EQ(text, "BIRDFILE: BLOCK DUMP []\n \r\n000000: " + row + " " + chars + "\r\n000050: 79  y\n\n");

    testing::internal::CaptureStdout();
    // With no firmware blocks only the heading is printed, and the call still returns true.
    EXPECT_TRUE(file.DumpBlocks(BirdFile::BLOCK_FIRMWARE));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "BIRDFILE: BLOCK DUMP []\n\n");
}

}  // namespace
