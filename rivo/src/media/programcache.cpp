// The packet cache of live programs.
#include "media/programcache.h"

#include "base/rivolog.h"
#include "sys/process.h"

#include <string.h>

namespace {

// --- cache -----------------------------------------------------------------

void OnFreeCachedBlock(uintptr_t, uintptr_t uData)
{
    // Drops only the cache's own reference; a viewer's out queue that shares the block keeps it
    // alive through its own.
    DataBlockRelease(reinterpret_cast<DataBlock *>(uData));
}

// Looks the successor up from pBlock itself, so loops that remove a block must fetch the next one
// first.
DataBlock *CacheNext(Program *pProgram, DataBlock *pBlock)
{
    return reinterpret_cast<DataBlock *>(ListNext(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock), 0));
}

DataBlock *CacheFirst(Program *pProgram)
{
    return reinterpret_cast<DataBlock *>(ListFirst(&pProgram->cache, 0));
}

// Every single removal goes through here so that the size totals and pCacheStart stay true.
// nKeptKeyFrames is not touched: the callers adjust it.
void CacheRemove(Program *pProgram, DataBlock *pBlock)
{
    if (pProgram->pCacheStart == pBlock)
        pProgram->pCacheStart = nullptr;
    // The length is read before the list lets go of the block, since that may free it.
    pProgram->uCacheBytes -= pBlock->nLen;
    pProgram->nCacheBlocks--;
    ListRemove(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock), 1);
}

// Keeps the cache within 1.25 windows plus at most 15 older key frames.
void TrimCache(Program *pProgram, const DataBlock *pNew)
{
    int32_t nWindow = (int32_t)pProgram->uCacheWindowMs;
    DataBlock *pS0 = pProgram->pCacheStart ? pProgram->pCacheStart : CacheFirst(pProgram);
    if (!pS0)
        return;
    // Copied up front: the removals below can reach pNew itself, so it is not read again.
    uint32_t uT = pNew->uMediaTime;
    // The signed difference survives the 2^32 ms wrap: a start at 4294967196 and a new block at
    // 100 give 200. A block older than the start gives a negative span and trims nothing.
    int32_t nSpan = (int32_t)(uT - pS0->uMediaTime);
    // With a 4000 ms window nothing happens up to a span of 5000 ms. The new start is then less
    // than 4000 ms old, so over 1000 ms of media must arrive before the next trim.
    if (nSpan <= nWindow + nWindow / 4)
        return;

    // A new start: the first key frame inside the window that follows the end
    // of a video frame.
    DataBlock *pFound = nullptr;
    // Starts at 0 so that a key block counts only after a video block with the marker was seen;
    // the window then never opens in the middle of a frame.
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
        // Thins the stretch before the new start to its key frames. Video blocks sharing a key
        // block's media time stay as the rest of that frame: of key 1000, video 1000, audio 1010
        // and video 1040, the first two remain.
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
        // The oldest kept frame goes as a whole, all leading blocks of one media time, so no
        // partial key frame is left at the head. pFound is never passed.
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
    // Tick 0 means nothing was logged yet, hence a real tick of 0 is stored as 1.
    if (!pProgram->uNoKeyLogTick || (int)(uNow - pProgram->uNoKeyLogTick) >= 1000) {
        LogPrintf("Warning: Could NOT find the next KeyFrame to remove the items that's before it.\r\n");
        pProgram->uNoKeyLogTick = uNow ? uNow : 1;
    }
    // Without a usable key frame the window opens at the first block inside it after a video
    // marker. Key frames kept before pS0 are not touched.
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
    // No block qualified, so everything from pS0 on is gone; the next trim measures from the list
    // head.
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
        // All blocks before the window have been removed by now, so no kept key frames remain.
        // CacheRemove then clears pCacheStart.
        if (pHead == pProgram->pCacheStart) {
            bBeforeStart = 0;
            pProgram->nKeptKeyFrames = 0;
        } else if (bBeforeStart && IsKeyBlock(pHead) && IsVideoBlock(pHead) && pProgram->nKeptKeyFrames > 0) {
            pProgram->nKeptKeyFrames--;
        }
        CacheRemove(pProgram, pHead);
    }
}

} // namespace

void ProgramCacheInit(Program *pProgram)
{
    ListInit(&pProgram->cache, 0);
    ListUsedDefMap(&pProgram->cache, 0);
    ListSetProcs(&pProgram->cache, OnFreeCachedBlock, nullptr);
}

void ProgramCacheAdd(Program *pProgram, DataBlock *pBlock)
{
    // The number is the current nPackets, which is not advanced here.
    pBlock->uPacketNo = pProgram->nPackets;
    ListAppend(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock)); // the block's own node: cannot fail
    pProgram->uCacheBytes += pBlock->nLen;
    pProgram->nCacheBlocks++;
    // Runs after the append, so the new block counts too: block 65537 pushes out the oldest one.
    EnforceCacheLimits(pProgram);
}

void ProgramCacheTrim(Program *pProgram, const DataBlock *pNew)
{
    TrimCache(pProgram, pNew);
}

void ProgramCacheRemove(Program *pProgram, DataBlock *pBlock)
{
    CacheRemove(pProgram, pBlock);
}

void ProgramClearCache(Program *pProgram)
{
    // Emptying the list bypasses CacheRemove, so the start, the kept count and both totals are
    // reset by hand.
    ListEmpty(&pProgram->cache);
    pProgram->pCacheStart = nullptr;
    pProgram->nKeptKeyFrames = 0;
    pProgram->uCacheBytes = 0;
    pProgram->nCacheBlocks = 0;
    // After a sleep the pusher's stream clock starts again: so do the maps.
    memset(pProgram->aClock, 0, sizeof pProgram->aClock);
    // Without an edge the old stream's times are not compared with the new one's; a half-pushed or
    // dropped frame is likewise forgotten below.
    pProgram->bHaveEdge = 0;
    pProgram->uCoastMs = 0;
    pProgram->bFrameOpen = 0;
    pProgram->bFrameDropped = 0;
}
