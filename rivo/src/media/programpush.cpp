// Pushers and subscribers: their requests, login and pushed frames.
#include "media/programpush.h"

#include "ini/inifile.h"
#include "base/rivolog.h"
#include "media/lowenergy.h"
#include "media/program.h"
#include "media/programcache.h"
#include "rtsp/librtsp.h"
#include "server/auth.h"
#include "server/rtspmethods.h"
#include "server/server.h"
#include "sys/devpath.h"
#include "sys/process.h"

#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Auth *g_pPushAuth; // accounts of pushers: MAIN AnnounceUser or the super user

const char *const SZ_GUID_SECTION = "GUID";
// guid.dat stays within the text the server's INI functions are made for;
// beyond it REGISTER hands out no new name (known Guids keep theirs).
const long GUID_FILE_MAX = INI_BASE_TEXT_WIDE;

int Reply(RtspSession *pSession, RtspPort *pPort, const char *pszStatus, unsigned int uFlags,
          const char *pszBefore = nullptr)
{
    return SessionReply(pSession, pPort, pszStatus, uFlags, pszBefore, nullptr);
}

void CopyTracksToSession(const Program *pProgram, RtspSession *pSession)
{
    pSession->nTracks = pProgram->nTracks;
    for (int i = 0; i < SESSION_MAX_TRACKS; i++) {
        SessionTrack &t = pSession->aTracks[i];
        if (i >= pProgram->nTracks)
            continue;
        const ProgramTrack &p = pProgram->aTracks[i];
        t.nTrackId = p.nTrackId;
        t.nPayloadType = p.nPayloadType;
        t.uType = p.uType;
        t.uClockRate = p.uClockRate;
        t.nRtpChannel = p.nRtpChannel;
        t.nRtcpChannel = p.nRtcpChannel;
    }
}

// --- push-side authentication ---------------------------------------------------

int PusherGetAccount(const Auth *pAuth, const char *, const char *, const char *pszUser, char *pszPwd,
                     size_t nPwdSize, int *pnLevel)
{
    pszPwd[0] = '\0';
    if (!pszUser || !*pszUser)
        return 0;
    const char *pszCfg = AuthGetCfgPath(pAuth);
    char szName[64], szPwd[64];
    // The announce account first, then the super user; empty accounts never match.
    const char *aKeys[2][3] = {{"MAIN", "AnnounceUser", "AnnouncePwd"}, {"USERS", "SuperUser", "SuperPwd"}};
    for (auto &k : aKeys) {
        IniReadString(&g_IniRivo, k[0], k[1], szName, sizeof szName, "", pszCfg);
        IniReadString(&g_IniRivo, k[0], k[2], szPwd, sizeof szPwd, "", pszCfg);
        if (szName[0] && szPwd[0] && strcmp(szName, pszUser) == 0) {
            snprintf(pszPwd, nPwdSize, "%s", szPwd);
            if (pnLevel)
                *pnLevel = USER_LEVEL_SUPER;
            return 1;
        }
    }
    return 0;
}

// The REGISTER token of either push account.
int UserAuthMatches(const char *pszToken)
{
    if (!pszToken || strlen(pszToken) != 16)
        return 0;
    const char *pszCfg = g_Server.szCfgPath;
    const char *aKeys[2][3] = {{"MAIN", "AnnounceUser", "AnnouncePwd"}, {"USERS", "SuperUser", "SuperPwd"}};
    for (auto &k : aKeys) {
        char szName[64], szPwd[64], szExpect[20];
        IniReadString(&g_IniRivo, k[0], k[1], szName, sizeof szName, "", pszCfg);
        IniReadString(&g_IniRivo, k[0], k[2], szPwd, sizeof szPwd, "", pszCfg);
        if (!szName[0] || !szPwd[0])
            continue;
        if (GenSimpleAuthStr(szName, szPwd, szExpect) && AuthSecretEquals(szExpect, pszToken))
            return 1;
    }
    return 0;
}

// Digest state of a pusher between the 401 challenge and its answer: the
// session's own, so no other connection can displace it.
AuthState *PendingAuthState(RtspSession *pSession) { return &pSession->pushAuth; }

// A pusher that passed starts afresh: its next challenge gets a new nonce.
void ForgetPendingAuth(RtspSession *pSession) { AuthStateInit(&pSession->pushAuth); }

// --- guid.dat ---------------------------------------------------------------

int IsValidGuid(const char *pszGuid)
{
    size_t n = strlen(pszGuid);
    if (n < 1 || n > 62 || strcasecmp(pszGuid, "MaxRegisterId") == 0)
        return 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)pszGuid[i];
        if (!isalnum(c) && c != ':' && c != '.' && c != '_' && c != '-')
            return 0;
    }
    return 1;
}

// --- component -----------------------------------------------------------------

// Set-up and tear-down of what request handlers use run on the scheduler,
// between two requests (the listener is already open at start-up).
void SetUpOnScheduler(void *pArg)
{
    ServerState *pServer = static_cast<ServerState *>(pArg);
    // Pushers answer a Digest challenge: their password never travels in clear.
    g_pPushAuth = AuthCreate(AUTH_KIND_DIGEST, "RIVO", pServer->szCfgPath, 0, PusherGetAccount);
}

void TearDownOnScheduler(void *)
{
    AuthRelease(g_pPushAuth);
    g_pPushAuth = nullptr;
}

int ProgramStart(ServerState *pServer)
{
    ProgramSettings &s = g_ProgramSettings;
    int n = IniReadInt(&g_IniRivo, "SERVER", "LowEnergyIdleTime", 60, pServer->szCfgPath);
    s.nSleepIdleSec = n < 1 ? 1 : (n > 3600 ? 3600 : n);
    IniReadString(&g_IniRivo, "MAIN", "AnnounceUser", s.szAnnounceUser, sizeof s.szAnnounceUser, "",
                              pServer->szCfgPath);
    IniReadString(&g_IniRivo, "MAIN", "AnnouncePwd", s.szAnnouncePwd, sizeof s.szAnnouncePwd, "",
                              pServer->szCfgPath);
    LowEnergyLoadSettings(pServer->szCfgPath);
    if (!ServerCallOnScheduler(SetUpOnScheduler, pServer, 5000))
        return 0;
    return g_pPushAuth != nullptr;
}

void ProgramStop(ServerState *)
{
    // A scheduler that does not answer keeps the object: it may still be in use.
    ServerCallOnScheduler(TearDownOnScheduler, nullptr, 5000);
}

// --- session operations -----------------------------------------------------

uint32_t Be32At(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Drops what the cache holds of the video frame being pushed (its video
// packets at the tail, behind the audio between them); every viewer that got
// a part of it resumes at the next key frame.
void DropOpenFrame(Program *pProgram)
{
    uintptr_t u = ListLast(&pProgram->cache, 0);
    while (u) {
        uintptr_t uPrev = ListPrev(&pProgram->cache, u, 0);
        DataBlock *p = reinterpret_cast<DataBlock *>(u);
        if (IsVideoBlock(p)) {
            if (p->nLen < 16 || Be32At(DataBlockBytes(p) + 8) != pProgram->uFrameOutTs)
                break;
            ProgramCacheRemove(pProgram, p);
        }
        u = uPrev;
    }
    for (int i = 0; i < pProgram->nViewers; i++)
        if (pProgram->nVideoTrack >= 0)
            pProgram->ppViewers[i]->bSkipToKey = 1;
}

// Frame gathering of the video track: 1 when the packet may be cached, 0 when
// it belongs to a frame above the limits.
int AcceptVideoPacket(Program *pProgram, uint32_t uTs, uint32_t uOut, unsigned int nLen, int bMarker)
{
    if (!pProgram->bFrameOpen || uTs != pProgram->uFrameTs) {
        pProgram->bFrameOpen = 1;
        pProgram->uFrameTs = uTs;
        pProgram->uFrameOutTs = uOut;
        pProgram->nFramePackets = 0;
        pProgram->uFrameBytes = 0;
        pProgram->bFrameDropped = 0;
    }
    int bTake = !pProgram->bFrameDropped;
    if (bTake) {
        pProgram->nFramePackets++;
        pProgram->uFrameBytes += nLen;
        if (pProgram->nFramePackets > PROGRAM_FRAME_MAX_PACKETS || pProgram->uFrameBytes > PROGRAM_FRAME_MAX_BYTES) {
            LogPrintf("Program(%s): a video frame above %u packets or %u bytes is dropped.\r\n", pProgram->pszName,
                      (unsigned)PROGRAM_FRAME_MAX_PACKETS, (unsigned)PROGRAM_FRAME_MAX_BYTES);
            DropOpenFrame(pProgram);
            pProgram->bFrameDropped = 1;
            bTake = 0;
        }
    }
    if (bMarker)
        pProgram->bFrameOpen = 0;
    return bTake;
}

} // namespace

int ProgramPushFrame(RtspSession *pSession, const unsigned char *pFrame, unsigned int nLen)
{
    Program *pProgram = pSession->pProgram;
    if (!pProgram || !pProgram->bLive || pProgram->pPusher != pSession)
        return 1;
    int nChannel = pFrame[1];
    int nTrack = -1;
    for (int i = 0; i < pProgram->nTracks; i++)
        if (pProgram->aTracks[i].nRtpChannel == nChannel)
            nTrack = i;
    if (nTrack < 0)
        return 1;
    const unsigned char *pRtp = pFrame + 4;
    if ((pRtp[0] & 0xC0) != 0x80)
        return 1;
    uint32_t uTs = Be32At(pRtp + 4);
    uint32_t uOut = uTs, uMs = 0;
    ProgramMapTimestamp(pProgram, nTrack, uTs, ProgramNowNs(), &uOut, &uMs);
    int bVideo = nTrack == pProgram->nVideoTrack;
    if (bVideo && !AcceptVideoPacket(pProgram, uTs, uOut, nLen, (pRtp[1] & 0x80) != 0))
        return 1;
    int bKey = bVideo && pProgram->pfnKeyTest && pProgram->pfnKeyTest(pFrame, nLen);
    DataBlock *pBlock = MakeDataBlock(pFrame, nLen, 1, bVideo, bKey);
    if (!pBlock)
        return 0;
    pBlock->uMediaTime = uMs;
    if (uOut != uTs) {
        // Rescaled once here: the cache and every viewer share the packet.
        unsigned char *p = DataBlockBytes(pBlock) + 4 + 4;
        p[0] = (unsigned char)(uOut >> 24);
        p[1] = (unsigned char)(uOut >> 16);
        p[2] = (unsigned char)(uOut >> 8);
        p[3] = (unsigned char)uOut;
    }
    if (pProgram->auTrackSsrc[nTrack] == 0)
        pProgram->auTrackSsrc[nTrack] = Be32At(pRtp + 8);
    pProgram->aClock[nTrack].uLastSeq = (uint16_t)((pRtp[2] << 8) | pRtp[3]);
    CachePacketEx(pProgram, pBlock);
    return 1;
}

void ProgramRegistryInstall(void)
{
    RtspSetMethodHandler("ANNOUNCE", HandleAnnounce);
    RtspSetMethodHandler("REGISTER", HandleRegister);
    RtspSetMethodHandler("SUBSCRIBE", HandleSubscribe);
    static const ServerComponent s_component = {"program registry", ProgramStart, ProgramStop};
    static int s_bAdded;
    if (!s_bAdded)
        s_bAdded = ServerAddComponent(&s_component);
}

int IsLocalConnection(const RtspSession *pSession, const RtspPort *pPort)
{
    const RtspPort *aPorts[3] = {pPort, pSession->pCmdPort, pSession->pReplyPort};
    for (const RtspPort *p : aPorts) {
        if (!p)
            continue;
        if (p->uFlags & (PORT_EXTERNAL | PORT_TUNNEL_POST))
            return 0;
        if (p->nKind != PORT_TCP || p->remote.sin_family != AF_INET ||
            p->remote.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            return 0;
    }
    return 1;
}

int PushRequestAllowed(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, int *pbKeep)
{
    *pbKeep = 1;
    // SECURITY: a live program's name is the device's pusher's: every
    // announcer proves it, this host's too (any process here could connect).
    if (pSession->uFlags & SESSION_ANNOUNCE)
        return 1;
    const char *pszMethod = StrText(&pMsg->strMethod);
    if (strcasecmp(pszMethod, "REGISTER") == 0) {
        const char *pszToken = GetHeaderValue(pMsg, "UserAuth");
        if (UserAuthMatches(pszToken))
            return 1;
        if (pszToken)
            SessionLoginFailed(pSession, pszMethod);
        Reply(pSession, pPort, RTSP_401, 0);
        return 0;
    }
    AuthRequest req = {};
    req.pszMethod = pszMethod;
    req.pszUri = StrText(&pMsg->strUri);
    req.pszAuthorization = GetHeaderValue(pMsg, "Authorization");
    char szLine[AUTH_CHALLENGE_SIZE];
    AuthState *pState = PendingAuthState(pSession);
    int nResult = g_pPushAuth ? AuthCheckRequest(g_pPushAuth, &req, pState, szLine, sizeof szLine) : AUTH_ERROR;
    if (nResult == AUTH_PASS) {
        ForgetPendingAuth(pSession);
        LogPrintf("%s(socket=0x%x) from %s: pusher credentials accepted.\r\n", pszMethod, pPort->nSocket,
                  pPort->szRemote);
        return 1;
    }
    if (nResult == AUTH_CHALLENGE) {
        LogPrintf("%s(socket=0x%x) from %s: pusher credentials asked; challenged.\r\n", pszMethod, pPort->nSocket,
                  pPort->szRemote);
        Reply(pSession, pPort, RTSP_401, 0, szLine);
        pSession->uReplySeq--; // a challenge does not advance the sequence
        return 0;
    }
    if (nResult == AUTH_REFUSED)
        SessionLoginFailed(pSession, pszMethod);
    else
        LogPrintf("%s(socket=0x%x): pusher credentials cannot be checked.\r\n", pszMethod, pPort->nSocket);
    static const char s_sz403[] = RTSP_403;
    Reply(pSession, pPort, s_sz403, REPLY_NO_SERVER);
    *pbKeep = 0;
    return 0;
}

// 1 while a session's connections are open at the other end too. A pusher
// that closed its connection and connects again can announce before that
// close is read here: its old connection is then no longer ESTABLISHED.
int PeerStillConnected(const RtspSession *pSession)
{
    for (const RtspPort *p : {pSession->pCmdPort, pSession->pReplyPort}) {
        if (!p || p->nSocket < 0)
            return 0;
        struct tcp_info ti;
        socklen_t nLen = sizeof ti;
        if (getsockopt(p->nSocket, IPPROTO_TCP, TCP_INFO, &ti, &nLen) == 0) {
            if (ti.tcpi_state != TCP_ESTABLISHED)
                return 0;
            continue;
        }
        // Not TCP (a tunnel's socket pair): a read that sees the end.
        char c;
        ssize_t n = recv(p->nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return 0;
    }
    return 1;
}

int HandleAnnounce(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (pSession->nState != STATE_INIT) {
        Reply(pSession, pPort, RTSP_455, REPLY_LONG);
        return 0;
    }
    int bKeep = 1;
    if (!PushRequestAllowed(pSession, pPort, pMsg, &bKeep))
        return bKeep;
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    if (!pszType || strcmp(pszType, "application/sdp") != 0 || pMsg->nBodyLen == 0 || !pMsg->pBody) {
        Reply(pSession, pPort, RTSP_400_NO_SDP, REPLY_LONG);
        return 0;
    }
    const char *pszName = GetProgramName(StrText(&pMsg->strUri));
    if (!IsValidProgramName(pszName)) {
        LogPrintf("HandleAnnounce(): refused the program name \"%.64s\".\r\n", pszName);
        Reply(pSession, pPort, RTSP_400, REPLY_LONG);
        return 0;
    }
    uint32_t uPeer = pSession->pCmdPort ? pSession->pCmdPort->remote.sin_addr.s_addr : 0;
    Program *pOld = reinterpret_cast<Program *>(AvlGet(&g_Server.programMap, reinterpret_cast<uintptr_t>(pszName)));
    if (pOld && pOld->pPusher && pOld->uPusherIp != uPeer) {
        Reply(pSession, pPort, RTSP_502, REPLY_LONG);
        return 0;
    }
    // SECURITY: this host's pushers need no credentials, so a local
    // connection takes over a live program only once its pusher has gone:
    // another process of this host must not replace the stream.
    if (pOld && pOld->pPusher && pOld->pPusher != pSession && IsLocalConnection(pSession, pPort) &&
        PeerStillConnected(pOld->pPusher)) {
        const RtspPort *pOldPort = pOld->pPusher->pCmdPort;
        LogPrintf("HandleAnnounce(): %s is pushed from %s, which is still connected: the ANNOUNCE from %s is "
                  "refused.\r\n", pszName, pOldPort ? pOldPort->szRemote : "", pPort->szRemote);
        Reply(pSession, pPort, RTSP_502, REPLY_LONG);
        return 0;
    }
    // The new program is made before the old one goes: a refused SDP
    // ends nothing that plays.
    if (pMsg->nBodyLen >= PROGRAM_SDP_MAX) {
        Reply(pSession, pPort, RTSP_501, REPLY_LONG);
        return 0;
    }
    Program *pProgram = ProgramNew(pszName, 1);
    if (pProgram)
        pProgram->pszSdp = strndup(pMsg->pBody, pMsg->nBodyLen);
    if (!pProgram || !pProgram->pszSdp || !ParseProgramSdp(pProgram, pProgram->pszSdp, 1)) {
        if (pProgram)
            ProgramFree(pProgram);
        Reply(pSession, pPort, RTSP_501, REPLY_LONG);
        return 0;
    }
    if (pOld) {
        LogPrintf("The same pusher Announce again, Destroy the old program.\r\n");
        // This session may watch the old program (a subscriber): it lets go
        // first, so that ending the old program's sessions does not end it.
        ProgramDetach(pSession);
        pSession->uFlags &= ~SESSION_SUBSCRIBER;
        RtspSession *pOldPusher = pOld->pPusher;
        if (pOldPusher) {
            DestroySession(pOldPusher); // ends its viewers and frees the program
        } else {
            // A program without its pusher: end whoever still watches it (the
            // last one frees it, so it is not looked at afterwards).
            for (int n = pOld->nViewers; n-- > 0;)
                DestroySession(pOld->ppViewers[n]->pSession);
        }
        // Whatever kept a reference, the name now belongs to the new program.
        pOld = reinterpret_cast<Program *>(AvlGet(&g_Server.programMap, reinterpret_cast<uintptr_t>(pszName)));
        if (pOld)
            AvlRemove(&g_Server.programMap, reinterpret_cast<uintptr_t>(pOld->pszName), 1);
    }
    if (!AvlInsert(&g_Server.programMap, reinterpret_cast<uintptr_t>(pProgram->pszName),
                   reinterpret_cast<uintptr_t>(pProgram))) {
        ProgramFree(pProgram);
        Reply(pSession, pPort, RTSP_501, REPLY_LONG);
        return 0;
    }
    ListAppend(&g_Server.programs, reinterpret_cast<uintptr_t>(pProgram));
    pProgram->uPusherIp = uPeer;

    // The pusher counts as a reference but is not on the viewer list.
    ProgramDetach(pSession);
    pSession->pProgram = pProgram;
    pProgram->nRef++;
    pProgram->pPusher = pSession;
    pSession->uFlags |= SESSION_ANNOUNCE;
    pSession->nState = STATE_DESCRIBED;
    CopyTracksToSession(pProgram, pSession);
    const char *pszRemote = pSession->pCmdPort ? pSession->pCmdPort->szRemote : "";
    LogPrintf("CreateLiveProgram(Uri=%s), pointer=0x%x, Remote=%s.\r\n", pszName,
              (unsigned int)(uintptr_t)pProgram, pszRemote);
    WriteEventLog("CreateLiveProgram(Uri=%s), pointer=0x%x, Remote=%s", pszName,
                  (unsigned int)(uintptr_t)pProgram, pszRemote);
    if (!Reply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE))
        return 0;
    LowEnergyWatch(pSession);
    return 1;
}

int HandleRegister(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    int bKeep = 1;
    if (!PushRequestAllowed(pSession, pPort, pMsg, &bKeep))
        return bKeep;
    const char *pszGuid = GetHeaderValue(pMsg, "Guid");
    if (!pszGuid) {
        Reply(pSession, pPort, RTSP_400_NO_GUID, 0);
        return 1;
    }
    if (!IsValidGuid(pszGuid)) {
        LogPrintf("HandleRegister(): refused a Guid.\r\n");
        Reply(pSession, pPort, RTSP_400, 0);
        return 1;
    }
    const char *pszPath = g_Server.szGuidPath;
    // A guid.dat that exists but cannot be read would hand names out twice.
    if (DevAccess(pszPath, F_OK) == 0 && DevAccess(pszPath, R_OK | W_OK) != 0) {
        LogPrintf("HandleRegister(): %s cannot be read or written!\r\n", pszPath);
        Reply(pSession, pPort, RTSP_501, 0);
        return 1;
    }
    char szName[64] = "", szResult[96];
    IniReadString(&g_IniRivo, SZ_GUID_SECTION, pszGuid, szName, sizeof szName, "", pszPath);
    if (!szName[0]) {
        int nId = IniReadInt(&g_IniRivo, SZ_GUID_SECTION, "MaxRegisterId", 1001, pszPath);
        if (nId < 1001 || nId >= 1000000000)
            nId = 1001;
        snprintf(szName, sizeof szName, "cam%d", nId);
        struct stat st;
        long nSize = DevStat(pszPath, &st) == 0 ? (long)st.st_size : 0;
        // The new line, and room for the counter to grow by a digit.
        long nAdd = (long)(strlen(pszGuid) + strlen(szName) + 4);
        if (nSize + nAdd > GUID_FILE_MAX) {
            LogPrintf("HandleRegister(): %s is full (%ld bytes): no new name.\r\n", pszPath, nSize);
            Reply(pSession, pPort, RTSP_501, 0);
            return 1;
        }
        // The counter goes first: a failure after it only skips a number.
        if (!IniWriteInt(&g_IniRivo, SZ_GUID_SECTION, "MaxRegisterId", nId + 1, pszPath) ||
            !IniWriteString(&g_IniRivo, SZ_GUID_SECTION, pszGuid, szName, pszPath)) {
            LogPrintf("HandleRegister(): cannot write %s!\r\n", pszPath);
            Reply(pSession, pPort, RTSP_501, 0);
            return 1;
        }
        g_Server.nMaxRegisterId = nId + 1;
    }
    snprintf(szResult, sizeof szResult, "Result: %s\r\n", szName);
    return Reply(pSession, pPort, RTSP_200, 0, szResult) ? 1 : 0;
}

int HandleSubscribe(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszUser = GetHeaderValue(pMsg, "UserName");
    const char *pszToken = GetHeaderValue(pMsg, "UserAuth");
    if (!pszUser || !pszToken) {
        Reply(pSession, pPort, RTSP_401, REPLY_LONG);
        return 0;
    }
    if (pSession->nState != STATE_INIT) {
        Reply(pSession, pPort, RTSP_455, REPLY_LONG);
        return 0;
    }
    char szName[RTSP_URI_MAX + 1];
    RequestProgramName(StrText(&pMsg->strUri), 0, szName, sizeof szName);
    const char *pszName = szName;
    Program *pProgram = FindLiveProgram(pszName);
    if (!pProgram) {
        Reply(pSession, pPort, RTSP_404, REPLY_LONG);
        return 0;
    }
    if (pProgram->nDataTrack < 0) {
        Reply(pSession, pPort, RTSP_455, REPLY_LONG);
        return 0;
    }
    // The account is checked before the program is touched (no WAKE for strangers).
    char szPwd[AUTH_USER_MAX + 1], szExpect[20];
    int nLevel = USER_LEVEL_NONE;
    if (!g_Server.pAuth ||
        !GetUserAccount(static_cast<const Auth *>(g_Server.pAuth), pProgram->pszName + 1, pProgram->pszUsers,
                        pszUser, szPwd, sizeof szPwd, &nLevel) ||
        !GenSimpleAuthStr(pszUser, szPwd, szExpect) || !AuthSecretEquals(szExpect, pszToken)) {
        SessionLoginFailed(pSession, "SUBSCRIBE");
        Reply(pSession, pPort, RTSP_401, REPLY_LONG);
        return 0;
    }
    ProgramViewer *pViewer = ProgramAttach(pProgram, pSession);
    if (!pViewer) {
        Reply(pSession, pPort, RTSP_501, REPLY_LONG);
        return 0;
    }
    if (g_Server.bLowEnergy && pProgram->bSleeping)
        WakeProgram(pProgram);
    pSession->nUserLevel = nLevel;
    snprintf(pSession->szUser, sizeof pSession->szUser, "%s", pszUser);
    pSession->uFlags |= SESSION_SUBSCRIBER;
    if (!Reply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE))
        return 0;
    WriteEventLog("CreateSubscribeClient(Uri=%s), Remote=%s", pszName,
                  pSession->pCmdPort ? pSession->pCmdPort->szRemote : "");
    return 1;
}
