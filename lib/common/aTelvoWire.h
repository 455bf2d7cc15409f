// The bytes that link-sharing servers and the processes looking for them
// exchange: the multicast question and answer, and the beacons. Both sides
// (discovery here, the link server) build and read them only through this
// header, so the formats are written down once.
//
// A server announces itself with one linkSpec of type ATELVO, sent as its
// 128 bytes as they lie in memory (host little-endian fields, discover.h).
// Nothing here allocates, blocks or throws; every function takes any bytes.
#ifndef ZT_ATELVOWIRE_H
#define ZT_ATELVOWIRE_H

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "discover.h"

// Multicast discovery, for servers on this host.
#define aTELVO_MULTICAST_GROUP 0x070000E0u      // 224.0.0.7, as stored in memory
#define aTELVO_MULTICAST_INTERFACE 0x0100007Fu  // 127.0.0.1, as stored in memory
#define aTELVO_QUESTION_PORT 9850               // question port k is 9850 + k
#define aTELVO_ANSWER_PORT 9950                 // its answer port is 9950 + k
#define aTELVO_PORT_COUNT 50                    // k = 0 to 49
#define aTELVO_QUESTION 0xABCDDCBAu             // sent least significant byte first
#define aTELVO_QUESTION_SIZE 4
#define aTELVO_ANSWER_SIZE 128                  // one linkSpec

// Beacon discovery, for servers reached through a network interface.
#define aTELVO_BEACON_PORT 8585
#define aTELVO_DISCOVERY_BEACON "Zentrel2-Discovery"  // the client's payload, no terminator
#define aTELVO_DISCOVERY_BEACON_SIZE (sizeof aTELVO_DISCOVERY_BEACON - 1)
#define aTELVO_BEACON_INTERVAL_MS 100
#define aTELVO_BEACON_ATTEMPTS 22               // a search listens 22 x 100 ms
#define aTELVO_MAX_INTERFACES 50

static_assert(sizeof(linkSpec) == aTELVO_ANSWER_SIZE, "an answer is one linkSpec");

// Writes the 4-byte question BA DC CD AB.
void aTelvoWire_Question(uint8_t question[aTELVO_QUESTION_SIZE]);
// True when the bytes are exactly the question (server side).
bool aTelvoWire_IsQuestion(const uint8_t* bytes, size_t size);

// True when a beacon payload asks servers to announce themselves: it begins
// with "Zentrel2-Discovery" (server side).
bool aTelvoWire_IsDiscoveryBeacon(const uint8_t* bytes, size_t size);

// The linkSpec a server announces: type ATELVO, the module's serial number
// and model, the server's IPv4 address (network byte order) and TCP port;
// every other byte 0.
linkSpec aTelvoWire_ServerSpec(uint32_t serialNumber, uint8_t model, uint32_t ipAddress, uint16_t port);
// The 128 bytes of an answer or server beacon carrying spec.
void aTelvoWire_EncodeSpec(const linkSpec* spec, uint8_t bytes[aTELVO_ANSWER_SIZE]);
// Reads an answer or server beacon. aErrParam for null arguments; aErrSize,
// with spec untouched, unless there are exactly 128 bytes. The spec's type is
// not checked here.
aErr aTelvoWire_DecodeSpec(const uint8_t* bytes, size_t size, linkSpec* spec);

#endif
