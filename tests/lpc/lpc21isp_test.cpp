// lpc21isp, an independent ISP host, as a black-box check of the boot-ROM
// stand-in: it must program the stand-in's flash and verify it, and our
// client must read back what lpc21isp wrote.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NXPSerial.h"
#include "child_process.h"
#include "lpc_isp_stand_in.h"

namespace {

// Builds a pseudo-random image of count bytes; the fixed seed gives every run the same flash
// contents, so a failed comparison can be repeated.
std::vector<uint8_t> sImage(size_t count)
{
    std::mt19937 random(1768);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// lpc21isp makes the first eight vector words sum to zero (word 7 holds the
// checksum the boot ROM looks for): the image as it lands in flash.
std::vector<uint8_t> sWithVectorChecksum(std::vector<uint8_t> image)
{
    // The image must hold at least 32 bytes; copying through memcpy avoids reading words from an
    // unaligned byte buffer.
    uint32_t words[8];
    memcpy(words, image.data(), sizeof words);
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i)
        sum += words[i];
    // 0u - sum negates modulo 2^32, so all eight words wrap to zero: if the first seven sum to 5,
    // word 7 becomes 0xFFFFFFFB.
    words[7] = 0u - sum;
    memcpy(image.data(), words, sizeof words);
    return image;
}

// The tests fail rather than skip when lpc21isp is not at this fixed path.
bool sHaveLpc21isp() { return access("/usr/bin/lpc21isp", X_OK) == 0; }

ProcessResult sRunLpc21isp(const std::vector<std::string>& options, const std::string& image,
                           const std::string& port)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    ChildCommand command;
    command.argv = {"/usr/bin/lpc21isp"};
    command.argv.insert(command.argv.end(), options.begin(), options.end());
    // The image and port follow the options, then the baud rate (115200, the rate our client also
    // connects at) and the final argument, in lpc21isp's order.
    command.argv.insert(command.argv.end(), {image, port, "115200", "14746"});
    // Standard input from /dev/null, so lpc21isp can never wait on the terminal.
    command.in = ChildStream::File("/dev/null");
    // lpc21isp writes its standard output into the pipe, and the collector reads it from fds[0]
    // into run.out.
    command.out = ChildStream::Fd(fds[1]);
    std::string error;
    pid_t pid = ChildProcess_Start(command, &error);
    if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "lpc21isp did not start: " << error;
        return {};
    }
    // Waits up to 60 seconds for lpc21isp to finish.
    return ChildProcess_Collect(pid, fds[0], -1, ChildClock::now() + std::chrono::seconds(60));
}

std::string sWriteImage(const LpcIspStandIn& chip, const std::vector<uint8_t>& image)
{
    const std::string path = chip.ScratchFile("image.bin");
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before lpc21isp opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    return path;
}

}  // namespace

TEST(Lpc21isp, ProgramsAndVerifiesTheStandIn)
{
    ASSERT_TRUE(sHaveLpc21isp()) << "lpc21isp is not installed (scripts/setup installs it)";
    LpcIspStandIn chip;
    ASSERT_FALSE(chip.Port().empty());
    const std::vector<uint8_t> image = sImage(20000);
    // -verify makes lpc21isp read the flash back itself, and -donotstart leaves the chip in ISP
    // mode.
    ProcessResult run = sRunLpc21isp({"-bin", "-verify", "-donotstart"}, sWriteImage(chip, image), chip.Port());
    EXPECT_EQ(run.exit_status, 0) << run.out << chip.Log();
    EXPECT_NE(run.out.find("Verified correct"), std::string::npos) << run.out;
    EXPECT_GT(chip.CountInLog("command [M "), 0) << chip.Log();

    const std::vector<uint8_t> expected = sWithVectorChecksum(image);
    std::vector<uint8_t> flash = chip.StopAndDumpFlash();
    // The dump is the whole 512 KiB flash; only the first image.size() bytes are compared.
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
}

TEST(Lpc21isp, OurClientReadsBackWhatItProgrammed)
{
    ASSERT_TRUE(sHaveLpc21isp()) << "lpc21isp is not installed (scripts/setup installs it)";
    LpcIspStandIn chip;
    ASSERT_FALSE(chip.Port().empty());
    const std::vector<uint8_t> image = sImage(9000);
    ProcessResult run = sRunLpc21isp({"-bin", "-donotstart"}, sWriteImage(chip, image), chip.Port());
    ASSERT_EQ(run.exit_status, 0) << run.out << chip.Log();

    // The chip stays in command mode with echo on, as lpc21isp left it.
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(chip.Port().c_str(), 115200), aErrNone);
    std::vector<uint8_t> back(image.size());
    ASSERT_EQ(isp.Read(0, static_cast<unsigned>(back.size()), back.data()), aErrNone) << chip.Log();
    EXPECT_EQ(back, sWithVectorChecksum(image));
}

TEST(Lpc21isp, StartsTheProgramWhenDone)
{
    ASSERT_TRUE(sHaveLpc21isp()) << "lpc21isp is not installed (scripts/setup installs it)";
    LpcIspStandIn chip;
    ASSERT_FALSE(chip.Port().empty());
    // With -wipe and without -donotstart, lpc21isp ends by starting the program, so exactly one go
    // must be logged.
    ProcessResult run = sRunLpc21isp({"-bin", "-wipe"}, sWriteImage(chip, sImage(5000)), chip.Port());
    EXPECT_EQ(run.exit_status, 0) << run.out << chip.Log();
    EXPECT_EQ(chip.CountInLog("go: running user code from 0"), 1) << chip.Log();
}
