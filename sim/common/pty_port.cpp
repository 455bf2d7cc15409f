/*
 * Creates and removes a pseudo-terminal pair. PtyPort_Open creates the master, then looks up and
 * opens the slave, puts it in raw mode, and can link a fixed path to it. Each step records its
 * result in PtyPort, so PtyPort_Close can undo whatever was done, even after a failure partway
 * through.
 */
#include "pty_port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

PtyFailure PtyPort_Open(const PtyOptions& options, PtyPort* port)
{
    const int cloexec = options.close_on_exec ? O_CLOEXEC : 0;
    // grantpt and unlockpt must both succeed before the slave can be opened.
    port->master = posix_openpt(O_RDWR | O_NOCTTY | cloexec);
    if (port->master < 0 || grantpt(port->master) != 0 || unlockpt(port->master) != 0)
        return PtyFailure::kCreate;
    char name[128];
    if (ptsname_r(port->master, name, sizeof name) != 0)
        return PtyFailure::kName;
    port->path = name;
    // O_NOCTTY keeps the slave from becoming our controlling terminal.
    port->slave = open(name, O_RDWR | O_NOCTTY | cloexec);
    if (port->slave < 0)
        return PtyFailure::kOpen;
    struct termios t {};
    tcgetattr(port->slave, &t);
    cfmakeraw(&t);
    tcsetattr(port->slave, TCSANOW, &t);
    if (options.nonblocking_master)
        fcntl(port->master, F_SETFL, fcntl(port->master, F_GETFL) | O_NONBLOCK);
    if (!options.link.empty()) {
        // Any existing file at the link path is removed first, because symlink fails when the name
        // already exists.
        unlink(options.link.c_str());
        if (symlink(port->path.c_str(), options.link.c_str()) != 0)
            return PtyFailure::kLink;
        port->link = options.link;
    }
    return PtyFailure::kNone;
}

void PtyPort_Close(PtyPort* port)
{
    if (!port->link.empty())
        unlink(port->link.c_str());
    if (port->slave >= 0)
        close(port->slave);
    if (port->master >= 0)
        close(port->master);
    port->link.clear();
    // Resetting to -1 makes a second Close do nothing.
    port->slave = port->master = -1;
}
