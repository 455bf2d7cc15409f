// The millisecond clock of every time-out in the device library, and sleeping.
#ifndef ZT_UNIX_TIME_H
#define ZT_UNIX_TIME_H

#include <cstdint>

#include "aError.h"

uint64_t aTime_GetMSTicks(void);
aErr aTime_MSSleep(uint64_t ms);
// The platform's sleep: microseconds, in pieces usleep accepts.
void osMSSleep(uint64_t ms);

#endif
