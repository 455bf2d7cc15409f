// The link server's client stream: a DEALER to the server's frontend, run by
// a broker actor, and two in-process pairs between the broker and the
// stream's reader and writer.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "unix_time.h"
#include "zInterrupt.h"

namespace {

constexpr int kSendAttempts = 100;
constexpr int kHWM = 1000;
// A read that finds nothing looks at the connection this often.
constexpr int kReadSliceMS = 50;
constexpr int kMonitorEvents = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_CLOSED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED;

struct aClient {
    uint16_t check;
    zsock_t* server;        // DEALER to the server: broker only
    zsock_t* outStream;     // outgoing pair, written by the stream's writer
    zsock_t* outBroker;     // outgoing pair, read by the broker
    zsock_t* inStream;      // incoming pair, read by the stream's reader
    zsock_t* inBroker;      // incoming pair, written by the broker
    zsock_t* monitor;       // events of the server socket: broker only (after creation)
    zactor_t* broker;
    zpoller_t* poller;      // on inStream: the reader only
    aClientFrames frames;   // the reader only
    std::atomic<bool> gone; // the connection to the server is lost
};

bool sValid(const aClient* client)
{
    return client && client->check == aCLIENT_CHECK && client->server;
}

void sBounded(zsock_t* socket)
{
    zsock_set_linger(socket, 0);
    zsock_set_sndhwm(socket, kHWM);
    zsock_set_rcvhwm(socket, kHWM);
}

bool sPair(aClient* client, const char* name, zsock_t** bound, zsock_t** connected)
{
    char endpoint[96];
    snprintf(endpoint, sizeof endpoint, "inproc://zt-client-%p-%s", static_cast<void*>(client), name);
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected)
        return false;
    sBounded(*bound);
    sBounded(*connected);
    return zsock_bind(*bound, "%s", endpoint) == 0 && zsock_connect(*connected, "%s", endpoint) == 0;
}

// The next monitor event (its number), -1 when none came within waitMS.
int sMonitorEvent(zsock_t* monitor, int waitMS)
{
    zsock_set_rcvtimeo(monitor, waitMS);
    zmsg_t* message = zmsg_recv(monitor);
    if (!message)
        return -1;
    zframe_t* first = zmsg_first(message);
    int event = -1;
    if (first && zframe_size(first) >= 2) {
        uint16_t number = 0;
        memcpy(&number, zframe_data(first), sizeof number);
        event = number;
    }
    zmsg_destroy(&message);
    return event;
}

void sNoteEvent(aClient* client, int event)
{
    if (event == ZMQ_EVENT_DISCONNECTED || event == ZMQ_EVENT_CLOSED)
        client->gone = true;
    else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
        client->gone = false;
}

// Waits for the first connection: true once the handshake with the server
// has succeeded; false when it was refused or did not come in time.
bool sAwaitConnection(aClient* client)
{
    const uint64_t until = aTime_GetMSTicks() + aCLIENT_CONNECT_WAIT_MS;
    for (uint64_t now = aTime_GetMSTicks(); now < until; now = aTime_GetMSTicks()) {
        const int event = sMonitorEvent(client->monitor, static_cast<int>(until - now));
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
            return true;
        if (event == ZMQ_EVENT_CONNECT_RETRIED || event == ZMQ_EVENT_CLOSED || event == ZMQ_EVENT_DISCONNECTED)
            return false;
    }
    return false;
}

void sBrokerTask(zsock_t* pipe, void* args)
{
    aClient* client = static_cast<aClient*>(args);
    zpoller_t* poller = zpoller_new(pipe, client->server, client->outBroker, client->monitor, nullptr);
    if (poller)
        zpoller_set_nonstop(poller, true);  // interrupts are passed on, not taken as the end
    zsock_signal(pipe, 0);
    if (!poller)
        return;
    for (;;) {
        zsock_t* which = static_cast<zsock_t*>(zpoller_wait(poller, 1000));
        zInterrupt_Pass();
        if (which == pipe)
            break;
        if (which == client->server) {
            zframe_t* frame = zframe_recv(client->server);
            // The reader takes frames as fast as the link reads; a full pair
            // means it has stopped reading: try a while, then drop.
            for (int attempt = 0; frame && attempt < kSendAttempts; attempt++) {
                if (zframe_send(&frame, client->inBroker, ZFRAME_DONTWAIT) == 0)
                    break;
                zclock_sleep(1);
            }
            zframe_destroy(&frame);
        } else if (which == client->outBroker) {
            zframe_t* frame = zframe_recv(client->outBroker);
            if (frame && zframe_send(&frame, client->server, ZFRAME_DONTWAIT) != 0)
                zframe_destroy(&frame);
        } else if (which == client->monitor) {
            sNoteEvent(client, sMonitorEvent(client->monitor, 0));
        } else if (!which && zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
}

void sFree(aClient* client)
{
    if (client->broker)
        zactor_destroy(&client->broker);
    zpoller_destroy(&client->poller);
    if (client->server)
        zmq_socket_monitor(zsock_resolve(client->server), nullptr, 0);
    zsock_destroy(&client->monitor);
    zsock_destroy(&client->server);
    zsock_destroy(&client->outStream);
    zsock_destroy(&client->outBroker);
    zsock_destroy(&client->inStream);
    zsock_destroy(&client->inBroker);
    aClientFrames_Release(&client->frames);
    client->check = 0;
    delete client;
}

aErr sGet(uint8_t* byte, void* ref)
{
    aClient* client = static_cast<aClient*>(ref);
    if (!sValid(client) || !byte)
        return aErrParam;
    for (;;) {
        if (aClientFrames_Next(&client->frames, byte))
            return aErrNone;
        // Frames already here are read even after the server has gone; the
        // wait looks at the connection every slice, so a loss shows at once.
        void* which = zpoller_wait(client->poller, 0);
        for (int waited = 0; !which && !client->gone.load() && waited < aCLIENT_READ_WAIT_MS;
             waited += kReadSliceMS)
            which = zpoller_wait(client->poller, kReadSliceMS);
        if (!which)
            return client->gone.load() ? aErrConnection : aErrNotReady;
        if (which != client->inStream)
            return aErrUnknown;
        zframe_t* frame = zframe_recv(client->inStream);
        if (!frame)
            return aErrIO;
        const bool taken = aClientFrames_Take(&client->frames, zframe_data(frame), zframe_size(frame));
        const bool empty = zframe_size(frame) == 0;
        zframe_destroy(&frame);
        if (!taken && !empty)
            return aErrMemory;
    }
}

aErr sWait(void* ref, uint32_t msTimeout)
{
    aClient* client = static_cast<aClient*>(ref);
    if (!sValid(client))
        return aErrParam;
    if (aClientFrames_Pending(&client->frames))
        return aErrNone;
    if (zpoller_wait(client->poller, static_cast<int>(msTimeout)))
        return aErrNone;
    return client->gone.load() ? aErrConnection : aErrTimeout;
}

aErr sPut(uint8_t, void*)
{
    return aErrUnimplemented;
}

// One frame, sent without waiting, tried again for a while when the pair is full.
void sSendFrame(aClient* client, const uint8_t* bytes, size_t size)
{
    void* socket = zsock_resolve(client->outStream);
    for (int attempt = 0; attempt < kSendAttempts; attempt++) {
        if (zmq_send(socket, bytes, size, ZMQ_DONTWAIT) >= 0)
            return;
        aTime_MSSleep(1);
    }
}

aErr sWrite(const uint8_t* bytes, size_t length, void* ref)
{
    aClient* client = static_cast<aClient*>(ref);
    if (!sValid(client) || (!bytes && length))
        return aErrParam;
    if (client->gone.load())
        return aErrConnection;
    // One frame per packet: the server takes nothing else.
    size_t at = 0;
    while (at < length) {
        size_t size = length - at;
        if (size >= 2 && bytes[at + 1] <= 28 && size >= size_t(bytes[at + 1]) + 2)
            size = size_t(bytes[at + 1]) + 2;
        sSendFrame(client, bytes + at, size);
        at += size;
    }
    return aErrNone;
}

aErr sDelete(void* ref)
{
    aClient* client = static_cast<aClient*>(ref);
    if (!sValid(client))
        return aErrIO;
    sFree(client);
    return aErrNone;
}

}  // namespace

bool aClientFrames_Take(aClientFrames* frames, const uint8_t* bytes, size_t size)
{
    if (!frames || !bytes || size == 0)
        return false;
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (!copy)
        return false;
    memcpy(copy, bytes, size);
    free(frames->data);
    frames->data = copy;
    frames->size = size;
    frames->position = 0;
    return true;
}

bool aClientFrames_Next(aClientFrames* frames, uint8_t* byte)
{
    if (!frames || !frames->data || frames->position >= frames->size)
        return false;
    *byte = frames->data[frames->position++];
    if (frames->position >= frames->size)
        aClientFrames_Release(frames);
    return true;
}

bool aClientFrames_Pending(const aClientFrames* frames)
{
    return frames && frames->data && frames->position < frames->size;
}

void aClientFrames_Release(aClientFrames* frames)
{
    if (!frames)
        return;
    free(frames->data);
    frames->data = nullptr;
    frames->size = 0;
    frames->position = 0;
}

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream)
{
    if (!stream)
        return aErrParam;
    *stream = nullptr;
    aClient* client = new (std::nothrow) aClient();
    if (!client)
        return aErrMemory;
    client->check = aCLIENT_CHECK;
    if (!sPair(client, "out", &client->outStream, &client->outBroker) ||
        !sPair(client, "in", &client->inStream, &client->inBroker)) {
        sFree(client);
        return aErrMemory;
    }
    client->server = zsock_new(ZMQ_DEALER);
    client->monitor = zsock_new(ZMQ_PAIR);
    if (!client->server || !client->monitor) {
        sFree(client);
        return aErrMemory;
    }
    sBounded(client->server);
    // Messages are not queued for a server not connected, and a server that
    // stops answering heartbeats counts as gone.
    zsock_set_immediate(client->server, 1);
    zsock_set_heartbeat_ivl(client->server, aCLIENT_HEARTBEAT_IVL_MS);
    zsock_set_heartbeat_ttl(client->server, aCLIENT_HEARTBEAT_TIMEOUT_MS);
    zsock_set_heartbeat_timeout(client->server, aCLIENT_HEARTBEAT_TIMEOUT_MS);
    char monitorEndpoint[96];
    snprintf(monitorEndpoint, sizeof monitorEndpoint, "inproc://zt-client-%p-monitor", static_cast<void*>(client));
    if (zmq_socket_monitor(zsock_resolve(client->server), monitorEndpoint, kMonitorEvents) != 0 ||
        zsock_connect(client->monitor, "%s", monitorEndpoint) != 0) {
        sFree(client);
        return aErrMemory;
    }
    struct in_addr in;
    in.s_addr = address;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &in, text, sizeof text) || zsock_connect(client->server, "tcp://%s:%d", text, port) != 0 ||
        !sAwaitConnection(client)) {
        sFree(client);
        return aErrConnection;
    }
    client->poller = zpoller_new(client->inStream, nullptr);
    if (client->poller)
        zpoller_set_nonstop(client->poller, true);
    client->broker = client->poller ? zactor_new(sBrokerTask, client) : nullptr;
    if (!client->broker) {
        sFree(client);
        return aErrMemory;
    }
    aStream* made = aStream_Create(sGet, sPut, sWrite, sDelete, client);
    if (!made || aStream_SetWaitProc(made, sWait) != aErrNone) {
        if (made)
            aStream_Destroy(&made);  // its delete procedure frees the client
        else
            sFree(client);
        return aErrResource;
    }
    *stream = made;
    return aErrNone;
}
