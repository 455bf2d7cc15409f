// The module's side of a link, as raw bytes on a real transport, for the link
// engine's tests: a TCP listener on loopback, a pseudo-terminal, and a
// message socket pair that keeps the boundaries of the engine's writes.
// Every peer collects what it receives on a thread of its own, so nothing the
// engine sends is lost while a test waits for something else.
#ifndef ZT_TESTS_LINK_PEERS_H
#define ZT_TESTS_LINK_PEERS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct aStream;

typedef std::vector<uint8_t> Bytes;

// Received bytes, appended by a collector thread and waited for by the test.
class ByteCollector {
public:
    void Append(const uint8_t* bytes, size_t length);
    void AppendMessage(const uint8_t* bytes, size_t length);  // also remembers the boundary
    // Waits until the bytes received so far contain pattern at or after the
    // read mark; moves the mark past it. False after the timeout.
    bool WaitFor(const Bytes& pattern, std::chrono::milliseconds timeout);
    // Waits until at least count bytes have arrived in total.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout);
    Bytes All() const;
    std::vector<size_t> MessageSizes() const;
    // Bytes after the read mark.
    Bytes Unread() const;
    void MarkAllRead();
    void SetClosed();
    bool WaitClosed(std::chrono::milliseconds timeout);

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    Bytes mBytes;
    std::vector<size_t> mMessages;
    size_t mMark = 0;
    bool mClosed = false;
};

// A module on a loopback TCP port: accepts the engine's connections one at a
// time and collects what arrives on the current one.
class TcpModulePeer {
public:
    TcpModulePeer();
    ~TcpModulePeer();
    uint16_t Port() const { return mPort; }
    // Address of the listener in network order (127.0.0.1).
    static uint32_t Address();
    // Waits for the next connection (the first, or a reconnection).
    bool Accept(std::chrono::milliseconds timeout);
    int Accepted() const { return mAccepted; }
    void Send(const Bytes& bytes);
    // Closes the current connection (the module went away).
    void CloseConnection();
    ByteCollector& Received() { return mReceived; }

private:
    void Collect(int fd);
    int mListener = -1;
    int mConnection = -1;
    uint16_t mPort = 0;
    int mAccepted = 0;
    std::thread mCollector;
    ByteCollector mReceived;
};

// A module on a pseudo-terminal: the engine opens SlavePath() as its serial
// port; the peer reads and writes the master side.
class PtyModulePeer {
public:
    PtyModulePeer();
    ~PtyModulePeer();
    const std::string& SlavePath() const { return mSlavePath; }
    void Send(const Bytes& bytes);
    ByteCollector& Received() { return mReceived; }

private:
    int mMaster = -1;
    int mSlaveKeeper = -1;  // keeps the master readable while the engine has the port closed
    int mStopPipe[2] = {-1, -1};
    std::string mSlavePath;
    std::thread mCollector;
    ByteCollector mReceived;
};

// A module behind a message socket pair: every write of the engine arrives as
// one message, so the sizes of the engine's writes can be checked. The
// engine's end is a stream made here (file descriptor procedures only).
class MessageModulePeer {
public:
    MessageModulePeer();
    ~MessageModulePeer();
    // The engine's end as a new stream (once); the stream owns the descriptor.
    aStream* TakeStream();
    void Send(const Bytes& bytes);
    ByteCollector& Received() { return mReceived; }

private:
    int mPeer = -1;       // peer's end of the byte socket (to the engine)
    int mPeerIn = -1;     // peer's end of the message socket (from the engine)
    int mEngine = -1;     // engine's ends, until handed over
    int mEngineOut = -1;
    int mStopPipe[2] = {-1, -1};
    std::thread mCollector;
    ByteCollector mReceived;
};

// The bytes of a packet on the wire.
Bytes Wire(uint8_t address, const Bytes& data);
std::string Hex(const Bytes& bytes);

#endif
