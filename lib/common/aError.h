// Result codes of the device library, with their short names and descriptions.
// Every function of the library reports through these codes; aErrNone (0) is
// success. The texts are static strings, for any value, from any thread.
#ifndef ZT_AERROR_H
#define ZT_AERROR_H

// Fixed to int, so any code a caller or peer hands in is a valid value.
typedef enum : int {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
} aErr;

// Short name of a code ("aErrTimeout"); codes above aErrUnknown give "aErrUnknown".
const char* aError_GetErrorText(aErr code);
// Description of a code ("Timeout occurred"); codes above aErrUnknown give "Unknown error".
const char* aError_GetErrorDescription(aErr code);

#endif
