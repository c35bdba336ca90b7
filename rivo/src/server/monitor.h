// Event monitor: one epoll instance watched by its own thread, MonitorEntry,
// which turns every readiness change into calls of one callback. It does no
// socket work itself; such a callback only queues a task. Made with
// MonitorCreateEx(.., MONITOR_NO_THREAD) it has no thread: the owner's thread
// takes the events in MonitorWait (the server's scheduler waits there), and
// the callback may do the socket work at once.
//
// Every registration carries a generation: MonitorRemove makes it stale, so
// an event of a closed descriptor never reaches a new socket that got the same
// number. The callback receives the generation; whoever acts on the event
// later (on another thread) checks it again with MonitorCheck.
#ifndef RIVO_MONITOR_H
#define RIVO_MONITOR_H

#include "sys/thread.h"

#include <stdint.h>

// Event kinds given to the callback; the same bits select the interest of
// MonitorAdd.
enum {
    MONITOR_READ = 0x1,
    MONITOR_WRITE = 0x2,
    MONITOR_ACCEPT = 0x8,   // a connection waits on a listening socket
    MONITOR_CONNECT = 0x10, // interest only: selects writability
    MONITOR_CLOSE = 0x20    // error or hang-up
};

#define MONITOR_MAX_LISTEN 2
#define MONITOR_MAX_EVENTS 1024
#define MONITOR_WAIT_MS 100

// (user word, socket, event kind, generation of the registration). Runs on
// the monitor thread and must not block (MONITOR_NO_THREAD: on the thread in
// MonitorWait).
typedef void (*MonitorEventProc)(uintptr_t uUser, int nSocket, int nEvent, unsigned int uGen);

// MonitorCreateEx flags.
enum { MONITOR_NO_THREAD = 0x1 };

struct Monitor {
    int nReady;              // 1 between MonitorCreate and MonitorDestroy
    int nEpoll;              // -1: none
    int nWakeFd;             // MONITOR_NO_THREAD: eventfd that ends a MonitorWait; -1 none
    int bThread;             // MonitorEntry runs
    int bStopped;            // MonitorStop: no report any more (atomic)
    int aListen[MONITOR_MAX_LISTEN];  // -1: empty slot
    int nListen;             // listening sockets added
    int nCount;              // sockets registered (feeds the status line)
    ThreadRecord thread;     // MonitorEntry
    uintptr_t uUser;
    MonitorEventProc pfnProc;
    unsigned int *pGen;      // current generation by descriptor number; 0 none
    int nMaxFd;              // size of pGen
    unsigned int uNextGen;
};

// Zeroes the record, creates the epoll instance and starts MonitorEntry.
// 1 done; 0 failed with nothing left open.
int MonitorCreate(Monitor *pMonitor, MonitorEventProc pfnProc, uintptr_t uUser);
// The same; with MONITOR_NO_THREAD no thread is started and the events are
// taken by MonitorWait.
int MonitorCreateEx(Monitor *pMonitor, MonitorEventProc pfnProc, uintptr_t uUser, int nFlags);
// MONITOR_NO_THREAD: waits up to nMs (0: only looks) and reports what
// happened meanwhile on the calling thread, one thread at a time. Returns
// sooner after MonitorWake. The number of reports made.
int MonitorWait(Monitor *pMonitor, int nMs);
// Ends a MonitorWait that runs, or the next one at once. Any thread.
void MonitorWake(Monitor *pMonitor);
// Stops and joins the thread: no report comes after it (MONITOR_NO_THREAD:
// none is begun after it; one that a MonitorWait is making ends with that
// wait). A server shuts down with MonitorStop, then SchedulerDestroy (tasks
// that hold reports still call MonitorCheck, its thread may be in
// MonitorWait), then MonitorDestroy. 1 stopped, 0 did not stop in time.
int MonitorStop(Monitor *pMonitor);
// MonitorStop when still needed, then closes the listening sockets and the
// epoll instance. 1 done (also for a null or never created record); 0 when the
// thread did not stop in time: nothing is freed and the record must stay.
int MonitorDestroy(Monitor *pMonitor);
// Registers a listening socket (edge-triggered input); its events are reported
// once each as MONITOR_ACCEPT. The monitor closes it at MonitorDestroy.
// 1 registered; 0 refused (by epoll, or both slots are taken).
int MonitorAddListen(Monitor *pMonitor, int nSocket);
// Registers a socket edge-triggered with error and hang-up reports, input for
// MONITOR_READ / MONITOR_ACCEPT interest, output for MONITOR_WRITE /
// MONITOR_CONNECT. 1 registered, 0 refused.
int MonitorAdd(Monitor *pMonitor, int nSocket, int nInterest);
// Makes the registration stale and removes the socket from the epoll set
// (before the caller closes it).
void MonitorRemove(Monitor *pMonitor, int nSocket);
// 1 when uGen is the current registration of nSocket.
int MonitorCheck(const Monitor *pMonitor, int nSocket, unsigned int uGen);
// Sockets registered.
int MonitorCount(const Monitor *pMonitor);

#endif
