// Media clocks and the live edge of pushed programs.
#include "media/programclock.h"

#include <time.h>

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
