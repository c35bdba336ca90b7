// Answer limits of the responder (see wsd_limit.h).
#include "wsd_limit.h"

#include <string.h>

namespace {

// a is within nMs before nNow.
int Recent(uint32_t a, uint32_t nNow, uint32_t nMs)
{
    const int32_t d = (int32_t)(nNow - a);
    return d >= 0 && d < (int32_t)nMs;
}

int SourceBusy(const WsdLimitSource &s, uint32_t nNow)
{
    for (int k = 0; k < s.nCount; k++)
        if (Recent(s.aTicks[k], nNow, WSD_LIMIT_SRC_MS))
            return 1;
    return 0;
}

} // namespace

void WsdLimitInit(WsdLimit *pLimit) { memset(pLimit, 0, sizeof *pLimit); }

int WsdLimitCheck(WsdLimit *pLimit, const char *pszMessageId, uint32_t nAddr, uint32_t nNow)
{
    for (int k = 0; k < WSD_LIMIT_IDS; k++) {
        const WsdLimitId &id = pLimit->aIds[k];
        if (id.bUsed && Recent(id.nTick, nNow, WSD_LIMIT_ID_MS) && strcmp(id.szId, pszMessageId) == 0)
            return WSD_LIMIT_REPEATED;
    }

    // The source's entry, or a free (idle) one for it.
    WsdLimitSource *pSrc = nullptr, *pFree = nullptr;
    for (int k = 0; k < WSD_LIMIT_SOURCES; k++) {
        WsdLimitSource &s = pLimit->aSources[k];
        if (s.nCount && s.nAddr == nAddr) {
            pSrc = &s;
            break;
        }
        if (!pFree && (s.nCount == 0 || !SourceBusy(s, nNow)))
            pFree = &s;
    }
    if (pSrc && pSrc->nCount == WSD_LIMIT_SRC_COUNT && Recent(pSrc->aTicks[pSrc->nNext], nNow, WSD_LIMIT_SRC_MS))
        return WSD_LIMIT_SOURCE; // the oldest of its last four is not 2 s old yet
    if (!pSrc && !pFree)
        return WSD_LIMIT_ALL; // cannot happen within the total limit; refuse rather than forget
    if (pLimit->nAll == WSD_LIMIT_ALL_COUNT && Recent(pLimit->aAll[pLimit->nNextAll], nNow, WSD_LIMIT_ALL_MS))
        return WSD_LIMIT_ALL;

    if (!pSrc) {
        pSrc = pFree;
        memset(pSrc, 0, sizeof *pSrc);
        pSrc->nAddr = nAddr;
    }
    pSrc->aTicks[pSrc->nNext] = nNow;
    pSrc->nNext = (pSrc->nNext + 1) % WSD_LIMIT_SRC_COUNT;
    if (pSrc->nCount < WSD_LIMIT_SRC_COUNT)
        pSrc->nCount++;

    pLimit->aAll[pLimit->nNextAll] = nNow;
    pLimit->nNextAll = (pLimit->nNextAll + 1) % WSD_LIMIT_ALL_COUNT;
    if (pLimit->nAll < WSD_LIMIT_ALL_COUNT)
        pLimit->nAll++;

    // 20 answers a second for 10 s fill at most 200 of the 256 slots, so the
    // slot reused is always older than the window.
    WsdLimitId &id = pLimit->aIds[pLimit->nNextId];
    pLimit->nNextId = (pLimit->nNextId + 1) % WSD_LIMIT_IDS;
    strncpy(id.szId, pszMessageId, sizeof id.szId - 1);
    id.szId[sizeof id.szId - 1] = '\0';
    id.nTick = nNow;
    id.bUsed = 1;
    return WSD_LIMIT_PASS;
}
