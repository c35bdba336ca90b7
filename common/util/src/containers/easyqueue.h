// EasyQueue: fixed-capacity ring of three-word items for exactly one producer
// thread and one consumer thread, without a lock. The queue never interprets the
// words; it owns no payload: an item belongs to whoever pushed it until it is
// popped or handed to the cleaner.
//
// Threads: the producer calls EasyQueuePush / EasyQueueEnqueue / EasyQueueGetFree;
// the consumer calls EasyQueuePop / Peek / Seek / Unpop / Dequeue / Prefetch /
// GetItems. GetFree and GetItems may be read from either side: a stale view only
// ever under-reports the room the caller can use. Several producers need a lock of
// their own around their pushes. EasyQueueReset, EasyQueueRelease and
// EasyQueueSetCleaner run while neither side uses the queue.
//
// A null handle given to the push, put-back, pop, peek or seek functions is a
// caller's fault: debug builds stop on an assertion, release builds return 0.
#ifndef MORU_EASYQUEUE_H
#define MORU_EASYQUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EasyQueue EasyQueue;

// Disposes of one item that the queue drops on the owner's behalf (Reset,
// Release, Free). Runs on the thread of that call. Result ignored.
typedef int (*EasyQueueCleaner)(uintptr_t nUser, uintptr_t p1, uintptr_t p2, uintptr_t p3);

// New queue of nCapacity slots (1 .. 0x3FFFFFFF), all free, no cleaner. Null for
// a capacity out of range or when memory runs out (nothing is left allocated).
EasyQueue *EasyQueueCreate(int nCapacity);
// EasyQueueReset (every remaining item reaches the cleaner), then frees the
// queue. A null handle does nothing.
void EasyQueueRelease(EasyQueue *pQ);

// Capacity; 0 for a null handle.
int EasyQueueGetCapacity(EasyQueue *pQ);
// Free ring slots (capacity when empty, 0 when full); the unpopped item is not
// counted. 0 for a null handle.
int EasyQueueGetFree(EasyQueue *pQ);
// Items in the ring; the unpopped item is not counted. 0 for a null handle.
int EasyQueueGetItems(EasyQueue *pQ);

// Stores the cleaner and its user word (a later call replaces them; pfn may be
// null). Returns 1, 0 for a null handle.
int EasyQueueSetCleaner(EasyQueue *pQ, EasyQueueCleaner pfnCleaner, uintptr_t nUser);
// Hands the unpopped item, then the ring items oldest first, to the cleaner (when
// one is set) and empties the queue. Returns the number of items dropped.
int EasyQueueReset(EasyQueue *pQ);

// Appends an item. 1 stored; 0 refused because no slot is free (nothing is ever
// overwritten; the item stays the caller's) or for a null handle.
int EasyQueuePush(EasyQueue *pQ, uintptr_t p1, uintptr_t p2, uintptr_t p3);
// EasyQueuePush(pQ, p1, 0, 0).
int EasyQueueEnqueue(EasyQueue *pQ, uintptr_t p1);
// Consumer: puts one item back, to come out of the next pop or peek before any
// ring item. 1 stored; 0 when an item is already put back (at most one) or for a
// null handle.
int EasyQueueUnpop(EasyQueue *pQ, uintptr_t p1, uintptr_t p2, uintptr_t p3);

// Takes the oldest item (the put-back one first): 1 with the words written to the
// non-null out-pointers, 0 when empty (out-pointers untouched).
int EasyQueuePop(EasyQueue *pQ, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3);
// As EasyQueuePop but leaves the item in place.
int EasyQueuePeek(EasyQueue *pQ, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3);
// Looks at one item without taking it. nPos < 0: the put-back item; 0 .. : ring
// items counted from the oldest (the put-back item is ignored). 1 and the words,
// or 0 when there is no such item (also for nPos >= capacity).
int EasyQueueSeek(EasyQueue *pQ, int nPos, uintptr_t *p1, uintptr_t *p2, uintptr_t *p3);
// EasyQueuePop for p1 only: p1, or 0 when empty (a p1 of 0 looks like empty).
uintptr_t EasyQueueDequeue(EasyQueue *pQ);
// EasyQueuePeek for p1 only: p1, or 0 when empty.
uintptr_t EasyQueuePrefetch(EasyQueue *pQ);
// Passes an item the caller popped to the cleaner, if one is set.
void EasyQueueFree(EasyQueue *pQ, uintptr_t p1, uintptr_t p2, uintptr_t p3);

#ifdef __cplusplus
}
#endif

#endif
