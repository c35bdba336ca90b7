// The push sessions' shared side (see pushlink.h).
#include "link/pushlink.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "sys/process.h"

namespace {

// The slot is the program's nIndex and the records are static, so a pointer from PushSessionOf
// stays good while the process runs. Only the client inside a record comes and goes, which is why
// borrowing has its own lock and count.
PushSession g_aSessions[CFG_MAX_PROG_CHNS];
PushHooks g_hooks;

// Plain ASCII ranges, so the locale plays no part. A '/' does not pass, which keeps a name within
// one path element of the URL.
bool NameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

} // namespace

// With nLast starting at -PUMP_LOG_EVERY_S, a first complaint at time 0 passes: 0 - (-10) is 10,
// not below 10. After a line printed at 20, one at 25 is refused and counted, and one at 30 passes
// and hands over the count. The fields have no lock of their own.
bool PumpLogLimit::Allow(unsigned int *pnSuppressed) {
    int nNow = getElapsedTime();
    if (nNow - nLast < PUMP_LOG_EVERY_S) {
        nSuppressed++;
        return false;
    }
    nLast = nNow;
    if (pnSuppressed) *pnSuppressed = nSuppressed;
    nSuppressed = 0;
    return true;
}

// The range check on nIndex keeps the functions below inside the table. They turn the null of a
// program outside it into a neutral answer: no client, 0, or track -1.
PushSession *PushSessionOf(const ProgRecord *pProg) {
    if (!pProg || pProg->nIndex < 0 || pProg->nIndex >= CFG_MAX_PROG_CHNS) return nullptr;
    return &g_aSessions[pProg->nIndex];
}

const PushHooks *PushHooksGet(void) { return &g_hooks; }

void PushSessionSetHooks(const PushHooks *pHooks) {
    if (pHooks) g_hooks = *pHooks;
    else memset(&g_hooks, 0, sizeof g_hooks);
}

// ---------------------------------------------------------------- other threads

RtspClient *PushSessionAcquire(const ProgRecord *pProg, int bNeedReady) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS) return NULL;
    std::lock_guard<std::mutex> lk(pS->mtxClient);
    // Once pClient is null no new borrower is counted, so nBorrowers can only fall. The push
    // thread's wait for zero relies on this.
    if (!pS->pClient || (bNeedReady && !pS->bReady)) return NULL;
    pS->nBorrowers++;
    return pS->pClient;
}

// pClient is tested for null only and not compared with the record's client, because the push
// thread may have taken that one away while it was on loan.
void PushSessionRelease(const ProgRecord *pProg, RtspClient *pClient) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS || !pClient) return;
    std::lock_guard<std::mutex> lk(pS->mtxClient);
    if (pS->nBorrowers > 0) pS->nBorrowers--;
    if (pS->nBorrowers == 0) pS->cvClient.notify_all();
}

// Three passes: read the sizes from the file, write them into the records under the model lock,
// then mark the programs. A size that fails in the first pass ends the call before a record has
// changed.
int PushSessionRestartResized(unsigned int uVeMask, const char *pszCfgPath) {
    if (!uVeMask || !pszCfgPath) return 0;
    ProfileHandle *h = ProfileInit(pszCfgPath);
    if (!h) return 0;
    // Every size first: one that does not read leaves the decision to the
    // caller (a restart of pusher) with nothing changed.
    struct Size { char szRes[sizeof g_VeCfgs[0].szResolution]; int w, h, nFps; } aSize[CFG_MAX_VE_CFGS];
    bool bOk = true;
    int nProgs = 0;
    for (int n = 0; n < CFG_MAX_VE_CFGS && bOk; n++) {
        if (!(uVeMask & (1u << n))) continue;
        const ProgRecord *pUser = nullptr;
        // Looking up a resolution by name needs the sensor type and norm of a video input, so the
        // first program on this encoder that has one is taken.
        for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS && !pUser; i++)
            if (g_pProgChns[i] && g_pProgChns[i]->pVe == &g_VeCfgs[n] && g_pProgChns[i]->pViChn)
                pUser = g_pProgChns[i];
        if (!pUser) continue; // an encoder no program uses: nothing runs on it
        char szSec[32];
        snprintf(szSec, sizeof szSec, CFG_SEC_VE_CFG_FMT, n);
        Size &z = aSize[n];
        ProfileGetStr(szSec, CFG_KEY_RESOLUTION, z.szRes, sizeof z.szRes, "", h);
        // The stored rate, not the one capped for the old size.
        z.nFps = ProfileGetInt(szSec, CFG_KEY_FPS, g_VeCfgs[n].nFps, h);
        // CUSTOM takes both sides from the file. A missing side reads as 0 and fails the test for
        // 1 to CFG_MAX_PICTURE_SIDE, which refuses the whole change.
        if (strcasecmp(z.szRes, "CUSTOM") == 0) {
            z.w = ProfileGetInt(szSec, CFG_KEY_WIDTH, 0, h);
            z.h = ProfileGetInt(szSec, CFG_KEY_HEIGHT, 0, h);
            bOk = z.w > 0 && z.h > 0 && z.w <= CFG_MAX_PICTURE_SIDE && z.h <= CFG_MAX_PICTURE_SIDE;
        } else {
            bOk = LookupResolution(pUser->pViChn->nSensorType, pUser->pViChn->nInputNorm, z.szRes, &z.w, &z.h) != 0;
        }
    }
    ProfileUninit(h);
    if (!bOk) return 0;
    // The new sizes and their caps in one hold of the model lock; the
    // programs restart after it, so that each takes a whole new record.
    bool abWritten[CFG_MAX_VE_CFGS] = {};
    {
        std::lock_guard<std::mutex> lk(CfgModelMutex());
        for (int n = 0; n < CFG_MAX_VE_CFGS; n++) {
            if (!(uVeMask & (1u << n))) continue;
            VeRecord &ve = g_VeCfgs[n];
            const Size &z = aSize[n];
            for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS && !abWritten[n]; i++) {
                if (!g_pProgChns[i] || g_pProgChns[i]->pVe != &ve) continue;
                snprintf(ve.szResolution, sizeof ve.szResolution, "%.*s", (int)sizeof ve.szResolution - 1, z.szRes);
                ve.nWidth = z.w;
                ve.nHeight = z.h;
                // A stored rate of 0 or less keeps the rate the record has.
                if (z.nFps > 0)
                    ve.nFps = z.nFps;
                abWritten[n] = true;
            }
        }
        // The caps depend on the picture size, so this comes after the new sizes are in the
        // records, and in the same hold of the lock so that no reader sees a new size with an
        // uncapped rate.
        CfgModelCapFps();
    }
    for (int n = 0; n < CFG_MAX_VE_CFGS; n++) {
        if (!abWritten[n]) continue;
        const VeRecord &ve = g_VeCfgs[n];
        trace_print("Resolution(%s) width=%d, height=%d\n", ve.szResolution, ve.nWidth, ve.nHeight);
        for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
            ProgRecord *p = g_pProgChns[i];
            if (!p || p->pVe != &ve) continue;
            PushSession *pS = PushSessionOf(p);
            if (pS && p->bProgEnable) {
                // Only a mark: the push thread rebuilds the connection itself. It is set after the
                // records are complete, so the new encoders are made with the new size.
                pS->bRestart = 1;
                nProgs++;
            }
        }
    }
    return nProgs > 0 ? 1 : 0;
}

int PushSessionIsReady(const ProgRecord *pProg) {
    PushSession *pS = PushSessionOf(pProg);
    return pS ? pS->bReady.load() : 0;
}

int PushSessionRequestSleep(const ProgRecord *pProg, int nRequest) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS || (nRequest != PUSH_REQ_SLEEP && nRequest != PUSH_REQ_WAKE)) return 0;
    // Both sides are yes or no: "sleep is asked for" and "it sleeps now". When they are equal the
    // program is already in the wanted state and the request is dropped.
    if ((nRequest == PUSH_REQ_SLEEP) == (pS->bSleeping.load() != 0)) return 0;
    int nNone = PUSH_REQ_NONE;
    // The request goes in only over PUSH_REQ_NONE, in one atomic step. With a SLEEP (1) pending, a
    // WAKE finds 1 instead of 0, changes nothing and returns 0, so of two callers at once just one
    // wins.
    return pS->nSleepOrWake.compare_exchange_strong(nNone, nRequest) ? 1 : 0;
}

int PushSessionIsSleeping(const ProgRecord *pProg) {
    PushSession *pS = PushSessionOf(pProg);
    return pS ? pS->bSleeping.load() : 0;
}

int PushSessionGetUrl(const ProgRecord *pProg, char *pszOut, int nSize) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS || !pszOut || nSize <= 0) return 0;
    std::lock_guard<std::mutex> lk(pS->mtxUrl);
    const char *pszUrl = pS->szUrl[0] ? pS->szUrl : pProg->szTargetURL;
    // The terminating zero needs a byte too: a URL of 20 characters fits from nSize 21 on. One
    // that does not fit gives an empty string, not a cut one.
    if ((int)strlen(pszUrl) >= nSize) {
        pszOut[0] = 0;
        return 0;
    }
    strcpy(pszOut, pszUrl);
    return 1;
}

int PushSessionDataTrack(const ProgRecord *pProg) {
    PushSession *pS = PushSessionOf(pProg);
    return pS ? pS->nDataTrack.load() : -1;
}

uint32_t PushSessionStreamTime(const ProgRecord *pProg) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS) return 0;
    uint32_t nVideo = pS->nLastVideoMs, nAudio = pS->nLastAudioMs;
    // The signed difference keeps the order across the 32-bit wrap: audio at 0x10 and video at
    // 0xFFFFFFF0 differ by +32, so audio counts as later though its number is smaller.
    return (int32_t)(nAudio - nVideo) > 0 ? nAudio : nVideo; // the clocks wrap
}

int PushSessionIsDelayed(const ProgRecord *pProg) {
    PushSession *pS = PushSessionOf(pProg);
    return pS ? pS->bDelayed.load() : 0;
}

void PushSessionSetDelayed(const ProgRecord *pProg) {
    PushSession *pS = PushSessionOf(pProg);
    if (pS) pS->bDelayed = 1;
}

void PushSessionCountBytes(const ProgRecord *pProg, int nBytes) {
    PushSession *pS = PushSessionOf(pProg);
    // A negative count would turn into a huge one in the cast to uint64_t, so only positive counts
    // are added.
    if (pS && nBytes > 0) pS->nBytesSent += (uint64_t)nBytes;
}

void PushSessionRecord(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t nTimeMs, int nFlags) {
    if (g_hooks.pfnIsRecording && g_hooks.pfnRecordSample && g_hooks.pfnIsRecording(pProg))
        g_hooks.pfnRecordSample(pProg, pData, nLen, nTimeMs, nFlags);
}

// ---------------------------------------------------------------- pure parts

const char *PushStreamName(const char *pszUrl) {
    if (!pszUrl) return "";
    const char *p = strrchr(pszUrl, '/');
    return p ? p + 1 : pszUrl;
}

int PushUrlWantsName(const char *pszUrl) {
    const char *p = pszUrl ? strrchr(pszUrl, '/') : NULL;
    return p && p > pszUrl && p[-1] != '/' && !strcmp(p + 1, "getname");
}

int PushUrlWithName(const char *pszUrl, const char *pszName, char *pszOut, int nSize) {
    if (!pszUrl || !pszName || !pszOut || nSize <= 0) return 0;
    size_t nName = strlen(pszName);
    if (nName < 1 || nName > 31) return 0;
    for (size_t i = 0; i < nName; i++)
        if (!NameChar(pszName[i])) return 0;
    const char *p = strrchr(pszUrl, '/');
    if (!p) return 0;
    size_t nHead = (size_t)(p + 1 - pszUrl);
    if (nHead + nName + 1 > (size_t)nSize) return 0;
    memcpy(pszOut, pszUrl, nHead);
    memcpy(pszOut + nHead, pszName, nName + 1);
    return 1;
}
