// The millisecond clock of every time-out in the device library, and sleeping.
#ifndef ZT_UNIX_TIME_H
#define ZT_UNIX_TIME_H

#include <cstdint>

#include "aError.h"

// Largest piece handed to usleep in one call, in microseconds.
#define aTIME_MAX_SLEEP_PIECE_US 999999u

// Wall-clock milliseconds since the epoch; 0 when the clock cannot be read.
// Never returns the all-ones value (0 takes its place).
uint64_t aTime_GetMSTicks(void);
// Milliseconds on a clock that setting the time of day does not move, for
// waits that a clock change must neither end early nor stretch.
uint64_t aTime_GetMonotonicMS(void);
// Sleeps ms milliseconds (0 returns at once); always aErrNone.
aErr aTime_MSSleep(uint64_t ms);
// The platform's sleep: ms * 1000 microseconds, in pieces usleep accepts.
void osMSSleep(uint64_t ms);
// Takes the next piece (at most aTIME_MAX_SLEEP_PIECE_US) off the microseconds
// still to sleep and returns it; 0 once nothing is left.
uint32_t osSleepPiece(uint64_t* remainingUs);

#endif
