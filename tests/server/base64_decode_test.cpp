#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Base64Stream.h"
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

// Decodes text in pieces of `piece` characters (the first one `first` long)
// with the stream decoder; nullopt when it refuses the text.
std::optional<std::string> DecodeInPieces(const std::string& text, size_t first, size_t piece)
{
    Base64Stream stream;
    std::string out;
    size_t at = 0;
    size_t step = first;
    while (at < text.size()) {
        size_t n = std::min(step, text.size() - at);
        std::string room(Base64Stream::MaxOutput(n), '\0');
        size_t produced = 99;
        bool ok = stream.Feed(text.data() + at, n, reinterpret_cast<unsigned char*>(room.data()), &produced);
        EXPECT_LE(produced, room.size());
        if (!ok) {
            EXPECT_EQ(produced, 0u);
            EXPECT_FALSE(stream.Finish());
            return std::nullopt;
        }
        out.append(room, 0, produced);
        at += n;
        step = piece;
    }
    if (!stream.Finish())
        return std::nullopt;
    return out;
}

// A download is decoded as it arrives, in pieces cut anywhere: the stream
// decoder must accept and refuse exactly what the whole decoder does, and
// give the same bytes, wherever the pieces are cut.
TEST(Base64Stream, AgreesWithTheWholeDecoderWhereverThePiecesAreCut)
{
    std::string every;
    for (int i = 0; i < 256; ++i)
        every += static_cast<char>(i);
    const std::string texts[] = {
        "", "Zg==", "Zm8=", "Zm9v", "Zm9vYmFy", "Zm9vYg==", "Zm9vYmE=",
        "TWFu", "TWFuIGlzIGRpc3Rpbmd1aXNoZWQ=",
        // refused: outside the alphabet, misplaced fill, data after fill, short
        "Zm9v*m9v", "Zm9v\x80m9v", "Zm9v-_9v", "Zm9v Zm9", "Zg=v", "Zg==Zm9v", "Zg==Z",
        "====", "A===", "Z=g=", "Zm9", "Zm9vY", std::string("Zm\0v", 4), "!!!!!!!!",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::optional<std::string> whole = Decode(text);
        for (size_t first = 1; first <= text.size() + 1; ++first) {
            for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(5), text.size() + 1}) {
                SCOPED_TRACE(std::to_string(first) + "/" + std::to_string(piece));
                EXPECT_EQ(DecodeInPieces(text, first, piece), whole);
            }
        }
    }
}

TEST(Base64Stream, LongTextInOddPiecesGivesEveryByte)
{
    // Every byte value many times over, in pieces that never fall on a group.
    std::string bytes;
    for (int i = 0; i < 40000; ++i)
        bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        size_t n = std::min<size_t>(3, bytes.size() - i);
        if (n > 1)
            group |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (n > 2)
            group |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[group >> 18];
        text += alphabet[(group >> 12) & 63];
        text += n > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += n > 2 ? alphabet[group & 63] : '=';
    }
    EXPECT_EQ(DecodeInPieces(text, 7, 4093), bytes);
    EXPECT_EQ(DecodeInPieces(text, 16384, 16383), bytes);
}

}  // namespace
