// Named, non-recursive mutexes.
#ifndef ZT_UNIX_MUTEX_H
#define ZT_UNIX_MUTEX_H

#include <pthread.h>

#include "aError.h"

#define aMUTEX_NAME_SIZE 256

typedef struct aMutex {
    pthread_mutex_t mutex;
    char name[aMUTEX_NAME_SIZE];
} aMutex;

// The four mutex calls, for aMutex_ResultCode.
typedef enum {
    aMutexCallDestroy = 0,
    aMutexCallLock = 1,
    aMutexCallTryLock = 2,
    aMutexCallUnlock = 3,
} aMutexCall;

// Null when the name has 256 or more characters or the mutex cannot be made.
// No name gives an empty name.
aMutex* aMutex_Create(const char* name);
// The mutex's name; null for a null mutex.
const char* aMutex_Identifier(aMutex* mutex);
// Destroys and frees the mutex and nulls the caller's reference, whatever the
// system says; the result tells what it said.
aErr aMutex_Destroy(aMutex** mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
// The aErr code of a pthread result (0 or an errno value) for one call.
aErr aMutex_ResultCode(aMutexCall call, int result);

#endif
