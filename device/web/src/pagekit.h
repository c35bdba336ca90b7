// pagekit: what every CGI page of the device web server shares: the reply
// on the saved standard output, the query and form, HTTP Digest against the
// USERS accounts as they are at this request (webdigest: server nonces, each
// nonce count taken once), the rule for changing requests, uploads into the
// temporary directory, requests through pusher's queue and the merge of a
// change with what pusher answered about it.
#ifndef DEVICE_WEB_PAGEKIT_H
#define DEVICE_WEB_PAGEKIT_H

#include <stddef.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#define PAGE_CFG "/opt/app/cfg/radazed.cfg"
#define PAGE_REALM "device"
#define PAGE_FORM_MAX (64 * 1024) // the largest form or changes file the pages take

typedef std::vector<std::pair<std::string, std::string>> PageFields;

// Moves standard output aside for the reply (library log lines then go to
// the web server's log through standard error). 1 done, 0 not.
int PageInit(void);
// Writes the reply: status line, the type (text/plain when null), extra
// header lines (each ending "\r\n"), the body. A 401 carries a Digest
// challenge (stale=true after a right answer on an old nonce).
void PageReplyAs(int nStatus, const char *pszStatus, const char *pszType, const std::string &strHeaders,
                 const std::string &strBody);
// text/plain; bChallenge adds the challenge.
void PageReply(int nStatus, const char *pszStatus, const std::string &strBody, bool bChallenge = false);
// An environment value of the request, "" when unset.
std::string PageEnv(const char *pszName);
// The browser asked for HTML (Accept names text/html).
bool PageWantsHtml(void);

// The query's name=value pairs, %-decoded, in order. 0 when a value or name
// holds CR, LF or NUL (SECURITY: they would end the queue's text lines).
int PageQuery(PageFields *pOut);
// The start of a page that reads its query: PageInit, then PageQuery into
// *pQuery. -1: go on. Else the page ends with this exit status: 1 when PageInit
// failed, 0 after the 400 answer to a query that holds a line break.
int PageBegin(PageFields *pQuery);
// An application/x-www-form-urlencoded text as pairs (same rules).
int PageParseForm(const std::string &strText, PageFields *pOut);
// The first value of a name, or "".
std::string PageValue(const PageFields &f, const char *pszName);

// ---- accounts ----

// SECURITY: HTTP Digest (RFC 7616, qop auth) against USERS SuperUser
// (level 0) and the ten account slots (levels 0..2; 3 is a deleted one)
// read now. The account's level, or -1; *pszUser gets the name. A Digest
// answer first waits for the login turn of the request's address
// (logindamp): one that gets none is not checked (-1).
int PageAuthLevel(std::string *pUser = nullptr);
// Checks the level: replies 401 (with a challenge), 503 (no login turn for
// the address: try again later) or 403 and returns 0, or
// returns 1 when an account of nNeed or better asked. nNeed below 2 is a
// change: it must also pass PageChangeAllowed with the token of the
// X-Page-Token header or of the query ("token=").
int PageAuthorize(int nNeed);
// The same for a read (bChange false) or a change whose token the caller
// gives (a form field).
int PageAuthorizeAs(int nNeed, bool bChange, const std::string &strToken);
// The account that passed the last PageAuthorize*, and its level.
const std::string &PageUser(void);
int PageLevel(void);

// SECURITY: the rule for changing requests. A browser sends the Digest
// answer it keeps for this device by itself, also for a link, a form or an
// image of another site, and on a LAN origin it sends no Sec-Fetch-* and,
// with no-referrer, neither Referer nor (on a GET) Origin: so no GET changes
// anything, and a change is a POST that carries either
// - the page's session token (the form field or X-Page-Token) with the
//   session cookie, which is SameSite=Strict and never readable by another
//   site; or
// - the header PAGE_SCRIPT_HEADER (scripts such as curl): another site's page
//   can set it only with a CORS preflight, which no page here answers.
// An Origin of another site, or Sec-Fetch-Site other than same-origin, is
// refused either way. 1 allowed; 0 with the reason in *pWhy.
#define PAGE_SCRIPT_HEADER "X-Device-Change"
int PageChangeAllowed(const std::string &strToken, std::string *pWhy);
// The session: the "sid" cookie of this browser (made when missing; then
// PageSessionHeader sets it) and the token of the session and account.
std::string PageSessionToken(void);
std::string PageSessionHeader(void);

// ---- files and pusher ----

// The temporary directory as a device path: /mnt/ramdisk0, else /tmp.
const char *PageTempDir(void);
// Reads the request body (CONTENT_LENGTH bytes, at most nMax) into *pBody.
// 1, or 0 with the reason in *pWhy.
int PageReadBody(size_t nMax, std::string *pBody, std::string *pWhy);
// A new file of the temporary directory (mkstemps: O_EXCL, 0600) named
// prefix + 6 letters + suffix, holding the data. SECURITY: no name or path of
// the client is used. 1 with its device path; 0 with errno set (ENOSPC: no
// room) and no file left.
int PageSaveTemp(const std::string &strData, const char *pszPrefix, const char *pszSuffix, std::string *pPath);
// The same in another directory (a device path without a trailing '/').
int PageSaveIn(const char *pszDir, const std::string &strData, const char *pszPrefix, const char *pszSuffix,
               std::string *pPath);
// Reads the body and saves its file (a multipart/form-data body: its first
// file part; else the body itself) as PageSaveTemp does. *pFields gets the
// other form fields of a multipart body. 1 with the file's path; 0 with the
// reason in *pWhy (and no file).
int PageUpload(size_t nMax, const char *pszPrefix, const char *pszSuffix, std::string *pPath, std::string *pWhy,
               PageFields *pFields = nullptr);

// Sends one CAMCONTROL (bInfo 0) or GETCAMINFO text through pusher's queue
// and waits up to nWaitMs for the reply: its "Result: ..." line, or
// "Result: FAILED" without a queue or reply.
std::string PageAsk(bool bInfo, const char *pszName, const char *pszParam, int nWaitMs);
// The same with the whole reply (empty without one) and its Result line.
// 1 when a reply came.
int PageAskReply(bool bInfo, const char *pszName, const char *pszParam, int nWaitMs, std::string *pResult,
                 std::string *pReply);
// What pusher answered after "Result:" and its line: the text pusher's
// command gave (the camera's time of getcamtime), without the empty line
// that ends the reply.
std::string PageReplyText(const std::string &strReply);

// What a merge did, key by key.
struct PageMergeKey {
    std::string strSection, strKey, strWhy; // strWhy: the refusal's reason
};
struct PageMergeReport {
    bool bAnswered = false;               // pusher answered
    bool bNoPusher = false;               // its queue is not there: nothing was sent
    bool bNoRoom = false;                 // no room for the changes file: nothing was sent
    int nSaveErrno = 0;                   // the changes file could not be written (bNoRoom: no room)
    bool bMerged = false;                 // its Result was OK
    std::vector<PageMergeKey> merged;     // taken (also removed keys); strWhy: a note
    std::vector<PageMergeKey> refused;    // refused, with the reason
    std::vector<PageMergeKey> ignored;    // not taken by the merge
    std::vector<PageMergeKey> kept;       // secrets left empty: the stored ones stay
    std::vector<PageMergeKey> unchanged;  // not taken, but the configuration holds that value
    std::vector<PageMergeKey> held;       // no answer: keys the configuration holds now
    std::vector<PageMergeKey> notHeld;    // no answer: keys it does not hold
    std::string strRestart;               // "none", "reboot", "apps", "rivo", "pusher", "programs"
    std::string strNeeds;                 // what the merged keys need (cfgfile: not done)
    // pusher's counts of every key ("Counts: merged N, refused N, ignored N,
    // kept N, unchanged N"); -1 when it sent none.
    int nMerged = -1, nRefused = -1, nIgnored = -1, nKept = -1, nUnchanged = -1;
    bool bCut = false;                    // lines had no room, and the counts do not account for them
};
// Hands a changes text to pusher (cfgauto, or cfgfile without the restarts)
// and reads its answer into *pReport. Without an answer the keys of the text
// are compared with the configuration as it is now (pusher may have merged
// and ended before it answered). 1 when pusher answered.
int PageMerge(const std::string &strChanges, bool bAuto, PageMergeReport *pReport);
// Parses pusher's reply lines ("Merged: [S] K[: note]", "Refused: [S] K:
// why", "Ignored: [S] K", "Kept: [S] K: why", "Unchanged: [S] K", "Counts:
// ...", "Restart: x", "Needs: x", "More: n").
void PageParseReport(const std::string &strReply, PageMergeReport *pReport);
// The keys of the changes text that pusher's lines had no room for, from
// the configuration before and after the merge: one that held the value sent
// already is unchanged, one that holds it now was merged; when pusher's
// counts agree, the report is then whole (bCut false).
void PageCompleteReport(const std::string &strChanges, const std::string &strCfgBefore, const std::string &strCfgNow,
                        PageMergeReport *pReport);
// The plain-text answer of a merge: "Result: OK" (every key taken or kept),
// "Result: PARTIAL" (some refused or ignored), "Result: FAILED" (none taken,
// or no answer), then the counts, one line per key and what follows.
std::string PageReportText(const PageMergeReport &r);

// radazed.cfg as it is now ("" when it cannot be read) and one value of it.
std::string PageCfgText(void);
bool PageCfgGet(const std::string &strText, const std::string &strSection, const std::string &strKey,
                std::string *pValue);

// The reply head as PageReplyAs writes it, then the file at a device path,
// read as it goes (a recording is no text to hold). 0 when the file cannot be
// opened (nothing written then).
int PageReplyFile(int nStatus, const char *pszStatus, const char *pszType, const std::string &strHeaders,
                  const std::string &strPath);

// ---- parsers of the request, for tests ----

// The first file part of a multipart/form-data body (strType is the
// Content-Type with its boundary), or the body itself for any other type;
// *pFields (may be null) gets the parts without a file name. false when a
// multipart body holds no complete file part.
bool PageFilePart(const std::string &strType, const std::string &strBody, std::string *pOut,
                  PageFields *pFields = nullptr);

#endif
