#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "UpdateServerRequest.h"

namespace {

// Decodes text; nullopt when base64_decode returns null. Checks the NUL the
// decoder places after the data.
std::optional<std::string> Decode(const std::string& text)
{
    size_t length = 12345;
    std::unique_ptr<unsigned char, decltype(&free)> out(
        UpdateServerRequest::base64_decode(text.data(), text.size(), &length), &free);
    if (!out)
        return std::nullopt;
    EXPECT_EQ(out.get()[length], 0) << "no NUL after the data";
    return std::string(reinterpret_cast<const char*>(out.get()), length);
}

TEST(Base64Decode, StandardAlphabetAndFill)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAAA", std::string(3, '\0')},
        {"////", "\xff\xff\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.text), c.bytes);
    }
}

TEST(Base64Decode, EveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(Decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
                     "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
                     "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
                     "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w=="),
              all);
}

TEST(Base64Decode, LengthNotAMultipleOfFourIsRefused)
{
    for (const char* text : {"Z", "Zg", "Zg=", "Zm9vY", "Zm9vYg=", "Zm9vYmF\n", "Zm9\r\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode(text), std::nullopt);
    }
    size_t length = 99;
    EXPECT_EQ(UpdateServerRequest::base64_decode(nullptr, 4, &length), nullptr);
}

TEST(Base64Decode, TrailingLineEndsAreNotPartOfTheText)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9vYmFy\n", "foobar"}, {"Zm9vYmFy\r\n", "foobar"}, {"Zg==\r", "f"}, {"Zm8=\n\n", "fo"}, {"\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.text), c.bytes);
    }
}

TEST(Base64Decode, AnythingButTheAlphabetAndFinalFillIsRefused)
{
    const std::string refused[] = {
        "Zm9v*m9v",                      // outside the alphabet
        "Zm9v\x80m9v",                   // a high byte
        "Zm9v-_9v",                      // base64url characters are not ours
        "Zm9v Zm9",                      // inner white space
        "Zm9v\r\nZm9v",                  // a line end inside
        "Zg=v",                          // fill before the end
        "Zg==Zm9v",                      // fill in an earlier group
        "====", "A===", "Z=g=",          // too much fill, or fill between characters
        std::string("Zm\0v", 4),         // an embedded NUL
        "!!!!!!!!",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode(text), std::nullopt);
    }
}

}  // namespace
