// TCP socket stream.
//
// One thread reads (get, wait) while another writes (put, write). The reader's
// receive, the writer's send and every reconnection run under the record's
// connection mutex, so a descriptor is never closed or replaced while the other
// thread uses it. A thread that finds the connection broken notes the
// connection's generation; reconnecting, it first checks under the mutex
// whether that generation is still current. When the other thread has already
// reconnected (or tried and failed), it takes that outcome instead of
// reconnecting a second time. The mutex is held through the connect itself,
// so the other thread simply waits for the new connection.
//
// The reader waits on its own duplicate of the descriptor, outside the mutex;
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

bool sIsConnected(const aSocketStream* s)
{
    return (s->flags & aSOCKET_CONNECTED) != 0;
}

// Closes the open descriptor, if any (mutex held).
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

// A blocking connect; an interrupted one is waited for to its end.
int sBlockingConnect(int fd, const struct sockaddr_in* address)
{
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(address), sizeof *address) == 0)
        return 0;
    if (errno != EINTR)
        return errno;
    struct pollfd p = {fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) {
        if (errno != EINTR)
            return errno;
    }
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

// Connects (or reconnects) to the stored address (mutex held).
aErr sConnectLocked(aSocketStream* s)
{
    if (!aVALIDSOCKETSTREAM(s))
        return aErrInitialization;
    if (s->fd >= 0) {
        sCloseLocked(s);
        aTime_MSSleep(kReconnectPauseMS);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return aErrIO;
    int error = sBlockingConnect(fd, &s->address);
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
        aMutex_Lock(s->connection);
        if (!sIsConnected(s)) {
            aMutex_Unlock(s->connection);
            return aErrConnection;
        }
        ssize_t n = recv(s->fd, s->rx, sizeof s->rx, 0);
        int error = errno;
        uint64_t seen = s->generation;
        aMutex_Unlock(s->connection);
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
        aMutex_Lock(s->connection);
        if (!sIsConnected(s)) {
            aMutex_Unlock(s->connection);
            return aErrConnection;
        }
        ssize_t n = send(s->fd, bytes + sent, length - sent, MSG_NOSIGNAL);
        int error = errno;
        uint64_t seen = s->generation;
        aMutex_Unlock(s->connection);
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
    aMutex_Lock(s->connection);
    if (!sIsConnected(s)) {
        aMutex_Unlock(s->connection);
        return aErrConnection;
    }
    if (s->waitFd < 0 || s->waitGeneration != s->generation) {
        if (s->waitFd >= 0)
            close(s->waitFd);
        s->waitFd = fcntl(s->fd, F_DUPFD_CLOEXEC, 0);
        s->waitGeneration = s->generation;
    }
    aMutex_Unlock(s->connection);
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

    aMutex_Lock(s->connection);
    bool replaced = s->generation != s->waitGeneration;
    aMutex_Unlock(s->connection);
    // A new connection, or an error the get will see and act on: read now.
    if (replaced || (p.revents & (POLLERR | POLLNVAL)))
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
    aMutex_Lock(s->connection);
    sCloseLocked(s);
    s->flags = 0;
    aMutex_Unlock(s->connection);
    if (s->waitFd >= 0)
        close(s->waitFd);
    s->waitFd = -1;
    s->check = 0;
    aMutex_Destroy(&s->connection);
    free(s);
    return aErrNone;
}

void sFreeRecord(aSocketStream* s)
{
    s->check = 0;
    if (s->fd >= 0)
        close(s->fd);
    if (s->connection)
        aMutex_Destroy(&s->connection);
    free(s);
}

}  // namespace

uint64_t aSocketStream_Generation(aSocketStream* s)
{
    if (!aVALIDSOCKETSTREAM(s))
        return 0;
    aMutex_Lock(s->connection);
    uint64_t generation = s->generation;
    aMutex_Unlock(s->connection);
    return generation;
}

aErr aSocketStream_Reconnect(aSocketStream* s, uint64_t seen)
{
    if (!aVALIDSOCKETSTREAM(s))
        return aErrInitialization;
    aMutex_Lock(s->connection);
    aErr err;
    if (s->generation != seen)
        err = sIsConnected(s) ? aErrNone : aErrConnection;
    else
        err = sConnectLocked(s);
    aMutex_Unlock(s->connection);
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
    s->connection = aMutex_Create("socket stream");
    if (!s->connection) {
        sFreeRecord(s);
        return aErrResource;
    }
    aMutex_Lock(s->connection);
    aErr err = sConnectLocked(s);
    aMutex_Unlock(s->connection);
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
