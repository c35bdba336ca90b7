// The object map: a named layer over the AVL tree (word keys, word values,
// default ordering). Values are the caller's; the map never frees them.
#ifndef RIVO_OBJMAP_H
#define RIVO_OBJMAP_H

#include "base/avl.h"

#include <stddef.h>
#include <stdint.h>

typedef AvlTree ObjMap;

void MapCreate(ObjMap *pMap);  // an empty map
void MapDestroy(ObjMap *pMap); // frees every entry (not the values); null: nothing
// 1 added; 0 for a null map, a key already present, or out of memory.
int MapAdd(ObjMap *pMap, uintptr_t key, uintptr_t value);
uintptr_t MapGet(const ObjMap *pMap, uintptr_t key); // the value, 0 when absent
int MapRemove(ObjMap *pMap, uintptr_t key);          // 1 removed, 0 absent

// Byte hash for keys made of data (HashBytes with the map's seed).
uint32_t MapHash(const void *pData, size_t nLen);

#endif
