// Serial stream over a terminal device: raw 8N1-style settings chosen by the
// caller, reads that never wait, writes that wait until the bytes have left,
// and the port's own settings put back at the end.
//
// The descriptor stays non-blocking. VMIN = VTIME = 0 makes a read of a
// terminal line return at once, but not every terminal device has a line
// discipline between us and the bytes: a read of a pseudo-terminal's master
// side (/dev/ptmx) would block for as long as no one writes to its other end.
#include "unix_streamserial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unix_poll.h"
#include "unix_time.h"

namespace {

aErr sSerialGet(uint8_t* byte, void* ref)
{
    aSerialStream* s = static_cast<aSerialStream*>(ref);
    if (!aVALIDSERIALSTREAM(s) || !byte)
        return aErrParam;
    if (s->rxNext < s->rxCount) {
        *byte = s->rx[s->rxNext++];
        return aErrNone;
    }
    ssize_t n = read(s->fd, s->rx, sizeof s->rx);
    if (n > 0) {
        s->rxCount = static_cast<size_t>(n);
        s->rxNext = 1;
        *byte = s->rx[0];
        return aErrNone;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return aErrNotReady;
    return aErrIO;
}

aErr sSerialWrite(const uint8_t* bytes, size_t length, void* ref)
{
    aSerialStream* s = static_cast<aSerialStream*>(ref);
    if (!aVALIDSERIALSTREAM(s) || !bytes)
        return aErrParam;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(s->fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The port's buffer is full: wait for room, but not for a port
            // that takes nothing at all.
            struct pollfd p = {s->fd, POLLOUT, 0};
            if (osPollFor(&p, aSERIAL_WRITE_STALL_MS) > 0 && !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                continue;
        }
        return aErrIO;
    }
    while (tcdrain(s->fd) != 0) {
        if (errno != EINTR)
            return aErrIO;
    }
    return aErrNone;
}

aErr sSerialPut(uint8_t byte, void* ref)
{
    return sSerialWrite(&byte, 1, ref);
}

aErr sSerialWait(void* ref, uint32_t msTimeout)
{
    aSerialStream* s = static_cast<aSerialStream*>(ref);
    if (!aVALIDSERIALSTREAM(s))
        return aErrParam;
    if (s->rxNext < s->rxCount)
        return aErrNone;
    struct pollfd p = {s->fd, POLLIN, 0};
    const int ready = osPollFor(&p, msTimeout);
    if (ready == 0)
        return aErrTimeout;
    if (ready < 0)
        return aErrNone;
    if (!(p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return aErrNone;
    // The line has hung up. A read on it answers "nothing" for ever, so the
    // wait takes what is left into the buffer and reports the hang-up once
    // nothing remains, instead of sending the reader round again.
    ssize_t n = read(s->fd, s->rx, sizeof s->rx);
    if (n > 0) {
        s->rxCount = static_cast<size_t>(n);
        s->rxNext = 0;
        return aErrNone;
    }
    return aErrIO;
}

aErr sSerialDelete(void* ref)
{
    aSerialStream* s = static_cast<aSerialStream*>(ref);
    if (!aVALIDSERIALSTREAM(s))
        return aErrParam;
    aErr err = aErrNone;
    if (s->fd >= 0) {
        // The port's own settings go back, but closing it must not drop the
        // modem lines (HUPCL): on a board whose reset follows DTR, as ISP
        // hosts wire them, that would reset the chip between two sessions
        // that rely on it staying where it is (a recovery opens the port
        // again to program the boot loader the fingerprint synchronised).
        struct termios restored = s->saved;
        restored.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
        if (s->savedValid && tcsetattr(s->fd, TCSANOW, &restored) != 0)
            err = aErrIO;
        close(s->fd);
    }
    s->fd = -1;
    s->check = 0;
    free(s);
    return err;
}

aErr sOpenError(int error)
{
    if (error == ENOENT)
        return aErrNotFound;
    if (error == EACCES)
        return aErrPermission;
    return aErrIO;
}

// Opens the port and sets it up (the open step of the creator).
aErr sOpen(aSerialStream* s, uint8_t parity, uint32_t dataBits, uint32_t stopBits)
{
    s->fd = open(s->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0)
        return sOpenError(errno);
    if (tcgetattr(s->fd, &s->saved) != 0)
        return aErrIO;
    s->savedValid = true;

    struct termios t = s->saved;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
    speed_t speed = aSerial_SpeedOfCode(s->baudCode);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    s->working = t;
    if (tcsetattr(s->fd, TCSANOW, &s->working) != 0)
        return aErrIO;
    if (tcflush(s->fd, TCIOFLUSH) != 0)
        return aErrIO;
    return aErrNone;
}

}  // namespace

speed_t aSerial_SpeedOfCode(uint32_t baudCode)
{
    static const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
    return baudCode < sizeof kSpeeds / sizeof kSpeeds[0] ? kSpeeds[baudCode] : B0;
}

aErr aStream_CreateSerial(const char* path, uint32_t baudCode, uint8_t parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** stream)
{
    if (!path || !stream || dataBits > 1 || stopBits > 1)
        return aErrParam;
    *stream = nullptr;
    // A path that does not fit would be cut and name another file.
    if (strnlen(path, aSERIAL_MAX_PATH) >= aSERIAL_MAX_PATH)
        return aErrFileNameLength;
    aSerialStream* s = static_cast<aSerialStream*>(calloc(1, sizeof(aSerialStream)));
    if (!s)
        return aErrMemory;
    s->baudCode = baudCode;
    memcpy(s->path, path, strlen(path) + 1);
    s->fd = -1;
    s->check = aSERIAL_STREAM_CHECK;
    aStream* created = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, s);
    if (!created) {
        s->check = 0;
        free(s);
        return aErrResource;
    }
    aErr err = sOpen(s, parity, dataBits, stopBits);
    if (err != aErrNone) {
        // The system's reason stays in errno for the caller's message.
        const int reason = errno;
        aStream_Destroy(&created);
        errno = reason;
        return err;
    }
    aStream_SetWaitProc(created, sSerialWait);
    *stream = created;
    return aErrNone;
}
