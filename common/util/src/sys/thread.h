// Thread wrapper: a POSIX thread in a plain record with a cooperative exit
// flag, a pause that ends early on exit or wake-up, and a priority call.
// Threads are joinable: whoever starts one stops it with ThreadCancel (or
// ThreadExit + ThreadJoin) before freeing anything the thread uses, also when
// the body has returned by itself. Nothing is ever cancelled asynchronously.
#ifndef MORU_THREAD_H
#define MORU_THREAD_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ThreadRecord ThreadRecord;

// The thread body; reads its argument from pThread->uArg and returns when
// ThreadIsExiting() says so.
typedef void (*ThreadEntryProc)(ThreadRecord *pThread);

enum {
    THREAD_EXIT = 1,     // exit requested
    THREAD_STARTED = 2,  // the body has been entered
    THREAD_DONE = 4      // the body has returned
};

// Owned by whoever embeds it; zeroed by ThreadCreate. The flag words are
// shared between the threads: read them through the functions below.
struct ThreadRecord {
    unsigned int uPause;   // pause length in ms of a running ThreadPause
    unsigned int uFlags;   // THREAD_EXIT | THREAD_STARTED | THREAD_DONE
    int nCreated;          // 1 from a successful create until the join
    pthread_t tid;
    ThreadEntryProc pfnEntry;
    uintptr_t uArg;
};

// Default limit of ThreadCancel's wait for the thread to end.
#define THREAD_JOIN_TIMEOUT_MS 5000

// Log line writer of the module (and of the task scheduler); standard output by
// default. A program that silences its console passes its own.
typedef void (*ThreadLogProc)(const char *pszFormat, ...);
void ThreadSetLog(ThreadLogProc pfnLog);
ThreadLogProc ThreadGetLog(void);

// Starts pfnEntry (must be non-null) on a new thread with uArg in the record.
// Returns 1 once the thread has entered its body; 0 when it could not be
// created (the exit flag is then set and nothing needs joining).
int ThreadCreate(ThreadRecord *pThread, ThreadEntryProc pfnEntry, uintptr_t uArg);
// Ends a running ThreadPause of the thread.
void ThreadWakeup(ThreadRecord *pThread);
// Sleeps nMs, or less when ThreadWakeup or ThreadExit comes first. Returns at
// once when the exit flag is already set.
void ThreadPause(ThreadRecord *pThread, unsigned int nMs);
// Sets the exit flag (never cleared) and ends a running pause.
void ThreadExit(ThreadRecord *pThread);
// 1 when the exit flag is set.
int ThreadIsExiting(const ThreadRecord *pThread);
// Waits at most nTimeoutMs for the thread to end and reaps it. 1 joined (or
// nothing to join), 0 still running: then the record and whatever the thread
// uses must stay allocated. Never called from the thread itself (0).
int ThreadJoin(ThreadRecord *pThread, int nTimeoutMs);
// ThreadExit, then ThreadJoin with THREAD_JOIN_TIMEOUT_MS.
int ThreadCancel(ThreadRecord *pThread);
// Sets the nice value of the calling thread (call it from the body). Lacking
// the privilege is logged and the thread carries on: 1 set, 0 not.
int ThreadPriority(ThreadRecord *pThread, int nPriority);

#ifdef __cplusplus
}
#endif

#endif
