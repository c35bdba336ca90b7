/*
 * Builds reference-counted payload blocks in pooled memory and keeps them in ring queues, one
 * reference per entry. A block starts with its maker's reference; a push or insert hands one over
 * to the queue, and pop, clear or purge releases it. To queue a block and go on holding it, or to
 * queue it twice, a caller adds a reference first. The queues take no lock, whereas the reference
 * count is atomic.
 */
#include "rtp/datablock.h"

#include "base/pool.h"
#include "base/rivolog.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

namespace {

// Blocks come from size-class pools that keep freed buffers: the media path
// allocates nothing once warmed up. The pools live as long as the process.
PoolSet g_blockPool;
std::once_flag g_blockPoolOnce;
// Written once inside call_once. If creation fails it stays 0 and is not retried, so each later
// allocation returns null.
int g_bBlockPool;

PoolSet *BlockPool()
{
    std::call_once(g_blockPoolOnce, [] { g_bBlockPool = PoolSetCreate(&g_blockPool); });
    return g_bBlockPool ? &g_blockPool : nullptr;
}

} // namespace

// --- data blocks ---------------------------------------------------------------

DataBlock *MakeDataBlock2(const void *pData, size_t nLen, uint32_t uFlags)
{
    if (nLen > DATA_BLOCK_MAX)
        return nullptr;
    PoolSet *pPool = BlockPool();
    // Header, payload and the closing NUL share one buffer, hence the + 1.
    void *pMem = pPool ? PoolSetAlloc(pPool, sizeof(DataBlock) + nLen + 1) : nullptr;
    if (!pMem) {
        LogPrintf("malloc() failed within MakeDataBlock()!\r\n");
        return nullptr;
    }
    DataBlock *pBlock = new (pMem) DataBlock;
    memset(&pBlock->node, 0, sizeof pBlock->node);
    pBlock->nRef.store(1, std::memory_order_relaxed);
    pBlock->uFlags = uFlags;
    pBlock->nLen = (uint32_t)nLen;
    pBlock->uMediaTime = 0;
    pBlock->uPacketNo = 0;
    unsigned char *p = DataBlockBytes(pBlock);
    if (nLen)
        memcpy(p, pData, nLen);
    p[nLen] = '\0';
    return pBlock;
}

DataBlock *MakeDataBlock(const void *pData, size_t nLen, int bMedia, int bVideo, int bKey)
{
    uint32_t uFlags = (bMedia ? DB_MEDIA : 0) | (bVideo ? DB_VIDEO : 0) | (bKey ? DB_KEY : 0);
    return MakeDataBlock2(pData, nLen, uFlags);
}

void DataBlockAddRef(DataBlock *pBlock)
{
    // Relaxed is enough: the caller already holds a reference, so the count can't reach zero
    // meanwhile.
    pBlock->nRef.fetch_add(1, std::memory_order_relaxed);
}

void DataBlockRelease(DataBlock *pBlock)
{
    if (!pBlock)
        return;
    // fetch_sub returns the old value, so 1 means the last holder. acq_rel makes the other
    // holders' earlier accesses happen before the block is destroyed.
    if (pBlock->nRef.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pBlock->~DataBlock();
        PoolFree(pBlock);
    }
}

size_t DataBlockPoolShrink(void)
{
    PoolSet *pPool = BlockPool();
    return pPool ? PoolSetShrink(pPool) : 0;
}

// --- out queue -------------------------------------------------------------------

namespace {

OutEntry &At(const OutQueue *pQueue, uint32_t i)
{
    // The mask wraps the index only because nCap is a power of two: with nCap 16 and nHead 14,
    // entry 3 is slot 17 & 15 = 1.
    return pQueue->pRing[(pQueue->nHead + i) & (pQueue->nCap - 1)];
}

int GrowQueue(OutQueue *pQueue)
{
    uint32_t nNew = pQueue->nCap ? pQueue->nCap * 2 : 16;
    if (nNew > OUTQ_MAX_ITEMS)
        return 0;
    OutEntry *pRing = static_cast<OutEntry *>(malloc(nNew * sizeof(OutEntry)));
    if (!pRing)
        return 0;
    // Copies in queue order, which unwraps the ring, so nHead restarts at 0. On either failure
    // above, the old ring is still intact.
    for (uint32_t i = 0; i < pQueue->nItems; ++i)
        pRing[i] = At(pQueue, i);
    free(pQueue->pRing);
    pQueue->pRing = pRing;
    pQueue->nCap = nNew;
    pQueue->nHead = 0;
    return 1;
}

void SetEntry(OutEntry &e, DataBlock *pBlock)
{
    const unsigned char *p = DataBlockBytes(pBlock);
    e.pBlock = pBlock;
    e.nSent = 0;
    e.nLen = pBlock->nLen;
    e.uFlags = pBlock->uFlags;
    // Behind the 4-byte interleaved prefix, p[5] is the second byte of the packet: 200 to 204 are
    // RTCP packet types. The length test comes before p[5] is read.
    if ((pBlock->uFlags & DB_MEDIA) && pBlock->nLen >= 6 && p[0] == '$' && p[5] >= 200 && p[5] <= 204)
        e.uFlags |= OUT_NEVER_WAITS;
    e.uMediaTime = pBlock->uMediaTime;
}

} // namespace

int OutQueuePush(OutQueue *pQueue, DataBlock *pBlock)
{
    // Growth must come first: in a full ring the slot behind the last entry is the front. An empty
    // queue without a ring (0 == 0) also gets its first 16 slots here.
    if (pQueue->nItems == pQueue->nCap && !GrowQueue(pQueue))
        return 0;
    SetEntry(At(pQueue, pQueue->nItems), pBlock);
    ++pQueue->nItems;
    return 1;
}

int OutQueueInsertAfter(OutQueue *pQueue, const DataBlock *pAfter, DataBlock *pBlock)
{
    if (pQueue->nItems == pQueue->nCap && !GrowQueue(pQueue))
        return 0;
    uint32_t nPos = 0;
    if (pAfter) {
        // Searched from the back, so a block queued more than once counts at its last place.
        for (uint32_t i = pQueue->nItems; i-- > 0;) {
            if (At(pQueue, i).pBlock == pAfter) {
                nPos = i + 1;
                break;
            }
        }
    }
    // Never in front of a block that is partly on the wire.
    if (nPos == 0 && pQueue->nItems && At(pQueue, 0).nSent)
        nPos = 1;
    // Moves from the back so that nothing is overwritten: with 5 entries and nPos 2, entries 4, 3,
    // 2 go to 5, 4, 3.
    for (uint32_t i = pQueue->nItems; i > nPos; --i)
        At(pQueue, i) = At(pQueue, i - 1);
    SetEntry(At(pQueue, nPos), pBlock);
    ++pQueue->nItems;
    return 1;
}

const DataBlock *OutQueueReplyPoint(const OutQueue *pQueue)
{
    const DataBlock *pAfter = nullptr;
    for (uint32_t i = 0; i < pQueue->nItems; i++) {
        const OutEntry &e = pQueue->pRing[(pQueue->nHead + i) & (pQueue->nCap - 1)];
        // Stops at the first media entry that has not begun. For a partly sent media block, a
        // reply, then media, the result is the reply. The pointer carries no reference of its own.
        if ((e.uFlags & DB_MEDIA) && !(i == 0 && e.nSent))
            break;
        pAfter = e.pBlock;
    }
    return pAfter;
}

OutEntry *OutQueueFront(OutQueue *pQueue)
{
    return pQueue->nItems ? &At(pQueue, 0) : nullptr;
}

DataBlock *OutQueueLast(const OutQueue *pQueue)
{
    return pQueue->nItems ? At(pQueue, pQueue->nItems - 1).pBlock : nullptr;
}

void OutQueuePop(OutQueue *pQueue)
{
    if (!pQueue->nItems)
        return;
    DataBlockRelease(At(pQueue, 0).pBlock);
    pQueue->nHead = (pQueue->nHead + 1) & (pQueue->nCap - 1);
    --pQueue->nItems;
}

void OutQueueClear(OutQueue *pQueue)
{
    while (pQueue->nItems)
        OutQueuePop(pQueue);
    pQueue->nHead = 0;
}

void OutQueueFree(OutQueue *pQueue)
{
    OutQueueClear(pQueue);
    free(pQueue->pRing);
    // Zeroed, nCap is 0 again, so a later push starts a new ring.
    memset(pQueue, 0, sizeof *pQueue);
}

int OutQueuePurgeMedia(OutQueue *pQueue)
{
    return OutQueuePurgeMediaFrom(pQueue, 0);
}

int OutQueuePurgeMediaFrom(OutQueue *pQueue, uint32_t nKeep)
{
    uint32_t nKept = 0;
    int nDropped = 0;
    for (uint32_t i = 0; i < pQueue->nItems; ++i) {
        OutEntry e = At(pQueue, i);
        // Replies and the block partly on the wire stay; media go.
        if (i < nKeep || (i == 0 && e.nSent) || !(e.uFlags & DB_MEDIA)) {
            // Compacts in place; nKept never passes i, so no unread entry is overwritten. With
            // nKeep 0, a partly sent block, media, reply, media becomes the block and the reply,
            // and 2 is returned.
            At(pQueue, nKept++) = e;
        } else {
            DataBlockRelease(e.pBlock);
            ++nDropped;
        }
    }
    pQueue->nItems = nKept;
    return nDropped;
}
