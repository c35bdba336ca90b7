// pagekit: what every CGI page of the device web server shares: the reply
// on the saved standard output, the query, HTTP Digest against the USERS
// accounts as they are at this request, uploads into the temporary
// directory and requests through pusher's queue.
#ifndef DEVICE_WEB_PAGEKIT_H
#define DEVICE_WEB_PAGEKIT_H

#include <stddef.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// Moves standard output aside for the reply (library log lines then go to
// the web server's log through standard error). 1 done, 0 not.
int PageInit(void);
// Writes the reply: status line, plain-text body; with bChallenge a Digest
// challenge with a fresh nonce.
void PageReply(int nStatus, const char *pszStatus, const std::string &strBody, bool bChallenge = false);

// The query's name=value pairs, %-decoded, in order. 0 when a value or name
// holds CR, LF or NUL (SECURITY: they would end the queue's text lines).
int PageQuery(std::vector<std::pair<std::string, std::string>> *pOut);

// SECURITY: HTTP Digest (MD5, qop auth or none) against USERS SuperUser
// (level 0) and the ten account slots (levels 0..2) read now; the nonce is
// stateless (time and a keyed MD5; the key is random, 0600 in the temporary
// directory) and lives 300 s; the digest's uri must be this request's. The
// account's level, or -1.
int PageAuthLevel(void);
// Checks the level: replies 401 (with a challenge) or 403 and returns 0, or
// returns 1 when an account of nNeed or better asked.
int PageAuthorize(int nNeed);

// The temporary directory as a device path: /mnt/ramdisk0, else /tmp.
const char *PageTempDir(void);
// Reads the request body (CONTENT_LENGTH bytes, at most nMax) into a new
// file of the temporary directory made by mkstemps (O_EXCL, 0600) with the
// name prefix and suffix given; a multipart/form-data body gives its first
// file part. SECURITY: no name or path of the client is used. 1 with the
// file's device path in *pPath; 0 with the reason in *pWhy (and no file).
int PageUpload(size_t nMax, const char *pszPrefix, const char *pszSuffix, std::string *pPath, std::string *pWhy);

// Sends one CAMCONTROL (bInfo 0) or GETCAMINFO text through pusher's queue
// and waits up to nWaitMs for the reply: its "Result: ..." line, or
// "Result: FAILED" without a queue or reply.
std::string PageAsk(bool bInfo, const char *pszName, const char *pszParam, int nWaitMs);

// ---- parsers of the request, for tests ----

// The fields of an "Authorization: Digest ..." value (quoted or bare values);
// empty for anything else.
std::map<std::string, std::string> PageDigestFields(const char *pszAuthorization);
// The first file part of a multipart/form-data body (strType is the
// Content-Type with its boundary), or the body itself for any other type.
// false when a multipart body holds no complete file part.
bool PageFilePart(const std::string &strType, const std::string &strBody, std::string *pOut);

#endif
