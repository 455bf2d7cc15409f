// The serial stream on a pseudo-terminal: argument checks, open failures, the
// line settings of each code, settings put back at the end, gets that never
// wait, bytes both ways, waiting for input and a port that hangs up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "aStream.h"
#include "platform_scratch.h"
#include "unix_streamserial.h"
#include "unix_time.h"

namespace {

// The far end of a pseudo-terminal: the test talks through the master, and a
// second descriptor of the terminal side lets it read the line settings and
// keeps the line up when the stream closes its own.
class Pty {
public:
    Pty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        path_ = ptsname(master_);
        side_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty()
    {
        CloseMaster();
        CloseSide();
    }
    bool ok() const { return master_ >= 0 && side_ >= 0; }
    const std::string& path() const { return path_; }
    termios Settings() const
    {
        termios t{};
        tcgetattr(side_, &t);
        return t;
    }
    void Apply(const termios& t) { tcsetattr(side_, TCSANOW, &t); }
    bool Write(const std::string& bytes) { return write(master_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    std::string Read(size_t count, int timeoutMS = 2000)
    {
        std::string out;
        uint64_t deadline = aTime_GetMSTicks() + timeoutMS;
        while (out.size() < count) {
            uint64_t now = aTime_GetMSTicks();
            pollfd p{master_, POLLIN, 0};
            if (now >= deadline || poll(&p, 1, int(deadline - now)) != 1)
                break;
            char buffer[512];
            ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - out.size()));
            if (n <= 0)
                break;
            out.append(buffer, size_t(n));
        }
        return out;
    }
    void CloseMaster()
    {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }
    void CloseSide()
    {
        if (side_ >= 0)
            close(side_);
        side_ = -1;
    }

private:
    int master_ = -1;
    int side_ = -1;
    std::string path_;
};

class SerialStream : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    void TearDown() override
    {
        if (stream)
            aStream_Destroy(&stream);
    }
    aErr Open(uint32_t code = aSerialBaud115200, uint8_t parity = 0, uint32_t data = 0, uint32_t stop = 0)
    {
        return aStream_CreateSerial(pty.path().c_str(), code, parity, data, stop, &stream);
    }
    Pty pty;
    aStream* stream = nullptr;
};

TEST(SerialStreamArguments, BadArgumentsAreRefused)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    struct Case {
        const char* path;
        uint32_t data, stop;
        bool out;
        aErr expected;
    };
    const Case cases[] = {
        {nullptr, 0, 0, true, aErrParam},
        {pty.path().c_str(), 0, 0, false, aErrParam},
        {pty.path().c_str(), 2, 0, true, aErrParam},
        {pty.path().c_str(), 0, 2, true, aErrParam},
        {pty.path().c_str(), 7, 0, true, aErrParam},
        {"/nonexistent/ttyZT0", 0, 0, true, aErrNotFound},
        {"/dev/null", 0, 0, true, aErrIO},  // not a terminal
    };
    for (const Case& c : cases) {
        aStream* stream = nullptr;
        EXPECT_EQ(aStream_CreateSerial(c.path, aSerialBaud9600, 0, c.data, c.stop, c.out ? &stream : nullptr),
                  c.expected)
            << (c.path ? c.path : "(null)") << " data " << c.data << " stop " << c.stop;
        EXPECT_EQ(stream, nullptr);
    }
    std::string longPath(aSERIAL_MAX_PATH, 'x');
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(longPath.c_str(), 0, 0, 0, 0, &stream), aErrFileNameLength);
}

TEST(SerialStreamArguments, PortWithoutPermissionIsRefused)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may open anything";
    ScratchDir dir;
    std::string path = dir.write("locked", "");
    chmod(path.c_str(), 0);
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateSerial(path.c_str(), 0, 0, 0, 0, &stream), aErrPermission);
}

struct LineCase {
    uint32_t code;
    uint8_t parity;
    uint32_t data, stop;
    speed_t speed;
    tcflag_t size;
};

class SerialStreamLine : public SerialStream, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialStreamLine, SettingsFollowTheCodes)
{
    const LineCase& c = GetParam();
    ASSERT_EQ(Open(c.code, c.parity, c.data, c.stop), aErrNone);
    // What the port took: a pseudo-terminal keeps everything but the
    // character size and parity, which it always forces to 8 bits, none.
    termios t = pty.Settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 1);
    EXPECT_EQ((t.c_iflag & IGNPAR) != 0, c.parity != 0);
    // What the stream asked for.
    const aSerialStream* s = static_cast<const aSerialStream*>(stream->ref);
    ASSERT_TRUE(aVALIDSERIALSTREAM(s));
    EXPECT_EQ(s->working.c_cflag & CSIZE, c.size);
    EXPECT_EQ((s->working.c_cflag & PARENB) != 0, c.parity != 0);
    EXPECT_EQ((s->working.c_cflag & CSTOPB) != 0, c.stop == 1);
    EXPECT_EQ(cfgetospeed(&s->working), c.speed);
    EXPECT_NE(t.c_iflag & IGNBRK, 0u);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw";
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(Codes, SerialStreamLine,
                         ::testing::Values(LineCase{0, 0, 0, 0, B2400, CS8}, LineCase{1, 0, 0, 0, B4800, CS8},
                                           LineCase{2, 1, 0, 0, B9600, CS8}, LineCase{3, 0, 1, 0, B19200, CS7},
                                           LineCase{4, 0, 0, 1, B38400, CS8}, LineCase{5, 1, 1, 1, B57600, CS7},
                                           LineCase{6, 0, 0, 0, B115200, CS8}, LineCase{7, 0, 0, 0, B230400, CS8},
                                           LineCase{8, 0, 0, 0, B0, CS8}));

TEST_F(SerialStream, PortSettingsComeBackAtTheEnd)
{
    termios before = pty.Settings();
    before.c_lflag |= ICANON | ECHO;
    cfsetspeed(&before, B4800);
    pty.Apply(before);
    ASSERT_EQ(Open(aSerialBaud230400), aErrNone);
    EXPECT_EQ(pty.Settings().c_lflag & (ICANON | ECHO), 0u);
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    termios after = pty.Settings();
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
    EXPECT_EQ(cfgetospeed(&after), speed_t(B4800));
}

TEST_F(SerialStream, GetWithNothingReceivedIsNotReadyAtOnce)
{
    ASSERT_TRUE(pty.Write("stale"));
    ASSERT_EQ(Open(), aErrNone);
    uint8_t byte = 0;
    uint64_t start = aTime_GetMSTicks();
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady) << "input from before the open is discarded";
    EXPECT_LT(aTime_GetMSTicks() - start, 500u);
}

TEST_F(SerialStream, EveryByteValuePassesBothWays)
{
    ASSERT_EQ(Open(), aErrNone);
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const uint8_t*>(all.data()), all.size()), aErrNone);
    ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const uint8_t*>("\n"), 1), aErrNone);
    EXPECT_EQ(pty.Read(257), all + "\n");
    ASSERT_TRUE(pty.Write(all + "\r\n"));
    std::string got;
    uint64_t deadline = aTime_GetMSTicks() + 2000;
    while (got.size() < 258 && aTime_GetMSTicks() < deadline) {
        uint8_t byte;
        aErr err = aStream_Read(stream, &byte, 1);
        if (err == aErrNone)
            got.push_back(char(byte));
        else
            ASSERT_EQ(aStream_WaitReadable(stream, 100) == aErrIO, false);
    }
    EXPECT_EQ(got, all + "\r\n");
}

TEST_F(SerialStream, WaitEndsWhenInputComesOrTimesOut)
{
    ASSERT_EQ(Open(), aErrNone);
    uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 60), aErrTimeout);
    EXPECT_GE(aTime_GetMSTicks() - start, 50u);
    std::thread late([&] {
        aTime_MSSleep(50);
        pty.Write("ab");
    });
    start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);
    EXPECT_LT(aTime_GetMSTicks() - start, 2000u);
    late.join();
    char text[3] = {};
    uint64_t deadline = aTime_GetMSTicks() + 1000;
    aErr err;
    while ((err = aStream_Read(stream, reinterpret_cast<uint8_t*>(text), 2)) == aErrNotReady &&
           aTime_GetMSTicks() < deadline)
        aStream_WaitReadable(stream, 50);
    ASSERT_EQ(err, aErrNone);
    EXPECT_STREQ(text, "ab");
}

TEST_F(SerialStream, HangUpEndsTheWaitWithAFailure)
{
    ASSERT_EQ(Open(), aErrNone);
    pty.CloseSide();
    pty.CloseMaster();
    uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aStream_WaitReadable(stream, 2000), aErrIO);
    EXPECT_LT(aTime_GetMSTicks() - start, 1000u);
    // A get still answers as it always does: nothing is there.
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
}

}  // namespace
