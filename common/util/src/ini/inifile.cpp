/*
 * Reads and edits INI text, "[name]" headers followed by "key=value" lines, taken from a file,
 * from a text passed in memory or from a loaded ProfileHandle. Reads load the text, let FindKey
 * find byte offsets in it, and convert the span with CopyOut or ToInt. Changes to files go through
 * ModifyFile, which holds a lock file across load, edit and replacement, so that writers using it
 * do not lose each other's changes. A batch edits a private copy, records its operations and
 * replays them on the current file at commit; the file merges feed such a batch from MergeWalk. An
 * IniSettings carries the size limit, accepted line ends and text forms for a family of callers.
 */
#include "ini/inifile.h"

#include "sys/devpath.h"
#include "sys/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

// The last member is a printf format that MergeWalk fills with the section name, so it must take
// exactly one string.
const IniSettings g_IniMoru = {"moru", INI_BASE_TEXT_MORU, INI_MAX_TEXT, 0,
                               INI_END_CRLF | INI_END_LF, INI_END_CRLF, 0, "%s\r\n"};
const IniSettings g_IniRivo = {"rivo", INI_BASE_TEXT_WIDE, INI_MAX_TEXT, 1,
                               INI_END_CRLF | INI_END_LF, INI_END_CRLF | INI_END_LF, 1, "[%s]\r\n"};
const IniSettings g_IniDiscovery = {"discovery", INI_BASE_TEXT_WIDE, INI_MAX_TEXT, 0,
                                    INI_END_CRLF | INI_END_LF, INI_END_CRLF, 0, "%s\r\n"};

namespace {

// A writer that holds the lock longer than this is taken for hung.
const int kLockWaitMs = 15000;
const size_t kIntChars = 31; // integers are converted from the first 31 characters

[[noreturn]] void IniAssertFail(const char *pszText)
{
    fprintf(stderr, "inifile: Assertion `%s' failed.\n", pszText);
    fflush(stderr);
    abort();
}

// Contract checks of the profile functions stay on in every build.
#define INI_ASSERT(cond, text)                                                                     \
    do {                                                                                           \
        if (!(cond))                                                                               \
            IniAssertFail(text);                                                                   \
    } while (0)

#define INI_CHECK_SECTION(s) INI_ASSERT((s) != nullptr && *(s), "section != ((void *)0) && strlen(section)")
#define INI_CHECK_KEY(k) INI_ASSERT((k) != nullptr && *(k), "key != ((void *)0) && strlen(key)")
#define INI_CHECK_FILE(f) INI_ASSERT((f) != nullptr && *(f), "file != ((void *)0) && strlen(file)")
// A size of 0 has to stop here: CopyOut computes size - 1 as an unsigned number, which would wrap
// to a huge limit.
#define INI_CHECK_OUT(v, n)                                                                        \
    do {                                                                                           \
        INI_ASSERT((v) != nullptr, "value != ((void *)0)");                                        \
        INI_ASSERT((n) > 0, "size > 0");                                                           \
    } while (0)

// Unlike isspace, this does not depend on the locale and accepts negative char values.
inline bool IsWs(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
// SECURITY: a line ends at LF or CR LF only. A CR alone is a byte of its
// line, so that it never ends a value and starts a key of its own there.
inline bool EolAt(const char *p, size_t n, size_t i)
{
    // The i + 1 < n test keeps the look-ahead inside the text, so a CR as the very last byte is no
    // line end.
    return p[i] == '\n' || (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n');
}
// White space between lines: blanks and whole line ends, never a CR alone.
inline bool SkippableAt(const char *p, size_t n, size_t i)
{
    return p[i] == '\r' ? EolAt(p, n, i) : IsWs(p[i]);
}
inline bool AtLineStart(const char *p, size_t i) { return i == 0 || p[i - 1] == '\n'; }
// The end of the line at i: its LF (or n).
inline size_t LineEnd(const char *p, size_t n, size_t i)
{
    // Needs i <= n, or the length passed to memchr would wrap. A result of n means the last line
    // has no LF; callers that add 1 then leave their loop because of its bound.
    const void *q = memchr(p + i, '\n', n - i);
    return q ? size_t(static_cast<const char *>(q) - p) : n;
}
// A section header "[name]" at i (a line start): nothing but blanks may follow
// the "]" on its line ("[USERS]]" and "[USERS] x" are no headers). 1 with the
// name's span and the end of the blanks after "]".
bool HeaderAt(const char *p, size_t n, size_t i, size_t *pnName, size_t *pnNameLen, size_t *pnTail)
{
    if (i >= n || p[i] != '[')
        return false;
    const size_t e = LineEnd(p, n, i);
    size_t q = i + 1;
    // The first "]" closes the name, so "[a]b]" fails on the "b" behind it. An empty name, "[]",
    // is accepted with length 0.
    while (q < e && p[q] != ']')
        q++;
    if (q >= e)
        return false;
    size_t t = q + 1;
    while (t < e && (p[t] == ' ' || p[t] == '\t'))
        t++;
    // Apart from blanks only the CR of a CR LF may follow. "[A]\r" at the end of the text, with no
    // LF, is therefore no header.
    if (t < e && !(p[t] == '\r' && t + 1 == e && e < n))
        return false;
    *pnName = i + 1;
    *pnNameLen = q - i - 1;
    *pnTail = t;
    return true;
}

// Offsets into the text, valid only until the text is edited. In "[a]\n\nk=1\n[b]" the section a
// has nHeader 0, nBody 5 and nEnd 9, and its header line is ended.
struct SectionSpan {
    size_t nHeader;        // the "[" of the header
    size_t nBody;          // first character after the blanks behind "]"
    size_t nEnd;           // next line-initial "[" or the end of the text
    bool bHeaderLineEnded; // a line end lies between "]" and nBody
};

// Offsets into the text as well. For "k=1\r\n" at the start, nKey is 0, nValue 2, nValueEnd 3 and
// nLineEnd 5; setting a value replaces 2 to 3, while a removal erases 0 to 5.
struct KeySpan {
    size_t nKey;      // first character of the key
    size_t nValue;    // after the "="
    size_t nValueEnd; // the line end (exclusive)
    size_t nLineEnd;  // after the line's CR LF, CR or LF
};

// Calls fn(span) for every header named exactly pszSection, in text order, until
// fn gives false.
template <class F>
void ForEachSection(const char *p, size_t n, const char *pszSection, F &&fn)
{
    size_t nSec = strlen(pszSection);
    size_t i = 0;
    while (i < n) {
        size_t nName, nNameLen, nTail;
        // Comparing the lengths first keeps "USER" from matching "USERS" and keeps memcmp inside
        // the name. Case counts.
        if (HeaderAt(p, n, i, &nName, &nNameLen, &nTail) && nNameLen == nSec &&
            memcmp(p + nName, pszSection, nSec) == 0) {
            SectionSpan s;
            s.nHeader = i;
            s.bHeaderLineEnded = false;
            size_t b = nTail;
            // Empty lines and blanks after the header are skipped, so nBody is the first real
            // character, the next section's "[" or the end of the text. IniTextSet inserts new
            // keys at that place.
            while (b < n && SkippableAt(p, n, b)) {
                if (p[b] == '\n')
                    s.bHeaderLineEnded = true;
                b++;
            }
            s.nBody = b;
            size_t e = b;
            // A "[" at a line start ends the section even when HeaderAt would refuse that line, so
            // keys below "[USERS] x" belong to no section.
            while (e < n && !(p[e] == '[' && AtLineStart(p, e)))
                e++;
            s.nEnd = e;
            // The callback must not change the text, because p, n and the spans still refer to it.
            // IniTextRemoveSection collects its spans first for that reason.
            if (!fn(s))
                return;
        }
        i = LineEnd(p, n, i) + 1;
    }
}

// The key's line in one section. bRemoval also takes "key =" (blanks before "=").
bool FindKeyIn(const char *p, const SectionSpan &s, const char *pszKey, bool bRemoval, KeySpan *pOut)
{
    size_t nKey = strlen(pszKey);
    size_t ls = s.nBody;
    while (ls < s.nEnd) {
        const size_t nLf = LineEnd(p, s.nEnd, ls);
        // The value ends before the line's LF or CR LF; a CR alone is part of it.
        const size_t le = nLf < s.nEnd && nLf > ls && p[nLf - 1] == '\r' ? nLf - 1 : nLf;
        // Empty lines and lines starting with ";" can never match, whatever the key.
        if (le > ls && p[ls] != ';') {
            size_t nEq = 0;
            bool bHit = false;
            if (!bRemoval) {
                const char *eq = static_cast<const char *>(memchr(p + ls, '=', le - ls));
                // The first "=" must stand right behind the key: "port" matches "port=1" but
                // neither "port =1" nor "ports=1". Further "=" signs belong to the value, so
                // "a=b=c" gives "b=c" for a.
                if (eq && size_t(eq - (p + ls)) == nKey && memcmp(p + ls, pszKey, nKey) == 0) {
                    bHit = true;
                    nEq = size_t(eq - p);
                }
            } else if (le - ls >= nKey && memcmp(p + ls, pszKey, nKey) == 0) {
                // For a key "port" on the line "port =1", j starts at the blank and stops at the
                // "=", so the line can be removed although a read would not find it.
                size_t j = ls + nKey;
                while (j < le && (p[j] == ' ' || p[j] == '\t'))
                    j++;
                if (j < le && p[j] == '=') {
                    bHit = true;
                    nEq = j;
                }
            }
            if (bHit) {
                pOut->nKey = ls;
                pOut->nValue = nEq + 1;
                pOut->nValueEnd = le;
                // The LF is included, so erasing the span leaves no empty line; a last line
                // without LF ends where the section ends.
                pOut->nLineEnd = nLf < s.nEnd ? nLf + 1 : nLf;
                return true;
            }
        }
        if (nLf >= s.nEnd)
            break;
        ls = nLf + 1;
    }
    return false;
}

// First occurrence of the key, over every section of that name in text order.
bool FindKey(const char *p, size_t n, const char *pszSection, const char *pszKey, bool bRemoval,
             KeySpan *pOut)
{
    bool bFound = false;
    ForEachSection(p, n, pszSection, [&](const SectionSpan &s) {
        bFound = FindKeyIn(p, s, pszKey, bRemoval, pOut);
        return !bFound;
    });
    return bFound;
}

bool HasSection(const char *p, size_t n, const char *pszSection)
{
    bool bFound = false;
    ForEachSection(p, n, pszSection, [&](const SectionSpan &) {
        bFound = true;
        return false;
    });
    return bFound;
}

// 0xFF is refused along with line ends because StopAt ends a text there: once stored, it would
// hide everything behind it from the next load.
bool HasBadByte(const char *s)
{
    for (; *s; s++)
        if (*s == '\r' || *s == '\n' || static_cast<unsigned char>(*s) == 0xFF)
            return true;
    return false;
}

// Matches anywhere in the name and in any case, so "AdminPassword" is masked and so is a harmless
// "Monkey". A wrong hit costs only a log detail.
bool IsSecretKey(const char *pszKey)
{
    static const char *const s_aWords[] = {"pwd", "pass", "secret", "token", "key"};
    for (const char *w : s_aWords)
        if (strcasestr(pszKey, w))
            return true;
    return false;
}

// The value is copied because strtol needs a terminator and the text goes on behind it. Trailing
// characters are ignored, so "12abc" gives 12, while an empty or non-numeric value gives 0.
// Numbers beyond the int range are clamped instead of wrapping.
int ToInt(const char *p, size_t n)
{
    char szBuf[kIntChars + 1];
    if (n > kIntChars)
        n = kIntChars;
    memcpy(szBuf, p, n);
    szBuf[n] = '\0';
    long v = strtol(szBuf, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

// Copies a found value (or the default) into the caller's buffer.
int CopyOut(bool bFound, const char *pv, size_t nv, char *pszValue, int nSize, const char *pszDefault)
{
    // One byte is kept for the terminator: with nSize 8, "abcdefghij" is stored as "abcdefg" and
    // the result is still 1, so truncation is not reported.
    size_t nMax = size_t(nSize) - 1;
    if (bFound) {
        size_t nCopy = nv < nMax ? nv : nMax;
        memmove(pszValue, pv, nCopy);
        // A found value zero-fills the whole rest of the buffer, so nSize must be its true size;
        // the default writes only one terminator.
        memset(pszValue + nCopy, 0, size_t(nSize) - nCopy);
        return 1;
    }
    // Without a default the buffer keeps its old content, so the caller must have initialised it
    // or check the result.
    if (pszDefault) {
        size_t nLen = strlen(pszDefault);
        size_t nCopy = nLen < nMax ? nLen : nMax;
        // memmove allows the default to be the output buffer itself.
        memmove(pszValue, pszDefault, nCopy);
        pszValue[nCopy] = '\0';
    }
    return 0;
}

// The NUL is looked for first and bounds the search for 0xFF, so the earlier of the two wins. With
// neither, the result is n.
size_t StopAt(const char *p, size_t n)
{
    size_t nNul = strnlen(p, n);
    const void *ff = memchr(p, 0xFF, nNul);
    return ff ? size_t(static_cast<const char *>(ff) - p) : nNul;
}

// A missing file is kept apart from a failed load because ModifyFile and IniBatchOpen start from
// an empty text in the first case but must leave the file alone in the second.
enum { kLoadOk = 1, kLoadMissing = 0, kLoadFailed = -1, kLoadNoMem = -2 };

// Reads a whole file up to its first NUL or 0xFF byte. *pbCut tells whether such
// a byte was met. A text above nMaxText is refused rather than cut.
int LoadFd(const IniSettings *pSet, int fd, std::string &t, bool *pbCut)
{
    t.clear();
    *pbCut = false;
    try {
        // nBaseText is only the room reserved at the start; the text may grow up to nMaxText.
        t.reserve(pSet->nBaseText + 1);
        char szBuf[16384];
        for (;;) {
            ssize_t n = read(fd, szBuf, sizeof szBuf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // On a failure t may already hold part of the text, so callers use it only after
                // kLoadOk.
                return kLoadFailed;
            }
            if (n == 0)
                return kLoadOk;
            size_t nTake = StopAt(szBuf, size_t(n));
            // Only bytes before a stop byte count towards the limit, and the test comes before the
            // append, so t never exceeds nMaxText.
            if (t.size() + nTake > pSet->nMaxText)
                return kLoadFailed;
            t.append(szBuf, nTake);
            if (nTake < size_t(n)) {
                *pbCut = true;
                return kLoadOk;
            }
        }
    } catch (const std::bad_alloc &) {
        return kLoadNoMem;
    }
}

int LoadHostFile(const IniSettings *pSet, const std::string &strHost, std::string &t, bool *pbCut)
{
    int fd = open(strHost.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        t.clear();
        *pbCut = false;
        // Only ENOENT counts as missing. A file that exists but may not be opened is a failure,
        // which keeps ModifyFile from replacing it with a nearly empty one.
        return errno == ENOENT ? kLoadMissing : kLoadFailed;
    }
    int r = LoadFd(pSet, fd, t, pbCut);
    close(fd);
    return r;
}

// The text start when the argument is an in-memory text, else null.
const char *InMemText(const IniSettings *pSet, const char *pszFile)
{
    if (strncmp(pszFile, "inmem:", 6) == 0)
        return pszFile + 6;
    // The newline is required so that a file name such as "[x].ini" is still taken as a name.
    if (pSet->bBracketText && pszFile[0] == '[' && strchr(pszFile, '\n'))
        return pszFile;
    return nullptr;
}

// Text of a read: the in-memory text or the file. 1 loaded, 0 not.
int LoadForRead(const IniSettings *pSet, const char *pszFile, std::string &t)
{
    if (const char *pMem = InMemText(pSet, pszFile)) {
        size_t n = StopAt(pMem, strlen(pMem));
        if (n > pSet->nMaxText)
            return 0;
        t.assign(pMem, n);
        return 1;
    }
    bool bCut;
    // Reading takes no lock. StoreHost swaps files by rename, so an open gets either the whole old
    // text or the whole new one.
    return LoadHostFile(pSet, DevPath(pszFile), t, &bCut) == kLoadOk;
}

// The file a change replaces: a symbolic link is followed so that the link stays.
std::string ResolveHost(const char *pszFile)
{
    std::string strHost = DevPath(pszFile);
    struct stat st;
    char szReal[PATH_MAX];
    // lstat looks at the link itself. Without this step the rename in StoreHost would put a
    // regular file in its place. Writers coming through the link and through its target also end
    // up with the same lock file. If realpath fails, the unresolved path is used.
    if (lstat(strHost.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(strHost.c_str(), szReal))
        return szReal;
    return strHost;
}

void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, long(nMs % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a signal does not lengthen or shorten
    // the wait. 1500 ms becomes 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void UnlockHost(int nLock)
{
    if (nLock >= 0)
        close(nLock); // closing the descriptor drops the flock
}

// The lock is on a file of its own because each store gives the data file a new inode; a lock on
// the data file would stay with the replaced one. The lock file is left in place after use, since
// deleting it could let two writers lock different files of the same name.
int LockHost(const std::string &strHost)
{
    std::string strLock = strHost + ".lock";
    int fd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // Bounded wait: a writer holds the lock only for one load, change and store.
    int nWaited = 0, nStep = 1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || nWaited >= kLockWaitMs) {
            fprintf(stderr, "inifile: lock of %s not taken\n", strLock.c_str());
            close(fd);
            return -1;
        }
        SleepMs(nStep);
        nWaited += nStep;
        // The waits are 1, 2, 4, 8 and then 16 ms each. Only the requested sleeps are counted, so
        // the loop gives up once the sum reaches 15007 ms; the real time is somewhat longer.
        if (nStep < 16)
            nStep *= 2;
    }
    return fd;
}

bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may accept only part of the data; the loop goes on with the rest until nothing is
        // left.
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Temporary file in the same directory, fsync, rename over the file.
int StoreHost(const std::string &strHost, const char *p, size_t n)
{
    struct stat st;
    bool bExists = stat(strHost.c_str(), &st) == 0;
    std::vector<char> tmpl(strHost.begin(), strHost.end());
    static const char s_szSuffix[] = ".tmpXXXXXX";
    // sizeof counts the terminating NUL as well, which mkostemp needs at the end of its template.
    // The name begins with the target's full path because rename cannot cross file systems.
    tmpl.insert(tmpl.end(), s_szSuffix, s_szSuffix + sizeof s_szSuffix);
    int fd = mkostemp(tmpl.data(), O_CLOEXEC); // created 0600
    if (fd < 0)
        return 0;
    bool bOk = true;
    if (bExists) {
        // The owner is set before the mode, since changing the owner may clear the set-user and
        // set-group bits.
        if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
            // the file keeps root as owner; its mode still applies
        }
        // The mask keeps the permission bits and drops the file type. A file that did not exist
        // before keeps the 0600 of the temporary one.
        bOk = fchmod(fd, st.st_mode & 07777) == 0;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the file's
    // name pointing at incomplete content.
    bOk = bOk && WriteAll(fd, p, n) && fsync(fd) == 0;
    // close stands first so that the descriptor is closed after an earlier failure too, and an
    // error it reports still counts.
    bOk = (close(fd) == 0) && bOk;
    if (bOk)
        bOk = rename(tmpl.data(), strHost.c_str()) == 0;
    if (!bOk) {
        // Up to here the real file has not been touched, so a failure only costs the temporary
        // one.
        unlink(tmpl.data());
        return 0;
    }
    // Make the rename itself durable.
    std::string strDir = strHost;
    size_t nSlash = strDir.rfind('/');
    // "/etc/a.ini" gives "/etc", "/a.ini" gives "/", and "a.ini" gives ".".
    strDir = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strDir.substr(0, nSlash));
    int dfd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // The result is not looked at: the new content is already in place, and the store reports
        // success either way.
        fsync(dfd);
        close(dfd);
    }
    return 1;
}

// Load, change and store one file under the writers' lock. fnApply gives 1 to
// store the changed text, 0 to give up (result 0). An unchanged text that was read
// whole is not rewritten.
template <class F>
int ModifyFile(const IniSettings *pSet, const char *pszFile, F &&fnApply)
{
    std::string strHost = ResolveHost(pszFile);
    // The lock comes before the load. Loading first would leave a gap in which another writer's
    // change could be stored and then overwritten from the older text.
    int nLock = LockHost(strHost);
    if (nLock < 0)
        return 0;
    int nResult = 0;
    std::string t;
    bool bCut = false;
    int r = LoadHostFile(pSet, strHost, t, &bCut);
    if (r == kLoadOk || r == kLoadMissing) {
        try {
            std::string strOld = t;
            // The size is tested again after the edit, because a text above nMaxText would be
            // refused by every later load with these settings.
            if (fnApply(t) && t.size() <= pSet->nMaxText) {
                // Setting a key to the value it already has succeeds here without touching the
                // file. A text cut at a stop byte is stored even when unchanged, which drops the
                // bytes behind the cut.
                if (r == kLoadOk && !bCut && t == strOld)
                    nResult = 1;
                else
                    nResult = StoreHost(strHost, t.data(), t.size());
            }
        } catch (const std::bad_alloc &) {
            nResult = 0;
        }
    }
    UnlockHost(nLock);
    return nResult;
}

// A removal on an in-memory text writes the (never longer) result back.
template <class F>
int ModifyInMem(const IniSettings *pSet, const char *pMem, F &&fnApply)
{
    std::string t;
    size_t n = StopAt(pMem, strlen(pMem));
    if (n > pSet->nMaxText)
        return 0;
    t.assign(pMem, n);
    // The caller's buffer is only known to hold n characters and a terminator, so a longer result
    // is refused before anything is written.
    if (!fnApply(t) || t.size() > n)
        return 0;
    // The result is written through the caller's const pointer, so a removal needs text in
    // writable memory, not a string literal.
    char *pOut = const_cast<char *>(pMem);
    memcpy(pOut, t.data(), t.size());
    pOut[t.size()] = '\0';
    return 1;
}

} // namespace

// ---- text level ----

void IniTextCut(std::string &strText) { strText.resize(StopAt(strText.data(), strText.size())); }

ProfileHandle *ProfileInitText(const char *pszName, const std::string &strText)
{
    // Text that is empty up to its first stop byte gives no handle, so null can mean no content as
    // well as no memory.
    const size_t n = StopAt(strText.data(), strText.size());
    if (n == 0)
        return nullptr;
    ProfileHandle *pHandle = static_cast<ProfileHandle *>(calloc(1, sizeof(ProfileHandle)));
    if (pHandle)
        pHandle->pszText = static_cast<char *>(malloc(n + 1));
    if (!pHandle || !pHandle->pszText) {
        // If the handle exists here, its text pointer is still null, so freeing the handle is
        // enough; free accepts null.
        free(pHandle);
        return nullptr;
    }
    snprintf(pHandle->szFileName, sizeof pHandle->szFileName, "%s", pszName ? pszName : "");
    memcpy(pHandle->pszText, strText.data(), n);
    pHandle->pszText[n] = '\0';
    pHandle->nLength = int32_t(n);
    return pHandle;
}

int IniEntryIsSafe(const char *section, const char *key, const char *value)
{
    // An empty value is allowed, a null one is not. The null tests come first because the checks
    // below read the strings.
    if (!section || !*section || !key || !*key || !value)
        return 0;
    // SECURITY: a line end would let a value add keys or sections of its own.
    if (HasBadByte(section) || HasBadByte(key) || HasBadByte(value))
        return 0;
    // A "]" would close the header early. A key "a=b" with value "c" would be read back as key a
    // with value "b=c".
    if (strchr(section, ']') || strchr(key, '='))
        return 0;
    // A line starting with "[" would end the section and one starting with ";" is skipped by
    // FindKeyIn, so neither key could be found again. A leading blank would be swallowed right
    // after a header.
    if (key[0] == '[' || key[0] == ';' || IsWs(key[0]))
        return 0;
    return 1;
}

int IniTextGet(const std::string &strText, const char *section, const char *key, std::string *pValue)
{
    KeySpan k;
    if (!FindKey(strText.data(), strText.size(), section, key, false, &k))
        return 0;
    // pValue may be null when only the key's presence matters.
    if (pValue)
        pValue->assign(strText, k.nValue, k.nValueEnd - k.nValue);
    return 1;
}

int IniTextSet(std::string &strText, const char *section, const char *key, const char *value)
{
    if (!IniEntryIsSafe(section, key, value))
        return 0;
    const char *p = strText.data();
    size_t n = strText.size();
    KeySpan k;
    if (FindKey(p, n, section, key, false, &k)) {
        // Only the value's characters are replaced, so the line's position, its line end and its
        // neighbours stay as they were.
        strText.replace(k.nValue, k.nValueEnd - k.nValue, value);
        return 1;
    }
    bool bSection = false;
    SectionSpan last = {};
    ForEachSection(p, n, section, [&](const SectionSpan &s) {
        bSection = true;
        last = s;
        // Going on to the end leaves the last section of that name in last, so a new key goes
        // there although lookups start at the first.
        return true;
    });
    std::string strLine = std::string(key) + "=" + value + "\n";
    if (bSection) {
        // A header without a line end of its own gets one before the new key.
        if (!last.bHeaderLineEnded)
            strLine.insert(0, "\n");
        // The new line goes ahead of the existing keys: adding y=2 to "[a]\nx=1\n" gives
        // "[a]\ny=2\nx=1\n".
        strText.insert(last.nBody, strLine);
    } else if (strText.empty()) {
        strText = "[" + std::string(section) + "]\n" + strLine;
    } else {
        // The leading LF ends a last line that had none; after a finished line it makes an empty
        // separating line.
        strText += "\n[" + std::string(section) + "]\n" + strLine;
    }
    return 1;
}

int IniTextRemoveKey(std::string &strText, const char *section, const char *key)
{
    KeySpan k;
    if (!FindKey(strText.data(), strText.size(), section, key, true, &k))
        return 0;
    // Only the first occurrence goes. If the key appears again further on, later reads find that
    // one.
    strText.erase(k.nKey, k.nLineEnd - k.nKey);
    return 1;
}

int IniTextRemoveSection(std::string &strText, const char *section)
{
    std::vector<SectionSpan> v;
    ForEachSection(strText.data(), strText.size(), section, [&](const SectionSpan &s) {
        v.push_back(s);
        return true;
    });
    // Erasing from back to front keeps the earlier offsets valid: with spans 0-10 and 30-40,
    // removing the later one first leaves 0-10 where it was. Writing i-- > 0 ends the unsigned
    // loop at 0 without wrapping.
    for (size_t i = v.size(); i-- > 0;)
        strText.erase(v[i].nHeader, v[i].nEnd - v[i].nHeader);
    return v.empty() ? 0 : 1;
}

int IniTextHasSection(const std::string &strText, const char *section)
{
    return HasSection(strText.data(), strText.size(), section) ? 1 : 0;
}

int IniFileUsable(const IniSettings *pSet, const char *file, const char *section, char *pszWhy, size_t nWhySize)
{
    INI_CHECK_FILE(file);
    INI_CHECK_SECTION(section);
    char szWhy[160];
    // An empty szWhy stands for usable throughout: each failed test fills it, and the section test
    // runs only while it is empty.
    szWhy[0] = '\0';
    std::string strHost = DevPath(file);
    struct stat st;
    std::string t;
    if (stat(strHost.c_str(), &st) != 0) {
        snprintf(szWhy, sizeof szWhy, "cannot be read: %s", strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        snprintf(szWhy, sizeof szWhy, "is a directory");
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(szWhy, sizeof szWhy, "is not a regular file");
    } else if (st.st_size == 0) {
        snprintf(szWhy, sizeof szWhy, "is empty");
    } else if ((uint64_t)st.st_size > pSet->nMaxText) {
        // A text that ends at a NUL or 0xFF byte (padding) before the limit still loads.
        int fd = open(strHost.c_str(), O_RDONLY | O_CLOEXEC);
        bool bCut = false;
        if (fd < 0 || LoadFd(pSet, fd, t, &bCut) != kLoadOk)
            snprintf(szWhy, sizeof szWhy, "is larger than %zu bytes", pSet->nMaxText);
        if (fd >= 0)
            close(fd);
    } else {
        int fd = open(strHost.c_str(), O_RDONLY | O_CLOEXEC);
        bool bCut = false;
        int r = fd < 0 ? kLoadFailed : LoadFd(pSet, fd, t, &bCut);
        // errno is saved before close, which may change it.
        int nErr = errno;
        if (fd >= 0)
            close(fd);
        if (r != kLoadOk)
            snprintf(szWhy, sizeof szWhy, "cannot be read: %s", r == kLoadNoMem ? "out of memory" : strerror(nErr));
    }
    if (!szWhy[0] && !HasSection(t.data(), t.size(), section)) {
        // A text of nothing but white space gets its own message, so the caller can tell an
        // emptied file from one with other sections. The name is cut to 60 characters to fit the
        // buffer.
        if (t.find_first_not_of(" \t\r\n") == std::string::npos)
            snprintf(szWhy, sizeof szWhy, "holds no text");
        else
            snprintf(szWhy, sizeof szWhy, "holds no [%.60s] section", section);
    }
    if (!szWhy[0])
        return 1;
    // The reason is optional and is written only on failure; the caller's buffer is untouched when
    // the file is usable.
    if (pszWhy && nWhySize)
        snprintf(pszWhy, nWhySize, "%s", szWhy);
    return 0;
}

// ---- engine entry points ----

int IniReadString(const IniSettings *pSet, const char *section, const char *key, char *value,
                  int size, const char *default_value, const char *file)
{
    INI_CHECK_SECTION(section);
    INI_CHECK_KEY(key);
    INI_CHECK_OUT(value, size);
    INI_CHECK_FILE(file);
    std::string t;
    KeySpan k;
    // A text that cannot be loaded and a key that is absent both end in the default with result 0.
    // Each call loads the whole text, so for many keys a ProfileHandle saves work.
    bool bFound = LoadForRead(pSet, file, t) && FindKey(t.data(), t.size(), section, key, false, &k);
    return bFound ? CopyOut(true, t.data() + k.nValue, k.nValueEnd - k.nValue, value, size, nullptr)
                  : CopyOut(false, nullptr, 0, value, size, default_value);
}

int IniReadInt(const IniSettings *pSet, const char *section, const char *key, int default_value,
               const char *file)
{
    INI_CHECK_SECTION(section);
    INI_CHECK_KEY(key);
    INI_CHECK_FILE(file);
    std::string t;
    KeySpan k;
    if (!LoadForRead(pSet, file, t) || !FindKey(t.data(), t.size(), section, key, false, &k))
        return default_value;
    // The default covers only a missing key or file. A key that is present with an empty or
    // non-numeric value gives 0.
    return ToInt(t.data() + k.nValue, k.nValueEnd - k.nValue);
}

int IniCheckKey(const IniSettings *pSet, const char *section, const char *key, const char *file)
{
    INI_CHECK_SECTION(section);
    INI_CHECK_KEY(key);
    INI_CHECK_FILE(file);
    std::string t;
    KeySpan k;
    // An unreadable file gives 0 just as an absent key does.
    return LoadForRead(pSet, file, t) && FindKey(t.data(), t.size(), section, key, false, &k) ? 1 : 0;
}

int IniWriteString(const IniSettings *pSet, const char *section, const char *key,
                   const char *value, const char *file)
{
    INI_CHECK_SECTION(section);
    INI_CHECK_KEY(key);
    INI_CHECK_FILE(file);
    // A text argument is no file name: never create a file called "inmem:...".
    if (!value || !IniEntryIsSafe(section, key, value) || InMemText(pSet, file))
        return 0;
    // The edit runs inside ModifyFile on the text loaded under the lock, not on an earlier copy.
    return ModifyFile(pSet, file, [&](std::string &t) { return IniTextSet(t, section, key, value); });
}

int IniWriteInt(const IniSettings *pSet, const char *section, const char *key, int value,
                const char *file)
{
    // The longest number, -2147483648, takes 11 characters and a terminator, so 16 bytes are
    // enough.
    char szBuf[16];
    snprintf(szBuf, sizeof szBuf, "%d", value);
    return IniWriteString(pSet, section, key, szBuf, file);
}

int IniRemoveKey(const IniSettings *pSet, const char *section, const char *key, const char *file)
{
    INI_CHECK_SECTION(section);
    INI_CHECK_KEY(key);
    INI_CHECK_FILE(file);
    // The same edit serves both targets: a text in memory is changed in place, a file goes through
    // lock, load and store.
    auto fn = [&](std::string &t) { return IniTextRemoveKey(t, section, key); };
    if (const char *pMem = InMemText(pSet, file))
        return ModifyInMem(pSet, pMem, fn);
    return ModifyFile(pSet, file, fn);
}

int IniRemoveSection(const IniSettings *pSet, const char *section, const char *file)
{
    INI_CHECK_SECTION(section);
    INI_CHECK_FILE(file);
    auto fn = [&](std::string &t) { return IniTextRemoveSection(t, section); };
    if (const char *pMem = InMemText(pSet, file))
        return ModifyInMem(pSet, pMem, fn);
    return ModifyFile(pSet, file, fn);
}

ProfileHandle *IniProfileInit(const IniSettings *pSet, const char *file)
{
    INI_CHECK_FILE(file);
    ProfileHandle *pHandle = nullptr;
    std::string t;
    bool bCut = false;
    int r;
    int fd = DevOpen(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        trace_print("fopen(%s) failed!\n", file);
        return nullptr;
    }
    // The seek only finds out whether the descriptor can be positioned; its offset is not used.
    if (lseek(fd, 0, SEEK_END) < 0) {
        // Not seekable (a pipe): count what arrives.
        trace_print("fseek(%s) failed!\n", file);
        r = LoadFd(pSet, fd, t, &bCut);
        if (r == kLoadOk)
            trace_print("The size of File(%s) is %dBytes\n", file, int(t.size()));
    } else {
        // The position is now at the end, so without going back LoadFd would read nothing and the
        // file would look empty.
        r = lseek(fd, 0, SEEK_SET) == 0 ? LoadFd(pSet, fd, t, &bCut) : int(kLoadFailed);
    }
    close(fd);
    if (r == kLoadNoMem) {
        trace_print("malloc(%d) failed in ProfileInit(%s)!\n", int(pSet->nBaseText + 1), file);
        return nullptr;
    }
    if (r != kLoadOk) {
        trace_print("ProfileInit(%s): file unreadable or larger than %d bytes\n", file,
                    int(pSet->nMaxText));
        return nullptr;
    }
    // An empty file gives no handle, and unlike the failures above it prints no message.
    if (t.empty())
        return nullptr;
    pHandle = static_cast<ProfileHandle *>(calloc(1, sizeof(ProfileHandle)));
    if (pHandle)
        pHandle->pszText = static_cast<char *>(malloc(t.size() + 1));
    if (!pHandle || !pHandle->pszText) {
        trace_print("malloc(%d) failed in ProfileInit(%s)!\n", int(t.size() + 1), file);
        free(pHandle);
        return nullptr;
    }
    // The handle holds a snapshot: the lookups work on this copy and do not see later changes to
    // the file. ProfileUninit frees it.
    snprintf(pHandle->szFileName, sizeof pHandle->szFileName, "%s", file);
    memcpy(pHandle->pszText, t.data(), t.size());
    pHandle->pszText[t.size()] = '\0';
    pHandle->nLength = int32_t(t.size());
    return pHandle;
}

// ---- batch ----

namespace {
enum { kOpSet, kOpRemoveKey, kOpRemoveSection };
// The strings are copies, since the caller's pointers need not live until the commit. Removals
// leave the parts they do not use empty.
struct IniOp {
    int nKind;
    std::string strSection, strKey, strValue;
};
int ApplyOp(std::string &t, const IniOp &op)
{
    switch (op.nKind) {
    case kOpSet:
        return IniTextSet(t, op.strSection.c_str(), op.strKey.c_str(), op.strValue.c_str());
    case kOpRemoveKey:
        return IniTextRemoveKey(t, op.strSection.c_str(), op.strKey.c_str());
    default:
        return IniTextRemoveSection(t, op.strSection.c_str());
    }
}
} // namespace

// strText already has the recorded operations applied, so IniBatchGet sees pending changes; ops is
// the list replayed on the file. No lock is held between opening and commit.
struct IniBatch {
    const IniSettings *pSet;
    std::string strFile;
    std::string strText;
    std::vector<IniOp> ops;
};

IniBatch *IniBatchOpen(const IniSettings *pSet, const char *file)
{
    if (!pSet || !file || !*file || InMemText(pSet, file))
        return nullptr;
    IniBatch *pBatch = new (std::nothrow) IniBatch;
    if (!pBatch)
        return nullptr;
    pBatch->pSet = pSet;
    bool bCut;
    // This start value makes an exception from the copy or the path conversion end as a failed
    // load below.
    int r = kLoadNoMem;
    try {
        pBatch->strFile = file;
        r = LoadHostFile(pSet, DevPath(file), pBatch->strText, &bCut);
    } catch (const std::bad_alloc &) {
    }
    // A missing file is accepted and starts as an empty text; the commit then creates it.
    if (r != kLoadOk && r != kLoadMissing) {
        delete pBatch;
        return nullptr;
    }
    return pBatch;
}

static int BatchRecord(IniBatch *pBatch, IniOp &&op)
{
    try {
        // An operation that changes nothing, such as removing an absent key, is refused and not
        // recorded, so it will not be replayed even if the key has appeared in the file by then.
        if (!ApplyOp(pBatch->strText, op))
            return 0;
        pBatch->ops.push_back(std::move(op));
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int IniBatchSet(IniBatch *pBatch, const char *section, const char *key, const char *value)
{
    // This also turns away null pointers, which must not reach the std::string members of IniOp.
    if (!pBatch || !IniEntryIsSafe(section, key, value))
        return 0;
    return BatchRecord(pBatch, IniOp{kOpSet, section, key, value});
}

int IniBatchSetInt(IniBatch *pBatch, const char *section, const char *key, int value)
{
    char szBuf[16];
    snprintf(szBuf, sizeof szBuf, "%d", value);
    return IniBatchSet(pBatch, section, key, szBuf);
}

int IniBatchRemoveKey(IniBatch *pBatch, const char *section, const char *key)
{
    if (!pBatch || !section || !*section || !key || !*key)
        return 0;
    return BatchRecord(pBatch, IniOp{kOpRemoveKey, section, key, std::string()});
}

int IniBatchRemoveSection(IniBatch *pBatch, const char *section)
{
    if (!pBatch || !section || !*section)
        return 0;
    return BatchRecord(pBatch, IniOp{kOpRemoveSection, section, std::string(), std::string()});
}

int IniBatchGet(IniBatch *pBatch, const char *section, const char *key, char *value, int size,
                const char *default_value)
{
    INI_CHECK_OUT(value, size);
    KeySpan k;
    // A null batch or name is no contract failure here; it leads to the default.
    if (pBatch && section && key) {
        const std::string &t = pBatch->strText;
        if (FindKey(t.data(), t.size(), section, key, false, &k))
            return CopyOut(true, t.data() + k.nValue, k.nValueEnd - k.nValue, value, size, nullptr);
    }
    return CopyOut(false, nullptr, 0, value, size, default_value);
}

int IniBatchPending(const IniBatch *pBatch) { return pBatch ? int(pBatch->ops.size()) : 0; }

int IniBatchCommit(IniBatch *pBatch)
{
    if (!pBatch)
        return 0;
    // With nothing recorded the commit succeeds without locking, loading or creating the file.
    if (pBatch->ops.empty())
        return 1;
    std::string strStored;
    int r = ModifyFile(pBatch->pSet, pBatch->strFile.c_str(), [&](std::string &t) {
        // Replay on the file as it is now: another writer may have changed it.
        for (const IniOp &op : pBatch->ops)
            ApplyOp(t, op);
        // The replay ignores the single results, because a key that another writer has already
        // removed is no reason to fail. The final text is kept aside until the store has
        // succeeded.
        strStored = t;
        return 1;
    });
    // After a failure the operations and the private text are still there, so the commit can be
    // tried again.
    if (!r)
        return 0;
    // The batch now holds what was stored, including changes by other writers, and can collect
    // further operations.
    pBatch->strText.swap(strStored);
    pBatch->ops.clear();
    return 1;
}

void IniBatchRelease(IniBatch *pBatch) { delete pBatch; }

// ---- merges ----

namespace {

// Walks the key lines of a changes text: "[section]", then lines "key=value" up
// to the next "[", calling fnSet(section, key, value) for each. A line without "="
// ends the walk. With a header format the walk is printed on standard output.
template <class F>
void MergeWalk(const IniSettings *pSet, const char *p, size_t n, int nEnds, const char *pszHeaderFmt,
               F &&fnSet)
{
    size_t i = 0;
    for (;;) {
        // Anything ahead of the first "[" is passed over, key lines included.
        const char *lb = static_cast<const char *>(memchr(p + i, '[', n - i));
        if (!lb)
            return;
        // A header that is not "[name]" alone on its line ends the walk.
        size_t nName, nNameLen, nTail;
        if (!HeaderAt(p, n, size_t(lb - p), &nName, &nNameLen, &nTail))
            return;
        std::string strSection(p + nName, nNameLen);
        if (pszHeaderFmt)
            trace_print(pszHeaderFmt, strSection.c_str());
        i = nTail;
        bool bStop = false;
        while (!bStop) {
            while (i < n && SkippableAt(p, n, i))
                i++;
            // A "[" leaves the inner loop without bStop, and the outer loop takes it as the next
            // header.
            if (i >= n || p[i] == '[')
                break;
            size_t le = i;
            while (le < n && p[le] != '\n')
                le++;
            bool bHasEnd = le < n;
            size_t ve = le;
            bool bCr = ve > i && p[ve - 1] == '\r';
            if (bHasEnd) {
                // The line's own ending must be among those in nEnds. If only INI_END_CRLF is set,
                // "k=v\n" ends the walk there, and the entries handed over before it remain.
                if (!(nEnds & (bCr ? INI_END_CRLF : INI_END_LF))) {
                    bStop = true;
                    break;
                }
            } else if (!pSet->bApplyLastLine) {
                bStop = true;
                break;
            }
            if (bCr)
                ve--;
            const char *eq = static_cast<const char *>(memchr(p + i, '=', ve - i));
            // ";note" has no "=" and ends the walk, while ";x=1" is passed on with the key ";x",
            // which IniEntryIsSafe refuses before the walk continues.
            if (!eq) {
                bStop = true;
                break;
            }
            std::string strKey(p + i, size_t(eq - (p + i)));
            // The value runs from behind the first "=" to before the line end, so it may be empty
            // and may contain more "=" signs.
            std::string strValue(eq + 1, size_t(p + ve - (eq + 1)));
            // Refused entries (line ends, "=" in keys, ...) are passed over.
            fnSet(strSection.c_str(), strKey.c_str(), strValue.c_str());
            if (pszHeaderFmt) // SECURITY: passwords and keys never reach the log
                trace_print("%s=%s\r\n", strKey.c_str(), IsSecretKey(strKey.c_str()) ? "***" : strValue.c_str());
            if (!bHasEnd)
                bStop = true;
            else
                i = le + 1;
        }
        if (pszHeaderFmt)
            trace_print("\r\n");
        if (bStop || i >= n)
            return;
    }
}

} // namespace

int IniMergeFile(const IniSettings *pSet, const char *dest_file, const char *src_file)
{
    INI_ASSERT(dest_file != nullptr && *dest_file, "dest_file != ((void *)0) && strlen(dest_file)");
    INI_ASSERT(src_file != nullptr && *src_file, "src_file != ((void *)0) && strlen(src_file)");
    std::string strSrc;
    bool bCut;
    int r = LoadHostFile(pSet, DevPath(src_file), strSrc, &bCut);
    // Running out of memory while loading the source is the one case reported as -1; the other
    // failures give 0.
    if (r == kLoadNoMem)
        return -1;
    if (r != kLoadOk)
        return 0;
    IniBatch *pBatch = IniBatchOpen(pSet, dest_file);
    if (!pBatch)
        return 0;
    // Entries only collect in the batch, so the destination is stored at most once. If none is
    // accepted, the commit still reports success.
    MergeWalk(pSet, strSrc.data(), strSrc.size(), pSet->nMergeEnds, "[%s]\r\n",
              [&](const char *s, const char *k, const char *v) { IniBatchSet(pBatch, s, k, v); });
    int nResult = IniBatchCommit(pBatch);
    IniBatchRelease(pBatch);
    return nResult;
}

int IniUpdateFile(const IniSettings *pSet, const char *ini_file, const char *content)
{
    INI_CHECK_FILE(ini_file);
    INI_ASSERT(content != nullptr, "content != ((void *)0)");
    IniBatch *pBatch = IniBatchOpen(pSet, ini_file);
    if (!pBatch)
        return 0;
    MergeWalk(pSet, content, strlen(content), pSet->nUpdateEnds, pSet->pszUpdateHeader,
              [&](const char *s, const char *k, const char *v) { IniBatchSet(pBatch, s, k, v); });
    int nResult = IniBatchCommit(pBatch);
    IniBatchRelease(pBatch);
    return nResult;
}

int IniTextMerge(const IniSettings *pSet, std::string &strDest, const char *pSrc, size_t nSrc,
                 int bUpdate)
{
    int nApplied = 0;
    // A null header format keeps this merge silent. The count covers accepted entries, including
    // those that set a key to the value it already had.
    MergeWalk(pSet, pSrc, nSrc, bUpdate ? pSet->nUpdateEnds : pSet->nMergeEnds, nullptr,
              [&](const char *s, const char *k, const char *v) { nApplied += IniTextSet(strDest, s, k, v); });
    return nApplied;
}

// ---- libmoru's profile functions ----

int read_profile_string(const char *section, const char *key, char *value, int size,
                        const char *default_value, const char *file)
{
    // This function and its siblings only bind g_IniMoru; the contract checks and results are
    // those of the Ini functions they call.
    return IniReadString(&g_IniMoru, section, key, value, size, default_value, file);
}

int read_profile_int(const char *section, const char *key, int default_value, const char *file)
{
    return IniReadInt(&g_IniMoru, section, key, default_value, file);
}

int write_profile_string(const char *section, const char *key, const char *value, const char *file)
{
    return IniWriteString(&g_IniMoru, section, key, value, file);
}

int write_profile_int(const char *section, const char *key, int value, const char *file)
{
    return IniWriteInt(&g_IniMoru, section, key, value, file);
}

int check_profile_key(const char *section, const char *key, const char *file)
{
    return IniCheckKey(&g_IniMoru, section, key, file);
}

int remove_profile_key(const char *section, const char *key, const char *file)
{
    return IniRemoveKey(&g_IniMoru, section, key, file);
}

int remove_profile_section(const char *section, const char *file)
{
    return IniRemoveSection(&g_IniMoru, section, file);
}

ProfileHandle *ProfileInit(const char *file) { return IniProfileInit(&g_IniMoru, file); }

namespace {
bool HandleFind(const char *section, const char *key, const ProfileHandle *pHandle, KeySpan *pk)
{
    INI_CHECK_SECTION(section);
    INI_ASSERT(pHandle != nullptr && key != nullptr && *key, "pHandle !=((void *)0) &&strlen(key)");
    // The lookup needs no file access and no lock, since the handle's text is not changed by any
    // lookup.
    return pHandle->pszText &&
           FindKey(pHandle->pszText, size_t(pHandle->nLength), section, key, false, pk);
}
} // namespace

int ProfileGetStr(const char *section, const char *key, char *value, int size,
                  const char *default_value, const ProfileHandle *pHandle)
{
    INI_CHECK_OUT(value, size);
    KeySpan k;
    if (HandleFind(section, key, pHandle, &k))
        return CopyOut(true, pHandle->pszText + k.nValue, k.nValueEnd - k.nValue, value, size, nullptr);
    return CopyOut(false, nullptr, 0, value, size, default_value);
}

int ProfileGetVal(const char *section, const char *key, int *pnValue, int default_value,
                  const ProfileHandle *pHandle)
{
    // The output is written in both cases, and the result tells whether it came from the text (1)
    // or is the default (0).
    INI_ASSERT(pnValue != nullptr, "value != ((void *)0)");
    KeySpan k;
    if (HandleFind(section, key, pHandle, &k)) {
        *pnValue = ToInt(pHandle->pszText + k.nValue, k.nValueEnd - k.nValue);
        return 1;
    }
    *pnValue = default_value;
    return 0;
}

int ProfileGetInt(const char *section, const char *key, int default_value, const ProfileHandle *pHandle)
{
    int nValue;
    // The result of the lookup is dropped, so a stored number equal to the default cannot be told
    // from a missing key.
    ProfileGetVal(section, key, &nValue, default_value, pHandle);
    return nValue;
}

int ProfileIsSectionExisted(const char *section, const ProfileHandle *pHandle)
{
    INI_CHECK_SECTION(section);
    INI_ASSERT(pHandle != nullptr, "pHandle != ((void *)0)");
    return pHandle->pszText && HasSection(pHandle->pszText, size_t(pHandle->nLength), section) ? 1 : 0;
}

void ProfileUninit(ProfileHandle *pHandle)
{
    if (!pHandle)
        return;
    // The text goes first, because its pointer is stored in the handle.
    free(pHandle->pszText);
    free(pHandle);
}

int MergeIniFile(const char *dest_file, const char *src_file)
{
    return IniMergeFile(&g_IniMoru, dest_file, src_file);
}

int Update2IniFile(const char *ini_file, const char *content)
{
    return IniUpdateFile(&g_IniMoru, ini_file, content);
}

// A CR alone counts as a newline here, unlike in EolAt, so this test does not fit the section and
// key lookups above.
int isnewline(char c) { return c == '\r' || c == '\n'; }
int isend(char c) { return c == '\0'; }
int isleftbarce(char c) { return c == '['; }
int isrightbrace(char c) { return c == ']'; }
