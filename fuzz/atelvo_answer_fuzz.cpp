// Feeds arbitrary answers and server beacons through the acceptance of
// link-sharing discovery, as one search would meet them one after another:
// only 128-byte specs of type ATELVO are taken, each serial number once, in
// local-only mode only from 127.0.0.1 or the beacon's host address; a taken
// spec is the payload byte for byte and the list holds exactly those taken.
//
// Input: a mode byte (bit 0 local only; bit 1 a host address follows in the
// next 4 bytes), then payloads, each a length byte and that many bytes.
#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "aTelvoWire.h"
#include "discover_atelvo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1)
        return 0;
    const bool localOnly = bytes[0] & 1;
    uint32_t host = 0;
    size_t at = 1;
    if (bytes[0] & 2) {
        if (size < 5)
            return 0;
        memcpy(&host, bytes + 1, 4);
        at = 5;
    }
    zlist_t* list = zlist_new();
    if (!list)
        return 0;
    std::set<uint32_t> taken;
    while (at < size) {
        size_t length = bytes[at++];
        if (length > size - at)
            length = size - at;
        const uint8_t* payload = bytes + at;
        at += length;

        aTelvoWire_IsQuestion(payload, length);
        aTelvoWire_IsDiscoveryBeacon(payload, length);

        linkSpec spec;
        memset(&spec, 0x5A, sizeof spec);
        const bool accepted = aDiscovery_AcceptTelvoAnswer(list, payload, length, localOnly, host, &spec);

        bool expected = length == aTELVO_ANSWER_SIZE;
        linkSpec sent;
        if (expected) {
            memcpy(&sent, payload, sizeof sent);
            const bool allowed = !localOnly || sent.ip_address == 0x0100007Fu ||
                                 (host != 0 && sent.ip_address == host);
            expected = sent.type == ATELVO && !taken.count(sent.serial_number) && allowed;
        }
        if (accepted != expected)
            abort();
        if (accepted) {
            if (memcmp(&spec, payload, sizeof spec) != 0)
                abort();
            taken.insert(sent.serial_number);
        } else {
            const uint8_t* raw = reinterpret_cast<const uint8_t*>(&spec);
            for (size_t i = 0; i < sizeof spec; i++)
                if (raw[i] != 0x5A)
                    abort();
        }
        if (zlist_size(list) != taken.size())
            abort();
    }
    aDiscovery_DestroyTelvoList(&list);
    return 0;
}
