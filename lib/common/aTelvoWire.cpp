// The question, answer and beacon formats of link-sharing discovery.
#include "aTelvoWire.h"

#include <cstring>

// EncodeSpec and DecodeSpec copy a linkSpec's bytes as they lie in memory, so the build refuses
// any host where those bytes would not be the little-endian fields the other side reads.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "a linkSpec travels as it lies in memory, which is little-endian by definition");

// Shifting out one byte per step gives the same four bytes on any host, least significant first.
void aTelvoWire_Question(uint8_t question[aTELVO_QUESTION_SIZE])
{
    for (int i = 0; i < aTELVO_QUESTION_SIZE; i++)
        question[i] = static_cast<uint8_t>(aTELVO_QUESTION >> (8 * i));
}

bool aTelvoWire_IsQuestion(const uint8_t* bytes, size_t size)
{
    uint8_t question[aTELVO_QUESTION_SIZE];
    aTelvoWire_Question(question);
    return bytes && size == aTELVO_QUESTION_SIZE && memcmp(bytes, question, aTELVO_QUESTION_SIZE) == 0;
}

bool aTelvoWire_IsDiscoveryBeacon(const uint8_t* bytes, size_t size)
{
    return bytes && size >= aTELVO_DISCOVERY_BEACON_SIZE &&
           memcmp(bytes, aTELVO_DISCOVERY_BEACON, aTELVO_DISCOVERY_BEACON_SIZE) == 0;
}

// The memset clears the union's unused bytes and the router fields, which EncodeSpec would
// otherwise send byte for byte.
linkSpec aTelvoWire_ServerSpec(uint32_t serialNumber, uint8_t model, uint32_t ipAddress, uint16_t port)
{
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = ATELVO;
    spec.serial_number = serialNumber;
    spec.model = model;
    spec.ip_address = ipAddress;
    spec.ip_port = port;
    return spec;
}

void aTelvoWire_EncodeSpec(const linkSpec* spec, uint8_t bytes[aTELVO_ANSWER_SIZE])
{
    memcpy(bytes, spec, aTELVO_ANSWER_SIZE);
}

// Null arguments are checked before the size, so a null buffer answers aErrParam whatever size is
// given.
aErr aTelvoWire_DecodeSpec(const uint8_t* bytes, size_t size, linkSpec* spec)
{
    if (!bytes || !spec)
        return aErrParam;
    if (size != aTELVO_ANSWER_SIZE)
        return aErrSize;
    memcpy(spec, bytes, aTELVO_ANSWER_SIZE);
    return aErrNone;
}
