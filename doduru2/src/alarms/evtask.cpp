#include "alarms/evtask.h"

#include <time.h>

namespace {

// The event task thread is the only caller of these.
thread_local unsigned int t_nBurst = 0;
thread_local unsigned int t_uLastEnd = 0;

void Rest(unsigned int nMs)
{
    struct timespec ts = {0, (long)nMs * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The layer's function travels in the task's extra word, which pusher never
// needs otherwise; it is set before the task is queued, so no run can miss it.
int Trampoline(Task *pTask, int, unsigned int uNow, unsigned int)
{
    TaskScheduler *pS = pTask->pScheduler;
    // A run that starts within 1 ms of the previous one's end is part of a burst.
    if ((int)(uNow - t_uLastEnd) > 1)
        t_nBurst = 0;
    EvtTaskProc pfn = reinterpret_cast<EvtTaskProc>(pTask->node.uData);
    int r = pfn(pTask);
    if (++t_nBurst >= EVTASK_BURST) {
        t_nBurst = 0;
        Rest(EVTASK_REST_MS);
    }
    t_uLastEnd = pS->pfnTick();
    return r;
}

// Node provider: plain zeroed tasks; on release the data word still held
// goes to the scheduler's free routine (user word).
Task *EvtNodeProc(Task *pTask, uintptr_t uData, uintptr_t uUser)
{
    if (!pTask)
        return DefNodeProc(nullptr, uData, 0);
    EvtFreeProc pfnFree = reinterpret_cast<EvtFreeProc>(uUser);
    if (pfnFree && pTask->uData)
        pfnFree(reinterpret_cast<EvtTaskProc>(pTask->node.uData), pTask->uData);
    return DefNodeProc(pTask, 0, 0);
}

} // namespace

int EvtSchedulerCreate(TaskScheduler *pScheduler, TaskTickProc pfnTick, EvtFreeProc pfnFree)
{
    if (!SchedulerCreateEx(pScheduler, pfnTick, SCHEDULER_KEEP_PRIORITY))
        return 0;
    pthread_mutex_lock(&pScheduler->mutex);
    pScheduler->pfnNode = EvtNodeProc;
    pScheduler->uNodeUser = reinterpret_cast<uintptr_t>(pfnFree);
    pthread_mutex_unlock(&pScheduler->mutex);
    return 1;
}

int EvtSchedulerDestroy(TaskScheduler *pScheduler)
{
    return SchedulerDestroy(pScheduler);
}

Task *EvtTaskSchedule(TaskScheduler *pScheduler, EvtTaskProc pfnProc, unsigned int nDelayMs,
                      uintptr_t uData)
{
    return TaskSchedule(pScheduler, Trampoline, nDelayMs, uData, reinterpret_cast<uintptr_t>(pfnProc));
}

uintptr_t EvtTaskData(const Task *pTask)
{
    return pTask ? pTask->uData : 0;
}

uintptr_t EvtTaskTake(Task *pTask)
{
    if (!pTask)
        return 0;
    uintptr_t u = pTask->uData;
    pTask->uData = 0;
    return u;
}
