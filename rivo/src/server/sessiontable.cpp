#include "server/sessiontable.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "server/loginguard.h"
#include "server/serverstate.h"
#include "sys/process.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

namespace {

SessionProgramOps g_programOps;
SessionEndHooks g_endHooks;
uint64_t g_uNextPortSerial = 1; // scheduler thread only

// A fresh random 32-bit value: session identifiers must not be guessed from
// one another.
uint32_t RandomId()
{
    uint32_t u = 0;
    if (getrandom(&u, sizeof u, 0) == (ssize_t)sizeof u)
        return u;
    // No kernel source (never on a running device): a mixed clock and count.
    static uint64_t s_uMix = 0x9E3779B97F4A7C15ull;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s_uMix += 0x9E3779B97F4A7C15ull ^ ((uint64_t)ts.tv_nsec << 16) ^ (uint64_t)ts.tv_sec;
    uint64_t z = s_uMix;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (uint32_t)(z ^ (z >> 31));
}

uint32_t NewSessionId()
{
    for (;;) {
        uint32_t uId = RandomId();
        if (uId == 0)
            continue;
        int bUsed = 0;
        for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u; u = ListNext(&g_Server.sessions, u, 0)) {
            if (reinterpret_cast<RtspSession *>(u)->uId == uId) {
                bUsed = 1;
                break;
            }
        }
        if (!bUsed)
            return uId;
    }
}

void FreePort(RtspPort *pPort)
{
    LogPrintf("OnFreePort(fd=0x%x)\r\n", pPort->nSocket);
    RtspMessageReset(&pPort->msg);
    free(pPort->pParkedIn);
    if (pPort->nSocket >= 0) {
        if (pPort->bMonitored && g_Server.bMonitor)
            MonitorRemove(&g_Server.monitor, pPort->nSocket);
        close(pPort->nSocket);
    } else {
        LogPrintf("Invalid port socket fd=0x%x!\r\n", pPort->nSocket);
    }
    delete pPort;
}

// The UDP pair and ports of a track go back (the record itself stays).
void FreeTrackPorts(SessionTrack *pTrack)
{
    if (pTrack->nPairPort) {
        PortMgrFree(&g_Server.portMgr, pTrack->nPairPort);
        LogPrintf("FreePairPort(%d-%d)\r\n", pTrack->nPairPort, pTrack->nPairPort + 1);
    }
    DestroyPort(pTrack->pRtpPort);
    DestroyPort(pTrack->pRtcpPort);
}

void UnmapSocket(int nSocket, RtspSession *pSession)
{
    uintptr_t uKey = (uintptr_t)(intptr_t)nSocket;
    if (AvlGet(&g_Server.sessionMap, uKey) == reinterpret_cast<uintptr_t>(pSession))
        AvlRemove(&g_Server.sessionMap, uKey, 1);
}

// The pusher of a program goes: so do the viewers of its program.
void StopProgramAssociatedSessions(RtspSession *pSession)
{
    if (!(pSession->uFlags & SESSION_ANNOUNCE) || !pSession->pProgram)
        return;
    LogPrintf("StopProgramAssociatedSessions().\r\n");
    if (g_endHooks.pfnPusherLeaving)
        g_endHooks.pfnPusherLeaving(pSession);
    // Viewers are not announcing sessions, so ending one ends nothing else.
    uintptr_t u = ListFirst(&g_Server.sessions, 0);
    while (u) {
        uintptr_t uNext = ListNext(&g_Server.sessions, u, 0);
        RtspSession *pOther = reinterpret_cast<RtspSession *>(u);
        if (pOther != pSession && pOther->pProgram == pSession->pProgram && !(pOther->uFlags & SESSION_ANNOUNCE)) {
            if (g_programOps.pfnProgramEnding && !pOther->bGoodbye)
                g_programOps.pfnProgramEnding(pOther);
            pOther->bGoodbye = 1;
            DestroySession(pOther);
        }
        u = uNext;
    }
}

} // namespace

// --- module set-up ------------------------------------------------------------

void SessionSetProgramOps(const SessionProgramOps *pOps)
{
    if (pOps)
        g_programOps = *pOps;
    else
        memset(&g_programOps, 0, sizeof g_programOps);
}

const SessionProgramOps *SessionGetProgramOps(void) { return &g_programOps; }

void SessionSetEndHooks(const SessionEndHooks *pHooks)
{
    if (pHooks)
        g_endHooks = *pHooks;
    else
        memset(&g_endHooks, 0, sizeof g_endHooks);
}

// --- lookups, creation, ending --------------------------------------------------

uint32_t SessionClampBufSize(int n)
{
    if (n < SESSION_BUF_MIN)
        return SESSION_BUF_MIN;
    if (n > SESSION_BUF_MAX)
        return SESSION_BUF_MAX;
    return (uint32_t)n;
}

RtspPort *FindPort(int nSocket)
{
    return reinterpret_cast<RtspPort *>(AvlGet(&g_Server.portMap, (uintptr_t)(intptr_t)nSocket));
}

RtspSession *FindSession(int nSocket)
{
    return reinterpret_cast<RtspSession *>(AvlGet(&g_Server.sessionMap, (uintptr_t)(intptr_t)nSocket));
}

// The port a timer was scheduled for, or null when it is gone or its socket
// number now belongs to another port.
RtspPort *SessionTimerPort(Task *pTask)
{
    RtspPort *pPort = FindPort((int)pTask->uData);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return nullptr;
    return pPort;
}

Task *SessionScheduleForPort(TaskProc pfnProc, RtspPort *pPort, unsigned int nDelayMs)
{
    return TaskSchedule(&g_Server.scheduler, pfnProc, nDelayMs, (uintptr_t)pPort->nSocket,
                        (uintptr_t)pPort->uSerial);
}

RtspPort *CreateTcpPort(int nSocket)
{
    struct sockaddr_in remote, local;
    if (SockGetPeerAddr(nSocket, &remote) != 0) {
        LogPrintf("WARNING: CreateTcpPort() failed! The socket 0x%x is invalid.\r\n", nSocket);
        close(nSocket);
        return nullptr;
    }
    SockGetLocalAddr(nSocket, &local);
    RtspPort *pPort = new (std::nothrow) RtspPort();
    if (!pPort) {
        LogPrintf("warning: NOT enough memory to CreateTcpPort()!\n");
        close(nSocket);
        return nullptr;
    }
    pPort->nSocket = nSocket;
    pPort->nKind = PORT_TCP;
    pPort->uSerial = g_uNextPortSerial++;
    pPort->remote = remote;
    pPort->local = local;
    SockAddrText(&remote, pPort->szRemote, sizeof pPort->szRemote);
    RtspMessageInit(&pPort->msg);
    if (!AvlInsert(&g_Server.portMap, (uintptr_t)(intptr_t)nSocket, reinterpret_cast<uintptr_t>(pPort))) {
        LogPrintf("warning: NOT enough memory to CreateTcpPort()!\n");
        FreePort(pPort);
        return nullptr;
    }
    pPort->bMonitored = 1; // counted by the monitor even when refused
    if (!MonitorAdd(&g_Server.monitor, nSocket, MONITOR_READ | MONITOR_CLOSE)) {
        // A connection without events would hold its slot for ever.
        LogPrintf("warning: can't monitor event\n");
        DestroyPort(pPort);
        return nullptr;
    }
    return pPort;
}

RtspSession *CreateSession(RtspPort *pPort)
{
    RtspSession *pSession = new (std::nothrow) RtspSession();
    if (pSession) {
        pSession->nInSize = SessionClampBufSize(g_Server.nSessionBufSize);
        pSession->pInBuf = static_cast<char *>(malloc(pSession->nInSize));
    }
    if (!pSession || !pSession->pInBuf ||
        !AvlInsert(&g_Server.sessionMap, (uintptr_t)(intptr_t)pPort->nSocket,
                   reinterpret_cast<uintptr_t>(pSession))) {
        LogPrintf("warning: NOT enough memory to CreateSession()!\n");
        if (pSession)
            free(pSession->pInBuf);
        delete pSession;
        return nullptr;
    }
    pSession->pInBuf[0] = '\0';
    pSession->uReplySeq = 1;
    pSession->nUserLevel = 3;
    pSession->bAuthed = 0;
    pSession->nLastInput = getElapsedTime();
    pSession->uCreatedTick = getTickCount();
    pSession->uLastRequest = pSession->uCreatedTick;
    pSession->tCreated = time(nullptr);
    AuthStateInit(&pSession->pushAuth);
    if (g_Server.bRtcp)
        pSession->uFlags |= SESSION_RTCP;
    pSession->pCmdPort = pPort;
    pSession->pReplyPort = pPort;
    pSession->uId = NewSessionId();
    ListAppend(&g_Server.sessions, reinterpret_cast<uintptr_t>(pSession));
    return pSession;
}

void DestroyPort(RtspPort *pPort)
{
    if (!pPort)
        return;
    uintptr_t uKey = (uintptr_t)(intptr_t)pPort->nSocket;
    if (AvlGet(&g_Server.portMap, uKey) == reinterpret_cast<uintptr_t>(pPort))
        AvlRemove(&g_Server.portMap, uKey, 1); // the map's release frees the port
    else
        FreePort(pPort);
}

int OnFreePortNode(AvlNode *pNode)
{
    FreePort(reinterpret_cast<RtspPort *>(pNode->value));
    return 0;
}

void OnFreeSession(uintptr_t, uintptr_t uData)
{
    RtspSession *pSession = reinterpret_cast<RtspSession *>(uData);
    LogPrintf("OnFreeSession().\r\n");
    if (g_endHooks.pfnFreed)
        g_endHooks.pfnFreed(pSession);
    RtspPort *pCmd = pSession->pCmdPort;
    RtspPort *pReply = pSession->pReplyPort;
    if (pSession->bCloseGently) {
        // Its last answer is still on the way: a plain close (FIN after the
        // data), not the reset that drops it.
        struct linger lg = {0, 0};
        for (RtspPort *p : {pCmd, pReply})
            if (p && p->nKind == PORT_TCP && p->nSocket >= 0)
                setsockopt(p->nSocket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    explicit_bzero(&pSession->pushAuth, sizeof pSession->pushAuth);
    if (pSession->bHeld)
        LoginGuardCancel(&pSession->loginTurn);
    if (pCmd) {
        WriteEventLog("Close  session(fd=0x%x) from %s", pCmd->nSocket, pCmd->szRemote);
        UnmapSocket(pCmd->nSocket, pSession);
        DestroyPort(pCmd);
    }
    if (pReply && pReply != pCmd) {
        UnmapSocket(pReply->nSocket, pSession);
        DestroyPort(pReply);
    }
    for (SessionTrack &t : pSession->aTracks)
        FreeTrackPorts(&t);
    free(pSession->pInBuf);
    free(pSession->pszCookie);
    if (pSession->pAuthState && ServerGetAuthOps()->pfnFreeState)
        ServerGetAuthOps()->pfnFreeState(pSession->pAuthState);
    if (pSession->pProgram && g_programOps.pfnRelease)
        g_programOps.pfnRelease(pSession, pSession->pProgram);
    pSession->pProgram = nullptr;
    OutQueueFree(&pSession->outq);
    free(pSession->pFileBuf);
    SessionLoginRelease(pSession->pLogin);
    delete pSession;
}

void DestroySession(RtspSession *pSession)
{
    if (!pSession)
        return;
    // A UDP session ends with its connection (players keep it open while
    // they play): the media stop, and the player is told so at once.
    if (!pSession->bGoodbye && pSession->nState == STATE_PLAYING && !(pSession->uFlags & SESSION_ANNOUNCE) &&
        !(pSession->uFlags & SESSION_INTERLEAVED) && g_programOps.pfnViewerEnding) {
        pSession->bGoodbye = 1;
        g_programOps.pfnViewerEnding(pSession);
    }
    StopProgramAssociatedSessions(pSession);
    ListRemove(&g_Server.sessions, reinterpret_cast<uintptr_t>(pSession), 1);
}

int ClosePort(RtspSession *pSession, RtspPort *pPort)
{
    UnmapSocket(pPort->nSocket, pSession);
    int bMine = pPort == pSession->pCmdPort || pPort == pSession->pReplyPort;
    int bEnd;
    if (pSession->uFlags & SESSION_INTERLEAVED)
        bEnd = !pSession->pReplyPort || pPort == pSession->pReplyPort;
    else
        bEnd = !bMine;
    // A tunnel lives on its GET connection: its end ends the session.
    if (pPort == pSession->pReplyPort && pSession->pCmdPort && pSession->pCmdPort != pPort &&
        (pSession->pCmdPort->uFlags & PORT_TUNNEL_POST))
        bEnd = 1;
    if (!bEnd) {
        // The last port ends the session with it, so that the session's end
        // is logged and its port freed with it.
        RtspPort *pOther = pSession->pCmdPort == pPort ? pSession->pReplyPort : pSession->pCmdPort;
        bEnd = !pOther || pOther == pPort;
    }
    if (bEnd) {
        if (!bMine)
            DestroyPort(pPort);
        DestroySession(pSession);
        return 1;
    }
    if (pSession->pCmdPort == pPort)
        pSession->pCmdPort = nullptr;
    if (pSession->pReplyPort == pPort)
        pSession->pReplyPort = nullptr;
    if (pSession->uInPort == pPort->uSerial) {
        // What the gone connection had sent is of no use to the other.
        pSession->uInPort = 0;
        pSession->nInLen = pSession->nScanned = pSession->nTunnelPending = 0;
        pSession->pInBuf[0] = '\0';
    }
    DestroyPort(pPort);
    return 0;
}

int SessionIsAuthenticated(const RtspSession *pSession)
{
    return pSession->bAuthed || (pSession->uFlags & (SESSION_ANNOUNCE | SESSION_SUBSCRIBER)) ? 1 : 0;
}

void SessionResetPlayback(RtspSession *pSession)
{
    // A pusher's TEARDOWN ends its program as its leaving does: no viewer
    // waits on a program that nobody feeds.
    StopProgramAssociatedSessions(pSession);
    if (pSession->pProgram) {
        Program *pProgram = pSession->pProgram;
        pSession->pProgram = nullptr;
        if (g_programOps.pfnRelease)
            g_programOps.pfnRelease(pSession, pProgram);
    }
    pSession->pViewer = nullptr;
    for (SessionTrack &t : pSession->aTracks) {
        FreeTrackPorts(&t);
        memset(&t, 0, sizeof t);
    }
    pSession->nTracks = 0;
    pSession->nSetupTracks = 0;
    pSession->uMediaMask = 0;
    pSession->uLastReport = 0;
    pSession->nBlocked = 0;
    pSession->uFlags &= ~(uint32_t)(SESSION_INTERLEAVED | SESSION_SUBSCRIBER);
    OutQueuePurgeMedia(&pSession->outq);
    free(pSession->pFileBuf);
    pSession->pFileBuf = nullptr;
    pSession->nState = STATE_INIT;
    pSession->bGoodbye = 0;
    // The identifier given out ends with the playback: a request that still
    // names it is answered 454.
    pSession->uId = NewSessionId();
}
