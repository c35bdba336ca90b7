// webdigest: HTTP Digest access authentication (RFC 7616: MD5, qop "auth")
// for servers whose every request is a process of its own (CGI programs).
//
// The server issues the nonces: each names the second it was made on the
// monotonic clock and carries a keyed MAC, so a nonce of another boot or of
// nobody is known at once; a nonce is taken for WEBDIGEST_NONCE_LIFE seconds,
// then a right answer on it is told to start again ("stale"). Every nonce
// count (nc) of a nonce is taken once: the counts taken live in a small state
// file of the temporary directory (/mnt/ramdisk0, else /tmp) under an
// advisory lock, so a captured Authorization header is never accepted again,
// on any connection, by any process of the device. Answers without qop
// (RFC 2069) carry no count and are refused.
//
// The key (16 random bytes, hex, mode 0600) lies beside the state file and
// is made by the first request after a boot, or at boot by WebDigestPrepare;
// WebDigestMac lends it to the pages for their own tokens. The state file has
// a fixed size and is rewritten in place, so once both files are made a full
// RAM disk does not stop a login.
#ifndef MORU_WEBDIGEST_H
#define MORU_WEBDIGEST_H

#include <stddef.h>

#define WEBDIGEST_NONCE_LIFE 120 // seconds a nonce is taken after it was issued
#define WEBDIGEST_MAX_NONCES 64  // nonces whose counts the state file keeps
#define WEBDIGEST_NC_WINDOW 64   // counts below the highest one taken that are still told apart
#define WEBDIGEST_STATE_FILE ".webdigest.state"
#define WEBDIGEST_STATE_SIZE 8192 // bytes of the state file, padded with line feeds
#define WEBDIGEST_KEY_FILE ".webdigest.key"
#define WEBDIGEST_NAME_MAX 64 // user names and passwords, with their NUL

// Results of WebDigestCheck.
#define WEBDIGEST_PASS 1   // a right answer with a count not taken before
#define WEBDIGEST_NONE 0   // no Digest answer, a malformed or wrong one: challenge again
#define WEBDIGEST_STALE 2  // a right answer on a nonce past its window (or of another boot)
#define WEBDIGEST_REPLAY 3 // a right answer whose count was taken before
#define WEBDIGEST_ERROR 4  // the key or the state file cannot be used: nothing passes

// Account lookup: 1 with the password of pszUser in pszPwd (nPwd bytes) and
// its level in *pnLevel; 0 when there is no such account.
typedef int (*WebDigestLookup)(void *pCtx, const char *pszUser, char *pszPwd, size_t nPwd, int *pnLevel);
// The lookup over the USERS accounts (useracct) of the configuration file
// pCtx names.
int WebDigestUsersLookup(void *pCtx, const char *pszUser, char *pszPwd, size_t nPwd, int *pnLevel);

// The value of a WWW-Authenticate header: Digest with the realm, qop "auth",
// a new nonce, algorithm MD5 and, with bStale, stale=true. 1, or 0 when the
// key cannot be had or pszOut (nSize bytes) is too small.
int WebDigestChallenge(const char *pszRealm, int bStale, char *pszOut, size_t nSize);

// Checks an Authorization value against the request's method and URI (the
// digest's uri must be the request's exactly). WEBDIGEST_*; on PASS the
// account's name (WEBDIGEST_NAME_MAX bytes) and level are given. The count is
// taken only for a right answer on a live nonce, so nobody without the
// password can use up a count.
int WebDigestCheck(const char *pszRealm, const char *pszMethod, const char *pszUri, const char *pszAuthorization,
                   WebDigestLookup pfnLookup, void *pCtx, char *pszUser, int *pnLevel);

// Makes the key (when there is none) and the state file at its full size,
// keeping what they hold: at boot, before anything can fill the RAM disk. 1
// when both are ready.
int WebDigestPrepare(void);

// Hex HMAC-MD5 (32 digits and a NUL into pszOut) of pszText under the
// device key. 1, or 0 when the key cannot be had.
int WebDigestMac(const char *pszText, char *pszOut);

// ---- pieces, for tests ----

// HMAC-MD5 of the data under the key, as 32 hex digits and a NUL.
void WebDigestHmac(const char *pKey, size_t nKey, const char *pData, size_t nData, char *pszOut);
// The nonce made at second tIssued (monotonic) with the random word.
int WebDigestMakeNonce(long long tIssued, unsigned int uRandom, char *pszOut, size_t nSize);
// The fields of a Digest Authorization value (quoted or bare); 0 when the
// value is not "Digest ..." or a field is malformed. Fields may repeat: the
// first one counts.
int WebDigestField(const char *pszAuthorization, const char *pszName, char *pszOut, size_t nSize);

#endif
