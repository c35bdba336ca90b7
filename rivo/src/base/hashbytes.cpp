/*
 * Hashes bytes by adding them twelve at a time to three words seeded with length and seed,
 * stirring after each block, then folding the tail into one result.
 */
#include "base/hashbytes.h"

namespace {

inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void Mix(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t &a, uint32_t &b, uint32_t &c)
{
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

// Up to four bytes as the high-order end of a big-endian word.
inline uint32_t Word(const uint8_t *k, size_t n)
{
    uint32_t w = 0;
    // Never reads past four bytes even when n is larger; missing bytes count as zero, so 01 02
    // with n = 2 gives 0x01020000.
    for (size_t i = 0; i < 4; ++i)
        w = (w << 8) | (i < n ? k[i] : 0u);
    return w;
}

} // namespace

uint32_t HashBytes(const void *pData, size_t nLen, uint32_t nSeed)
{
    const uint8_t *k = static_cast<const uint8_t *>(pData);
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + ((uint32_t)nLen << 2) + nSeed;
    if (nLen == 0)
        return c;
    // Strictly greater, so Final gets at least one byte: 24 bytes take one Mix and leave 12.
    while (nLen > 12) {
        a += Word(k, 4);
        b += Word(k + 4, 4);
        c += Word(k + 8, 4);
        Mix(a, b, c);
        k += 12;
        nLen -= 12;
    }
    // The last 1..12 bytes.
    a += Word(k, nLen);
    // Without the test nLen - 4 would wrap around.
    b += nLen > 4 ? Word(k + 4, nLen - 4) : 0u;
    c += nLen > 8 ? Word(k + 8, nLen - 8) : 0u;
    Final(a, b, c);
    return c;
}
