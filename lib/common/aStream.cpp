/*
 * Byte streams built on caller-supplied get, put, write and delete procedures, with a push-back
 * ring that every read drains before it asks the transport. Multi-byte reads gather into a working
 * copy; when the transport reports aErrNotReady, the gathered bytes are pushed back so the next
 * read sees them first. Record reads collect bytes until a terminator and hand back what came
 * before it; any bytes past a full record are put back in front of the ring. File streams wrap an
 * aFile, one call per procedure call, and close it through the delete procedure that
 * aStream_Destroy runs.
 */
#include "aStream.h"

#include <cstdlib>
#include <cstring>

#include "unix_file.h"
#include "unix_time.h"

namespace {

// Working copies up to this size live on the stack.
constexpr size_t kSmallCopy = 64;

// A working copy of size bytes: the stack buffer when it is big enough.
struct WorkCopy {
    uint8_t small[kSmallCopy];
    uint8_t* data = nullptr;
    bool heap = false;

    // Example: sizes up to 64 use the stack array and 65 allocates. When malloc fails, heap stays
    // false, so the destructor frees nothing.
    bool Make(size_t size)
    {
        if (size <= kSmallCopy) {
            data = small;
            return true;
        }
        data = static_cast<uint8_t*>(malloc(size));
        heap = data != nullptr;
        return heap;
    }
    ~WorkCopy()
    {
        if (heap)
            free(data);
    }
};

// Takes the next byte: the push-back ring first, else the transport.
aErr sNextByte(aStream* stream, uint8_t* byte)
{
    // The ring holds bufCount bytes starting at bufRead, and the indices wrap modulo bufCapacity.
    if (stream->bufCount > 0) {
        *byte = stream->buf[stream->bufRead];
        stream->bufRead = (stream->bufRead + 1) % stream->bufCapacity;
        stream->bufCount--;
        return aErrNone;
    }
    return stream->getProc(byte, stream->ref);
}

// Appends bytes to the push-back ring in order.
aErr sPushBack(aStream* stream, const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        // Each byte goes through aStreamBufferChar, which grows the ring as needed. The loop stops
        // at the first failure.
        aErr err = aStreamBufferChar(stream, bytes[i]);
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

// Puts bytes back in front of whatever the push-back ring still holds, so
// they are the next ones read.
aErr sUnread(aStream* stream, const uint8_t* bytes, size_t count)
{
    if (count == 0)
        return aErrNone;
    // To put bytes in front, the held bytes are copied out, the ring is emptied, and the new bytes
    // are pushed followed by the old ones. Example: the ring holds "cd" and unreading "ab" leaves
    // "abcd". If the copy cannot be allocated, the ring is left unchanged.
    size_t held = stream->bufCount;
    uint8_t* rest = nullptr;
    if (held > 0) {
        rest = static_cast<uint8_t*>(malloc(held));
        if (!rest)
            return aErrMemory;
        for (size_t i = 0; i < held; i++)
            rest[i] = stream->buf[(stream->bufRead + i) % stream->bufCapacity];
    }
    stream->bufCount = 0;
    stream->bufRead = 0;
    stream->bufWrite = 0;
    aErr err = sPushBack(stream, bytes, count);
    if (err == aErrNone)
        err = sPushBack(stream, rest, held);
    free(rest);
    return err;
}

// Length of the longest proper prefix of the terminator that the gathered
// bytes end with (a terminator match in progress).
size_t sPartialMatch(const uint8_t* gathered, size_t count, const uint8_t* terminator, size_t termLength)
{
    // Example: terminator "\r\n" and gathered "ab\r": longest is min(1, 3) = 1, and the last byte
    // "\r" equals "\r", so the result is 1; for "ab" it is 0. The limit of termLength - 1 relies
    // on callers refusing an empty terminator and on the caller catching a full match first.
    size_t longest = termLength - 1 < count ? termLength - 1 : count;
    for (size_t n = longest; n > 0; n--) {
        if (memcmp(gathered + count - n, terminator, n) == 0)
            return n;
    }
    return 0;
}

// File streams: one aFile call per procedure call.
aErr sFileGet(uint8_t* byte, void* ref)
{
    return aFile_Read(static_cast<aFile*>(ref), byte, 1, nullptr);
}

aErr sFilePut(uint8_t byte, void* ref)
{
    return aFile_Write(static_cast<aFile*>(ref), &byte, 1, nullptr);
}

aErr sFileWrite(const uint8_t* bytes, size_t length, void* ref)
{
    // The count of bytes written is asked for only so that a short write can be detected.
    uint64_t written = 0;
    aErr err = aFile_Write(static_cast<aFile*>(ref), bytes, length, &written);
    // A short write lost bytes: that is a failure, not a success.
    if (err == aErrNone && written < length)
        err = aErrIO;
    return err;
}

aErr sFileDelete(void* ref)
{
    aFile* file = static_cast<aFile*>(ref);
    // A local copy of the handle is closed. The stream never uses ref after this, because
    // aStream_Destroy frees the stream next.
    return aFile_Close(&file);
}

aErr sCreateFileStream(const char* path, int32_t mode, aStream** stream)
{
    if (!stream)
        return aErrResource;
    *stream = nullptr;
    if (!path)
        return aErrResource;
    aFile* file = aFile_Open(path, mode);
    if (!file)
        return aErrResource;
    // A read-only file gets only a get procedure, and any other mode gets only put and write
    // procedures. The wrong direction therefore fails with aErrMode.
    aStream* s = mode == aFileModeReadOnly
                     ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                     : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    if (!s) {
        // No stream exists to run the delete procedure, so the file is closed here.
        aFile_Close(&file);
        return aErrResource;
    }
    *stream = s;
    return aErrNone;
}

}  // namespace

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref)
{
    // calloc leaves buf null, the ring counts at 0 and waitProc null, which is the empty state the
    // other calls expect.
    aStream* stream = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!stream)
        return nullptr;
    stream->getProc = getProc;
    stream->putProc = putProc;
    stream->writeProc = writeProc;
    stream->deleteProc = deleteProc;
    stream->ref = ref;
    stream->check = aSTREAMCHECK;
    return stream;
}

aErr aStream_Destroy(aStream** stream)
{
    if (!stream)
        return aErrParam;
    // The caller's pointer is cleared before validation, so it is null afterwards even when the
    // stream was not valid.
    aStream* s = *stream;
    *stream = nullptr;
    if (!aVALIDSTREAM(s))
        return aErrParam;
    aErr err = aErrNone;
    // The delete procedure's error is returned, but the stream is freed whatever it reports.
    if (s->deleteProc)
        err = s->deleteProc(s->ref);
    free(s->buf);
    s->buf = nullptr;
    s->check = 0;
    free(s);
    return err;
}

aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc proc)
{
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    stream->waitProc = proc;
    return aErrNone;
}

aErr aStream_WaitReadable(aStream* stream, uint32_t msTimeout)
{
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    // Bytes waiting in the ring count as readable without asking the transport.
    if (stream->bufCount > 0)
        return aErrNone;
    if (stream->waitProc)
        return stream->waitProc(stream->ref, msTimeout);
    // With no wait procedure this sleeps min(msTimeout, 1) ms, so 0 or 1, and reports readable
    // either way. Example: a timeout of 500 sleeps 1 ms.
    aTime_MSSleep(msTimeout < 1 ? msTimeout : 1);
    return aErrNone;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte)
{
    if (!aVALIDSTREAM(stream))
        return aErrParam;
    // One slot is always kept free: the ring grows once bufCount + 1 reaches capacity, by
    // aSTREAMBUFCHUNK bytes each time.
    if (!stream->buf || stream->bufCount + 1 >= stream->bufCapacity) {
        uint64_t capacity = stream->bufCapacity + aSTREAMBUFCHUNK;
        if (capacity - 1 > UINT32_MAX || capacity > SIZE_MAX)
            return aErrMemory;
        uint8_t* grown = static_cast<uint8_t*>(malloc(static_cast<size_t>(capacity)));
        if (!grown)
            return aErrMemory;
        // Queued bytes move to the start of the new storage in reading order.
        for (uint64_t i = 0; i < stream->bufCount; i++)
            grown[i] = stream->buf[(stream->bufRead + i) % stream->bufCapacity];
        free(stream->buf);
        stream->buf = grown;
        stream->bufCapacity = capacity;
        stream->bufRead = 0;
        // After the bytes are moved into reading order, writing resumes directly after the last
        // held byte.
        stream->bufWrite = stream->bufCount;
    }
    stream->buf[stream->bufWrite] = byte;
    stream->bufWrite = (stream->bufWrite + 1) % stream->bufCapacity;
    stream->bufCount++;
    return aErrNone;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t size)
{
    if (!aVALIDSTREAM(stream) || !buffer)
        return aErrParam;
    if (!stream->getProc)
        return aErrMode;
    // A single-byte read needs no working copy. On aErrNotReady it has taken nothing, so nothing
    // is pushed back.
    if (size == 1) {
        // The link's reader reads byte by byte: nothing to gather or push back.
        uint8_t byte = 0;
        aErr err = sNextByte(stream, &byte);
        if (err == aErrNone)
            *buffer = byte;
        return err;
    }
    WorkCopy copy;
    if (!copy.Make(size))
        return aErrResource;
    size_t gathered = 0;
    aErr err = aErrNone;
    while (gathered < size) {
        err = sNextByte(stream, &copy.data[gathered]);
        if (err != aErrNone)
            break;
        gathered++;
    }
    if (err == aErrNotReady) {
        // Keep what came so the next read receives it first.
        aErr pushed = sPushBack(stream, copy.data, gathered);
        return pushed == aErrNone ? aErrNotReady : pushed;
    }
    if (err == aErrNone || err == aErrEOF) {
        // Bytes gathered before end of file are still copied into the buffer.
        if (gathered > 0)
            memcpy(buffer, copy.data, gathered);
        return err;
    }
    // Any other error returns with the gathered bytes neither copied nor pushed back.
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* bytes, size_t length)
{
    if (!aVALIDSTREAM(stream) || !bytes)
        return aErrParam;
    if (!stream->writeProc && !stream->putProc)
        return aErrMode;
    if (length == 0)
        return aErrNone;
    // Example: with both procedures present, a 1-byte write goes to putProc and a 5-byte write
    // goes to writeProc; without putProc, writeProc takes every length.
    if (stream->writeProc && (length > 1 || !stream->putProc))
        return stream->writeProc(bytes, length, stream->ref);
    // Writing stops at the first failing byte, and the bytes before it have already been sent.
    for (size_t i = 0; i < length; i++) {
        aErr err = stream->putProc(bytes[i], stream->ref);
        if (err != aErrNone)
            return err;
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, uint64_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength)
{
    if (!aVALIDSTREAM(stream) || !buffer || !length || !terminator || terminatorLength == 0 || size == 0)
        return aErrParam;
    if (!stream->getProc)
        return aErrMode;
    // Gathered bytes: the record so far followed by a terminator match in
    // progress (at most terminatorLength - 1 bytes). A match that breaks off
    // turns its bytes into record bytes, so nothing taken is lost.
    size_t room = size + terminatorLength;
    if (room < size)
        return aErrResource;
    WorkCopy copy;
    // size + terminatorLength is enough room: before a byte is stored, count - matched < size and
    // matched <= terminatorLength - 1.
    if (!copy.Make(room))
        return aErrResource;
    uint8_t* gathered = copy.data;
    size_t count = 0;
    size_t matched = 0;
    aErr err = aErrNone;
    for (;;) {
        uint8_t byte = 0;
        err = sNextByte(stream, &byte);
        if (err != aErrNone)
            break;
        gathered[count++] = byte;
        if (matched + 1 == terminatorLength && byte == terminator[matched]) {
            // The whole terminator has come: the record is what precedes it.
            *length = count - terminatorLength;
            memcpy(buffer, gathered, *length);
            return aErrNone;
        }
        // matched is recomputed from the whole gathered tail so that overlapping terminators still
        // match. Example: terminator "aab" over "aaab" gives matched 1, 2, 2, then the final "b"
        // completes it and the record is "a".
        matched = sPartialMatch(gathered, count, terminator, terminatorLength);
        // count - matched is the record length so far. Example: size 4, terminator "\r\n",
        // gathered "abcd\r" gives 5 - 1 = 4, so the record is "abcd" and "\r" is put back.
        if (count - matched >= size) {
            // The record is full; bytes after it go back to the stream.
            aErr unread = sUnread(stream, gathered + size, count - size);
            *length = size;
            memcpy(buffer, gathered, size);
            return unread;
        }
    }
    if (err == aErrNotReady) {
        // Everything gathered goes back to the ring, so the next call starts the record again from
        // its first byte.
        aErr pushed = sPushBack(stream, gathered, count);
        return pushed == aErrNone ? aErrNotReady : pushed;
    }
    if (err == aErrEOF && count > 0) {
        // An unfinished terminator at the end is record data; what does not
        // fit stays in the stream for the next record.
        size_t taken = count < size ? count : size;
        aErr unread = sUnread(stream, gathered + taken, count - taken);
        *length = taken;
        memcpy(buffer, gathered, taken);
        return unread == aErrNone ? aErrEOF : unread;
    }
    // When end of file comes with nothing gathered, the reported length is 0.
    if (err == aErrEOF)
        *length = 0;
    return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* bytes, size_t length, const uint8_t* terminator,
                         size_t terminatorLength)
{
    if (!aVALIDSTREAM(stream) || !bytes || !terminator || terminatorLength == 0)
        return aErrParam;
    // The terminator is written only after the record has been written without error.
    aErr err = aStream_Write(stream, bytes, length);
    if (err == aErrNone)
        err = aStream_Write(stream, terminator, terminatorLength);
    return err;
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator)
{
    if (!aVALIDSTREAM(stream) || !buffer || !terminator || size < 2 || terminator[0] == '\0')
        return aErrParam;
    uint64_t length = 0;
    // Passing size - 1 keeps a byte free for the NUL, since the record length is at most size - 1.
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
    if (err == aErrNone || (err == aErrEOF && length > 0))
        buffer[length] = '\0';
    return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size)
{
    if (!aVALIDSTREAM(stream) || !buffer || size < 2)
        return aErrParam;
    static const uint8_t kNul = 0;
    uint64_t length = 0;
    // The record ends at a zero byte, the byte aStream_WriteCString adds after the text.
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &kNul, 1);
    if (err == aErrNone || (err == aErrEOF && length > 0))
        buffer[length] = '\0';
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* string)
{
    if (!aVALIDSTREAM(stream) || !string)
        return aErrParam;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(string), strlen(string) + 1);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* string, const char* terminator)
{
    if (!aVALIDSTREAM(stream) || !string || !terminator)
        return aErrParam;
    // The terminator goes out with its own NUL. Example: "ok" with "\n" writes o, k, \n, 0.
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(string), strlen(string),
                               reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination)
{
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination))
        return aErrParam;
    // The destination must have a put procedure; a destination that has only a write procedure is
    // refused.
    if (!source->getProc || !destination->putProc)
        return aErrMode;
    for (;;) {
        uint8_t byte = 0;
        aErr err = sNextByte(source, &byte);
        // End of file at the source ends the copy and counts as success. Any other error,
        // aErrNotReady included, stops the copy and is returned, and the bytes already copied stay
        // written.
        if (err == aErrEOF)
            return aErrNone;
        if (err != aErrNone)
            return err;
        err = destination->putProc(byte, destination->ref);
        if (err != aErrNone)
            return err;
    }
}

aErr aStream_CreateFileInput(const char* path, aStream** stream)
{
    return sCreateFileStream(path, aFileModeReadOnly, stream);
}

aErr aStream_CreateFileOutput(const char* path, aStream** stream)
{
    return sCreateFileStream(path, aFileModeWriteOnly, stream);
}
