// The link server: shares one module link (normally USB) with clients in this
// and other processes over ZeroMQ. Clients connect a DEALER to the server's
// ROUTER frontend on TCP and send one packet frame (address, length, data)
// per message; each gets back the module's answers to its own requests, one
// packet frame per message, and, once it has switched streaming on (a packet
// of 7 data bytes starting 93, 0x81), batches of streamed packets.
//
// What a caller may rely on:
// - Requests go to the module one at a time; the packets the module sends
//   next are taken as the answer (up to 2000 ms each; a UEI-bytes answer
//   that continues is followed up to its last packet). A request without an
//   answer is dropped after that wait and the routing stays in step: an
//   answer never reaches a client it was not meant for.
// - Clients may not send the force-route command (0xAF with one data byte):
//   it is neither forwarded nor answered. A multi-packet UEI-bytes sequence
//   reaches the module as one run, whatever other clients send meanwhile.
// - The frontend takes anything: frames that are not packets, multi-part
//   junk, frames above aSERVER_MAX_FRAME bytes (the sender is disconnected),
//   clients that go away. Memory stays bounded (see aServer_intake.h); a
//   client that has gone is dropped from every list at the next send to it,
//   and a client that does not read loses messages past the high-water mark.
// - With local set the frontend listens on 127.0.0.1 and the server answers
//   multicast questions on this host (question port 9850 + k, answer port
//   9950 + k, the first free k); otherwise it listens on the interface (0 or
//   127.0.0.1: the host's first) and answers discovery beacons. Discovery is
//   answered only once the model is set.
// - Results are aErr codes; nothing prints or throws. The caller's thread
//   makes, starts, sets and destroys a server; one server per link.
#ifndef ZT_ASERVER_ZEROMQ_H
#define ZT_ASERVER_ZEROMQ_H

#include <cstdint>

#include "aError.h"
#include "aLink.h"

// Largest frame the frontend accepts; a client sending a larger one is
// disconnected.
#define aSERVER_MAX_FRAME 64
// Messages queued per client connection, each way, before more are dropped.
#define aSERVER_HWM 1000
// Wait for each answer packet from the module.
#define aSERVER_ANSWER_WAIT_MS 2000
// Streaming batches: buffer size, and the fill past which a batch is sent.
#define aSERVER_BATCH_SIZE 4096
#define aSERVER_BATCH_FLUSH 4065
// The broker's signal from aServer_FlushFIFO.
#define aSERVER_FLUSH_SIGNAL 5

typedef struct aServer aServer;

// A server for the link with this identifier; null when there is none.
// interfaceAddress is an IPv4 address in network byte order, 0 for 127.0.0.1.
aServer* aServer_Create(aLinkRef linkRef, uint32_t interfaceAddress, bool local);
// Sockets, actors and the link's packet filter: aErrNone; aErrResource when
// any of it failed (destroy the server then); aErrParam for null.
aErr aServer_Start(aServer* server);
// Stops and frees everything and nulls *server; aErrParam for null.
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// Discovery is answered once the model is not 0.
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every client waiting for an answer now (their answers are discarded).
aErr aServer_FlushFIFO(aServer* server);
// The question port this server's multicast responder holds, -1 for none
// (beacon mode, or not started).
int aServer_GetQuestionPort(aServer* server);

#endif
