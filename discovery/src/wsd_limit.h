// Which probes the responder answers, and in which order: a bound on what
// anyone can make it send, fair to every source. A MessageID answered in the
// last 10 s is not answered again for the same sender (address and port: the
// repeat of a multicast message; another client may use the same MessageID,
// as clients that seed their uuids with the time in seconds do); one source
// address gets at most 4 answered probes in any 2 s; all sources together at
// most 20 in any second.
// While the total is used up, probes wait (at most 1.5 s, one per source),
// and the next answer goes to the waiting source that sent the fewest probes
// lately, then to the one answered longest ago (never answered first): a
// flood from many forged sources takes its share, but a prober that sends
// now and then goes before every flooding address, however many there are
// (their answers are forgotten as the addresses go round; what they sent is
// counted in a sketch that takes any number of addresses). Times are
// getTickCount milliseconds (they wrap; compared by signed differences).
#ifndef DISCOVERY_WSD_LIMIT_H
#define DISCOVERY_WSD_LIMIT_H

#include <stdint.h>

#include "wsd_probe.h"

#define WSD_LIMIT_ID_MS 10000
#define WSD_LIMIT_SRC_COUNT 4
#define WSD_LIMIT_SRC_MS 2000
#define WSD_LIMIT_ALL_COUNT 20
#define WSD_LIMIT_ALL_MS 1000
#define WSD_LIMIT_HOLD_MS 1500 // longer than a total window: the first in line always gets through
#define WSD_LIMIT_WAITING 32
// At most WSD_LIMIT_ALL_COUNT answers a second, so these always hold what
// the windows need (at most 40 sources are inside their window at once).
#define WSD_LIMIT_IDS 256
#define WSD_LIMIT_SOURCES 128
// Probes sent per source address, counted in a count-min sketch (rows of
// slots, hashed with keys of their own; the least of a source's slots is its
// count, never below what it sent): the counts halve every WSD_LIMIT_SENT_MS,
// a probe adds WSD_LIMIT_SENT_ONE (so halving keeps the fractions).
#define WSD_LIMIT_SENT_ROWS 3
#define WSD_LIMIT_SENT_SLOTS 16384
#define WSD_LIMIT_SENT_MS 8000
#define WSD_LIMIT_SENT_ONE 16

enum WsdLimitResult {
    WSD_LIMIT_PASS = 0, // answer it now
    WSD_LIMIT_WAIT,     // held: WsdLimitNext gives it when its turn comes
    WSD_LIMIT_REPEATED, // the sender's MessageID was answered recently (or waits already)
    WSD_LIMIT_SOURCE,   // that source's share is used up, or it has a probe waiting
    WSD_LIMIT_ALL,      // the total is used up and sources that waited longer fill the line
};

// A probe to answer: what the answer needs.
typedef struct WsdLimitProbe {
    char szId[WSD_MESSAGEID_MAX + 1];
    uint32_t nAddr;  // source address, network byte order
    uint16_t nPort;  // source port, network byte order
    int nIfIndex;    // interface it came in on
    uint32_t nTick;  // when it came
} WsdLimitProbe;

typedef struct WsdLimitId {
    char szId[WSD_MESSAGEID_MAX + 1];
    uint32_t nAddr;
    uint16_t nPort;
    uint32_t nTick;
    int bUsed;
} WsdLimitId;

typedef struct WsdLimitSource {
    uint32_t nAddr; // network byte order
    uint32_t aTicks[WSD_LIMIT_SRC_COUNT]; // ring of answer times
    int nCount;     // entries of aTicks in use (0: a free entry)
    int nNext;
    uint32_t nLast; // the latest answer
} WsdLimitSource;

typedef struct WsdLimit {
    WsdLimitId aIds[WSD_LIMIT_IDS];
    int nNextId;
    WsdLimitSource aSources[WSD_LIMIT_SOURCES];
    uint32_t aAll[WSD_LIMIT_ALL_COUNT];
    int nAll, nNextAll;
    WsdLimitProbe aWaiting[WSD_LIMIT_WAITING];
    int nWaiting;
    unsigned nDropped; // waiting probes given up (held too long, or pushed out); the caller resets it
    uint16_t aSent[WSD_LIMIT_SENT_ROWS][WSD_LIMIT_SENT_SLOTS];
    uint32_t aSentKeys[WSD_LIMIT_SENT_ROWS]; // secret: no sender picks addresses that share a prober's slots
    uint32_t nSentHalved;                    // when the counts last halved
    int bSentStarted;
} WsdLimit;

#ifdef __cplusplus
extern "C" {
#endif

// Clears every limit and draws the sketch's keys (from the kernel's random
// source; the time and process as a fallback).
void WsdLimitInit(WsdLimit *pLimit);

// Decides for a probe that came at nNow (pProbe->nTick). WSD_LIMIT_PASS
// records the answer against every limit; WSD_LIMIT_WAIT keeps a copy.
int WsdLimitOffer(WsdLimit *pLimit, const WsdLimitProbe *pProbe, uint32_t nNow);

// 1 with the next waiting probe to answer now (recorded like a pass) in
// *pOut; 0 when none may go yet. Probes held longer than WSD_LIMIT_HOLD_MS
// are given up (nDropped).
int WsdLimitNext(WsdLimit *pLimit, uint32_t nNow, WsdLimitProbe *pOut);

// Milliseconds until WsdLimitNext has something to do; -1 when nothing waits.
int WsdLimitWaitMs(const WsdLimit *pLimit, uint32_t nNow);

#ifdef __cplusplus
}
#endif

#endif
