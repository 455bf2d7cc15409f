// Waiting on one descriptor with a deadline that signals do not stretch.
#ifndef ZT_UNIX_POLL_H
#define ZT_UNIX_POLL_H

#include <poll.h>

#include <cstdint>

// poll() on one descriptor for at most msTimeout milliseconds, resumed with
// the time left after an interrupting signal. Returns what poll returns:
// above 0 with p->revents set, 0 when the time ran out, below 0 on an error.
int osPollFor(struct pollfd* p, uint32_t msTimeout);

#endif
