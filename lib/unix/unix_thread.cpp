/*
 * Thin wrappers over POSIX threads: create allocates a record holding the pthread_t and starts the
 * procedure on it; destroy joins that thread, discarding its return value, and frees the record.
 */
#include "unix_thread.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

aThread* aThread_Create(aThreadProc proc, void* arg)
{
    if (!proc)
        return nullptr;
    aThread* thread = static_cast<aThread*>(malloc(sizeof(aThread)));
    if (!thread)
        return nullptr;
    // If the thread cannot start, the record is freed at once, so a null return never leaks it.
    if (pthread_create(&thread->thread, nullptr, proc, arg) != 0) {
        free(thread);
        return nullptr;
    }
    return thread;
}

int aThread_Destroy(aThread** thread)
{
    if (!thread || !*thread)
        return EINVAL;
    int result = pthread_join((*thread)->thread, nullptr);
    free(*thread);
    *thread = nullptr;
    return result;
}

void aThread_Yield(void)
{
    // 5000 nanoseconds is 5 microseconds; a signal that ends the sleep early is ignored.
    struct timespec pause = {0, 5000};
    nanosleep(&pause, nullptr);
}
