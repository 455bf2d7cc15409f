// Passes an interrupt CZMQ caught on to the program.
#include "zInterrupt.h"

#include <czmq.h>
#include <signal.h>
#include <unistd.h>

void zInterrupt_Pass(void)
{
    if (!zsys_interrupted)
        return;
    zsys_interrupted = 0;
    zsys_handler_reset();
    kill(getpid(), SIGINT);
    zsys_catch_interrupts();
}
