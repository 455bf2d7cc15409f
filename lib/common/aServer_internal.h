// The link server's record and the procedures its files share. Not for
// callers of the server.
#ifndef ZT_ASERVER_INTERNAL_H
#define ZT_ASERVER_INTERNAL_H

#include <czmq.h>

#include <atomic>
#include <cstdint>

#include "aServer_ZeroMQ.h"
#include "aServer_intake.h"
#include "discover.h"

#define aSERVER_CHECK 0x5E5E

struct aServer {
    uint16_t check;
    aLinkRef linkRef;                     // the shared link
    uint32_t serialNumber;                // its module's
    std::atomic<uint8_t> model;           // 0 until set: discovery is not answered
    std::atomic<uint8_t> moduleAddress;
    bool local;
    uint32_t interfaceAddress;            // network order
    uint64_t beaconTime;                  // broker only
    bool beaconPublished;                 // broker only
    zactor_t* broker;
    zactor_t* worker;
    zactor_t* discovery;                  // zbeacon or the multicast responder
    bool discoveryIsBeacon;
    uint16_t port;                        // the frontend's
    zsock_t* frontend;                    // ROUTER: broker only
    zsock_t* syncBroker;                  // synchronous pair, broker side
    zsock_t* syncWorker;                  // synchronous pair, worker side
    zsock_t* streamBroker;                // streaming pair, broker side
    zsock_t* streamLink;                  // streaming pair, link side (the packet filter)
    uint8_t batch[aSERVER_BATCH_SIZE];    // streaming batch (the packet filter)
    uint16_t batchFill;
    uint32_t ownAddress;                  // announced in discovery, network order
    aServerIntake* intake;                // broker only
    std::atomic<bool> stopping;           // the worker ends its waits early
    std::atomic<int> questionPort;        // the multicast responder's, -1 for none
    bool filterInstalled;
};

// Actor procedures.
void aServer_BrokerTask(zsock_t* pipe, void* args);
void aServer_WorkerTask(zsock_t* pipe, void* args);
void aServer_MulticastTask(zsock_t* pipe, void* args);
// The link's packet filter: batches streamed packets for the broker.
bool aServer_StreamingFilter(const aPacket* packet, void* ref);
// The spec the server announces.
linkSpec aServer_OwnSpec(aServer* server);

#endif
