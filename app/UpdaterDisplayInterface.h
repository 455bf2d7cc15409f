// The one way the update logic talks to the user: text lines at two levels,
// progress bars and spinners. The console implementation is CLI_Display.
#ifndef ZT_UPDATERDISPLAYINTERFACE_H
#define ZT_UPDATERDISPLAYINTERFACE_H

class UpdaterDisplayInterface {
public:
    enum Level {
        INFO = 0,
        ERROR = 1,
    };

    // Formats one line (cut to 2047 characters) and hands it to
    // error_message for ERROR, to info_message otherwise. Silent while muted.
    void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void mute_messages(bool mute_on) { mute = mute_on; }

    virtual void display_progress(bool show) = 0;
    virtual void update_progress(double fraction, const char* label) = 0;
    virtual void update_spinner(bool active, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    bool mute = false;

protected:
    UpdaterDisplayInterface() = default;
    // Displays are owned by their concrete type and never deleted through
    // this interface.
    ~UpdaterDisplayInterface() = default;
};

#endif
