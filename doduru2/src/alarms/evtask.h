// pusher's event tasks: the alarm actions, delayed uploads and timed output
// resets run on one scheduler thread, the event task thread. A thin layer over
// libmoru's scheduler (task.h), which keeps the due order, the wrap-safe due
// test, the cooperative stop and the join; here a task function gets the task
// alone, the thread keeps its priority, and after nine tasks run back to back
// the thread rests 5 ms so a burst of alarms cannot hog it.
#ifndef PUSHER_EVTASK_H
#define PUSHER_EVTASK_H

#include <stdint.h>

#include "sys/task.h"

#define EVTASK_BURST 9     // tasks run back to back before a rest
#define EVTASK_REST_MS 5

// The task function: a negative result ends the task (it is freed), 0 or more
// runs it again that many ms later. Runs on the event task thread without the
// scheduler's lock: it may schedule tasks.
typedef int (*EvtTaskProc)(Task *pTask);

// Releases a data word that a task still holds when it ends or is dropped
// (pfnProc tells what kind of data it is).
typedef void (*EvtFreeProc)(EvtTaskProc pfnProc, uintptr_t uData);

// Builds the scheduler in the caller's record and starts the event task
// thread (pfnTick null: getTickCount). Every task given back, after its last
// run or unrun at destroy, has a non-zero data word passed to pfnFree (may be
// null). 1, or 0 with nothing left to free.
int EvtSchedulerCreate(TaskScheduler *pScheduler, TaskTickProc pfnTick, EvtFreeProc pfnFree);
// Stops and joins the thread, then gives every queued task back without
// running it. 1, or 0 when the thread did not stop (nothing freed).
int EvtSchedulerDestroy(TaskScheduler *pScheduler);
// Queues pfnProc to run nDelayMs from now with the data word. Any thread.
Task *EvtTaskSchedule(TaskScheduler *pScheduler, EvtTaskProc pfnProc, unsigned int nDelayMs,
                      uintptr_t uData);
// The data word the task was scheduled with.
uintptr_t EvtTaskData(const Task *pTask);
// The data word, which the caller now owns (the task then holds none).
uintptr_t EvtTaskTake(Task *pTask);

#endif
