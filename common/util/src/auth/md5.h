// MD5 digests (RFC 1321) and their 32-digit lower-case hexadecimal texts.
//
// Everything is declared in namespace moru, so the exported symbols are C++-mangled
// and never clash with libcrypto's MD5_Init / MD5_Update / MD5_Final (or libmd's
// MD5Update / MD5Final) in a process that loads both libraries: neither library's
// calls can be bound to the other's function. The hex helpers are also brought into
// the global namespace, so callers write MD5Gen(...) as usual; the three RFC 1321
// steps are called as moru::MD5_Init and so on.
#ifndef MORU_MD5_H
#define MORU_MD5_H

#include <stddef.h>
#include <stdint.h>

namespace moru {

// RFC 1321's context: chaining values, bit count (low word first), input buffer.
struct MD5Context {
    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
};

enum { MD5_DIGEST_BYTES = 16, MD5_HEX_BYTES = 33, MD5_HEX_BLOCK = 36 };

// RFC 1321 steps. MD5_Final writes the 16-byte digest and then clears the whole
// context to zero.
void MD5_Init(MD5Context *pCtx);
void MD5_Update(MD5Context *pCtx, const void *pData, size_t nLen);
void MD5_Final(unsigned char *pDigest, MD5Context *pCtx);

// A new context, already started (MD5_Init again is harmless); null when memory
// runs out. Freed with MD5Release (null does nothing).
MD5Context *MD5Create(void);
void MD5Release(MD5Context *pCtx);
// MD5_Update; a length of 0 means the NUL-terminated text's length.
void MD5Update(MD5Context *pCtx, const void *pData, size_t nLen);
// Finishes into pszOut as 32 hex digits and a NUL (33 bytes), or, with a null
// pszOut, into a new 36-byte block that the caller frees with free(). Returns the
// text, or null when memory runs out. The context is cleared either way.
char *MD5Final(MD5Context *pCtx, char *pszOut);
// Hex digest of the data (length 0: the text's length) in a new 36-byte block that
// the caller frees with free(); null when memory runs out or pData is null.
char *MD5Get(const void *pData, size_t nLen);
// Writes the hex digest of the data (length 0: the text's length) to pszOut (at
// least 33 bytes); pszOut may be the input buffer itself. Returns 32; 0 (nothing
// written) for a null pointer.
int MD5Gen(const void *pData, size_t nLen, char *pszOut);

}  // namespace moru

using moru::MD5Context;
using moru::MD5Create;
using moru::MD5Final;
using moru::MD5Gen;
using moru::MD5Get;
using moru::MD5Release;
using moru::MD5Update;

#endif
