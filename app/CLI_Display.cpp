/*
 * Writes messages to two stdio streams made unbuffered, so each fprintf shows at once. Progress
 * and spinner calls do nothing unless the output stream is a terminal, while info and error
 * messages are always written. Both redraw one line by starting with a carriage return, and
 * ClearLine blanks 88 columns.
 */
#include "CLI_Display.h"

#include <cstring>
#include <unistd.h>

namespace {

const char kBar[] = "=====================================================================";
constexpr int kBarWidth = sizeof(kBar) - 1; // 69
constexpr int kClearWidth = 88;

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

} // namespace

uint8_t CLI_Display::spinner_counter = 0;

CLI_Display::CLI_Display() : CLI_Display(stdout, stderr) {}

CLI_Display::CLI_Display(FILE* out_stream, FILE* err_stream) : out(out_stream), err(err_stream)
{
    // setvbuf must come before any other I/O on a stream, so a display has to be built before
    // anything is written to out or err.
    setvbuf(out, nullptr, _IONBF, 0);
    setvbuf(err, nullptr, _IONBF, 0);
}

bool CLI_Display::OutputIsTerminal() const
{
    int fd = fileno(out);
    return fd >= 0 && isatty(fd) == 1;
}

void CLI_Display::ClearLine()
{
    fprintf(out, "\r%*s\r", kClearWidth, " ");
}

void CLI_Display::display_progress(bool show)
{
    if (!OutputIsTerminal())
        return;
    if (!show)
        ClearLine();
}

void CLI_Display::update_progress(double fraction, const char* label)
{
    if (!OutputIsTerminal())
        return;
    // A fraction outside 0..1 (or not a number) would draw past the bar.
    if (!(fraction >= 0.0))
        fraction = 0.0;
    else if (fraction > 1.0)
        fraction = 1.0;
    int width = kBarWidth;
    if (label) {
        // The label and its " (" and ") " frame take room from the 69-column bar; a 10-character
        // label leaves 55 columns, and a long label leaves 0.
        width = kBarWidth - static_cast<int>(strnlen(label, kBarWidth)) - 4;
        if (width < 0)
            width = 0;
    }
    // With width 69 and fraction 0.5, filled is 34: 34 '=' from kBar, then '>', then 34 spaces
    // (width - filled - 1).
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(100 * fraction);
    if (label)
        fprintf(out, "\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, width - filled - 1, "", percent);
    else
        fprintf(out, "\r[%.*s>%*s] (%3d%% ) ", filled, kBar, width - filled - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label)
{
    if (!OutputIsTerminal())
        return;
    if (!active) {
        ClearLine();
        return;
    }
    const char* frame = kSpinnerFrames[spinner_counter % 8];
    if (label)
        fprintf(out, "\r (%s) %s      \r", label, frame);
    else
        fprintf(out, "\r %s      \r", frame);
    // The counter is static, so every display steps through one shared cycle of 8 frames.
    spinner_counter = static_cast<uint8_t>((spinner_counter + 1) % 8);
}

void CLI_Display::info_message(const char* text)
{
    fprintf(out, "%s\n", text ? text : "");
}

void CLI_Display::error_message(const char* text)
{
    fprintf(err, "%s\n", text ? text : "");
}
