// Multicast endpoints: the record and its checks over the socket layer.
#include "aMulticast.h"

#include <cstdio>
#include <cstdlib>

#include "discover.h"
#include "unix_multicast.h"

// Stamped last in aMulticast_Create and cleared in aMulticast_Destroy, so a record whose check
// word is not this value fails aVALIDMULTICAST.
#define aMULTICAST_CHECK 0xFACEu

struct aMulticast {
    aMulticastSocket socket;
    bool sender;
    uint16_t check;
};

namespace {

bool aVALIDMULTICAST(const aMulticast* m)
{
    return m != nullptr && m->check == aMULTICAST_CHECK;
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, int port, bool sender)
{
    if (port < 0 || port > 65535)
        return nullptr;
    if (networkInterface == 0)
        networkInterface = 0x0100007Fu;
    char groupText[16];
    char ifaceText[16];
    char portText[8];
    // A conversion result of 0 counts as failure, and nothing has been allocated yet.
    if (aDiscovery_ConvertIPv4Interface(group, groupText, sizeof groupText) == 0 ||
        aDiscovery_ConvertIPv4Interface(networkInterface, ifaceText, sizeof ifaceText) == 0)
        return nullptr;
    snprintf(portText, sizeof portText, "%d", port);
    // calloc leaves the check word 0, so the record is not a valid endpoint until the socket has
    // opened.
    aMulticast* m = static_cast<aMulticast*>(calloc(1, sizeof(aMulticast)));
    if (!m)
        return nullptr;
    if (!aMulticastSocket_Open(&m->socket, groupText, ifaceText, portText, sender, aMULTICAST_RECEIVE_TIMEOUT_MS)) {
        free(m);
        return nullptr;
    }
    m->sender = sender;
    m->check = aMULTICAST_CHECK;
    return m;
}

int aMulticast_Send(aMulticast* endpoint, const void* data, size_t length)
{
    if (!aVALIDMULTICAST(endpoint))
        return aMULTICAST_NULL;
    // The direction is fixed at creation: a sender only sends and a receiver only receives.
    if (!endpoint->sender)
        return aMULTICAST_WRONG_DIRECTION;
    return aMulticastSocket_Send(&endpoint->socket, data, length);
}

int aMulticast_ReceiveWithin(aMulticast* endpoint, void* buffer, size_t size, int waitMs)
{
    if (!aVALIDMULTICAST(endpoint))
        return aMULTICAST_NULL;
    if (endpoint->sender)
        return aMULTICAST_WRONG_DIRECTION;
    return aMulticastSocket_Receive(&endpoint->socket, buffer, size, waitMs);
}

int aMulticast_Receive(aMulticast* endpoint, void* buffer, size_t size)
{
    // Uses the default wait of 1000 ms.
    return aMulticast_ReceiveWithin(endpoint, buffer, size, aMULTICAST_RECEIVE_TIMEOUT_MS);
}

int aMulticast_Destroy(aMulticast** endpoint)
{
    if (!endpoint || !aVALIDMULTICAST(*endpoint))
        return aMULTICAST_NULL;
    // The socket is closed before the check word is cleared and the record is freed.
    aMulticastSocket_Close(&(*endpoint)->socket);
    (*endpoint)->check = 0;
    free(*endpoint);
    *endpoint = nullptr;
    return 0;
}
