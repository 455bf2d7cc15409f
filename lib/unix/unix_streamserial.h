// The serial stream's transport record. aStream_CreateSerial (aStream.h) makes
// it; nothing outside the serial stream needs its fields.
#ifndef ZT_UNIX_STREAMSERIAL_H
#define ZT_UNIX_STREAMSERIAL_H

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "aStream.h"

// Bytes the reader takes from the port in one call and serves one by one.
#define aSERIAL_RX_BUFFER 256

typedef struct aSerialStream {
    uint32_t baudCode;               // aSerialBaudCode
    char path[aSERIAL_MAX_PATH];     // NUL-terminated
    int fd;                          // -1 when closed
    struct termios saved;            // the port's settings as found at opening
    struct termios working;          // the settings in use
    uint16_t check;                  // aSERIAL_STREAM_CHECK while valid
    bool savedValid;                 // saved holds the port's settings

    // Reader side only (get and wait).
    uint8_t rx[aSERIAL_RX_BUFFER];
    size_t rxCount;
    size_t rxNext;
} aSerialStream;

inline bool aVALIDSERIALSTREAM(const aSerialStream* s)
{
    return s != nullptr && s->check == aSERIAL_STREAM_CHECK;
}

// The termios speed of a baud-rate code; B0 for a code outside 0 to 7.
speed_t aSerial_SpeedOfCode(uint32_t baudCode);

#endif
