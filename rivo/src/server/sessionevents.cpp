/*
 * Routes socket events on the scheduler thread to the code that accepts, reads, closes or parses.
 * An event comes either straight into SessionOnEvent or as a task that OnEvent unpacks first;
 * ScheduleDeferredInput queues such a task to have a port's buffered input handled later.
 * Descriptors get reused, so sockets are looked up afresh and stale events are told apart by a
 * generation or a port serial.
 */
#include "server/sessionevents.h"

#include "base/rivolog.h"
#include "server/serverstate.h"
#include "server/sessionaccept.h"
#include "server/sessioninput.h"

static_assert(sizeof(uintptr_t) >= 8, "event tasks pack kind and generation in one word");

int OnEvent(Task *pTask, int, unsigned int, unsigned int)
{
    SessionOnEvent((int)pTask->uData, (int)(pTask->node.uData & 0xffffffffu),
                   (unsigned int)(pTask->node.uData >> 32));
    return -1;
}

void SessionOnEvent(int nSocket, int nEvent, unsigned int uGen)
{
    // Monitor events of a registration that ended since are dropped: the
    // descriptor may now belong to a new connection.
    if (nEvent != EVENT_INPUT && nEvent != EVENT_CONNECT &&
        (!g_Server.bMonitor || !MonitorCheck(&g_Server.monitor, nSocket, uGen)))
        return;
    switch (nEvent) {
    case EVENT_READ:
        // The result can be ignored: OnRead has already closed whatever had to end.
        OnRead(nSocket);
        break;
    case EVENT_WRITE:
        LogPrintf("OnWrite(0x%x)\r\n", nSocket);
        break;
    case EVENT_ACCEPT: // only listeners report it
        SessionAcceptConnections(nSocket);
        break;
    case EVENT_CONNECT: {
        LogPrintf("OnConnect(0x%x)\r\n", nSocket);
        RtspPort *pPort = FindPort(nSocket);
        if (pPort)
            pPort->uFlags |= PORT_CONNECTED;
        break;
    }
    case EVENT_CLOSE: {
        LogPrintf("OnClose(0x%x)\r\n", nSocket);
        RtspPort *pPort = FindPort(nSocket);
        RtspSession *pSession = FindSession(nSocket);
        if (pPort && pPort->pOwner)
            break; // a track's RTCP port goes with its session, never alone
        if (pPort && pSession)
            ClosePort(pSession, pPort);
        else if (pPort)
            DestroyPort(pPort);
        else if (pSession)
            DestroySession(pSession);
        break;
    }
    case EVENT_INPUT: {
        RtspPort *pPort = FindPort(nSocket);
        RtspSession *pSession = FindSession(nSocket);
        // For this event uGen is a port serial, not a monitor generation. A mismatch means the
        // descriptor went to another port while the task waited, whose input must not be touched.
        if (pPort && pSession && (uint32_t)pPort->uSerial == uGen)
            HandleInput(pSession, pPort);
        break;
    }
    default:
        LogPrintf("OnUnknownEvent(0x%x)\r\n", nEvent);
        break;
    }
}

void ScheduleDeferredInput(RtspPort *pPort, unsigned int nDelayMs)
{
    // The low half holds the kind and the high half the serial: serial 3 gives 0x300008000, which
    // OnEvent splits back into 0x8000 and 3.
    TaskSchedule(&g_Server.scheduler, OnEvent, nDelayMs, (uintptr_t)pPort->nSocket,
                 (uintptr_t)EVENT_INPUT | ((uintptr_t)(uint32_t)pPort->uSerial << 32));
}
