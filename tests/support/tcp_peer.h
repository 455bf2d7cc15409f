// A TCP peer on loopback for the socket stream tests: it listens on a free
// port of 127.0.0.1 and plays the other end with plain socket calls (accept,
// read with a deadline, write, orderly close, reset). Every wait is bounded.
#ifndef ZT_TESTS_TCP_PEER_H
#define ZT_TESTS_TCP_PEER_H

#include <cstdint>
#include <string>

class TcpPeer {
public:
    // Listens at once on a free loopback port (backlog 8).
    TcpPeer();
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    uint16_t port() const { return port_; }
    // 127.0.0.1 in network order, as the stream creators take it.
    static uint32_t LoopbackAddress();
    // A loopback port nobody listens on (bound once, then closed).
    static uint16_t ClosedPort();

    // Accepts the next connection within timeoutMS; false when none came.
    // The accepted connection becomes the current one (a previous one is closed).
    bool Accept(int timeoutMS = 2000);
    // True when a connection waits to be accepted within timeoutMS.
    bool Pending(int timeoutMS);
    // Stops listening (connects are refused) / listens again on the same port.
    void StopListening();
    bool Listen();

    // Reads until count bytes came or timeoutMS passed; returns what came.
    std::string Read(size_t count, int timeoutMS = 2000);
    // Reads whatever comes until the connection ends or timeoutMS passes.
    std::string ReadAvailable(int timeoutMS);
    bool Write(const std::string& bytes);
    // Closes the current connection in order (FIN), or with a reset (RST).
    void Close();
    void Reset();
    bool Connected() const { return conn_ >= 0; }
    // Shrinks the receive buffer of later accepted connections.
    void SetReceiveBuffer(int bytes);

private:
    int listener_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    int receiveBuffer_ = 0;
};

#endif
