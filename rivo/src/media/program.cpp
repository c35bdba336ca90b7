// Program registry, pushed streams and fan-out.
#include "media/program.h"

#include "ini/inifile.h"
#include "base/rivolog.h"
#include "media/lowenergy.h"
#include "media/playback.h"
#include "rtsp/librtsp.h"
#include "server/auth.h"
#include "server/server.h"
#include "sys/devpath.h"
#include "sys/process.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <errno.h>
#include <limits.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

ProgramSettings g_ProgramSettings;

namespace {

ProgramRecorderOps g_recorderOps;
ProgramFileOps g_fileOps;
Auth *g_pPushAuth; // accounts of pushers: MAIN AnnounceUser or the super user

const char *const SZ_GUID_SECTION = "GUID";
// guid.dat stays within the text the server's INI functions are made for;
// beyond it REGISTER hands out no new name (known Guids keep theirs).
const long GUID_FILE_MAX = INI_BASE_TEXT_WIDE;

// --- small helpers ---------------------------------------------------------

char *DupText(const char *p, size_t n)
{
    char *q = static_cast<char *>(malloc(n + 1));
    if (q) {
        memcpy(q, p, n);
        q[n] = '\0';
    }
    return q;
}

uint32_t RandomWord()
{
    uint32_t u = 0;
    if (getrandom(&u, sizeof u, 0) != (ssize_t)sizeof u)
        u = (uint32_t)time(nullptr) * 2654435761u ^ (uint32_t)getTickCount();
    return u;
}

int Reply(RtspSession *pSession, RtspPort *pPort, const char *pszStatus, unsigned int uFlags,
          const char *pszBefore = nullptr)
{
    return SessionReply(pSession, pPort, pszStatus, uFlags, pszBefore, nullptr);
}

// --- the viewer list ---------------------------------------------------------

int AddViewer(Program *pProgram, ProgramViewer *pViewer)
{
    if (pProgram->nViewers == pProgram->nViewerCap) {
        int nCap = pProgram->nViewerCap ? pProgram->nViewerCap * 2 : 8;
        ProgramViewer **pp = static_cast<ProgramViewer **>(
            realloc(pProgram->ppViewers, (size_t)nCap * sizeof(ProgramViewer *)));
        if (!pp)
            return 0;
        pProgram->ppViewers = pp;
        pProgram->nViewerCap = nCap;
    }
    pProgram->ppViewers[pProgram->nViewers++] = pViewer;
    return 1;
}

void RemoveViewer(Program *pProgram, ProgramViewer *pViewer)
{
    if (pViewer->pSession->pViewer == pViewer)
        pViewer->pSession->pViewer = nullptr;
    for (int i = 0; i < pProgram->nViewers; i++) {
        if (pProgram->ppViewers[i] == pViewer) {
            // Order is kept: a walk in progress skips nothing it has not seen.
            memmove(&pProgram->ppViewers[i], &pProgram->ppViewers[i + 1],
                    (size_t)(pProgram->nViewers - i - 1) * sizeof(ProgramViewer *));
            pProgram->nViewers--;
            return;
        }
    }
}

// --- cache -----------------------------------------------------------------

void OnFreeCachedBlock(uintptr_t, uintptr_t uData)
{
    DataBlockRelease(reinterpret_cast<DataBlock *>(uData));
}

DataBlock *CacheNext(Program *pProgram, DataBlock *pBlock)
{
    return reinterpret_cast<DataBlock *>(ListNext(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock), 0));
}

DataBlock *CacheFirst(Program *pProgram)
{
    return reinterpret_cast<DataBlock *>(ListFirst(&pProgram->cache, 0));
}

void CacheRemove(Program *pProgram, DataBlock *pBlock)
{
    if (pProgram->pCacheStart == pBlock)
        pProgram->pCacheStart = nullptr;
    pProgram->uCacheBytes -= pBlock->nLen;
    pProgram->nCacheBlocks--;
    ListRemove(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock), 1);
}

int IsVideoBlock(const DataBlock *p) { return (p->uFlags & DB_VIDEO) != 0; }
int IsKeyBlock(const DataBlock *p) { return (p->uFlags & DB_KEY) != 0; }

// Keeps the cache within 1.25 windows plus at most 15 older key frames.
void TrimCache(Program *pProgram, const DataBlock *pNew)
{
    int32_t nWindow = (int32_t)pProgram->uCacheWindowMs;
    DataBlock *pS0 = pProgram->pCacheStart ? pProgram->pCacheStart : CacheFirst(pProgram);
    if (!pS0)
        return;
    uint32_t uT = pNew->uMediaTime;
    int32_t nSpan = (int32_t)(uT - pS0->uMediaTime);
    if (nSpan <= nWindow + nWindow / 4)
        return;

    // A new start: the first key frame inside the window that follows the end
    // of a video frame.
    DataBlock *pFound = nullptr;
    int bFrameEnded = 0;
    for (DataBlock *p = pS0; p; p = CacheNext(pProgram, p)) {
        if (!IsVideoBlock(p))
            continue;
        int bInside = (int32_t)(uT - p->uMediaTime) < nWindow;
        if (bInside && IsKeyBlock(p) && bFrameEnded && p != pS0) {
            pFound = p;
            break;
        }
        bFrameEnded = FrameMarker(p);
    }
    if (pFound) {
        uint32_t uKeyTime = 0;
        int bKeyTime = 0;
        for (DataBlock *p = pS0; p && p != pFound;) {
            DataBlock *pNext = CacheNext(pProgram, p);
            if (!IsVideoBlock(p)) {
                CacheRemove(pProgram, p);
            } else if (IsKeyBlock(p)) {
                pProgram->nKeptKeyFrames++;
                uKeyTime = p->uMediaTime;
                bKeyTime = 1;
            } else if (!bKeyTime || p->uMediaTime != uKeyTime) {
                CacheRemove(pProgram, p);
            }
            p = pNext;
        }
        while (pProgram->nKeptKeyFrames > PROGRAM_KEPT_KEY_FRAMES) {
            DataBlock *pHead = CacheFirst(pProgram);
            if (!pHead || pHead == pFound)
                break;
            uint32_t uHeadTime = pHead->uMediaTime;
            while (pHead && pHead != pFound && pHead->uMediaTime == uHeadTime) {
                DataBlock *pNext = CacheNext(pProgram, pHead);
                CacheRemove(pProgram, pHead);
                pHead = pNext;
            }
            pProgram->nKeptKeyFrames--;
        }
        pProgram->pCacheStart = pFound;
        return;
    }
    // Input without key frames (junk) comes here with every packet: one line
    // a second at most.
    unsigned int uNow = getTickCount();
    if (!pProgram->uNoKeyLogTick || (int)(uNow - pProgram->uNoKeyLogTick) >= 1000) {
        LogPrintf("Warning: Could NOT find the next KeyFrame to remove the items that's before it.\r\n");
        pProgram->uNoKeyLogTick = uNow ? uNow : 1;
    }
    int bAfterMarker = 0;
    for (DataBlock *p = pS0; p;) {
        DataBlock *pNext = CacheNext(pProgram, p);
        int bInside = (int32_t)(uT - p->uMediaTime) < nWindow;
        if (bInside && bAfterMarker) {
            pProgram->pCacheStart = p;
            return;
        }
        if (IsVideoBlock(p))
            bAfterMarker = FrameMarker(p);
        CacheRemove(pProgram, p);
        p = pNext;
    }
    pProgram->pCacheStart = nullptr;
}

// Past a cache limit the oldest blocks go, whatever they are: a pusher that
// never ends its frames, or floods one window, holds no more than the limits.
void EnforceCacheLimits(Program *pProgram)
{
    if (pProgram->uCacheBytes <= PROGRAM_CACHE_MAX_BYTES && pProgram->nCacheBlocks <= PROGRAM_CACHE_MAX_BLOCKS)
        return;
    unsigned int uNow = getTickCount();
    if (!pProgram->uCapLogTick || (int)(uNow - pProgram->uCapLogTick) >= 10000) {
        LogPrintf("Program(%s): cache above its limit (%u blocks, %llu bytes), the oldest go.\r\n", pProgram->pszName,
                  pProgram->nCacheBlocks, (unsigned long long)pProgram->uCacheBytes);
        pProgram->uCapLogTick = uNow ? uNow : 1;
    }
    // Key frames before the window start are counted as kept ones.
    int bBeforeStart = pProgram->pCacheStart != nullptr;
    while (pProgram->uCacheBytes > PROGRAM_CACHE_MAX_BYTES || pProgram->nCacheBlocks > PROGRAM_CACHE_MAX_BLOCKS) {
        DataBlock *pHead = CacheFirst(pProgram);
        if (!pHead)
            break;
        if (pHead == pProgram->pCacheStart) {
            bBeforeStart = 0;
            pProgram->nKeptKeyFrames = 0;
        } else if (bBeforeStart && IsKeyBlock(pHead) && IsVideoBlock(pHead) && pProgram->nKeptKeyFrames > 0) {
            pProgram->nKeptKeyFrames--;
        }
        CacheRemove(pProgram, pHead);
    }
}

// --- programs ----------------------------------------------------------------

void DestroyProgram(Program *pProgram)
{
    ListRemove(&g_Server.programs, reinterpret_cast<uintptr_t>(pProgram), 1);
}

void OnFreeProgram(uintptr_t, uintptr_t uData)
{
    Program *pProgram = reinterpret_cast<Program *>(uData);
    if (pProgram->bLive && pProgram->pszName &&
        AvlGet(&g_Server.programMap, reinterpret_cast<uintptr_t>(pProgram->pszName)) ==
            reinterpret_cast<uintptr_t>(pProgram)) {
        AvlRemove(&g_Server.programMap, reinterpret_cast<uintptr_t>(pProgram->pszName), 1);
    }
    LogPrintf("OnFreeProgram(Uri=%s), pointer=0x%x.\r\n", pProgram->pszName ? pProgram->pszName : "",
              (unsigned int)(uintptr_t)pProgram);
    for (int i = 0; i < pProgram->nRecorders; i++)
        if (g_recorderOps.pfnClose)
            g_recorderOps.pfnClose(pProgram->apRecorders[i]);
    if (pProgram->pReader && g_fileOps.pfnClose)
        g_fileOps.pfnClose(pProgram->pReader);
    int bBigCache = pProgram->uCacheBytes > (8u << 20);
    ListDestroy(&pProgram->cache);
#ifdef __GLIBC__
    // A large cache leaves free heap pages behind: they go back to the system.
    if (bBigCache)
        malloc_trim(0);
#else
    (void)bBigCache;
#endif
    // Every attached session released the program before its end, so the
    // records left (none in practice) still have their sessions.
    for (int i = 0; i < pProgram->nViewers; i++) {
        ProgramViewer *pViewer = pProgram->ppViewers[i];
        if (pViewer->pSession && pViewer->pSession->pViewer == pViewer)
            pViewer->pSession->pViewer = nullptr;
        delete pViewer;
    }
    free(pProgram->ppViewers);
    free(pProgram->pszSdp);
    free(pProgram->pszViewSdp);
    free(pProgram->pszName);
    free(pProgram->pszConfig);
    free(pProgram->pszUsers);
    delete pProgram;
}

} // namespace

Program *ProgramNew(const char *pszName, int bLive)
{
    Program *pProgram = new (std::nothrow) Program();
    if (!pProgram)
        return nullptr;
    pProgram->bLive = bLive;
    pProgram->nVideoTrack = pProgram->nAudioTrack = pProgram->nDataTrack = -1;
    pProgram->uCacheWindowMs = (uint32_t)g_Server.nCacheLimit * 1000u;
    pProgram->nIdleSince = getElapsedTime();
    if (pProgram->nIdleSince == 0)
        pProgram->nIdleSince = 1;
    snprintf(pProgram->szAlias, sizeof pProgram->szAlias, "RIVO%u",
             (unsigned int)time(nullptr) + (RandomWord() & 0xFFFF));
    ListInit(&pProgram->cache, 0);
    ListUsedDefMap(&pProgram->cache, 0);
    ListSetProcs(&pProgram->cache, OnFreeCachedBlock, nullptr);
    pProgram->pszName = DupText(pszName, strlen(pszName));
    if (!pProgram->pszName) {
        delete pProgram;
        return nullptr;
    }
    return pProgram;
}

void ProgramFree(Program *pProgram)
{
    if (pProgram)
        OnFreeProgram(0, reinterpret_cast<uintptr_t>(pProgram));
}

void ProgramCacheAdd(Program *pProgram, DataBlock *pBlock)
{
    pBlock->uPacketNo = pProgram->nPackets;
    ListAppend(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock)); // the block's own node: cannot fail
    pProgram->uCacheBytes += pBlock->nLen;
    pProgram->nCacheBlocks++;
    EnforceCacheLimits(pProgram);
}

void ProgramCacheTrim(Program *pProgram, const DataBlock *pNew)
{
    TrimCache(pProgram, pNew);
}

namespace {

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
            CacheRemove(pProgram, p);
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

int OpPushFrame(RtspSession *pSession, const unsigned char *pFrame, unsigned int nLen)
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

uint32_t OpClockRate(const Program *pProgram, int nTrack)
{
    if (!pProgram || nTrack < 0 || nTrack >= pProgram->nTracks)
        return 0;
    return pProgram->aTracks[nTrack].uClockRate;
}

void OpRelease(RtspSession *pSession, Program *pProgram)
{
    ProgramViewer *pViewer = FindViewer(pProgram, pSession);
    if (pViewer) {
        RemoveViewer(pProgram, pViewer);
        delete pViewer;
    }
    if (pProgram->pPusher == pSession)
        pProgram->pPusher = nullptr;
    ForgetPendingAuth(pSession);
    ReleaseProgram(pProgram);
}

const char *OpName(const Program *pProgram) { return pProgram && pProgram->pszName ? pProgram->pszName : ""; }

int OpIsLive(const Program *pProgram) { return pProgram && pProgram->bLive; }

} // namespace

// --- media clocks ---------------------------------------------------------------

namespace {

// Floor of a / b for b > 0 (continuous across 0, unlike the truncating '/').
int64_t FloorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The program's edge media time advanced to uNowNs.
uint32_t EdgeMsAt(const Program *pProgram, uint64_t uNowNs)
{
    int64_t nSince = (int64_t)(uNowNs - pProgram->uEdgeDueNs);
    if (nSince < 0)
        nSince = 0;
    return pProgram->uEdgeMs + (uint32_t)(nSince / 1000000);
}

// When media time uMs, arriving at uNowNs as the new edge, was due: an
// earlier arrival than the edge's due time predicts is the new due time; a
// later one moves it by the slew at most (a delivery delay is no drift),
// unless it is PROGRAM_DUE_RESET_MS late.
uint64_t EdgeDueNs(const Program *pProgram, uint32_t uMs, uint64_t uNowNs)
{
    if (!pProgram->bHaveEdge)
        return uNowNs;
    int64_t nStepMs = (int32_t)(uMs - pProgram->uEdgeMs);
    int64_t nLate = (int64_t)(uNowNs - pProgram->uEdgeDueNs) - nStepMs * 1000000;
    if (nLate <= 0 || nLate > (int64_t)PROGRAM_DUE_RESET_MS * 1000000)
        return uNowNs;
    int64_t nSlew = nStepMs > 0 ? nStepMs * PROGRAM_DUE_SLEW_US_PER_SEC : 0;
    return uNowNs - (uint64_t)(nLate - (nLate < nSlew ? nLate : nSlew));
}

} // namespace

uint64_t ProgramNowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

void ProgramMapTimestamp(Program *pProgram, int nTrack, uint32_t uTsIn, uint64_t uNowNs, uint32_t *puOut,
                         uint32_t *puMs)
{
    const ProgramTrack &t = pProgram->aTracks[nTrack];
    TrackClock &c = pProgram->aClock[nTrack];
    int64_t nRate = t.uClockRate ? t.uClockRate : 1000;
    int64_t nView = t.uViewClockRate ? t.uViewClockRate : nRate;
    if (!c.bSet) {
        c.bSet = 1;
        c.nCount = uTsIn;
        c.nMsOffset = 0;
        // The pusher stamps every track on one stream clock: its media time
        // is the timestamp scaled to ms. A track whose stamps start far from
        // the others (an independent origin) starts at the live edge instead.
        if (pProgram->bHaveEdge) {
            uint32_t uMs = (uint32_t)FloorDiv(c.nCount * 1000, nRate);
            int32_t nOff = (int32_t)(EdgeMsAt(pProgram, uNowNs) - uMs);
            if (nOff > PROGRAM_ALIGN_MS || nOff < -PROGRAM_ALIGN_MS)
                c.nMsOffset = nOff;
        }
    } else {
        c.nCount += (int32_t)(uTsIn - c.uLastIn);
    }
    c.uLastIn = uTsIn;
    c.uLastOut = nView == nRate ? uTsIn : (uint32_t)FloorDiv(c.nCount * nView, nRate);
    c.uLastMs = (uint32_t)(FloorDiv(c.nCount * 1000, nRate) + c.nMsOffset);
    c.uArrivalNs = uNowNs;
    // The edge follows the video (any track while no video came), jumps included.
    int nVideo = pProgram->nVideoTrack;
    int nRef = nVideo >= 0 && pProgram->aClock[nVideo].bSet ? nVideo : nTrack;
    if (nRef == nTrack) {
        pProgram->uEdgeDueNs = EdgeDueNs(pProgram, c.uLastMs, uNowNs);
        pProgram->uEdgeMs = c.uLastMs;
        pProgram->uCoastMs = 0;
        pProgram->uEdgeNs = uNowNs;
        pProgram->bHaveEdge = 1;
    }
    *puOut = c.uLastOut;
    *puMs = c.uLastMs;
}

uint32_t ProgramTrackTsAtMs(const Program *pProgram, int nTrack, uint32_t uMs)
{
    const ProgramTrack &t = pProgram->aTracks[nTrack];
    const TrackClock &c = pProgram->aClock[nTrack];
    int64_t nView = t.uViewClockRate ? t.uViewClockRate : (t.uClockRate ? t.uClockRate : 1000);
    if (!c.bSet)
        return (uint32_t)FloorDiv((int64_t)uMs * nView, 1000);
    return c.uLastOut + (uint32_t)FloorDiv((int64_t)(int32_t)(uMs - c.uLastMs) * nView, 1000);
}

int ProgramLiveEdgeMs(const Program *pProgram, uint64_t uNowNs, uint32_t *puMs)
{
    if (!pProgram->bHaveEdge)
        return 0;
    *puMs = EdgeMsAt(pProgram, uNowNs);
    return 1;
}

int ProgramCoast(Program *pProgram, uint64_t uNowNs)
{
    const uint64_t uQuietNs = (uint64_t)VIEWER_PACE_QUIET_MS * 1000000;
    if (!pProgram->bHaveEdge || uNowNs - pProgram->uEdgeNs < uQuietNs)
        return 0;
    int32_t nCoast = (int32_t)(EdgeMsAt(pProgram, uNowNs) - VIEWER_PACE_QUIET_MS - pProgram->uEdgeMs);
    if (nCoast <= (int32_t)pProgram->uCoastMs)
        return 0;
    pProgram->uCoastMs = (uint32_t)nCoast;
    return 1;
}

int ProgramTrackLiveEdge(const Program *pProgram, int nTrack, uint64_t uNowNs, uint32_t uBehindMs,
                         uint32_t *puTs)
{
    if (!pProgram->bHaveEdge)
        return 0;
    // One edge for every track (the video's newest packet): the tracks share
    // the pusher's stream clock, so their reports agree with each other.
    const ProgramTrack &t = pProgram->aTracks[nTrack];
    const TrackClock &c = pProgram->aClock[nTrack];
    int64_t nView = t.uViewClockRate ? t.uViewClockRate : (t.uClockRate ? t.uClockRate : 1000);
    int64_t nSince = (int64_t)(uNowNs - pProgram->uEdgeDueNs);
    if (nSince < 0)
        nSince = 0;
    int64_t nMs = nSince / 1000000, nSubNs = nSince % 1000000;
    uint32_t uAnchorOut = c.bSet ? c.uLastOut : 0;
    int64_t nFromMs = c.bSet ? (int64_t)(int32_t)(pProgram->uEdgeMs - c.uLastMs) : (int64_t)pProgram->uEdgeMs;
    nFromMs -= uBehindMs;
    *puTs = uAnchorOut + (uint32_t)FloorDiv((nFromMs + nMs) * nView, 1000) + (uint32_t)(nSubNs * nView / 1000000000);
    return 1;
}

// --- public ------------------------------------------------------------------

void ProgramSetRecorderOps(const ProgramRecorderOps *pOps)
{
    if (pOps)
        g_recorderOps = *pOps;
    else
        memset(&g_recorderOps, 0, sizeof g_recorderOps);
}

void ProgramSetFileOps(const ProgramFileOps *pOps)
{
    if (pOps)
        g_fileOps = *pOps;
    else
        memset(&g_fileOps, 0, sizeof g_fileOps);
}

const ProgramFileOps *ProgramGetFileOps(void) { return &g_fileOps; }

void ProgramRegistryInstall(void)
{
    static const SessionProgramOps s_ops = {OpPushFrame,       OpClockRate,     OpRelease,     OpName,
                                            OpIsLive,          PlaybackRefill,  PlaybackMaySend, PlaybackSent,
                                            OnFreeProgram,     ProgramFlushViewersBetweenReads,
                                            PlaybackProgramEnding, PlaybackViewerEnding};
    SessionSetProgramOps(&s_ops);
    RtspSetMethodHandler("ANNOUNCE", HandleAnnounce);
    RtspSetMethodHandler("REGISTER", HandleRegister);
    RtspSetMethodHandler("SUBSCRIBE", HandleSubscribe);
    static const ServerComponent s_component = {"program registry", ProgramStart, ProgramStop};
    static int s_bAdded;
    if (!s_bAdded)
        s_bAdded = ServerAddComponent(&s_component);
}

Program *FindLiveProgram(const char *pszName)
{
    if (!pszName || !*pszName)
        return nullptr;
    Program *pProgram =
        reinterpret_cast<Program *>(AvlGet(&g_Server.programMap, reinterpret_cast<uintptr_t>(pszName)));
    if (pProgram)
        return pProgram;
    // /ch1 stands for /ch1-s1.
    size_t n = strlen(pszName);
    if (n >= 3 && n < PROGRAM_NAME_MAX - 3 && tolower((unsigned char)pszName[1]) == 'c' &&
        tolower((unsigned char)pszName[2]) == 'h' && !strchr(pszName, '-')) {
        char szName[PROGRAM_NAME_MAX + 1];
        snprintf(szName, sizeof szName, "%s-s1", pszName);
        return reinterpret_cast<Program *>(AvlGet(&g_Server.programMap, reinterpret_cast<uintptr_t>(szName)));
    }
    return nullptr;
}

Program *SessionLookupProgram(RtspSession *pSession, const char *pszName, int *pbOwn)
{
    *pbOwn = 0;
    Program *pOwn = pSession->pProgram;
    if (pOwn && pOwn->pszName) {
        size_t n = strlen(pszName);
        if (strcasecmp(pOwn->pszName, pszName) == 0 ||
            (strncasecmp(pOwn->pszName, pszName, n) == 0 && strcasecmp(pOwn->pszName + n, "-s1") == 0)) {
            *pbOwn = 1;
            return pOwn;
        }
        ProgramDetach(pSession);
    }
    return FindLiveProgram(pszName);
}

RtspSession *GetPusherSession(const Program *pProgram) { return pProgram ? pProgram->pPusher : nullptr; }

ProgramViewer *FindViewer(const Program *pProgram, const RtspSession *pSession)
{
    if (!pProgram || !pSession)
        return nullptr;
    ProgramViewer *pViewer = pSession->pViewer;
    return pViewer && pViewer->pProgram == pProgram ? pViewer : nullptr;
}

ProgramViewer *ProgramAttach(Program *pProgram, RtspSession *pSession)
{
    ProgramViewer *pViewer = FindViewer(pProgram, pSession);
    if (pViewer)
        return pViewer;
    pViewer = new (std::nothrow) ProgramViewer();
    if (!pViewer)
        return nullptr;
    pViewer->pSession = pSession;
    pViewer->pProgram = pProgram;
    if (!AddViewer(pProgram, pViewer)) {
        delete pViewer;
        return nullptr;
    }
    // The old record goes with the old program; then the session points here.
    if (pSession->pProgram && pSession->pProgram != pProgram)
        ProgramDetach(pSession);
    pSession->pProgram = pProgram;
    pSession->pViewer = pViewer;
    pProgram->nRef++;
    return pViewer;
}

void ReleaseProgram(Program *pProgram)
{
    if (!pProgram)
        return;
    if (--pProgram->nRef <= 0) {
        DestroyProgram(pProgram);
        return;
    }
    if (pProgram->nRef == 1) {
        pProgram->nIdleSince = getElapsedTime();
        if (pProgram->nIdleSince == 0)
            pProgram->nIdleSince = 1;
    }
}

void ProgramDetach(RtspSession *pSession)
{
    Program *pProgram = pSession->pProgram;
    if (!pProgram)
        return;
    pSession->pProgram = nullptr;
    OpRelease(pSession, pProgram);
}

int ParseProgramSdp(Program *pProgram, const char *pszSdp, int bLive)
{
    uint32_t uDuration = 0;
    if (!bLive && pProgram->pReader && g_fileOps.pfnGetDuration)
        uDuration = g_fileOps.pfnGetDuration(pProgram->pReader);
    ProgramSdpInfo info;
    if (!SdpParseTracks(pszSdp, strlen(pszSdp), bLive, uDuration, &info))
        return 0;
    pProgram->nTracks = info.nTracks;
    pProgram->nVideoTrack = info.nVideoTrack;
    pProgram->nAudioTrack = info.nAudioTrack;
    pProgram->nDataTrack = info.nDataTrack;
    pProgram->uDurationMs = info.uDurationMs;
    memcpy(pProgram->aTracks, info.aTracks, sizeof pProgram->aTracks);
    pProgram->pfnKeyTest =
        info.nVideoTrack >= 0 ? KeyFrameTestFor(info.aTracks[info.nVideoTrack].uType) : nullptr;
    // Viewers get the SDP with the clocks they are served (H.264 at 90 kHz).
    size_t nSize = SdpServedLength(pszSdp) + 96;
    char *pszView = static_cast<char *>(malloc(nSize));
    if (!pszView || (!SdpBuildViewerSdp(pszSdp, &info, pszView, nSize) && SdpServedLength(pszSdp) != 0)) {
        free(pszView);
        return 0;
    }
    free(pProgram->pszViewSdp);
    pProgram->pszViewSdp = pszView;
    return 1;
}

int ResolveFileProgramPath(const char *pszName, char *pszHost, size_t nSize)
{
    if (!g_Server.bFilePrg || !g_Server.szRecordRoot[0] || !IsFileProgramName(pszName) ||
        !IsValidProgramName(pszName))
        return 0;
    char szDevice[PATH_MAX];
    if (snprintf(szDevice, sizeof szDevice, "%s%s", g_Server.szRecordRoot, pszName + 1) >= (int)sizeof szDevice)
        return 0;
    // SECURITY: the file must resolve inside the recording root (no links out).
    char szRoot[PATH_MAX], szReal[PATH_MAX];
    if (!DevRealpath(g_Server.szRecordRoot, szRoot) || !DevRealpath(szDevice, szReal))
        return 0;
    size_t nRoot = strlen(szRoot);
    if (strncmp(szReal, szRoot, nRoot) != 0 || (szReal[nRoot] != '/' && szRoot[nRoot - 1] != '/'))
        return 0;
    if (snprintf(pszHost, nSize, "%s", szReal) >= (int)nSize)
        return 0;
    return 1;
}

Program *CreateFileProgram(const char *pszName)
{
    if (!g_fileOps.pfnOpen || !g_fileOps.pfnGetSdp)
        return nullptr;
    char szHost[PATH_MAX];
    if (!ResolveFileProgramPath(pszName, szHost, sizeof szHost))
        return nullptr;
    Program *pProgram = ProgramNew(pszName, 0);
    if (!pProgram)
        return nullptr;
    pProgram->pReader = g_fileOps.pfnOpen(szHost, 204800);
    const char *pszSdp = pProgram->pReader ? g_fileOps.pfnGetSdp(pProgram->pReader) : nullptr;
    if (pszSdp)
        pProgram->pszSdp = DupText(pszSdp, strlen(pszSdp));
    if (!pProgram->pszSdp || !ParseProgramSdp(pProgram, pProgram->pszSdp, 0)) {
        OnFreeProgram(0, reinterpret_cast<uintptr_t>(pProgram));
        return nullptr;
    }
    ListAppend(&g_Server.programs, reinterpret_cast<uintptr_t>(pProgram));
    LogPrintf("CreateFileProgram(Uri=%s), pointer=0x%x.\r\n", pszName, (unsigned int)(uintptr_t)pProgram);
    return pProgram;
}

int GetGroupAndNickName(const Program *pProgram, char *pszGroup, char *pszNick)
{
    if (!pProgram || !pProgram->pszSdp)
        return 0;
    int bFound = 0;
    if (pszGroup)
        bFound |= SdpGetSessionAttr(pProgram->pszSdp, "GroupName", pszGroup, 64);
    if (pszNick)
        bFound |= SdpGetSessionAttr(pProgram->pszSdp, "NickName", pszNick, 64);
    return bFound;
}

void ProgramClearCache(Program *pProgram)
{
    ListEmpty(&pProgram->cache);
    pProgram->pCacheStart = nullptr;
    pProgram->nKeptKeyFrames = 0;
    pProgram->uCacheBytes = 0;
    pProgram->nCacheBlocks = 0;
    // After a sleep the pusher's stream clock starts again: so do the maps.
    memset(pProgram->aClock, 0, sizeof pProgram->aClock);
    pProgram->bHaveEdge = 0;
    pProgram->uCoastMs = 0;
    pProgram->bFrameOpen = 0;
    pProgram->bFrameDropped = 0;
}

int ProgramAddRecorder(Program *pProgram, void *pRecorder)
{
    if (!pProgram || !pRecorder || pProgram->nRecorders >= PROGRAM_MAX_RECORDERS)
        return 0;
    pProgram->apRecorders[pProgram->nRecorders++] = pRecorder;
    return 1;
}

int ProgramSetConfig(Program *pProgram, const char *pszConfig, const char *pszUsers)
{
    char *pConfig = pszConfig ? DupText(pszConfig, strlen(pszConfig)) : nullptr;
    char *pUsers = pszUsers ? DupText(pszUsers, strlen(pszUsers)) : nullptr;
    if ((pszConfig && !pConfig) || (pszUsers && !pUsers)) {
        free(pConfig);
        free(pUsers);
        return 0;
    }
    free(pProgram->pszConfig);
    free(pProgram->pszUsers);
    pProgram->pszConfig = pConfig;
    pProgram->pszUsers = pUsers;
    return 1;
}

void ProgramFlushViewersBetweenReads(Program *pProgram, uint32_t nMinItems)
{
    if (pProgram->bHaveFrameEnd && (int)(getTickCount() - pProgram->uFrameEndTick) < VIEWER_FRAME_END_QUIET_MS)
        return;
    ProgramFlushViewers(pProgram, nMinItems);
}

namespace {

unsigned int s_uFanoutTick;
int s_nFanoutDepth;

// Holds FanoutTick() for the walk over a program's viewers.
struct FanoutScope {
    FanoutScope()
    {
        if (s_nFanoutDepth++ == 0)
            s_uFanoutTick = getTickCount();
    }
    ~FanoutScope() { s_nFanoutDepth--; }
    FanoutScope(const FanoutScope &) = delete;
    FanoutScope &operator=(const FanoutScope &) = delete;
};

} // namespace

unsigned int FanoutTick()
{
    return s_nFanoutDepth ? s_uFanoutTick : getTickCount();
}

void ProgramFlushViewers(Program *pProgram, uint32_t nMinItems)
{
    FanoutScope scope;
    RtspSession *apDrop[16];
    int nDrop = 0;
    for (int i = 0; i < pProgram->nViewers; i++) {
        ProgramViewer *pViewer = pProgram->ppViewers[i];
        RtspSession *pSession = pViewer->pSession;
        if (pSession->nState == STATE_PLAYING && pSession->outq.nItems > nMinItems && !ViewerFlush(pViewer, 1) && nDrop < 16)
            apDrop[nDrop++] = pSession;
    }
    for (int i = 0; i < nDrop; i++)
        DestroySession(apDrop[i]);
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
        pProgram->pszSdp = DupText(pMsg->pBody, pMsg->nBodyLen);
    if (!pProgram || !pProgram->pszSdp || !ParseProgramSdp(pProgram, pProgram->pszSdp, 1)) {
        if (pProgram)
            OnFreeProgram(0, reinterpret_cast<uintptr_t>(pProgram));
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
        OnFreeProgram(0, reinterpret_cast<uintptr_t>(pProgram));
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

// --- cache and fan-out ---------------------------------------------------------

namespace {

// A viewer that took nothing for VIEWER_STALL_MS: 0, it is ended.
int ViewerStalled(ProgramViewer *pViewer)
{
    LogPrintf("PushPacket2SessionQueue(): session(socket=0x%x) took nothing for %d ms.\r\n",
              pViewer->pSession->pCmdPort ? pViewer->pSession->pCmdPort->nSocket : -1, VIEWER_STALL_MS);
    LogPrintf("PushPacket2SessionQueue()->DestroySession()!\r\n");
    return 0;
}

// How far the viewer's queue lags behind pBlock in media time: from its first
// queued packet of the program (replies and our own RTCP frames carry no
// media time) to pBlock; 0 when none is queued.
int32_t QueueLagMs(const OutQueue *pQueue, const DataBlock *pBlock)
{
    for (uint32_t i = 0; i < pQueue->nItems && i < 8; i++) {
        const OutEntry &e = pQueue->pRing[(pQueue->nHead + i) & (pQueue->nCap - 1)];
        if (!(e.uFlags & DB_MEDIA) || e.nLen < 6 || (e.uFlags & OUT_NEVER_WAITS))
            continue;
        return (int32_t)(pBlock->uMediaTime - e.uMediaTime);
    }
    return 0;
}

// A paced viewer's timer: while the pusher is quiet, what is due by the due
// clock goes out (nothing else writes it then). Ends with the pacing.
int OnViewerPaceTimer(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = FindPort(nSocket);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return -1;
    RtspSession *pSession = FindSession(nSocket);
    ProgramViewer *pViewer = pSession ? ViewerOf(pSession) : nullptr;
    if (!pViewer)
        return -1;
    if (!pViewer->bPaced || pSession->nState != STATE_PLAYING || !pViewer->pProgram->bLive) {
        pViewer->bPaceTimer = 0;
        return -1;
    }
    if (ProgramCoast(pViewer->pProgram, ProgramNowNs()) && pSession->outq.nItems && !ViewerFlush(pViewer, 1)) {
        LogPrintf("Player Client(stocket=0x%x) is broken!\r\n", nSocket);
        pViewer->bPaceTimer = 0;
        ClosePort(pSession, pPort);
        return -1;
    }
    return VIEWER_PACE_TIMER_MS;
}

} // namespace

void ViewerStartPaced(ProgramViewer *pViewer, uint32_t uFirstMs)
{
    const Program *pProgram = pViewer->pProgram;
    // Behind the live edge as it stands now, not its newest frame: the first
    // media wait for a frame end as all that follow do, so each goes out as
    // far after its place as they (players that time media by arrival take
    // the first ones as their base).
    int32_t nBehind = pProgram->bHaveEdge ? (int32_t)(EdgeMsAt(pProgram, ProgramNowNs()) - uFirstMs) : 0;
    pViewer->bPaced = nBehind > 0;
    pViewer->uBehindMs = nBehind > 0 ? (uint32_t)nBehind : 0;
    RtspSession *pSession = pViewer->pSession;
    RtspPort *pPort = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
    if (pViewer->bPaced && !pViewer->bPaceTimer && pPort && pPort->nSocket >= 0) {
        pViewer->bPaceTimer = 1;
        TaskSchedule(&g_Server.scheduler, OnViewerPaceTimer, VIEWER_PACE_TIMER_MS, (uintptr_t)pPort->nSocket,
                     (uintptr_t)pPort->uSerial);
    }
}

int PushPacket2SessionQueue(ProgramViewer *pViewer, DataBlock *pBlock)
{
    RtspSession *pSession = pViewer->pSession;
    int nPt = FramePayloadType(pBlock);
    int bSetup = 0;
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++)
        if (pSession->aTracks[i].bSetup && pSession->aTracks[i].nPayloadType == nPt)
            bSetup = 1;
    if (!bSetup)
        return 1;
    unsigned int uNow = FanoutTick();
    if (pSession->outq.nItems == 0)
        pViewer->uLastTakenTick = uNow; // nothing waits: it keeps up
    if (pViewer->bSkipToKey) {
        if (!(pBlock->uFlags & DB_VIDEO) || !(pBlock->uFlags & DB_KEY))
            return (int)(uNow - pViewer->uLastTakenTick) < VIEWER_STALL_MS ? 1 : ViewerStalled(pViewer);
        pViewer->bSkipToKey = 0;
        pViewer->bPaced = 0; // at the live edge again
        LogPrintf("PushPacket2SessionQueue(): session(socket=0x%x) resumes at a key frame.\r\n",
                  pSession->pCmdPort ? pSession->pCmdPort->nSocket : -1);
    }
    if (pSession->nBlocked >= SESSION_CROWDED_BLOCKS && !(pBlock->uFlags & DB_VIDEO))
        return 1;
    // Every viewer queues the cached frame itself; UDP viewers send what
    // follows its interleave prefix.
    DataBlockAddRef(pBlock);
    int bQueued = OutQueuePush(&pSession->outq, pBlock);
    if (!bQueued)
        DataBlockRelease(pBlock);
    // A paced viewer's queue holds its backlog: it is written when its front
    // is due (at frame ends), not because the queue is long.
    int bWaits = pViewer->bPaced && bQueued && !ViewerPaceDue(pViewer, OutQueueFront(&pSession->outq));
    if (!bQueued || (pSession->outq.nItems > VIEWER_FLUSH_AT && !bWaits)) {
        if ((int)(uNow - pViewer->uGrowLogTick) >= 1000) {
            LogPrintf("PushPacket2SessionQueue(): session->Outq.nItems=%d\r\n", (int)pSession->outq.nItems);
            pViewer->uGrowLogTick = uNow;
        }
        if (!ViewerFlush(pViewer, 1)) {
            LogPrintf("PushPacket2SessionQueue()->DestroySession()!\r\n");
            return 0;
        }
        if (!bQueued || pSession->outq.nItems > VIEWER_DROP_AT ||
            QueueLagMs(&pSession->outq, pBlock) > VIEWER_MAX_LAG_MS) {
            // It cannot keep up (a join burst, a slow link): it loses frames
            // up to the next key frame; only a viewer that takes nothing for
            // long is ended.
            if ((int)(uNow - pViewer->uLastTakenTick) >= VIEWER_STALL_MS)
                return ViewerStalled(pViewer);
            if ((int)(uNow - pViewer->uSkipLogTick) >= 1000) {
                LogPrintf("PushPacket2SessionQueue(socket=0x%x): session->Outq.nItems=%d, "
                          "skips to the next key frame.\r\n",
                          pSession->pCmdPort ? pSession->pCmdPort->nSocket : -1, (int)pSession->outq.nItems);
                pViewer->uSkipLogTick = uNow;
            }
            ViewerSkipAhead(pViewer, 1);
        }
    }
    return 1;
}

int SendEventMsg2SubscribeClient(ProgramViewer *pViewer, const DataBlock *pBlock)
{
    RtspSession *pSession = pViewer->pSession;
    size_t nAt = RtpPayloadOffset(DataBlockBytes(pBlock), pBlock->nLen);
    RtspPort *pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
    if (nAt == 0 || !pTo)
        return pTo != nullptr;
    size_t nLen = pBlock->nLen - nAt;
    if (nLen == 0)
        return 1;
    ssize_t n = send(pTo->nSocket, DataBlockBytes(pBlock) + nAt, nLen, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != (ssize_t)nLen) {
        LogPrintf("SendEventMsg2SubscribeClient()->DestroySession()!\r\n");
        return 0;
    }
    return 1;
}

namespace {

// A frame ended: remembered for the flush between the pusher's reads.
void NoteFrameEnd(Program *pProgram)
{
    pProgram->bHaveFrameEnd = 1;
    pProgram->uFrameEndTick = getTickCount();
}

} // namespace

void CachePacketEx(Program *pProgram, DataBlock *pBlock)
{
    ProgramCacheAdd(pProgram, pBlock);
    const unsigned char *pFrame = DataBlockBytes(pBlock);
    int nChannel = pFrame[1];
    int nDataChannel = pProgram->nDataTrack >= 0 ? pProgram->aTracks[pProgram->nDataTrack].nRtpChannel : -1;

    // Viewers that fail are ended after the walk: ending one changes the list.
    RtspSession *apDrop[16];
    int nDrop = 0;
    FanoutScope scope;
    // A data-track text is a frame of its own: it goes out at once.
    int bFrameEnd = FrameMarker(pBlock) &&
                    ((pBlock->uFlags & DB_VIDEO) || pProgram->nVideoTrack < 0 || nChannel == nDataChannel);
    if (bFrameEnd)
        NoteFrameEnd(pProgram);
    for (int i = 0; i < pProgram->nViewers; i++) {
        ProgramViewer *pViewer = pProgram->ppViewers[i];
        RtspSession *pSession = pViewer->pSession;
        int bOk = 1;
        if (pSession->nState == STATE_PLAYING) {
            bOk = PushPacket2SessionQueue(pViewer, pBlock);
            if (bOk && bFrameEnd)
                bOk = ViewerFlush(pViewer, 1);
        } else if ((pSession->uFlags & SESSION_SUBSCRIBER) && nChannel == nDataChannel) {
            bOk = SendEventMsg2SubscribeClient(pViewer, pBlock);
        }
        if (!bOk && nDrop < 16)
            apDrop[nDrop++] = pSession;
    }

    if (pProgram->nPackets == 0 && pProgram->uSsrc == 0 && pBlock->nLen >= 16) {
        const unsigned char *r = pFrame + 4;
        pProgram->uSsrc = ((uint32_t)r[8] << 24) | ((uint32_t)r[9] << 16) | ((uint32_t)r[10] << 8) | r[11];
        LogPrintf("Program(%s)->ssrc=%u\r\n", pProgram->pszName, pProgram->uSsrc);
    }
    if (pProgram->nRecorders > 0 && g_recorderOps.pfnWrite) {
        char cChannel = (pBlock->uFlags & DB_VIDEO) ? 'v'
                        : (pProgram->nAudioTrack >= 0 &&
                           nChannel == pProgram->aTracks[pProgram->nAudioTrack].nRtpChannel)
                            ? 'a'
                            : 'u';
        for (int i = pProgram->nRecorders - 1; i >= 0; i--) {
            int n = g_recorderOps.pfnWrite(pProgram->apRecorders[i], pBlock, cChannel);
            if (n > 0)
                continue;
            LogPrintf(n == 0 ? "RVFWriterWriteSample() auto stopped().\r\n" : "RVFWriterWriteSample() failed!\r\n");
            if (g_recorderOps.pfnClose)
                g_recorderOps.pfnClose(pProgram->apRecorders[i]);
            pProgram->apRecorders[i] = pProgram->apRecorders[--pProgram->nRecorders];
            pProgram->apRecorders[pProgram->nRecorders] = nullptr;
        }
    }
    pProgram->nPackets++;
    TrimCache(pProgram, pBlock);

    for (int i = 0; i < nDrop; i++)
        DestroySession(apDrop[i]);
}
