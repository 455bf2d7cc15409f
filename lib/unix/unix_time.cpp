#include "unix_time.h"

#include <time.h>
#include <unistd.h>

#include <ctime>

uint64_t aTime_GetMSTicks(void)
{
    // Every time-out of the library measures elapsed time with this clock: a
    // step of the wall clock must not end a wait early or make it last on.
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    uint64_t ticks = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return ticks == UINT64_MAX ? 0 : ticks;
}

uint32_t osSleepPiece(uint64_t* remainingUs)
{
    if (!remainingUs || *remainingUs == 0)
        return 0;
    uint64_t piece = *remainingUs < aTIME_MAX_SLEEP_PIECE_US ? *remainingUs : aTIME_MAX_SLEEP_PIECE_US;
    *remainingUs -= piece;
    return static_cast<uint32_t>(piece);
}

void osMSSleep(uint64_t ms)
{
    // Saturate rather than wrap for absurdly long requests.
    uint64_t remaining = ms > UINT64_MAX / 1000u ? UINT64_MAX : ms * 1000u;
    while (uint32_t piece = osSleepPiece(&remaining))
        usleep(piece);
}

aErr aTime_MSSleep(uint64_t ms)
{
    if (ms == 0)
        return aErrNone;
    osMSSleep(ms);
    return aErrNone;
}
