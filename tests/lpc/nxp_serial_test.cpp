// The LPC ISP client over pseudo-terminals: against the boot-ROM stand-in
// (zt-lpc-isp), and against a bare pty where the test plays the chip byte by
// byte.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NXPSerial.h"
#include "lpc_isp_stand_in.h"
#include "trace_capture.h"

namespace {

const uint32_t kRam = NXPSerialClass::WRITE_ADDRESS;

// Seeding with a fixed value gives every run the same bytes, so a failing case can be repeated
// exactly.
std::vector<uint8_t> sRandomBytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Counts occurrences that may overlap, because each search restarts one byte after the last match:
// counting "aa" in "aaa" finds it at 0 and at 1 and gives 2.
int sCount(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A pty whose master side the test holds: what the client sends can be read
// here, and what the test writes here is what the client receives.
class BarePty {
public:
    // If openpty fails, the constructor records a test failure and leaves both descriptors at -1
    // and path() empty, so the destructor closes nothing.
    BarePty()
    {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        path_ = name;
        // The master is made non-blocking so that a read in Received() can never stall once poll
        // has reported data.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~BarePty()
    {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    const std::string& path() const { return path_; }
    int slave() const { return slave_; }

    // The write must be taken whole in one call, otherwise the test fails. On a pty master a short
    // script fits in one call.
    void Write(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

    // Everything the client sent within the wait.
    std::string Received(int waitMs = 30)
    {
        // The loop ends only when the port stays quiet for a full waitMs after the last read. A
        // client that keeps sending therefore keeps the loop going, and a silent one costs exactly
        // one wait of waitMs.
        std::string all;
        char buffer[4096];
        struct pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }

private:
    // Both descriptors start at -1 so the destructor can tell a failed openpty from an open pair.
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A client connected to a fresh stand-in at 115200 and synchronised.
struct Synced {
    explicit Synced(const std::vector<std::string>& options = {}, bool echo = true) : chip(options)
    {
        if (chip.Port().empty())
            return;
        EXPECT_EQ(isp.Connect(chip.Port().c_str(), 115200), aErrNone);
        ok = isp.Sync() == aErrNone;
        EXPECT_TRUE(ok) << chip.Log();
        // Echo is turned off only after a successful Sync, because the command that turns it off
        // has to go through a synchronised link.
        if (ok && !echo) {
            ok = isp.SetEcho(false) == aErrNone;
            EXPECT_TRUE(ok) << chip.Log();
        }
    }
    LpcIspStandIn chip;
    NXPSerialClass isp;
    bool ok = false;
};

}  // namespace

// ---- connection ----------------------------------------------------------

TEST(NXPConnect, ChoosesTheFirstTableRateAtOrAboveTheRequest)
{
    struct Case {
        unsigned requested, rate;
        speed_t speed;
    } cases[] = {{0, 2400, B2400},         {100000, 115200, B115200}, {230400, 230400, B230400},
                 {9600, 9600, B9600},      {2401, 4800, B4800},       {115200, 115200, B115200}};
    // One pty serves every case: each new client reconfigures the same slave, and tcgetattr then
    // reads the output speed it actually set. For example, a request of 2401 is above 2400, so the
    // first table rate at or above it is 4800.
    BarePty pty;
    for (const Case& c : cases) {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(pty.path().c_str(), c.requested), aErrNone) << c.requested;
        EXPECT_EQ(isp.BaudRate(), c.rate) << c.requested;
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.requested;
    }
}

TEST(NXPConnect, RatesAboveTheTableAreRefusedNotReplaced)
{
    // Talking at 9600 instead would only look like a silent chip.
    BarePty pty;
    // The table tops out at 230400, so even one baud above it is refused with aErrRange, and the
    // object stays unconnected.
    for (unsigned requested : {230401u, 460800u, 921600u}) {
        NXPSerialClass isp;
        EXPECT_EQ(isp.Connect(pty.path().c_str(), requested), aErrRange) << requested;
        EXPECT_FALSE(isp.Connected());
        EXPECT_EQ(isp.Problem(), "Baud rate " + std::to_string(requested) +
                                     " cannot be set on a serial port (at most 230400)");
    }
}

TEST(NXPConnect, APortThatCannotBeUsedSaysWhy)
{
    // A path that does not exist and a path that exists but is not a terminal give different
    // codes. The text after the colon tells them apart for the user.
    struct Case {
        const char* port;
        aErr code;
        const char* problem;
    } cases[] = {{"/nonexistent/ttyLPC", aErrNotFound,
                  "Cannot open serial port /nonexistent/ttyLPC: No such file or directory"},
                 {"/dev/null", aErrIO, "Cannot open serial port /dev/null: not a serial port"}};
    for (const Case& c : cases) {
        NXPSerialClass isp;
        EXPECT_EQ(isp.Connect(c.port, 115200), c.code) << c.port;
        EXPECT_EQ(isp.Problem(), c.problem);
    }
}

TEST(NXPConnect, APseudoTerminalMasterDoesNotHangTheReader)
{
    // /dev/ptmx is a terminal, but no line discipline stands between it and
    // its bytes: a blocking read there would wait for ever.
    NXPSerialClass isp;
    // Connect accepts the master because it is a terminal. The test then only bounds how long Sync
    // takes to fail: under 5 s.
    ASSERT_EQ(isp.Connect("/dev/ptmx", 115200), aErrNone);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(isp.Sync(), aErrNone);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(NXPConnect, MissingPortFailsAndLeavesItUnconnected)
{
    NXPSerialClass isp;
    TraceCapture trace(DEBUG_NXPSerial);
    EXPECT_EQ(isp.Connect("/nonexistent/ttyLPC", 115200), aErrNotFound);
    EXPECT_FALSE(isp.Connected());
    // The trace must show the port and the rate before the error line, so a failed open still
    // leaves a record of what was attempted.
    EXPECT_NE(trace.Text().find("Creating serial connection: [/nonexistent/ttyLPC] stream baud:6(115200)\n"),
              std::string::npos);
    EXPECT_NE(trace.Text().find("Error Creating Serial [/nonexistent/ttyLPC] ==> "), std::string::npos);
}

TEST(NXPConnect, DisconnectedObjectRefusesCommandsWithoutCrashing)
{
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 9600), aErrNone);
    // Connecting an already connected object must succeed. A second Disconnect must also succeed,
    // and after it every command fails instead of touching a closed stream.
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 9600), aErrNone);  // reconnect closes the old stream
    EXPECT_EQ(isp.Disconnect(), aErrNone);
    EXPECT_FALSE(isp.Connected());
    EXPECT_EQ(isp.Disconnect(), aErrNone);
    EXPECT_NE(isp.Prepare(0, 1), aErrNone);
    uint8_t data[4] = {};
    EXPECT_NE(isp.Write(kRam, 4, data), aErrNone);
    EXPECT_NE(isp.Sync(), aErrNone);
}

// ---- argument checks send nothing -----------------------------------------

TEST(NXPArguments, RefusedWithoutTraffic)
{
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    uint8_t data[8] = {};
    // Each case is a bad argument that the client must catch before writing anything. The Write
    // and Read cases refuse the counts 0 and 6, while 8, 64, 1000 and 2000 are accepted elsewhere
    // in this file. CopyToFlash refuses 300 bytes and 0 bytes, and refuses the destination 0x180,
    // while 0x1000 with 256 bytes is accepted later.
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"Prepare(3, 2)", [&] { return isp.Prepare(3, 2); }},
        {"Erase(3, 2)", [&] { return isp.Erase(3, 2); }},
        {"Write count 0", [&] { return isp.Write(kRam, 0, data); }},
        {"Write count 6", [&] { return isp.Write(kRam, 6, data); }},
        {"Write no data", [&] { return isp.Write(kRam, 8, nullptr); }},
        {"Read count 0", [&] { return isp.Read(kRam, 0, data); }},
        {"Read count 6", [&] { return isp.Read(kRam, 6, data); }},
        {"CopyToFlash to 0x180", [&] { return isp.CopyToFlash(0x180, kRam, 256); }},
        {"CopyToFlash 300 bytes", [&] { return isp.CopyToFlash(0x1000, kRam, 300); }},
        {"CopyToFlash 0 bytes", [&] { return isp.CopyToFlash(0x1000, kRam, 0); }},
        {"GetPartNumber(null)", [&] { return isp.GetPartNumber(nullptr); }},
        {"GetBootLoaderVersion(null)", [&] { return isp.GetBootLoaderVersion(nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), aErrParam) << c.what;
        // An empty result after Received's 30 ms wait shows that no byte reached the port for that
        // call.
        EXPECT_EQ(pty.Received(), "") << c.what;
    }
}

// ---- reply handling, byte by byte ------------------------------------------

TEST(NXPReplies, ResponseDropsLeadingLineEndsAndNuls)
{
    // Each case runs on its own pty, so bytes left unread by one case cannot leak into the next.
    struct Case {
        std::string bytes;
        const char* expected;
        size_t length;
        std::string collected;
    } cases[] = {
        {"\n\r" + std::string(1, '\0') + "OK\r\n", "OK\r\n", 4, "OK\r\n"},
        {std::string(1, '\0') + "O" + std::string(1, '\0') + "K\r\n", "OK\r\n", 4, "OK\r\n"},
        {"\r\nSynchronized\r\n", "Synchronized\r\n", 14, "Synchronized\r\n"},
        {"OK\r\nmore", "OK\r\n", 4, "OK\r\n"},
        {"OKAY\r\n", "OK\r\n", 4, "OKAY"},  // a mismatch is only logged
    };
    // The second case shows that a NUL between characters is also dropped, not only a leading one.
    // The last case shows that Response still returns aErrNone with "OKAY" collected when the text
    // differs from what was expected.
    for (const Case& c : cases) {
        BarePty pty;
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
        pty.Write(c.bytes);
        char buffer[64];
        size_t count = 0;
        EXPECT_EQ(isp.Response(buffer, sizeof buffer, &count, c.expected, c.length), aErrNone);
        EXPECT_EQ(std::string(buffer, count), c.collected);
    }
}

TEST(NXPReplies, GetLineDropsOnlyALeadingLineFeedAndNeedsCrLf)
{
    struct Case {
        std::string bytes;
        std::string line;
        int result;
    } cases[] = {
        {"\n0\r\n", "0\r\n", aErrNone},
        {"\r0\r\n", "\r0\r\n", aErrNone},
        {"A\r\rB\r\n", "A\r\rB\r\n", aErrNone},  // CR CR does not end a line
        {"12", "12", aErrNotReady},              // never ended: the empty-read code
        {"", "", aErrNotReady},
    };
    for (const Case& c : cases) {
        BarePty pty;
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
        pty.Write(c.bytes);
        char buffer[64];
        // count starts at 99 so the empty-port case proves GetLine writes zero to it rather than
        // leaving it untouched.
        size_t count = 99;
        // Only a leading LF is dropped, so "\r0\r\n" keeps its CR. A bare CR, or CR CR, does not
        // end the line; only CR LF does. An unended line still returns its bytes, together with
        // aErrNotReady.
        EXPECT_EQ(isp.GetLine(buffer, sizeof buffer, &count, 50), c.result);
        EXPECT_EQ(std::string(buffer, count), c.line);
    }
}

TEST(NXPReplies, GetLineStopsAtItsBufferOnABabblingPort)
{
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    // Three thousand bytes with no line end. GetLine must stop at 1023 bytes, one short of the
    // 1024-byte buffer, and store a terminating NUL in the last slot.
    pty.Write(std::string(3000, 'z'));
    char buffer[1024];
    size_t count = 0;
    EXPECT_EQ(isp.GetLine(buffer, sizeof buffer, &count, 100), aErrNone);
    EXPECT_EQ(count, 1023u);
    EXPECT_EQ(buffer[1023], '\0');
}

TEST(NXPReplies, GetEchoGivesUpOnBytesThatNeverMatch)
{
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    pty.Write(std::string(3000, 'q'));
    // matched starts at 7 so the test can see GetEcho reset it to 0 when the echo never appears.
    size_t matched = 7;
    EXPECT_NE(isp.GetEcho("P 0 1\r", 6, &matched), aErrNone);
    EXPECT_EQ(matched, 0u);
}

TEST(NXPReplies, SendCommandReadsTheEchoOfAllButTheLastCharacter)
{
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    // The stray 'x' is skipped while SendCommand looks for its echo. It reads the echo "P 0 1\r"
    // but not the final LF, so the LF is left in front of "0\r\n". GetLine then drops that leading
    // LF and returns "0\r\n".
    pty.Write("xP 0 1\r\n0\r\n");  // a stray byte, the echo, then the status
    TraceCapture trace(DEBUG_NXPSerial_E);
    // The trace is captured only after the pty script is written, so the "bad echo" check covers
    // SendCommand alone.
    EXPECT_EQ(isp.SendCommand("P 0 1\r\n", 0), aErrNone);
    EXPECT_EQ(pty.Received(), "P 0 1\r\n");
    EXPECT_EQ(trace.Text().find("bad echo"), std::string::npos) << trace.Text();
    char line[64];
    size_t count = 0;
    EXPECT_EQ(isp.GetLine(line, sizeof line, &count, 50), aErrNone);
    EXPECT_EQ(std::string(line, count), "0\r\n");
}

// ---- synchronisation and identification ------------------------------------

TEST(NXPSync, SynchronisesAndReadsTheChipsIdentity)
{
    Synced s({"--serial", "0x11223344,5,0xFFFFFFFF,0", "--part-id", "0x26113F37", "--boot-version", "2.7"});
    ASSERT_TRUE(s.ok);
    // Exactly one crystal line in the chip's log shows that Sync sent the crystal frequency once.
    EXPECT_EQ(s.chip.CountInLog("crystal 14746 kHz"), 1) << s.chip.Log();
    ASSERT_EQ(s.isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(s.isp.DeviceID()[0], 0x11223344u);
    EXPECT_EQ(s.isp.DeviceID()[1], 5u);
    EXPECT_EQ(s.isp.DeviceID()[2], 0xFFFFFFFFu);
    EXPECT_EQ(s.isp.DeviceID()[3], 0u);
    long part = 0;
    EXPECT_EQ(s.isp.GetPartNumber(&part), aErrNone);
    EXPECT_EQ(part, 0x26113F37);
    uint8_t major = 0, minor = 0;
    EXPECT_EQ(s.isp.GetBootLoaderVersion(&major, &minor), aErrNone);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 7);
}

TEST(NXPSync, SilentPortEndsWithTheEmptyReadCode)
{
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    TraceCapture trace(DEBUG_NXPSerial);
    // A silent port ends with aErrNotReady, the same code GetLine gives for an empty read. Only
    // the opening "?" was sent, and the client made no retries beyond it.
    EXPECT_EQ(isp.Sync(), aErrNotReady);
    EXPECT_EQ(pty.Received(), "?");
    EXPECT_NE(trace.Text().find("Did not receive correct response to opening sync command"), std::string::npos);
}

TEST(NXPSync, BabblingPortFails)
{
    LpcIspStandIn chip({"--babble"});
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(chip.Port().c_str(), 115200), aErrNone);
    EXPECT_EQ(isp.Sync(), aErrIO);
    EXPECT_NE(isp.Prepare(0, 0), aErrNone);
}

TEST(NXPSync, MissingOkFailsWithIO)
{
    // The chip answers "?" but never acknowledges the synchronisation string.
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    // The test supplies only the reply to "?". The expected transcript shows the client still
    // sends the synchronisation string and then the crystal line before Sync reports aErrIO.
    pty.Write("Synchronized\r\n");
    EXPECT_EQ(isp.Sync(), aErrIO);
    EXPECT_EQ(pty.Received(), "?Synchronized\r\n14746\r\n");
}

TEST(NXPSync, UnacknowledgedCrystalLineFailsWithIO)
{
    // Everything as the chip would answer, but the crystal line is refused.
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    // The script holds the reply to "?", the echo of the synchronisation string, its OK, and the
    // echo of the crystal line. Only the final NO stands where an acknowledgement should be.
    pty.Write("Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nNO\r\n");
    EXPECT_EQ(isp.Sync(), aErrIO);
}

// ---- status replies ----------------------------------------------------------

TEST(NXPStatusReplies, OnlyStatusZeroSucceeds)
{
    struct Case {
        std::vector<std::string> options;
        int result;
    } cases[] = {
        {{}, aErrNone},
        {{"--status", "P=10,1"}, aErrParam},  // COMPARE_ERROR ends in 0 but is no success
        {{"--status", "P=19,1"}, aErrParam},
        {{"--status", "P=1,1"}, aErrParam},
        {{"--status", "P=20,1"}, aErrParam},
        {{"--status", "P=100,1"}, aErrParam},
        {{"--noise", "\\n\\r\\0"}, aErrNone},  // stray line ends and NUL before the status
        {{"--garbage", "P,1"}, aErrParam},
        {{"--silent", "P,1"}, aErrParam},
    };
    // Every case runs with echo on and with echo off. The second Prepare after each case proves
    // that a refused, garbled or silent answer leaves no bytes behind to throw the next reply out
    // of step.
    for (bool echo : {true, false}) {
        for (const Case& c : cases) {
            Synced s(c.options, echo);
            ASSERT_TRUE(s.ok);
            TraceCapture trace(DEBUG_NXPSerial);
            EXPECT_EQ(s.isp.Prepare(0, 1), c.result) << c.options.size() << " echo " << echo << "\n" << s.chip.Log();
            if (c.result == aErrParam) {
                EXPECT_NE(trace.Text().find("Error response ==>["), std::string::npos);
            }
            // the next command is read in step
            EXPECT_EQ(s.isp.Prepare(2, 3), aErrNone) << s.chip.Log();
        }
    }
}

TEST(NXPStatusReplies, TextOfStatus19IsLogged)
{
    Synced s({"--status", "E=19"});
    ASSERT_TRUE(s.ok);
    TraceCapture trace(DEBUG_NXPSerial);
    EXPECT_EQ(s.isp.Erase(0, 0), aErrParam);
    EXPECT_NE(trace.Text().find("Error response ==>[CODE_READ_PROTECTION_ENABLED]\n"), std::string::npos)
        << trace.Text();
}

// ---- unlock ------------------------------------------------------------------

TEST(NXPUnlock, FallsBackToTheLpc17xxCodeOnlyOnInvalidCode)
{
    struct Case {
        std::vector<std::string> options;
        int result;
        int attempts;
    } cases[] = {
        {{}, aErrNone, 2},                              // refuses 01852, takes 23130
        {{"--unlock-code", "1852"}, aErrNone, 1},       // takes the first code
        {{"--unlock-code", "4242"}, aErrParam, 2},      // takes neither
        {{"--status", "U=12"}, aErrParam, 1},           // another refusal: no second try
    };
    for (const Case& c : cases) {
        Synced s(c.options);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.isp.Unlock(), c.result) << s.chip.Log();
        ASSERT_EQ(s.isp.Prepare(0, 0), aErrNone);  // the chip's log is complete up to here
        const std::string log = s.chip.Log();
        // The counts are summed so each case states only the total number of attempts. When two
        // are expected, the fallback code must be one of them.
        EXPECT_EQ(sCount(log, "[U 01852]") + sCount(log, "[U 23130]") + sCount(log, "fault: U"), c.attempts) << log;
        if (c.attempts == 2) {
            EXPECT_EQ(sCount(log, "[U 23130]"), 1) << log;
        }
    }
}

// ---- flash rules and timing ----------------------------------------------------

TEST(NXPFlashCommands, PrepareMustPrecedeEraseAndCopy)
{
    Synced s;
    ASSERT_TRUE(s.ok);
    // The rules shown here: Erase needs Unlock; Erase and CopyToFlash each need their own fresh
    // Prepare; sector 30 does not exist; and the copy source must be RAM.
    EXPECT_EQ(s.isp.Prepare(0, 0), aErrNone);
    EXPECT_EQ(s.isp.Erase(0, 0), aErrParam);  // locked
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    EXPECT_EQ(s.isp.Erase(1, 1), aErrParam);  // not prepared
    EXPECT_EQ(s.isp.Erase(0, 0), aErrNone);
    EXPECT_EQ(s.isp.Erase(0, 0), aErrParam);  // the prepare was used up
    EXPECT_EQ(s.isp.Prepare(0, 30), aErrParam);  // no sector 30
    EXPECT_EQ(s.isp.CopyToFlash(0x1000, kRam, 256), aErrParam);
    EXPECT_EQ(s.isp.Prepare(1, 1), aErrNone);
    EXPECT_EQ(s.isp.CopyToFlash(0x1000, kRam, 256), aErrNone);
    EXPECT_EQ(s.isp.CopyToFlash(0x1000, 0x40000000, 256), aErrParam);  // source not RAM
}

TEST(NXPFlashCommands, EraseAndCopyWaitAsLongAsAChipTakes)
{
    // 5 sectors at 60 ms and 4096 bytes at 8 ms per 256: both far beyond the
    // 100 ms a plain status gets.
    Synced s({"--erase-ms", "60", "--copy-ms", "8"});
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    ASSERT_EQ(s.isp.Prepare(0, 4), aErrNone);
    EXPECT_EQ(s.isp.Erase(0, 4), aErrNone) << s.chip.Log();
    ASSERT_EQ(s.isp.Prepare(1, 1), aErrNone);
    // Sixteen 256-byte units at 8 ms each make 128 ms, and the five sectors before took 300 ms.
    // Both pass only because the client waits longer for these commands.
    EXPECT_EQ(s.isp.CopyToFlash(0x1000, kRam, 4096), aErrNone) << s.chip.Log();
}

TEST(NXPFlashCommands, AnAnswerThatComesAtOnceIsTakenAtOnce)
{
    Synced s;
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    ASSERT_EQ(s.isp.Prepare(0, 29), aErrNone);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.isp.Erase(0, 29), aErrNone);
    // The wait for a 30-sector erase is almost 4 s; a prompt chip's answer
    // ends it (the bound leaves room for a loaded machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

TEST(NXPFlashCommands, ASilentStatusEndsWithItsPatienceNotLater)
{
    // The patience is time on the clock, waited for on the port: it holds
    // its length however late this thread gets to run after each look.
    Synced s({"--silent", "P"});
    ASSERT_TRUE(s.ok);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.isp.Prepare(0, 0), aErrParam);
    const auto took = std::chrono::steady_clock::now() - started;
    // The call may not return before the full status wait has passed. The upper bound allows 1500
    // ms of scheduling delay on a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(NXPSerialClass::STATUS_BUDGET));
    EXPECT_LT(took, std::chrono::milliseconds(NXPSerialClass::STATUS_BUDGET + 1500));
}

TEST(NXPFlashCommands, SilentEraseFailsAfterItsWait)
{
    Synced s({"--silent", "E"});
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.isp.Unlock(), aErrNone);
    ASSERT_EQ(s.isp.Prepare(0, 0), aErrNone);
    // Even with its longer wait, a silent erase ends in aErrParam, the same code as a refusal.
    EXPECT_EQ(s.isp.Erase(0, 0), aErrParam);
}

// ---- Write -------------------------------------------------------------------

TEST(NXPWrite, ThousandBytesAre23LinesWithTwoChecksums)
{
    for (bool echo : {true, false}) {
        Synced s({}, echo);
        ASSERT_TRUE(s.ok);
        // 1000 bytes make 22 lines of 45 bytes (990 bytes) plus one line of 10 bytes, which gives
        // the 23 lines. The two checksums mean one block boundary falls within those 23 lines, as
        // with the 20-line blocks used in the bare-pty read test.
        std::vector<uint8_t> data = sRandomBytes(1000, 5);
        TraceCapture trace(DEBUG_NXPSerial_SR);
        ASSERT_EQ(s.isp.Write(kRam, 1000, data.data()), aErrNone) << s.chip.Log();
        const std::string sent = trace.Text();
        EXPECT_EQ(sCount(sent, "Write() Checksum:"), 2) << "echo " << echo;
        EXPECT_EQ(sCount(sent, "Sending:[4D "), 22) << "echo " << echo;  // 'M': 45-byte lines
        EXPECT_EQ(sCount(sent, "Sending:[2A "), 1) << "echo " << echo;  // '*': the 10-byte line
        EXPECT_EQ(s.chip.CountInLog("W done: 1000 bytes at 268439552, 23 data lines, 2 checksums"), 1)
            << s.chip.Log();
        std::vector<uint8_t> back(1000);
        ASSERT_EQ(s.isp.Read(kRam, 1000, back.data()), aErrNone) << s.chip.Log();
        EXPECT_EQ(back, data) << "echo " << echo;
    }
}

TEST(NXPWrite, ResendRepeatsTheBlockAndTheThirdEndsTheCall)
{
    struct Case {
        int resends;
        int result;
    } cases[] = {{1, aErrNone}, {2, aErrNone}, {3, aErrTimeout}};
    for (const Case& c : cases) {
        Synced s({"--resend", std::to_string(c.resends)});
        ASSERT_TRUE(s.ok);
        std::vector<uint8_t> data = sRandomBytes(1000, 9);
        EXPECT_EQ(s.isp.Write(kRam, 1000, data.data()), c.result) << s.chip.Log();
        // (the chip logs each verdict before sending it)
        EXPECT_EQ(s.chip.CountInLog("-> RESEND"), c.resends) << s.chip.Log();
        if (c.result == aErrNone) {
            EXPECT_EQ(s.chip.CountInLog("W done: 1000 bytes"), 1) << s.chip.Log();
            std::vector<uint8_t> back(1000);
            ASSERT_EQ(s.isp.Read(kRam, 1000, back.data()), aErrNone);
            EXPECT_EQ(back, data);
        }
    }
}

TEST(NXPWrite, AnswerOtherThanOkOrResendIsIOError)
{
    Synced s({"--garble-write", "1"});
    ASSERT_TRUE(s.ok);
    std::vector<uint8_t> data = sRandomBytes(100, 13);
    TraceCapture trace(DEBUG_NXPSerial);
    EXPECT_EQ(s.isp.Write(kRam, 100, data.data()), aErrIO);
    EXPECT_NE(trace.Text().find("Write() unexpected response [OQ\r\n]\n"), std::string::npos) << trace.Text();
}

TEST(NXPWrite, RefusedWriteIsParamError)
{
    Synced s;
    ASSERT_TRUE(s.ok);
    uint8_t data[8] = {};
    EXPECT_EQ(s.isp.Write(0x40000000, 8, data), aErrParam);  // not RAM: 14
    EXPECT_EQ(s.isp.Write(kRam + 2, 8, data), aErrParam);     // unaligned: 13
    EXPECT_EQ(s.isp.Prepare(0, 0), aErrNone);
}

// ---- Read --------------------------------------------------------------------

TEST(NXPRead, ChecksumMismatchAsksAgainAndTheThirdEndsTheCall)
{
    struct Case {
        int bad;
        int result;
    } cases[] = {{0, aErrNone}, {2, aErrNone}, {3, aErrTimeout}};
    for (bool echo : {true, false}) {
        for (const Case& c : cases) {
            Synced s({"--bad-read-sum", std::to_string(c.bad)}, echo);
            ASSERT_TRUE(s.ok);
            std::vector<uint8_t> data = sRandomBytes(2000, 11);
            ASSERT_EQ(s.isp.Write(kRam, 2000, data.data()), aErrNone);
            std::vector<uint8_t> back(2000);
            EXPECT_EQ(s.isp.Read(kRam, 2000, back.data()), c.result) << "echo " << echo << "\n" << s.chip.Log();
            if (c.result == aErrNone) {
                EXPECT_EQ(back, data) << "echo " << echo;
            }
        }
    }
}

TEST(NXPRead, ReadProtectedChipRefuses)
{
    Synced s({"--read-protected"});
    ASSERT_TRUE(s.ok);
    uint8_t data[64];
    TraceCapture trace(DEBUG_NXPSerial);
    EXPECT_EQ(s.isp.Read(0, 64, data), aErrParam);
    EXPECT_NE(trace.Text().find("Error response ==>[CODE_READ_PROTECTION_ENABLED]\n"), std::string::npos);
}

TEST(NXPRead, DataThatStopsComingIsATimeoutNotSuccess)
{
    // The chip accepts R, sends one line and falls silent.
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    // These bytes are what the chip would send for SetEcho(false): its echo of the command, then
    // status 0.
    pty.Write("A 0\r\n0\r\n");
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    // Status 0 accepts the R command. One data line follows and then nothing, so Read must end in
    // aErrTimeout rather than report the 8 bytes as read.
    pty.Write("0\r\n(````````````\r\n");
    uint8_t data[8];
    EXPECT_EQ(isp.Read(0, 8, data), aErrTimeout);
}

TEST(NXPRead, LinesThatCarryNothingCannotLoopForever)
{
    // Blocks of empty lines with a checksum of 0 that "matches" them.
    BarePty pty;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(pty.path().c_str(), 115200), aErrNone);
    pty.Write("A 0\r\n0\r\n");
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::string block;
    // Twenty lines and then a checksum make one block. Three such blocks cover the first read and
    // two repeats.
    for (int i = 0; i < 20; ++i)
        block += "`\r\n";
    block += "0\r\n";
    pty.Write("0\r\n" + block + block + block);
    uint8_t data[8];
    EXPECT_EQ(isp.Read(0, 8, data), aErrTimeout);
    // Two RESEND requests and then the timeout show the third bad block ends the call. Lines that
    // add no bytes therefore cannot keep Read asking for ever.
    EXPECT_EQ(sCount(pty.Received(), "RESEND"), 2);
}

// ---- other commands ------------------------------------------------------------

TEST(NXPCommands, EchoAndBaudRate)
{
    Synced s;
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.isp.SetBaudRate(115200), aErrNone);
    EXPECT_EQ(s.isp.SetBaudRate(1234), aErrParam);
    EXPECT_EQ(s.isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(s.isp.Echo());
    EXPECT_EQ(s.isp.Prepare(0, 1), aErrNone);
    EXPECT_EQ(s.isp.SetEcho(true), aErrNone);
    EXPECT_TRUE(s.isp.Echo());
    EXPECT_EQ(s.isp.Prepare(0, 1), aErrNone);
    EXPECT_EQ(s.chip.CountInLog("echo off"), 1);
    EXPECT_EQ(s.chip.CountInLog("echo on"), 1);
}

TEST(NXPSync, ABootLoaderStillInCommandModeIsTakenAsSynchronised)
{
    // A chip that nothing reset since an earlier session echoes the "?".
    for (bool firstSessionHere : {true, false}) {
        LpcIspStandIn chip(firstSessionHere ? std::vector<std::string>{} : std::vector<std::string>{"--synced"});
        ASSERT_FALSE(chip.Port().empty());
        if (firstSessionHere) {
            NXPSerialClass first;
            ASSERT_EQ(first.Connect(chip.Port().c_str(), 115200), aErrNone);
            ASSERT_EQ(first.Sync(), aErrNone) << chip.Log();
        }
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(chip.Port().c_str(), 115200), aErrNone);
        EXPECT_EQ(isp.Sync(), aErrNone) << chip.Log();
        EXPECT_TRUE(isp.Echo());
        ASSERT_EQ(isp.GetDeviceID(), aErrNone) << chip.Log();
        EXPECT_EQ(isp.DeviceID()[0], 0x1A05A00Du);
        EXPECT_EQ(isp.DeviceID()[3], 0xF5003E51u);
    }
}

TEST(NXPCommands, AShortOrGarbledSerialNumberIsRefusedAndSaysWhat)
{
    struct Case {
        std::vector<std::string> chip;
        const char* problem;
    } cases[] = {
        {{"--serial-words", "0"}, "The chip's serial number lacks its first word of four"},
        {{"--serial-words", "3"}, "The chip's serial number lacks its fourth word of four"},
        {{"--garble-serial", "2"},
         "The second word of the chip's serial number is not a decimal number: \"12#4?x\\r\\n\""},
        {{"--serial", "0x10,0x20,0x30,0x40", "--garble-serial", "4"},
         "The fourth word of the chip's serial number is not a decimal number: \"12#4?x\\r\\n\""},
    };
    // Each case makes GetDeviceID fail with aErrParse. Problem() must name the missing or bad
    // word, and all four DeviceID words must read zero afterwards.
    for (const Case& c : cases) {
        Synced s(c.chip);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.isp.GetDeviceID(), aErrParse) << c.problem;
        EXPECT_EQ(s.isp.Problem(), c.problem);
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(s.isp.DeviceID()[w], 0u) << "no word of a refused answer is kept";
    }
}

TEST(NXPCommands, SerialNumberWordsAreDecimal32BitNumbers)
{
    struct Case {
        const char* line;
        bool ok;
        uint32_t word;
    } cases[] = {{"0\r\n", true, 0},           {"4294967295\r\n", true, 0xFFFFFFFFu},
                 {"4294967296\r\n", false, 0}, {"0x1A\r\n", false, 0},
                 {"12\r", false, 0},            {"\r\n", false, 0},
                 {"1 2\r\n", false, 0},        {"-1\r\n", false, 0},
                 {"12345678901\r\n", false, 0}};
    for (const Case& c : cases) {
        uint32_t word = 0;
        // A word must be plain decimal, end in CR LF, and fit in 32 bits: 4294967295 passes, but
        // 4294967296 does not. On refusal, the output stays 0.
        EXPECT_EQ(NXPSerialClass::DecimalWord(c.line, strlen(c.line), &word), c.ok) << c.line;
        EXPECT_EQ(word, c.word) << c.line;
    }
}

TEST(NXPCommands, GarbledIdentityAnswerIsAFailure)
{
    Synced s({"--garbage", "J", "--status", "N=1"});
    ASSERT_TRUE(s.ok);
    long part = 7;
    // part starts at 7 so the test sees GetPartNumber clear it when the answer is garbled. The
    // following status-1 reply from N makes GetDeviceID fail too, leaving word 0 at zero.
    EXPECT_EQ(s.isp.GetPartNumber(&part), aErrParam);
    EXPECT_EQ(part, 0);
    EXPECT_EQ(s.isp.GetDeviceID(), aErrParam);
    EXPECT_EQ(s.isp.DeviceID()[0], 0u);
}

// ---- a whole recovery ------------------------------------------------------------

TEST(NXPRecovery, ProgramsAnImageThroughRamAndStartsIt)
{
    Synced s({"--erase-ms", "2", "--copy-ms", "1"});
    ASSERT_TRUE(s.ok);
    NXPSerialClass& isp = s.isp;
    std::vector<uint8_t> image = sRandomBytes(10000, 21);

    ASSERT_EQ(isp.Unlock(), aErrNone);
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    // 10000 bytes make chunks of 4096, 4096 and 1808 starting at 0, 4096 and 8192.
    for (unsigned at = 0; at < image.size(); at += 4096) {
        const unsigned chunk = std::min<unsigned>(4096, static_cast<unsigned>(image.size()) - at);
        // The RAM block is padded with 0xFF up to CopyLength, and the same length is then used for
        // Write, for the sector range and for CopyToFlash.
        const unsigned length = NXPSerialClass::CopyLength(chunk);
        std::vector<uint8_t> block(length, 0xFF);
        std::copy(image.begin() + at, image.begin() + at + chunk, block.begin());
        ASSERT_EQ(isp.Write(kRam, length, block.data()), aErrNone) << s.chip.Log();
        // first and last cover the whole padded length, so Prepare unlocks every sector the copy
        // will touch.
        const unsigned first = NXPSerialClass::SectorFromAddress(at);
        const unsigned last = NXPSerialClass::SectorFromAddress(at + length - 1);
        ASSERT_EQ(isp.Prepare(first, last), aErrNone);
        ASSERT_EQ(isp.CopyToFlash(at, kRam, length), aErrNone) << s.chip.Log();
    }
    std::vector<uint8_t> back(image.size());
    ASSERT_EQ(isp.Read(0, static_cast<unsigned>(image.size()), back.data()), aErrNone);
    EXPECT_EQ(back, image);
    ASSERT_EQ(isp.SetEcho(true), aErrNone);
    ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);
    std::vector<uint8_t> flash = s.chip.StopAndDumpFlash();
    ASSERT_EQ(flash.size(), 0x80000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(s.chip.CountInLog("go: running user code from 0"), 1) << s.chip.Log();
}
