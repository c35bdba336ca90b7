// The packet cache of a live program: the pushed blocks, oldest first, kept
// within the cache window (plus older key frames) and the cache limits, so a
// viewer that joins starts at a cached key frame.
#ifndef RIVO_PROGRAMCACHE_H
#define RIVO_PROGRAMCACHE_H

#include "media/programtypes.h"

// Sets up the empty cache of a new program record (its blocks are released
// with the list).
void ProgramCacheInit(Program *pProgram);
// The cache alone: appends a block (taking its reference) / trims the cache
// after pNew was added. CachePacketEx does both around the fan-out.
void ProgramCacheAdd(Program *pProgram, DataBlock *pBlock);
void ProgramCacheTrim(Program *pProgram, const DataBlock *pNew);
// Takes one block out of the cache (its reference released).
void ProgramCacheRemove(Program *pProgram, DataBlock *pBlock);
// Empties the cache (WAKE: everything in it is older than the sleep).
void ProgramClearCache(Program *pProgram);

inline int IsVideoBlock(const DataBlock *p) { return (p->uFlags & DB_VIDEO) != 0; }
inline int IsKeyBlock(const DataBlock *p) { return (p->uFlags & DB_KEY) != 0; }

#endif
