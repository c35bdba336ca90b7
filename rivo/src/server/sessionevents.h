// Socket events of the streaming server on the scheduler thread: reads,
// closes, connects, accepts and deferred input, handed to the session
// modules.
#ifndef RIVO_SESSIONEVENTS_H
#define RIVO_SESSIONEVENTS_H

#include "server/sessiontable.h"
#include "sys/task.h"

// Monitor events, as the kind of an OnEvent task.
enum {
    EVENT_READ = 0x1,
    EVENT_WRITE = 0x2,
    EVENT_ACCEPT = 0x8,
    EVENT_CONNECT = 0x10,
    EVENT_CLOSE = 0x20,
    EVENT_INPUT = 0x8000 // deferred input of a port (scheduled by the tunnel)
};
// Task of one socket event: uData = socket, node.uData = kind | generation << 32
// (for EVENT_INPUT the port serial's low 32 bits). Result -1.
int OnEvent(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue);
// The same work at once, on the scheduler thread (the monitor's report).
void SessionOnEvent(int nSocket, int nEvent, unsigned int uGen);
// Schedules EVENT_INPUT for a port after nDelayMs.
void ScheduleDeferredInput(RtspPort *pPort, unsigned int nDelayMs);

#endif
