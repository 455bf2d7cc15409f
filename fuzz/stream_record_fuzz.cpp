// libFuzzer target: the record reader over a transport that delivers the input
// in pieces, pausing (not-ready) at places the input chooses, and ending with
// end-of-data or a failure.
//
// Input: byte 0 = terminator length - 1 (bits 0-1), not-ready spacing
// (bits 2-4, 0 = never), end with a failure instead of end-of-data (bit 5);
// byte 1 = record size - 1 (0 to 63); then the terminator bytes; the rest is
// the stream's data. Every record must fit its size, and when the data ends
// normally the records and the terminators they consumed must give back the
// data exactly: nothing lost, nothing invented.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "aStream.h"

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t next = 0;
    unsigned spacing;    // a not-ready before every spacing-th byte; 0 never
    bool pausedHere = false;
    aErr end;
};

aErr FeedGet(uint8_t* byte, void* ref)
{
    Feed* f = static_cast<Feed*>(ref);
    if (f->next >= f->size)
        return f->end;
    if (f->spacing && (f->data[f->next] + f->next) % f->spacing == 0 && !f->pausedHere) {
        f->pausedHere = true;
        return aErrNotReady;
    }
    f->pausedHere = false;
    *byte = f->data[f->next++];
    return aErrNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    size_t termLength = 1 + (data[0] & 3);
    unsigned spacing = (data[0] >> 2) & 7;
    aErr end = (data[0] & 0x20) ? aErrIO : aErrEOF;
    size_t recordSize = 1 + (data[1] & 63);
    if (size < 2 + termLength)
        return 0;
    const uint8_t* terminator = data + 2;
    Feed feed{data + 2 + termLength, size - 2 - termLength, 0, spacing, false, end};

    aStream* stream = aStream_Create(FeedGet, nullptr, nullptr, nullptr, &feed);
    if (!stream)
        return 0;
    std::unique_ptr<uint8_t[]> record(new uint8_t[recordSize]);
    std::string rebuilt;
    aErr err = aErrNone;
    // Each call either consumes input or meets one pause, so this ends.
    for (size_t calls = 0; calls < 4 * feed.size + 16; calls++) {
        uint64_t length = UINT64_MAX;
        err = aStream_ReadRecord(stream, record.get(), &length, recordSize, terminator, termLength);
        if (err == aErrNotReady)
            continue;
        if (err != aErrNone && err != aErrEOF)
            break;
        if (err == aErrEOF && length == 0)
            break;
        if (length > recordSize)
            __builtin_trap();
        rebuilt.append(reinterpret_cast<const char*>(record.get()), length);
        // A record shorter than its size was ended by the terminator.
        if (err == aErrNone && length < recordSize)
            rebuilt.append(reinterpret_cast<const char*>(terminator), termLength);
        // End-of-data may come with a record and still leave bytes that did
        // not fit it: keep reading until it comes with nothing.
    }
    if (end == aErrEOF) {
        if (err != aErrEOF)
            __builtin_trap();
        if (rebuilt != std::string(reinterpret_cast<const char*>(feed.data), feed.size))
            __builtin_trap();
    }
    aStream_Destroy(&stream);
    return 0;
}
