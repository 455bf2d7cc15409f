// Threads: started with a procedure and joined on destroy.
#ifndef ZT_UNIX_THREAD_H
#define ZT_UNIX_THREAD_H

#include <pthread.h>

typedef void* (*aThreadProc)(void* arg);

typedef struct aThread {
    pthread_t thread;
} aThread;

// Starts proc(arg) on a new thread with default attributes; null when memory
// or the thread cannot be had (or proc is null).
aThread* aThread_Create(aThreadProc proc, void* arg);
// Waits for the thread to return, frees it and nulls the caller's reference.
// Gives pthread_join's result (0 on success), not an aErr code; EINVAL when
// there is no thread.
int aThread_Destroy(aThread** thread);
// Sleeps 5 microseconds.
void aThread_Yield(void);

#endif
