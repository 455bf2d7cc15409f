/*
 * Waits on one descriptor against a deadline fixed once, so each poll resumed after a signal gets
 * only the time still left.
 */
#include "unix_poll.h"

#include <cerrno>

#include "unix_time.h"

int osPollFor(struct pollfd* p, uint32_t msTimeout)
{
    const uint64_t deadline = aTime_GetMSTicks() + msTimeout;
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        const int left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        const int ready = poll(p, 1, left);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}
