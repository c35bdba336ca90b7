// Remembers the WS-Security UsernameToken digests that passed, so that one
// captured request is never accepted a second time inside the window of its
// Created time. Port mode keeps a table in the process; in CGI mode every
// request is a new process, so the table is a small file of the temporary
// directory (/mnt/ramdisk0, else /tmp) under an advisory lock.
#ifndef TOKENCACHE_H
#define TOKENCACHE_H

#include <time.h>

// Entries the table keeps: when full, the one with the oldest Created goes.
#define TOKENCACHE_MAX 256
// The table file (a device path below the temporary directory).
#define TOKENCACHE_FILE ".soapgate.tokens"

// 1: the table lives in this process (port mode); 0 (default): the file.
void TokenCacheUseMemory(int bInMemory);
// 1 when this token (user, nonce, Created text and digest, exactly as sent)
// has not passed before; it is then remembered. 0 for a replay, or when the
// file cannot be used (a token that cannot be checked does not pass). Tokens
// that differ in any byte are different tokens: a client may reuse its nonce
// with a new Created. tCreated is the instant of pszCreated; entries whose
// Created lies more than nWindowS before tNow are dropped: the window refuses
// them anyway.
int TokenCacheFirstUse(const char *pszUser, const unsigned char *pNonce, int nNonce, const char *pszCreated,
                       const char *pszDigest, time_t tCreated, time_t tNow, int nWindowS);

#endif
