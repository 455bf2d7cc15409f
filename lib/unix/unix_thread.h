// Threads: started with a procedure and joined on destroy.
#ifndef ZT_UNIX_THREAD_H
#define ZT_UNIX_THREAD_H

#include <pthread.h>

typedef void* (*aThreadProc)(void* arg);

typedef struct aThread {
    pthread_t thread;
} aThread;

aThread* aThread_Create(aThreadProc proc, void* arg);
// Waits for the thread to return; gives pthread_join's result (0 on success).
int aThread_Destroy(aThread** thread);
void aThread_Yield(void);

#endif
