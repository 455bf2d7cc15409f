// Console display: information on standard output, errors on standard error,
// progress bars and spinners only when the output is a terminal.
#ifndef ZT_CLI_DISPLAY_H
#define ZT_CLI_DISPLAY_H

#include <cstdint>
#include <cstdio>

#include "UpdaterDisplayInterface.h"

class CLI_Display final : public UpdaterDisplayInterface {
public:
    // Standard output and standard error, both switched to unbuffered mode.
    CLI_Display();
    // Writes to the given streams instead (also made unbuffered); the terminal
    // test applies to `out`.
    CLI_Display(FILE* out, FILE* err);

    void display_progress(bool show) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool active, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    // Frame index of the spinner, shared by every display of the process.
    static uint8_t spinner_counter;

private:
    bool OutputIsTerminal() const;
    void ClearLine();

    FILE* out;
    FILE* err;
};

#endif
