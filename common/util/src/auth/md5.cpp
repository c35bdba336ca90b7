/*
 * Computes MD5 digests as 16 raw bytes or as 32 lower-case hex digits. MD5_Init sets the chaining
 * values, MD5_Update feeds data through Transform in 64-byte blocks and keeps the remainder in the
 * context's buffer, and MD5_Final pads, writes the digest and clears the context, so a context
 * must pass through MD5_Init again before reuse. MD5Update, MD5Final, MD5Get and MD5Gen wrap these
 * steps with null checks, text lengths and hex output.
 */
#include "auth/md5.h"

#include <stdlib.h>
#include <string.h>

namespace moru {

namespace {

// Per-step shifts and the sine-derived constants floor(abs(sin(i + 1)) * 2^32).
const uint8_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the amounts in kShift run
// from 4 to 23.
inline uint32_t Rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

void Transform(uint32_t state[4], const unsigned char block[64])
{
    // Words are built byte by byte, low byte first, so the host's byte order does not matter and
    // the block needs no alignment: MD5_Update passes pointers straight into the caller's data.
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[i * 4] | ((uint32_t)block[i * 4 + 1] << 8) |
               ((uint32_t)block[i * 4 + 2] << 16) | ((uint32_t)block[i * 4 + 3] << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four rounds of 16 steps, each round reading all 16 words once in its own order: g starts 0,
    // 1, 2 in the first, 1, 6, 11 in the second, 5, 8, 11 in the third and 0, 7, 14 in the fourth.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        // The old d is saved because it becomes the new a, and a is set last because the new b
        // still needs the old one.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void ToHex(const unsigned char digest[16], char *pszOut)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        pszOut[i * 2] = kDigits[digest[i] >> 4];
        pszOut[i * 2 + 1] = kDigits[digest[i] & 15];
    }
    pszOut[32] = '\0';
}

// Length 0 makes the wrappers read up to a NUL, so empty binary data must go to MD5_Update
// directly.
size_t DataLength(const void *pData, size_t nLen)
{
    return nLen ? nLen : strlen(static_cast<const char *>(pData));
}

}  // namespace

void MD5_Init(MD5Context *pCtx)
{
    pCtx->state[0] = 0x67452301;
    pCtx->state[1] = 0xefcdab89;
    pCtx->state[2] = 0x98badcfe;
    pCtx->state[3] = 0x10325476;
    pCtx->count[0] = pCtx->count[1] = 0;
}

void MD5_Update(MD5Context *pCtx, const void *pData, size_t nLen)
{
    const unsigned char *p = static_cast<const unsigned char *>(pData);
    // count is in bits: after 100 bytes count[0] is 800, so 36 bytes are waiting in buffer.
    size_t nHave = (pCtx->count[0] >> 3) & 63;
    uint64_t nBits = ((uint64_t)pCtx->count[1] << 32 | pCtx->count[0]) + ((uint64_t)nLen << 3);
    pCtx->count[0] = (uint32_t)nBits;
    pCtx->count[1] = (uint32_t)(nBits >> 32);
    if (nHave) {
        size_t nTake = 64 - nHave;
        if (nLen < nTake) {
            memcpy(pCtx->buffer + nHave, p, nLen);
            return;
        }
        memcpy(pCtx->buffer + nHave, p, nTake);
        Transform(pCtx->state, pCtx->buffer);
        p += nTake;
        nLen -= nTake;
    }
    // The buffer is empty here, so whole blocks are hashed in place and only the tail is copied
    // for the next call.
    for (; nLen >= 64; p += 64, nLen -= 64)
        Transform(pCtx->state, p);
    if (nLen)
        memcpy(pCtx->buffer, p, nLen);
}

void MD5_Final(unsigned char *pDigest, MD5Context *pCtx)
{
    unsigned char bits[8];
    // The length is saved before padding, because the MD5_Update calls below add the padding to
    // count.
    for (int i = 0; i < 4; i++) {
        bits[i] = (unsigned char)(pCtx->count[0] >> (8 * i));
        bits[i + 4] = (unsigned char)(pCtx->count[1] >> (8 * i));
    }
    static const unsigned char kPad[64] = {0x80};
    // Padding leaves exactly 8 bytes for the length: with 3 bytes waiting it adds 53 (3 + 53 + 8 =
    // 64), with 60 waiting it adds 60 and spills into a second block (128).
    size_t nHave = (pCtx->count[0] >> 3) & 63;
    MD5_Update(pCtx, kPad, nHave < 56 ? 56 - nHave : 120 - nHave);
    MD5_Update(pCtx, bits, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            pDigest[i * 4 + j] = (unsigned char)(pCtx->state[i] >> (8 * j));
    // The context may have held key material (Digest passwords).
    volatile unsigned char *pWipe = reinterpret_cast<volatile unsigned char *>(pCtx);
    for (size_t i = 0; i < sizeof(*pCtx); i++)
        pWipe[i] = 0;
}

MD5Context *MD5Create(void)
{
    MD5Context *pCtx = static_cast<MD5Context *>(calloc(1, sizeof(MD5Context)));
    if (pCtx)
        MD5_Init(pCtx);
    return pCtx;
}

// MD5Final clears a context but does not free it, so each MD5Create still needs this call.
void MD5Release(MD5Context *pCtx)
{
    free(pCtx);
}

void MD5Update(MD5Context *pCtx, const void *pData, size_t nLen)
{
    if (!pCtx || !pData)
        return;
    MD5_Update(pCtx, pData, DataLength(pData, nLen));
}

char *MD5Final(MD5Context *pCtx, char *pszOut)
{
    if (!pCtx)
        return nullptr;
    unsigned char digest[16];
    MD5_Final(digest, pCtx);
    // The digest is already taken and the context cleared, so a failed allocation here cannot be
    // retried with the same context.
    if (!pszOut && !(pszOut = static_cast<char *>(malloc(MD5_HEX_BLOCK))))
        return nullptr;
    ToHex(digest, pszOut);
    return pszOut;
}

char *MD5Get(const void *pData, size_t nLen)
{
    if (!pData)
        return nullptr;
    char *pszOut = static_cast<char *>(malloc(MD5_HEX_BLOCK));
    if (pszOut)
        MD5Gen(pData, nLen, pszOut);
    return pszOut;
}

int MD5Gen(const void *pData, size_t nLen, char *pszOut)
{
    if (!pData || !pszOut)
        return 0;
    MD5Context ctx;
    unsigned char digest[16];
    MD5_Init(&ctx);
    MD5_Update(&ctx, pData, DataLength(pData, nLen));
    // Complete before the first write: pszOut may be the input itself.
    MD5_Final(digest, &ctx);
    ToHex(digest, pszOut);
    return 32;
}

}  // namespace moru
