// Shared /dev/mem mappings of SoC register pages, counted per mapping.
#include "hw/memmap.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "devio.h"
#include "sys/process.h"

namespace {

// Passed to the open and also printed when the open fails.
const char kMemPath[] = "/dev/mem";

// One live mapping. nPhysBase and pMapped cover the same nLen bytes, so an offset into one is the
// offset into the other. That is how a shared request gets its address.
struct MemMapNode {
    unsigned long nPhysBase; // page-aligned
    char *pMapped;
    unsigned long nLen;      // whole pages
    int nRefs;
    MemMapNode *pNext;
};

// Guards the list, the counts and the descriptor. It stays held across the open and the mmap, so
// two threads asking for the same new page cannot both map it.
std::mutex g_lock;
MemMapNode *g_pHead = nullptr;
int g_fdMem = -1; // open while any mapping exists

} // namespace

void *memmap(unsigned long nPhysAddr, unsigned long nSize)
{
    if (nSize == 0) {
        trace_print("memmap():size can't be zero!\n");
        return 0;
    }
    // The subtraction form cannot wrap, and the lookup below relies on nPhysAddr + nSize not
    // wrapping.
    if (nPhysAddr > UINTPTR_MAX - nSize) {
        trace_print("memmap(): 0x%lx + 0x%lx out of range!\n", nPhysAddr, nSize);
        return 0;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    for (MemMapNode *p = g_pHead; p; p = p->pNext) {
        // The whole range must lie inside one mapping. A request that runs past its end gets a
        // mapping of its own, even where pages overlap.
        if (nPhysAddr >= p->nPhysBase && nPhysAddr + nSize <= p->nPhysBase + p->nLen) {
            p->nRefs++;
            return p->pMapped + (nPhysAddr - p->nPhysBase);
        }
    }

    unsigned long nPage = (unsigned long)sysconf(_SC_PAGESIZE);
    // mmap needs a page-aligned offset. With 4096-byte pages, 0x20050084 and size 8 give base
    // 0x20050000, span 0x8C and length 0x1000; the caller gets pMapped + 0x84.
    unsigned long nBase = nPhysAddr & ~(nPage - 1);
    unsigned long nSpan = nPhysAddr - nBase + nSize;
    // Rounding up adds as much as nPage - 1, which would wrap a span near the top to a tiny
    // length.
    if (nSpan > UINTPTR_MAX - (nPage - 1)) {
        trace_print("memmap(): 0x%lx + 0x%lx out of range!\n", nPhysAddr, nSize);
        return 0;
    }
    unsigned long nLen = (nSpan + nPage - 1) & ~(nPage - 1);

    if (g_fdMem < 0) {
        g_fdMem = DevIoOpen(kMemPath, O_RDWR | O_SYNC);
        if (g_fdMem < 0) {
            trace_print("memmap():open %s error!\n", kMemPath);
            return 0;
        }
    }
    void *pMapped = DevIoMmap(nullptr, nLen, PROT_READ | PROT_WRITE, MAP_SHARED, g_fdMem, (off_t)nBase);
    // Declared ahead of the first goto, because C++ forbids a jump past an initialised variable.
    MemMapNode *pNode = nullptr;
    if (pMapped == MAP_FAILED) {
        trace_print("memmap():mmap @ 0x%lx error!\n", nBase);
        goto fail;
    }
    pNode = static_cast<MemMapNode *>(malloc(sizeof *pNode));
    if (!pNode) {
        trace_print("memmap():malloc new node failed!\n");
        DevIoMunmap(pMapped, nLen);
        goto fail;
    }
    *pNode = MemMapNode{nBase, static_cast<char *>(pMapped), nLen, 1, g_pHead};
    g_pHead = pNode;
    return static_cast<char *>(pMapped) + (nPhysAddr - nBase);

fail:
    // The descriptor may serve older mappings, so a failure closes it only when the list is empty.
    if (!g_pHead) {
        DevIoClose(g_fdMem);
        g_fdMem = -1;
    }
    return 0;
}

int memunmap(void *pVirtAddr)
{
    const char *pAddr = static_cast<const char *>(pVirtAddr);
    std::lock_guard<std::mutex> lk(g_lock);
    // pp addresses the link that leads to the node, so removing the head needs no special case.
    MemMapNode **pp = &g_pHead;
    for (; *pp; pp = &(*pp)->pNext) {
        MemMapNode *p = *pp;
        if (pAddr >= p->pMapped && pAddr < p->pMapped + p->nLen)
            break;
    }
    MemMapNode *pNode = *pp;
    if (!pNode) {
        trace_print("memunmap(): address have not been mmaped!\n");
        return -1;
    }
    if (--pNode->nRefs > 0)
        return 0;
    trace_print("memunmap(): map node will be remove!\n");
    *pp = pNode->pNext;
    int nResult = 0;
    // The node is already unlinked and is freed below even when the unmap fails, so a repeated
    // call with this address finds no node for it.
    if (DevIoMunmap(pNode->pMapped, pNode->nLen) != 0) {
        trace_print("memunmap(): munmap failed!\n");
        nResult = -1;
    }
    free(pNode);
    // No mapping left: the register space is not held open for nothing.
    if (!g_pHead && g_fdMem >= 0) {
        DevIoClose(g_fdMem);
        g_fdMem = -1;
    }
    return nResult;
}
