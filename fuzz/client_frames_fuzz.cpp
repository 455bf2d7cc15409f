// Feeds arbitrary frames, empty ones among them, through the client stream's
// read-out: the bytes read are exactly the frames' bytes in order, nothing
// more, and a frame is pending only while bytes of it are left.
//
// Input: records of a length byte and that many frame bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "aStream_ZeroMQClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    aClientFrames frames = {};
    std::vector<uint8_t> sent, read;
    size_t at = 0;
    while (at < size) {
        size_t length = bytes[at++];
        if (length > size - at)
            length = size - at;
        const bool taken = aClientFrames_Take(&frames, bytes + at, length);
        if (taken != (length > 0))
            abort();
        sent.insert(sent.end(), bytes + at, bytes + at + length);
        at += length;
        // Read a part of the frame now and the rest later, as the link does.
        uint8_t byte = 0;
        for (size_t i = 0; i < length / 2 && aClientFrames_Next(&frames, &byte); i++)
            read.push_back(byte);
        while (aClientFrames_Next(&frames, &byte))
            read.push_back(byte);
        if (aClientFrames_Pending(&frames))
            abort();
    }
    if (read != sent)
        abort();
    aClientFrames_Release(&frames);
    return 0;
}
