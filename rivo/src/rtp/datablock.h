// Data blocks and out queues of the streaming server: what a session sends.
#ifndef RIVO_DATABLOCK_H
#define RIVO_DATABLOCK_H

#include "containers/linkedlist.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// --- Data blocks ---------------------------------------------------------
// A reply text or an interleaved RTP frame, reference-counted so that one
// pushed packet can sit in the program cache and in every viewer's out queue
// without a copy. Blocks come from a buffer pool: a warmed-up media path
// allocates nothing.
enum {
    DB_MEDIA = 0x1, // an interleaved RTP frame, as opposed to a reply text
    DB_KEY = 0x2,   // start of a key frame
    DB_VIDEO = 0x4  // packet of the video track
};
#define DATA_BLOCK_MAX 65535

struct DataBlock {
    ListNode node;             // free for one list of the owner (the program cache)
    std::atomic<int> nRef;     // holders; the last DataBlockRelease frees
    uint32_t uFlags;           // DB_*
    uint32_t nLen;             // payload bytes, at most DATA_BLOCK_MAX
    uint32_t uMediaTime;       // ms, from the RTP timestamp
    uint32_t uPacketNo;        // the program's packet count when cached
};
// Payload (followed by one NUL byte).
inline unsigned char *DataBlockBytes(const DataBlock *pBlock)
{
    return reinterpret_cast<unsigned char *>(const_cast<DataBlock *>(pBlock) + 1);
}
// A new block with one reference holding a copy of nLen bytes; null for
// nLen > DATA_BLOCK_MAX or out of memory ("malloc() failed within MakeDataBlock()!").
DataBlock *MakeDataBlock(const void *pData, size_t nLen, int bMedia, int bVideo, int bKey);
DataBlock *MakeDataBlock2(const void *pData, size_t nLen, uint32_t uFlags);
void DataBlockAddRef(DataBlock *pBlock);
void DataBlockRelease(DataBlock *pBlock); // null: nothing
// Gives back to the heap the pooled block buffers that sat unused since the
// last call (PoolSetShrink); the bytes given back. Not on the media path.
size_t DataBlockPoolShrink(void);

// --- Out queue -----------------------------------------------------------
// A bounded ring of block references with a per-entry count of bytes sent
// (a shared block is sent to every viewer separately). It grows by doubling
// up to OUTQ_MAX_ITEMS; nothing is allocated once it has grown.
#define OUTQ_MAX_ITEMS 8192

// Besides the block, an entry holds what the writers look at, copied when it
// is queued: a viewer that plays a backlog walks blocks cached seconds ago,
// whose headers are out of the processor's caches by then.
enum { OUT_NEVER_WAITS = 0x100 }; // an RTCP frame of ours (a paced viewer sends it at once)
struct OutEntry {
    DataBlock *pBlock;
    uint32_t nSent;
    uint32_t nLen;       // the block's
    uint32_t uFlags;     // the block's DB_*, and OUT_NEVER_WAITS
    uint32_t uMediaTime; // the block's
};
struct OutQueue {
    OutEntry *pRing;
    uint32_t nCap;   // a power of two, or 0 before the first push
    uint32_t nHead;  // index of the first entry
    uint32_t nItems;
};
// Takes over the caller's reference. 1 queued; 0 when the queue is full or no
// memory (the reference stays the caller's).
int OutQueuePush(OutQueue *pQueue, DataBlock *pBlock);
// Inserts after the entry of pAfter, or first when pAfter is null or not queued.
int OutQueueInsertAfter(OutQueue *pQueue, const DataBlock *pAfter, DataBlock *pBlock);
// Where a reply goes so that it does not wait behind queued media (a paced
// viewer holds seconds of them): behind the replies at the head and the block
// partly on the wire. The block to insert after, or null for the front.
const DataBlock *OutQueueReplyPoint(const OutQueue *pQueue);
OutEntry *OutQueueFront(OutQueue *pQueue); // null when empty
DataBlock *OutQueueLast(const OutQueue *pQueue); // null when empty
void OutQueuePop(OutQueue *pQueue);        // releases the first block
void OutQueueClear(OutQueue *pQueue);      // releases every block, keeps the ring
void OutQueueFree(OutQueue *pQueue);       // releases every block and the ring
// The crowded rule: drops the first block unless it is partly sent, then every
// media block after it (replies stay). Returns the number dropped.
int OutQueuePurgeMedia(OutQueue *pQueue);
// The same for the entries from position nKeep on: those before it stay
// (and the first block while it is partly sent).
int OutQueuePurgeMediaFrom(OutQueue *pQueue, uint32_t nKeep);

#endif
