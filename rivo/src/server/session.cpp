#include "server/session.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "net/hexdigit.h"
#include "rtp/rtcp.h"
#include "server/loginguard.h"
#include "server/rtspmethods.h"
#include "server/server.h"
#include "server/sessionsend.h"
#include "sys/process.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

static_assert(sizeof(uintptr_t) >= 8, "event tasks pack kind and generation in one word");

struct SessionLogin {
    std::atomic<int> nRefs{1};
    std::atomic<int> bDone{0};
};

namespace {

// Socket buffers of every connection: room for bursts of a key frame.
const int SEND_BUF_SIZE = 163840;
const int RECV_BUF_SIZE = 131072;
const unsigned int FIRST_IDLE_CHECK_MS = 5000;
// A request head (and its body) must be complete this long after its first
// byte, or the connection ends (a client feeding a byte a second holds a slot).
const unsigned int REQUEST_COMPLETE_MS = 5000;
// Connections from this host beyond the connection limit, when no session can
// make room: this host's pusher must never be locked out.
const int LOCAL_SPARE_SESSIONS = 8;
const unsigned int DELAY_CLOSE_MS = 2000;
const unsigned int DELAY_SEND_MS = 200;
// Longest Require value echoed in the Unsupported line of a 551 answer.
const int REQUIRE_ECHO_MAX = 512;
// Viewers with more queued blocks than this are written between pusher reads.
const uint32_t READ_FLUSH_MIN_ITEMS = 5;

SessionProgramOps g_programOps;
SessionEndHooks g_endHooks;
SessionTunnelDecoder g_pfnTunnelDecoder;
uint64_t g_uNextPortSerial = 1; // scheduler thread only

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

uint32_t ClampBufSize(int n)
{
    if (n < SESSION_BUF_MIN)
        return SESSION_BUF_MIN;
    if (n > SESSION_BUF_MAX)
        return SESSION_BUF_MAX;
    return (uint32_t)n;
}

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

// --- timers ---------------------------------------------------------------

// The port a timer was scheduled for, or null when it is gone or its socket
// number now belongs to another port.
RtspPort *TimerPort(Task *pTask)
{
    RtspPort *pPort = FindPort((int)pTask->uData);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return nullptr;
    return pPort;
}

// ms a session may still stay idle (0: its time is up), or -1 when no limit
// applies in its state; *ppszWhy says which limit.
int IdleRemaining(const RtspSession *pSession, unsigned int uNow, const char **ppszWhy)
{
    int nLimit = g_Server.nIdleTimeout * 1000;
    unsigned int uSince;
    if (!pSession->pProgram) {
        if (SessionIsAuthenticated(pSession)) {
            *ppszWhy = "no request";
            uSince = pSession->uLastRequest;
        } else {
            // Whatever it sends: keep-alives alone must not hold a slot.
            *ppszWhy = "not authenticated, no program";
            uSince = pSession->uCreatedTick;
        }
    } else if (pSession->uFlags & SESSION_SUBSCRIBER) {
        return -1;
    } else if (pSession->nState == STATE_PLAYING) {
        if (pSession->uFlags & SESSION_INTERLEAVED)
            return -1; // it reads; a dead connection ends through sending
        *ppszWhy = "UDP viewer without request or receiver report";
        uSince = pSession->uLastRequest;
        if (pSession->uLastReport && (int)(pSession->uLastReport - uSince) > 0)
            uSince = pSession->uLastReport;
    } else {
        *ppszWhy = "not playing, no request";
        uSince = pSession->uLastRequest;
    }
    int nIdle = (int)(uNow - uSince);
    return nIdle >= nLimit ? 0 : nLimit - nIdle;
}

int CheckIdleConnection(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(nSocket) : nullptr;
    if (!pSession) {
        LogPrintf("Idle Connection Client(stocket=0x%x) is broken!\r\n", nSocket);
        return -1;
    }
    if (pSession->nRecvBytes == 0) {
        if (OnRead(nSocket) < 0) {
            LogPrintf("Idle Connection Client(socket=0x%x) is broken!\r\n", nSocket);
            return -1;
        }
        // The read may have ended the session.
        pPort = TimerPort(pTask);
        pSession = pPort ? FindSession(nSocket) : nullptr;
        if (!pSession)
            return -1;
        if (pSession->nRecvBytes == 0) {
            LogPrintf("Force Close Idle Connection on stocket 0x%x\r\n", nSocket);
            ClosePort(pSession, pPort);
            return -1;
        }
    }
    if (pSession->uFlags & SESSION_ANNOUNCE)
        return -1; // the pusher's liveness check takes over
    if (pSession->bHeld)
        return LOGINDAMP_POLL_MS; // a login waiting for its turn: the hold bounds it, and it is answered
    int nLimit = g_Server.nIdleTimeout * 1000;
    const char *pszWhy = nullptr;
    int nLeft = IdleRemaining(pSession, getTickCount(), &pszWhy);
    if (nLeft == 0 && pSession->nState == STATE_PLAYING && !(pSession->uFlags & SESSION_INTERLEAVED)) {
        // The reports that came since they were last read count too.
        SessionReadReports(pSession);
        nLeft = IdleRemaining(pSession, getTickCount(), &pszWhy);
    }
    if (nLeft < 0)
        return nLimit; // no limit in this state; looked at again later
    if (nLeft == 0) {
        LogPrintf("Force Close Idle Session(socket=0x%x): %s for %d s\r\n", nSocket, pszWhy,
                  g_Server.nIdleTimeout);
        ClosePort(pSession, pPort);
        return -1;
    }
    return nLeft;
}

int OnSessionDelayCloseTimer(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    LogPrintf("OnSessionDelayCloseTimer()\r\n");
    DestroySession(pSession);
    return -1;
}

int OnSessionDelaySendTimer(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    LogPrintf("OnSessionDelaySendTimer(stocket=0x%x)\r\n", pPort->nSocket);
    pSession->bDelaySend = 0;
    if (!SendDataEx(pSession, pPort, 0)) {
        ClosePort(pSession, pPort);
        return -1;
    }
    if (pSession->nState != STATE_PLAYING && pSession->outq.nItems) {
        pSession->bDelaySend = 1;
        return (int)DELAY_SEND_MS;
    }
    return -1;
}

Task *ScheduleForPort(TaskProc pfnProc, RtspPort *pPort, unsigned int nDelayMs)
{
    return TaskSchedule(&g_Server.scheduler, pfnProc, nDelayMs, (uintptr_t)pPort->nSocket,
                        (uintptr_t)pPort->uSerial);
}

// --- ports ------------------------------------------------------------------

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

void AcceptConnections(int nListen)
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

// --- interleaved frames ---------------------------------------------------

int HandleFrame(RtspSession *pSession, const unsigned char *pFrame, uint32_t nLen)
{
    int nChannel = pFrame[1];
    if (nChannel >= 8)
        return 1;
    if (nChannel & 1) {
        if (!(pSession->uFlags & SESSION_RTCP))
            return 1;
        // RTCP is logged for diagnosis, at most once a second per session.
        unsigned int uNow = getTickCount();
        if (pSession->uRtcpLogTick && (int)(uNow - pSession->uRtcpLogTick) < 1000)
            return 1;
        pSession->uRtcpLogTick = uNow ? uNow : 1;
        int nTrack = (nChannel - 1) / 2;
        uint32_t uRate = 0;
        if (pSession->pProgram && g_programOps.pfnClockRate)
            uRate = g_programOps.pfnClockRate(pSession->pProgram, nTrack);
        LogPrintf("Receive RTCP packet on track %d, %d bytes.\n", nTrack, (int)(nLen - 4));
        // Console output like the line above: a daemon formats nothing.
        if (!LogIsDaemon())
            RtcpDump(pFrame + 4, (int)(nLen - 4), (int)uRate);
        return 1;
    }
    // The RTP header (12 bytes) must be there before anything reads it.
    if (nLen < 4 + 12)
        return 1;
    if ((pSession->uFlags & SESSION_ANNOUNCE) && pSession->pProgram && g_programOps.pfnPushFrame) {
        pSession->bAwaitMedia = 0; // media again after a WAKE
        return g_programOps.pfnPushFrame(pSession, pFrame, nLen);
    }
    return 1;
}

// Runs the handler of the request parsed on the port. 1 the session lives
// on, 0 it was ended here.
int RunHandler(RtspSession *pSession, RtspPort *pPort)
{
    RtspMessage *pMsg = &pPort->msg;
    const char *pszMethod = StrText(&pMsg->strMethod);
    RtspHandler pfnHandler = RtspGetMethodHandler(pszMethod);
    int nResult;
    if (pfnHandler)
        nResult = pfnHandler(pSession, pPort, pMsg);
    else
        nResult = HandleUnknown(pSession, pPort, pMsg);
    RtspMessageReset(pMsg);
    if (nResult && pSession->pLogin && SessionIsAuthenticated(pSession))
        pSession->pLogin->bDone.store(1, std::memory_order_release);
    if (!nResult) {
        pSession->bCloseGently = 1; // the answer goes out before the close
        DestroySession(pSession);
        return 0;
    }
    return 1;
}

enum {
    DISPATCH_ENDED = 0,
    DISPATCH_DONE = 1,
    DISPATCH_HELD = 2 // a login attempt waits for its turn (OnLoginHoldTimer)
};

// A request whose credentials the server checks: every UserAuth token, and
// an Authorization header before the session proved itself or on a request
// that logs in again (a viewer's later requests carry their header along,
// unchecked).
int IsLoginAttempt(const RtspSession *pSession, const RtspMessage *pMsg)
{
    if (GetHeaderValue(pMsg, "UserAuth"))
        return 1;
    if (!GetHeaderValue(pMsg, "Authorization"))
        return 0;
    const char *pszMethod = StrText(&pMsg->strMethod);
    return !SessionIsAuthenticated(pSession) || strcasecmp(pszMethod, "DESCRIBE") == 0 ||
           strcasecmp(pszMethod, "QUICKPLAY") == 0;
}

// The handler of a login attempt that got its turn: what it refuses counts
// against the address, anything else passes. 1 the session lives on.
int RunLoginHandler(RtspSession *pSession, RtspPort *pPort)
{
    // The session may end in the handler: the turn goes on a copy.
    LoginDampTurn turn = pSession->loginTurn;
    LoginGuardEnter(&turn);
    const int bLives = RunHandler(pSession, pPort);
    LoginGuardLeave();
    return bLives;
}

// Refuses a login attempt that got no turn within the hold, unchecked: the
// session ends with the answer.
void RefuseUnchecked(RtspSession *pSession, RtspPort *pPort)
{
    static const char s_sz503[] = "RTSP/1.0 503 Service Unavailable";
    char szRetry[32];
    snprintf(szRetry, sizeof szRetry, "Retry-After: %d\r\n", LOGINDAMP_DELAY_MAX_MS / 1000);
    SessionReply(pSession, pPort, s_sz503, REPLY_NO_SERVER, szRetry, nullptr);
    RtspMessageReset(&pPort->msg);
    pSession->bCloseGently = 1;
    DestroySession(pSession);
}

int OnLoginHoldTimer(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession || !pSession->bHeld)
        return -1;
    const int r = LoginGuardAsk(&pSession->loginTurn, StrText(&pPort->msg.strMethod));
    if (r > 0)
        return r; // again, keeping its place
    pSession->bHeld = 0;
    if (r == LOGINDAMP_REFUSE) {
        RefuseUnchecked(pSession, pPort);
        return -1;
    }
    if (RunLoginHandler(pSession, pPort))
        HandleInput(pSession, pPort); // what came meanwhile
    return -1;
}

// A request that requires options (Require) is answered 551 with them all
// in Unsupported: the server implements no option. 1 when it was answered so
// (the session stays), -1 when the answer could not be sent, 0 otherwise.
int RefuseRequiredOptions(RtspSession *pSession, RtspPort *pPort, const RtspMessage *pMsg)
{
    const char *pszRequire = GetHeaderValue(pMsg, "Require");
    if (!pszRequire || strcmp(StrText(&pMsg->strProtocol), "RTSP") != 0)
        return 0;
    int n = (int)strlen(pszRequire);
    while (n > 0 && (pszRequire[n - 1] == ' ' || pszRequire[n - 1] == '\t'))
        n--;
    if (n > REQUIRE_ECHO_MAX)
        n = REQUIRE_ECHO_MAX;
    char szLine[REQUIRE_ECHO_MAX + 32];
    snprintf(szLine, sizeof szLine, "Unsupported: %.*s\r\n", n, pszRequire);
    LogPrintf("%s(socket=0x%x): option not supported (Require: %.*s).\r\n", StrText(&pMsg->strMethod),
              pPort->nSocket, n, pszRequire);
    return SessionReply(pSession, pPort, RTSP_551, REPLY_LONG, szLine, nullptr) ? 1 : -1;
}

// The identifier a Session header names: its first token ("0x1a2b3c4d" of
// "0x1a2b3c4d;timeout=60"), hexadecimal as the server writes it. 1 with *puId,
// 0 when the value is no identifier the server could have given.
int ParseSessionId(const char *pszValue, uint32_t *puId)
{
    const char *p = pszValue;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint64_t u = 0;
    int nDigits = 0;
    for (; isxdigit((unsigned char)*p); ++p) {
        if (++nDigits > 8)
            return 0;
        u = u << 4 | (uint64_t)HexDigitValue(*p);
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    if (!nDigits || (*p && *p != ';') || u == 0)
        return 0;
    *puId = (uint32_t)u;
    return 1;
}

// SECURITY: a request that names a session must name this connection's own,
// given out by its SETUP; another client's, one that TEARDOWN ended or an
// unknown one is answered 454 and changes nothing. 1 when it was answered so
// (the session stays), -1 when the answer could not be sent, 0 otherwise.
int RefuseForeignSession(RtspSession *pSession, RtspPort *pPort, const RtspMessage *pMsg)
{
    const char *pszValue = GetHeaderValue(pMsg, "Session");
    if (!pszValue || strcmp(StrText(&pMsg->strProtocol), "RTSP") != 0)
        return 0;
    uint32_t uId = 0;
    if (pSession->nSetupTracks > 0 && ParseSessionId(pszValue, &uId) && uId == pSession->uId)
        return 0;
    // The value is a capability of its owner: it is not logged.
    LogPrintf("%s(socket=0x%x) from %s: not this connection's session, 454.\r\n", StrText(&pMsg->strMethod),
              pPort->nSocket, pPort->szRemote);
    return SessionReply(pSession, pPort, RTSP_454, REPLY_LONG | REPLY_DATE, nullptr, nullptr) ? 1 : -1;
}

// Applies the CSeq rules and the login delay, then runs the handler of the
// request parsed on the port. DISPATCH_*.
int DispatchRequest(RtspSession *pSession, RtspPort *pPort)
{
    int bFirst = pSession->nRequests++ == 0;
    RtspMessage *pMsg = &pPort->msg;
    uint32_t uCSeq = 0;
    if (GetHeaderNumber(pMsg, "CSeq", UINT32_MAX, &uCSeq)) {
        // Every request is answered with its own CSeq, also one lower than
        // an earlier one (a client may restart its count).
        pSession->uReqSeq = uCSeq;
        pSession->uReplySeq = uCSeq;
    } else if (!bFirst || pSession->nState != STATE_INIT) {
        static const char s_szNoCSeq[] = RTSP_400_NO_CSEQ "\r\n" RTSP_SERVER_LINE "\r\n";
        SendReply(pSession, pPort, s_szNoCSeq, sizeof s_szNoCSeq - 1);
        LogPrintf("no CSeq!!!\r\n");
        RtspMessageReset(pMsg);
        pSession->bCloseGently = 1;
        DestroySession(pSession);
        return DISPATCH_ENDED;
    }
    unsigned int uNow = getTickCount();
    pSession->uLastRequest = uNow;
    int nRefused = RefuseRequiredOptions(pSession, pPort, pMsg);
    if (!nRefused)
        nRefused = RefuseForeignSession(pSession, pPort, pMsg);
    if (nRefused) {
        RtspMessageReset(pMsg);
        if (nRefused > 0)
            return DISPATCH_DONE;
        DestroySession(pSession);
        return DISPATCH_ENDED;
    }
    // SECURITY: credentials wait for the login turn of their address, on a
    // timer (loginguard: the rule of every face of the device). No address
    // is exempt: on a PC 127.0.0.1 is every local program; a pusher that
    // announced proved itself already.
    if (IsLoginAttempt(pSession, pMsg) && !(pSession->uFlags & SESSION_ANNOUNCE)) {
        LoginGuardBegin(&pSession->loginTurn, &pPort->remote);
        const int r = LoginGuardAsk(&pSession->loginTurn, StrText(&pMsg->strMethod));
        if (r == LOGINDAMP_REFUSE) {
            RefuseUnchecked(pSession, pPort);
            return DISPATCH_ENDED;
        }
        if (r > 0) {
            pSession->bHeld = 1;
            ScheduleForPort(OnLoginHoldTimer, pPort, (unsigned int)r);
            return DISPATCH_HELD;
        }
        return RunLoginHandler(pSession, pPort) ? DISPATCH_DONE : DISPATCH_ENDED;
    }
    return RunHandler(pSession, pPort) ? DISPATCH_DONE : DISPATCH_ENDED;
}

void EndOnInput(RtspSession *pSession, RtspPort *pPort, const char *pszWhy)
{
    LogPrintf("HandleInput(socket=0x%x): %s, the session is ended.\r\n", pPort->nSocket, pszWhy);
    RtspMessageReset(&pPort->msg);
    DestroySession(pSession);
}

// Input that is no request the server can take: answered with pszStatus
// (with the CSeq when one could be read), then the session ends.
void RefuseInput(RtspSession *pSession, RtspPort *pPort, const char *pszStatus, const char *pszWhy)
{
    const RtspMessage *pMsg = &pPort->msg;
    char szReply[160];
    size_t n = RtspFormatReply(szReply, sizeof szReply, pszStatus, pMsg->bErrorCSeq ? 0 : REPLY_NO_CSEQ,
                               pMsg->uErrorCSeq, nullptr, 0, nullptr, nullptr);
    if (n)
        SendReply(pSession, pPort, szReply, n);
    pSession->bCloseGently = 1;
    EndOnInput(pSession, pPort, pszWhy);
}

int RequestCompleteLimitMs()
{
    unsigned int nLimit = (unsigned int)g_Server.nIdleTimeout * 1000u;
    return (int)(nLimit < REQUEST_COMPLETE_MS ? nLimit : REQUEST_COMPLETE_MS);
}

int CheckRequestComplete(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    if (!pSession->uHeadStart) {
        pSession->bHeadTimer = 0;
        return -1;
    }
    int nLimit = RequestCompleteLimitMs();
    int nTaken = (int)(getTickCount() - pSession->uHeadStart);
    if (nTaken >= nLimit) {
        LogPrintf("HandleInput(socket=0x%x) from %s: request not complete within %d ms.\r\n", pPort->nSocket,
                  pPort->szRemote, nLimit);
        EndOnInput(pSession, pPort, "request incomplete");
        return -1;
    }
    return nLimit - nTaken;
}

// After a walk over the input: a request left incomplete starts (or keeps)
// its clock; anything else stops it.
void WatchIncompleteRequest(RtspSession *pSession, RtspPort *pPort)
{
    int bIncomplete = !(pPort->uFlags & PORT_TUNNEL_POST) &&
                      (pPort->msg.bComplete || (pSession->nInLen > 0 && pSession->pInBuf[0] != '$'));
    if (!bIncomplete) {
        pSession->uHeadStart = 0;
        return;
    }
    if (pSession->uHeadStart)
        return;
    pSession->uHeadStart = getTickCount() | 1;
    if (!pSession->bHeadTimer) {
        pSession->bHeadTimer = 1;
        ScheduleForPort(CheckRequestComplete, pPort, (unsigned int)RequestCompleteLimitMs());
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

void SessionSetTunnelDecoder(SessionTunnelDecoder pfnDecoder) { g_pfnTunnelDecoder = pfnDecoder; }

// --- lookups, creation, ending --------------------------------------------------

RtspPort *FindPort(int nSocket)
{
    return reinterpret_cast<RtspPort *>(AvlGet(&g_Server.portMap, (uintptr_t)(intptr_t)nSocket));
}

RtspSession *FindSession(int nSocket)
{
    return reinterpret_cast<RtspSession *>(AvlGet(&g_Server.sessionMap, (uintptr_t)(intptr_t)nSocket));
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
        pSession->nInSize = ClampBufSize(g_Server.nSessionBufSize);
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

namespace {

void UnmapSocket(int nSocket, RtspSession *pSession)
{
    uintptr_t uKey = (uintptr_t)(intptr_t)nSocket;
    if (AvlGet(&g_Server.sessionMap, uKey) == reinterpret_cast<uintptr_t>(pSession))
        AvlRemove(&g_Server.sessionMap, uKey, 1);
}

} // namespace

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
    for (SessionTrack &t : pSession->aTracks) {
        if (t.nPairPort) {
            PortMgrFree(&g_Server.portMgr, t.nPairPort);
            LogPrintf("FreePairPort(%d-%d)\r\n", t.nPairPort, t.nPairPort + 1);
        }
        DestroyPort(t.pRtpPort);
        DestroyPort(t.pRtcpPort);
    }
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

namespace {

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

int SessionSelectInput(RtspSession *pSession, RtspPort *pPort)
{
    if (pSession->uInPort == pPort->uSerial)
        return 1;
    RtspPort *pOwner = nullptr;
    for (RtspPort *p : {pSession->pCmdPort, pSession->pReplyPort})
        if (p && p != pPort && p->uSerial == pSession->uInPort)
            pOwner = p;
    if (!pOwner) {
        // Nobody's yet (or its connection is gone): this port's own.
        if (pPort->pParkedIn) {
            memcpy(pSession->pInBuf, pPort->pParkedIn, pPort->nParkedLen + 1);
            pSession->nInLen = pPort->nParkedLen;
            pSession->nScanned = pPort->nParkedScanned;
            pSession->nTunnelPending = pPort->nParkedPending;
            free(pPort->pParkedIn);
            pPort->pParkedIn = nullptr;
        } else if (pSession->uInPort) {
            pSession->nInLen = pSession->nScanned = pSession->nTunnelPending = 0;
            pSession->pInBuf[0] = '\0';
        }
        pSession->uInPort = pPort->uSerial;
        return 1;
    }
    char *pIn = pPort->pParkedIn;
    if (!pIn) {
        pIn = static_cast<char *>(malloc(pSession->nInSize));
        if (!pIn)
            return 0;
        pIn[0] = '\0';
        pPort->nParkedLen = pPort->nParkedScanned = pPort->nParkedPending = 0;
    }
    pOwner->pParkedIn = pSession->pInBuf;
    pOwner->nParkedLen = pSession->nInLen;
    pOwner->nParkedScanned = pSession->nScanned;
    pOwner->nParkedPending = pSession->nTunnelPending;
    pSession->pInBuf = pIn;
    pSession->nInLen = pPort->nParkedLen;
    pSession->nScanned = pPort->nParkedScanned;
    pSession->nTunnelPending = pPort->nParkedPending;
    pPort->pParkedIn = nullptr;
    pSession->uInPort = pPort->uSerial;
    return 1;
}

// --- input --------------------------------------------------------------------

namespace {

// Drains a viewer's RTCP port: a report from the viewer's address keeps its
// session alive (a UDP viewer sends nothing else while it plays).
// Reports queued on a track's RTCP socket, read until none is left (at most
// a receive buffer's worth). The kernel stamps each datagram as it arrives,
// so the newest report from the viewer's address dates the session's
// liveness, however long it waited.
void ReadReceiverReports(RtspPort *pPort)
{
    unsigned char aBuf[1500];
    union {
        char aBuf[CMSG_SPACE(sizeof(struct timeval))];
        struct cmsghdr align;
    } ctl;
    struct timeval newest = {0, 0};
    for (int i = 0; i < 1024; ++i) {
        struct sockaddr_in from;
        struct iovec iov = {aBuf, sizeof aBuf};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl.aBuf;
        msg.msg_controllen = sizeof ctl.aBuf;
        ssize_t n = recvmsg(pPort->nSocket, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // RTCP version 2, a packet type of 200..204 (SR, RR, SDES, BYE, APP).
        if (n < 8 || msg.msg_namelen < sizeof from || from.sin_addr.s_addr != pPort->remote.sin_addr.s_addr ||
            (aBuf[0] & 0xC0) != 0x80 || aBuf[1] < 200 || aBuf[1] > 204)
            continue;
        struct timeval at = {0, 0};
        struct cmsghdr *pCm = CMSG_FIRSTHDR(&msg);
        if (pCm && pCm->cmsg_level == SOL_SOCKET && pCm->cmsg_type == SCM_TIMESTAMP)
            memcpy(&at, CMSG_DATA(pCm), sizeof at);
        else
            gettimeofday(&at, nullptr); // unstamped: taken as arriving now
        if (at.tv_sec > newest.tv_sec || (at.tv_sec == newest.tv_sec && at.tv_usec > newest.tv_usec))
            newest = at;
    }
    if (!newest.tv_sec)
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    int64_t nAgeMs = ((int64_t)now.tv_sec - newest.tv_sec) * 1000 + ((int64_t)now.tv_usec - newest.tv_usec) / 1000;
    // A clock set back makes a report look newer than now: it came now.
    if (nAgeMs < 0)
        nAgeMs = 0;
    if (nAgeMs > 0x3fffffff)
        nAgeMs = 0x3fffffff;
    unsigned int uAt = (getTickCount() - (unsigned int)nAgeMs) | 1;
    RtspSession *pSession = pPort->pOwner;
    if (!pSession->uLastReport || (int)(uAt - pSession->uLastReport) > 0)
        pSession->uLastReport = uAt;
}

} // namespace

int OnRead(int nSocket)
{
    RtspPort *pPort = FindPort(nSocket);
    RtspSession *pSession = FindSession(nSocket);
    if (pPort && pPort->nKind == PORT_UDP) {
        // Only the RTCP ports of viewers are read, for their receiver reports.
        if (pPort->pOwner)
            ReadReceiverReports(pPort);
        return 0;
    }
    if (!pPort || !pSession) {
        LogPrintf("OnRead() failed and CloseSock(fd=0x%x).\r\n", nSocket);
        // Only what is ours is closed: an unknown descriptor may belong to
        // something else by now.
        if (pPort)
            DestroyPort(pPort);
        else if (pSession)
            DestroySession(pSession);
        return -1;
    }
    uint64_t uSerial = pPort->uSerial;
    for (;;) {
        if (!SessionSelectInput(pSession, pPort)) {
            EndOnInput(pSession, pPort, "no memory for the input");
            return -1;
        }
        uint32_t nFree = pSession->nInSize - 1 - pSession->nInLen;
        if (nFree == 0) {
            EndOnInput(pSession, pPort, "input buffer full");
            return -1;
        }
        ssize_t n = recv(nSocket, pSession->pInBuf + pSession->nInLen, nFree, 0);
        if (n > 0) {
            pSession->nLastInput = getElapsedTime();
            pSession->nRecvBytes += (uint32_t)n;
            pSession->nInLen += (uint32_t)n;
            pSession->pInBuf[pSession->nInLen] = '\0';
            if (!HandleInput(pSession, pPort)) {
                // The connection may live on in another session (a tunnel
                // half that was bound); then keep reading for that one.
                pPort = FindPort(nSocket);
                pSession = pPort && pPort->uSerial == uSerial ? FindSession(nSocket) : nullptr;
                if (!pSession)
                    return 0;
                continue;
            }
            // Carry queued media out to the viewers between larger batches
            // (a frame's end flushes them anyway): one batched write each.
            if ((pSession->uFlags & SESSION_ANNOUNCE) && pSession->nState == STATE_PLAYING &&
                (++pSession->nReadCount & 1) && pSession->pProgram && g_programOps.pfnFlushViewers)
                g_programOps.pfnFlushViewers(pSession->pProgram, READ_FLUSH_MIN_ITEMS);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int nQuiet = getElapsedTime() - pSession->nLastInput;
            if (nQuiet > g_Server.nLiveTime && nQuiet <= 999) {
                LogPrintf("OnRead(fd=0x%x) TimeOut! The network will be closed.\r\n", nSocket);
                ClosePort(pSession, pPort);
                return -1;
            }
            return 0;
        }
        if (n == 0)
            LogPrintf("Client(socket=0x%x) close.\r\n", nSocket);
        LogPrintf("recv(socket=0x%x)  err=%d.\r\n", nSocket, n == 0 ? 0 : errno);
        ClosePort(pSession, pPort);
        return -1;
    }
}

int HandleInput(RtspSession *pSession, RtspPort *pPort)
{
    if (pSession->bHeld)
        return 1; // taken up once the held request was answered
    if (!SessionSelectInput(pSession, pPort)) {
        EndOnInput(pSession, pPort, "no memory for the input");
        return 0;
    }
    uint32_t nEnd = pSession->nInLen;
    if (pPort->uFlags & PORT_TUNNEL_POST) {
        long nDecoded = g_pfnTunnelDecoder ? g_pfnTunnelDecoder(pSession, pPort) : -1;
        if (nDecoded < 0 || (uint64_t)nDecoded > pSession->nInLen) {
            EndOnInput(pSession, pPort, "undecodable tunnel input");
            return 0;
        }
        pSession->nTunnelPending = (uint32_t)nDecoded;
        nEnd = (uint32_t)nDecoded;
    }
    uint32_t nPos = 0;
    RtspFrameState state = {pSession->nScanned};
    while (nPos < nEnd) {
        char *p = pSession->pInBuf + nPos;
        uint32_t nAvail = nEnd - nPos;
        RtspMessage *pMsg = &pPort->msg;
        if (pMsg->bComplete) {
            // A head parsed by an earlier walk waits for its body.
            if (nAvail < pMsg->nExpectBody)
                break;
            if (!AppendBody(pMsg, p, pMsg->nExpectBody)) {
                EndOnInput(pSession, pPort, "no memory for the body");
                return 0;
            }
            nPos += pMsg->nExpectBody;
        } else {
            uint32_t nUnit = 0;
            const char *pszWhy = "";
            int nKind = RtspNextUnit(&state, p, nAvail, pSession->nInSize - 1, &nUnit, &pszWhy);
            pSession->nScanned = state.nScanned;
            if (nKind == RTSP_UNIT_MORE)
                break;
            if (nKind == RTSP_UNIT_ERROR) {
                if (p[0] == '$')
                    EndOnInput(pSession, pPort, pszWhy);
                else
                    RefuseInput(pSession, pPort, RTSP_400, pszWhy);
                return 0;
            }
            if (nKind == RTSP_UNIT_FRAME) {
                if (!HandleFrame(pSession, reinterpret_cast<unsigned char *>(p), nUnit)) {
                    LogPrintf("MakeDataBlock() failed and Destroy the Session!\r\n");
                    DestroySession(pSession);
                    return 0;
                }
                nPos += nUnit;
                continue;
            }
            RtspMessageReset(pMsg);
            if (ParseRtspMessage(pMsg, p, nUnit) != 1) {
                RefuseInput(pSession, pPort, pMsg->nError == 414 ? RTSP_414 : RTSP_400,
                            pMsg->nError == 414 ? "request URI too long" : "malformed request head");
                return 0;
            }
            nPos += nUnit;
            uint32_t nBody = 0;
            if (!RtspBodyLength(pMsg, pSession->nInSize - 1, &nBody)) {
                uint32_t uCSeq = 0;
                pMsg->bErrorCSeq = (uint8_t)GetHeaderNumber(pMsg, "CSeq", UINT32_MAX, &uCSeq);
                pMsg->uErrorCSeq = uCSeq;
                RefuseInput(pSession, pPort, RTSP_400, "bad Content-Length");
                return 0;
            }
            pMsg->nExpectBody = nBody;
            if (nBody) {
                if (nEnd - nPos < nBody)
                    break; // the head stays parsed on the port
                if (!AppendBody(pMsg, pSession->pInBuf + nPos, nBody)) {
                    EndOnInput(pSession, pPort, "no memory for the body");
                    return 0;
                }
                nPos += nBody;
            }
        }
        pSession->nInPos = nPos;
        int nDispatch = DispatchRequest(pSession, pPort);
        if (nDispatch == DISPATCH_ENDED)
            return 0;
        if (nDispatch == DISPATCH_HELD)
            break;
        if (nPos > pSession->nInLen) {
            // The handler took the input over (a tunnel half was bound).
            nPos = pSession->nInLen = 0;
            break;
        }
        if (nEnd > pSession->nInLen)
            nEnd = pSession->nInLen;
    }
    if (nPos > 0) {
        memmove(pSession->pInBuf, pSession->pInBuf + nPos, pSession->nInLen - nPos);
        pSession->nInLen -= nPos;
        if (pSession->nTunnelPending)
            pSession->nTunnelPending = pSession->nTunnelPending > nPos ? pSession->nTunnelPending - nPos : 0;
    }
    pSession->pInBuf[pSession->nInLen] = '\0';
    if (pSession->nInLen >= pSession->nInSize - 1) {
        EndOnInput(pSession, pPort, "input buffer full");
        return 0;
    }
    if (pSession->bHeld)
        pSession->uHeadStart = 0; // complete; its wait has its own limit
    else
        WatchIncompleteRequest(pSession, pPort);
    return 1;
}

void SessionSendLater(RtspSession *pSession, RtspPort *pPort)
{
    if (!(pSession->uFlags & SESSION_PLAY_TIMER) && !pSession->bDelaySend) {
        pSession->bDelaySend = 1;
        ScheduleForPort(OnSessionDelaySendTimer, pPort, DELAY_SEND_MS);
    }
}

int SessionAuthenticate(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg,
                        const char *pszProgram, const char *pszUsersText, int bQuickPlay)
{
    // A check that fails takes back what an earlier one gave.
    pSession->bAuthed = 0;
    pSession->nUserLevel = 3;
    pSession->szUser[0] = '\0';
    if (g_Server.nAuthType == 0) {
        pSession->nUserLevel = 0;
        pSession->bAuthed = 1;
        return 1;
    }
    const ServerAuthOps *pOps = ServerGetAuthOps();
    char szChallenge[160] = "";
    int nLevel = 3;
    char szUser[sizeof pSession->szUser] = "";
    int nResult = AUTH_RESULT_REFUSED;
    if (pOps->pfnCheck && g_Server.pAuth)
        nResult = pOps->pfnCheck(g_Server.pAuth, &pSession->pAuthState, pMsg, pszProgram, pszUsersText,
                                 szChallenge, sizeof szChallenge, &nLevel, szUser, sizeof szUser);
    else
        LogPrintf("SessionAuthenticate(): no authentication for AuthType=%d; refused.\r\n", g_Server.nAuthType);
    if (nResult == AUTH_RESULT_PASS) {
        pSession->nUserLevel = nLevel;
        pSession->bAuthed = 1;
        snprintf(pSession->szUser, sizeof pSession->szUser, "%s", szUser);
        return 1;
    }
    if (nResult == AUTH_RESULT_CHALLENGE) {
        // The challenge does not advance the reply sequence number.
        char szReply[512];
        size_t n = RtspFormatReply(szReply, sizeof szReply, RTSP_401, 0, pSession->uReplySeq, szChallenge, 0,
                                   nullptr, nullptr);
        return n && SendReply(pSession, pPort, szReply, n) ? 0 : -1;
    }
    if (nResult == AUTH_RESULT_ERROR)
        return -1;
    // Refused: the connection ends with the answer, so that every further
    // guess costs a new connection (and its turn, when the address waits).
    SessionLoginFailed(pSession, bQuickPlay ? "QUICKPLAY" : "DESCRIBE");
    SessionReply(pSession, pPort, RTSP_403, REPLY_NO_SERVER, nullptr, nullptr);
    return -1;
}

int SessionIsAuthenticated(const RtspSession *pSession)
{
    return pSession->bAuthed || (pSession->uFlags & (SESSION_ANNOUNCE | SESSION_SUBSCRIBER)) ? 1 : 0;
}

void SessionLoginFailed(RtspSession *pSession, const char *pszWhat)
{
    const RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (!pPort)
        return;
    LoginGuardFailed(&pPort->remote, pszWhat, AuthLastRefusal());
}

void SessionWatchRtcp(RtspSession *pSession, RtspPort *pRtcpPort)
{
    if (!pRtcpPort || pRtcpPort->nKind != PORT_UDP)
        return;
    pRtcpPort->pOwner = pSession;
    // Not registered with the monitor: reports are read when the session
    // sends its own or its idle time is up, instead of a wake-up for each
    // (a viewer reports about once a second).
    int nOn = 1;
    setsockopt(pRtcpPort->nSocket, SOL_SOCKET, SO_TIMESTAMP, &nOn, sizeof nOn);
}

void SessionReadReports(RtspSession *pSession)
{
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        RtspPort *pPort = pSession->aTracks[i].pRtcpPort;
        if (pPort && pPort->nKind == PORT_UDP && pPort->pOwner == pSession)
            ReadReceiverReports(pPort);
    }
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
        if (t.nPairPort) {
            PortMgrFree(&g_Server.portMgr, t.nPairPort);
            LogPrintf("FreePairPort(%d-%d)\r\n", t.nPairPort, t.nPairPort + 1);
        }
        DestroyPort(t.pRtpPort);
        DestroyPort(t.pRtcpPort);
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

void ScheduleDelayClose(RtspSession *pSession)
{
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (pPort)
        ScheduleForPort(OnSessionDelayCloseTimer, pPort, DELAY_CLOSE_MS);
}

void ScheduleIdleCheck(RtspSession *pSession, unsigned int nDelayMs)
{
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (pPort)
        ScheduleForPort(CheckIdleConnection, pPort, nDelayMs);
}

void ScheduleDeferredInput(RtspPort *pPort, unsigned int nDelayMs)
{
    TaskSchedule(&g_Server.scheduler, OnEvent, nDelayMs, (uintptr_t)pPort->nSocket,
                 (uintptr_t)EVENT_INPUT | ((uintptr_t)(uint32_t)pPort->uSerial << 32));
}

// --- events and hand-over --------------------------------------------------------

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
        OnRead(nSocket);
        break;
    case EVENT_WRITE:
        LogPrintf("OnWrite(0x%x)\r\n", nSocket);
        break;
    case EVENT_ACCEPT: // only listeners report it
        AcceptConnections(nSocket);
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
        if (pPort && pSession && (uint32_t)pPort->uSerial == uGen)
            HandleInput(pSession, pPort);
        break;
    }
    default:
        LogPrintf("OnUnknownEvent(0x%x)\r\n", nEvent);
        break;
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

SessionLogin *SessionLoginCreate(void) { return new (std::nothrow) SessionLogin; }

int SessionLoginDone(const SessionLogin *pLogin)
{
    return pLogin && pLogin->bDone.load(std::memory_order_acquire) ? 1 : 0;
}

void SessionLoginRelease(SessionLogin *pLogin)
{
    if (pLogin && pLogin->nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete pLogin;
}

int RtspSessionCreateWatched(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags,
                             const struct sockaddr_in *pRemote, SessionLogin *pLogin)
{
    if (nSocket < 0 || !g_Server.bScheduler)
        return 0;
    size_t nMax = ClampBufSize(g_Server.nSessionBufSize) - 1;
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
        pLogin->nRefs.fetch_add(1, std::memory_order_relaxed);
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
