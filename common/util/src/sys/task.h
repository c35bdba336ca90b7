// Timer scheduler: one thread, SchedulerEntry, runs tasks in the order of
// their due times; a task's function tells by its result whether and when it
// runs again. Tasks with equal due times (delay 0 included) run in the order in
// which they were scheduled. A newly scheduled task runs when it is due within
// 10 ms; a re-armed one at its due time. Due times are ticks of a millisecond
// clock that wraps at 2^32 and are compared with signed differences. The
// thread sleeps on a condition (or in a wait of the owner's, such as an event
// loop: SchedulerSetWait) until the first task falls due or a new first task
// arrives.
#ifndef MORU_TASK_H
#define MORU_TASK_H

#include "containers/linkedlist.h"
#include "sys/thread.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Task Task;
typedef struct TaskScheduler TaskScheduler;

// (task, due - now, now, due): a negative result ends the task (it is given
// back to the node provider); 0 or more runs it again that many ms later (plus
// a quarter of the time this run took; at least 1 ms later). Runs on the scheduler thread without
// the scheduler's lock held: it may schedule and cancel tasks.
typedef int (*TaskProc)(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue);
// Node provider: with pTask null, a task for uData (null when none can be
// had); with a task, gives it back. Returns the task.
typedef Task *(*TaskNodeProc)(Task *pTask, uintptr_t uData, uintptr_t uUser);
// Millisecond tick source; getTickCount unless a test gives its own.
typedef unsigned int (*TaskTickProc)(void);
// A wait of the scheduler's thread that does other work while no task is due
// (an event loop): waits at most nMs (0: only looks), may return sooner.
typedef void (*TaskWaitProc)(uintptr_t uUser, int nMs);
// Ends a running TaskWaitProc, or makes the next one return at once. Any thread.
typedef void (*TaskWakeProc)(uintptr_t uUser);

enum {
    TASK_FREE = 0,
    TASK_QUEUED = 1,
    TASK_RUNNING = 2,
    TASK_CANCELLED = 4,  // with TASK_RUNNING: given back once the call returns
    TASK_REARMED = 8     // queued again after a run
};

// One per scheduled call. Fields other than uData / node.uData belong to the
// scheduler and are guarded by its lock.
struct Task {
    ListNode node;          // first: the list maps items to nodes by identity;
                            // node.uData carries the task's extra word
    uintptr_t uData;        // data word given to TaskSchedule
    TaskProc pfnProc;
    unsigned int uDue;      // tick at which the task is to run
    int nState;             // TASK_*
    TaskScheduler *pScheduler;
};

struct TaskScheduler {
    List list;              // queued tasks by due time; user word = the scheduler
    ThreadRecord thread;    // SchedulerEntry
    uintptr_t uNodeUser;
    TaskNodeProc pfnNode;   // DefNodeProc unless SchedulerUseEmbeddedTasks
    TaskTickProc pfnTick;
    int nPriority;          // nice value of the thread, or SCHEDULER_KEEP_PRIORITY
    int nInit;              // which of the objects below exist
    pthread_mutex_t mutex;  // guards the list, the task states and pRunning
    pthread_cond_t cond;    // new first task, wake-up or exit
    pthread_cond_t condDone;  // a run ended (TaskCancel from another thread waits)
    Task *pRunning;
    TaskWaitProc pfnWait;   // null: the thread sleeps on cond
    TaskWakeProc pfnWake;
    uintptr_t uWaitUser;
    int bWaiting;           // the thread is inside pfnWait
    unsigned int uLastWait; // tick when pfnWait last returned
};

#define SCHEDULER_KEEP_PRIORITY 0x7fffffff

// Builds the scheduler in the caller's record and starts its thread at nice
// value -20 with getTickCount as clock. 1 done; 0 failed, nothing left to free.
int SchedulerCreate(TaskScheduler *pScheduler);
// As SchedulerCreate with a tick source (null: getTickCount) and the nice
// value of the thread (SCHEDULER_KEEP_PRIORITY: unchanged).
int SchedulerCreateEx(TaskScheduler *pScheduler, TaskTickProc pfnTick, int nPriority);
// Stops and joins the thread (bounded), then gives every queued task back and
// destroys the lock. 1 done; 0 when the thread did not stop in time: then
// nothing is freed and the record must stay. A null or never created record: 1.
int SchedulerDestroy(TaskScheduler *pScheduler);
// Queues pfnProc to run nDelayMs from now with the data and extra words. Any
// thread may call it. Returns the task (owned by the scheduler until it ends;
// running out of memory ends the process).
Task *TaskSchedule(TaskScheduler *pScheduler, TaskProc pfnProc, unsigned int nDelayMs,
                   uintptr_t uData, uintptr_t uExtra);
// Ends a task that is queued or running. From its own function: the task is
// given back once the function returns, whatever it returns. From another
// thread while it runs: waits until the run has ended, so that on return
// nothing of the task runs any more. The task must not have ended already.
void TaskCancel(Task *pTask);
// Re-reads the clock now (a test that moved its tick source calls it).
void SchedulerWakeup(TaskScheduler *pScheduler);
// From now on the thread waits in pfnWait instead of sleeping on its
// condition (the lock is not held there; whatever pfnWait runs is on the
// scheduler's thread, between two tasks, as a task would be). A task that
// another thread schedules as the new first one calls pfnWake while the thread
// waits, and so do SchedulerWakeup and SchedulerDestroy. While tasks are due
// back to back, pfnWait(uUser, 0) still runs at least every 10 ms. Both
// functions must stay usable until SchedulerDestroy returned.
void SchedulerSetWait(TaskScheduler *pScheduler, TaskWaitProc pfnWait, TaskWakeProc pfnWake, uintptr_t uUser);
// Tasks queued or running.
int SchedulerTaskCount(TaskScheduler *pScheduler);
// Default node provider: a zeroed heap task for uData, or frees the task.
Task *DefNodeProc(Task *pTask, uintptr_t uData, uintptr_t uUser);
// Tasks live inside the caller's data, at byte nOffset from the data word;
// nothing is allocated or freed. That memory must be zeroed before its first
// use and outlive the task; a data item has one task at a time.
void SchedulerUseEmbeddedTasks(TaskScheduler *pScheduler, size_t nOffset);

#ifdef __cplusplus
}
#endif

#endif
