/*
 * Forwards the object map to the AVL tree; apart from MapCreate, the functions taking a map accept
 * null.
 */
#include "base/objmap.h"

#include "base/hashbytes.h"

void MapCreate(ObjMap *pMap) { AvlInit(pMap, nullptr); }

void MapDestroy(ObjMap *pMap)
{
    if (pMap)
        AvlClear(pMap);
}

int MapAdd(ObjMap *pMap, uintptr_t key, uintptr_t value)
{
    return pMap && AvlInsert(pMap, key, value) ? 1 : 0;
}

// A stored value of 0 looks the same as an absent key.
uintptr_t MapGet(const ObjMap *pMap, uintptr_t key) { return pMap ? AvlGet(pMap, key) : 0; }

int MapRemove(ObjMap *pMap, uintptr_t key) { return pMap && AvlRemove(pMap, key, 1) ? 1 : 0; }

uint32_t MapHash(const void *pData, size_t nLen) { return HashBytes(pData, nLen, 0x5aa5e5aeu); }
