#include "ext/httptunnel.h"

#include "auth/base64.h"

#include "base/rivolog.h"
#include "server/rtspmethods.h"
#include "server/rtspmsg.h"
#include "server/server.h"
#include "server/sessionevents.h"
#include "server/sessioninput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// Delay of the input event that decodes the bytes behind a bound POST's head.
const unsigned int BIND_INPUT_DELAY_MS = 10;

// An HTTP answer without CSeq (the head of the tunnel is not RTSP).
int HttpReply(RtspSession *pSession, RtspPort *pPort, const char *pszStatus, const char *pszBefore,
              const char *pszAfter, unsigned int uFlags)
{
    char szReply[512];
    if (uFlags & REPLY_DATE)
        MakeDateText(pSession->szDate, sizeof pSession->szDate);
    size_t n = RtspFormatReply(szReply, sizeof szReply, pszStatus, REPLY_NO_CSEQ | REPLY_LONG | uFlags, 0,
                               pszBefore, 0, pSession->szDate, pszAfter);
    return n && SendReply(pSession, pPort, szReply, n);
}

// The Mismatched 400 ends the session after it is sent ("Connection: Close").
int RefuseMismatch(RtspSession *pSession, RtspPort *pPort)
{
    HttpReply(pSession, pPort, HTTP_400_MISMATCH, nullptr, "Connection: Close\r\n", 0);
    return 0;
}

// The waiting GET half with this cookie (without regard to case), or null.
RtspSession *FindWaitingGet(const char *pszCookie)
{
    for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u; u = ListNext(&g_Server.sessions, u, 0)) {
        RtspSession *p = reinterpret_cast<RtspSession *>(u);
        if ((p->uFlags & SESSION_HTTP_GET) && p->pszCookie && strcasecmp(p->pszCookie, pszCookie) == 0)
            return p;
    }
    return nullptr;
}

// HTTP_GET_WAIT_MS after a GET half began to wait: still alone, it ends.
int OnGetWaitTimer(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = FindPort(nSocket);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return -1;
    RtspSession *pSession = FindSession(nSocket);
    if (pSession && (pSession->uFlags & SESSION_HTTP_GET) && pSession->pCmdPort == pPort) {
        LogPrintf("HandleHttpGet(socket=0x%x) from %s: no POST half within %d ms; the GET half is ended.\r\n",
                  nSocket, pPort->szRemote, HTTP_GET_WAIT_MS);
        DestroySession(pSession);
    }
    return -1;
}

} // namespace

int HttpCookieValid(const char *pszCookie)
{
    size_t n = pszCookie ? strlen(pszCookie) : 0;
    if (n < 1 || n > HTTP_COOKIE_MAX)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = pszCookie[i];
        if (Base64CharValue(c) < 0 && c != '=' && c != '_' && c != '-')
            return 0;
    }
    return 1;
}

int HandleHttpGet(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszCookie = GetHeaderValue(pMsg, "x-sessioncookie");
    const char *pszAccept = GetHeaderValue(pMsg, "Accept");
    int bTunnelType = pszAccept && strcasecmp(pszAccept, HTTP_TUNNEL_TYPE) == 0;
    if (!pszCookie && !bTunnelType)
        return RefuseMismatch(pSession, pPort); // a web browser: nothing for it here
    // A GET half waits once, on a connection of its own.
    if ((pSession->uFlags & SESSION_HTTP_GET) || pSession->pCmdPort != pSession->pReplyPort ||
        pSession->nState != STATE_INIT || (pPort->uFlags & PORT_TUNNEL_POST))
        return RefuseMismatch(pSession, pPort);
    if (!pszCookie || !HttpCookieValid(pszCookie) || FindWaitingGet(pszCookie)) {
        LogPrintf("HandleHttpGet(socket=0x%x) from %s: %s x-sessioncookie.\r\n", pPort->nSocket, pPort->szRemote,
                  !pszCookie ? "no" : !HttpCookieValid(pszCookie) ? "a malformed" : "an already waiting");
        return HttpReply(pSession, pPort, HTTP_400_NO_COOKIE, nullptr, nullptr, 0);
    }
    pSession->pszCookie = strdup(pszCookie);
    if (!pSession->pszCookie) {
        HttpReply(pSession, pPort, HTTP_501, nullptr, nullptr, 0);
        return 0;
    }
    pSession->uFlags |= SESSION_HTTP_GET;
    LogPrintf("HandleHttpGet(socket=0x%x) from %s: waiting for the POST half.\r\n", pPort->nSocket,
              pPort->szRemote);
    TaskSchedule(&g_Server.scheduler, OnGetWaitTimer, HTTP_GET_WAIT_MS, (uintptr_t)pPort->nSocket,
                 (uintptr_t)pPort->uSerial);
    return HttpReply(pSession, pPort, HTTP_200, "Content-Type: " HTTP_TUNNEL_TYPE "\r\n", nullptr, REPLY_DATE);
}

int BindToHttpGet(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    if (!pszType || strcasecmp(pszType, HTTP_TUNNEL_TYPE) != 0) {
        HttpReply(pSession, pPort, HTTP_400_MISMATCH, nullptr, "Connection: Close\r\n", 0);
        return 1;
    }
    pPort->uFlags |= PORT_TUNNEL_POST;
    const char *pszCookie = GetHeaderValue(pMsg, "x-sessioncookie");
    RtspSession *pGet = HttpCookieValid(pszCookie) ? FindWaitingGet(pszCookie) : nullptr;
    // SECURITY: a POST joins only a GET half that waits for it: never a bound
    // tunnel (its requests would come from a stranger) nor its own session.
    if (!pGet || pGet == pSession || !pGet->pCmdPort || pGet->pCmdPort != pGet->pReplyPort || pGet->nInLen != 0 ||
        pSession->pCmdPort != pPort || pSession->pReplyPort != pPort || pSession->nRequests != 1 ||
        pSession->nState != STATE_INIT) {
        LogPrintf("BindToHttpGet(socket=0x%x) from %s: no GET half waits for this cookie; closed.\r\n",
                  pPort->nSocket, pPort->szRemote);
        return 0;
    }
    RtspPort *pGetPort = pGet->pCmdPort;
    // The bytes behind the POST head (the start of the Base64 stream) go with
    // the connection, parked in its port until they are read.
    uint32_t nRest = pSession->nInPos <= pSession->nInLen ? pSession->nInLen - pSession->nInPos : 0;
    char *pRest = static_cast<char *>(malloc(pGet->nInSize));
    if (!pRest || nRest >= pGet->nInSize ||
        !AvlSet(&g_Server.sessionMap, (uintptr_t)(intptr_t)pPort->nSocket, reinterpret_cast<uintptr_t>(pGet))) {
        free(pRest);
        LogPrintf("BindToHttpGet(socket=0x%x): out of memory; closed.\r\n", pPort->nSocket);
        return 0;
    }
    memcpy(pRest, pSession->pInBuf + pSession->nInPos, nRest);
    pRest[nRest] = '\0';
    free(pPort->pParkedIn);
    pPort->pParkedIn = pRest;
    pPort->nParkedLen = nRest;
    pPort->nParkedScanned = 0;
    pPort->nParkedPending = 0;
    pGet->pReplyPort = pGetPort;
    pGet->pCmdPort = pPort;
    free(pGet->pszCookie);
    pGet->pszCookie = nullptr;
    pGet->uFlags &= ~(uint32_t)SESSION_HTTP_GET;
    // This session lets go of the connection and ends without it.
    pSession->pCmdPort = nullptr;
    pSession->pReplyPort = nullptr;
    pSession->nInLen = 0;
    LogPrintf("BindToHttpGet(socket=0x%x): bound to the GET half (socket=0x%x) from %s.\r\n", pPort->nSocket,
              pGetPort->nSocket, pGetPort->szRemote);
    if (nRest)
        ScheduleDeferredInput(pPort, BIND_INPUT_DELAY_MS);
    return 0;
}

long HttpTunnelDecode(RtspSession *pSession, RtspPort *)
{
    char *pBuf = pSession->pInBuf;
    uint32_t nIn = pSession->nTunnelPending;
    uint32_t nOut = nIn;
    uint32_t nLen = pSession->nInLen;
    if (nIn > nLen)
        return -1;
    char aQuartet[4];
    int nChars = 0;
    while (nIn < nLen) {
        char c = pBuf[nIn++];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        if (c != '=' && Base64CharValue(c) < 0)
            return -1;
        aQuartet[nChars++] = c;
        if (nChars < 4)
            continue;
        nChars = 0;
        // "xxxx", "xxx=" or "xx==": padding only at a request's end.
        int n = aQuartet[3] != '=' ? 3 : aQuartet[2] != '=' ? 2 : 1;
        for (int i = 0; i < 4; i++)
            if ((aQuartet[i] == '=') != (i > n))
                return -1;
        uint32_t v = 0;
        for (int i = 0; i <= n; i++)
            v |= (uint32_t)Base64CharValue(aQuartet[i]) << (18 - 6 * i);
        // In place: three bytes at most for every four characters read.
        pBuf[nOut++] = (char)(v >> 16);
        if (n >= 2)
            pBuf[nOut++] = (char)(v >> 8);
        if (n >= 3)
            pBuf[nOut++] = (char)v;
    }
    // An unfinished quartet waits behind the decoded bytes.
    memcpy(pBuf + nOut, aQuartet, (size_t)nChars);
    pSession->nInLen = nOut + (uint32_t)nChars;
    pBuf[pSession->nInLen] = '\0';
    return (long)nOut;
}

void HttpTunnelInstall(void)
{
    RtspSetMethodHandler("GET", HandleHttpGet);
    RtspSetMethodHandler("POST", BindToHttpGet);
    SessionSetTunnelDecoder(HttpTunnelDecode);
}
