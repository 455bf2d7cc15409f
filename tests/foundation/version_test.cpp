/*
 * Checks version packing, parsing and printing, the library's own version and feature queries, the
 * text for each aErr code, and the model-name table. Versions use two 32-bit layouts. In the
 * legacy layout, per the cases, major and minor sit in the top two nibbles with patch below; the
 * other layout has 0x2F in the top byte, then one byte each for major, minor and patch.
 * aVersion_IsLegacyFormat tells the two apart, and the Parse functions read either.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "aDefs.h"
#include "aError.h"
#include "aVersion.h"

namespace {

struct PackCase {
    uint8_t major, minor, patch;
    uint32_t packed;
    bool legacy;
};

TEST(Version, PacksAndParsesBothLayouts)
{
    // Pack picks the layout from the numbers: 2.14.255 still fits the legacy layout, while 2.15.0
    // and 3.0.1 use the other, and 0.0.0 packs to 0.
    const PackCase cases[] = {
        {2, 11, 3, 0x2B000003u, true},
        {2, 14, 255, 0x2E0000FFu, true},
        {2, 15, 0, 0x2F020F00u, false},
        {3, 0, 1, 0x2F030001u, false},
        {0, 0, 0, 0x00000000u, true},
        {1, 10, 7, 0x1A000007u, true},
        {255, 255, 255, 0x2FFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch));
        uint32_t v = aVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(v, c.packed);
        EXPECT_EQ(aVersion_IsLegacyFormat(v), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(v), c.major);
        EXPECT_EQ(aVersion_ParseMinor(v), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(v), c.patch);
    }
}

TEST(Version, LegacyPatchIs24BitsWideWhenRead)
{
    EXPECT_EQ(aVersion_ParseMajor(0x1A012345u), 1);
    EXPECT_EQ(aVersion_ParseMinor(0x1A012345u), 10);
    // Read as legacy, everything below the two top nibbles is patch, so 0x012345 gives 74565. Pack
    // cannot write such a value, since it takes a uint8_t patch.
    EXPECT_EQ(aVersion_ParsePatch(0x1A012345u), 74565u);
    char text[32];
    // The return is the length of the text, 10 for "1.10.74565", not counting the terminator.
    EXPECT_EQ(aVersion_ParseString(0x1A012345u, text, sizeof(text)), 10);
    EXPECT_STREQ(text, "1.10.74565");
    // snprintf semantics: cut to the buffer, full length returned.
    char small[4];
    // "3.0.1" needs 5 characters; the 4-byte buffer holds 3 of them and the terminator, and the
    // return is still 5.
    EXPECT_EQ(aVersion_ParseString(0x2F030001u, small, sizeof(small)), 5);
    EXPECT_STREQ(small, "3.0");
}

TEST(Version, CompareIsAtLeast)
{
    // The first three arguments are the version tested and the last three the minimum. Major
    // outweighs minor and patch, so 3.0.0 passes against 2.99.99.
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 11, 3, 2, 11, 3));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 11, 3, 2, 12, 0));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 99, 99));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 11, 2, 2, 11, 3));
    // IsAtLeast tests the library's own version, 2.11.3, against the given minimum.
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 3));
    EXPECT_TRUE(aVersion_IsAtLeast(1, 255, 255));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 11, 4));
}

TEST(Version, LibraryVersionAndFeatures)
{
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 11);
    EXPECT_EQ(aVersion_GetPatch(), 3u);
    EXPECT_STREQ(aVersion_GetString(), "2.11.3");
    // Compares pointers: each call returns the same string.
    EXPECT_EQ(aVersion_GetString(), aVersion_GetString());
    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    // Features match whole names only, so a prefix is not enough, and null matches nothing.
    EXPECT_FALSE(aVersion_HasFeature("VERSIO"));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    // The list is handed back through DestroyFeatureList, which also nulls the caller's pointer.
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(ErrorText, EveryCodeHasItsNameAndDescription)
{
    struct Entry {
        aErr code;
        const char* name;
        const char* description;
    };
    const Entry entries[] = {
        {aErrNone, "aErrNone", "Success, no error"},
        {aErrMemory, "aErrMemory", "Memory allocation"},
        {aErrParam, "aErrParam", "Invalid parameter"},
        {aErrNotFound, "aErrNotFound", "Not found"},
        {aErrFileNameLength, "aErrFileNameLength", "File name too long"},
        {aErrBusy, "aErrBusy", "Resource busy"},
        {aErrIO, "aErrIO", "Input/Output error"},
        {aErrMode, "aErrMode", "Invalid Mode"},
        {aErrWrite, "aErrWrite", "Write error"},
        {aErrRead, "aErrRead", "Read error"},
        {aErrEOF, "aErrEOF", "End of file"},
        {aErrNotReady, "aErrNotReady", "Not ready, no bytes available"},
        {aErrPermission, "aErrPermission", "Insufficient permissions"},
        {aErrRange, "aErrRange", "Value out of range"},
        {aErrSize, "aErrSize", "Invalid Size"},
        {aErrOverrun, "aErrOverrun", "Buffer/queue overrun"},
        {aErrParse, "aErrParse", "Parse error"},
        {aErrConfiguration, "aErrConfiguration", "Configuration error"},
        {aErrTimeout, "aErrTimeout", "Timeout occurred"},
        {aErrInitialization, "aErrInitialization", "Initialization error"},
        {aErrVersion, "aErrVersion", "Invalid version"},
        {aErrUnimplemented, "aErrUnimplemented", "Functionality unimplemented"},
        {aErrDuplicate, "aErrDuplicate", "Duplicate request"},
        {aErrCancel, "aErrCancel", "Cancellation occurred, or did not complete"},
        {aErrPacket, "aErrPacket", "Packet byte invalid"},
        {aErrConnection, "aErrConnection", "Connection error"},
        {aErrIndexRange, "aErrIndexRange", "Index out of range"},
        {aErrShortCommand, "aErrShortCommand", "Zentrel command to short"},
        {aErrInvalidEntity, "aErrInvalidEntity", "Invalid entity error"},
        {aErrInvalidOption, "aErrInvalidOption", "Invalid option code"},
        {aErrResource, "aErrResource", "Resource unavailable"},
        {aErrMedia, "aErrMedia", "Media error"},
        {aErrAsyncReturn, "aErrAsyncReturn", "Asynchronous return error"},
        {aErrStreamStale, "aErrStreamStale", "Stream value is stale"},
        {aErrUnknown, "aErrUnknown", "Unknown error"},
    };
    // The codes must run from 0 without gaps in the order listed. That makes aErrUnknown, the last
    // entry, 34, for 35 codes in all.
    int expected = 0;
    for (const auto& e : entries) {
        EXPECT_EQ(e.code, expected++) << e.name;
        EXPECT_STREQ(aError_GetErrorText(e.code), e.name);
        EXPECT_STREQ(aError_GetErrorDescription(e.code), e.description);
    }
    EXPECT_EQ(expected, aErrUnknown + 1);
}

TEST(ErrorText, NamesDescriptionsAndClamping)
{
    EXPECT_STREQ(aError_GetErrorText(aErrNone), "aErrNone");
    EXPECT_STREQ(aError_GetErrorText(aErrShortCommand), "aErrShortCommand");
    // Values outside 0 to 34, above or below, read as the aErrUnknown name and description.
    EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(35)), "aErrUnknown");
    EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(1000)), "aErrUnknown");
    EXPECT_STREQ(aError_GetErrorDescription(aErrTimeout), "Timeout occurred");
    EXPECT_STREQ(aError_GetErrorDescription(aErrCancel), "Cancellation occurred, or did not complete");
    EXPECT_STREQ(aError_GetErrorDescription(static_cast<aErr>(99)), "Unknown error");
    EXPECT_STREQ(aError_GetErrorText(static_cast<aErr>(-1)), "aErrUnknown");
    // Every code has its own name, and the name is the enumerator's.
    std::set<std::string> names;
    for (int code = 0; code <= aErrUnknown; ++code)
        names.insert(aError_GetErrorText(static_cast<aErr>(code)));
    // 35 distinct names for codes 0 to 34 means no two codes share a name.
    EXPECT_EQ(names.size(), 35u);
}

TEST(ModelNames, SeventeenDistinctNamesNoneAPrefixOfAnother)
{
    // Each of these 17 codes must have a real name of at most 16 characters, distinct from the
    // others.
    const int codes[] = {4, 5, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
    std::set<std::string> names;
    for (int code : codes) {
        std::string name = aDefs_GetModelName(static_cast<uint8_t>(code));
        EXPECT_NE(name, "Unknown") << code;
        EXPECT_LE(name.size(), 16u) << code;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 17u);
    for (const auto& a : names) {
        for (const auto& b : names) {
            if (a != b) {
                // rfind(a, 0) is 0 only when b starts with a, so a match means a is a prefix of b.
                EXPECT_NE(b.rfind(a, 0), 0u) << a << " is a prefix of " << b;
            }
        }
    }
    // These codes, outside the named set, must read as "Unknown".
    for (int code : {0, 1, 6, 12, 28, 255})
        EXPECT_STREQ(aDefs_GetModelName(static_cast<uint8_t>(code)), "Unknown") << code;
}

}  // namespace
