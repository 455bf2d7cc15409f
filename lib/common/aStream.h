// Byte streams: one interface over files, TCP sockets, USB modules and serial
// ports. A stream never frames or checks data; bytes go out and come in exactly
// as handed over.
//
// A stream is a record of four transport procedures (get one byte, put one
// byte, write a run of bytes, delete the transport), the transport's own
// record, and a push-back ring of bytes that are read before the transport is
// asked again. Any procedure may be absent.
//
// Results of a get procedure, common to every transport: aErrNone with one
// byte delivered; aErrNotReady when no byte is available at this moment (try
// again); aErrEOF at the end of the data; anything else is a failure.
//
// Threads: a stream has no lock of its own. One thread may read (get,
// aStream_Read, aStream_ReadRecord, aStream_WaitReadable, the push-back ring)
// while one other thread writes (put, aStream_Write, aStream_WriteRecord).
// No other sharing is allowed. The TCP socket stream guards its connection
// (descriptor, connected flag) with its own mutex; see aStream_CreateSocket.
#ifndef ZT_ASTREAM_H
#define ZT_ASTREAM_H

#include <cstddef>
#include <cstdint>

#include "aError.h"

#define aSTREAMCHECK 0x4321
// Push-back storage is made with this many bytes and grows by as many.
#define aSTREAMBUFCHUNK 512

// Socket stream: a write retries this many attempts, this far apart.
#define aSOCKET_MAX_SEND_RETRY 10
#define aSOCKET_RETRY_DELAY_MS 60
// Socket stream: longest wait for a connection to be accepted. A peer that
// drops the connection request is given up on after this long.
#define aSOCKET_CONNECT_TIMEOUT_MS 3000
// Check word of the socket and USB stream records.
#define aSOCKET_STREAM_CHECK 0xDEAD
#define aUSB_STREAM_CHECK 0xDEAD
// Check word of the serial stream record; longest port path kept.
#define aSERIAL_STREAM_CHECK 0xBEEF
#define aSERIAL_MAX_PATH 4096
// Serial stream: longest wait for a full port to take more bytes.
#define aSERIAL_WRITE_STALL_MS 2000

// Serial baud-rate codes (the code, not the rate, is stored and passed).
typedef enum {
    aSerialBaud2400 = 0,
    aSerialBaud4800 = 1,
    aSerialBaud9600 = 2,
    aSerialBaud19200 = 3,
    aSerialBaud38400 = 4,
    aSerialBaud57600 = 5,
    aSerialBaud115200 = 6,
    aSerialBaud230400 = 7,
} aSerialBaudCode;

// The transport procedures; ref is the transport's record.
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* ref);
typedef aErr (*aStreamPutProc)(uint8_t byte, void* ref);
typedef aErr (*aStreamWriteProc)(const uint8_t* bytes, size_t length, void* ref);
typedef aErr (*aStreamDeleteProc)(void* ref);
// Optional: blocks until the transport has input or may have (aErrNone),
// nothing came within msTimeout (aErrTimeout), or the transport knows it will
// not deliver more without outside help (a transport-specific failure, see the
// creators). Bytes the transport buffered itself count as input.
typedef aErr (*aStreamWaitProc)(void* ref, uint32_t msTimeout);

typedef struct aStream {
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    void* ref;
    // Push-back ring: storage, bytes held, capacity, read and write indices.
    uint8_t* buf;
    uint32_t bufCount;
    uint64_t bufCapacity;
    uint64_t bufRead;
    uint64_t bufWrite;
    uint16_t check;               // aSTREAMCHECK while the stream is valid
    aStreamWaitProc waitProc;     // set after creation, may be null
} aStream;

inline bool aVALIDSTREAM(const aStream* stream)
{
    return stream != nullptr && stream->check == aSTREAMCHECK;
}

// A new stream over the procedures (each may be null) and the transport's
// record; null when memory is short. The stream owns ref from now on: its
// delete procedure releases it at aStream_Destroy.
aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref);
// Runs the delete procedure, frees the push-back storage, clears the check word,
// frees the stream and nulls the caller's reference. Returns the delete
// procedure's result; aErrParam for a null address or an invalid stream.
aErr aStream_Destroy(aStream** stream);

// Sets (or, with null, clears) the wait procedure. aErrParam on a bad stream.
aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc proc);
// Waits up to msTimeout for input without spinning. aErrNone at once when the
// push-back ring holds bytes or the transport has input (or may have);
// aErrTimeout when nothing came within msTimeout; aErrParam for a bad stream.
// A stream without a wait procedure sleeps min(msTimeout, 1) ms and answers
// aErrNone. The TCP socket stream answers aErrConnection when the peer has
// closed the connection (or it is not connected); the serial stream aErrIO when
// the port has hung up. Reader side: call it from the thread that reads.
aErr aStream_WaitReadable(aStream* stream, uint32_t msTimeout);

// Reads exactly size bytes into buffer, push-back first. aErrParam for an
// invalid stream or a null buffer, aErrMode without a get procedure,
// aErrResource when no working copy can be had. When the transport answers
// aErrNotReady before size bytes came, the bytes gathered go back to the
// push-back ring (in order), buffer is untouched, and aErrNotReady is returned.
// On aErrEOF the bytes gathered are copied to buffer and aErrEOF is returned.
// Any other failure is returned and the gathered bytes are dropped.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t size);
// Sends length bytes: one write-procedure call when there is one and length is
// greater than 1, else the put procedure byte by byte (stopping at the first
// failure); a stream with only a write procedure sends a single byte through
// it. aErrParam for an invalid stream or null bytes, aErrMode without put and
// write procedures.
aErr aStream_Write(aStream* stream, const uint8_t* bytes, size_t length);

// Reads one record ended by the terminator bytes into buffer (at most size
// bytes), push-back first. The terminator is not stored. Bytes that begin a
// terminator match which then breaks off are record data (a lone carriage
// return before "x" in a CR LF record stays in the record). A record that
// fills size bytes is complete without its terminator; bytes taken beyond it
// go back to the stream. aErrNotReady pushes every byte taken back, in order;
// aErrEOF after at least one byte completes the record (and is returned). No
// byte taken is lost except on another failure, which is returned.
// *length is set for a complete record. aErrParam for an invalid stream, a
// null buffer, length or terminator, a size or terminator length of 0;
// aErrMode without a get procedure; aErrResource when no working copy can be
// had.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, uint64_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength);
// Writes the bytes, then the terminator. aErrParam for an invalid stream, a
// null pointer or a terminator length of 0.
aErr aStream_WriteRecord(aStream* stream, const uint8_t* bytes, size_t length, const uint8_t* terminator,
                         size_t terminatorLength);
// A record ended by one NUL byte, at most size - 1 bytes, stored NUL-terminated
// (size at least 2, else aErrParam; likewise below, where an empty terminator
// is refused too).
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);
// The string's characters, then one NUL byte.
aErr aStream_WriteCString(aStream* stream, const char* string);
// A record ended by the terminator string's characters (without its NUL), at
// most size - 1 bytes, stored NUL-terminated.
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator);
// The string's characters, then the terminator string including its NUL.
aErr aStream_WriteCStringRecord(aStream* stream, const char* string, const char* terminator);

// Copies byte by byte from source's get to destination's put until the source
// stops; the source's aErrEOF counts as success. aErrParam for an invalid
// stream, aErrMode when the source has no get or the destination no put.
aErr aStream_Flush(aStream* source, aStream* destination);

// Appends one byte to the push-back ring; aErrMemory when it cannot grow,
// aErrParam for an invalid stream.
aErr aStreamBufferChar(aStream* stream, uint8_t byte);

// File streams: read a file (mode 0 of aFile_Open) or write one (mode 1). One
// aFile_Read/aFile_Write per procedure call; delete closes the file. Every
// failure (null argument, file not opened, no memory) is aErrResource.
aErr aStream_CreateFileInput(const char* path, aStream** stream);
aErr aStream_CreateFileOutput(const char* path, aStream** stream);

// TCP socket stream to an IPv4 address (network order) and port (host order).
// Any failure, a refused connection included, is aErrResource and leaves no
// stream. A connection that is neither accepted nor refused within
// aSOCKET_CONNECT_TIMEOUT_MS is given up (reconnections too). The stream keeps itself connected: a get that finds the connection
// reset and a write that finds it broken reconnect on the spot. A get answers
// aErrNotReady when nothing has arrived and also after the peer has closed;
// aStream_WaitReadable tells the two apart (aErrConnection once the peer has
// closed, until a reconnection). A write retries up to aSOCKET_MAX_SEND_RETRY
// attempts aSOCKET_RETRY_DELAY_MS apart and then answers aErrBusy.
// Reconnection is serialised by the stream's connection mutex: the thread that
// finds the connection broken reconnects while holding it; a thread that saw
// the same broken connection and comes second finds a newer connection and
// uses it (or the first one's failure) instead of reconnecting again.
aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);

// USB stream to the module with this serial number.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

// Serial stream on a port (raw; VMIN = VTIME = 0, so a get never waits).
// baudCode is an aSerialBaudCode (outside 0..7 gives speed 0); parity non-zero
// means even parity; dataBits 0 = 8 bits, 1 = 7 bits; stopBits 0 = one stop bit,
// 1 = two. aErrParam for a null path or out pointer or a data-bits or
// stop-bits code above 1; aErrNotFound when the path does not exist,
// aErrPermission when it may not be opened, aErrIO when it is not a terminal or
// cannot be set up; after a failure to open or set up the port errno holds
// the system's reason. The port's settings are restored at aStream_Destroy.
aErr aStream_CreateSerial(const char* path, uint32_t baudCode, uint8_t parity, uint32_t dataBits,
                          uint32_t stopBits, aStream** stream);

#endif
