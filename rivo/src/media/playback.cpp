// Viewer playback.
#include "media/playback.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "media/fileplay.h"
#include "media/liveplay.h"
#include "media/lowenergy.h"
#include "media/programpush.h"
#include "rtp/portmgr.h"
#include "rtp/rtcp.h"
#include "rtp/rtphelp.h"
#include "server/rtspmethods.h"
#include "server/server.h"
#include "server/sessioninput.h"
#include "sys/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <netinet/udp.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace {

// Room for any served SDP (below PROGRAM_SDP_MAX) with its reply head.
const size_t DESCRIBE_REPLY_MAX = PROGRAM_SDP_MAX + 1024;
const int SETUP_MAX_TRACKS = 3;

uint32_t RandomWord()
{
    uint32_t u = 0;
    if (getrandom(&u, sizeof u, 0) != (ssize_t)sizeof u)
        u = (uint32_t)time(nullptr) * 2654435761u ^ getTickCount();
    return u;
}

int Refuse(RtspSession *pSession, RtspPort *pPort, const char *pszStatus)
{
    SessionReply(pSession, pPort, pszStatus, REPLY_LONG, nullptr, nullptr);
    return 0;
}

// --- request helpers --------------------------------------------------------

// The base URL of a request for RTP-Info: the URI without a trailing '/'.
void BaseUrl(const char *pszUri, char *pszOut, size_t nSize)
{
    snprintf(pszOut, nSize, "%s", pszUri);
    size_t n = strlen(pszOut);
    while (n > 0 && pszOut[n - 1] == '/')
        pszOut[--n] = '\0';
}

// Live programs use the pusher's SSRC (0 until its first packet); file
// programs random numbers.
void InitTrackIds(RtspSession *pSession, int nTrack)
{
    Program *pProgram = pSession->pProgram;
    SessionTrack &t = pSession->aTracks[nTrack];
    if (pProgram->bLive) {
        t.uSsrc = pProgram->auTrackSsrc[nTrack] ? pProgram->auTrackSsrc[nTrack] : pProgram->uSsrc;
        t.uFirstSeq = 0;
    } else {
        t.uSsrc = RandomWord();
        t.uFirstSeq = RandomWord() & 0xFFFF;
    }
}

// A tunnel or relay cannot carry UDP to the viewer.
int SessionIsTunnelled(const RtspSession *pSession)
{
    const RtspPort *aPorts[2] = {pSession->pCmdPort, pSession->pReplyPort};
    if (pSession->pCmdPort != pSession->pReplyPort)
        return 1;
    for (const RtspPort *p : aPorts)
        if (p && (p->uFlags & (PORT_TUNNEL_POST | PORT_EXTERNAL)))
            return 1;
    return 0;
}

// One alternative of a Transport header.
struct TransportSpec {
    int bTcp;
    int bUdp;
    int bMulticast;
    int nClientRtp;  // -1 none
    int nClientRtcp; // -1 none
    int nChannelA;   // -1 none
    int nChannelB;
};

int ParsePortPair(const char *p, const char *pEnd, int *pnA, int *pnB)
{
    long a = 0, b = -1;
    const char *q = p;
    if (q >= pEnd || *q < '0' || *q > '9')
        return 0;
    while (q < pEnd && *q >= '0' && *q <= '9' && a <= 65535)
        a = a * 10 + (*q++ - '0');
    if (q < pEnd && *q == '-') {
        q++;
        if (q >= pEnd || *q < '0' || *q > '9')
            return 0;
        b = 0;
        while (q < pEnd && *q >= '0' && *q <= '9' && b <= 65535)
            b = b * 10 + (*q++ - '0');
    }
    if (q != pEnd || a > 65535 || b > 65535)
        return 0;
    *pnA = (int)a;
    *pnB = (int)b;
    return 1;
}

int ParseTransport(const char *p, const char *pEnd, TransportSpec *pSpec)
{
    memset(pSpec, 0, sizeof *pSpec);
    pSpec->nClientRtp = pSpec->nClientRtcp = pSpec->nChannelA = pSpec->nChannelB = -1;
    int nField = 0;
    while (p < pEnd) {
        while (p < pEnd && (*p == ' ' || *p == '\t'))
            p++;
        const char *q = p;
        while (q < pEnd && *q != ';')
            q++;
        const char *r = q;
        while (r > p && (r[-1] == ' ' || r[-1] == '\t'))
            r--;
        size_t n = (size_t)(r - p);
        if (nField == 0) {
            if (n == 11 && strncasecmp(p, "RTP/AVP/TCP", 11) == 0)
                pSpec->bTcp = 1;
            else if ((n == 7 && strncasecmp(p, "RTP/AVP", 7) == 0) || (n == 11 && strncasecmp(p, "RTP/AVP/UDP", 11) == 0))
                pSpec->bUdp = 1;
            else
                return 0;
        } else if (n == 9 && strncasecmp(p, "multicast", 9) == 0) {
            pSpec->bMulticast = 1;
        } else if (n > 12 && strncasecmp(p, "client_port=", 12) == 0) {
            if (!ParsePortPair(p + 12, r, &pSpec->nClientRtp, &pSpec->nClientRtcp))
                return 0;
        } else if (n > 12 && strncasecmp(p, "interleaved=", 12) == 0) {
            if (!ParsePortPair(p + 12, r, &pSpec->nChannelA, &pSpec->nChannelB))
                return 0;
        }
        nField++;
        p = q < pEnd ? q + 1 : q;
    }
    return nField > 0;
}

// Sets up track nTrack over the first alternative of the Transport list that
// can be served. 1 with pszAnswer filled; 0 none can be served.
int ChooseTransport(RtspSession *pSession, int nTrack, const char *pszTransport, char *pszAnswer, size_t nSize)
{
    if (!pszTransport)
        return 0;
    Program *pProgram = pSession->pProgram;
    int bPusher = (pSession->uFlags & SESSION_ANNOUNCE) != 0;
    const char *p = pszTransport, *pEnd = pszTransport + strlen(pszTransport);
    while (p < pEnd) {
        const char *q = static_cast<const char *>(memchr(p, ',', (size_t)(pEnd - p)));
        if (!q)
            q = pEnd;
        TransportSpec spec;
        int bParsed = ParseTransport(p, q, &spec);
        p = q < pEnd ? q + 1 : q;
        if (!bParsed || spec.bMulticast)
            continue;
        SessionTrack &t = pSession->aTracks[nTrack];
        if (spec.bTcp) {
            // One transport per session: interleaved cannot join UDP tracks.
            if (pSession->nSetupTracks > 0 && !(pSession->uFlags & SESSION_INTERLEAVED))
                continue;
            if (bPusher && spec.nChannelA >= 0) {
                int a = spec.nChannelA, b = spec.nChannelB >= 0 ? spec.nChannelB : a + 1;
                // Channels of 8 or more are never read; two tracks cannot share one.
                if (a >= 8 || b >= 8 || a == b)
                    continue;
                int bClash = 0;
                for (int i = 0; i < pProgram->nTracks; i++)
                    if (i != nTrack && (pProgram->aTracks[i].nRtpChannel == a || pProgram->aTracks[i].nRtpChannel == b ||
                                        pProgram->aTracks[i].nRtcpChannel == a))
                        bClash = 1;
                if (bClash)
                    continue;
                pProgram->aTracks[nTrack].nRtpChannel = t.nRtpChannel = a;
                pProgram->aTracks[nTrack].nRtcpChannel = t.nRtcpChannel = b;
            } else if (!bPusher) {
                // A viewer gets the frames as the pusher sent them: its channels.
                t.nRtpChannel = pProgram->aTracks[nTrack].nRtpChannel;
                t.nRtcpChannel = t.nRtpChannel + 1;
            }
            pSession->uFlags |= SESSION_INTERLEAVED;
            snprintf(pszAnswer, nSize, "RTP/AVP/TCP;unicast;interleaved=%d-%d", t.nRtpChannel, t.nRtcpChannel);
            return 1;
        }
        // UDP
        if (bPusher || SessionIsTunnelled(pSession) || (pSession->uFlags & SESSION_INTERLEAVED) || !pSession->pCmdPort)
            continue;
        if (spec.nClientRtp <= 0 || spec.nClientRtp >= 65535 ||
            (spec.nClientRtcp >= 0 && spec.nClientRtcp != spec.nClientRtp + 1))
            continue;
        int nRtpFd = -1, nRtcpFd = -1;
        const struct sockaddr_in &local = pSession->pCmdPort->local;
        int nPair = PortMgrAllocBound(&g_Server.portMgr, local.sin_addr.s_addr, &nRtpFd, &nRtcpFd);
        if (nPair == 0)
            continue;
        struct sockaddr_in rtpLocal = local, rtcpLocal = local, rtpRemote = pSession->pCmdPort->remote,
                           rtcpRemote = pSession->pCmdPort->remote;
        rtpLocal.sin_port = htons((uint16_t)nPair);
        rtcpLocal.sin_port = htons((uint16_t)(nPair + 1));
        rtpRemote.sin_port = htons((uint16_t)spec.nClientRtp);
        rtcpRemote.sin_port = htons((uint16_t)(spec.nClientRtp + 1));
        RtspPort *pRtp = CreateUdpPort(nRtpFd, &rtpLocal, &rtpRemote);
        RtspPort *pRtcp = CreateUdpPort(nRtcpFd, &rtcpLocal, &rtcpRemote);
        if (!pRtp || !pRtcp) {
            DestroyPort(pRtp);
            DestroyPort(pRtcp);
            PortMgrFree(&g_Server.portMgr, nPair);
            continue;
        }
        t.nPairPort = nPair;
        t.pRtpPort = pRtp;
        t.pRtcpPort = pRtcp;
        SessionWatchRtcp(pSession, pRtcp);
        snprintf(pszAnswer, nSize, "RTP/AVP/UDP;unicast;client_port=%d-%d;server_port=%d-%d", spec.nClientRtp,
                 spec.nClientRtp + 1, nPair, nPair + 1);
        return 1;
    }
    return 0;
}

// Steps 1 to 4 of DESCRIBE and QUICKPLAY: the program, its reference, the
// authentication and the wake-up. 1 go on with *ppViewer; 0 answered, with
// *pnResult the handler's result.
int PrepareDescribe(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, int bQuick,
                    ProgramViewer **ppViewer, int *pnResult, int bSetup = 0)
{
    *pnResult = 0;
    // Described but nothing set up yet: another DESCRIBE may name anything.
    int bAgain = pSession->nState == STATE_DESCRIBED && !pSession->nSetupTracks &&
                 !(pSession->uFlags & SESSION_ANNOUNCE);
    if (pSession->nState != STATE_INIT && !bAgain) {
        Refuse(pSession, pPort, RTSP_455);
        return 0;
    }
    if (!(pPort->uFlags & PORT_TUNNEL_POST))
        pSession->pReplyPort = pPort;
    char szName[RTSP_URI_MAX + 1];
    RequestProgramName(StrText(&pMsg->strUri), bSetup, szName, sizeof szName);
    const char *pszName = szName;
    int bOwn = 0;
    Program *pProgram = SessionLookupProgram(pSession, pszName, &bOwn);
    // The session is authenticated before anything is told about the name
    // (not even that it is unknown), before it takes a reference (an unknown
    // client must neither wake a program nor keep it awake) and, for a file
    // program, before the file is opened.
    ProgramViewer *pViewer = bOwn ? FindViewer(pProgram, pSession) : nullptr;
    const char *pszAuthName = pProgram ? pProgram->pszName : pszName;
    int nAuth = SessionAuthenticate(pSession, pPort, pMsg, *pszAuthName ? pszAuthName + 1 : nullptr,
                                    pProgram ? pProgram->pszUsers : nullptr, bQuick);
    if (nAuth <= 0) {
        *pnResult = nAuth == 0;
        return 0;
    }
    int bFile = 0;
    if (!pProgram) {
        char szHost[PATH_MAX];
        bFile = IsFileProgramName(pszName) && ProgramGetFileOps()->pfnOpen &&
                ResolveFileProgramPath(pszName, szHost, sizeof szHost);
        if (!bFile) {
            Refuse(pSession, pPort, RTSP_404);
            return 0;
        }
    }
    if (!pViewer) {
        if (bFile) {
            pProgram = CreateFileProgram(pszName);
            if (!pProgram) {
                Refuse(pSession, pPort, RTSP_404);
                return 0;
            }
        }
        pViewer = ProgramAttach(pProgram, pSession);
        if (pViewer && bFile) {
            pSession->pFileBuf = static_cast<unsigned char *>(malloc(VIEWER_FILE_BUF));
            if (!pSession->pFileBuf) {
                ProgramDetach(pSession);
                pViewer = nullptr;
            }
        } else if (!pViewer && bFile) {
            ReleaseProgram(pProgram); // never attached: nobody else counts it
        }
        if (!pViewer) {
            Refuse(pSession, pPort, RTSP_404);
            return 0;
        }
    }
    if (g_Server.bLowEnergy && pProgram->bLive && pProgram->bSleeping)
        WakeProgram(pProgram);
    *ppViewer = pViewer;
    return 1;
}

void TakeDescribedProgram(RtspSession *pSession, Program *pProgram);

// Step 5 and 6 of DESCRIBE: the SDP answer and the session's tracks.
int AnswerDescribe(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, ProgramViewer *pViewer)
{
    Program *pProgram = pViewer->pProgram;
    const char *pszSdp = pProgram->pszViewSdp ? pProgram->pszViewSdp : pProgram->pszSdp;
    size_t nSdp = pProgram->pszViewSdp ? strlen(pszSdp) : SdpServedLength(pszSdp);
    if (nSdp >= PROGRAM_SDP_MAX)
        nSdp = PROGRAM_SDP_MAX - 1;
    char szBefore[96];
    snprintf(szBefore, sizeof szBefore, "Content-Type: application/sdp\r\nContent-Length: %u\r\n", (unsigned)nSdp);
    MakeDateText(pSession->szDate, sizeof pSession->szDate);
    char *pBuf = static_cast<char *>(malloc(DESCRIBE_REPLY_MAX));
    if (!pBuf)
        return 0;
    size_t n = RtspFormatReply(pBuf, DESCRIBE_REPLY_MAX - nSdp, RTSP_200, REPLY_LONG | REPLY_DATE,
                               pSession->uReplySeq, szBefore, pSession->uId, pSession->szDate, nullptr);
    int bOk = n > 0;
    if (bOk) {
        memcpy(pBuf + n, pszSdp, nSdp);
        bOk = SendReply(pSession, pPort, pBuf, n + nSdp);
    }
    free(pBuf);
    pSession->uReplySeq++;
    if (!bOk)
        return 0;
    uint32_t uBandwidth = 0;
    if (GetHeaderNumber(pMsg, "Bandwidth", 0x7FFFFFFF, &uBandwidth))
        pSession->nBandwidth = (int)uBandwidth;
    TakeDescribedProgram(pSession, pProgram);
    return 1;
}

// Step 6 of DESCRIBE after its answer: the viewer takes the program's tracks.
void TakeDescribedProgram(RtspSession *pSession, Program *pProgram)
{
    WriteEventLog("CreatePlayClient(Uri=%s), Remote=%s", pProgram->pszName,
                  pSession->pCmdPort ? pSession->pCmdPort->szRemote : "");
    pSession->nTracks = pProgram->nTracks;
    for (int i = 0; i < SESSION_MAX_TRACKS; i++) {
        SessionTrack &t = pSession->aTracks[i];
        if (i >= pProgram->nTracks || t.bSetup)
            continue;
        const ProgramTrack &p = pProgram->aTracks[i];
        t.nTrackId = p.nTrackId;
        t.nPayloadType = p.nPayloadType;
        t.uType = p.uType;
        t.uClockRate = p.uViewClockRate ? p.uViewClockRate : p.uClockRate; // what the viewer was told
        t.nRtpChannel = p.nRtpChannel;
        t.nRtcpChannel = p.nRtcpChannel;
    }
    pSession->nState = STATE_DESCRIBED;
}

void StartPlayTimer(RtspSession *pSession)
{
    RtspPort *pPort = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
    if (!pPort || (pSession->uFlags & SESSION_PLAY_TIMER))
        return;
    pSession->uFlags |= SESSION_PLAY_TIMER;
    TaskSchedule(&g_Server.scheduler, OnSessionSendTimer, 0, (uintptr_t)pPort->nSocket, (uintptr_t)pPort->uSerial);
}

uint32_t LastCachedTime(Program *pProgram)
{
    DataBlock *pLast = reinterpret_cast<DataBlock *>(ListLast(&pProgram->cache, 0));
    return pLast ? pLast->uMediaTime : 0;
}

// A Range header of npt times ("npt=10.5-20", "npt=0-", "npt=-20", "npt=now-"):
// the start and the end in ms, each when given (*pbStart, *pbEnd).
void ParseRange(const char *pszRange, int *pbStart, uint32_t *puStart, int *pbEnd, uint32_t *puEnd)
{
    *pbStart = *pbEnd = 0;
    *puStart = *puEnd = 0;
    if (!pszRange)
        return;
    const char *p = pszRange;
    while (*p == ' ' || *p == '\t')
        p++;
    if (strncasecmp(p, "npt", 3) == 0) {
        p += 3;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '=')
            p++;
    }
    auto number = [](const char **pp, uint32_t *pu) {
        const char *q = *pp;
        while (*q == ' ' || *q == '\t')
            q++;
        uint64_t uSec = 0;
        int nDigits = 0;
        while (*q >= '0' && *q <= '9' && nDigits < 9) {
            uSec = uSec * 10 + (uint64_t)(*q++ - '0');
            nDigits++;
        }
        if (nDigits == 0)
            return 0;
        uint64_t uMs = uSec * 1000;
        if (*q == '.') {
            q++;
            uint32_t uScale = 100;
            while (*q >= '0' && *q <= '9') {
                uMs += (uint64_t)(*q++ - '0') * uScale;
                uScale /= 10;
            }
        }
        *pu = uMs > 0xFFFFFFF0u ? 0xFFFFFFF0u : (uint32_t)uMs;
        *pp = q;
        return 1;
    };
    *pbStart = number(&p, puStart);
    const char *pDash = strchr(p, '-');
    if (pDash) {
        const char *q = pDash + 1;
        *pbEnd = number(&q, puEnd);
    }
}

} // namespace

// --- public ---------------------------------------------------------------------

RtspPort *CreateUdpPort(int nSocket, const struct sockaddr_in *pLocal, const struct sockaddr_in *pRemote)
{
    if (nSocket < 0)
        return nullptr;
    if (!pLocal->sin_port || !pRemote->sin_port) {
        close(nSocket);
        return nullptr;
    }
    RtspPort *pPort = new (std::nothrow) RtspPort();
    if (!pPort) {
        LogPrintf("warning: NOT enough memory to CreateUdpPort()!\n");
        close(nSocket);
        return nullptr;
    }
    pPort->nSocket = nSocket;
    pPort->nKind = PORT_UDP;
    pPort->local = *pLocal;
    pPort->remote = *pRemote;
    SockAddrText(pRemote, pPort->szRemote, sizeof pPort->szRemote);
    RtspMessageInit(&pPort->msg);
    // The sockets are written only: nothing is read from viewers' datagrams,
    // so they are not registered for input.
    if (!AvlInsert(&g_Server.portMap, (uintptr_t)(intptr_t)nSocket, reinterpret_cast<uintptr_t>(pPort))) {
        LogPrintf("warning: NOT enough memory to CreateUdpPort()!\n");
        RtspMessageReset(&pPort->msg);
        close(nSocket);
        delete pPort;
        return nullptr;
    }
    LogPrintf("CreateUdpPort(local=%d, remote=%d)\r\n", ntohs(pLocal->sin_port), ntohs(pRemote->sin_port));
    return pPort;
}

int BuildRtpInfo(const RtspSession *pSession, const char *pszUrl, char *pszOut, size_t nSize, int bSeq,
                 int bRtpTime)
{
    size_t nPos = 0;
    int bAny = 0;
    pszOut[0] = '\0';
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        const SessionTrack &t = pSession->aTracks[i];
        if (!t.bSetup)
            continue;
        int n;
        if (bSeq && bRtpTime)
            n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d;seq=%d;rtptime=%d,", pszUrl, t.nTrackId,
                         (int)t.uFirstSeq, 0);
        else if (bSeq)
            n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d;seq=%d,", pszUrl, t.nTrackId, (int)t.uFirstSeq);
        else
            n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d,", pszUrl, t.nTrackId);
        if (n < 0 || (size_t)n >= nSize - nPos)
            break;
        nPos += (size_t)n;
        bAny = 1;
    }
    if (nPos > 0 && pszOut[nPos - 1] == ',')
        pszOut[--nPos] = '\0';
    return bAny;
}

// --- handlers ----------------------------------------------------------------------

// A DESCRIBE after SETUP: the description of the session's own program
// again, nothing else changes; another program is refused, the session stays.
int DescribeAgain(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    ProgramViewer *pViewer = ViewerOf(pSession);
    char szName[RTSP_URI_MAX + 1];
    RequestProgramName(StrText(&pMsg->strUri), 0, szName, sizeof szName);
    const char *pszOwn = pViewer ? pViewer->pProgram->pszName : "";
    size_t n = strlen(szName);
    int bOwn = pViewer && pSession->bAuthed && n > 0 &&
               (strcasecmp(pszOwn, szName) == 0 ||
                (strncasecmp(pszOwn, szName, n) == 0 && strcasecmp(pszOwn + n, "-s1") == 0));
    if (!bOwn) {
        SessionReply(pSession, pPort, RTSP_455, REPLY_LONG, nullptr, nullptr);
        return 1;
    }
    int nState = pSession->nState;
    int nResult = AnswerDescribe(pSession, pPort, pMsg, pViewer);
    pSession->nState = nState;
    return nResult;
}

int HandleDescribe(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (pSession->nState != STATE_INIT && pSession->nSetupTracks && !(pSession->uFlags & SESSION_ANNOUNCE))
        return DescribeAgain(pSession, pPort, pMsg);
    ProgramViewer *pViewer = nullptr;
    int nResult = 0;
    if (!PrepareDescribe(pSession, pPort, pMsg, 0, &pViewer, &nResult))
        return nResult;
    return AnswerDescribe(pSession, pPort, pMsg, pViewer);
}

int HandleQuickPlay(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    ProgramViewer *pViewer = nullptr;
    int nResult = 0;
    if (!PrepareDescribe(pSession, pPort, pMsg, 1, &pViewer, &nResult))
        return nResult;
    Program *pProgram = pViewer->pProgram;
    if (pProgram->nTracks > SETUP_MAX_TRACKS)
        return Refuse(pSession, pPort, RTSP_455);
    if (!AnswerDescribe(pSession, pPort, pMsg, pViewer))
        return 0;
    pSession->uFlags |= SESSION_INTERLEAVED;
    for (int i = 0; i < pSession->nTracks; i++) {
        SessionTrack &t = pSession->aTracks[i];
        t.bSetup = 1;
        InitTrackIds(pSession, i);
        pSession->uMediaMask |= t.uType;
    }
    pSession->nSetupTracks = pSession->nTracks;
    pSession->nState = STATE_SETUP;
    pViewer->uPlayStartTick = pViewer->uLastTakenTick = getTickCount();
    pViewer->uStartMediaTime = pProgram->bLive ? LastCachedTime(pProgram) : 0;
    pSession->nState = STATE_PLAYING;
    if (!pProgram->bLive) {
        SetUpPacker(pViewer);
        StartPlayTimer(pSession);
        return 1;
    }
    FillBufferAtFirstPlay(pViewer);
    return ViewerFlush(pViewer, 1);
}

int HandleSetup(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (!pSession->nSetupTracks && pSession->nState == STATE_INIT && !(pSession->uFlags & SESSION_ANNOUNCE)) {
        // No DESCRIBE on this session (or a TEARDOWN since): the URL names the
        // program, which is looked up and authenticated as DESCRIBE does.
        ProgramViewer *pViewer = nullptr;
        int nResult = 0;
        if (!PrepareDescribe(pSession, pPort, pMsg, 0, &pViewer, &nResult, 1))
            return nResult;
        TakeDescribedProgram(pSession, pViewer->pProgram);
    }
    int n = pSession->nSetupTracks;
    if ((n == 0 && pSession->nState != STATE_DESCRIBED) || (n != 0 && pSession->nState != STATE_SETUP) ||
        n >= pSession->nTracks || pSession->nTracks > SETUP_MAX_TRACKS || !pSession->pProgram)
        return Refuse(pSession, pPort, RTSP_455);
    // The track id is the number after the first '=' behind the program name.
    char szPath[RTSP_URI_MAX + 1];
    RequestProgramName(StrText(&pMsg->strUri), 0, szPath, sizeof szPath);
    const char *pszName = szPath;
    const char *pEq = *pszName ? strchr(pszName + 1, '=') : nullptr;
    int nTrack = -1;
    if (pEq && pEq[1] >= '0' && pEq[1] <= '9') {
        long nId = strtol(pEq + 1, nullptr, 10);
        for (int i = 0; i < pSession->nTracks; i++)
            if (pSession->aTracks[i].nTrackId == nId)
                nTrack = i;
    }
    if (nTrack < 0)
        return Refuse(pSession, pPort, RTSP_400_TRACKID);
    SessionTrack &t = pSession->aTracks[nTrack];
    if (t.bSetup)
        return Refuse(pSession, pPort, RTSP_500);
    char szTransport[160];
    if (!ChooseTransport(pSession, nTrack, GetHeaderValue(pMsg, "Transport"), szTransport, sizeof szTransport)) {
        // The client may offer another transport (ffmpeg turns to TCP on 461).
        SessionReply(pSession, pPort, "RTSP/1.0 461 Unsupported Transport", REPLY_LONG, nullptr, nullptr);
        return 1;
    }
    InitTrackIds(pSession, nTrack);
    int bOk;
    if (pSession->uFlags & SESSION_ANNOUNCE) {
        bOk = SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE, nullptr, nullptr);
    } else {
        char szLine[224];
        if (t.uSsrc)
            snprintf(szLine, sizeof szLine, "Transport: %s;ssrc=%08X\r\n", szTransport, t.uSsrc);
        else
            snprintf(szLine, sizeof szLine, "Transport: %s\r\n", szTransport);
        bOk = SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE, szLine, nullptr);
    }
    t.bSetup = 1;
    pSession->uMediaMask |= t.uType;
    pSession->nSetupTracks++;
    pSession->nState = STATE_SETUP;
    return bOk;
}

namespace {

// A live viewer's PLAY answer goes in front of the cached frames queued after
// pAfter, and the lot leaves in as few writes as the sockets take (batches of
// the out queue), not one send per packet. An answer the socket could not take
// is sent again later, as every reply is.
int SendPlayAnswer(ProgramViewer *pViewer, const char *pszHead, size_t nHead, const DataBlock *pAfter)
{
    RtspSession *pSession = pViewer->pSession;
    DataBlock *pReply = nHead > 0 ? MakeDataBlock2(pszHead, nHead, 0) : nullptr;
    pSession->uReplySeq++;
    if (!pReply)
        return 0;
    if (!OutQueueInsertAfter(&pSession->outq, pAfter, pReply)) {
        LogPrintf("SendReply(): out queue full (%u blocks)!\r\n", pSession->outq.nItems);
        DataBlockRelease(pReply);
        return 0;
    }
    DataBlockAddRef(pReply); // to tell afterwards whether it is still queued
    int bOk = ViewerFlush(pViewer, 1);
    int bWaiting = 0;
    for (uint32_t i = 0; bOk && i < pSession->outq.nItems && !bWaiting; i++)
        bWaiting = EntryAt(&pSession->outq, i).pBlock == pReply;
    DataBlockRelease(pReply);
    RtspPort *pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
    if (bWaiting && pTo)
        SessionSendLater(pSession, pTo);
    return bOk;
}

} // namespace

namespace {

// The Range line of a PLAY answer and, when the request asked for a Scale,
// the scale it is played at: always normal speed (RFC 2326 12.34: the answer
// names the scale the server chose).
const char *PlayRangeLines(const RtspMessage *pMsg, const char *pszRange, char *pszOut, size_t nSize)
{
    snprintf(pszOut, nSize, "%s%s", pszRange, GetHeaderValue(pMsg, "Scale") ? "Scale: 1.000\r\n" : "");
    return pszOut;
}

// PLAY of a file program. In the Play state (or at its end) PLAY with a Range
// seeks and one without changes nothing; after PAUSE one without resumes.
// Any Range start seeks to the key frame at or before it (0 is a position like
// any other); a failed seek leaves the position as it is.
int PlayFile(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, ProgramViewer *pViewer, const char *pszUrl)
{
    Program *pProgram = pSession->pProgram;
    const ProgramFileOps *pOps = ProgramGetFileOps();
    int nState = pSession->nState;
    int bPlaying = nState == STATE_PLAYING || nState == STATE_FINISHED;
    int bStart = 0, bEnd = 0;
    uint32_t uStart = 0, uEnd = 0;
    const char *pszRange = GetHeaderValue(pMsg, "Range");
    ParseRange(pszRange, &bStart, &uStart, &bEnd, &uEnd);
    if (!pViewer->packer.pfnSink)
        SetUpPacker(pViewer);
    uint32_t uPos = pViewer->bMediaSent ? pViewer->uLastMediaTime : pViewer->uStartMediaTime;
    uint32_t uReached = 0;
    if (bStart && pOps->pfnSeek && pOps->pfnSeek(pProgram->pReader, uStart, &uReached)) {
        // What was queued belongs to the old position (the packet on the wire
        // is finished).
        FileRewindSeqs(pViewer, 0);
        OutQueuePurgeMedia(&pSession->outq);
        FileClearResume(pViewer);
        pViewer->bEnded = 0;
        uPos = uReached;
        FileRestartAt(pViewer, uPos);
    } else if (nState == STATE_PAUSED) {
        if (!pViewer->bEnded && !FileResume(pViewer, &uPos)) {
            // Paused before anything went out: from where PLAY began.
            uPos = pViewer->uStartMediaTime;
            if (pOps->pfnSeek && pOps->pfnSeek(pProgram->pReader, uPos, &uReached))
                uPos = uReached;
        }
        FileRestartAt(pViewer, uPos);
    } else if (!bPlaying) {
        uPos = pOps->pfnPosition ? pOps->pfnPosition(pProgram->pReader) : 0;
        FileRestartAt(pViewer, uPos);
    }
    QueueFileDataStart(pViewer, uPos);
    // A Range end inside the file is where playing stops; a Range without
    // one plays to the end of the file.
    uint32_t uDuration = pProgram->uDurationMs;
    if (pszRange && (bStart || bEnd)) {
        pViewer->bHaveEnd = bEnd && uEnd < uDuration && (int32_t)(uEnd - uPos) > 0;
        pViewer->uEndMs = uEnd;
    }
    uint32_t uTo = pViewer->bHaveEnd ? pViewer->uEndMs : uDuration;
    char szInfo[900], szAfter[1024], szRange[80], szLines[100], szHead[1400];
    BuildFileRtpInfo(pViewer, pszUrl, uPos, szInfo, sizeof szInfo);
    snprintf(szRange, sizeof szRange, "Range: npt=%u.%03u-%u.%03u\r\n", uPos / 1000, uPos % 1000, uTo / 1000,
             uTo % 1000);
    snprintf(szAfter, sizeof szAfter, "RTP-Info: %s\r\n", szInfo);
    size_t nHead = RtspFormatReply(szHead, sizeof szHead, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE,
                                   pSession->uReplySeq, PlayRangeLines(pMsg, szRange, szLines, sizeof szLines),
                                   pSession->uId, pSession->szDate, szAfter);
    pSession->nState = pViewer->bEnded ? STATE_FINISHED : STATE_PLAYING;
    // The answer goes behind the replies queued before it, not behind paced
    // media (nor the data track's start packets).
    const DataBlock *pAfter = nullptr;
    for (uint32_t i = 0; i < pSession->outq.nItems; i++) {
        const DataBlock *p = EntryAt(&pSession->outq, i).pBlock;
        if (!(p->uFlags & DB_MEDIA))
            pAfter = p;
    }
    int bOk = nHead > 0 && SendReply2(pSession, pPort, szHead, nHead, pAfter);
    pSession->uReplySeq++;
    if (!bOk)
        return 0;
    StartPlayTimer(pSession);
    return 1;
}

} // namespace

int HandlePlay(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    Program *pProgram = pSession->pProgram;
    int nState = pSession->nState;
    int bFile = pProgram && !pProgram->bLive;
    // RFC 7826: PLAY in the Play state is answered (a seek with a Range).
    int bPlaying = nState == STATE_PLAYING || (bFile && nState == STATE_FINISHED);
    if ((nState != STATE_SETUP && nState != STATE_PAUSED && !bPlaying) || !pProgram)
        return Refuse(pSession, pPort, RTSP_455);
    char szUrl[RTSP_URI_MAX + 1];
    BaseUrl(StrText(&pMsg->strUri), szUrl, sizeof szUrl);
    char szAfter[1024], szInfo[900], szLines[100];
    const char *pszRangeNow = PlayRangeLines(pMsg, "Range: npt=now-\r\n", szLines, sizeof szLines);
    MakeDateText(pSession->szDate, sizeof pSession->szDate);
    if (pSession->uFlags & SESSION_ANNOUNCE) {
        pSession->nState = STATE_PLAYING;
        BuildRtpInfo(pSession, szUrl, szInfo, sizeof szInfo, 0, 0);
        snprintf(szAfter, sizeof szAfter, "RTP-Info: %s\r\n", szInfo);
        return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE, pszRangeNow,
                            szAfter);
    }
    ProgramViewer *pViewer = ViewerOf(pSession);
    if (!pViewer)
        return Refuse(pSession, pPort, RTSP_455);
    if (bFile)
        return PlayFile(pSession, pPort, pMsg, pViewer, szUrl);
    if (bPlaying) {
        // A live program cannot seek: nothing changes.
        BuildRtpInfo(pSession, szUrl, szInfo, sizeof szInfo, 0, 0);
        snprintf(szAfter, sizeof szAfter, "RTP-Info: %s\r\n", szInfo);
        return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE, pszRangeNow,
                            szAfter);
    }
    pViewer->uPlayStartTick = getTickCount();
    char szHead[1400];
    size_t nHead;
    const DataBlock *pAfter = OutQueueLast(&pSession->outq);
    // The PLAY answer goes first; the cached key frame follows it. A resumed
    // viewer restarts at a key frame too: the cache's last one when it is
    // newer than what it saw, else the next one.
    pViewer->uLastTakenTick = getTickCount();
    int bResume = pViewer->bMediaSent;
    if (!bResume) {
        FillBufferAtFirstPlay(pViewer);
        // The data track starts where the viewer does, the time its sender
        // reports map to now: players that sync their streams on reports, or
        // time them by arrival, would take any other start as early or late.
        uint32_t uNowMs = 0;
        if (ProgramLiveEdgeMs(pProgram, ProgramNowNs(), &uNowMs))
            QueueDataTrackStart(pViewer, uNowMs - (pViewer->bPaced ? pViewer->uBehindMs : 0), pAfter);
    } else {
        DataBlock *pKey = LastCachedKeyFrame(pProgram);
        pViewer->bPaced = 0;
        if (pKey && (!pViewer->bVideoSent || (int32_t)(pKey->uMediaTime - pViewer->uLastVideoTime) > 0)) {
            pViewer->bSkipToKey = 0;
            if (FillFromCache(pViewer, pKey) > 0)
                ViewerStartPaced(pViewer, pKey->uMediaTime);
        } else if (pProgram->nVideoTrack >= 0)
            pViewer->bSkipToKey = 1;
    }
    DataBlock *pLast = OutQueueLast(&pSession->outq);
    pViewer->uStartMediaTime = (pLast && pLast != pAfter) ? pLast->uMediaTime : LastCachedTime(pProgram);
    if (bResume)
        BuildResumeRtpInfo(pViewer, pAfter, szUrl, szInfo, sizeof szInfo);
    else
        BuildLiveRtpInfo(pViewer, szUrl, szInfo, sizeof szInfo);
    snprintf(szAfter, sizeof szAfter, "RTP-Info: %s\r\n", szInfo);
    nHead = RtspFormatReply(szHead, sizeof szHead, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE,
                            pSession->uReplySeq, pszRangeNow, pSession->uId, pSession->szDate, szAfter);
    pSession->nState = STATE_PLAYING;
    return SendPlayAnswer(pViewer, szHead, nHead, pAfter);
}

int HandlePause(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    // Media already partly on the wire stay: an interleaved stream must not
    // break; a viewer gets the rest of that frame. A live program's PLAY goes
    // on at a key frame, a file program's after what went out.
    ProgramViewer *pViewer = ViewerOf(pSession);
    int bFile = pViewer && !pViewer->pProgram->bLive;
    if (pViewer)
        ViewerSkipAhead(pViewer, 0);
    else
        OutQueuePurgeMedia(&pSession->outq);
    // A file program at its end is still in the Play state (RFC 7826).
    if (pSession->nState != STATE_PLAYING && !(bFile && pSession->nState == STATE_FINISHED))
        return Refuse(pSession, pPort, RTSP_455);
    pSession->nState = STATE_PAUSED;
    return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE, nullptr, nullptr);
}

int HandleTeardown(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    // The connection stays for a new SETUP or DESCRIBE; the idle limits end it.
    SessionResetPlayback(pSession);
    return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE, nullptr, nullptr);
}

void PlaybackRefill(RtspSession *pSession)
{
    ProgramViewer *pViewer = ViewerOf(pSession);
    if (pViewer && !pViewer->pProgram->bLive)
        FillBufferFromFile(pViewer);
}

void PlaybackInstall(void)
{
    static const SessionProgramOps s_ops = {ProgramPushFrame, ProgramClockRate, ProgramSessionRelease,
                                            ProgramNameOf,    ProgramIsLive,    PlaybackRefill,
                                            PlaybackMaySend,  PlaybackSent,     ProgramOnFree,
                                            ProgramFlushViewersBetweenReads,    PlaybackProgramEnding,
                                            PlaybackViewerEnding};
    SessionSetProgramOps(&s_ops);
    ProgramRegistryInstall();
    RtspSetMethodHandler("DESCRIBE", HandleDescribe);
    RtspSetMethodHandler("QUICKPLAY", HandleQuickPlay);
    RtspSetMethodHandler("SETUP", HandleSetup);
    RtspSetMethodHandler("PLAY", HandlePlay);
    RtspSetMethodHandler("PAUSE", HandlePause);
    RtspSetMethodHandler("TEARDOWN", HandleTeardown);
}

void PlaybackViewerEnding(RtspSession *pSession)
{
    ProgramViewer *pViewer = ViewerOf(pSession);
    if (!pViewer || pSession->nState != STATE_PLAYING || (pSession->uFlags & SESSION_INTERLEAVED))
        return;
    LogPrintf("PlaybackViewerEnding(%s): BYE to the UDP viewer from %s.\r\n", pViewer->pProgram->pszName,
              pSession->pCmdPort ? pSession->pCmdPort->szRemote : "");
    SendGoodbyeReports(pViewer, "session ended");
}

void PlaybackProgramEnding(RtspSession *pSession)
{
    ProgramViewer *pViewer = ViewerOf(pSession);
    if (!pViewer || pSession->nState != STATE_PLAYING || !pViewer->pProgram || !pViewer->pProgram->bLive)
        return;
    LogPrintf("PlaybackProgramEnding(%s): BYE to the viewer from %s.\r\n", pViewer->pProgram->pszName,
              pSession->pCmdPort ? pSession->pCmdPort->szRemote : "");
    pViewer->bPaced = 0; // what is queued goes now, the goodbye behind it
    ViewerFlush(pViewer, 0);
    SendGoodbyeReports(pViewer, "stream ended");
    ViewerFlush(pViewer, 0);
    pSession->bCloseGently = 1; // what was written is read before the close
}
