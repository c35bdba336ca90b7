// The search: the record is broadcast at once and again every 500 ms, 31
// datagrams in all, unless stopped. Driven by the front end's clock: it asks
// SearchDue whether a datagram is due and how long to wait for the next.
#ifndef NETSCRY_SEARCH_H
#define NETSCRY_SEARCH_H

#include <stdint.h>

#define SEARCH_INTERVAL_MS 500
#define SEARCH_PROGRESS_MAX 30 // ticks after the first datagram

struct SearchState {
    bool bRunning = false;
    int nProgress = 0;     // timer ticks so far (0..30)
    int nSent = 0;         // datagrams sent (0..31)
    uint32_t uNextTick = 0; // when the next datagram is due
};

// Starts a search at uNow: the first datagram is due at once.
void SearchStart(SearchState *pState, uint32_t uNow);
// Ends it: progress 0 ("Stop", and after the last datagram).
void StopSearch(SearchState *pState);
// 1 when a datagram is due at uNow (the caller sends it; the search then
// counts it and ends itself after the 31st); 0 otherwise.
int SearchDue(SearchState *pState, uint32_t uNow);
// Milliseconds until the next datagram is due (0: now), or -1 when none.
int SearchWaitMs(const SearchState *pState, uint32_t uNow);
// Builds the search request (command 1, everything else 0) into pOut
// (SEARCH_RECORD_SIZE bytes).
void SearchBuildRequest(uint8_t *pOut);

#endif
