/*
 * Implements the module-side peers that the link engine's tests talk to, each with a collector
 * thread that feeds a ByteCollector until its stream ends or it is told to stop. The TCP peer
 * stops its thread by shutting the socket down, while the pseudo-terminal and message peers write
 * one byte to a stop pipe that the thread polls beside its data descriptor. The message peer also
 * builds the engine's end as an aStream from descriptor callbacks. Tests wait on the collector
 * under its mutex and condition variable.
 */
#include "link_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "aStream.h"

// ---- ByteCollector ----

void ByteCollector::Append(const uint8_t* bytes, size_t length)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBytes.insert(mBytes.end(), bytes, bytes + length);
    }
    // Notifying after the lock is released lets a waiter take the lock at once instead of blocking
    // on it again.
    mChanged.notify_all();
}

void ByteCollector::AppendMessage(const uint8_t* bytes, size_t length)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mBytes.insert(mBytes.end(), bytes, bytes + length);
        // Every chunk handed in is kept as one boundary, so MessageSizes lists one size per read
        // of the collector.
        mMessages.push_back(length);
    }
    mChanged.notify_all();
}

bool ByteCollector::WaitFor(const Bytes& pattern, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The search starts at the read mark and the mark moves past the match, so a repeated pattern
    // needs a new occurrence. With "ABAB" received and mark 0, waiting for "AB" sets the mark to
    // 2, a second wait sets it to 4, and a third wait blocks until more arrives.
    bool found = mChanged.wait_for(lock, timeout, [&] {
        auto at = std::search(mBytes.begin() + static_cast<ptrdiff_t>(mMark), mBytes.end(), pattern.begin(),
                              pattern.end());
        if (at == mBytes.end())
            return false;
        mMark = static_cast<size_t>(at - mBytes.begin()) + pattern.size();
        return true;
    });
    return found;
}

bool ByteCollector::WaitForCount(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The count is over everything received, whatever the read mark.
    return mChanged.wait_for(lock, timeout, [&] { return mBytes.size() >= count; });
}

Bytes ByteCollector::All() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
}

std::vector<size_t> ByteCollector::MessageSizes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

Bytes ByteCollector::Unread() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return Bytes(mBytes.begin() + static_cast<ptrdiff_t>(mMark), mBytes.end());
}

void ByteCollector::MarkAllRead()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMark = mBytes.size();
}

void ByteCollector::SetClosed()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
    }
    mChanged.notify_all();
}

bool ByteCollector::WaitClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mClosed; });
}

namespace {

void WriteAll(int fd, const Bytes& bytes)
{
    // Short writes are continued and EINTR is retried; an error or a zero-byte write throws, which
    // is also what Send does on a peer with no open descriptor.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("peer write failed");
        done += static_cast<size_t>(n);
    }
}

// Reads fd until it ends or stopFd becomes readable.
void CollectUntilStopped(int fd, int stopFd, ByteCollector& into, bool messages)
{
    uint8_t buffer[8192];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // With no stop descriptor only the data descriptor is polled and the wait is unbounded, so
        // such a loop ends only when reads report end or error.
        int ready = poll(fds, stopFd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // Any event on the stop descriptor ends the loop even if data is still waiting to be read.
        if (ready < 0 || (stopFd >= 0 && fds[1].revents))
            break;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        if (messages)
            into.AppendMessage(buffer, static_cast<size_t>(n));
        else
            into.Append(buffer, static_cast<size_t>(n));
    }
    // Closed is set on every way out, so WaitClosed also returns after a read error.
    into.SetClosed();
}

}  // namespace

// ---- TcpModulePeer ----

TcpModulePeer::TcpModulePeer()
{
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into mPort.
    address.sin_port = 0;
    socklen_t size = sizeof(address);
    if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListener, 8) != 0 || getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on loopback");
    mPort = ntohs(address.sin_port);
}

TcpModulePeer::~TcpModulePeer()
{
    CloseConnection();
    if (mListener >= 0)
        close(mListener);
}

uint32_t TcpModulePeer::Address()
{
    return htonl(INADDR_LOOPBACK);
}

bool TcpModulePeer::Accept(std::chrono::milliseconds timeout)
{
    pollfd fd = {mListener, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    int connection = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return false;
    // The previous connection is closed and its collector joined first; assigning to mCollector
    // while it still held a joinable thread would call std::terminate.
    CloseConnection();
    int on = 1;
    // TCP_NODELAY makes each Send go out without waiting to be merged with later writes.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    mConnection = connection;
    mAccepted++;
    mCollector = std::thread([this, connection] { CollectUntilStopped(connection, -1, mReceived, false); });
    return true;
}

void TcpModulePeer::Send(const Bytes& bytes)
{
    WriteAll(mConnection, bytes);
}

void TcpModulePeer::CloseConnection()
{
    if (mConnection < 0)
        return;
    // Shutting the socket down makes the collector's read return end of stream, so the join does
    // not hang; the descriptor is closed only after the join, so it cannot be reused while the
    // thread still reads it.
    shutdown(mConnection, SHUT_RDWR);
    if (mCollector.joinable())
        mCollector.join();
    close(mConnection);
    mConnection = -1;
}

// ---- PtyModulePeer ----

PtyModulePeer::PtyModulePeer()
{
    mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0)
        throw std::runtime_error("no pseudo-terminal");
    char name[256];
    if (ptsname_r(mMaster, name, sizeof(name)) != 0)
        throw std::runtime_error("no pseudo-terminal name");
    mSlavePath = name;
    // Opening the slave here keeps the pseudo-terminal in use before the engine opens its port.
    mSlaveKeeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mSlaveKeeper < 0 || pipe2(mStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot open the pseudo-terminal");
    mCollector = std::thread([this] { CollectUntilStopped(mMaster, mStopPipe[0], mReceived, false); });
}

PtyModulePeer::~PtyModulePeer()
{
    // The stop byte is the only way to end the collector's poll; without it the join would block
    // forever, so a failed write aborts.
    if (write(mStopPipe[1], "x", 1) != 1)
        abort();
    mCollector.join();
    close(mStopPipe[0]);
    close(mStopPipe[1]);
    close(mSlaveKeeper);
    close(mMaster);
}

void PtyModulePeer::Send(const Bytes& bytes)
{
    WriteAll(mMaster, bytes);
}

// ---- MessageModulePeer ----

namespace {

// The engine's end: reads from a byte socket, writes to a message socket.
struct MessageEnd {
    int in;
    int out;
};

aErr sMessageGet(uint8_t* byte, void* ref)
{
    // MSG_DONTWAIT keeps each call from blocking. A closed peer (n == 0) and an empty socket both
    // give aErrNotReady, and the stream waits through sMessageWait.
    ssize_t n = recv(static_cast<MessageEnd*>(ref)->in, byte, 1, MSG_DONTWAIT);
    if (n == 1)
        return aErrNone;
    if (n == 0 || errno == EAGAIN || errno == EINTR)
        return aErrNotReady;
    return aErrIO;
}

aErr sMessageWrite(const uint8_t* bytes, size_t length, void* ref)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. On the
    // sequenced-packet socket each call is one message, and a partial send counts as aErrIO.
    ssize_t n = send(static_cast<MessageEnd*>(ref)->out, bytes, length, MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(length) ? aErrNone : aErrIO;
}

aErr sMessagePut(uint8_t byte, void* ref)
{
    return sMessageWrite(&byte, 1, ref);
}

aErr sMessageDelete(void* ref)
{
    MessageEnd* end = static_cast<MessageEnd*>(ref);
    // The stream owns both engine descriptors and the MessageEnd, and releases them here when it
    // is deleted.
    close(end->in);
    close(end->out);
    delete end;
    return aErrNone;
}

aErr sMessageWait(void* ref, uint32_t msTimeout)
{
    pollfd fd = {static_cast<MessageEnd*>(ref)->in, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(msTimeout));
    if (ready > 0)
        return aErrNone;
    // An interrupted poll is reported as a timeout, like an expired one.
    return ready == 0 || errno == EINTR ? aErrTimeout : aErrIO;
}

}  // namespace

MessageModulePeer::MessageModulePeer()
{
    int toEngine[2];
    int fromEngine[2];
    // Bytes to the engine go over a stream socket, while the engine's writes go over a
    // sequenced-packet socket so that each one arrives as a separate message.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toEngine) != 0 ||
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fromEngine) != 0 || pipe2(mStopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("no socket pair");
    mPeer = toEngine[0];
    mEngine = toEngine[1];
    mEngineOut = fromEngine[1];
    mPeerIn = fromEngine[0];
    mCollector = std::thread([this] { CollectUntilStopped(mPeerIn, mStopPipe[0], mReceived, true); });
}

MessageModulePeer::~MessageModulePeer()
{
    if (write(mStopPipe[1], "x", 1) != 1)
        abort();
    mCollector.join();
    close(mStopPipe[0]);
    close(mStopPipe[1]);
    close(mPeer);
    close(mPeerIn);
    // The engine's ends are closed here only if TakeStream never handed them over.
    if (mEngine >= 0) {
        close(mEngine);
        close(mEngineOut);
    }
}

aStream* MessageModulePeer::TakeStream()
{
    // After a successful call the engine's ends are -1, so each later call returns nullptr. If
    // stream creation fails they stay with the peer, and the call may be made again.
    if (mEngine < 0)
        return nullptr;
    MessageEnd* end = new MessageEnd{mEngine, mEngineOut};
    aStream* stream = aStream_Create(sMessageGet, sMessagePut, sMessageWrite, sMessageDelete, end);
    if (!stream) {
        delete end;
        return nullptr;
    }
    aStream_SetWaitProc(stream, sMessageWait);
    mEngine = -1;
    mEngineOut = -1;
    return stream;
}

void MessageModulePeer::Send(const Bytes& bytes)
{
    WriteAll(mPeer, bytes);
}

Bytes Wire(uint8_t address, const Bytes& data)
{
    // The packet is the address, a length byte and the data. The length byte keeps only the low
    // eight bits, so 300 data bytes give 44. Wire(0x04, {1, 2, 3}) is 04 03 01 02 03.
    Bytes bytes = {address, static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::string Hex(const Bytes& bytes)
{
    std::string text;
    char piece[4];
    for (uint8_t byte : bytes) {
        // Each byte becomes two upper-case digits and a space, which with the terminator fills the
        // four-character piece; {0x0A, 0xFF} gives "0A FF ".
        snprintf(piece, sizeof(piece), "%02X ", byte);
        text += piece;
    }
    return text;
}
