/*
 * Passes items of three words from one producer thread to one consumer thread through a ring of
 * fixed capacity, without locks. The producer pushes and fails when the ring is full; the consumer
 * pops, peeks or seeks, and may put a single item back, which then comes out before the ring's
 * items. An optional cleaner receives the items that a reset or release drops. Creation, release,
 * reset and setting the cleaner do not synchronise the two sides, so they belong to times when the
 * other thread is not using the queue.
 */
#include "containers/easyqueue.h"

#include <assert.h>

#include <atomic>
#include <new>

// Each side owns one index and publishes it with a release store; the other side
// reads it with an acquire load, so a slot's words are complete before the
// consumer sees the item and copied out before the producer may reuse the slot.
// Indices run over 0 .. 2 * capacity - 1 (slot = index mod capacity), which tells
// a full ring from an empty one without a per-slot flag.
namespace {

// bValid is used by the put-back item; ring slots are told by the indices.
struct EasyQueueItem {
    uintptr_t bValid;
    uintptr_t p1;
    uintptr_t p2;
    uintptr_t p3;
};

// Keeps the index arithmetic within 32 bits: EasyQueueSeek adds a position to an index, which
// stays below three times the capacity, at most 0xBFFFFFFD.
constexpr int EASYQUEUE_MAX_CAPACITY = 0x3FFFFFFF;

}  // namespace

struct EasyQueue {
    int nCapacity;
    EasyQueueItem *pSlots;
    uintptr_t nUser;
    EasyQueueCleaner pfnCleaner;
    EasyQueueItem unpopped;  // consumer only
    // Apart on their own cache lines so the two threads do not share one.
    alignas(64) std::atomic<uint32_t> nRead;   // written by the consumer
    alignas(64) std::atomic<uint32_t> nWrite;  // written by the producer
};

static inline uint32_t NextIndex(const EasyQueue *pQ, uint32_t n)
{
    // With capacity 4 the indices run 0..7, and 7 is followed by 0.
    n++;
    return n == 2u * (uint32_t)pQ->nCapacity ? 0 : n;
}

static inline EasyQueueItem *SlotAt(const EasyQueue *pQ, uint32_t n)
{
    uint32_t nCap = (uint32_t)pQ->nCapacity;
    // One subtraction replaces the modulo, as n is below twice the capacity. With capacity 4,
    // indices 2 and 6 both name slot 2.
    return &pQ->pSlots[n >= nCap ? n - nCap : n];
}

static inline int CountItems(const EasyQueue *pQ, uint32_t nWrite, uint32_t nRead)
{
    // A negative difference means the write index has wrapped. With capacity 4, write 1 and read 6
    // give -5 + 8 = 3 items, at indices 6, 7 and 0. Write 4 and read 0 give 4, a full ring,
    // although both name slot 0.
    int64_t d = (int64_t)nWrite - (int64_t)nRead;
    if (d < 0)
        d += 2 * (int64_t)pQ->nCapacity;
    // A reader that is neither side may see the two indices at different moments.
    if (d > pQ->nCapacity)
        d = pQ->nCapacity;
    return (int)d;
}

static inline void CopyOut(const EasyQueueItem *pItem, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3)
{
    // A null pointer means that the caller does not want that word.
    if (p1)
        *p1 = pItem->p1;
    if (p2)
        *p2 = pItem->p2;
    if (p3)
        *p3 = pItem->p3;
}

EasyQueue *EasyQueueCreate(int nCapacity)
{
    if (nCapacity < 1 || nCapacity > EASYQUEUE_MAX_CAPACITY)
        return nullptr;
    EasyQueue *pQ = new (std::nothrow) EasyQueue;
    if (!pQ)
        goto fail;
    pQ->pSlots = new (std::nothrow) EasyQueueItem[nCapacity]();
    if (!pQ->pSlots)
        goto fail;
    pQ->nCapacity = nCapacity;
    pQ->nUser = 0;
    pQ->pfnCleaner = nullptr;
    pQ->unpopped = EasyQueueItem{0, 0, 0, 0};
    pQ->nRead.store(0, std::memory_order_relaxed);
    pQ->nWrite.store(0, std::memory_order_relaxed);
    return pQ;
// Also reached with a null pQ, which delete accepts.
fail:
    delete pQ;
    return nullptr;
}

void EasyQueueRelease(EasyQueue *pQ)
{
    if (!pQ)
        return;
    // Hands the remaining items to the cleaner while the slots still exist.
    EasyQueueReset(pQ);
    delete[] pQ->pSlots;
    delete pQ;
}

int EasyQueueGetCapacity(EasyQueue *pQ)
{
    return pQ ? pQ->nCapacity : 0;
}

int EasyQueueGetFree(EasyQueue *pQ)
{
    if (!pQ)
        return 0;
    // Called by the producer, this is a lower bound, because the consumer can only free more slots
    // meanwhile. A put-back item takes no slot and is not counted.
    uint32_t nWrite = pQ->nWrite.load(std::memory_order_acquire);
    uint32_t nRead = pQ->nRead.load(std::memory_order_acquire);
    return pQ->nCapacity - CountItems(pQ, nWrite, nRead);
}

int EasyQueueGetItems(EasyQueue *pQ)
{
    if (!pQ)
        return 0;
    // Called by the consumer, this is a lower bound, because the producer can only add. A put-back
    // item is not included, so 0 does not mean that a pop will fail.
    uint32_t nRead = pQ->nRead.load(std::memory_order_acquire);
    uint32_t nWrite = pQ->nWrite.load(std::memory_order_acquire);
    return CountItems(pQ, nWrite, nRead);
}

int EasyQueueSetCleaner(EasyQueue *pQ, EasyQueueCleaner pfnCleaner, uintptr_t nUser)
{
    if (!pQ)
        return 0;
    // Plain fields, written without synchronisation. A null cleaner makes later drops silent.
    pQ->pfnCleaner = pfnCleaner;
    pQ->nUser = nUser;
    return 1;
}

int EasyQueueReset(EasyQueue *pQ)
{
    if (!pQ)
        return 0;
    int nDropped = 0;
    // The put-back item goes first, as it would in a pop, and counts towards the result.
    if (pQ->unpopped.bValid) {
        if (pQ->pfnCleaner)
            pQ->pfnCleaner(pQ->nUser, pQ->unpopped.p1, pQ->unpopped.p2, pQ->unpopped.p3);
        pQ->unpopped = EasyQueueItem{0, 0, 0, 0};
        nDropped++;
    }
    uint32_t nRead = pQ->nRead.load(std::memory_order_relaxed);
    uint32_t nWrite = pQ->nWrite.load(std::memory_order_acquire);
    while (nRead != nWrite) {
        EasyQueueItem *pItem = SlotAt(pQ, nRead);
        if (pQ->pfnCleaner)
            pQ->pfnCleaner(pQ->nUser, pItem->p1, pItem->p2, pItem->p3);
        *pItem = EasyQueueItem{0, 0, 0, 0};
        nRead = NextIndex(pQ, nRead);
        nDropped++;
    }
    // This also writes the producer's index. A push that ran at the same time could lose its item,
    // so the producer must be stopped.
    pQ->nRead.store(0, std::memory_order_release);
    pQ->nWrite.store(0, std::memory_order_release);
    return nDropped;
}

int EasyQueuePush(EasyQueue *pQ, uintptr_t p1, uintptr_t p2, uintptr_t p3)
{
    assert(pQ || !"invalid queue for push");
    if (!pQ)
        return 0;
    uint32_t nWrite = pQ->nWrite.load(std::memory_order_relaxed);
    // An outdated read index can only make the ring look fuller than it is. The push may then fail
    // early, but it does not overwrite an unread slot.
    uint32_t nRead = pQ->nRead.load(std::memory_order_acquire);
    if (CountItems(pQ, nWrite, nRead) >= pQ->nCapacity)
        return 0;
    EasyQueueItem *pItem = SlotAt(pQ, nWrite);
    pItem->p1 = p1;
    pItem->p2 = p2;
    pItem->p3 = p3;
    pQ->nWrite.store(NextIndex(pQ, nWrite), std::memory_order_release);
    return 1;
}

int EasyQueueEnqueue(EasyQueue *pQ, uintptr_t p1)
{
    return EasyQueuePush(pQ, p1, 0, 0);
}

int EasyQueueUnpop(EasyQueue *pQ, uintptr_t p1, uintptr_t p2, uintptr_t p3)
{
    assert(pQ || !"invalid queue for push");
    if (!pQ)
        return 0;
    EasyQueueItem *pItem = &pQ->unpopped;
    // There is room for one item; a second put-back fails until the first has been popped.
    if (pItem->bValid)
        return 0;
    *pItem = EasyQueueItem{1, p1, p2, p3};
    return 1;
}

int EasyQueuePop(EasyQueue *pQ, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3)
{
    assert(pQ || !"invalid queue for pop");
    if (!pQ)
        return 0;
    if (pQ->unpopped.bValid) {
        CopyOut(&pQ->unpopped, p1, p2, p3);
        pQ->unpopped.bValid = 0;
        return 1;
    }
    // Relaxed is enough for the consumer's own index, which no other thread changes during normal
    // use.
    uint32_t nRead = pQ->nRead.load(std::memory_order_relaxed);
    uint32_t nWrite = pQ->nWrite.load(std::memory_order_acquire);
    if (nRead == nWrite)
        return 0;
    EasyQueueItem *pItem = SlotAt(pQ, nRead);
    CopyOut(pItem, p1, p2, p3);
    pQ->nRead.store(NextIndex(pQ, nRead), std::memory_order_release);
    return 1;
}

int EasyQueuePeek(EasyQueue *pQ, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3)
{
    assert(pQ || !"invalid queue for pop");
    if (!pQ)
        return 0;
    if (pQ->unpopped.bValid) {
        CopyOut(&pQ->unpopped, p1, p2, p3);
        return 1;
    }
    // Position 0 is the oldest item in the ring; nothing is removed.
    return EasyQueueSeek(pQ, 0, p1, p2, p3);
}

int EasyQueueSeek(EasyQueue *pQ, int nPos, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3)
{
    assert(pQ || !"invalid queue for pop");
    if (!pQ || nPos >= pQ->nCapacity)
        return 0;
    // Any negative position means the put-back item. Positions from 0 count ring items only,
    // oldest first, whether or not an item was put back.
    if (nPos < 0) {
        if (!pQ->unpopped.bValid)
            return 0;
        CopyOut(&pQ->unpopped, p1, p2, p3);
        return 1;
    }
    uint32_t nRead = pQ->nRead.load(std::memory_order_relaxed);
    uint32_t nWrite = pQ->nWrite.load(std::memory_order_acquire);
    if (nPos >= CountItems(pQ, nWrite, nRead))
        return 0;
    uint32_t nIdx = nRead + (uint32_t)nPos;
    // With capacity 4, read index 6 and position 3 the sum 9 wraps to 1, which is slot 1.
    if (nIdx >= 2u * (uint32_t)pQ->nCapacity)
        nIdx -= 2u * (uint32_t)pQ->nCapacity;
    CopyOut(SlotAt(pQ, nIdx), p1, p2, p3);
    return 1;
}

uintptr_t EasyQueueDequeue(EasyQueue *pQ)
{
    uintptr_t p1 = 0;
    // The second and third words are lost here. A result of 0 stands for an empty queue as well as
    // for an item whose first word is 0; EasyQueuePop tells them apart.
    return EasyQueuePop(pQ, &p1, nullptr, nullptr) ? p1 : 0;
}

uintptr_t EasyQueuePrefetch(EasyQueue *pQ)
{
    uintptr_t p1 = 0;
    return EasyQueuePeek(pQ, &p1, nullptr, nullptr) ? p1 : 0;
}

void EasyQueueFree(EasyQueue *pQ, uintptr_t p1, uintptr_t p2, uintptr_t p3)
{
    // Passes the given words to the cleaner and does not touch the ring, so it suits an item that
    // has already been popped. Without a cleaner nothing happens.
    if (pQ && pQ->pfnCleaner)
        pQ->pfnCleaner(pQ->nUser, p1, p2, p3);
}
