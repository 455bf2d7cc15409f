// The socket under an aMulticast endpoint (aMulticast.h): address
// resolution, the multicast socket options, and one datagram in or out.
// Nothing outside aMulticast needs it.
#ifndef ZT_UNIX_MULTICAST_H
#define ZT_UNIX_MULTICAST_H

#include <netdb.h>

#include <cstddef>
#include <cstdint>

typedef struct aMulticastSocket {
    int fd;                 // -1 when closed
    struct addrinfo* group;  // the group at the endpoint's port
    struct addrinfo* local;  // receivers: the wildcard address it is bound to
    struct addrinfo* iface;  // the interface address
} aMulticastSocket;

// Opens the endpoint's socket. group and iface are dotted IPv4 texts, port
// the port in decimal. A receiver is bound to the port on all addresses
// without address reuse, so this fails while any other socket holds the
// port; a sender is not bound. Both join the group on the interface, send
// out of it with a hop limit of 1 and loop-back on, and wait up to
// receiveTimeoutMs in a receive. False (and s closed) on any failure.
bool aMulticastSocket_Open(aMulticastSocket* s, const char* group, const char* iface, const char* port,
                           bool sender, int receiveTimeoutMs);
// One datagram to the group; the bytes sent, or -1.
int aMulticastSocket_Send(aMulticastSocket* s, const void* data, size_t length);
// One datagram, of which at most size bytes are kept (the rest is lost),
// waiting at most waitMs; the bytes kept, or -1 on failure or time-out.
int aMulticastSocket_Receive(aMulticastSocket* s, void* buffer, size_t size, int waitMs);
// Closes the socket and frees the resolved addresses; safe on a closed one.
void aMulticastSocket_Close(aMulticastSocket* s);

#endif
