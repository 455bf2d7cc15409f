// The link server: creation, start, settings and teardown, and the link's
// packet filter that batches streamed packets.
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "aLink_internal.h"
#include "aServer_internal.h"
#include "aTelvoWire.h"
#include "aUEI.h"
#include "discover.h"
#include "unix_time.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 as stored in memory
constexpr int kBeaconReceiveTimeoutMS = 100;

bool sValid(const aServer* server)
{
    return server && server->check == aSERVER_CHECK;
}

void sText(uint32_t address, char* text, size_t size)
{
    struct in_addr in;
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, text, static_cast<socklen_t>(size)))
        snprintf(text, size, "127.0.0.1");
}

// Options every socket of the server gets: no lingering at close, bounded
// queues.
void sBounded(zsock_t* socket)
{
    zsock_set_linger(socket, 0);
    zsock_set_sndhwm(socket, aSERVER_HWM);
    zsock_set_rcvhwm(socket, aSERVER_HWM);
}

// The frontend: takes any client, refuses oversized frames, reports sends to
// clients that have gone, and notices dead connections by heartbeats.
zsock_t* sNewFrontend()
{
    zsock_t* socket = zsock_new(ZMQ_ROUTER);
    if (!socket)
        return nullptr;
    sBounded(socket);
    // A client whose frame is larger than aSERVER_MAX_FRAME is disconnected by the socket.
    zsock_set_maxmsgsize(socket, aSERVER_MAX_FRAME);
    // A send to an identity that is no longer connected reports an error instead of being dropped
    // silently.
    zsock_set_router_mandatory(socket, 1);
    // Heartbeats every 1 s; a peer silent for 3 s counts as dead and is dropped.
    zsock_set_heartbeat_ivl(socket, 1000);
    zsock_set_heartbeat_ttl(socket, 3000);
    zsock_set_heartbeat_timeout(socket, 3000);
    return socket;
}

// Makes a pair of DEALERs joined in-process: *bound and *connected.
bool sPair(aServer* server, const char* name, zsock_t** bound, zsock_t** connected)
{
    char endpoint[96];
    // The server pointer and the pair name make the in-process endpoint unique per server and per
    // pair, for example "stream" and "sync".
    snprintf(endpoint, sizeof endpoint, "inproc://zt-server-%p-%s", static_cast<void*>(server), name);
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    // Sockets made before a failure stay in the server's fields, where aServer_Destroy destroys
    // them.
    if (!*bound || !*connected)
        return false;
    sBounded(*bound);
    sBounded(*connected);
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

// Beacon mode: a zbeacon on the interface, its address as ours.
bool sCreateBeacon(aServer* server, const char* text)
{
    // The interface setting stays locked until the beacon has answered CONFIGURE, because the
    // beacon reads it while being configured.
    if (!zBeaconInterface_setAndLock(text))
        return false;
    // The beacon reads the interface setting when it is configured, so the
    // setting stays ours until it has answered.
    server->discovery = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (server->discovery) {
        server->discoveryIsBeacon = true;
        zsock_send(server->discovery, "si", "CONFIGURE", aTELVO_BEACON_PORT);
        // zbeacon answers CONFIGURE with its hostname string, which is empty when it found no
        // usable interface.
        host = zstr_recv(server->discovery);
    }
    zBeaconInterface_unlock();
    if (!server->discovery)
        return false;
    // Succeeds only for a non-empty host that parses as dotted IPv4; that address becomes
    // ownAddress.
    bool ok = host && *host;
    if (ok) {
        struct in_addr in;
        ok = inet_pton(AF_INET, host, &in) == 1;
        if (ok)
            server->ownAddress = in.s_addr;
    }
    zstr_free(&host);
    if (!ok)
        return false;
    zsock_send(server->discovery, "sb", "SUBSCRIBE", aTELVO_DISCOVERY_BEACON, aTELVO_DISCOVERY_BEACON_SIZE);
    // Receives from the discovery actor give up after 100 ms instead of blocking.
    zsock_set_rcvtimeo(server->discovery, kBeaconReceiveTimeoutMS);
    return true;
}

// Chooses beacon or multicast mode and starts the discovery actor.
bool sConfigureInterface(aServer* server)
{
    uint32_t interfaces[aTELVO_MAX_INTERFACES];
    const int count = aDiscovery_GetIPv4Interfaces(interfaces, aTELVO_MAX_INTERFACES);
    // Beacon mode needs a non-local server and at least one interface; any other case runs the
    // multicast responder on loopback.
    if (!server->local && count > 0) {
        // An interface of 0 or loopback is replaced by the host's first interface.
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopback)
            server->interfaceAddress = interfaces[0];
        char text[INET_ADDRSTRLEN];
        sText(server->interfaceAddress, text, sizeof text);
        return sCreateBeacon(server, text);
    }
    server->ownAddress = kLoopback;
    server->discoveryIsBeacon = false;
    server->discovery = zactor_new(aServer_MulticastTask, server);
    return server->discovery != nullptr;
}

void sStopActor(zactor_t** actor)
{
    if (*actor)
        zactor_destroy(actor);
}

}  // namespace

linkSpec aServer_OwnSpec(aServer* server)
{
    // A local server always reports loopback, whatever beacon address it holds.
    return aTelvoWire_ServerSpec(server->serialNumber, server->model.load(),
                                 server->local ? kLoopback : server->ownAddress, server->port);
}

// Copies each stream packet into the batch as address, length and data, and returns true only for
// those packets. Flushing past 4065 keeps the fill at most 4065 after every call, so the next
// packet of up to 30 bytes fits: 4065 + 30 = 4095, which is below 4096.
bool aServer_StreamingFilter(const aPacket* packet, void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        const size_t size = size_t(packet->length) + 2;
        if (server->batchFill + size <= sizeof server->batch) {
            server->batch[server->batchFill] = packet->address;
            server->batch[server->batchFill + 1] = packet->length;
            memcpy(server->batch + server->batchFill + 2, packet->data, packet->length);
            server->batchFill = static_cast<uint16_t>(server->batchFill + size);
        }
        consumed = true;
    }
    // Checked for every packet, not only streamed ones: a packet of two data bytes whose command
    // is 0 sends out a partial batch.
    const bool heartbeat = packet->length == 2 && packet->data[0] == 0;
    if ((heartbeat || server->batchFill > aSERVER_BATCH_FLUSH) && server->batchFill > 0) {
        // Never waits: a batch the broker cannot take now is dropped.
        zmq_send(zsock_resolve(server->streamLink), server->batch, server->batchFill, ZMQ_DONTWAIT);
        server->batchFill = 0;
    }
    return consumed;
}

aServer* aServer_Create(aLinkRef linkRef, uint32_t interfaceAddress, bool local)
{
    // The serial number is copied while the table is locked; after unlocking, the entry pointer is
    // only tested for null.
    aLinkTable_Lock();
    aLinkEntry* entry = aLinkTable_FindLocked(linkRef);
    const uint32_t serialNumber = entry ? entry->endpoint : 0;
    aLinkTable_Unlock();
    if (!entry)
        return nullptr;
    aServer* server = new (std::nothrow) aServer();
    if (!server)
        return nullptr;
    server->check = aSERVER_CHECK;
    server->linkRef = linkRef;
    server->serialNumber = serialNumber;
    server->local = local;
    server->interfaceAddress = interfaceAddress ? interfaceAddress : kLoopback;
    // Stays -1 until a multicast responder holds a question port.
    server->questionPort = -1;
    return server;
}

aErr aServer_Start(aServer* server)
{
    if (!sValid(server))
        return aErrParam;
    // A broker marks a started server, so a second Start returns aErrNone.
    if (server->broker)
        return aErrNone;
    server->frontend = sNewFrontend();
    if (!server->frontend)
        return aErrResource;
    // On any failure, what was already made is left for aServer_Destroy to free.
    if (!sConfigureInterface(server))
        return aErrResource;
    char text[INET_ADDRSTRLEN];
    sText(server->interfaceAddress, text, sizeof text);
    // Binds to an ephemeral port; zsock_bind returns the port number it got, and anything outside
    // 1..65535 is a failure.
    const int port = server->local ? zsock_bind(server->frontend, "tcp://127.0.0.1:*")
                                   : zsock_bind(server->frontend, "tcp://%s:*", text);
    if (port <= 0 || port > 0xFFFF)
        return aErrResource;
    server->port = static_cast<uint16_t>(port);
    if (!sPair(server, "stream", &server->streamBroker, &server->streamLink) ||
        !sPair(server, "sync", &server->syncBroker, &server->syncWorker))
        return aErrResource;
    server->intake = aServerIntake_Create();
    if (!server->intake)
        return aErrResource;
    server->broker = zactor_new(aServer_BrokerTask, server);
    if (!server->broker)
        return aErrResource;
    server->worker = zactor_new(aServer_WorkerTask, server);
    if (!server->worker)
        return aErrResource;
    // The filter goes in only after the stream pair and the actors exist. The drain then uses a
    // captureless lambda that selects every packet.
    if (aLink_InstallUserPacketFilter(server->linkRef, aServer_StreamingFilter, server) != aErrNone)
        return aErrResource;
    server->filterInstalled = true;
    auto everything = [](const aPacket*, void*) { return true; };
    aLink_DrainPackets(server->linkRef, everything, nullptr);
    return aErrNone;
}

aErr aServer_Destroy(aServer** serverRef)
{
    if (!serverRef || !sValid(*serverRef))
        return aErrParam;
    aServer* server = *serverRef;
    // The filter is removed first, so the link stops calling into this server before its sockets
    // and memory go.
    if (server->filterInstalled)
        aLink_InstallUserPacketFilter(server->linkRef, nullptr, nullptr);
    server->stopping = true;
    // Actors are stopped before the sockets and intake they may use are destroyed.
    sStopActor(&server->worker);
    sStopActor(&server->broker);
    sStopActor(&server->discovery);
    zsock_destroy(&server->syncWorker);
    zsock_destroy(&server->syncBroker);
    zsock_destroy(&server->streamLink);
    zsock_destroy(&server->streamBroker);
    zsock_destroy(&server->frontend);
    aServerIntake_Destroy(&server->intake);
    server->check = 0;
    delete server;
    *serverRef = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port)
{
    if (!sValid(server) || !port)
        return aErrParam;
    *port = server->port;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interfaceAddress)
{
    if (!sValid(server) || !interfaceAddress)
        return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address)
{
    if (!sValid(server))
        return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model)
{
    if (!sValid(server))
        return aErrParam;
    // The model is stored atomically; aServer_OwnSpec reads it, and a non-zero model lets
    // discovery be answered.
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server)
{
    if (!sValid(server))
        return aErrParam;
    // Before Start there is no broker, so the flush does nothing and still returns aErrNone.
    if (server->broker)
        zsock_signal(server->broker, aSERVER_FLUSH_SIGNAL);
    return aErrNone;
}

int aServer_GetQuestionPort(aServer* server)
{
    return sValid(server) ? server->questionPort.load() : -1;
}
