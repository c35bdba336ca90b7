// Fast cache: size classes of fixed-size blocks (header included) kept on free
// lists for reuse, optionally carved from one pre-allocated array. Blocks carry
// an atomic reference count like the buffer pool's: CacheAddRef for every extra
// holder, CacheFree by each; the last returns the block to its class. Any
// thread may allocate, add references and free.
#ifndef RIVO_FASTCACHE_H
#define RIVO_FASTCACHE_H

#include <pthread.h>
#include <stddef.h>

#include <atomic>

struct CacheBlock;

// Bytes of every block taken by its header.
#define CACHE_HEADER_SIZE 16

struct CacheClass {
    int bAllocated;             // the record was allocated by CacheClassCreate
    CacheBlock *pFree;          // free blocks, last freed first
    size_t nBlockSize;          // header included
    unsigned char *pArray;      // pre-allocated blocks, or null
    size_t nArrayCount;
    pthread_mutex_t mutex;      // guards pFree only; never held across a call that blocks
    std::atomic<size_t> nOut;   // blocks handed out and not yet freed
    int bReady;
};

#define FAST_CACHE_CLASSES 9
// Largest request CacheAlloc serves (65536 - header).
#define FAST_CACHE_MAX 65520u

// Classes of 256, 512, ..., 65536-byte blocks.
struct FastCache {
    int bAllocated;
    CacheClass aClasses[FAST_CACHE_CLASSES];
};

// Makes a class in pClass, or in a record it allocates when pClass is null.
// nBlockSize must be a multiple of 16 above 16. nCount > 0 pre-allocates that
// many blocks in one array. The class, or null (nothing left allocated).
CacheClass *CacheClassCreate(CacheClass *pClass, size_t nBlockSize, size_t nCount);
// Frees the class's blocks and the record when Create allocated it. Every block
// must have been freed (checked). Null or never created: nothing.
void CacheClassDestroy(CacheClass *pClass);
// A block of nBlockSize - 16 usable bytes with one reference; a free block when
// there is one, else a new one. Null when memory is out.
void *CacheClassAlloc(CacheClass *pClass);
// Drops one reference; the last puts the block back on its class's free list.
// Null: nothing. A block without references is a broken invariant.
void CacheFree(void *p);
void CacheAddRef(void *p);
size_t CacheCapacity(const void *p); // usable bytes of the block

// The nine classes, none pre-allocated, in pCache or in an allocated record.
// Null on failure (nothing left allocated).
FastCache *FastCacheCreate(FastCache *pCache);
void FastCacheDestroy(FastCache *pCache);
// From the smallest class that holds nSize bytes; null above FAST_CACHE_MAX or
// when memory is out. Released with CacheFree.
void *CacheAlloc(FastCache *pCache, size_t nSize);

#endif
