#include "server/sessionaccept.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "server/serverstate.h"
#include "server/sessioninput.h"
#include "server/sessiontable.h"
#include "sys/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Socket buffers of every connection: room for bursts of a key frame.
const int SEND_BUF_SIZE = 163840;
const int RECV_BUF_SIZE = 131072;
const unsigned int FIRST_IDLE_CHECK_MS = 5000;
// Connections from this host beyond the connection limit, when no session can
// make room: this host's pusher must never be locked out.
const int LOCAL_SPARE_SESSIONS = 8;

// Connections handed over by other threads, not yet taken up by the scheduler.
struct Handover {
    int nSocket;
    uint32_t uPortFlags;
    int bRemote;               // remote holds the client behind the relay
    struct sockaddr_in remote;
    SessionLogin *pLogin;      // the session's reference, or null
    size_t nCount;
    unsigned char aData[1];
};
std::mutex g_handoverMutex;
std::vector<Handover *> g_handovers;

int SessionCount() { return ListCount(&g_Server.sessions); }

void SetConnectionOptions(int nSocket)
{
    int nSend = SEND_BUF_SIZE, nRecv = RECV_BUF_SIZE, nOne = 1;
    struct linger lg;
    lg.l_onoff = 1; // closing resets the connection
    lg.l_linger = 0;
    setsockopt(nSocket, SOL_SOCKET, SO_SNDBUF, &nSend, sizeof nSend);
    setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nRecv, sizeof nRecv);
    setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Replies and interleaved packets are written whole: no Nagle delay.
    setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

// A TCP port whose peer is this host itself (127.0.0.1), not reached through
// a relay.
int IsLoopbackPort(const RtspPort *pPort)
{
    return pPort && pPort->nKind == PORT_TCP && !(pPort->uFlags & (PORT_EXTERNAL | PORT_TUNNEL_POST)) &&
           pPort->remote.sin_family == AF_INET && pPort->remote.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Sessions counted against ConnectLimit: all but this host's push sessions.
int CountedSessions()
{
    int n = 0;
    for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u; u = ListNext(&g_Server.sessions, u, 0)) {
        const RtspSession *p = reinterpret_cast<const RtspSession *>(u);
        if (!((p->uFlags & SESSION_ANNOUNCE) && IsLoopbackPort(p->pCmdPort)))
            ++n;
    }
    return n;
}

// Makes room for a new connection when the limit is reached: the oldest
// session that has not authenticated goes (the list keeps creation order).
// 1 when the new connection may come in.
int AdmitConnection(int nSocket, uint32_t uPortFlags)
{
    // At most ConnectLimit + 1 counted sessions, as before any of this.
    if (CountedSessions() <= g_Server.nConnectLimit)
        return 1;
    for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u; u = ListNext(&g_Server.sessions, u, 0)) {
        RtspSession *p = reinterpret_cast<RtspSession *>(u);
        if (SessionIsAuthenticated(p))
            continue;
        RtspPort *pPort = p->pCmdPort ? p->pCmdPort : p->pReplyPort;
        LogPrintf("Exceed the connect-limit! Drop the oldest unauthenticated client(fd=0x%x) from %s.\r\n",
                  pPort ? pPort->nSocket : -1, pPort ? pPort->szRemote : "");
        DestroySession(p);
        return 1;
    }
    struct sockaddr_in remote;
    int bLocal = !(uPortFlags & PORT_EXTERNAL) && SockGetPeerAddr(nSocket, &remote) == 0 &&
                 remote.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    // Whoever it is, it has not authenticated: the next newcomer pushes it out.
    if (bLocal && SessionCount() <= g_Server.nConnectLimit + LOCAL_SPARE_SESSIONS)
        return 1;
    LogPrintf("Exceed the connect-limit! Refuse to accept new client to connect.\r\n");
    return 0;
}

// A new session for an accepted or handed-over socket (already configured).
// Returns the session, or null with the socket closed.
RtspSession *TakeConnection(int nSocket, uint32_t uPortFlags, const struct sockaddr_in *pRemote)
{
    if (!AdmitConnection(nSocket, uPortFlags)) {
        close(nSocket);
        return nullptr;
    }
    RtspPort *pPort = CreateTcpPort(nSocket);
    if (!pPort)
        return nullptr;
    pPort->uFlags |= uPortFlags & PORT_EXTERNAL;
    if (pRemote) {
        pPort->remote = *pRemote;
        SockAddrText(pRemote, pPort->szRemote, sizeof pPort->szRemote);
    }
    RtspSession *pSession = CreateSession(pPort);
    if (!pSession) {
        DestroyPort(pPort);
        return nullptr;
    }
    LogPrintf("Create session(fd=0x%x) from %s\r\n", nSocket, pPort->szRemote);
    WriteEventLog("Create session(fd=0x%x) from %s", nSocket, pPort->szRemote);
    return pSession;
}

unsigned int FirstIdleCheckMs()
{
    unsigned int nLimit = (unsigned int)g_Server.nIdleTimeout * 1000u;
    return nLimit < FIRST_IDLE_CHECK_MS ? nLimit : FIRST_IDLE_CHECK_MS;
}

int OnHandoverTask(Task *pTask, int, unsigned int, unsigned int)
{
    Handover *pHand = reinterpret_cast<Handover *>(pTask->uData);
    {
        std::lock_guard<std::mutex> lock(g_handoverMutex);
        auto it = std::find(g_handovers.begin(), g_handovers.end(), pHand);
        if (it == g_handovers.end())
            return -1;
        g_handovers.erase(it);
    }
    int nSocket = pHand->nSocket;
    SockSetNonblocking(nSocket, 1);
    SetConnectionOptions(nSocket);
    RtspSession *pSession = TakeConnection(nSocket, pHand->uPortFlags, pHand->bRemote ? &pHand->remote : nullptr);
    if (!pSession)
        SessionLoginRelease(pHand->pLogin);
    if (pSession) {
        pSession->pLogin = pHand->pLogin;
        size_t n = pHand->nCount;
        if (n > pSession->nInSize - 1)
            n = pSession->nInSize - 1;
        // The first-bytes check does not apply (input came with it); the
        // idle limit of sessions without a program does.
        ScheduleIdleCheck(pSession, (unsigned int)g_Server.nIdleTimeout * 1000u);
        if (n > 0) {
            memcpy(pSession->pInBuf, pHand->aData, n);
            pSession->nInLen = (uint32_t)n;
            pSession->pInBuf[n] = '\0';
            pSession->nRecvBytes += (uint32_t)n;
            pSession->nLastInput = getElapsedTime();
            RtspPort *pPort = pSession->pCmdPort;
            HandleInput(pSession, pPort);
        }
    }
    free(pHand);
    return -1;
}

} // namespace

void SessionAcceptConnections(int nListen)
{
    for (;;) {
        struct sockaddr_in addr;
        socklen_t nLen = sizeof addr;
        int nSocket = accept4(nListen, reinterpret_cast<struct sockaddr *>(&addr), &nLen,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nSocket < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LogPrintf("accept(socket=0x%x) err=%d.\r\n", nListen, errno);
            return;
        }
        SetConnectionOptions(nSocket);
        RtspSession *pSession = TakeConnection(nSocket, 0, nullptr);
        if (pSession)
            ScheduleIdleCheck(pSession, FirstIdleCheckMs());
    }
}

int RtspSessionCreate(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags)
{
    return RtspSessionCreateFrom(nSocket, pFirst, nCount, uPortFlags, nullptr);
}

int RtspSessionCreateFrom(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags,
                          const struct sockaddr_in *pRemote)
{
    return RtspSessionCreateWatched(nSocket, pFirst, nCount, uPortFlags, pRemote, nullptr);
}

int RtspSessionCreateWatched(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags,
                             const struct sockaddr_in *pRemote, SessionLogin *pLogin)
{
    if (nSocket < 0 || !g_Server.bScheduler)
        return 0;
    size_t nMax = SessionClampBufSize(g_Server.nSessionBufSize) - 1;
    if (!pFirst)
        nCount = 0;
    if (nCount > nMax)
        nCount = nMax;
    Handover *pHand = static_cast<Handover *>(malloc(sizeof(Handover) + nCount));
    if (!pHand)
        return 0;
    pHand->nSocket = nSocket;
    pHand->uPortFlags = uPortFlags;
    pHand->bRemote = pRemote ? 1 : 0;
    if (pRemote)
        pHand->remote = *pRemote;
    pHand->nCount = nCount;
    if (nCount)
        memcpy(pHand->aData, pFirst, nCount);
    pHand->pLogin = pLogin;
    if (pLogin)
        SessionLoginRetain(pLogin);
    {
        std::lock_guard<std::mutex> lock(g_handoverMutex);
        g_handovers.push_back(pHand);
    }
    TaskSchedule(&g_Server.scheduler, OnHandoverTask, 0, reinterpret_cast<uintptr_t>(pHand), 0);
    return 1;
}

void SessionDropHandovers(void)
{
    std::lock_guard<std::mutex> lock(g_handoverMutex);
    for (Handover *pHand : g_handovers) {
        close(pHand->nSocket);
        SessionLoginRelease(pHand->pLogin);
        free(pHand);
    }
    g_handovers.clear();
}
