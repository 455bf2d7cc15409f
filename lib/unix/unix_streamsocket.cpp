// TCP socket stream.
//
// One thread reads (get, wait) while another writes (put, write). The reader's
// receive and the writer's send run under the record's connection lock, shared
// between them so that neither ever waits for the other; every close and
// reconnection holds it alone, so a descriptor is never closed or replaced
// while the other thread uses it. A thread that finds the connection broken
// notes the connection's generation; reconnecting, it first checks under the
// lock whether that generation is still current. When the other thread has
// already reconnected (or tried and failed), it takes that outcome instead of
// reconnecting a second time. The lock is held through the connect itself, so
// the other thread simply waits for the new connection.
//
// The reader waits on its own duplicate of the descriptor, outside the lock;
// a reconnection shuts the old socket down first, which wakes that wait.
#include "unix_streamsocket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unix_poll.h"
#include "unix_time.h"

namespace {

// Pause after closing a descriptor before connecting again.
constexpr uint64_t kReconnectPauseMS = 10;

// The connection lock: shared for a receive or a send, alone for changing the
// descriptor.
void sShare(aSocketStream* s)
{
    pthread_rwlock_rdlock(&s->connection);
}

void sOwn(aSocketStream* s)
{
    pthread_rwlock_wrlock(&s->connection);
}

void sRelease(aSocketStream* s)
{
    pthread_rwlock_unlock(&s->connection);
}

// A waiting reconnection goes ahead of new receives and sends, which the
// spinning reader would otherwise keep starting.
bool sMakeLock(aSocketStream* s)
{
    pthread_rwlockattr_t attributes;
    if (pthread_rwlockattr_init(&attributes) != 0)
        return false;
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    s->lockMade = pthread_rwlock_init(&s->connection, &attributes) == 0;
    pthread_rwlockattr_destroy(&attributes);
    return s->lockMade;
}

bool sIsConnected(const aSocketStream* s)
{
    return (s->flags & aSOCKET_CONNECTED) != 0;
}

// Closes the open descriptor, if any (lock held alone).
void sCloseLocked(aSocketStream* s)
{
    if (s->fd < 0)
        return;
    s->flags &= ~aSOCKET_CONNECTED;
    shutdown(s->fd, SHUT_RDWR);
    close(s->fd);
    s->fd = -1;
    s->generation++;
}

// A connect that waits at most aSOCKET_CONNECT_TIMEOUT_MS: the socket is
// non-blocking from the start, and a connect in progress is waited for on the
// descriptor. A peer that neither accepts nor refuses (a request dropped on
// the way) gives ETIMEDOUT then. 0 or the system error.
int sBoundedConnect(int fd, const struct sockaddr_in* address)
{
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(address), sizeof *address) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    struct pollfd p = {fd, POLLOUT, 0};
    const int ready = osPollFor(&p, aSOCKET_CONNECT_TIMEOUT_MS);
    if (ready == 0)
        return ETIMEDOUT;
    if (ready < 0)
        return errno;
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

aErr sSetOptions(int fd)
{
    int on = 1;
    struct timeval none = {0, 0};
    struct linger discard = {1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &discard, sizeof discard) != 0)
        return aErrIO;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
        return aErrIO;
    return aErrNone;
}

// Connects (or reconnects) to the stored address (lock held alone).
aErr sConnectLocked(aSocketStream* s)
{
    if (!aVALIDSOCKETSTREAM(s))
        return aErrInitialization;
    if (s->fd >= 0) {
        sCloseLocked(s);
        aTime_MSSleep(kReconnectPauseMS);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return aErrIO;
    int error = sBoundedConnect(fd, &s->address);
    if (error != 0) {
        close(fd);
        if (error == ECONNREFUSED || error == ECONNRESET || error == ETIMEDOUT || error == EAGAIN)
            return aErrConnection;
        return aErrIO;
    }
    // A socket whose options failed would block the reader: it is not kept.
    if (sSetOptions(fd) != aErrNone) {
        close(fd);
        return aErrIO;
    }
    s->fd = fd;
    s->flags |= aSOCKET_CONNECTED;
    s->generation++;
    return aErrNone;
}

aErr sReconnect(aSocketStream* s, uint64_t seen)
{
    return aSocketStream_Reconnect(s, seen);
}

aErr sSocketGet(uint8_t* byte, void* ref)
{
    aSocketStream* s = static_cast<aSocketStream*>(ref);
    if (!aVALIDSOCKETSTREAM(s) || !byte)
        return aErrParam;
    if (s->rxNext < s->rxCount) {
        *byte = s->rx[s->rxNext++];
        return aErrNone;
    }
    for (int attempt = 0;; attempt++) {
        sShare(s);
        if (!sIsConnected(s)) {
            sRelease(s);
            return aErrConnection;
        }
        ssize_t n = recv(s->fd, s->rx, sizeof s->rx, 0);
        int error = errno;
        uint64_t seen = s->generation;
        sRelease(s);
        if (n > 0) {
            s->rxCount = static_cast<size_t>(n);
            s->rxNext = 1;
            *byte = s->rx[0];
            return aErrNone;
        }
        // Nothing now, or the peer has closed: both are "try again".
        if (n == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return aErrNotReady;
        if (error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT) {
            // A fresh connection that fails at once again is left for the
            // next call rather than retried here without end.
            if (attempt > 0)
                return aErrNotReady;
            aErr err = sReconnect(s, seen);
            if (err != aErrNone)
                return err;
            continue;
        }
        return aErrConnection;
    }
}

aErr sSocketWrite(const uint8_t* bytes, size_t length, void* ref)
{
    aSocketStream* s = static_cast<aSocketStream*>(ref);
    if (!aVALIDSOCKETSTREAM(s) || !bytes)
        return aErrParam;
    size_t sent = 0;
    int attempts = 0;
    while (sent < length) {
        sShare(s);
        if (!sIsConnected(s)) {
            sRelease(s);
            return aErrConnection;
        }
        ssize_t n = send(s->fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        int error = errno;
        uint64_t seen = s->generation;
        sRelease(s);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent == length)
                return aErrNone;
            attempts = 1;
        } else if (n == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            attempts++;
        } else if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
            aErr err = sReconnect(s, seen);
            if (err != aErrNone)
                return err;
            attempts++;
        } else {
            return aErrIO;
        }
        if (attempts >= aSOCKET_MAX_SEND_RETRY)
            return aErrBusy;
        aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
    }
    return aErrNone;
}

aErr sSocketPut(uint8_t byte, void* ref)
{
    return sSocketWrite(&byte, 1, ref);
}

aErr sSocketWait(void* ref, uint32_t msTimeout)
{
    aSocketStream* s = static_cast<aSocketStream*>(ref);
    if (!aVALIDSOCKETSTREAM(s))
        return aErrParam;
    if (s->rxNext < s->rxCount)
        return aErrNone;
    sShare(s);
    if (!sIsConnected(s)) {
        sRelease(s);
        return aErrConnection;
    }
    if (s->waitFd < 0 || s->waitGeneration != s->generation) {
        if (s->waitFd >= 0)
            close(s->waitFd);
        s->waitFd = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
        s->waitGeneration = s->generation;
    }
    sRelease(s);
    if (s->waitFd < 0) {
        // Nothing to wait on: let the caller try its read.
        aTime_MSSleep(msTimeout < 1 ? msTimeout : 1);
        return aErrNone;
    }

    struct pollfd p = {s->waitFd, POLLIN | POLLRDHUP, 0};
    const int ready = osPollFor(&p, msTimeout);
    if (ready == 0)
        return aErrTimeout;
    if (ready < 0)
        return aErrNone;

    sShare(s);
    bool replaced = s->generation != s->waitGeneration;
    sRelease(s);
    // A new connection, or an error the get will see and act on: read now.
    if (replaced || (p.revents & (POLLERR | POLLNVAL)))
        return aErrNone;
    // Bytes, and the peer has not closed: nothing more to look at.
    if (!(p.revents & (POLLRDHUP | POLLHUP)))
        return aErrNone;
    uint8_t byte;
    ssize_t n = recv(s->waitFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return aErrConnection;  // the peer has closed
    return aErrNone;
}

aErr sSocketDelete(void* ref)
{
    aSocketStream* s = static_cast<aSocketStream*>(ref);
    if (!aVALIDSOCKETSTREAM(s))
        return aErrParam;
    sOwn(s);
    sCloseLocked(s);
    s->flags = 0;
    sRelease(s);
    if (s->waitFd >= 0)
        close(s->waitFd);
    s->waitFd = -1;
    s->check = 0;
    pthread_rwlock_destroy(&s->connection);
    free(s);
    return aErrNone;
}

void sFreeRecord(aSocketStream* s)
{
    s->check = 0;
    if (s->fd >= 0)
        close(s->fd);
    if (s->lockMade)
        pthread_rwlock_destroy(&s->connection);
    free(s);
}

}  // namespace

uint64_t aSocketStream_Generation(aSocketStream* s)
{
    if (!aVALIDSOCKETSTREAM(s))
        return 0;
    sShare(s);
    uint64_t generation = s->generation;
    sRelease(s);
    return generation;
}

aErr aSocketStream_Reconnect(aSocketStream* s, uint64_t seen)
{
    if (!aVALIDSOCKETSTREAM(s))
        return aErrInitialization;
    sOwn(s);
    aErr err;
    if (s->generation != seen)
        err = sIsConnected(s) ? aErrNone : aErrConnection;
    else
        err = sConnectLocked(s);
    sRelease(s);
    return err;
}

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream)
{
    if (!stream)
        return aErrResource;
    *stream = nullptr;
    aSocketStream* s = static_cast<aSocketStream*>(calloc(1, sizeof(aSocketStream)));
    if (!s)
        return aErrResource;
    s->port = port;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = address;
    s->fd = -1;
    s->waitFd = -1;
    s->check = aSOCKET_STREAM_CHECK;
    if (!sMakeLock(s)) {
        sFreeRecord(s);
        return aErrResource;
    }
    sOwn(s);
    aErr err = sConnectLocked(s);
    sRelease(s);
    if (err != aErrNone) {
        sFreeRecord(s);
        return aErrResource;
    }
    aStream* created = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, s);
    if (!created) {
        sFreeRecord(s);
        return aErrResource;
    }
    aStream_SetWaitProc(created, sSocketWait);
    *stream = created;
    return aErrNone;
}
