#include "server/rtspmethods.h"

#include "base/rivolog.h"
#include "server/session.h"
#include "server/sessionsend.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

// --- default handlers -------------------------------------------------------

int Refuse455(RtspSession *pSession, RtspPort *pPort)
{
    SessionReply(pSession, pPort, RTSP_455, REPLY_LONG, nullptr, nullptr);
    return 0;
}

int HandleNotFound(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    SessionReply(pSession, pPort, RTSP_404, REPLY_LONG, nullptr, nullptr);
    return 0;
}

// DESCRIBE and QUICKPLAY while no program exists: every name is unknown, to
// authenticated viewers only (names are not disclosed to anybody else).
int HandleDescribeDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (pSession->nState != STATE_INIT)
        return Refuse455(pSession, pPort);
    if (!(pPort->uFlags & PORT_TUNNEL_POST))
        pSession->pReplyPort = pPort;
    int bQuick = strcasecmp(StrText(&pMsg->strMethod), "QUICKPLAY") == 0;
    int nAuth = SessionAuthenticate(pSession, pPort, pMsg, nullptr, nullptr, bQuick);
    if (nAuth <= 0)
        return nAuth == 0;
    return HandleNotFound(pSession, pPort, nullptr);
}

int HandleAnnounceDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (pSession->nState != STATE_INIT)
        return Refuse455(pSession, pPort);
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    if (!pszType || strcmp(pszType, "application/sdp") != 0 || pMsg->nBodyLen == 0) {
        SessionReply(pSession, pPort, RTSP_400_NO_SDP, REPLY_LONG, nullptr, nullptr);
        return 0;
    }
    // No program registry in this build: the program cannot be made.
    SessionReply(pSession, pPort, RTSP_501, REPLY_LONG, nullptr, nullptr);
    return 0;
}

int HandleSetupDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    int n = pSession->nSetupTracks;
    if ((n == 0 && pSession->nState != STATE_DESCRIBED) || (n != 0 && pSession->nState != STATE_SETUP) ||
        n >= pSession->nTracks || pSession->nTracks > 3)
        return Refuse455(pSession, pPort);
    // Tracks exist only with a program registry.
    return Refuse455(pSession, pPort);
}

int HandlePlayDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    return Refuse455(pSession, pPort);
}

int HandlePauseDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    OutQueueClear(&pSession->outq);
    return Refuse455(pSession, pPort);
}

int HandleTeardownDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    // The connection stays, as with any RTSP server; the idle limits end it.
    SessionResetPlayback(pSession);
    return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE, nullptr, nullptr);
}

int HandleSubscribeDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (!GetHeaderValue(pMsg, "UserName") || !GetHeaderValue(pMsg, "UserAuth")) {
        SessionReply(pSession, pPort, RTSP_401, REPLY_LONG, nullptr, nullptr);
        return 0;
    }
    if (pSession->nState != STATE_INIT)
        return Refuse455(pSession, pPort);
    return HandleNotFound(pSession, pPort, pMsg);
}

// --- the table ---------------------------------------------------------------

struct MethodEntry {
    const char *pszName;
    RtspHandler pfnHandler;
};
// Every method the server knows, in the order they are compared. Methods whose
// module is not part of this build answer as an unknown method does.
MethodEntry g_aMethods[] = {
    {"QUICKPLAY", HandleDescribeDefault},
    {"ANNOUNCE", HandleAnnounceDefault},
    {"DESCRIBE", HandleDescribeDefault},
    {"SETUP", HandleSetupDefault},
    {"PLAY", HandlePlayDefault},
    {"PAUSE", HandlePauseDefault},
    {"TEARDOWN", HandleTeardownDefault},
    {"GET", HandleUnknown},
    {"POST", HandleUnknown},
    {"OPTIONS", HandleOptions},
    {"SET_PARAMETER", HandleSetParameter},
    {"GET_PARAMETER", HandleGetParameter},
    {"GETPLAYLIST", HandleUnknown},
    {"CAMCONTROL", HandleUnknown},
    {"PUTVOICE", HandleUnknown},
    {"PUTCAMCFG", HandleUnknown},
    {"GETCAMINFO", HandleUnknown},
    {"RECORDEX", HandleUnknown},
    {"RESPOND", HandleUnknown},
    {"GETCFGDIRECT", HandleUnknown},
    {"SETCFGDIRECT", HandleUnknown},
    {"REGISTER", HandleUnknown},
    {"SUBSCRIBE", HandleSubscribeDefault},
    {"GETWIFIROUTERS", HandleUnknown},
};

MethodEntry *FindMethod(const char *pszMethod)
{
    for (MethodEntry &e : g_aMethods) {
        if (strcasecmp(e.pszName, pszMethod) == 0)
            return &e;
    }
    return nullptr;
}

} // namespace

int RtspSetMethodHandler(const char *pszMethod, RtspHandler pfnHandler)
{
    MethodEntry *pEntry = FindMethod(pszMethod);
    if (!pEntry || !pfnHandler)
        return 0;
    pEntry->pfnHandler = pfnHandler;
    return 1;
}

RtspHandler RtspGetMethodHandler(const char *pszMethod)
{
    MethodEntry *pEntry = FindMethod(pszMethod);
    return pEntry ? pEntry->pfnHandler : nullptr;
}

// --- the two requests answered here ------------------------------------------------

// Public lists every method answered (clients such as GStreamer's rtspsrc
// use no other): the standard ones, then the device's own that this build
// serves.
int HandleOptions(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    static const char *const s_apszStandard[] = {"OPTIONS",  "DESCRIBE",      "SETUP",         "PLAY",
                                                 "PAUSE",    "TEARDOWN",      "GET_PARAMETER", "SET_PARAMETER",
                                                 "GET",      "POST"}; // the last two: the HTTP tunnel's
    char szPublic[512] = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER, SET_PARAMETER";
    size_t nLen = strlen(szPublic);
    for (const MethodEntry &e : g_aMethods) {
        bool bStandard = false;
        for (const char *psz : s_apszStandard)
            bStandard = bStandard || strcmp(psz, e.pszName) == 0;
        if (bStandard || e.pfnHandler == HandleUnknown)
            continue;
        int n = snprintf(szPublic + nLen, sizeof szPublic - nLen, ", %s", e.pszName);
        if (n > 0 && (size_t)n < sizeof szPublic - nLen)
            nLen += (size_t)n;
    }
    snprintf(szPublic + nLen, sizeof szPublic - nLen, "\r\n");
    return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE, szPublic, nullptr);
}

namespace {

// GET_PARAMETER and SET_PARAMETER: the keep-alives of RTSP clients (the
// request itself refreshed the session). The server has no parameters to
// give or take: a body is read and ignored. A request of a set-up session is
// answered with its Session.
int KeepAliveReply(RtspSession *pSession, RtspPort *pPort, const RtspMessage *pMsg)
{
    unsigned int uFlags = REPLY_LONG | REPLY_DATE;
    if (GetHeaderValue(pMsg, "Session") && pSession->nState >= STATE_SETUP)
        uFlags |= REPLY_SESSION;
    return SessionReply(pSession, pPort, RTSP_200, uFlags, nullptr, nullptr);
}

} // namespace

int HandleSetParameter(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    return KeepAliveReply(pSession, pPort, pMsg);
}

int HandleGetParameter(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    return KeepAliveReply(pSession, pPort, pMsg);
}

int HandleUnknown(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    LogPrintf("HandleUnknown(Cmd=%s)!\r\n", StrText(&pMsg->strMethod));
    const char *pszProto = StrText(&pMsg->strProtocol);
    if (strcmp(pszProto, "HTTP") == 0) {
        SessionReply(pSession, pPort, HTTP_400_MISMATCH, REPLY_NO_CSEQ | REPLY_LONG, nullptr,
                     "Connection: Close\r\n");
        return 1;
    }
    if (strcmp(pszProto, "RTSP") == 0) {
        SessionReply(pSession, pPort, RTSP_501_NOT_IMPLEMENTED, REPLY_LONG, nullptr, nullptr);
        return 1;
    }
    return 0;
}
