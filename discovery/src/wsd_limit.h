// Which probes the responder may answer: a bound on what anyone can make it
// send. A MessageID answered in the last 10 s is not answered again; one
// source address gets at most 4 answered probes in any 2 s; all sources
// together at most 20 in any second. Times are getTickCount milliseconds
// (they wrap; compared by signed differences).
#ifndef DISCOVERY_WSD_LIMIT_H
#define DISCOVERY_WSD_LIMIT_H

#include <stdint.h>

#include "wsd_probe.h"

#define WSD_LIMIT_ID_MS 10000
#define WSD_LIMIT_SRC_COUNT 4
#define WSD_LIMIT_SRC_MS 2000
#define WSD_LIMIT_ALL_COUNT 20
#define WSD_LIMIT_ALL_MS 1000
// At most WSD_LIMIT_ALL_COUNT answers a second, so these always hold what
// the windows need.
#define WSD_LIMIT_IDS 256
#define WSD_LIMIT_SOURCES 64

enum WsdLimitResult {
    WSD_LIMIT_PASS = 0,
    WSD_LIMIT_REPEATED, // the MessageID was answered recently
    WSD_LIMIT_SOURCE,   // that source's share is used up
    WSD_LIMIT_ALL,      // the total is used up
};

typedef struct WsdLimitId {
    char szId[WSD_MESSAGEID_MAX + 1];
    uint32_t nTick;
    int bUsed;
} WsdLimitId;

typedef struct WsdLimitSource {
    uint32_t nAddr; // network byte order
    uint32_t aTicks[WSD_LIMIT_SRC_COUNT]; // ring of answer times
    int nCount;     // entries of aTicks in use
    int nNext;
} WsdLimitSource;

typedef struct WsdLimit {
    WsdLimitId aIds[WSD_LIMIT_IDS];
    int nNextId;
    WsdLimitSource aSources[WSD_LIMIT_SOURCES];
    uint32_t aAll[WSD_LIMIT_ALL_COUNT];
    int nAll, nNextAll;
} WsdLimit;

#ifdef __cplusplus
extern "C" {
#endif

void WsdLimitInit(WsdLimit *pLimit);

// Decides for a probe with this MessageID from this source address at time
// nNow; WSD_LIMIT_PASS also records the answer against every limit.
int WsdLimitCheck(WsdLimit *pLimit, const char *pszMessageId, uint32_t nAddr, uint32_t nNow);

#ifdef __cplusplus
}
#endif

#endif
