// The link server's synchronous worker: one request at a time onto the link,
// the packets the module sends next back as its answer.
#include <cstring>
#include <vector>

#include "aServer_internal.h"
#include "aUEI.h"
#include "unix_time.h"

namespace {

// The worker looks for a stop request this often while it waits for the module.
constexpr uint64_t kStopCheckMS = 100;
// Most answer packets taken for one request (a UEI-bytes answer numbers its
// packets in 7 bits).
constexpr size_t kMaxAnswers = 128;

// Whether the module is to answer: not a packet to 0xAF, and not a
// UEI-bytes packet that more packets of the same run follow.
bool sIsResponseRequired(const aPacket* packet)
{
    if (packet->address == aPACKET_FORCE_ROUTE_ADDRESS)
        return false;
    return !(aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet));
}

// Whether an answer is a UEI-bytes packet that more packets follow: a full
// UEI packet with the continue bit, of the value the request asked for, and
// numbered after the one before it (the first numbered 0). An ordinary
// answer whose last byte has bit 7 set is not one.
bool sDoesPacketContinue(const aPacket* request, const aPacket* answer, size_t taken)
{
    if (answer->length != aPACKET_MAX_DATA || !aUEI_isUEIPayload(answer) || !aUEI_getBytesContinue(answer))
        return false;
    if (request->length < ueiHEADER_SIZE || answer->data[0] != request->data[0] ||
        (answer->data[1] & ueiOPTION_MASK) != (request->data[1] & ueiOPTION_MASK) ||
        (answer->data[2] & ueiINDEX_MASK) != (request->data[2] & ueiINDEX_MASK))
        return false;
    return aUEI_getBytesSequence(answer) == ((taken - 1) & ueiBYTES_SEQUENCE_MASK);
}

// The next packet from the module, waiting up to aSERVER_ANSWER_WAIT_MS;
// null on time-out or when the server stops.
aPacket* sAwaitAnswer(aServer* server)
{
    const uint64_t until = aTime_GetMSTicks() + aSERVER_ANSWER_WAIT_MS;
    while (!server->stopping.load()) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= until)
            return nullptr;
        const uint64_t wait = until - now < kStopCheckMS ? until - now : kStopCheckMS;
        if (aPacket* packet = aLink_AwaitPacket(server->linkRef, wait))
            return packet;
        if (aLink_GetStatus(server->linkRef) == aLINK_STATUS_NO_STREAM)
            aTime_MSSleep(wait);  // the link has gone: nothing to wait on
    }
    return nullptr;
}

void sSendCommand(aServer* server, zmsg_t* reply, uint8_t kind, size_t count)
{
    const uint8_t command[3] = {kind, uint8_t(count >> 8), uint8_t(count & 0xFF)};
    zmsg_pushmem(reply, command, sizeof command);
    zmsg_send(&reply, server->syncWorker);
    zmsg_destroy(&reply);
}

// One request: every frame of the message is one packet of one run.
void sHandleRequest(aServer* server, zmsg_t* request)
{
    zmsg_t* reply = zmsg_new();
    if (!reply)
        return;
    std::vector<aPacket> packets;
    std::vector<const aPacket*> run;
    try {
        for (zframe_t* frame = zmsg_first(request); frame; frame = zmsg_next(request)) {
            aPacket packet;
            if (!aServerIntake_FrameToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
                sSendCommand(server, reply, 0, 0);
                return;
            }
            packets.push_back(packet);
        }
        for (const aPacket& p : packets)
            run.push_back(&p);
    } catch (...) {
        sSendCommand(server, reply, 0, 0);
        return;
    }
    if (run.empty()) {
        sSendCommand(server, reply, 0, 0);
        return;
    }
    const aPacket* last = run.back();
    const bool answered = sIsResponseRequired(last);
    // Whatever the module sent before this request cannot be its answer.
    auto everything = [](const aPacket*, void*) { return true; };
    if (answered)
        aLink_DrainPackets(server->linkRef, everything, nullptr);
    if (aLink_PutPackets(server->linkRef, run.data(), run.size()) != aErrNone || !answered) {
        sSendCommand(server, reply, 0, 0);
        return;
    }
    size_t count = 0;
    while (count < kMaxAnswers) {
        aPacket* answer = sAwaitAnswer(server);
        if (!answer)
            break;
        const uint8_t header[2] = {answer->address, answer->length};
        zframe_t* frame = zframe_new(nullptr, size_t(answer->length) + 2);
        const bool kept = frame != nullptr;
        if (kept) {
            memcpy(zframe_data(frame), header, 2);
            memcpy(zframe_data(frame) + 2, answer->data, answer->length);
            zmsg_append(reply, &frame);
            count++;
        }
        const bool more = kept && sDoesPacketContinue(last, answer, count);
        aPacket_Destroy(&answer);
        if (!more)
            break;
    }
    sSendCommand(server, reply, count ? 1 : 0, count);
}

}  // namespace

void aServer_WorkerTask(zsock_t* pipe, void* args)
{
    aServer* server = static_cast<aServer*>(args);
    zpoller_t* poller = zpoller_new(pipe, server->syncWorker, nullptr);
    if (poller)
        zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    if (!poller)
        return;
    for (;;) {
        zsock_t* which = static_cast<zsock_t*>(zpoller_wait(poller, 1000));
        if (which == pipe || (!which && zpoller_terminated(poller)))
            break;
        if (which != server->syncWorker)
            continue;
        zmsg_t* request = zmsg_recv(server->syncWorker);
        if (!request)
            continue;
        sHandleRequest(server, request);
        zmsg_destroy(&request);
    }
    zpoller_destroy(&poller);
}
