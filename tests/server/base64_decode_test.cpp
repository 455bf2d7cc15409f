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
    for (const char* text : {"Z", "Zg", "Zg=", "Zm9vY", "Zm9vYg=", "Zm9vYmFy\n", "Zm9v\r"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Decode(text), std::nullopt);
    }
    size_t length = 99;
    EXPECT_EQ(UpdateServerRequest::base64_decode(nullptr, 4, &length), nullptr);
}

TEST(Base64Decode, CharactersOutsideTheAlphabetCountAsZeroBits)
{
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"Zm9v*m\x80y", "foo\x02\x60\x32"},  // '*' and 0x80 are zero bits
        {"Zg=v", std::string("f\0", 2)},  // '=' counts as zero bits, and shortens the output once
        {"-_-_", std::string(3, '\0')},  // base64url characters are not ours
        {"====", std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.text), c.bytes);
    }
    // Embedded NUL and high bytes inside the given length are read as characters, never beyond it.
    EXPECT_EQ(Decode(std::string("Zm\0v", 4)), std::string("f\x60\x2f", 3));
    EXPECT_EQ(Decode(std::string("\xff\xfe\xfd\xfc", 4)), std::string(3, '\0'));
}

}  // namespace
