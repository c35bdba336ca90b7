#include "server/sessioninput.h"

#include "base/rivolog.h"
#include "net/hexdigit.h"
#include "rtp/rtcp.h"
#include "server/loginguard.h"
#include "server/rtspmethods.h"
#include "server/serverstate.h"
#include "server/sessionsend.h"
#include "sys/process.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <initializer_list>

namespace {

// A request head (and its body) must be complete this long after its first
// byte, or the connection ends (a client feeding a byte a second holds a slot).
const unsigned int REQUEST_COMPLETE_MS = 5000;
// Longest Require value echoed in the Unsupported line of a 551 answer.
const int REQUIRE_ECHO_MAX = 512;
// Viewers with more queued blocks than this are written between pusher reads.
const uint32_t READ_FLUSH_MIN_ITEMS = 5;

SessionTunnelDecoder g_pfnTunnelDecoder;

// --- idle limits ----------------------------------------------------------------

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
    RtspPort *pPort = SessionTimerPort(pTask);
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
        pPort = SessionTimerPort(pTask);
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

// --- interleaved frames and requests ------------------------------------------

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
        if (pSession->pProgram && SessionGetProgramOps()->pfnClockRate)
            uRate = SessionGetProgramOps()->pfnClockRate(pSession->pProgram, nTrack);
        LogPrintf("Receive RTCP packet on track %d, %d bytes.\n", nTrack, (int)(nLen - 4));
        // Console output like the line above: a daemon formats nothing.
        if (!LogIsDaemon())
            RtcpDump(pFrame + 4, (int)(nLen - 4), (int)uRate);
        return 1;
    }
    // The RTP header (12 bytes) must be there before anything reads it.
    if (nLen < 4 + 12)
        return 1;
    if ((pSession->uFlags & SESSION_ANNOUNCE) && pSession->pProgram && SessionGetProgramOps()->pfnPushFrame) {
        pSession->bAwaitMedia = 0; // media again after a WAKE
        return SessionGetProgramOps()->pfnPushFrame(pSession, pFrame, nLen);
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
        SessionLoginSetDone(pSession->pLogin);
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
    RtspPort *pPort = SessionTimerPort(pTask);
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
            SessionScheduleForPort(OnLoginHoldTimer, pPort, (unsigned int)r);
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
    RtspPort *pPort = SessionTimerPort(pTask);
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
        SessionScheduleForPort(CheckRequestComplete, pPort, (unsigned int)RequestCompleteLimitMs());
    }
}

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

void SessionSetTunnelDecoder(SessionTunnelDecoder pfnDecoder) { g_pfnTunnelDecoder = pfnDecoder; }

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
                (++pSession->nReadCount & 1) && pSession->pProgram && SessionGetProgramOps()->pfnFlushViewers)
                SessionGetProgramOps()->pfnFlushViewers(pSession->pProgram, READ_FLUSH_MIN_ITEMS);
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

void ScheduleIdleCheck(RtspSession *pSession, unsigned int nDelayMs)
{
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (pPort)
        SessionScheduleForPort(CheckIdleConnection, pPort, nDelayMs);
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
