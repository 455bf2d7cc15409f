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

// Null when the name has 256 or more characters or the mutex cannot be made.
aMutex* aMutex_Create(const char* name);
const char* aMutex_Identifier(aMutex* mutex);
aErr aMutex_Destroy(aMutex** mutex);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);

#endif
