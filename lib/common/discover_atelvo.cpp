// Discovery of link-sharing servers: a question at every question port some
// socket holds on this host (multicast), or a discovery beacon answered by
// the servers' own beacons (beacon discovery).
#include "discover_atelvo.h"

#include <arpa/inet.h>

#include <cstring>

#include "aMulticast.h"
#include "aTelvoWire.h"
#include "unix_time.h"
#include "zBeaconInterface.h"

namespace {

const uint32_t kLoopback = aTELVO_MULTICAST_INTERFACE;

// Reports an accepted spec; false when the callback asks to stop.
bool sReport(const linkSpec* spec, aDiscoveryModuleFoundProc callback, void* context, uint8_t* count)
{
    bool counted = false;
    const bool more = callback(spec, &counted, context);
    if (counted)
        (*count)++;
    return more;
}

// Asks the server holding question port k and waits up to 1 s for its
// answer: the first 128-byte datagram on the answer port. Datagrams of other
// sizes do not end the wait. The answer's size, or -1 for none.
int sAskServer(int k, uint8_t* buffer, size_t size)
{
    int received = -1;
    aMulticast* answers = aMulticast_Create(kLoopback, aTELVO_MULTICAST_GROUP, aTELVO_ANSWER_PORT + k, false);
    aMulticast* question = answers ? aMulticast_Create(kLoopback, aTELVO_MULTICAST_GROUP, aTELVO_QUESTION_PORT + k, true)
                                   : nullptr;
    uint8_t bytes[aTELVO_QUESTION_SIZE];
    aTelvoWire_Question(bytes);
    if (question && aMulticast_Send(question, bytes, sizeof bytes) == aTELVO_QUESTION_SIZE) {
        const uint64_t until = aTime_GetMSTicks() + aMULTICAST_RECEIVE_TIMEOUT_MS;
        for (uint64_t now = aTime_GetMSTicks(); now < until; now = aTime_GetMSTicks()) {
            int n = aMulticast_ReceiveWithin(answers, buffer, size, static_cast<int>(until - now));
            if (n < 0)
                break;
            if (n == aTELVO_ANSWER_SIZE) {
                received = n;
                break;
            }
        }
    }
    if (question)
        aMulticast_Destroy(&question);
    if (answers)
        aMulticast_Destroy(&answers);
    return received;
}

}  // namespace

bool _isNewSpec(zlist_t* reported, const linkSpec* spec)
{
    if (!reported || !spec)
        return false;
    for (void* item = zlist_first(reported); item; item = zlist_next(reported))
        if (static_cast<const linkSpec*>(item)->serial_number == spec->serial_number)
            return true;
    return false;
}

bool aDiscovery_AcceptTelvoAnswer(zlist_t* reported, const uint8_t* payload, size_t size, bool localOnly,
                                  uint32_t hostAddress, linkSpec* spec)
{
    linkSpec candidate;
    if (!reported || !spec || aTelvoWire_DecodeSpec(payload, size, &candidate) != aErrNone)
        return false;
    // Servers announce themselves as ATELVO; anything else cannot be reached
    // through a server and is not one.
    if (candidate.type != ATELVO || _isNewSpec(reported, &candidate))
        return false;
    if (localOnly && candidate.ip_address != kLoopback && (hostAddress == 0 || candidate.ip_address != hostAddress))
        return false;
    // A server that could not be listed could be reported twice: it is left out.
    linkSpec* copy = aLinkSpec_Copy(candidate);
    if (!copy)
        return false;
    if (zlist_append(reported, copy) != 0) {
        aLinkSpec_Destroy(&copy);
        return false;
    }
    *spec = candidate;
    return true;
}

void aDiscovery_DestroyTelvoList(zlist_t** reported)
{
    if (!reported || !*reported)
        return;
    while (void* item = zlist_pop(*reported)) {
        linkSpec* spec = static_cast<linkSpec*>(item);
        aLinkSpec_Destroy(&spec);
    }
    zlist_destroy(reported);
}

uint8_t _findLinkSpecs_multicast(bool localOnly, aDiscoveryModuleFoundProc callback, void* context)
{
    if (!callback)
        return 0;
    zlist_t* reported = zlist_new();
    if (!reported)
        return 0;
    // One byte more than an answer, so that longer datagrams show.
    uint8_t buffer[aTELVO_ANSWER_SIZE + 1];
    uint8_t count = 0;
    bool more = true;
    for (int k = 0; k < aTELVO_PORT_COUNT && more; k++) {
        // Endpoints are made without address reuse: a port we can bind is
        // held by no server.
        aMulticast* probe = aMulticast_Create(kLoopback, aTELVO_MULTICAST_GROUP, aTELVO_QUESTION_PORT + k, false);
        if (probe) {
            aMulticast_Destroy(&probe);
            continue;
        }
        linkSpec spec;
        const int n = sAskServer(k, buffer, sizeof buffer);
        if (n > 0 && aDiscovery_AcceptTelvoAnswer(reported, buffer, static_cast<size_t>(n), localOnly, 0, &spec))
            more = sReport(&spec, callback, context, &count);
    }
    aDiscovery_DestroyTelvoList(&reported);
    return count;
}

uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryModuleFoundProc callback, void* context)
{
    if (!callback)
        return 0;
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon)
        return 0;
    zlist_t* reported = zlist_new();
    uint8_t count = 0;
    if (reported) {
        // The actor always answers CONFIGURE; the time-out only guards a
        // broken one.
        zsock_set_rcvtimeo(beacon, 5000);
        zsock_send(beacon, "si", "CONFIGURE", aTELVO_BEACON_PORT);
        char* hostname = zstr_recv(beacon);
        in_addr host{};
        if (!hostname || inet_pton(AF_INET, hostname, &host) != 1)
            host.s_addr = 0;

        zsock_send(beacon, "sbi", "PUBLISH", aTELVO_DISCOVERY_BEACON, aTELVO_DISCOVERY_BEACON_SIZE,
                   aTELVO_BEACON_INTERVAL_MS);
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(beacon, aTELVO_BEACON_INTERVAL_MS);

        // 22 attempts of 100 ms, kept as one span of time, so that a flood of
        // beacons can neither end the search early nor prolong it.
        const uint64_t until = aTime_GetMSTicks() + aTELVO_BEACON_ATTEMPTS * aTELVO_BEACON_INTERVAL_MS;
        bool more = true;
        while (more && !zsys_interrupted && aTime_GetMSTicks() < until) {
            char* sender = zstr_recv(beacon);
            if (!sender)
                continue;
            zframe_t* payload = zsock_rcvmore(beacon) ? zframe_recv(beacon) : nullptr;
            linkSpec spec;
            if (payload && aDiscovery_AcceptTelvoAnswer(reported, zframe_data(payload), zframe_size(payload), localOnly,
                                                        host.s_addr, &spec))
                more = sReport(&spec, callback, context, &count);
            zframe_destroy(&payload);
            zstr_free(&sender);
        }
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
        zstr_free(&hostname);
        aDiscovery_DestroyTelvoList(&reported);
    }
    zactor_destroy(&beacon);
    return count;
}

uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryModuleFoundProc callback,
                                    void* context)
{
    const bool locked = zBeaconInterface_backupSetAndLock(interfaceText);
    const uint8_t count = _findLinkSpecs_beacon(localOnly, callback, context);
    if (locked)
        zBeaconInterface_restoreAndUnlock();
    return count;
}

uint8_t aDiscovery_Enumerate_aTelvoModules(aDiscoveryModuleFoundProc callback, void* context,
                                           uint32_t networkInterface)
{
    if (!callback)
        return 0;
    const bool local = networkInterface == 0 || networkInterface == kLoopback;
    uint32_t interfaces[aTELVO_MAX_INTERFACES];
    const int listed = aDiscovery_GetIPv4Interfaces(interfaces, aTELVO_MAX_INTERFACES);
    if (local || listed == 0)
        return _findLinkSpecs_multicast(true, callback, context);
    // No beacon can go out of an interface this host does not have: nothing
    // to wait for.
    bool known = false;
    for (int i = 0; i < listed && !known; i++)
        known = interfaces[i] == networkInterface;
    char text[16];
    if (!known || aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0)
        return 0;
    return _findLinkSpecs_beaconHelper(text, false, callback, context);
}
