// The link server's multicast responder: answers each question on its
// question port with the server's spec, at once, also when questions follow
// each other closely.
#include "aMulticast.h"
#include "aServer_internal.h"
#include "aTelvoWire.h"

namespace {

// Longest a receive waits before the pipe is looked at again.
constexpr int kReceiveSliceMS = 100;

}  // namespace

void aServer_MulticastTask(zsock_t* pipe, void* args)
{
    aServer* server = static_cast<aServer*>(args);
    aMulticast* questions = nullptr;
    aMulticast* answers = nullptr;
    // The first question port nobody holds, with its answer port.
    for (int attempt = 0; attempt < aTELVO_PORT_COUNT && !answers; attempt++) {
        for (int k = 0; k < aTELVO_PORT_COUNT && !questions; k++) {
            questions = aMulticast_Create(aTELVO_MULTICAST_INTERFACE, aTELVO_MULTICAST_GROUP,
                                          aTELVO_QUESTION_PORT + k, false);
            if (questions)
                server->questionPort = aTELVO_QUESTION_PORT + k;
        }
        if (!questions)
            break;
        answers = aMulticast_Create(aTELVO_MULTICAST_INTERFACE, aTELVO_MULTICAST_GROUP,
                                    server->questionPort.load() - aTELVO_QUESTION_PORT + aTELVO_ANSWER_PORT, true);
        if (!answers) {
            aMulticast_Destroy(&questions);
            server->questionPort = -1;
        }
    }
    zsock_signal(pipe, 0);
    zpoller_t* poller = zpoller_new(pipe, nullptr);
    if (poller)
        zpoller_set_nonstop(poller, true);
    while (poller && questions && answers) {
        // A longer datagram shows as more than 4 bytes and is no question.
        uint8_t bytes[aTELVO_QUESTION_SIZE + 1];
        const int n = aMulticast_ReceiveWithin(questions, bytes, sizeof bytes, kReceiveSliceMS);
        if (n > 0 && aTelvoWire_IsQuestion(bytes, static_cast<size_t>(n)) && server->model.load() != 0) {
            linkSpec spec = aServer_OwnSpec(server);
            uint8_t answer[aTELVO_ANSWER_SIZE];
            aTelvoWire_EncodeSpec(&spec, answer);
            aMulticast_Send(answers, answer, sizeof answer);
        }
        if (zpoller_wait(poller, 0) == pipe || zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
    server->questionPort = -1;
    if (answers)
        aMulticast_Destroy(&answers);
    if (questions)
        aMulticast_Destroy(&questions);
}
