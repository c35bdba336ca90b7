// pagekit: the shared part of the device's CGI pages (see pagekit.h).
#include "pagekit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/logindamp.h"
#include "auth/webdigest.h"
#include "ini/inifile.h"
#include "net/cgimsg.h"
#include "net/cgiqueue.h"
#include "net/hexdigit.h"
#include "sys/devpath.h"

namespace {

const int kMergeWaitMs = 10000; // the merge writes radazed.cfg; restarts come after the answer

// Null until PageInit has succeeded. The reply functions write to it directly, so PageInit must
// come before any of them.
FILE *g_pOut = nullptr;
// PageAuthorizeAs fills this once the Digest answer has passed, even when it then replies 403.
// While it is empty, PageSessionToken gives no token.
std::string g_strUser;
int g_nLevel = -1;
// Carries the outcome of PageAuthLevel to PageReplyAs, which needs it for the challenge of a 401.
bool g_bStale = false;
bool g_bDamped = false;   // the address's login turn did not come: nothing was checked
std::string g_strSid;     // the session cookie of this request, or a new one
bool g_bNewSid = false;

// Called on names and values after the form text has been split at '&' and '=', so an escaped %26
// or %3D stays part of the text. A '%' without two hex digits behind it is kept as it stands:
// "100%" comes back unchanged.
std::string Unescape(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '+') {
            o += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
            // For "%4A" the digits give 4 * 16 + 10 = 74, the letter J. The two digits are then
            // skipped here and the '%' by the loop's own step.
            o += (char)(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
            i += 2;
        } else {
            o += s[i];
        }
    }
    return o;
}

// The "sid" cookie's value when it is one of ours (32 hex digits).
std::string CookieSid()
{
    const std::string c = PageEnv("HTTP_COOKIE");
    size_t p = 0;
    while (p < c.size()) {
        while (p < c.size() && (c[p] == ' ' || c[p] == ';'))
            p++;
        size_t e = c.find(';', p);
        // Each pair is cut out without its leading blanks, so "a=1; sid=..." is compared right at
        // "sid=", and a cookie named "xsid" does not match.
        const std::string kv = c.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (kv.compare(0, 4, "sid=") == 0) {
            const std::string v = kv.substr(4);
            bool bOk = v.size() == 32;
            for (char ch : v)
                bOk = bOk && HexDigitValue(ch) >= 0;
            // A "sid" of another form is passed over and the search goes on, so a well-formed one
            // further along still counts.
            if (bOk)
                return v;
        }
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return "";
}

// Gives the same id for the whole request: the cookie's when it is well formed, else 16 random
// bytes as 32 hex digits. It is kept in g_strSid so that the token and the Set-Cookie line speak
// of the same session.
std::string Sid()
{
    if (!g_strSid.empty())
        return g_strSid;
    g_strSid = CookieSid();
    if (g_strSid.empty()) {
        unsigned char a[16];
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        bool bOk = fd >= 0 && read(fd, a, sizeof a) == (ssize_t)sizeof a;
        if (fd >= 0)
            close(fd);
        // Without a full 16 random bytes there is no session at all. Nothing is stored, so a later
        // call tries again, and PageSessionToken returns "" meanwhile.
        if (!bOk)
            return "";
        char sz[33];
        for (int i = 0; i < 16; i++)
            snprintf(sz + 2 * i, 3, "%02x", a[i]);
        g_strSid = sz;
        // Tells PageSessionHeader that the browser does not have this id yet.
        g_bNewSid = true;
    }
    return g_strSid;
}

// Two empty strings do not count as equal: PageSessionToken returns "" when it cannot make a
// token, and a request that sent none must not match that.
bool TokenEqual(const std::string &a, const std::string &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char d = 0;
    // The differences of all bytes are gathered before the verdict, so the time taken does not
    // tell how many leading characters were right.
    for (size_t i = 0; i < a.size(); i++)
        d |= (unsigned char)(a[i] ^ b[i]);
    return d == 0;
}

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "[SECTION] Key" and the rest after it ("": none).
bool SplitKey(const std::string &s, PageMergeKey *pKey, std::string *pRest)
{
    // "[NET] Port: out of range" gives the section "NET", the key "Port" and the rest "out of
    // range". The key ends at the first ": ", so the rest may hold more colons.
    if (s.empty() || s[0] != '[')
        return false;
    size_t e = s.find("] ");
    if (e == std::string::npos)
        return false;
    pKey->strSection = s.substr(1, e - 1);
    std::string r = s.substr(e + 2);
    size_t c = r.find(": ");
    pKey->strKey = c == std::string::npos ? r : r.substr(0, c);
    *pRest = c == std::string::npos ? "" : r.substr(c + 2);
    return !pKey->strSection.empty() && !pKey->strKey.empty();
}

// The [section] key pairs of a changes text, in order.
std::vector<PageMergeKey> ChangesKeys(const std::string &strText)
{
    std::vector<PageMergeKey> v;
    std::string strSec;
    size_t p = 0;
    while (p < strText.size()) {
        size_t e = strText.find_first_of("\r\n", p);
        const std::string l = strText.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // A line that ends in CR LF is followed by an empty one here, because each of the two
        // characters ends a line; the test below drops it.
        p = e == std::string::npos ? strText.size() : e + 1;
        if (l.empty() || l[0] == ';')
            continue;
        if (l[0] == '[') {
            size_t b = l.find(']');
            // A header without ']' clears the section, so the keys under it are skipped until the
            // next good header rather than counted to the section before.
            strSec = b == std::string::npos ? "" : l.substr(1, b - 1);
            continue;
        }
        // Only names are collected. The callers fetch the values with IniTextGet from the same
        // text.
        size_t eq = l.find('=');
        if (eq != std::string::npos && !strSec.empty())
            v.push_back({strSec, l.substr(0, eq), ""});
    }
    return v;
}

} // namespace

bool PageFilePart(const std::string &strType, const std::string &strBody, std::string *pOut, PageFields *pFields)
{
    if (pFields)
        pFields->clear();
    if (strType.compare(0, 19, "multipart/form-data") != 0) {
        *pOut = strBody;
        return true;
    }
    size_t b = strType.find("boundary=");
    if (b == std::string::npos)
        return false;
    std::string strB = strType.substr(b + 9);
    // Parameters after the boundary are cut off first, then the quotes. Without a ';' find gives
    // npos, and substr keeps the whole string.
    strB = strB.substr(0, strB.find(';'));
    if (strB.size() >= 2 && strB.front() == '"' && strB.back() == '"')
        strB = strB.substr(1, strB.size() - 2);
    if (strB.empty())
        return false;
    const std::string strDelim = "--" + strB;
    size_t p = strBody.find(strDelim);
    while (p != std::string::npos) {
        // p stands on a delimiter at each turn of the loop: the part's head runs from h to the
        // blank line at e, its content from e + 4 up to n.
        size_t h = p + strDelim.size();
        if (strBody.compare(h, 2, "--") == 0)
            return false; // the closing delimiter: no file part
        size_t e = strBody.find("\r\n\r\n", h);
        if (e == std::string::npos)
            return false;
        const std::string strHead = strBody.substr(h, e - h);
        // The CR LF before the next delimiter belongs to the delimiter, not to the content, so the
        // file keeps its exact bytes. A part without a following delimiter was cut short and fails
        // the whole body.
        size_t n = strBody.find("\r\n" + strDelim, e + 4);
        if (n == std::string::npos)
            return false;
        // The first file part ends the walk, so *pFields holds only fields that stand before it in
        // the body. This test also has to come before the search for name=", which would match
        // inside filename=" as well.
        if (strHead.find("filename=") != std::string::npos) {
            *pOut = strBody.substr(e + 4, n - (e + 4));
            return true;
        }
        size_t q = strHead.find("name=\"");
        // A field of more than 4096 bytes is left out of *pFields without failing the upload.
        if (pFields && q != std::string::npos && n - (e + 4) <= 4096) {
            size_t qe = strHead.find('"', q + 6);
            if (qe != std::string::npos)
                pFields->emplace_back(strHead.substr(q + 6, qe - q - 6), strBody.substr(e + 4, n - (e + 4)));
        }
        // Skips the CR LF so that p is on the delimiter just found, as the loop expects.
        p = n + 2;
    }
    return false;
}

int PageInit(void)
{
    // The real output is duplicated first, because the dup2 after it replaces descriptor 1. From
    // then on anything printed to stdout goes where stderr goes and cannot get in front of the
    // reply's header lines.
    int fdOut = dup(STDOUT_FILENO);
    if (fdOut < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return 0;
    g_pOut = fdopen(fdOut, "w");
    return g_pOut != nullptr;
}

std::string PageEnv(const char *pszName)
{
    const char *p = getenv(pszName);
    return p ? p : "";
}

bool PageWantsHtml(void) { return PageEnv("HTTP_ACCEPT").find("text/html") != std::string::npos; }

void PageReplyAs(int nStatus, const char *pszStatus, const char *pszType, const std::string &strHeaders,
                 const std::string &strBody)
{
    fprintf(g_pOut, "Status: %d %s\r\nContent-Type: %s\r\nCache-Control: no-store\r\n", nStatus, pszStatus,
            pszType ? pszType : "text/plain; charset=utf-8");
    // Any 401 gets the challenge here, whichever function asked for it; a browser needs it to
    // compute a Digest answer.
    if (nStatus == 401) {
        char sz[256];
        if (WebDigestChallenge(PAGE_REALM, g_bStale ? 1 : 0, sz, sizeof sz))
            fprintf(g_pOut, "WWW-Authenticate: %s\r\n", sz);
    }
    // The "\r\n" added here is the blank line that ends the head. Every line in strHeaders must
    // therefore bring its own line end, and an empty strHeaders leaves just the blank line.
    fprintf(g_pOut, "%s\r\n", strHeaders.c_str());
    // Written by length, so a body may hold NUL bytes.
    fwrite(strBody.data(), 1, strBody.size(), g_pOut);
    fflush(g_pOut);
}

void PageReply(int nStatus, const char *pszStatus, const std::string &strBody, bool bChallenge)
{
    // bChallenge wins over nStatus and pszStatus: the reply is then a 401 whatever the caller
    // passed.
    PageReplyAs(bChallenge ? 401 : nStatus, bChallenge ? "Unauthorized" : pszStatus, nullptr, "", strBody);
}

int PageParseForm(const std::string &q, PageFields *pOut)
{
    pOut->clear();
    size_t p = 0;
    // p may equal q.size(): for "a=1&" the last turn starts at 4, finds an empty pair, adds
    // nothing and ends.
    while (!q.empty() && p <= q.size()) {
        size_t e = q.find('&', p);
        const std::string kv = q.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // A name without '=' is kept with an empty value; only a wholly empty pair is dropped.
        size_t eq = kv.find('=');
        std::string k = Unescape(kv.substr(0, eq));
        std::string v = eq == std::string::npos ? "" : Unescape(kv.substr(eq + 1));
        // Tested after decoding, so "%0D%0A" is caught as well as a raw line break. The length 3
        // is given because the set itself holds a NUL. On a failure *pOut keeps the pairs read
        // before.
        if ((k + v).find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            return 0;
        if (!kv.empty())
            pOut->emplace_back(k, v);
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return 1;
}

int PageQuery(PageFields *pOut) { return PageParseForm(PageEnv("QUERY_STRING"), pOut); }

int PageBegin(PageFields *pQuery)
{
    // Has to come before the query is read, since the 400 below already needs the reply stream.
    if (!PageInit())
        return 1;
    if (!PageQuery(pQuery)) {
        PageReply(400, "Bad Request", "Result: FAILED\r\nA parameter holds a line break.\r\n");
        return 0;
    }
    return -1;
}

std::string PageValue(const PageFields &f, const char *pszName)
{
    for (const auto &kv : f)
        if (kv.first == pszName)
            return kv.second;
    return "";
}

// Runs in three steps: wait for the address's turn, check the answer, then report the outcome to
// logindamp. *pUser is written only when the check passes.
int PageAuthLevel(std::string *pUser)
{
    const std::string strMethod = PageEnv("REQUEST_METHOD").empty() ? "GET" : PageEnv("REQUEST_METHOD");
    const std::string strAuth = PageEnv("HTTP_AUTHORIZATION");
    // SECURITY: a Digest answer is a password tried: it waits for the turns of
    // its address (logindamp, the rule of every face); a request without one
    // is challenged at once.
    const bool bAttempt = strncasecmp(strAuth.c_str(), "Digest ", 7) == 0;
    LoginDampTurn turn;
    LoginDampNote note;
    LoginDampBegin(&turn, PageEnv("REMOTE_ADDR").c_str());
    g_bDamped = false;
    // Without a turn the function returns before WebDigestCheck, so even a right password gets -1
    // here. g_bDamped lets PageAuthorizeAs tell this case from a failed login.
    if (bAttempt && !LoginDampWait(&turn, &note)) {
        g_bDamped = true;
        if (note.bLog)
            fprintf(stderr, "PageAuthLevel(%s): login from %s refused unchecked: no turn within %d s; %d refused "
                    "since the last line, %d failures counted\n", PageEnv("SCRIPT_NAME").c_str(), turn.szAddr,
                    LOGINDAMP_HOLD_MAX_MS / 1000, note.nRefused, note.nCounted);
        return -1;
    }
    char szUser[WEBDIGEST_NAME_MAX] = "";
    int nLevel = -1;
    // Method and URI are part of what a Digest answer is computed over, so they are taken from
    // this request. The lookup gets the configuration's path and with it the accounts.
    const int r = WebDigestCheck(PAGE_REALM, strMethod.c_str(), PageEnv("REQUEST_URI").c_str(), strAuth.c_str(),
                                 WebDigestUsersLookup, (void *)PAGE_CFG, szUser, &nLevel);
    // Only a wrong answer is a failure: an old nonce or a count taken before
    // holds the right password.
    LoginDampDone(&turn, r != WEBDIGEST_NONE, &note);
    if (note.bLog)
        fprintf(stderr, "PageAuthLevel(%s): login from %s refused; %d refused since the last line, %d failures "
                "counted, the next attempt from there waits %d ms\n", PageEnv("SCRIPT_NAME").c_str(), turn.szAddr,
                note.nRefused, note.nCounted, note.nWaitMs);
    // With stale=true in the next challenge a browser can answer again with the password it holds
    // instead of asking the user for it.
    g_bStale = r == WEBDIGEST_STALE;
    if (r == WEBDIGEST_REPLAY)
        fprintf(stderr, "PageAuthLevel(%s): a nonce count taken before, from %s\n", PageEnv("SCRIPT_NAME").c_str(),
                PageEnv("REMOTE_ADDR").c_str());
    if (r != WEBDIGEST_PASS)
        return -1;
    if (pUser)
        *pUser = szUser;
    return nLevel;
}

const std::string &PageUser(void) { return g_strUser; }
int PageLevel(void) { return g_nLevel; }

std::string PageSessionToken(void)
{
    const std::string strSid = Sid();
    char sz[40];
    // The token is a MAC over session id and account, so it fits only this pair: another account
    // in the same browser gets a different one. It needs g_strUser, hence a PageAuthorize* call
    // that passed the Digest check before it.
    if (strSid.empty() || g_strUser.empty() || !WebDigestMac(("token:" + strSid + ":" + g_strUser).c_str(), sz))
        return "";
    return sz;
}

std::string PageSessionHeader(void)
{
    // Called for its effect: it settles g_strSid and g_bNewSid. A browser that already sent a good
    // cookie gets no new header. The text goes into the strHeaders of PageReplyAs, so it ends with
    // its line break.
    Sid();
    if (!g_bNewSid)
        return "";
    return "Set-Cookie: sid=" + g_strSid + "; Path=/; HttpOnly; SameSite=Strict\r\n";
}

int PageChangeAllowed(const std::string &strToken, std::string *pWhy)
{
    if (PageEnv("REQUEST_METHOD") != "POST") {
        *pWhy = "A change is a POST: from the device's own pages, or from a script with the header \"" +
                std::string(PAGE_SCRIPT_HEADER) + ": 1\".";
        return 0;
    }
    const std::string strOrigin = PageEnv("HTTP_ORIGIN"), strSite = PageEnv("HTTP_SEC_FETCH_SITE");
    const std::string strScheme = PageEnv("REQUEST_SCHEME").empty() ? "http" : PageEnv("REQUEST_SCHEME");
    if ((!strOrigin.empty() && strOrigin != strScheme + "://" + PageEnv("HTTP_HOST")) ||
        (!strSite.empty() && strSite != "same-origin")) {
        *pWhy = "The request came from another site.";
        return 0;
    }
    // Set only by a script, or by a page of this origin: a header that is
    // not CORS-safelisted needs a preflight, which no page here answers.
    if (!PageEnv("HTTP_X_DEVICE_CHANGE").empty())
        return 1;
    // CookieSid and not Sid: the id has to come from the request itself. Sid would make a new one
    // for a browser without a cookie.
    if (CookieSid().empty() || !TokenEqual(strToken, PageSessionToken())) {
        *pWhy = "The page's session token is missing or old: open the page again (a script sends the header \"" +
                std::string(PAGE_SCRIPT_HEADER) + ": 1\").";
        return 0;
    }
    return 1;
}

int PageAuthorizeAs(int nNeed, bool bChange, const std::string &strToken)
{
    std::string strUser;
    const int nLevel = PageAuthLevel(&strUser);
    // Both cases return -1, so the damped one is sorted out first. It gets no challenge, which
    // would only invite another login while the address is held back.
    if (nLevel < 0 && g_bDamped) {
        PageReplyAs(503, "Service Unavailable", nullptr,
                    "Retry-After: " + std::to_string(LOGINDAMP_DELAY_MAX_MS / 1000) + "\r\n",
                    "Result: FAILED\r\nToo many failed logins from this address; try again later.\r\n");
        return 0;
    }
    if (nLevel < 0) {
        PageReply(401, "Unauthorized", "Result: FAILED\r\nAuthentication required.\r\n", true);
        return 0;
    }
    // Stored before the change check, because PageChangeAllowed compares with PageSessionToken,
    // which is computed from g_strUser.
    g_strUser = strUser;
    g_nLevel = nLevel;
    // A lower number means more rights: with nNeed 1, levels 0 and 1 go on and level 2 gets the
    // 403.
    if (nLevel > nNeed) {
        PageReply(403, "Forbidden", "Result: FAILED\r\nThis account may not do that.\r\n");
        return 0;
    }
    std::string strWhy;
    if (bChange && !PageChangeAllowed(strToken, &strWhy)) {
        PageReply(403, "Forbidden", "Result: FAILED\r\n" + strWhy + "\r\n");
        return 0;
    }
    return 1;
}

int PageAuthorize(int nNeed)
{
    PageFields q;
    PageQuery(&q);
    // The header goes before the query's "token". A token in a posted form field is not looked at
    // here; such a page calls PageAuthorizeAs with it.
    std::string strToken = PageEnv("HTTP_X_PAGE_TOKEN");
    if (strToken.empty())
        strToken = PageValue(q, "token");
    return PageAuthorizeAs(nNeed, nNeed < 2, strToken);
}

const char *PageTempDir(void)
{
    struct stat st;
    // Looked up anew at each call, so the answer follows whether the RAM disk's directory is
    // there.
    return DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
}

int PageReadBody(size_t nMax, std::string *pBody, std::string *pWhy)
{
    const std::string strLen = PageEnv("CONTENT_LENGTH");
    char *pEnd = nullptr;
    // The first character must be a digit because strtoull also takes blanks and a sign, and would
    // turn "-1" into a huge number. A value too big for it becomes the largest one and is refused
    // as too large below.
    const unsigned long long nLen =
        !strLen.empty() && strLen[0] >= '0' && strLen[0] <= '9' ? strtoull(strLen.c_str(), &pEnd, 10) : 0;
    // pEnd stays null when the number was not parsed, and points at the rest when something
    // follows the digits, as in "10x". Both count as nothing sent, as does a length of 0.
    if (strLen.empty() || !pEnd || *pEnd || nLen == 0) {
        *pWhy = "Nothing was sent.";
        return 0;
    }
    if (nLen > nMax) {
        *pWhy = "The request is too large.";
        return 0;
    }
    pBody->assign((size_t)nLen, '\0');
    size_t nGot = 0;
    // A read may return less than asked for, so it is repeated until the announced length is
    // there. An interrupted read is tried again; end of input before that length is a failure.
    while (nGot < pBody->size()) {
        ssize_t n = read(STDIN_FILENO, &(*pBody)[nGot], pBody->size() - nGot);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *pWhy = "The upload ended early.";
            return 0;
        }
        nGot += (size_t)n;
    }
    return 1;
}

int PageSaveTemp(const std::string &strData, const char *pszPrefix, const char *pszSuffix, std::string *pPath)
{
    return PageSaveIn(PageTempDir(), strData, pszPrefix, pszSuffix, pPath);
}

int PageSaveIn(const char *pszDir, const std::string &strData, const char *pszPrefix, const char *pszSuffix,
               std::string *pPath)
{
    const std::string strTail = pszSuffix ? pszSuffix : "";
    // Two names are kept for the one file: this device path, which the caller gets, and szHost,
    // the mapped one that mkstemps needs and changes in place.
    const std::string strDev = std::string(pszDir) + "/" + pszPrefix + "XXXXXX" + strTail;
    char szHost[4096];
    if (!DevPathMap(strDev.c_str(), szHost, sizeof szHost))
        return 0;
    // mkstemps must know the suffix length to find the six X's in front of it.
    int fd = mkstemps(szHost, (int)strTail.size());
    if (fd < 0)
        return 0;
    size_t nDone = 0;
    bool bOk = true;
    while (bOk && nDone < strData.size()) {
        ssize_t n = write(fd, strData.data() + nDone, strData.size() - nDone);
        bOk = n > 0;
        if (bOk)
            nDone += (size_t)n;
    }
    // errno is saved at once, since close and DevUnlink may change it and the caller reads it to
    // learn whether there was room.
    int nErr = bOk ? 0 : errno;
    // close can report a write error that write itself did not, so its failure counts as a failed
    // save.
    if (close(fd) != 0 && bOk) {
        bOk = false;
        nErr = errno;
    }
    // The device path ends with the letters mkstemps chose.
    std::string strPath = strDev;
    const size_t nName = strlen(pszPrefix) + 6 + strTail.size();
    // Only the file name is copied back, as the directories of the two paths may differ. With the
    // prefix "upcfg" and the suffix ".cfg" that is 5 + 6 + 4 = 15 characters from the end of each.
    strPath.replace(strPath.size() - nName, nName, szHost + strlen(szHost) - nName);
    if (!bOk) {
        DevUnlink(strPath.c_str());
        errno = nErr;
        return 0;
    }
    *pPath = strPath;
    return 1;
}

int PageUpload(size_t nMax, const char *pszPrefix, const char *pszSuffix, std::string *pPath, std::string *pWhy,
               PageFields *pFields)
{
    std::string strBody, strFile;
    // A multipart body carries its part heads and delimiters besides the file.
    if (!PageReadBody(nMax + 4096, &strBody, pWhy)) {
        // These comparisons depend on the exact wording in PageReadBody: change a text there and
        // it has to change here too.
        if (*pWhy == "Nothing was sent.")
            *pWhy = "No file was sent.";
        else if (*pWhy == "The request is too large.")
            *pWhy = "The file is too large.";
        return 0;
    }
    // An empty file is treated like none, so no temporary file is made for it.
    if (!PageFilePart(PageEnv("CONTENT_TYPE"), strBody, &strFile, pFields) || strFile.empty()) {
        *pWhy = "No file was sent.";
        return 0;
    }
    // Needed besides the limit on the body: with the 4096 bytes of allowance, a file slightly over
    // nMax can still get this far.
    if (strFile.size() > nMax) {
        *pWhy = "The file is too large.";
        return 0;
    }
    if (!PageSaveTemp(strFile, pszPrefix, pszSuffix, pPath)) {
        *pWhy = "No room for the file.";
        return 0;
    }
    return 1;
}

int PageAskReply(bool bInfo, const char *pszName, const char *pszParam, int nWaitMs, std::string *pResult,
                 std::string *pReply)
{
    *pResult = "Result: FAILED";
    pReply->clear();
    // The result was preset to a failure, so each early return leaves the caller a usable Result
    // line.
    if (CgiQueueOpen() < 0)
        return 0;
    const int r = bInfo ? SendGetCamInfoMsg(pszName, nullptr) : SendCamControlMsg(pszName, pszParam, nullptr);
    char szReply[CGI_QUEUE_TEXT_SIZE] = "";
    if (r != 0 || WaitReplyMsg(nWaitMs, szReply, sizeof szReply) <= 0)
        return 0;
    *pReply = szReply;
    const char *p = strstr(szReply, "Result: ");
    // The line is taken up to its CR or LF. The return of 1 means only that a reply came; whether
    // the command worked is in *pResult, which stays at the preset when the reply has no Result
    // line.
    if (p)
        pResult->assign(p, strcspn(p, "\r\n"));
    return 1;
}

std::string PageAsk(bool bInfo, const char *pszName, const char *pszParam, int nWaitMs)
{
    std::string strResult, strReply;
    PageAskReply(bInfo, pszName, pszParam, nWaitMs, &strResult, &strReply);
    return strResult;
}

std::string PageReplyText(const std::string &strReply)
{
    size_t p = strReply.find("Result: ");
    if (p == std::string::npos)
        return "";
    // The search starts at the Result line, so text before it is ignored, and a reply that ends
    // with that line gives "".
    p = strReply.find('\n', p);
    if (p == std::string::npos)
        return "";
    std::string s = strReply.substr(p + 1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    return s;
}

void PageParseReport(const std::string &strReply, PageMergeReport *pReport)
{
    size_t p = 0;
    while (p < strReply.size()) {
        size_t e = strReply.find('\n', p);
        // Lines are split at '\n' alone; Trim takes off the CR. It also turns an empty "Needs: "
        // into "Needs:", which has no ": " left and is skipped.
        const std::string l = Trim(strReply.substr(p, e == std::string::npos ? std::string::npos : e - p));
        p = e == std::string::npos ? strReply.size() : e + 1;
        size_t c = l.find(": ");
        if (c == std::string::npos)
            continue;
        const std::string strTag = l.substr(0, c), strRest = l.substr(c + 2);
        PageMergeKey k;
        std::string strWhy;
        if (strTag == "Restart")
            pReport->strRestart = strRest;
        else if (strTag == "Needs")
            pReport->strNeeds = strRest;
        else if (strTag == "More")
            pReport->bCut = true;
        else if (strTag == "Counts") {
            int *apn[] = {&pReport->nMerged, &pReport->nRefused, &pReport->nIgnored, &pReport->nKept,
                          &pReport->nUnchanged};
            // The order matches apn above. In "merged 3, refused 1" the number is read right after
            // the name and its blank, and atoi stops at the comma. A name that is not there leaves
            // its count at -1.
            const char *apszName[] = {"merged ", "refused ", "ignored ", "kept ", "unchanged "};
            for (int i = 0; i < 5; i++) {
                const size_t q = strRest.find(apszName[i]);
                if (q != std::string::npos)
                    *apn[i] = atoi(strRest.c_str() + q + strlen(apszName[i]));
            }
        }
        else if (strTag == "Result")
            pReport->bMerged = strRest == "OK";
        else if (SplitKey(strRest, &k, &strWhy)) {
            // Lines with an unknown tag are dropped. For the known ones the text after the key
            // becomes strWhy, and removed keys share the list of the merged ones.
            k.strWhy = strWhy;
            if (strTag == "Merged" || strTag == "Removed")
                pReport->merged.push_back(k);
            else if (strTag == "Refused")
                pReport->refused.push_back(k);
            else if (strTag == "Ignored")
                pReport->ignored.push_back(k);
            else if (strTag == "Kept")
                pReport->kept.push_back(k);
            else if (strTag == "Unchanged")
                pReport->unchanged.push_back(k);
        }
    }
}

void PageCompleteReport(const std::string &strChanges, const std::string &strCfgBefore, const std::string &strCfgNow,
                        PageMergeReport *pReport)
{
    if (!pReport->bCut)
        return;
    // Also covers a key that stands twice in the changes: the first one has been put into a list
    // by the loop below, so the second is found here and not counted again.
    auto Named = [pReport](const PageMergeKey &k) {
        for (const auto *v : {&pReport->merged, &pReport->refused, &pReport->ignored, &pReport->kept,
                              &pReport->unchanged})
            for (const PageMergeKey &n : *v)
                if (n.strSection == k.strSection && n.strKey == k.strKey)
                    return true;
        return false;
    };
    // A key the answer had no room for: the file before and after the merge
    // tell what became of it.
    bool bAllKnown = true;
    for (const PageMergeKey &k : ChangesKeys(strChanges)) {
        if (Named(k))
            continue;
        std::string strWant, strBefore, strHave;
        IniTextGet(strChanges, k.strSection.c_str(), k.strKey.c_str(), &strWant);
        const bool bBefore = PageCfgGet(strCfgBefore, k.strSection, k.strKey, &strBefore);
        const bool bHas = PageCfgGet(strCfgNow, k.strSection, k.strKey, &strHave);
        // The order of the tests matters. With "5" sent, "5" before and "5" now, the key is
        // unchanged; with "3" before and "5" now, it was merged. The second test alone would call
        // both merged.
        if (bBefore && strBefore == strWant && bHas && strHave == strWant)
            pReport->unchanged.push_back(k);
        else if (bHas && strHave == strWant)
            pReport->merged.push_back(k);
        else
            bAllKnown = false; // refused, kept or removed: the counts hold it
    }
    // Whole when pusher counted just these.
    pReport->bCut = !(bAllKnown && pReport->nMerged >= 0 && (int)pReport->merged.size() == pReport->nMerged &&
                      (int)pReport->refused.size() == pReport->nRefused &&
                      (int)pReport->ignored.size() == pReport->nIgnored && (int)pReport->kept.size() == pReport->nKept &&
                      (int)pReport->unchanged.size() == pReport->nUnchanged);
}

std::string PageCfgText(void)
{
    FILE *f = DevFopen(PAGE_CFG, "rb");
    if (!f)
        return "";
    std::string s;
    char buf[4096];
    size_t n;
    // Stops once about 1 MB is held, so a larger file comes back cut at that size.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && s.size() < 1024 * 1024)
        s.append(buf, n);
    fclose(f);
    return s;
}

bool PageCfgGet(const std::string &strText, const std::string &strSection, const std::string &strKey,
                std::string *pValue)
{
    return IniTextGet(strText, strSection.c_str(), strKey.c_str(), pValue) != 0;
}

int PageMerge(const std::string &strChanges, bool bAuto, PageMergeReport *pReport)
{
    *pReport = PageMergeReport();
    // Asked before the changes file is written, so nothing has to be removed when pusher is not
    // there.
    if (CgiQueueOpen() < 0) {
        pReport->bNoPusher = true;
        return 0;
    }
    std::string strPath;
    if (!PageSaveTemp(strChanges, "upcfg", ".cfg", &strPath)) {
        pReport->nSaveErrno = errno ? errno : EIO;
        // A full quota is reported like a full disk. nSaveErrno is set in both cases, so
        // PageReportText has to look at bNoRoom first.
        pReport->bNoRoom = errno == ENOSPC || errno == EDQUOT;
        fprintf(stderr, "PageMerge(%s): the changes file cannot be written: %s\n", PageEnv("SCRIPT_NAME").c_str(),
                strerror(errno));
        return 0;
    }
    // Has to be read before the request goes out: afterwards the old values may be gone, and
    // PageCompleteReport could not tell unchanged keys from merged ones.
    const std::string strBefore = PageCfgText();
    std::string strResult, strReply;
    pReport->bAnswered =
        PageAskReply(false, bAuto ? "cfgauto" : "cfgfile", strPath.c_str(), kMergeWaitMs, &strResult, &strReply) != 0;
    if (pReport->bAnswered) {
        PageParseReport(strReply, pReport);
        // Overrides what PageParseReport took from the same reply; the whole Result line must be
        // exactly "Result: OK".
        pReport->bMerged = strResult == "Result: OK";
        PageCompleteReport(strChanges, strBefore, PageCfgText(), pReport);
        DevUnlink(strPath.c_str()); // pusher took nothing; gone already when it did
        return 1;
    }
    // No answer: what does the configuration hold now? pusher may have
    // merged and ended before it answered.
    DevUnlink(strPath.c_str());
    const std::string strNow = PageCfgText();
    std::string strSec;
    for (const PageMergeKey &k : ChangesKeys(strChanges)) {
        std::string strWant, strHave;
        IniTextGet(strChanges, k.strSection.c_str(), k.strKey.c_str(), &strWant);
        // Held means that the stored value equals the one sent. It does not show who wrote it: a
        // key that had the value before counts as held too.
        const bool bHeld = PageCfgGet(strNow, k.strSection, k.strKey, &strHave) && strHave == strWant;
        (bHeld ? pReport->held : pReport->notHeld).push_back(k);
    }
    return 0;
}

std::string PageReportText(const PageMergeReport &r)
{
    std::string s;
    // The cases where nothing was sent come first, then the missing answer. Below them the report
    // is known to hold pusher's own lines.
    if (r.bNoPusher)
        return "Result: FAILED\r\npusher is not running: nothing was merged.\r\n";
    if (r.bNoRoom)
        return std::string("Result: FAILED\r\nThe device has no room for the changes file: its temporary directory (") +
               PageTempDir() + ") is full. Nothing was merged.\r\n";
    if (r.nSaveErrno)
        return std::string("Result: FAILED\r\nThe changes file cannot be written (") + strerror(r.nSaveErrno) +
               "). Nothing was merged.\r\n";
    if (!r.bAnswered) {
        s = "Result: FAILED\r\npusher did not answer.\r\n";
        for (const PageMergeKey &k : r.held)
            s += "Held: [" + k.strSection + "] " + k.strKey + "\r\n";
        for (const PageMergeKey &k : r.notHeld)
            s += "Not held: [" + k.strSection + "] " + k.strKey + "\r\n";
        s += r.held.empty() ? "The configuration holds none of the changes.\r\n"
                            : "The configuration holds the keys marked Held: pusher merged them before it ended.\r\n";
        return s;
    }
    // Tested from worst to best. With nothing merged but a key kept or unchanged, and none refused
    // or ignored, the result can still be OK; one refused key then makes it FAILED, and with
    // merged keys beside it PARTIAL.
    if (!r.bMerged)
        s = "Result: FAILED\r\nThe changes file was not merged.\r\n";
    else if (r.merged.empty() && (!r.refused.empty() || !r.ignored.empty() || (r.kept.empty() && r.unchanged.empty())))
        s = "Result: FAILED\r\nNothing was merged: every key was refused or is not one the merge takes.\r\n";
    else if (!r.refused.empty() || !r.ignored.empty() || r.bCut)
        s = "Result: PARTIAL\r\n";
    else
        s = "Result: OK\r\n";
    // nMerged stands for all five counts here: at -1 the Counts line is left out.
    if (r.nMerged >= 0)
        s += "Counts: merged " + std::to_string(r.nMerged) + ", refused " + std::to_string(r.nRefused) + ", ignored " +
             std::to_string(r.nIgnored) + ", kept " + std::to_string(r.nKept) + ", unchanged " +
             std::to_string(r.nUnchanged) + "\r\n";
    auto Line = [](const char *pszTag, const PageMergeKey &k, const std::string &strWhy) {
        return std::string(pszTag) + ": [" + k.strSection + "] " + k.strKey + (strWhy.empty() ? "" : ": " + strWhy) +
               "\r\n";
    };
    for (const PageMergeKey &k : r.refused)
        s += Line("Refused", k, k.strWhy);
    for (const PageMergeKey &k : r.ignored)
        s += Line("Ignored", k, "not a key the merge takes");
    for (const PageMergeKey &k : r.kept)
        s += Line("Kept", k, k.strWhy);
    for (const PageMergeKey &k : r.merged)
        s += Line("Merged", k, k.strWhy);
    for (const PageMergeKey &k : r.unchanged)
        s += Line("Unchanged", k, "the device's own value, as stored");
    if (r.bCut)
        s += "More: keys without a line here; the counts above hold every key\r\n";
    if (!r.strRestart.empty())
        s += "Restart: " + r.strRestart + "\r\n";
    // Left out when it equals the Restart line, so the same need is not told twice.
    if (!r.strNeeds.empty() && r.strNeeds != r.strRestart)
        s += "Needs: " + r.strNeeds + "\r\n";
    return s;
}

int PageReplyFile(int nStatus, const char *pszStatus, const char *pszType, const std::string &strHeaders,
                  const std::string &strPath)
{
    // Opened before the head is written, so that on a 0 the caller can still send an error reply
    // of its own.
    FILE *f = DevFopen(strPath.c_str(), "rb");
    if (!f)
        return 0;
    // The empty body makes this write the head alone; the file's bytes follow on the same stream.
    PageReplyAs(nStatus, pszStatus, pszType, strHeaders, "");
    char buf[65536];
    size_t n;
    // The head is already out by now, so a write that fails just ends the copying, and the
    // function still returns 1.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        if (fwrite(buf, 1, n, g_pOut) != n)
            break;
    fclose(f);
    fflush(g_pOut);
    return 1;
}
