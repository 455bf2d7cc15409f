// One IPv4 multicast UDP endpoint: it either sends to a group and port, or
// receives what is sent there. Link-sharing discovery and the link server
// use it on the loopback interface.
//
// What a caller may rely on:
// - A receiving endpoint is bound to the port on all local addresses without
//   address reuse, so aMulticast_Create fails (null) exactly while another
//   socket holds the port. A sending endpoint is not bound.
// - Both join the group on the interface, send out of that interface with a
//   hop limit of 1, and receive their own group's datagrams (loop-back on).
// - A receive waits at most 1 s (aMulticast_Receive) or the time given.
// - Results: the byte count; -1 when the system call failed or the time ran
//   out; -2 for a null or destroyed endpoint; -3 for the wrong direction.
// - Addresses are 32-bit IPv4 as stored in memory (network byte order); an
//   interface of 0 means 127.0.0.1. Nothing here prints or throws. An
//   endpoint is used by one thread at a time.
#ifndef ZT_AMULTICAST_H
#define ZT_AMULTICAST_H

#include <cstddef>
#include <cstdint>

#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000
#define aMULTICAST_ERROR -1
#define aMULTICAST_NULL -2
#define aMULTICAST_WRONG_DIRECTION -3

typedef struct aMulticast aMulticast;

// Null when the port is outside 0..65535, an address cannot be resolved, the
// port is taken (receivers), or an option cannot be set.
aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, int port, bool sender);
// Sends one datagram of length bytes to the group and port.
int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length);
// Waits up to 1 s for one datagram and keeps at most size bytes of it.
int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size);
// The same, waiting up to waitMs (0: only what is there already).
int aMulticast_ReceiveWithin(aMulticast* endpoint, void* buffer, size_t size, int waitMs);
// Closes and frees the endpoint and nulls *endpoint: 0; -2 when it held null.
int aMulticast_Destroy(aMulticast** endpoint);

#endif
