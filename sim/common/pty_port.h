// A pseudo-terminal as a stand-in's serial port: a host opens the slave (its
// path) as the port, the stand-in reads and writes the master.
//
//   PtyPort port;
//   PtyOptions options;
//   options.link = "/tmp/ttyZT0";             // optional symbolic link to the slave
//   if (PtyPort_Open(options, &port) != PtyFailure::kNone) ... errno says why
//   ... read and write port.master; hosts open port.path ...
//   PtyPort_Close(&port);
#ifndef ZT_SIM_PTY_PORT_H
#define ZT_SIM_PTY_PORT_H

#include <string>

struct PtyPort {
    int master = -1;
    int slave = -1;    // our own slave descriptor: keeps the port alive between a host's opens
    std::string path;  // the slave's
    std::string link;  // the symbolic link made to it, if any
};

struct PtyOptions {
    bool close_on_exec = true;       // for the master and our slave descriptor
    bool nonblocking_master = true;
    std::string link;                // made a symbolic link to the slave (an old file there is replaced)
};

// The step that failed.
enum class PtyFailure { kNone, kCreate, kName, kOpen, kLink };

// Makes the pseudo-terminal (raw mode: no echo of what the stand-in sends
// until a host sets its own) and opens our slave descriptor. On failure errno
// says why; what was made stays in *port for PtyPort_Close.
PtyFailure PtyPort_Open(const PtyOptions& options, PtyPort* port);

// Removes the link and closes the descriptors (the port goes away).
void PtyPort_Close(PtyPort* port);

#endif
