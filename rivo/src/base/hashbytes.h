// Byte hash in the manner of the lookup3 function (big-endian word reading).
#ifndef RIVO_HASHBYTES_H
#define RIVO_HASHBYTES_H

#include <stddef.h>
#include <stdint.h>

// Hash of nLen bytes at pData with a seed; the same bytes give the same hash on
// every machine. nLen 0 gives 0xdeadbeef + seed.
uint32_t HashBytes(const void *pData, size_t nLen, uint32_t nSeed);

#endif
