// Answer limits of the responder (see wsd_limit.h).
#include "wsd_limit.h"

#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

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

WsdLimitSource *FindSource(WsdLimit *pLimit, uint32_t nAddr)
{
    for (int k = 0; k < WSD_LIMIT_SOURCES; k++) {
        WsdLimitSource &s = pLimit->aSources[k];
        if (s.nCount && s.nAddr == nAddr)
            return &s;
    }
    return nullptr;
}

int IdRecent(const WsdLimit *pLimit, const WsdLimitProbe &p, uint32_t nNow)
{
    for (int k = 0; k < WSD_LIMIT_IDS; k++) {
        const WsdLimitId &id = pLimit->aIds[k];
        if (id.bUsed && Recent(id.nTick, nNow, WSD_LIMIT_ID_MS) && id.nAddr == p.nAddr && id.nPort == p.nPort &&
            strcmp(id.szId, p.szId) == 0)
            return 1;
    }
    return 0;
}

int TotalFull(const WsdLimit *pLimit, uint32_t nNow)
{
    return pLimit->nAll == WSD_LIMIT_ALL_COUNT && Recent(pLimit->aAll[pLimit->nNextAll], nNow, WSD_LIMIT_ALL_MS);
}

// How long ago the source was last answered; the most for one never answered
// (or forgotten: its entry went to another source).
uint32_t Starved(WsdLimit *pLimit, uint32_t nAddr, uint32_t nNow)
{
    const WsdLimitSource *s = FindSource(pLimit, nAddr);
    if (!s)
        return UINT32_MAX;
    const int32_t d = (int32_t)(nNow - s->nLast);
    return d < 0 ? 0 : (uint32_t)d;
}

uint32_t SentSlot(const WsdLimit *pLimit, int nRow, uint32_t nAddr)
{
    // A keyed mix of the address (murmur3's finalizer): the slots spread
    // evenly and differ from row to row.
    uint32_t h = nAddr ^ pLimit->aSentKeys[nRow];
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h % WSD_LIMIT_SENT_SLOTS;
}

// The counts halve as often as their period has passed since the last time.
void SentDecay(WsdLimit *pLimit, uint32_t nNow)
{
    int32_t d = (int32_t)(nNow - pLimit->nSentHalved);
    if (!pLimit->bSentStarted || d < 0) {
        // The first probe starts the period (ticks start anywhere).
        pLimit->bSentStarted = 1;
        pLimit->nSentHalved = nNow;
        return;
    }
    if (d < (int32_t)WSD_LIMIT_SENT_MS)
        return;
    int nShift = 0;
    while (d >= (int32_t)WSD_LIMIT_SENT_MS && nShift < 16) {
        d -= (int32_t)WSD_LIMIT_SENT_MS;
        nShift++;
    }
    pLimit->nSentHalved = nNow - (uint32_t)d;
    for (int r = 0; r < WSD_LIMIT_SENT_ROWS; r++)
        for (int k = 0; k < WSD_LIMIT_SENT_SLOTS; k++)
            pLimit->aSent[r][k] = (uint16_t)(nShift >= 16 ? 0 : pLimit->aSent[r][k] >> nShift);
}

void SentCount(WsdLimit *pLimit, uint32_t nAddr)
{
    for (int r = 0; r < WSD_LIMIT_SENT_ROWS; r++) {
        uint16_t &n = pLimit->aSent[r][SentSlot(pLimit, r, nAddr)];
        n = (uint16_t)(n < UINT16_MAX - WSD_LIMIT_SENT_ONE ? n + WSD_LIMIT_SENT_ONE : UINT16_MAX);
    }
}

uint32_t Sent(const WsdLimit *pLimit, uint32_t nAddr)
{
    uint32_t nMin = UINT32_MAX;
    for (int r = 0; r < WSD_LIMIT_SENT_ROWS; r++) {
        const uint32_t n = pLimit->aSent[r][SentSlot(pLimit, r, nAddr)];
        if (n < nMin)
            nMin = n;
    }
    return nMin;
}

// a goes before b: its source sent fewer probes lately, or waited longer for
// an answer, or it came first.
int Before(WsdLimit *pLimit, const WsdLimitProbe &a, const WsdLimitProbe &b, uint32_t nNow)
{
    const uint32_t na = Sent(pLimit, a.nAddr), nb = Sent(pLimit, b.nAddr);
    if (na != nb)
        return na < nb;
    const uint32_t sa = Starved(pLimit, a.nAddr, nNow), sb = Starved(pLimit, b.nAddr, nNow);
    if (sa != sb)
        return sa > sb;
    return (int32_t)(a.nTick - b.nTick) < 0;
}

void Record(WsdLimit *pLimit, const WsdLimitProbe &p, uint32_t nNow)
{
    WsdLimitSource *pSrc = FindSource(pLimit, p.nAddr);
    if (!pSrc) {
        // The free entry answered longest ago: recent history is kept longest.
        for (int k = 0; k < WSD_LIMIT_SOURCES; k++) {
            WsdLimitSource &s = pLimit->aSources[k];
            if (s.nCount && SourceBusy(s, nNow))
                continue;
            if (!pSrc || !s.nCount || (pSrc->nCount && (int32_t)(s.nLast - pSrc->nLast) < 0))
                pSrc = &s;
            if (!s.nCount)
                break;
        }
        // Within the total limit at most 40 entries are busy: one is free.
        if (!pSrc)
            pSrc = &pLimit->aSources[0];
        memset(pSrc, 0, sizeof *pSrc);
        pSrc->nAddr = p.nAddr;
    }
    pSrc->aTicks[pSrc->nNext] = nNow;
    pSrc->nNext = (pSrc->nNext + 1) % WSD_LIMIT_SRC_COUNT;
    if (pSrc->nCount < WSD_LIMIT_SRC_COUNT)
        pSrc->nCount++;
    pSrc->nLast = nNow;

    pLimit->aAll[pLimit->nNextAll] = nNow;
    pLimit->nNextAll = (pLimit->nNextAll + 1) % WSD_LIMIT_ALL_COUNT;
    if (pLimit->nAll < WSD_LIMIT_ALL_COUNT)
        pLimit->nAll++;

    // 20 answers a second for 10 s fill at most 200 of the 256 slots, so the
    // slot reused is always older than the window.
    WsdLimitId &id = pLimit->aIds[pLimit->nNextId];
    pLimit->nNextId = (pLimit->nNextId + 1) % WSD_LIMIT_IDS;
    memcpy(id.szId, p.szId, sizeof id.szId); // the same size, NUL-terminated
    id.nAddr = p.nAddr;
    id.nPort = p.nPort;
    id.nTick = nNow;
    id.bUsed = 1;
}

void RemoveWaiting(WsdLimit *pLimit, int k)
{
    pLimit->aWaiting[k] = pLimit->aWaiting[pLimit->nWaiting - 1];
    pLimit->nWaiting--;
}

void Expire(WsdLimit *pLimit, uint32_t nNow)
{
    for (int k = pLimit->nWaiting - 1; k >= 0; k--) {
        if (!Recent(pLimit->aWaiting[k].nTick, nNow, WSD_LIMIT_HOLD_MS)) {
            RemoveWaiting(pLimit, k);
            pLimit->nDropped++;
        }
    }
}

} // namespace

void WsdLimitInit(WsdLimit *pLimit)
{
    memset(pLimit, 0, sizeof *pLimit);
    const ssize_t nWant = (ssize_t)sizeof pLimit->aSentKeys;
    if (getrandom(pLimit->aSentKeys, sizeof pLimit->aSentKeys, GRND_NONBLOCK) != nWant) {
        const uint32_t nSeed = (uint32_t)time(nullptr) ^ ((uint32_t)getpid() << 16);
        for (int r = 0; r < WSD_LIMIT_SENT_ROWS; r++)
            pLimit->aSentKeys[r] = nSeed * (2654435761u + 2u * (uint32_t)r);
    }
}

int WsdLimitOffer(WsdLimit *pLimit, const WsdLimitProbe *pProbe, uint32_t nNow)
{
    Expire(pLimit, nNow);
    // Every probe counts for its source, answered or not.
    SentDecay(pLimit, nNow);
    SentCount(pLimit, pProbe->nAddr);
    if (IdRecent(pLimit, *pProbe, nNow))
        return WSD_LIMIT_REPEATED;
    for (int k = 0; k < pLimit->nWaiting; k++) {
        const WsdLimitProbe &w = pLimit->aWaiting[k];
        if (w.nAddr != pProbe->nAddr)
            continue;
        return w.nPort == pProbe->nPort && strcmp(w.szId, pProbe->szId) == 0 ? WSD_LIMIT_REPEATED : WSD_LIMIT_SOURCE;
    }
    const WsdLimitSource *pSrc = FindSource(pLimit, pProbe->nAddr);
    if (pSrc && pSrc->nCount == WSD_LIMIT_SRC_COUNT && Recent(pSrc->aTicks[pSrc->nNext], nNow, WSD_LIMIT_SRC_MS))
        return WSD_LIMIT_SOURCE; // the oldest of its last four is not 2 s old yet

    if (pLimit->nWaiting == 0 && !TotalFull(pLimit, nNow)) {
        Record(pLimit, *pProbe, nNow);
        return WSD_LIMIT_PASS;
    }
    if (pLimit->nWaiting < WSD_LIMIT_WAITING) {
        pLimit->aWaiting[pLimit->nWaiting++] = *pProbe;
        return WSD_LIMIT_WAIT;
    }
    // The line is full: the probe takes the place of the last in line when it
    // goes before it.
    int nLast = 0;
    for (int k = 1; k < pLimit->nWaiting; k++)
        if (Before(pLimit, pLimit->aWaiting[nLast], pLimit->aWaiting[k], nNow))
            nLast = k;
    if (!Before(pLimit, *pProbe, pLimit->aWaiting[nLast], nNow))
        return WSD_LIMIT_ALL;
    pLimit->aWaiting[nLast] = *pProbe;
    pLimit->nDropped++;
    return WSD_LIMIT_WAIT;
}

int WsdLimitNext(WsdLimit *pLimit, uint32_t nNow, WsdLimitProbe *pOut)
{
    Expire(pLimit, nNow);
    SentDecay(pLimit, nNow);
    if (pLimit->nWaiting == 0 || TotalFull(pLimit, nNow))
        return 0;
    int nFirst = 0;
    for (int k = 1; k < pLimit->nWaiting; k++)
        if (Before(pLimit, pLimit->aWaiting[k], pLimit->aWaiting[nFirst], nNow))
            nFirst = k;
    *pOut = pLimit->aWaiting[nFirst];
    RemoveWaiting(pLimit, nFirst);
    Record(pLimit, *pOut, nNow);
    return 1;
}

int WsdLimitWaitMs(const WsdLimit *pLimit, uint32_t nNow)
{
    if (pLimit->nWaiting == 0)
        return -1;
    int32_t nWait = (int32_t)WSD_LIMIT_HOLD_MS;
    for (int k = 0; k < pLimit->nWaiting; k++) {
        const int32_t d = (int32_t)(pLimit->aWaiting[k].nTick + WSD_LIMIT_HOLD_MS - nNow);
        if (d < nWait)
            nWait = d;
    }
    if (!TotalFull(pLimit, nNow))
        return 0;
    const int32_t d = (int32_t)(pLimit->aAll[pLimit->nNextAll] + WSD_LIMIT_ALL_MS - nNow);
    if (d < nWait)
        nWait = d;
    return nWait < 0 ? 0 : (int)nWait;
}
