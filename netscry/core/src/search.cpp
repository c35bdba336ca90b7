// Search timer (see search.h).
#include "search.h"

#include "netshim.h"
#include "searchrecord.h"

void SearchStart(SearchState *pState, uint32_t uNow)
{
    pState->bRunning = true;
    pState->nProgress = 0;
    pState->nSent = 0;
    pState->uNextTick = uNow;
}

void StopSearch(SearchState *pState)
{
    pState->bRunning = false;
    pState->nProgress = 0;
}

int SearchDue(SearchState *pState, uint32_t uNow)
{
    if (!pState->bRunning || NetTickDiff(uNow, pState->uNextTick) < 0)
        return 0;
    // The first datagram is sent at the start; each later one is a tick.
    if (pState->nSent++ > 0)
        pState->nProgress++;
    // Late ticks are not caught up in a burst: the next one is due an
    // interval after this one.
    pState->uNextTick = uNow + SEARCH_INTERVAL_MS;
    if (pState->nProgress >= SEARCH_PROGRESS_MAX)
        StopSearch(pState);
    return 1;
}

int SearchWaitMs(const SearchState *pState, uint32_t uNow)
{
    if (!pState->bRunning)
        return -1;
    int32_t d = NetTickDiff(pState->uNextTick, uNow);
    return d < 0 ? 0 : (int)d;
}

void SearchBuildRequest(uint8_t *pOut)
{
    SearchRecord rec;
    SearchRecordInit(&rec, SEARCH_CMD_SEARCH);
    SearchRecordEncode(&rec, pOut, nullptr);
}
