// A bare thread start (no record, nobody joins it; sys/thread.h holds the
// joinable thread record) and the cached synchronisation reference time.
#ifndef MORU_BARETHREAD_H
#define MORU_BARETHREAD_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts pfnThread(pArg) with default (joinable) attributes; the thread id is not
// given out, so a thread that ends before the process should detach itself
// (pthread_detach(pthread_self())) to free its stack. 0 started, -1 failed.
int create_thrd(void *(*pfnThread)(void *), void *pArg);

// Calendar time (seconds) of local 2009-01-02 00:00:00, computed at the first
// call and cached for the process. Safe from any thread.
time_t get_sync_time_ref_point(void);

#ifdef __cplusplus
}
#endif

#endif
