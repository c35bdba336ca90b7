// Program registry: programs, their viewers, file programs.
#include "media/program.h"

#include "base/rivolog.h"
#include "server/auth.h"
#include "server/server.h"
#include "sys/devpath.h"
#include "sys/process.h"

#include <ctype.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>

#include <new>

ProgramSettings g_ProgramSettings;

namespace {

ProgramFileOps g_fileOps;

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

// --- programs ----------------------------------------------------------------

void DestroyProgram(Program *pProgram)
{
    ListRemove(&g_Server.programs, reinterpret_cast<uintptr_t>(pProgram), 1);
}

} // namespace

void ProgramOnFree(uintptr_t, uintptr_t uData)
{
    Program *pProgram = reinterpret_cast<Program *>(uData);
    if (pProgram->bLive && pProgram->pszName &&
        AvlGet(&g_Server.programMap, reinterpret_cast<uintptr_t>(pProgram->pszName)) ==
            reinterpret_cast<uintptr_t>(pProgram)) {
        AvlRemove(&g_Server.programMap, reinterpret_cast<uintptr_t>(pProgram->pszName), 1);
    }
    LogPrintf("OnFreeProgram(Uri=%s), pointer=0x%x.\r\n", pProgram->pszName ? pProgram->pszName : "",
              (unsigned int)(uintptr_t)pProgram);
    const ProgramRecorderOps *pRecorderOps = ProgramGetRecorderOps();
    for (int i = 0; i < pProgram->nRecorders; i++)
        if (pRecorderOps->pfnClose)
            pRecorderOps->pfnClose(pProgram->apRecorders[i]);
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
    ProgramCacheInit(pProgram);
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
        ProgramOnFree(0, reinterpret_cast<uintptr_t>(pProgram));
}

uint32_t ProgramClockRate(const Program *pProgram, int nTrack)
{
    if (!pProgram || nTrack < 0 || nTrack >= pProgram->nTracks)
        return 0;
    return pProgram->aTracks[nTrack].uClockRate;
}

void ProgramSessionRelease(RtspSession *pSession, Program *pProgram)
{
    ProgramViewer *pViewer = FindViewer(pProgram, pSession);
    if (pViewer) {
        RemoveViewer(pProgram, pViewer);
        delete pViewer;
    }
    if (pProgram->pPusher == pSession)
        pProgram->pPusher = nullptr;
    // Its pending push login goes with it: a new one gets a new nonce.
    AuthStateInit(&pSession->pushAuth);
    ReleaseProgram(pProgram);
}

const char *ProgramNameOf(const Program *pProgram) { return pProgram && pProgram->pszName ? pProgram->pszName : ""; }

int ProgramIsLive(const Program *pProgram) { return pProgram && pProgram->bLive; }

void ProgramSetFileOps(const ProgramFileOps *pOps)
{
    if (pOps)
        g_fileOps = *pOps;
    else
        memset(&g_fileOps, 0, sizeof g_fileOps);
}

const ProgramFileOps *ProgramGetFileOps(void) { return &g_fileOps; }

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
    ProgramSessionRelease(pSession, pProgram);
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
        ProgramOnFree(0, reinterpret_cast<uintptr_t>(pProgram));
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
