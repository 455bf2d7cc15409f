// A TCP port that neither accepts nor refuses: it listens with a backlog of
// 0 and one connection fills it, so the kernel drops every further
// connection request (SYN) without an answer, as a host behind a dropping
// firewall does. A connect to it stays pending until the connecting side
// gives up.
#ifndef ZT_TESTS_SILENT_TCP_PORT_H
#define ZT_TESTS_SILENT_TCP_PORT_H

#include <cstdint>
#include <string>

class SilentTcpPort {
public:
    // Listens on all local addresses (a free port) and fills the backlog.
    // ok() tells whether that worked; the reason is in error().
    SilentTcpPort();
    ~SilentTcpPort();
    SilentTcpPort(const SilentTcpPort&) = delete;
    SilentTcpPort& operator=(const SilentTcpPort&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
    std::string error_;
};

#endif
