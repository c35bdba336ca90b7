/*
 * Hands out fixed-size blocks, each behind a header that names its class and counts its holders,
 * so a bare pointer is enough to free it. Allocation pops the class's free list and falls back to
 * the heap. The last CacheFree pushes the block onto that list, so memory goes back to the heap
 * only when the class is destroyed. A FastCache is a row of such classes, tried from the smallest
 * up.
 */
#include "base/fastcache.h"

#include "base/invariant.h"

#include <stdint.h>
#include <stdlib.h>

#include <new>

struct CacheBlock {
    CacheClass *pClass;         // owning class (kept while free)
    std::atomic<uint32_t> nRef; // holders; 0 while on the free list
    uint32_t nFlags;            // CACHE_OWN: allocated on its own, not in the array
};
// Callers get the address just past the header, so 16 bytes keep it 16-aligned, and CacheCapacity
// subtracts the same size.
static_assert(sizeof(CacheBlock) == CACHE_HEADER_SIZE, "header size");

namespace {

const uint32_t CACHE_OWN = 0x1;

// A free block links to the next free one through its first usable word.
inline CacheBlock *&NextFree(CacheBlock *b) { return *reinterpret_cast<CacheBlock **>(b + 1); }

inline CacheBlock *BlockOf(const void *p)
{
    return const_cast<CacheBlock *>(static_cast<const CacheBlock *>(p) - 1);
}

void Push(CacheClass *c, CacheBlock *b)
{
    pthread_mutex_lock(&c->mutex);
    // The link overwrites the first word of the caller's data, so a block may come here only when
    // nobody holds it.
    NextFree(b) = c->pFree;
    c->pFree = b;
    pthread_mutex_unlock(&c->mutex);
}

} // namespace

CacheClass *CacheClassCreate(CacheClass *pClass, size_t nBlockSize, size_t nCount)
{
    bool bAllocated = false;
    if (!pClass) {
        pClass = static_cast<CacheClass *>(malloc(sizeof(CacheClass)));
        if (!pClass)
            return nullptr;
        bAllocated = true;
    }
    pClass->bAllocated = bAllocated;
    pClass->pFree = nullptr;
    pClass->nBlockSize = nBlockSize;
    // Set before anything can fail: the fail path frees pArray, and bReady 0 makes
    // CacheClassDestroy skip a record whose creation failed.
    pClass->pArray = nullptr;
    pClass->nArrayCount = 0;
    new (&pClass->nOut) std::atomic<size_t>(0);
    pClass->bReady = 0;
    // Tested first because the division below needs a nonzero size and aligned_alloc a multiple of
    // 16.
    if (nBlockSize <= CACHE_HEADER_SIZE || nBlockSize % 16 != 0 || nBlockSize > UINT32_MAX)
        goto fail;
    if (nCount > 0) {
        if (nCount > SIZE_MAX / nBlockSize)
            goto fail;
        pClass->pArray = static_cast<unsigned char *>(aligned_alloc(16, nCount * nBlockSize));
        if (!pClass->pArray)
            goto fail;
        pClass->nArrayCount = nCount;
        // Reverse order so that the first allocations come from the array's start.
        for (size_t i = nCount; i-- > 0;) {
            CacheBlock *b = reinterpret_cast<CacheBlock *>(pClass->pArray + i * nBlockSize);
            b->pClass = pClass;
            new (&b->nRef) std::atomic<uint32_t>(0);
            b->nFlags = 0;
            NextFree(b) = pClass->pFree;
            pClass->pFree = b;
        }
    }
    // The last step that can fail, so the fail path never has a mutex to destroy.
    if (pthread_mutex_init(&pClass->mutex, nullptr) != 0)
        goto fail;
    pClass->bReady = 1;
    return pClass;

fail:
    free(pClass->pArray);
    pClass->pArray = nullptr;
    if (bAllocated)
        free(pClass);
    return nullptr;
}

void CacheClassDestroy(CacheClass *pClass)
{
    if (!pClass || !pClass->bReady)
        return;
    // With nothing handed out, every block is on the free list, so the walk below reaches each one
    // that was allocated on its own.
    RIVO_CHECK(pClass->nOut.load(std::memory_order_acquire) == 0,
               "CacheClassDestroy with blocks in use");
    for (CacheBlock *b = pClass->pFree; b;) {
        CacheBlock *next = NextFree(b);
        // Blocks inside the array go with pArray. The link is read before the free, which ends the
        // block.
        if (b->nFlags & CACHE_OWN)
            free(b);
        b = next;
    }
    pClass->pFree = nullptr;
    free(pClass->pArray);
    pClass->pArray = nullptr;
    pthread_mutex_destroy(&pClass->mutex);
    pClass->bReady = 0;
    if (pClass->bAllocated)
        free(pClass);
}

void *CacheClassAlloc(CacheClass *pClass)
{
    pthread_mutex_lock(&pClass->mutex);
    CacheBlock *b = pClass->pFree;
    if (b)
        pClass->pFree = NextFree(b);
    pthread_mutex_unlock(&pClass->mutex);
    // Allocated outside the lock. Once freed, the block joins the free list like the others, so
    // the class keeps its peak size.
    if (!b) {
        b = static_cast<CacheBlock *>(aligned_alloc(16, pClass->nBlockSize));
        if (!b)
            return nullptr;
        b->pClass = pClass;
        new (&b->nRef) std::atomic<uint32_t>(0);
        b->nFlags = CACHE_OWN;
    }
    b->nRef.store(1, std::memory_order_relaxed);
    pClass->nOut.fetch_add(1, std::memory_order_relaxed);
    return b + 1;
}

void CacheFree(void *p)
{
    if (!p)
        return;
    CacheBlock *b = BlockOf(p);
    CacheClass *c = b->pClass;
    RIVO_CHECK(c, "pNode || !\"invalid node\"");
    // The count before the drop decides: 1 was the last holder, 2 or more leaves the block to the
    // others.
    uint32_t nPrev = b->nRef.fetch_sub(1, std::memory_order_acq_rel);
    RIVO_CHECK(nPrev >= 1, "block freed more often than referenced");
    if (nPrev > 1)
        return;
    Push(c, b);
    // Must follow Push and be the last use of c: at 0 CacheClassDestroy may proceed, and it would
    // miss a block not yet listed or destroy a mutex still in use.
    c->nOut.fetch_sub(1, std::memory_order_release);
}

void CacheAddRef(void *p)
{
    // The caller must already hold a reference; a previous count of 0 means the block is on the
    // free list.
    uint32_t nPrev = BlockOf(p)->nRef.fetch_add(1, std::memory_order_relaxed);
    RIVO_CHECK(nPrev >= 1 && nPrev < UINT32_MAX, "reference to a free block");
}

size_t CacheCapacity(const void *p) { return BlockOf(p)->pClass->nBlockSize - CACHE_HEADER_SIZE; }

FastCache *FastCacheCreate(FastCache *pCache)
{
    bool bAllocated = false;
    if (!pCache) {
        pCache = static_cast<FastCache *>(malloc(sizeof(FastCache)));
        if (!pCache)
            return nullptr;
        bAllocated = true;
    }
    pCache->bAllocated = bAllocated;
    for (int i = 0; i < FAST_CACHE_CLASSES; ++i) {
        if (!CacheClassCreate(&pCache->aClasses[i], (size_t)256 << i, 0)) {
            // Undoes the classes already made: a failure at i = 3 destroys 2, 1 and 0.
            while (i-- > 0)
                CacheClassDestroy(&pCache->aClasses[i]);
            if (bAllocated)
                free(pCache);
            return nullptr;
        }
    }
    return pCache;
}

void FastCacheDestroy(FastCache *pCache)
{
    if (!pCache)
        return;
    for (int i = 0; i < FAST_CACHE_CLASSES; ++i)
        CacheClassDestroy(&pCache->aClasses[i]);
    if (pCache->bAllocated)
        free(pCache);
}

void *CacheAlloc(FastCache *pCache, size_t nSize)
{
    if (nSize > FAST_CACHE_MAX)
        return nullptr;
    // 240 bytes fit the 256-byte class, 241 need the 512-byte one. The last class holds 65536 - 16
    // = 65520 bytes, the limit tested above.
    for (int i = 0; i < FAST_CACHE_CLASSES; ++i)
        if (pCache->aClasses[i].nBlockSize - CACHE_HEADER_SIZE >= nSize)
            return CacheClassAlloc(&pCache->aClasses[i]);
    return nullptr;
}
