// The LPC ISP client's arithmetic and text handling, without a port: wait
// times, uuencoding, checksums, copy sizes, sectors, status lines and texts.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NXPSerial.h"
#include "trace_capture.h"

namespace {

// Each seed gives its own repeatable byte sequence.
std::vector<uint8_t> sRandomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

}  // namespace

TEST(NXPWaitTime, TransferTimeOfBytesPlusTwoCharacters)
{
    struct Case {
        unsigned long bytes;
        unsigned baud;
        int ms;
    } cases[] = {
        {14, 115200, 2}, {14, 9600, 16}, {0, 2400, 8}, {4, 230400, 1}, {1000, 9600, 940}, {61, 115200, 5},
    };
    // The cases cover zero bytes, rates from 2400 to 230400, and a long transfer.
    for (const Case& c : cases)
        EXPECT_EQ(WAIT_TIME_MS(c.bytes, c.baud), c.ms) << c.bytes << " bytes at " << c.baud;
}

TEST(NXPUuencode, Characters)
{
    struct Case {
        unsigned value;
        char c;
    } cases[] = {{0, '`'}, {64, '`'}, {1, '!'}, {63, '_'}, {65, '!'}, {32, '@'}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::uuchar(c.value), c.c) << c.value;
}

TEST(NXPUuencode, KnownLines)
{
    struct Case {
        std::string data;
        std::string line;
    } cases[] = {
        {"abc", "#86)C"},
        {std::string(1, '\0'), "!````"},
        {"ab", "\"86(`"},
        {"", "`"},
    };
    for (const Case& c : cases) {
        char out[128];
        // uuencode returns how many input bytes it encoded and ends the line with a NUL; an empty
        // input gives only the count character '`'.
        long n = NXPSerialClass::uuencode(out, reinterpret_cast<const uint8_t*>(c.data.data()),
                                          static_cast<unsigned>(c.data.size()));
        EXPECT_EQ(n, static_cast<long>(c.data.size()));
        EXPECT_EQ(std::string(out), c.line);
    }
}

TEST(NXPUuencode, FullLineIs61CharactersStartingWithM)
{
    std::vector<uint8_t> data = sRandomBytes(45, 1);
    char out[128];
    // 45 bytes give the count character 'M' (0x20 + 45) and 15 groups of four characters, 61 in
    // all.
    NXPSerialClass::uuencode(out, data.data(), 45);
    EXPECT_EQ(strlen(out), 61u);
    EXPECT_EQ(out[0], 'M');
    // No character is a space, because zero is always written as '`'.
    for (size_t i = 0; i < 61; ++i)
        EXPECT_TRUE(out[i] > 0x20 && out[i] <= 0x60) << "character " << i << " is " << int(out[i]);
}

TEST(NXPUuencode, EveryLengthRoundTrips)
{
    for (unsigned length = 0; length <= 45; ++length) {
        std::vector<uint8_t> data = sRandomBytes(length, length + 7);
        char line[128];
        NXPSerialClass::uuencode(line, data.data(), length);
        // One count character plus four per started group of three: 4 bytes give 1 + 4 * 2 = 9.
        EXPECT_EQ(strlen(line), 1 + 4 * ((length + 2) / 3));
        // The 0xA5 fill shows whether decoding wrote the padding bytes of the last group past the
        // declared count.
        std::vector<uint8_t> back(64, 0xA5);
        ASSERT_EQ(NXPSerialClass::uudecode(back.data(), 64, line), static_cast<int>(length));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << "length " << length;
        EXPECT_EQ(back[length], 0xA5) << "stored past the declared count, length " << length;
    }
}

TEST(NXPUudecode, DeclaredCountAboveCapacityStoresNothing)
{
    char line[128];
    std::vector<uint8_t> data = sRandomBytes(45, 3);
    NXPSerialClass::uuencode(line, data.data(), 45);
    std::vector<uint8_t> out(44, 0x5A);
    // A declared count of 45 is above the capacity of 44: nothing is stored and 0 is returned.
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 44, line), 0);
    for (uint8_t b : out)
        ASSERT_EQ(b, 0x5A);
    // A capacity of zero refuses even a one-byte line.
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 0, "!````"), 0);
}

TEST(NXPUudecode, ShortLinesStopAtTheirEndAndSayOverrun)
{
    struct Case {
        const char* line;
        int declared;
        size_t stored;  // bytes that could be decoded before the line ended
    } cases[] = {
        {"#86", 3, 0},         // group cut short
        {"&86)C", 6, 3},       // one group of two
        {"", 32, 0},           // an empty line declares (0 - 0x20) & 0x3F bytes
        {"M", 45, 0},
    };
    for (const Case& c : cases) {
        TraceCapture trace(DEBUG_NXPSerial);
        std::vector<uint8_t> out(64, 0xEE);
        // A line too short still returns its declared count; only the logged text reports the
        // overrun.
        EXPECT_EQ(NXPSerialClass::uudecode(out.data(), 64, c.line), c.declared) << "[" << c.line << "]";
        EXPECT_NE(trace.Text().find("Error buffer overrun\n"), std::string::npos) << "[" << c.line << "]";
        // The first byte past what could be decoded must still hold the fill.
        EXPECT_EQ(out[c.stored], 0xEE) << "[" << c.line << "]";
    }
}

TEST(NXPChecksum, ArithmeticSumOfUnsignedBytes)
{
    std::vector<uint8_t> ff(1000, 0xFF);
    EXPECT_EQ(NXPSerialClass::sum(ff.data(), 0), 0);
    EXPECT_EQ(NXPSerialClass::sum(ff.data(), 2), 510);
    // A plain arithmetic sum with no wrap at 256: 1000 * 255 is 255000.
    EXPECT_EQ(NXPSerialClass::sum(ff.data(), 1000), 255000);
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(NXPSerialClass::sum(abc, 3), 0x61 + 0x62 + 0x63);
}

TEST(NXPFlash, CopyLengthIsTheSmallestCopySizeThatHolds)
{
    struct Case {
        unsigned count, length;
    } cases[] = {{0, 256},     {1, 256},      {256, 256},    {257, 512},   {512, 512},
                 {513, 1024},  {1024, 1024},  {1025, 4096},  {4096, 4096}, {5000, 5000}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;
}

TEST(NXPFlash, CopyLengthAboveTheLargestIsLogged)
{
    TraceCapture trace(DEBUG_NXPSerial);
    // Above 4096 the count comes back unchanged, and the log line says it is too large.
    EXPECT_EQ(NXPSerialClass::CopyLength(5000), 5000u);
    EXPECT_EQ(trace.Text(), "Copy length is too large. 5000 > 4096.\n");
}

TEST(NXPFlash, SectorFromAddress)
{
    struct Case {
        unsigned address;
        int sector;
    } cases[] = {{0, 0},        {0x0FFF, 0},   {0x1000, 1},   {0xF000, 15},       {0xFFFF, 15},
                 {0x10000, 16}, {0x17FFF, 16}, {0x18000, 17}, {0x78000, 29},      {0x7FFFF, 29},
                 {0x80000, 30}, {0x10001000, 30}, {0xFFFFFFFF, 30}};
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << std::hex << c.address;
}

TEST(NXPFlash, SectorMapCoversHalfAMegabyteWithoutGaps)
{
    uint32_t next = 0;
    unsigned n = 0;
    // The table ends with an entry whose start is -1; that entry has size 0 and sector 30.
    for (; NXP_LPC17XX_sectors[n].start != -1; ++n) {
        EXPECT_EQ(static_cast<uint32_t>(NXP_LPC17XX_sectors[n].start), next) << "sector " << n;
        EXPECT_EQ(NXP_LPC17XX_sectors[n].sector, n);
        EXPECT_EQ(NXP_LPC17XX_sectors[n].size, n < 16 ? 0x1000u : 0x8000u);
        next += NXP_LPC17XX_sectors[n].size;
    }
    EXPECT_EQ(n, 30u);
    // 16 * 0x1000 + 14 * 0x8000 = 0x10000 + 0x70000 = 0x80000.
    EXPECT_EQ(next, 0x80000u);
    EXPECT_EQ(NXP_LPC17XX_sectors[n].size, 0u);
    EXPECT_EQ(NXP_LPC17XX_sectors[n].sector, 30u);
}

TEST(NXPStatus, ErrorTextOfAReplyLine)
{
    struct Case {
        const char* reply;
        const char* text;
    } cases[] = {
        {"0\r\n", "CMD_SUCCESS"},
        {"10\r\n", "COMPARE_ERROR"},
        {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"16", "INVALID_CODE"},
        {"0x13\r\n", "CODE_READ_PROTECTION_ENABLED"},
        {"20\r\n", "Unknown error"},
        {"25\r\n", "Unknown error"},
        {"-1\r\n", "Unknown error"},
        {"99999999999999999999\r\n", "Unknown error"},
        {nullptr, "Unknown error"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(NXPSerialClass::GetErrorText(c.reply), c.text) << (c.reply ? c.reply : "(null)");
    // ERROR_TEXT is indexed directly by status code.
    EXPECT_STREQ(NXPSerialClass::ERROR_TEXT[9], "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
}

// A status is the whole number on its line: 10 is COMPARE_ERROR, not a
// success that ends in 0.
TEST(NXPStatus, WholeNumberOfTheStatusLine)
{
    struct Case {
        std::string line;
        bool echo;
        long code;
    } cases[] = {
        {"0\r\n", true, 0},
        {"0\r\n", false, 0},
        {"10\r\n", true, 10},
        {"10\r\n", false, 10},
        {"19\r\n", true, 19},
        {"19\r\n", false, 19},
        {"20\r\n", false, 20},
        {std::string("\r\0" "0\r\n", 5), false, 0},  // stray CR and NUL before it
        {"x0\r\n", true, 0},                           // echo left-overs before it
        {"x0\r\n", false, -1},
        {"U 23130\r\n", true, 23130},  // an echo read as the status is no success
        {"0", true, -1},               // cut off: no CR LF
        {"0", false, -1},
        {"\r\n", true, -1},
        {"", false, -1},
        {"OK\r\n", false, -1},
        {"1 0\r\n", false, -1},
        {"1234567890\r\n", false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::StatusCode(c.line.data(), c.line.size(), c.echo), c.code)
            << "[" << c.line << "] echo " << c.echo;
    // A null buffer gives -1 whatever length is passed.
    EXPECT_EQ(NXPSerialClass::StatusCode(nullptr, 3, true), -1);
}

TEST(NXPStatus, ErrorIndexIsTheLastCharacterBeforeCrLfWithEchoOn)
{
    NXPSerialClass isp;
    // A new client starts with echo on.
    ASSERT_TRUE(isp.Echo());
    // The index of the last character before the CR LF: a length of 3 gives 0 and 4 gives 1;
    // shorter lengths give 0.
    EXPECT_EQ(isp.GetErrorIndex(3), 0);
    EXPECT_EQ(isp.GetErrorIndex(4), 1);
    EXPECT_EQ(isp.GetErrorIndex(2), 0);
    EXPECT_EQ(isp.GetErrorIndex(0), 0);
}
