/*
 * Runs a function on a joinable POSIX thread and lets other threads start, pause, wake, stop and
 * join it through flag bits in the caller's record. The flags move from started through exit
 * requested to done, though the body may also end without an exit request. Waiters sleep on one
 * process-wide condition and test their own record's words, which the trampoline, wake-up and exit
 * calls change under the shared mutex before they broadcast. A stop is cooperative: the body has
 * to poll the exit flag and return before a join can succeed.
 */
#include "sys/thread.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// One lock and condition for every pause, start and wake-up of the process:
// these are rare events, and a process-wide pair keeps the record plain
// (nothing to initialise or destroy in it).
std::mutex g_mutex;
// Waiters for different records and different events share this condition, so wake-ups use
// notify_all and waits carry a predicate; notify_one could wake an unrelated thread and leave the
// right one asleep.
std::condition_variable g_cond;

ThreadLogProc g_pfnLog = nullptr;

void DefaultLog(const char *pszFormat, ...)
{
    va_list ap;
    va_start(ap, pszFormat);
    vprintf(pszFormat, ap);
    va_end(ap);
    fflush(stdout);
}

[[noreturn]] void ThreadBroken(const char *pszCheck, const char *pszFunc)
{
    fprintf(stderr, "%s: broken invariant: %s\n", pszFunc, pszCheck);
    fflush(stderr);
    abort();
}

#define THREAD_CHECK(cond, text)            \
    do {                                    \
        if (!(cond))                        \
            ThreadBroken(text, __func__);   \
    } while (0)

// The acquire load pairs with the release writes to the flags, so ThreadIsExiting can poll without
// taking the mutex.
unsigned int LoadFlags(const ThreadRecord *p) { return __atomic_load_n(&p->uFlags, __ATOMIC_ACQUIRE); }

void *Trampoline(void *pArg)
{
    ThreadRecord *pThread = static_cast<ThreadRecord *>(pArg);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        __atomic_or_fetch(&pThread->uFlags, THREAD_STARTED, __ATOMIC_RELEASE);
    }
    g_cond.notify_all();
    pThread->pfnEntry(pThread);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // This is the last access to the record from the new thread, so the record has to outlive
        // the body's return. Setting the bit under the mutex keeps ThreadJoin from missing it
        // between its test and its sleep.
        __atomic_or_fetch(&pThread->uFlags, THREAD_DONE, __ATOMIC_RELEASE);
    }
    g_cond.notify_all();
    return nullptr;
}

} // namespace

void ThreadSetLog(ThreadLogProc pfnLog) { __atomic_store_n(&g_pfnLog, pfnLog, __ATOMIC_RELEASE); }

ThreadLogProc ThreadGetLog(void)
{
    ThreadLogProc p = __atomic_load_n(&g_pfnLog, __ATOMIC_ACQUIRE);
    return p ? p : DefaultLog;
}

int ThreadCreate(ThreadRecord *pThread, ThreadEntryProc pfnEntry, uintptr_t uArg)
{
    THREAD_CHECK(pThread, "pThread");
    THREAD_CHECK(pfnEntry != nullptr, "((void *)0)!=pfnEntry");
    memset(pThread, 0, sizeof *pThread);
    pThread->pfnEntry = pfnEntry;
    pThread->uArg = uArg;
    // Set before the thread exists, so that its body reads it safely.
    pThread->nCreated = 1;
    // pthread_create returns its error number instead of setting errno, hence strerror(rc) below.
    int rc = pthread_create(&pThread->tid, nullptr, Trampoline, pThread);
    if (rc != 0) {
        pThread->nCreated = 0;
        ThreadGetLog()("ThreadCreate: pthread_create failed: %s\r\n", strerror(rc));
        __atomic_store_n(&pThread->uFlags, THREAD_EXIT, __ATOMIC_RELEASE);
        return 0;
    }
    // A created thread always reaches its body; the limit only guards against
    // a stalled system, and the thread is still joined later.
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cond.wait_for(lock, std::chrono::seconds(10),
                         [pThread] { return (LoadFlags(pThread) & THREAD_STARTED) != 0; }))
        ThreadGetLog()("ThreadCreate: thread not started after 10 s\r\n");
    return 1;
}

void ThreadWakeup(ThreadRecord *pThread)
{
    THREAD_CHECK(pThread, "pThread");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Zero is the wake signal. It is not remembered: a wake-up that comes before ThreadPause
        // stores its length is overwritten there.
        __atomic_store_n(&pThread->uPause, 0u, __ATOMIC_RELEASE);
    }
    g_cond.notify_all();
}

void ThreadPause(ThreadRecord *pThread, unsigned int nMs)
{
    THREAD_CHECK(pThread, "pThread");
    std::unique_lock<std::mutex> lock(g_mutex);
    if (LoadFlags(pThread) & THREAD_EXIT)
        return;
    __atomic_store_n(&pThread->uPause, nMs, __ATOMIC_RELEASE);
    // A fixed deadline keeps unrelated broadcasts from stretching the pause: with nMs 500, a
    // wake-up for another record after 200 ms leaves 300 ms to sleep. With nMs 0 the predicate
    // already holds and the call returns at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    g_cond.wait_until(lock, deadline, [pThread] {
        return (LoadFlags(pThread) & THREAD_EXIT) || __atomic_load_n(&pThread->uPause, __ATOMIC_ACQUIRE) == 0;
    });
    __atomic_store_n(&pThread->uPause, 0u, __ATOMIC_RELEASE);
}

void ThreadExit(ThreadRecord *pThread)
{
    THREAD_CHECK(pThread, "pThread");
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        __atomic_or_fetch(&pThread->uFlags, THREAD_EXIT, __ATOMIC_RELEASE);
    }
    g_cond.notify_all();
}

int ThreadIsExiting(const ThreadRecord *pThread)
{
    THREAD_CHECK(pThread, "pThread");
    return (LoadFlags(pThread) & THREAD_EXIT) != 0;
}

int ThreadJoin(ThreadRecord *pThread, int nTimeoutMs)
{
    THREAD_CHECK(pThread, "pThread");
    if (!pThread->nCreated)
        return 1;
    // A thread waiting here for itself could never set THREAD_DONE, so it would only use up the
    // timeout.
    if (pthread_equal(pthread_self(), pThread->tid))
        return 0;
    // The body reports its end; the join after it only waits for the thread
    // to leave the trampoline.
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                             [pThread] { return (LoadFlags(pThread) & THREAD_DONE) != 0; })) {
            // Unlocked first, so a slow log writer does not hold up other threads' starts, pauses
            // and exits.
            lock.unlock();
            ThreadGetLog()("ThreadJoin: thread still running after %d ms\r\n", nTimeoutMs);
            return 0;
        }
    }
    int rc = pthread_join(pThread->tid, nullptr);
    if (rc != 0) {
        ThreadGetLog()("ThreadJoin: pthread_join failed: %s\r\n", strerror(rc));
        return 0;
    }
    // Makes a repeated join return 1 without using the reaped thread id again.
    pThread->nCreated = 0;
    return 1;
}

int ThreadCancel(ThreadRecord *pThread)
{
    ThreadExit(pThread);
    return ThreadJoin(pThread, THREAD_JOIN_TIMEOUT_MS);
}

int ThreadPriority(ThreadRecord *pThread, int nPriority)
{
    THREAD_CHECK(pThread, "pThread");
    if (!pThread->nCreated)
        return 0;
    // On Linux PRIO_PROCESS with 0 names the calling thread.
    if (setpriority(PRIO_PROCESS, 0, nPriority) != 0) {
        ThreadGetLog()("ThreadPriority: setpriority(%d) failed: %s\r\n", nPriority, strerror(errno));
        return 0;
    }
    return 1;
}
