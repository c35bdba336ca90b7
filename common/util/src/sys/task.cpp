#include "sys/task.h"

#include "sys/process.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

enum { INIT_MUTEX = 1, INIT_COND = 2, INIT_DONE = 4 };

// Earliest re-run of a task that asked to run again at once.
const unsigned int REARM_GAP_MS = 1;
// A newly scheduled task due within this many ms runs now.
const int EARLY_MS = 10;
// Longest sleep while nothing is queued (the exit flag is re-checked then).
const int IDLE_WAIT_MS = 1000;

[[noreturn]] void TaskBroken(const char *pszCheck, const char *pszFunc)
{
    fprintf(stderr, "%s: broken invariant: %s\n", pszFunc, pszCheck);
    fflush(stderr);
    abort();
}

#define TASK_CHECK(cond, text)            \
    do {                                  \
        if (!(cond))                      \
            TaskBroken(text, __func__);   \
    } while (0)

int Diff(unsigned int a, unsigned int b) { return (int)(a - b); }

// Gives a task back to the node provider; the list's free-data routine.
void FreeTaskData(uintptr_t uUser, uintptr_t uData)
{
    TaskScheduler *pScheduler = reinterpret_cast<TaskScheduler *>(uUser);
    Task *pTask = reinterpret_cast<Task *>(uData);
    pTask->nState = TASK_FREE;
    pScheduler->pfnNode(pTask, pTask->uData, pScheduler->uNodeUser);
}

int CompareDue(uintptr_t, uintptr_t a, uintptr_t b)
{
    int d = Diff(reinterpret_cast<Task *>(a)->uDue, reinterpret_cast<Task *>(b)->uDue);
    return (d > 0) - (d < 0);
}

Task *EmbeddedNodeProc(Task *pTask, uintptr_t uData, uintptr_t uOffset)
{
    if (pTask)
        return pTask;
    return reinterpret_cast<Task *>(uData + uOffset);
}

// Waits on cond for at most nMs of real time; the caller holds the mutex.
void TimedWait(pthread_cond_t *pCond, pthread_mutex_t *pMutex, int nMs)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += nMs / 1000;
    ts.tv_nsec += (long)(nMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(pCond, pMutex, &ts);
}

// The thread's wait for its next task (the caller holds the mutex).
void WaitForTask(TaskScheduler *pS, int nMs)
{
    if (!pS->pfnWait) {
        TimedWait(&pS->cond, &pS->mutex, nMs);
        return;
    }
    TaskWaitProc pfnWait = pS->pfnWait;
    uintptr_t uUser = pS->uWaitUser;
    pS->bWaiting = 1;
    pthread_mutex_unlock(&pS->mutex);
    pfnWait(uUser, nMs);
    pthread_mutex_lock(&pS->mutex);
    pS->bWaiting = 0;
    pS->uLastWait = pS->pfnTick();
}

// Ends the thread's wait (the caller holds the mutex).
void WakeThread(TaskScheduler *pS)
{
    pthread_cond_broadcast(&pS->cond);
    if (pS->pfnWait && pS->bWaiting)
        pS->pfnWake(pS->uWaitUser);
}

void SchedulerEntry(ThreadRecord *pThread)
{
    TaskScheduler *pS = reinterpret_cast<TaskScheduler *>(pThread->uArg);
    ThreadLogProc pfnLog = ThreadGetLog();
    if (pS->nPriority != SCHEDULER_KEEP_PRIORITY) {
        pfnLog("getpriority()=%d\r\n", getpriority(PRIO_PROCESS, 0));
        ThreadPriority(pThread, pS->nPriority);
        pfnLog("getpriority()=%d\r\n", getpriority(PRIO_PROCESS, 0));
    }
    pfnLog("SchedulerEntry(tid=0x%x) begin...\r\n", (unsigned)gettid());

    pthread_mutex_lock(&pS->mutex);
    while (!ThreadIsExiting(pThread)) {
        Task *pTask = reinterpret_cast<Task *>(pS->list.pFirst);
        unsigned int uNow = pS->pfnTick();
        if (!pTask) {
            WaitForTask(pS, IDLE_WAIT_MS);
            continue;
        }
        // A re-armed task keeps to the period it asked for; a new one may run
        // a little early.
        int nRemain = Diff(pTask->uDue, uNow);
        int nEarly = (pTask->nState & TASK_REARMED) ? 0 : EARLY_MS;
        if (nRemain > nEarly) {
            WaitForTask(pS, nRemain - nEarly);
            continue;
        }
        // Tasks due back to back do not hold up what the wait takes in.
        if (pS->pfnWait && Diff(uNow, pS->uLastWait) >= EARLY_MS) {
            WaitForTask(pS, 0);
            continue;
        }
        ListFirst(&pS->list, LIST_UNLINK);
        pTask->nState = TASK_RUNNING;
        pS->pRunning = pTask;
        unsigned int uDue = pTask->uDue;
        TaskProc pfnProc = pTask->pfnProc;
        pthread_mutex_unlock(&pS->mutex);

        int r = pfnProc(pTask, nRemain, uNow, uDue);
        unsigned int uAfter = pS->pfnTick();

        pthread_mutex_lock(&pS->mutex);
        pS->pRunning = nullptr;
        if (r < 0 || (pTask->nState & TASK_CANCELLED)) {
            FreeTaskData(reinterpret_cast<uintptr_t>(pS), reinterpret_cast<uintptr_t>(pTask));
        } else {
            // A run that took t ms is next due r + t/4 ms after it ended.
            pTask->uDue = uAfter + (unsigned int)r + ((uAfter - uNow) >> 2);
            if (Diff(pTask->uDue, uAfter) < (int)REARM_GAP_MS)
                pTask->uDue = uAfter + REARM_GAP_MS;
            pTask->nState = TASK_QUEUED | TASK_REARMED;
            ListSortInsert(&pS->list, reinterpret_cast<uintptr_t>(pTask));
        }
        pthread_cond_broadcast(&pS->condDone);
    }
    pthread_mutex_unlock(&pS->mutex);
}

} // namespace

Task *DefNodeProc(Task *pTask, uintptr_t uData, uintptr_t)
{
    if (pTask) {
        free(pTask);
        return pTask;
    }
    pTask = static_cast<Task *>(calloc(1, sizeof(Task)));
    TASK_CHECK(pTask != nullptr, "!\"out of memory\"");
    pTask->uData = uData;
    return pTask;
}

int SchedulerCreate(TaskScheduler *pScheduler)
{
    return SchedulerCreateEx(pScheduler, nullptr, -20);
}

int SchedulerCreateEx(TaskScheduler *pScheduler, TaskTickProc pfnTick, int nPriority)
{
    TASK_CHECK(pScheduler != nullptr, "pScheduler");
    memset(pScheduler, 0, sizeof *pScheduler);
    pScheduler->pfnNode = DefNodeProc;
    pScheduler->pfnTick = pfnTick ? pfnTick : getTickCount;
    pScheduler->nPriority = nPriority;
    ListInit(&pScheduler->list, reinterpret_cast<uintptr_t>(pScheduler));
    ListUsedDefMap(&pScheduler->list, 0);
    ListSetProcs(&pScheduler->list, FreeTaskData, CompareDue);

    pthread_condattr_t attr;
    if (pthread_mutex_init(&pScheduler->mutex, nullptr) != 0)
        goto fail;
    pScheduler->nInit |= INIT_MUTEX;
    if (pthread_condattr_init(&attr) != 0)
        goto fail;
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (pthread_cond_init(&pScheduler->cond, &attr) == 0)
        pScheduler->nInit |= INIT_COND;
    if (pthread_cond_init(&pScheduler->condDone, &attr) == 0)
        pScheduler->nInit |= INIT_DONE;
    pthread_condattr_destroy(&attr);
    if (!(pScheduler->nInit & INIT_COND) || !(pScheduler->nInit & INIT_DONE))
        goto fail;
    if (!ThreadCreate(&pScheduler->thread, SchedulerEntry, reinterpret_cast<uintptr_t>(pScheduler)))
        goto fail;
    return 1;

fail:
    SchedulerDestroy(pScheduler);
    return 0;
}

int SchedulerDestroy(TaskScheduler *pScheduler)
{
    if (!pScheduler || !pScheduler->nInit)
        return 1;
    if (pScheduler->thread.nCreated) {
        // The flag is set under the list lock so that the thread, which checks
        // it under that lock before every wait, cannot miss the signal.
        pthread_mutex_lock(&pScheduler->mutex);
        ThreadExit(&pScheduler->thread);
        WakeThread(pScheduler);
        pthread_mutex_unlock(&pScheduler->mutex);
        if (!ThreadJoin(&pScheduler->thread, THREAD_JOIN_TIMEOUT_MS)) {
            ThreadGetLog()("SchedulerDestroy: scheduler thread did not stop; its tasks stay\r\n");
            return 0;
        }
    }
    ListDestroy(&pScheduler->list);
    if (pScheduler->nInit & INIT_DONE)
        pthread_cond_destroy(&pScheduler->condDone);
    if (pScheduler->nInit & INIT_COND)
        pthread_cond_destroy(&pScheduler->cond);
    if (pScheduler->nInit & INIT_MUTEX)
        pthread_mutex_destroy(&pScheduler->mutex);
    pScheduler->nInit = 0;
    return 1;
}

Task *TaskSchedule(TaskScheduler *pScheduler, TaskProc pfnProc, unsigned int nDelayMs,
                   uintptr_t uData, uintptr_t uExtra)
{
    TASK_CHECK(pScheduler && pScheduler->nInit, "pScheduler");
    TASK_CHECK(pfnProc != nullptr, "pfnProc");
    pthread_mutex_lock(&pScheduler->mutex);
    Task *pTask = pScheduler->pfnNode(nullptr, uData, pScheduler->uNodeUser);
    TASK_CHECK(pTask != nullptr, "!\"out of memory\"");
    TASK_CHECK(pTask->nState == TASK_FREE && !pTask->node.pList, "!pTask->node.pList");
    pTask->node.uData = uExtra;
    pTask->uData = uData;
    pTask->pfnProc = pfnProc;
    // Due times compare as signed differences: a delay stays below 2^31 ms.
    if (nDelayMs > 0x7fffffffu)
        nDelayMs = 0x7fffffffu;
    pTask->uDue = pScheduler->pfnTick() + nDelayMs;
    pTask->nState = TASK_QUEUED;
    pTask->pScheduler = pScheduler;
    // After every task due at the same time or earlier: first come, first run.
    ListSortInsert(&pScheduler->list, reinterpret_cast<uintptr_t>(pTask));
    if (pScheduler->list.pFirst == &pTask->node) {
        if (!pScheduler->pfnWait)
            pthread_cond_signal(&pScheduler->cond);
        else if (pScheduler->bWaiting && !pthread_equal(pthread_self(), pScheduler->thread.tid))
            pScheduler->pfnWake(pScheduler->uWaitUser); // its own thread looks again after the wait
    }
    pthread_mutex_unlock(&pScheduler->mutex);
    return pTask;
}

void TaskCancel(Task *pTask)
{
    TASK_CHECK(pTask && pTask->pScheduler, "pTask && pTask->node.pList");
    TaskScheduler *pS = pTask->pScheduler;
    pthread_mutex_lock(&pS->mutex);
    if (pTask->nState & TASK_RUNNING) {
        pTask->nState |= TASK_CANCELLED;
        if (!pthread_equal(pthread_self(), pS->thread.tid)) {
            // The scheduler gives the task back when the call returns; waiting
            // lets the caller free what the task uses once we return.
            int nWaited = 0;
            while (pS->pRunning == pTask) {
                TimedWait(&pS->condDone, &pS->mutex, 1000);
                if (pS->pRunning == pTask && ++nWaited % 5 == 0)
                    ThreadGetLog()("TaskCancel: task still running after %d s\r\n", nWaited);
            }
        }
        pthread_mutex_unlock(&pS->mutex);
        return;
    }
    TASK_CHECK((pTask->nState & TASK_QUEUED) && pTask->node.pList == &pS->list,
               "pTask && pTask->node.pList");
    ListRemove(&pS->list, reinterpret_cast<uintptr_t>(pTask), 1);
    pthread_mutex_unlock(&pS->mutex);
}

void SchedulerWakeup(TaskScheduler *pScheduler)
{
    TASK_CHECK(pScheduler && pScheduler->nInit, "pScheduler");
    pthread_mutex_lock(&pScheduler->mutex);
    WakeThread(pScheduler);
    pthread_mutex_unlock(&pScheduler->mutex);
}

void SchedulerSetWait(TaskScheduler *pScheduler, TaskWaitProc pfnWait, TaskWakeProc pfnWake, uintptr_t uUser)
{
    TASK_CHECK(pScheduler && pScheduler->nInit, "pScheduler");
    TASK_CHECK(pfnWait && pfnWake, "pfnWait && pfnWake");
    pthread_mutex_lock(&pScheduler->mutex);
    pScheduler->pfnWait = pfnWait;
    pScheduler->pfnWake = pfnWake;
    pScheduler->uWaitUser = uUser;
    pScheduler->uLastWait = pScheduler->pfnTick();
    // A thread asleep on the condition changes over at once.
    pthread_cond_broadcast(&pScheduler->cond);
    pthread_mutex_unlock(&pScheduler->mutex);
}

int SchedulerTaskCount(TaskScheduler *pScheduler)
{
    TASK_CHECK(pScheduler && pScheduler->nInit, "pScheduler");
    pthread_mutex_lock(&pScheduler->mutex);
    int n = ListCount(&pScheduler->list) + (pScheduler->pRunning ? 1 : 0);
    pthread_mutex_unlock(&pScheduler->mutex);
    return n;
}

void SchedulerUseEmbeddedTasks(TaskScheduler *pScheduler, size_t nOffset)
{
    TASK_CHECK(pScheduler && pScheduler->nInit, "pScheduler");
    pthread_mutex_lock(&pScheduler->mutex);
    pScheduler->pfnNode = EmbeddedNodeProc;
    pScheduler->uNodeUser = nOffset;
    pthread_mutex_unlock(&pScheduler->mutex);
}
