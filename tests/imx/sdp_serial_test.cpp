// The i.MX serial download client over a serial port: against the boot-ROM
// stand-in on a pseudo-terminal, and against a bare pseudo-terminal where the
// test itself is the far end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Serial_SDPLoader.h"
#include "imx_rom_process.h"

namespace {

class SerialSdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both settings are static and outlive the test, so they are set again before every test
        // that needs them.
        Serial_SDPLoader::s_settleMs = 0;
        Serial_SDPLoader::s_stallLimitMs = 300;
    }

    // A client on the stand-in started with the options.
    void startRom(const std::vector<std::string>& options)
    {
        std::string error;
        ASSERT_TRUE(rom_.start(options, &error)) << error;
        port_ = rom_.port();
        // rec_ wraps the serial transport so the tests can inspect each packet and each write
        // result.
        rec_ = new RecordingTransport(new Serial_SDPLoader(port_.c_str()));
        ASSERT_TRUE(loader_.setLoader(rec_));
        ASSERT_EQ(loader_.init(), SDPLoader::kOK);
    }

    ImxRomProcess rom_;
    std::string port_;
    SDPLoader loader_;
    RecordingTransport* rec_ = nullptr;  // owned by loader_
};

// --- command packets ------------------------------------------------------

TEST(SdpPackets, CommandsAreSeventeenBytesWithReportIdOne)
{
    // Each command is the report id 1, the command code twice, a big-endian address, a format
    // byte, a big-endian count, then zeros up to 17 bytes. For example, 300 is 0x0000012C, and the
    // register read has format 0x20 and count 4.
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"write file 0x20000000, 300 bytes", SDPLoader::_createWriteFilePacket(0x20000000, 300),
         {0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x01, 0x2C, 0, 0, 0, 0, 0}},
        {"error status", SDPLoader::_createStatusPacket(),
         {0x01, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"jump 0x20000400", SDPLoader::_createJumpPacket(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS),
         {0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"read register 0x401F4410",
         SDPLoader::_create4ByteReadRegisterPacket(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET),
         {0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.packet, c.expected) << c.name;
}

// --- transport and loader set-up -----------------------------------------

TEST(SdpSetup, SetLoaderKeepsTheFirstTransport)
{
    SDPLoader loader;
    // Before a transport is set, init returns kNoTransport, and a null transport is refused.
    EXPECT_EQ(loader.init(), SDPLoader::kNoTransport);
    EXPECT_FALSE(loader.setLoader(nullptr));
    auto* first = new Serial_SDPLoader("/nonexistent/first");
    auto* second = new Serial_SDPLoader("/dev/null");
    EXPECT_TRUE(loader.setLoader(first));
    // Once a transport is set, a second one is refused.
    EXPECT_FALSE(loader.setLoader(second));
    delete second;  // still ours: the loader refused it
    // The first transport is the one used: its port does not exist.
    EXPECT_EQ(loader.init(), SDPLoader::kInitFailed);
}

TEST(SdpSetup, InitFailsOnPathsThatAreNoTerminal)
{
    // No fixture sets this here, so the test sets it itself.
    Serial_SDPLoader::s_settleMs = 0;
    // The three paths are one that does not exist, a character device that is not a terminal, and
    // a directory.
    for (const char* path : {"/nonexistent/tty", "/dev/null", "/tmp"}) {
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(path)));
        EXPECT_EQ(loader.init(), SDPLoader::kInitFailed) << path;
        uint64_t id = 0;
        EXPECT_EQ(loader.getFingerprint(id), SDPLoader::kNoAnswer) << path;
    }
}

// --- over the stand-in ----------------------------------------------------

TEST_F(SerialSdp, ImagesGoOutInPacketsOf1024WithoutReportId)
{
    // The 2048-byte case splits into exactly two full packets, and the 1-byte case gives a packet
    // of 1 data byte plus the report id.
    struct Case {
        size_t size;
        std::vector<size_t> packets;  // data packets handed to the transport, report id included
    } cases[] = {{2500, {1025, 1025, 453}}, {1024, {1025}}, {1, {2}}, {2048, {1025, 1025}}};
    startRom({});
    uint32_t address = 0x20000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        rec_->packets.clear();
        rec_->results.clear();
        std::vector<uint8_t> image = TestImage(c.size);
        ASSERT_EQ(loader_.writeLoader(image, address), SDPLoader::kOK);
        // Status, write file, then the data packets.
        ASSERT_EQ(rec_->packets.size(), 2 + c.packets.size());
        EXPECT_EQ(rec_->packets[1], SDPLoader::_createWriteFilePacket(address, uint32_t(c.size)));
        for (size_t i = 0; i < c.packets.size(); ++i) {
            EXPECT_EQ(rec_->packets[2 + i].size(), c.packets[i]);
            EXPECT_EQ(rec_->packets[2 + i][0], 2);
            EXPECT_EQ(rec_->results[2 + i], ssize_t(c.packets[i] - 1)) << "serial sends no report id";
        }
        // The image arrived whole and in order.
        for (size_t off : {size_t(0), c.size / 2 & ~size_t(3), (c.size - 1) & ~size_t(3)}) {
            uint32_t expected = 0;
            // Bytes past the image's end are left out, so the last word of the 1-byte image keeps
            // only its low byte.
            for (size_t k = 0; k < 4 && off + k < c.size; ++k) expected |= uint32_t(image[off + k]) << (8 * k);
            EXPECT_EQ(ReadWord(*rec_, address + uint32_t(off)), expected) << "offset " << off;
        }
        address += 0x10000;
    }
    std::vector<std::string> log = rom_.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "file 20000000 2500 bytes"), log.end());
}

TEST_F(SerialSdp, FingerprintReadsBothFuseWords)
{
    startRom({"--fuse-low", "DEADBEEF", "--fuse-high", "0BADF00D"});
    uint64_t id = 0;
    ASSERT_EQ(loader_.getFingerprint(id), SDPLoader::kOK);
    // The high fuse word forms the upper 32 bits and the low word the lower ones.
    EXPECT_EQ(id, 0x0BADF00DDEADBEEFull);
}

TEST_F(SerialSdp, StartLoaderSendsTheJump)
{
    startRom({});
    ASSERT_EQ(loader_.writeLoader(TestImage(64), 0x20000000), SDPLoader::kOK);
    loader_.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    std::vector<std::string> log = rom_.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "jump 20000400");
}

// A host that probed the port for another kind of chip first (an LPC boot
// loader's "?", say) leaves bytes that are no whole command: after a pause
// on the line the ROM drops them and takes the next command from scratch.
TEST_F(SerialSdp, StrayBytesBeforeAPauseAreDropped)
{
    startRom({"--fuse-low", "DEADBEEF", "--fuse-high", "0BADF00D"});
    // One byte and fifteen bytes are tried, both shorter than a 16-byte command.
    for (size_t stray : {size_t(1), size_t(15)}) {
        SCOPED_TRACE(stray);
        int fd = open(port_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        std::string noise(stray, '?');
        ASSERT_EQ(write(fd, noise.data(), noise.size()), ssize_t(stray));
        close(fd);
        usleep(400 * 1000);
        uint64_t id = 0;
        ASSERT_EQ(loader_.getFingerprint(id), SDPLoader::kOK);
        EXPECT_EQ(id, 0x0BADF00DDEADBEEFull);
        std::vector<std::string> log = rom_.log();
        // The log line must give the exact number of stray bytes written.
        std::string dropped = "dropped " + std::to_string(stray) + " stray bytes";
        EXPECT_NE(std::find(log.begin(), log.end(), dropped), log.end()) << dropped;
    }
}

TEST_F(SerialSdp, RomFaultsGiveTheirResults)
{
    struct Case {
        const char* option;
        int load;         // writeLoader of 64 KiB: the data phase outlasts the stand-in's answer
        int fingerprint;  // getFingerprint
    } cases[] = {
        {"--silent", SDPLoader::kNoAnswer, SDPLoader::kNoAnswer},
        {"--unsolicited", SDPLoader::kUnsolicitedData, SDPLoader::kOK},
        {"--bad-completion", SDPLoader::kNotCompleted, SDPLoader::kOK},
        {"--no-security-word", SDPLoader::kNoAnswer, SDPLoader::kNoAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ImxRomProcess rom;
        std::string error;
        ASSERT_TRUE(rom.start({c.option}, &error)) << error;
        std::string port = rom.port();
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(port.c_str())));
        ASSERT_EQ(loader.init(), SDPLoader::kOK);
        uint64_t id = 0;
        EXPECT_EQ(loader.getFingerprint(id), c.fingerprint);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(loader.writeLoader(TestImage(64 * 1024), 0x20000000), c.load);
        if (c.load == SDPLoader::kNoAnswer) {
            // Five status attempts of about 100 ms each, then it gives up.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            // The bounds allow slack around five status attempts of about 100 ms each: no sooner
            // than 450 ms and under three seconds.
            EXPECT_GE(ms.count(), 450);
            EXPECT_LT(ms.count(), 3000);
        }
    }
}

TEST_F(SerialSdp, DeviceVanishingMidTransferEndsIt)
{
    startRom({"--vanish-after", "3000"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loader_.writeLoader(TestImage(64 * 1024), 0x20000000), SDPLoader::kNotCompleted);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 3000);
    // Writes after the port went away fail rather than report bytes sent.
    bool failed = false;
    // Any negative write result is enough.
    for (ssize_t r : rec_->results) failed = failed || r < 0;
    EXPECT_TRUE(failed);
    uint64_t id = 0;
    // Once the port has vanished, later requests get no answer.
    EXPECT_EQ(loader_.getFingerprint(id), SDPLoader::kNoAnswer);
}

// --- the far end is the test ----------------------------------------------

class BarePty : public ::testing::Test {
protected:
    void SetUp() override
    {
        Serial_SDPLoader::s_settleMs = 0;
        Serial_SDPLoader::s_stallLimitMs = 300;
        // The master end is non-blocking so drainMaster and the tests' writes never hang; grantpt
        // and unlockpt must succeed before the slave path from ptsname can be opened.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        path_ = ptsname(master_);
    }
    void TearDown() override
    {
        // A test that closes the master itself sets it to -1, so it is not closed twice.
        if (master_ >= 0) close(master_);
    }
    // Reads until the master end has been quiet for 50 ms and returns everything the loader's side
    // wrote.
    std::vector<uint8_t> drainMaster()
    {
        std::vector<uint8_t> got;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            uint8_t buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    int master_ = -1;
    std::string path_;
};

TEST_F(BarePty, WriteFileCommandIsSixteenBytesOnTheLine)
{
    Serial_SDPLoader port(path_.c_str());
    ASSERT_TRUE(port.init());
    // Bytes already on the line, such as any init wrote, are discarded so only the command is
    // compared.
    drainMaster();
    std::vector<uint8_t> packet = SDPLoader::_createWriteFilePacket(0x20000000, 300);
    // The 17-byte packet loses its report id on the line, so 16 bytes are sent and the master
    // receives bytes 1 to 16.
    EXPECT_EQ(port.writeData(packet), 16);
    std::vector<uint8_t> expected(packet.begin() + 1, packet.end());
    EXPECT_EQ(drainMaster(), expected);
}

TEST_F(BarePty, ReplyWordNeedsEightBytes)
{
    Serial_SDPLoader port(path_.c_str());
    ASSERT_TRUE(port.init());
    struct Case {
        std::vector<uint8_t> bytes;
        bool found;
        uint32_t word;
    } cases[] = {
        {{}, false, 0},
        {{0x56, 0x78, 0x78, 0x56}, false, 0},
        {{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88}, false, 0},
        {{0x56, 0x78, 0x78, 0x56, 0x88, 0x88, 0x88, 0x88}, true, 0x88888888},
        {{0x56, 0x78, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF}, true, 0x04030201},
    };
    // The reply is the four-byte security word followed by the status word. Offset 0 picks bytes 4
    // to 7, read little-endian: 01 02 03 04 gives 0x04030201. Fewer than eight bytes give nothing,
    // and bytes past eight are ignored.
    for (const Case& c : cases) {
        if (!c.bytes.empty()) {
            ASSERT_EQ(write(master_, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        }
        std::vector<uint8_t> reply;
        // readData returns what the master wrote; for the empty case it returns 0.
        EXPECT_EQ(port.readData(reply, 20), ssize_t(c.bytes.size()));
        EXPECT_EQ(reply, c.bytes);
        uint32_t word = 0;
        EXPECT_EQ(port.getDataFromBuffer(reply, 0, word), c.found) << c.bytes.size() << " bytes";
        // When no word is found, the word is expected to stay 0.
        EXPECT_EQ(word, c.word);
    }
    std::vector<uint8_t> eight(8, 0);
    uint32_t word = 0;
    EXPECT_FALSE(port.getDataFromBuffer(eight, 16, word)) << "offset above 15";
}

TEST_F(BarePty, WriteThatKeepsAcceptingNothingFails)
{
    // The far end never reads: once the terminal's buffer is full the write
    // can make no progress and must give up.
    Serial_SDPLoader port(path_.c_str());
    ASSERT_TRUE(port.init());
    // One MiB is far more than the terminal can buffer while the master never reads.
    std::vector<uint8_t> big(1 << 20, 0x55);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(port.writeData(big), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // With the stall limit set to 300 in SetUp, the write must give up well within 5000 ms.
    EXPECT_LT(ms.count(), 5000);
}

TEST_F(BarePty, WriteToAVanishedPortFails)
{
    Serial_SDPLoader port(path_.c_str());
    ASSERT_TRUE(port.init());
    // Closing the master hangs up the slave that port holds open; -1 keeps TearDown from closing
    // it again.
    close(master_);
    master_ = -1;
    EXPECT_EQ(port.writeData(SDPLoader::_createStatusPacket()), -1);
    std::vector<uint8_t> reply;
    // After the hang-up, a read returns no bytes.
    EXPECT_EQ(port.readData(reply, 10), 0);
}

}  // namespace
