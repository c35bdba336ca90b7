// Buffer pool: free lists of fixed-size buffers that keep freed buffers for
// reuse, so a warmed-up media path allocates nothing. Buffers carry an atomic
// reference count: a packet held once can be handed to many viewers, each
// holder calling PoolFree when done; the last one returns it to its pool.
// Any thread may allocate, add references and free.
#ifndef RIVO_POOL_H
#define RIVO_POOL_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>

struct PoolBlock;

struct Pool {
    pthread_mutex_t mutex;  // guards pFree only; never held across a call that blocks
    PoolBlock *pFree;       // kept buffers, last freed first
    size_t nKept;           // buffers on pFree (at most nMaxKept; the rest go back to the heap)
    size_t nMaxKept;
    size_t nLowKept;        // fewest kept since the last PoolShrink: buffers idle all that time
    size_t nLen;            // buffer size handed out
    std::atomic<size_t> nOut; // buffers handed out and not yet returned
    int bReady;
};

// A pool keeps freed buffers of up to this many bytes (at least 8 buffers):
// enough for the churn of a media path, not what a burst once needed.
#define POOL_KEEP_BYTES (4u << 20)
// What PoolShrink leaves kept of a pool: a few buffers. More would pin pages
// all over a heap that a burst grew, so that it could not shrink again.
#define POOL_SHRINK_KEEP 8

#define POOL_SET_COUNT 20
// Largest request PoolSetAlloc serves.
#define POOL_SET_MAX 16777199u

// 20 pools of buffer sizes 2^k - 16, k = 5..24 (16 .. 16777200 bytes).
struct PoolSet {
    Pool aPools[POOL_SET_COUNT];
};

// 1 ready; 0 for nLen 0 or when the mutex cannot be made.
int PoolCreate(Pool *pool, size_t nLen);
// Frees every kept buffer. Every buffer must have been returned (checked).
// A pool never created (zeroed) or null: nothing.
void PoolDestroy(Pool *pool);
// A buffer of pool->nLen bytes with one reference, or null when memory is out.
void *PoolAlloc(Pool *pool);
// Drops one reference; the last returns the buffer to its pool. Null: nothing.
// A buffer without references (freed twice) is a broken invariant.
void PoolFree(void *pvBuf);
// One more reference to a handed-out buffer (one more PoolFree is then due).
void PoolAddRef(void *pvBuf);
// Size of the buffer as handed out.
size_t PoolBufSize(const void *pvBuf);
// Gives the kept buffers that no PoolAlloc needed since the last call back to
// the heap (down to POOL_SHRINK_KEEP): what a burst left behind goes,
// the churn of a steady stream stays. Called now and then (a timer), never on
// the media path. The bytes given back.
size_t PoolShrink(Pool *pool);

// 1 all pools ready; 0 (nothing left made) otherwise.
int PoolSetCreate(PoolSet *set);
void PoolSetDestroy(PoolSet *set);
// From the smallest pool whose buffers hold nSize bytes; null above
// POOL_SET_MAX or when memory is out. Released with PoolFree.
void *PoolSetAlloc(PoolSet *set, size_t nSize);
// PoolShrink of every pool; the bytes given back.
size_t PoolSetShrink(PoolSet *set);

#endif
