// The link server's broker: client frames in through the frontend, requests
// to the worker, answers back to the client that asked, streamed batches to
// the clients that want them, and beacon answers.
//
// The worker answers every request with one message, [command] followed by
// the answer frames, so a reply is never confused with a command whatever
// the module sends, and replies and waiting clients stay in step.
#include <cstring>

#include "aServer_internal.h"
#include "aTelvoWire.h"
#include "unix_time.h"
#include "zInterrupt.h"

namespace {

// Frontend messages read per wake-up before the other sockets get a turn.
constexpr int kFrontendBurst = 256;
constexpr uint64_t kBeaconPublishMS = 2000;

// Where the broker is in the frontend message being read.
struct Incoming {
    uint8_t identity[aSERVER_MAX_IDENTITY];
    size_t identitySize = 0;
    uint8_t frame[aSERVER_MAX_FRAME];
    size_t frameSize = 0;
    int parts = 0;  // parts of the current message read so far
};

bool sForward(const aPacket* const* packets, size_t count, void* ref)
{
    aServer* server = static_cast<aServer*>(ref);
    zmsg_t* message = zmsg_new();
    if (!message)
        return false;
    for (size_t i = 0; i < count; i++) {
        const uint8_t header[2] = {packets[i]->address, packets[i]->length};
        zframe_t* frame = zframe_new(nullptr, size_t(packets[i]->length) + 2);
        if (!frame) {
            zmsg_destroy(&message);
            return false;
        }
        memcpy(zframe_data(frame), header, 2);
        memcpy(zframe_data(frame) + 2, packets[i]->data, packets[i]->length);
        zmsg_append(message, &frame);
    }
    // Never waits: a worker with a full queue refuses the request.
    zsock_set_sndtimeo(server->syncBroker, 0);
    if (zmsg_send(&message, server->syncBroker) != 0) {
        zmsg_destroy(&message);
        return false;
    }
    return true;
}

// Sends [identity][bytes] through the frontend without waiting: 0, or the
// error (EHOSTUNREACH for a client that has gone, EAGAIN for a full queue).
int sSendTo(aServer* server, const uint8_t* identity, size_t identitySize, const void* bytes, size_t size)
{
    void* frontend = zsock_resolve(server->frontend);
    if (zmq_send(frontend, identity, identitySize, ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return zmq_errno();
    if (zmq_send(frontend, bytes, size, ZMQ_DONTWAIT) < 0)
        return zmq_errno();
    return 0;
}

// Reads what the frontend holds, part by part and without waiting, so a
// client that sends half a message holds up nothing.
void sFrontend(aServer* server, Incoming* in)
{
    void* frontend = zsock_resolve(server->frontend);
    for (int n = 0; n < kFrontendBurst; n++) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, frontend, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return;
        }
        const size_t size = zmq_msg_size(&part);
        const uint8_t* data = static_cast<const uint8_t*>(zmq_msg_data(&part));
        if (in->parts == 0) {
            in->identitySize = size <= sizeof in->identity ? size : 0;
            if (in->identitySize)
                memcpy(in->identity, data, size);
        } else if (in->parts == 1) {
            in->frameSize = size <= sizeof in->frame ? size : 0;
            if (in->frameSize)
                memcpy(in->frame, data, size);
        }
        in->parts = in->parts < 3 ? in->parts + 1 : 3;
        const bool more = zmq_msg_more(&part);
        zmq_msg_close(&part);
        if (more)
            continue;
        // A whole message: [identity][packet frame] and nothing else.
        if (in->parts == 2 && in->identitySize > 0 && in->frameSize > 0)
            aServerIntake_TakeFrame(server->intake, in->identity, in->identitySize, in->frame, in->frameSize,
                                    sForward, server);
        in->parts = 0;
    }
}

// One reply of the worker: [command] and the answer frames, for the oldest
// waiting client.
void sSync(aServer* server)
{
    zmsg_t* reply = zmsg_recv(server->syncBroker);
    if (!reply)
        return;
    uint8_t identity[aSERVER_MAX_IDENTITY];
    size_t identitySize = 0;
    const bool someone = aServerIntake_TakeWaiting(server->intake, identity, sizeof identity, &identitySize);
    zframe_t* command = zmsg_pop(reply);
    const bool answers = command && zframe_size(command) == 3 && zframe_data(command)[0] == 1;
    if (someone && identitySize > 0 && answers) {
        size_t n = size_t(zframe_data(command)[1]) * 256 + zframe_data(command)[2];
        for (zframe_t* frame = zmsg_first(reply); frame && n > 0; frame = zmsg_next(reply), n--)
            if (sSendTo(server, identity, identitySize, zframe_data(frame), zframe_size(frame)) == EHOSTUNREACH)
                break;
    }
    zframe_destroy(&command);
    zmsg_destroy(&reply);
}

// A streamed batch for every client that switched streaming on; clients that
// have gone leave the list.
void sStreaming(aServer* server)
{
    zframe_t* batch = zframe_recv(server->streamBroker);
    if (!batch)
        return;
    for (size_t i = 0; i < aServerIntake_StreamerCount(server->intake);) {
        size_t size = 0;
        const uint8_t* identity = aServerIntake_Streamer(server->intake, i, &size);
        if (sSendTo(server, identity, size, zframe_data(batch), zframe_size(batch)) == EHOSTUNREACH)
            aServerIntake_RemoveStreamer(server->intake, identity, size);
        else
            i++;
    }
    zframe_destroy(&batch);
}

// A beacon heard: a discovery beacon makes us publish our spec for a while.
void sBeacon(aServer* server)
{
    char* sender = zstr_recv(server->discovery);
    zframe_t* payload = sender ? zframe_recv(server->discovery) : nullptr;
    const bool discovery =
        payload && aTelvoWire_IsDiscoveryBeacon(zframe_data(payload), zframe_size(payload));
    if (discovery && server->model.load() != 0 && !server->beaconPublished) {
        linkSpec spec = aServer_OwnSpec(server);
        uint8_t bytes[aTELVO_ANSWER_SIZE];
        aTelvoWire_EncodeSpec(&spec, bytes);
        zsock_send(server->discovery, "sbi", "PUBLISH", bytes, sizeof bytes, aTELVO_BEACON_INTERVAL_MS);
        server->beaconTime = aTime_GetMSTicks();
        server->beaconPublished = true;
    }
    zframe_destroy(&payload);
    zstr_free(&sender);
}

}  // namespace

void aServer_BrokerTask(zsock_t* pipe, void* args)
{
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncBroker, server->frontend, server->streamBroker, nullptr);
    if (poller)
        zpoller_set_nonstop(poller, true);  // interrupts are passed on, not taken as the end
    if (poller && server->discoveryIsBeacon)
        zpoller_add(poller, server->discovery);
    zsock_signal(pipe, 0);
    if (!poller)
        return;
    Incoming in;
    for (;;) {
        zsock_t* which = static_cast<zsock_t*>(zpoller_wait(poller, 1000));
        zInterrupt_Pass();
        if (which == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            const int signal = message ? zmsg_signal(message) : -1;
            zmsg_destroy(&message);
            if (signal != aSERVER_FLUSH_SIGNAL)
                break;
            aServerIntake_Forget(server->intake);
        } else if (which == server->frontend) {
            sFrontend(server, &in);
        } else if (which == server->syncBroker) {
            sSync(server);
        } else if (which == server->streamBroker) {
            sStreaming(server);
        } else if (server->discoveryIsBeacon && which == static_cast<void*>(server->discovery)) {
            sBeacon(server);
        } else if (zpoller_terminated(poller)) {
            break;
        }
        if (server->beaconPublished && aTime_GetMSTicks() - server->beaconTime > kBeaconPublishMS) {
            zstr_send(server->discovery, "SILENCE");
            server->beaconPublished = false;
        }
    }
    zpoller_destroy(&poller);
}
