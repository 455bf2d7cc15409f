// Offers arbitrary packets from a module to the UEI reply rules the way a
// waiting reader does: the default rule and reading a single value, and the
// UEIBytes rule with the reassembly of a string into a buffer of exactly its
// capacity (so any write past it is caught). Checks that the count never
// passes the capacity, that the bytes gathered are exactly the chunks of the
// parts taken in sequence, and that the classification functions agree.
//
// Input: module, command, option, index, capacity (2 bytes), then packets as
// address, length (taken modulo 29) and that many data bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UEIFilter.h"
#include "aUEI.h"

using namespace Halvorn::Zentrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 6)
        return 0;
    const uint8_t module = bytes[0], command = bytes[1], option = bytes[2], index = bytes[3] & 0x1F;
    const uint64_t capacity = static_cast<uint64_t>(bytes[4]) << 4 | (bytes[5] & 0x0F);
    size_t at = 6;

    uint8_t* buffer = static_cast<uint8_t*>(malloc(capacity ? capacity : 1));
    if (!buffer)
        return 0;
    std::vector<uint8_t> expected;
    uint64_t count = 0;
    uei string{};
    string.type = UEI_TYPE_BYTES;
    string.v.bytes.data = buffer;
    string.v.bytes.size = capacity;
    string.v.bytes.count = &count;
    ueiMatch bytesMatch{module, command, option, index, &string};
    bool ended = false;

    while (at + 2 <= size) {
        const uint8_t address = bytes[at];
        const uint8_t length = bytes[at + 1] % (aPACKET_MAX_DATA + 1);
        at += 2;
        if (at + length > size)
            break;
        aPacket* packet = aPacket_CreateWithData(address, length, bytes + at);
        at += length;
        if (!packet)
            break;

        // Classification: consistent and in range.
        if (aUEI_isUEIPayload(packet) == aUEI_isNotUEIPayload(packet))
            abort();
        if (aUEI_getBytesSequence(packet) > 0x7F || (aUEI_getBytesContinue(packet) & 0x7F))
            abort();
        if (aUEI_isStreamPacket(packet) && (packet->length <= 4 || packet->data[1] >= 64))
            abort();

        // The default rule and the value it reads.
        uei value{};
        value.type = 0xEE;
        value.v.intVal = 0xA5A5A5A5;
        ueiMatch match{module, command, option, index, &value};
        if (ueiDefaultFilter(packet, &match)) {
            if (packet->address != module || packet->length < 3 || packet->data[0] != command)
                abort();
            ueiTakeValue(packet, &value);
            const bool error = packet->data[2] & ueiINDEX_ERROR;
            if (error && (value.type != UEI_TYPE_BYTE || value.v.byteVal == aErrNone))
                abort();
            if (!error && value.type != UEI_TYPE_VOID && value.type != UEI_TYPE_BYTE &&
                value.type != UEI_TYPE_SHORT && value.type != UEI_TYPE_INT && value.type != 0xEE)
                abort();
        }

        // The string being reassembled.
        if (!ended && ueiBytesFilter(packet, &bytesMatch)) {
            const uint64_t before = count;
            const aErr err = ueiTakeBytes(packet, &string);
            if (err == aErrNone) {
                if (packet->length < 4)
                    abort();
                expected.insert(expected.end(), packet->data + 3, packet->data + packet->length - 1);
                if (!string.v.bytes.more)
                    ended = true;
            } else {
                if (count != before)
                    abort();
                ended = true;
            }
            if (count > capacity || count != expected.size() ||
                (count && memcmp(buffer, expected.data(), count) != 0))
                abort();
        }
        aPacket_Destroy(&packet);
    }
    free(buffer);
    return 0;
}
