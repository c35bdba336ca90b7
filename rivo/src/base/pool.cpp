/*
 * Hands out reference-counted buffers, each with a header directly in front of it, so PoolFree and
 * PoolAddRef find the owning pool from the buffer address alone. PoolAlloc takes a kept block
 * under the mutex and goes to the heap only when the list is empty; the last PoolFree puts the
 * block back or frees it. PoolShrink uses the low-water mark that PoolAlloc maintains to release
 * idle blocks. A PoolSet picks among pools of rising size and otherwise uses the same calls.
 */
#include "base/pool.h"

#include "base/invariant.h"

#include <stdint.h>
#include <stdlib.h>

// Header in front of every buffer. 16 bytes keeps the buffer 16-byte aligned.
struct PoolBlock {
    Pool *pOwner;               // the pool while handed out, null while kept
    std::atomic<uint32_t> nRef; // holders of the buffer
    uint32_t nTotal;            // buffer size
};
// 8 + 4 + 4 bytes with 64-bit pointers; a build with 32-bit pointers stops here.
static_assert(sizeof(PoolBlock) == 16, "buffer alignment");

namespace {

// A kept buffer links to the next kept one through its first word.
inline PoolBlock *&NextKept(PoolBlock *b) { return *reinterpret_cast<PoolBlock **>(b + 1); }

inline PoolBlock *BlockOf(const void *pvBuf)
{
    return const_cast<PoolBlock *>(static_cast<const PoolBlock *>(pvBuf) - 1);
}

} // namespace

int PoolCreate(Pool *pool, size_t nLen)
{
    pool->bReady = 0;
    pool->pFree = nullptr;
    pool->nKept = 0;
    // Starting at 0, the mark makes the first PoolShrink free nothing and merely begin a measuring
    // period.
    pool->nLowKept = 0;
    // For 1008-byte buffers this gives 4194304 / 1008 = 4161; for the largest set pool it gives 0,
    // raised to 8 below.
    pool->nMaxKept = nLen ? POOL_KEEP_BYTES / nLen : 0;
    if (pool->nMaxKept < 8)
        pool->nMaxKept = 8;
    pool->nLen = nLen;
    pool->nOut.store(0, std::memory_order_relaxed);
    // The size must fit the 32-bit nTotal of the header.
    if (nLen == 0 || nLen > UINT32_MAX || pthread_mutex_init(&pool->mutex, nullptr) != 0)
        return 0;
    pool->bReady = 1;
    return 1;
}

void PoolDestroy(Pool *pool)
{
    if (!pool || !pool->bReady)
        return;
    RIVO_CHECK(pool->nOut.load(std::memory_order_acquire) == 0, "PoolDestroy with buffers in use");
    PoolBlock *b = pool->pFree;
    while (b) {
        PoolBlock *next = NextKept(b);
        free(b);
        b = next;
    }
    pool->pFree = nullptr;
    pool->nKept = 0;
    pthread_mutex_destroy(&pool->mutex);
    pool->bReady = 0;
}

void *PoolAlloc(Pool *pool)
{
    PoolBlock *b;
    pthread_mutex_lock(&pool->mutex);
    b = pool->pFree;
    if (b) {
        pool->pFree = NextKept(b);
        pool->nKept--;
        if (pool->nKept < pool->nLowKept)
            pool->nLowKept = pool->nKept;
    }
    pthread_mutex_unlock(&pool->mutex);
    if (!b) {
        // Room for the free-list link even in the smallest buffers.
        size_t nRoom = pool->nLen < sizeof(void *) ? sizeof(void *) : pool->nLen;
        b = static_cast<PoolBlock *>(malloc(sizeof(PoolBlock) + nRoom));
        if (!b)
            return nullptr;
        b->nTotal = (uint32_t)pool->nLen;
    }
    // Set for reused blocks too, because PoolFree cleared it.
    b->pOwner = pool;
    b->nRef.store(1, std::memory_order_relaxed);
    pool->nOut.fetch_add(1, std::memory_order_relaxed);
    return b + 1;
}

void PoolFree(void *pvBuf)
{
    if (!pvBuf)
        return;
    PoolBlock *b = BlockOf(pvBuf);
    Pool *pool = b->pOwner;
    RIVO_CHECK(pool, "p->pList");
    RIVO_CHECK(b->nTotal == pool->nLen, "p->nTotal==pPool->nLen");
    // The release and acquire halves make every holder's writes visible to the last one before the
    // buffer is reused.
    uint32_t nPrev = b->nRef.fetch_sub(1, std::memory_order_acq_rel);
    RIVO_CHECK(nPrev >= 1, "buffer freed more often than referenced");
    if (nPrev > 1)
        return;
    // A null owner marks a kept block, so another PoolFree or PoolAddRef on it trips the check.
    b->pOwner = nullptr;
    pthread_mutex_lock(&pool->mutex);
    int bKeep = pool->nKept < pool->nMaxKept;
    if (bKeep) {
        NextKept(b) = pool->pFree;
        pool->pFree = b;
        pool->nKept++;
    }
    pthread_mutex_unlock(&pool->mutex);
    if (!bKeep)
        free(b);
    // Last access to the pool: once PoolDestroy reads zero, no returning thread still needs the
    // mutex.
    pool->nOut.fetch_sub(1, std::memory_order_release);
}

void PoolAddRef(void *pvBuf)
{
    // The caller must already hold a reference, otherwise the block could be returned meanwhile.
    PoolBlock *b = BlockOf(pvBuf);
    RIVO_CHECK(b->pOwner, "p->pList");
    uint32_t nPrev = b->nRef.fetch_add(1, std::memory_order_relaxed);
    RIVO_CHECK(nPrev >= 1 && nPrev < UINT32_MAX, "reference to a free buffer");
}

size_t PoolBufSize(const void *pvBuf) { return BlockOf(pvBuf)->nTotal; }

size_t PoolShrink(Pool *pool)
{
    if (!pool || !pool->bReady)
        return 0;
    const size_t nFloor = POOL_SHRINK_KEEP;
    PoolBlock *pChain = nullptr;
    size_t nFreed = 0;
    pthread_mutex_lock(&pool->mutex);
    // With 20 kept, a low mark of 15 and a floor of 8, min(15, 12) = 12 go; a low mark of 5 frees
    // 5.
    size_t nIdle = pool->nLowKept < pool->nKept ? pool->nLowKept : pool->nKept;
    size_t nAbove = pool->nKept > nFloor ? pool->nKept - nFloor : 0;
    if (nIdle > nAbove)
        nIdle = nAbove;
    // The idle ones are the deepest on the list; which of them go makes no
    // difference to what stays kept.
    while (nIdle-- > 0 && pool->pFree) {
        PoolBlock *b = pool->pFree;
        pool->pFree = NextKept(b);
        NextKept(b) = pChain;
        pChain = b;
        pool->nKept--;
        nFreed++;
    }
    pool->nLowKept = pool->nKept;
    pthread_mutex_unlock(&pool->mutex);
    // Freed outside the lock: the media path never waits for the heap.
    while (pChain) {
        PoolBlock *next = NextKept(pChain);
        free(pChain);
        pChain = next;
    }
    size_t nRoom = pool->nLen < sizeof(void *) ? sizeof(void *) : pool->nLen;
    return nFreed * (sizeof(PoolBlock) + nRoom);
}

int PoolSetCreate(PoolSet *set)
{
    for (int i = 0; i < POOL_SET_COUNT; ++i) {
        if (!PoolCreate(&set->aPools[i], ((size_t)1 << (i + 5)) - 16)) {
            // Undoes only the pools before the failed one.
            while (i-- > 0)
                PoolDestroy(&set->aPools[i]);
            return 0;
        }
    }
    return 1;
}

void PoolSetDestroy(PoolSet *set)
{
    if (!set)
        return;
    for (int i = 0; i < POOL_SET_COUNT; ++i)
        PoolDestroy(&set->aPools[i]);
}

size_t PoolSetShrink(PoolSet *set)
{
    size_t n = 0;
    for (int i = 0; set && i < POOL_SET_COUNT; ++i)
        n += PoolShrink(&set->aPools[i]);
    return n;
}

void *PoolSetAlloc(PoolSet *set, size_t nSize)
{
    if (nSize > POOL_SET_MAX)
        return nullptr;
    // Sizes rise with the index, so the first fit is the smallest: 100 bytes come from the
    // 112-byte pool.
    for (int i = 0; i < POOL_SET_COUNT; ++i)
        if (set->aPools[i].nLen >= nSize)
            return PoolAlloc(&set->aPools[i]);
    return nullptr;
}
