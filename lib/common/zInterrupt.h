// CZMQ catches SIGINT and SIGTERM for every process that makes a socket, and
// only notes them (zsys_interrupted). Threads of the device library that run
// CZMQ loops call zInterrupt_Pass so that an interrupt still reaches the
// program as an ordinary signal, with the action the program chose for it
// before CZMQ started (the default: it ends the program).
#ifndef ZT_ZINTERRUPT_H
#define ZT_ZINTERRUPT_H

// When CZMQ has caught an interrupt: clears the note, puts the program's own
// handlers back, raises SIGINT in this process, and lets CZMQ catch the
// next one again.
void zInterrupt_Pass(void);

#endif
