// The console display: message lines, muting, the line cut, and the progress
// bar and spinner drawn on a terminal (a pseudo-terminal here) but never on
// redirected output (a pipe here).
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "CLI_Display.h"
#include "cli_capture.h"

namespace {

// Reads what has arrived on fd, waiting until nothing more comes for a while.
std::string Drain(int fd)
{
    std::string text;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Each round waits up to 100 ms, so everything the display already wrote has time to
        // arrive; a timeout, a poll error or a hang-up with no readable data ends the loop with
        // whatever was collected so far.
        int ready = poll(&p, 1, 100);
        if (ready <= 0 || !(p.revents & POLLIN))
            return text;
        char buffer[1024];
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // A read of zero bytes or an error also ends the drain, so a closed or failing descriptor
        // cannot loop forever.
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// A display whose information stream is a terminal (raw mode, so bytes pass
// unchanged) or a pipe; errors go to a temporary file.
class StreamDisplay {
public:
    // If openpty or pipe fails, the constructor returns before creating the display, so ok() is
    // false and every test asserts ok() before drawing.
    explicit StreamDisplay(bool terminal)
    {
        int write_fd = -1;
        if (terminal) {
            int slave = -1;
            if (openpty(&read_fd, &slave, nullptr, nullptr, nullptr) != 0)
                return;
            termios mode;
            // Raw mode on the slave turns off output processing and echo, so "\n" is not turned
            // into "\r\n" and the expected strings can be compared byte for byte.
            tcgetattr(slave, &mode);
            cfmakeraw(&mode);
            tcsetattr(slave, TCSANOW, &mode);
            write_fd = slave;
        } else {
            int fds[2];
            if (pipe(fds) != 0)
                return;
            read_fd = fds[0];
            write_fd = fds[1];
        }
        // The FILE takes over write_fd and closes it in the destructor; the display writes its
        // information lines through it and its errors to the temporary file, which these tests
        // never read.
        out = fdopen(write_fd, "w");
        err = tmpfile();
        display = new CLI_Display(out, err);
    }
    ~StreamDisplay()
    {
        // The display is deleted before the streams it writes to are closed.
        delete display;
        if (out)
            fclose(out);
        if (err)
            fclose(err);
        if (read_fd >= 0)
            close(read_fd);
    }
    bool ok() const { return display != nullptr; }
    // Reading consumes the bytes, so each call returns only what was written since the previous
    // call.
    std::string Output() { return Drain(read_fd); }

    CLI_Display* display = nullptr;

private:
    int read_fd = -1;
    FILE* out = nullptr;
    FILE* err = nullptr;
};

std::string Repeat(char c, int count)
{
    return std::string(static_cast<size_t>(count), c);
}

// What a terminal receives when the progress bar ends or the spinner stops: return to column 0,
// overwrite 88 columns with spaces, return to column 0 again.
const std::string kClear = "\r" + Repeat(' ', 88) + "\r";

struct BarCase {
    double fraction;
    const char* label;
    std::string expected;
};

class ProgressBar : public ::testing::TestWithParam<BarCase> {};

TEST_P(ProgressBar, IsDrawnOnATerminal)
{
    StreamDisplay tty(true);
    ASSERT_TRUE(tty.ok());
    tty.display->update_progress(GetParam().fraction, GetParam().label);
    EXPECT_EQ(tty.Output(), GetParam().expected);
}

// Without a label the bar body has 69 columns: 0.5 × 69 = 34.5 gives 34 '=' then '>' and 34
// spaces, and 0.333 × 69 = 22.98 gives 22 '=' then '>' and 46 spaces, with the percentage
// truncated the same way to 33. A label costs its length plus the four characters of " (" and ")
// ", so an empty label leaves 65 columns and "Loader" leaves 59.
INSTANTIATE_TEST_SUITE_P(
    Fractions, ProgressBar,
    ::testing::Values(
        BarCase{0.0, nullptr, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
        BarCase{1.0, nullptr, "\r[" + Repeat('=', 69) + "> ] (100% ) "},
        BarCase{0.5, nullptr, "\r[" + Repeat('=', 34) + ">" + Repeat(' ', 34) + "] ( 50% ) "},
        BarCase{0.333, nullptr, "\r[" + Repeat('=', 22) + ">" + Repeat(' ', 46) + "] ( 33% ) "},
        // A 10-character label leaves 55 columns for the bar.
        BarCase{0.5, "ABCDEFGHIJ", "\r (ABCDEFGHIJ) [" + Repeat('=', 27) + ">" + Repeat(' ', 27) + "] ( 50% ) "},
        BarCase{1.0, "Loader", "\r (Loader) [" + Repeat('=', 59) + "> ] (100% ) "},
        BarCase{0.0, "", "\r () [>" + Repeat(' ', 64) + "] (  0% ) "},
        // Fractions outside 0..1 are drawn as the nearest end of the bar.
        BarCase{-0.5, nullptr, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
        BarCase{NAN, nullptr, "\r[>" + Repeat(' ', 68) + "] (  0% ) "},
        BarCase{7.0, nullptr, "\r[" + Repeat('=', 69) + "> ] (100% ) "},
        // A label wider than the bar leaves no room for it, nothing worse.
        BarCase{0.5, "0123456789012345678901234567890123456789012345678901234567890123456789",
                "\r (0123456789012345678901234567890123456789012345678901234567890123456789) [> ] ( 50% ) "}));

TEST(Display, ProgressEndClearsTheLine)
{
    StreamDisplay tty(true);
    ASSERT_TRUE(tty.ok());
    // Starting the progress display writes nothing; only ending it clears the line.
    tty.display->display_progress(true);
    EXPECT_EQ(tty.Output(), "");
    tty.display->display_progress(false);
    EXPECT_EQ(tty.Output(), kClear);
}

TEST(Display, SpinnerTurnsThroughItsFramesAndClears)
{
    StreamDisplay tty(true);
    ASSERT_TRUE(tty.ok());
    // spinner_counter is class-wide, so it is reset here to make the first frame a single dot
    // regardless of earlier tests.
    CLI_Display::spinner_counter = 0;
    const char* frames[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    for (const char* frame : frames) {
        tty.display->update_spinner(true, "Downloading");
        // Each frame is followed by six spaces, which blank the dots left by a longer frame, and a
        // carriage return that puts the cursor back at the start of the line.
        EXPECT_EQ(tty.Output(), std::string("\r (Downloading) ") + frame + "      \r");
    }
    // The frames repeat every eight steps, so counter 0 and 8 both show one dot; after nine calls
    // the counter has wrapped to 1, which the call below shows as two dots.
    EXPECT_EQ(CLI_Display::spinner_counter, 1);

    tty.display->update_spinner(false, "Downloading");
    EXPECT_EQ(tty.Output(), kClear);
    // Stopping clears the line without advancing the counter.
    EXPECT_EQ(CLI_Display::spinner_counter, 1); // stopping leaves the frame

    // A null label drops the parenthesised label entirely, leaving only the leading space before
    // the frame.
    tty.display->update_spinner(true, nullptr);
    EXPECT_EQ(tty.Output(), "\r ..      \r");
}

TEST(Display, SpinnerFrameIsSharedByAllDisplays)
{
    StreamDisplay first(true), second(true);
    ASSERT_TRUE(first.ok() && second.ok());
    // Counter 3 shows four dots on the first display, which advances the shared counter to 4, so
    // the second display draws five dots rather than four.
    CLI_Display::spinner_counter = 3;
    first.display->update_spinner(true, nullptr);
    second.display->update_spinner(true, nullptr);
    EXPECT_EQ(first.Output(), "\r ....      \r");
    EXPECT_EQ(second.Output(), "\r .....      \r");
}

TEST(Display, NothingButLinesWhenOutputIsNotATerminal)
{
    StreamDisplay pipe_display(false);
    ASSERT_TRUE(pipe_display.ok());
    CLI_Display& d = *pipe_display.display;
    // On a pipe neither progress nor spinner writes anything, and the spinner counter is not
    // advanced either, which the last check confirms.
    CLI_Display::spinner_counter = 0;
    d.message(UpdaterDisplayInterface::INFO, "before");
    d.display_progress(true);
    d.update_progress(0.5, "Block");
    d.update_progress(1.0, nullptr);
    d.display_progress(false);
    d.update_spinner(true, "Verifying Update");
    d.update_spinner(false, "Verifying Update");
    d.message(UpdaterDisplayInterface::INFO, "after");
    EXPECT_EQ(pipe_display.Output(), "before\nafter\n");
    EXPECT_EQ(CLI_Display::spinner_counter, 0);
}

TEST(Display, MutedDisplayStillDrawsProgress)
{
    StreamDisplay tty(true);
    ASSERT_TRUE(tty.ok());
    // Muting applies to messages only; the progress bar is still drawn on the terminal.
    tty.display->mute_messages(true);
    tty.display->message(UpdaterDisplayInterface::INFO, "hidden");
    tty.display->update_progress(0.0, nullptr);
    EXPECT_EQ(tty.Output(), "\r[>" + Repeat(' ', 68) + "] (  0% ) ");
}

TEST(Display, MessagesGoToTheirStreamsOneLineEach)
{
    CapturedDisplay capture;
    CLI_Display& d = capture.display();
    // Messages take printf-style formats and each ends with a newline added by the display.
    d.message(UpdaterDisplayInterface::INFO, "Retrieving build %u", 123u);
    d.message(UpdaterDisplayInterface::ERROR, "No valid build %u", 123u);
    // A level that is neither INFO nor ERROR is written to the information stream; only ERROR goes
    // to the error stream.
    d.message(static_cast<UpdaterDisplayInterface::Level>(7), "other levels are %s", "information");
    d.info_message("direct");
    d.error_message("direct error");
    EXPECT_EQ(capture.Out(), "Retrieving build 123\nother levels are information\ndirect\n");
    EXPECT_EQ(capture.Err(), "No valid build 123\ndirect error\n");
}

TEST(Display, MuteSilencesMessagesUntilUnmuted)
{
    CapturedDisplay capture;
    CLI_Display& d = capture.display();
    EXPECT_FALSE(d.mute);
    // While muted, both INFO and ERROR messages are dropped, so nothing reaches either stream
    // until mute_messages(false).
    d.mute_messages(true);
    d.message(UpdaterDisplayInterface::INFO, "quiet");
    d.message(UpdaterDisplayInterface::ERROR, "quiet");
    d.mute_messages(false);
    d.message(UpdaterDisplayInterface::INFO, "loud");
    EXPECT_EQ(capture.Out(), "loud\n");
    EXPECT_EQ(capture.Err(), "");
}

TEST(Display, LongMessagesAreCutAt2047Characters)
{
    CapturedDisplay capture;
    // 2046 'x' plus "y" is exactly 2047 characters, so the cut falls between 'y' and 'z';
    // everything from 'z' on is lost.
    std::string text = Repeat('x', 2046) + "yz" + Repeat('w', 5000);
    capture.display().message(UpdaterDisplayInterface::INFO, "%s", text.c_str());
    // A message of exactly 2047 characters is kept whole, showing the limit is inclusive.
    capture.display().message(UpdaterDisplayInterface::ERROR, "%s", Repeat('e', 2047).c_str());
    EXPECT_EQ(capture.Out(), Repeat('x', 2046) + "y\n");
    EXPECT_EQ(capture.Err(), Repeat('e', 2047) + "\n");
}

} // namespace
