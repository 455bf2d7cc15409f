/*
 * Wraps a pthread mutex in a heap record that also holds a name of fewer than aMUTEX_NAME_SIZE
 * characters, made by Create and freed by Destroy. Lock, TryLock and Unlock pass the pthread
 * result through aMutex_ResultCode. That function turns 0 into aErrNone and EINVAL into aErrParam
 * for any call, maps a few errno values per call, and gives aErrUnknown for anything else.
 */
#include "unix_mutex.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

aErr aMutex_ResultCode(aMutexCall call, int result)
{
    if (result == 0)
        return aErrNone;
    if (result == EINVAL)
        return aErrParam;
    switch (call) {
    case aMutexCallDestroy:
        if (result == EAGAIN)
            return aErrResource;
        if (result == EBUSY)
            return aErrBusy;
        break;
    case aMutexCallLock:
        if (result == EDEADLK)
            return aErrDuplicate;
        break;
    case aMutexCallTryLock:
        if (result == EBUSY)
            return aErrBusy;
        break;
    case aMutexCallUnlock:
        if (result == EPERM)
            return aErrPermission;
        break;
    }
    return aErrUnknown;
}

aMutex* aMutex_Create(const char* name)
{
    size_t length = name ? strnlen(name, aMUTEX_NAME_SIZE) : 0;
    // A name of exactly 256 characters is refused, because strnlen stops at 256 and the last byte
    // must hold the terminator; a null name gives length 0 and so an empty name.
    if (length >= aMUTEX_NAME_SIZE)
        return nullptr;
    aMutex* mutex = static_cast<aMutex*>(calloc(1, sizeof(aMutex)));
    if (!mutex)
        return nullptr;
    if (pthread_mutex_init(&mutex->mutex, nullptr) != 0) {
        free(mutex);
        return nullptr;
    }
    if (length)
        memcpy(mutex->name, name, length);
    mutex->name[length] = '\0';
    return mutex;
}

const char* aMutex_Identifier(aMutex* mutex) { return mutex ? mutex->name : nullptr; }

aErr aMutex_Destroy(aMutex** mutex)
{
    if (!mutex || !*mutex)
        return aErrParam;
    int result = pthread_mutex_destroy(&(*mutex)->mutex);
    // The record is freed and the reference nulled even when destroy failed, for example with
    // EBUSY; that failure is still returned as aErrBusy.
    free(*mutex);
    *mutex = nullptr;
    return aMutex_ResultCode(aMutexCallDestroy, result);
}

aErr aMutex_Lock(aMutex* mutex)
{
    if (!mutex)
        return aErrParam;
    return aMutex_ResultCode(aMutexCallLock, pthread_mutex_lock(&mutex->mutex));
}

aErr aMutex_TryLock(aMutex* mutex)
{
    if (!mutex)
        return aErrParam;
    return aMutex_ResultCode(aMutexCallTryLock, pthread_mutex_trylock(&mutex->mutex));
}

aErr aMutex_Unlock(aMutex* mutex)
{
    if (!mutex)
        return aErrParam;
    return aMutex_ResultCode(aMutexCallUnlock, pthread_mutex_unlock(&mutex->mutex));
}
