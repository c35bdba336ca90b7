/*
 * Implements strings as a single word that points to a reference-counted buffer, or is null for
 * empty text. Sharing only adds a reference; an edit writes in place when the buffer has one
 * holder and otherwise builds a new buffer. New buffers are filled completely before Take swaps
 * them in and drops the old one, so arguments may point into the string being changed. Searches
 * turn a pointer into an index with StartIndex, scan in either direction and turn the hit back
 * into a pointer. The counts are atomic, but the word itself has no lock.
 */
#include "base/faststring.h"

#include "base/invariant.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

// Header of a buffer; the text follows it directly and is kept NUL-terminated at nLen. While nRef
// is above 1 the text must not be written, since other strings show the same bytes.
struct StrBuf {
    std::atomic<uint32_t> nRef;
    size_t nLen;   // bytes of text
    size_t nTotal; // size of the text area (always > nLen: room for the NUL)
};

namespace {

const size_t STR_SLACK = 4; // a buffer made for n bytes has n + 4 of text area

inline char *Text(StrBuf *b) { return reinterpret_cast<char *>(b + 1); }

#define CHECK_STR(p) RIVO_CHECK(p, "p || !\"invalid string\"")
#define CHECK_SEARCH(f) RIVO_CHECK((f) >= 0 && (f) <= 3, "nFlags<=3 || !\"invalid search flags\"")
#define CHECK_EDIT(f) RIVO_CHECK((f) >= 0 && (f) <= 7, "nFlags<=7 || !\"invalid edit flags\"")

// Buffer for nLen bytes with one reference, empty text; null out of memory.
StrBuf *BufAlloc(size_t nLen)
{
    // Keeps the sum of header, length and slack below from wrapping to a small allocation.
    if (nLen > SIZE_MAX / 2)
        return nullptr;
    StrBuf *b = static_cast<StrBuf *>(malloc(sizeof(StrBuf) + nLen + STR_SLACK));
    if (!b)
        return nullptr;
    new (&b->nRef) std::atomic<uint32_t>(1);
    b->nLen = 0;
    b->nTotal = nLen + STR_SLACK;
    Text(b)[0] = '\0';
    return b;
}

void BufAddRef(StrBuf *b)
{
    // Relaxed is enough because the caller already holds a reference, so the buffer cannot go away
    // meanwhile.
    uint32_t nPrev = b->nRef.fetch_add(1, std::memory_order_relaxed);
    RIVO_CHECK(nPrev >= 1 && nPrev < UINT32_MAX, "reference to a freed string");
}

// Frees at the last reference; the references left.
uint32_t BufRelease(StrBuf *b)
{
    if (!b)
        return 0;
    // Acquire-release makes the other holders' accesses complete before the last one frees the
    // buffer.
    uint32_t nPrev = b->nRef.fetch_sub(1, std::memory_order_acq_rel);
    RIVO_CHECK(nPrev >= 1, "string released too often");
    if (nPrev == 1)
        free(b);
    return nPrev - 1;
}

// The acquire pairs with the release in BufRelease: once 1 is seen, former holders have finished
// reading and the text may be changed in place.
inline bool Private(const StrBuf *b) { return b->nRef.load(std::memory_order_acquire) == 1; }

// A buffer holding exactly these bytes; null out of memory.
StrBuf *BufMake(const char *pText, size_t nLen, size_t nRoom)
{
    // nRoom above nLen reserves space for growth; 0 means just the text plus the slack.
    StrBuf *b = BufAlloc(nRoom > nLen ? nRoom : nLen);
    if (!b)
        return nullptr;
    if (nLen)
        memcpy(Text(b), pText, nLen);
    Text(b)[nLen] = '\0';
    b->nLen = nLen;
    return b;
}

// Puts b into the word, releasing what it held.
inline void Take(FastString *p, StrBuf *b)
{
    // The word takes over the caller's reference to b, so no count is added here. b may be null,
    // which leaves the string empty.
    StrBuf *old = *p;
    *p = b;
    BufRelease(old);
}

// Folds ASCII letters only, whatever the locale; bytes from 128 up stay as they are.
inline unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }
inline unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c; }

inline bool SameChar(unsigned char a, unsigned char b, bool bNoCase)
{
    return a == b || (bNoCase && Lower(a) == Lower(b));
}

bool SameBytes(const char *a, const char *b, size_t n, bool bNoCase)
{
    if (!bNoCase)
        return memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (Lower((unsigned char)a[i]) != Lower((unsigned char)b[i]))
            return false;
    return true;
}

// Cannot be a real index, as BufAlloc refuses lengths above SIZE_MAX / 2.
const size_t NPOS = SIZE_MAX;

size_t FindChar(const char *t, size_t n, size_t iStart, unsigned char ch, int nFlags)
{
    bool bNoCase = nFlags & STR_NOCASE;
    if (nFlags & STR_BACKWARD) {
        // Visits iStart down to 0 without the unsigned index wrapping; iStart must be below n,
        // which StartIndex ensures for backward searches.
        for (size_t i = iStart + 1; i-- > 0;)
            if (SameChar((unsigned char)t[i], ch, bNoCase))
                return i;
    } else {
        for (size_t i = iStart; i < n; ++i)
            if (SameChar((unsigned char)t[i], ch, bNoCase))
                return i;
    }
    return NPOS;
}

// iStart: first position tried (forward), or last position tried (backward).
size_t FindText(const char *t, size_t n, size_t iStart, const char *s, size_t m, int nFlags)
{
    // Also keeps n - m below from wrapping.
    if (m == 0 || m > n)
        return NPOS;
    bool bNoCase = nFlags & STR_NOCASE;
    if (nFlags & STR_BACKWARD) {
        // Clamped to the last position where s still fits: with n = 10 and m = 3, a start of 9
        // becomes 7.
        size_t i = iStart < n - m ? iStart : n - m;
        for (;;) {
            if (SameBytes(t + i, s, m, bNoCase))
                return i;
            // Tested before the decrement, which would wrap at 0.
            if (i == 0)
                return NPOS;
            --i;
        }
    }
    for (size_t i = iStart; i + m <= n; ++i)
        if (SameBytes(t + i, s, m, bNoCase))
            return i;
    return NPOS;
}

// Start index of a search from pFrom (null: from the start or end); false when
// pFrom lies outside the text or there is nothing to search.
bool StartIndex(const char *t, size_t n, const char *pFrom, int nFlags, size_t *pi)
{
    bool bBack = nFlags & STR_BACKWARD;
    if (!pFrom) {
        if (bBack && n == 0)
            return false;
        *pi = bBack ? n - 1 : 0;
        return true;
    }
    // Compared as integers because pFrom may point outside this buffer, where ordering pointers
    // has no defined result.
    uintptr_t f = (uintptr_t)pFrom, b = (uintptr_t)t;
    if (f < b || f > b + n)
        return false;
    size_t i = (size_t)(f - b);
    // The end of the text is a valid pFrom; going backward, the first byte to try is the one
    // before it. Going forward from there finds nothing.
    if (bBack && i == n) {
        if (n == 0)
            return false;
        i = n - 1;
    }
    *pi = i;
    return true;
}

int CompareBytes(const char *a, size_t na, const char *b, size_t nb, bool bNoCase)
{
    // The common part decides first, as unsigned bytes; if it is equal the shorter text sorts
    // first, so "ab" against "abc" gives 0 - 1 = -1.
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        // Folding to lower case affects order too: '_' (95) sorts before 'A' taken as 97, but
        // after a plain 'A' (65).
        if (bNoCase) {
            x = Lower(x);
            y = Lower(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
    }
    return (na > nb) - (na < nb);
}

int CmpText(const FastString *p, const char *pszText, size_t nLen, bool bNoCase)
{
    // Answers 1 for equal and 0 for different, not an order. The whole string must match, not just
    // a prefix.
    CHECK_STR(p);
    if (!pszText)
        pszText = "";
    // nLen 0 takes pszText up to its NUL. Otherwise exactly nLen bytes count, so "GET /" with nLen
    // 3 equals the string "GET", and a text that ends sooner never matches.
    size_t m = nLen ? strnlen(pszText, nLen) : strlen(pszText);
    if (nLen && m != nLen)
        return 0;
    return StrLen(p) == m && SameBytes(StrText(p), pszText, m, bNoCase);
}

int ChangeCase(FastString *p, bool bUpper)
{
    CHECK_STR(p);
    StrBuf *b = *p;
    if (!b)
        return 1;
    size_t n = b->nLen, i;
    const char *t = Text(b);
    // Looks for the first byte that would change, so text already in the wanted case is neither
    // copied nor written.
    for (i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)t[i];
        if ((bUpper ? Upper(c) : Lower(c)) != c)
            break;
    }
    if (i == n)
        return 1;
    if (!CopyOnWrite(p))
        return 0;
    // Fetched again because CopyOnWrite may have moved the text; the index i still fits, as the
    // copy holds the same bytes.
    char *w = Text(*p);
    for (; i < n; ++i)
        w[i] = (char)(bUpper ? Upper((unsigned char)w[i]) : Lower((unsigned char)w[i]));
    return 1;
}

} // namespace

int StrCreate(FastString *p, const char *pszText, size_t nLen)
{
    // Whatever the word held is overwritten without a release, so it must not own a buffer yet.
    // nLen 0 means up to the NUL; any other length is copied as given, and that many bytes must be
    // readable.
    CHECK_STR(p);
    if (!pszText)
        pszText = "", nLen = 0;
    else if (nLen == 0)
        nLen = strlen(pszText);
    *p = BufMake(pszText, nLen, 0);
    return *p != nullptr;
}

int StrAssign(FastString *p, const char *pszText)
{
    CHECK_STR(p);
    if (!pszText)
        pszText = "";
    // Made before the old one goes: pszText may lie inside it.
    StrBuf *b = BufMake(pszText, strlen(pszText), 0);
    if (!b)
        return 0;
    Take(p, b);
    return 1;
}

void StrShare(FastString *result, const FastString *src)
{
    CHECK_STR(result);
    CHECK_STR(src);
    StrBuf *b = *src;
    // The reference is added before Take drops the old one, so sharing a string with itself goes
    // from 1 to 2 and back to 1.
    if (b)
        BufAddRef(b);
    Take(result, b);
}

void StrDestroy(FastString *p)
{
    CHECK_STR(p);
    // Leaves the word null, which is the empty string, so it can be used or destroyed again.
    Take(p, nullptr);
}

const char *StrText(const FastString *p)
{
    CHECK_STR(p);
    // The pointer lasts only until the string is changed or destroyed; an empty word yields a
    // constant "".
    return *p ? Text(*p) : "";
}

size_t StrLen(const FastString *p)
{
    CHECK_STR(p);
    return *p ? (*p)->nLen : 0;
}

const char *StrChar(const FastString *p, int ch, int nFlags) { return StrCharNext(p, ch, nullptr, nFlags); }

const char *StrCharNext(const FastString *p, int ch, const char *pFrom, int nFlags)
{
    CHECK_STR(p);
    CHECK_SEARCH(nFlags);
    const char *t = StrText(p);
    size_t n = StrLen(p), i;
    // The byte at pFrom is itself tried, so to go on after a hit the caller must step past it in
    // the search direction.
    if (!StartIndex(t, n, pFrom, nFlags, &i))
        return nullptr;
    size_t r = FindChar(t, n, i, (unsigned char)ch, nFlags);
    return r == NPOS ? nullptr : t + r;
}

const char *StrStr(const FastString *p, const char *pszText, int nFlags)
{
    return StrStrNext(p, pszText, nullptr, nFlags);
}

const char *StrStrNext(const FastString *p, const char *pszText, const char *pFrom, int nFlags)
{
    CHECK_STR(p);
    CHECK_SEARCH(nFlags);
    // An empty search text is never found, not even in an empty string.
    if (!pszText || !*pszText)
        return nullptr;
    const char *t = StrText(p);
    size_t n = StrLen(p), m = strlen(pszText), i;
    if (!StartIndex(t, n, pFrom, nFlags, &i))
        return nullptr;
    size_t r = FindText(t, n, i, pszText, m, nFlags);
    return r == NPOS ? nullptr : t + r;
}

int StrEqual(const FastString *a, const FastString *b)
{
    CHECK_STR(a);
    CHECK_STR(b);
    return StrLen(a) == StrLen(b) && SameBytes(StrText(a), StrText(b), StrLen(a), false);
}

int StrEqualCaseless(const FastString *a, const FastString *b)
{
    CHECK_STR(a);
    CHECK_STR(b);
    return StrLen(a) == StrLen(b) && SameBytes(StrText(a), StrText(b), StrLen(a), true);
}

int StrCmp(const FastString *p, const char *pszText, size_t nLen) { return CmpText(p, pszText, nLen, false); }

int StrCmpCaseless(const FastString *p, const char *pszText, size_t nLen)
{
    return CmpText(p, pszText, nLen, true);
}

int StrCompare(const FastString *a, const FastString *b)
{
    CHECK_STR(a);
    CHECK_STR(b);
    // Lengths come from the buffers, so NUL bytes inside the text take part in the order.
    return CompareBytes(StrText(a), StrLen(a), StrText(b), StrLen(b), false);
}

int StrCompareCaseless(const FastString *a, const FastString *b)
{
    CHECK_STR(a);
    CHECK_STR(b);
    return CompareBytes(StrText(a), StrLen(a), StrText(b), StrLen(b), true);
}

int CopyOnWrite(FastString *p)
{
    CHECK_STR(p);
    StrBuf *b = *p;
    // An empty word counts as success and stays null, so callers must know there is text before
    // they write. On failure the string keeps its shared buffer.
    if (!b || Private(b))
        return 1;
    StrBuf *c = BufMake(Text(b), b->nLen, 0);
    if (!c)
        return 0;
    Take(p, c);
    return 1;
}

int StrReplaceChar(FastString *p, int ch, int by, int nFlags)
{
    CHECK_STR(p);
    CHECK_EDIT(nFlags);
    int nSearch = nFlags & 3;
    size_t n = StrLen(p), i;
    if (!StartIndex(StrText(p), n, nullptr, nSearch, &i))
        return 0;
    // Searching before copying spares a shared buffer when there is nothing to replace. The hit is
    // kept as an index, which stays valid across the copy.
    size_t r = FindChar(StrText(p), n, i, (unsigned char)ch, nSearch);
    if (r == NPOS)
        return 0;
    if (!CopyOnWrite(p))
        return -1;
    char *w = Text(*p);
    if (!(nFlags & STR_EVERY)) {
        w[r] = (char)by;
        return 1;
    }
    int nCount = 0;
    // The direction makes no difference when every match is replaced, so the scan runs from the
    // start.
    for (i = 0; i < n; ++i) {
        if (SameChar((unsigned char)w[i], (unsigned char)ch, nSearch & STR_NOCASE)) {
            w[i] = (char)by;
            ++nCount;
        }
    }
    return nCount;
}

int StrReplaceStr(FastString *p, const char *pszText, const char *pszBy, int nFlags)
{
    // Collects the match positions first, so the new length is known before one buffer is
    // allocated and filled. Returns the number replaced, or -1 with the string unchanged when
    // memory runs out. Direction can matter: in "aaa", "aa" is found at 0 going forward but at 1
    // going backward.
    CHECK_STR(p);
    CHECK_EDIT(nFlags);
    if (!pszText || !*pszText)
        return 0;
    if (!pszBy)
        pszBy = "";
    int nSearch = nFlags & 3;
    const char *t = StrText(p);
    size_t n = StrLen(p), m = strlen(pszText), k = strlen(pszBy);
    if (m > n)
        return 0;
    // Occurrences do not overlap; they are found in the search direction.
    size_t nMax = (nFlags & STR_EVERY) ? n / m : 1;
    size_t *aPos = static_cast<size_t *>(malloc(nMax * sizeof(size_t)));
    if (!aPos)
        return -1;
    size_t nCount = 0;
    bool bBack = nSearch & STR_BACKWARD;
    size_t i = bBack ? n - m : 0;
    while (nCount < nMax) {
        size_t r = FindText(t, n, i, pszText, m, nSearch);
        if (r == NPOS)
            break;
        aPos[nCount++] = r;
        if (bBack) {
            // Fewer than m bytes are left of this match, so no other fits there, and r - m would
            // wrap.
            if (r < m)
                break;
            i = r - m;
        } else {
            i = r + m;
        }
    }
    if (nCount == 0) {
        free(aPos);
        return 0;
    }
    // Matches do not overlap, so nCount * m is at most n. Two matches of 3 bytes replaced by 5 in
    // a text of 10 give 10 - 6 + 10 = 14.
    size_t nNew = n - nCount * m + nCount * k;
    StrBuf *b = BufAlloc(nNew);
    if (!b) {
        free(aPos);
        return -1;
    }
    char *w = Text(b);
    size_t nFrom = 0;
    for (size_t j = 0; j < nCount; ++j) {
        // A backward search stored the positions in descending order; they are read from the end
        // so that the text is built left to right.
        size_t pos = aPos[bBack ? nCount - 1 - j : j];
        memcpy(w, t + nFrom, pos - nFrom);
        w += pos - nFrom;
        memcpy(w, pszBy, k);
        w += k;
        nFrom = pos + m;
    }
    memcpy(w, t + nFrom, n - nFrom);
    w += n - nFrom;
    *w = '\0';
    b->nLen = nNew;
    free(aPos);
    Take(p, b);
    return (int)nCount;
}

int StrTrim(FastString *p, const char *pszCharset, int nFlags)
{
    CHECK_STR(p);
    if (!pszCharset || !*pszCharset || !*p)
        return 1;
    const char *t = StrText(p);
    size_t n = StrLen(p), nHead = 0, nEnd = n;
    // The test for a zero byte is needed because strchr also finds the set's own terminator;
    // without it a NUL inside the text would be trimmed.
    if (nFlags & StrTrimLeft)
        while (nHead < n && t[nHead] && strchr(pszCharset, t[nHead]))
            ++nHead;
    if (nFlags & StrTrimRight)
        while (nEnd > nHead && t[nEnd - 1] && strchr(pszCharset, t[nEnd - 1]))
            --nEnd;
    if (nHead == 0 && nEnd == n)
        return 1;
    if (Private(*p)) {
        char *w = Text(*p);
        // Source and target overlap, hence memmove. The buffer keeps its size, so the trimmed
        // bytes become room for StrCat.
        memmove(w, w + nHead, nEnd - nHead);
        w[nEnd - nHead] = '\0';
        (*p)->nLen = nEnd - nHead;
        return 1;
    }
    StrBuf *b = BufMake(t + nHead, nEnd - nHead, 0);
    if (!b)
        return 0;
    Take(p, b);
    return 1;
}

int StrCat(FastString *p, const char *pszText, size_t nLen)
{
    CHECK_STR(p);
    if (!pszText)
        return 1;
    size_t nAdd = nLen ? nLen : strlen(pszText);
    if (nAdd == 0)
        return 1;
    StrBuf *b = *p;
    size_t n = b ? b->nLen : 0;
    // The bound leaves space for the extra half added below without overflow.
    if (nAdd > SIZE_MAX / 4 - n)
        return 0;
    // Strictly greater, to keep a byte for the NUL. Text created with 10 bytes has an area of 14:
    // appending 3 fits, while appending 4 makes a new buffer with room for 14 + 7 = 21.
    if (b && Private(b) && b->nTotal > n + nAdd) {
        // pszText may lie inside the text; it ends before the place written.
        memmove(Text(b) + n, pszText, nAdd);
        b->nLen = n + nAdd;
        Text(b)[b->nLen] = '\0';
        return 1;
    }
    // Room to grow by half again, so that repeated appends stay linear.
    size_t nNeed = n + nAdd;
    StrBuf *c = BufAlloc(nNeed + nNeed / 2);
    if (!c)
        return 0;
    if (n)
        memcpy(Text(c), Text(b), n);
    memcpy(Text(c) + n, pszText, nAdd);
    c->nLen = nNeed;
    Text(c)[nNeed] = '\0';
    Take(p, c);
    return 1;
}

int StrSub(const FastString *p, FastString *result, size_t nFrom, size_t nLen)
{
    CHECK_STR(p);
    CHECK_STR(result);
    size_t n = StrLen(p);
    // Written as a subtraction because nFrom + nLen could wrap. A range past the end is refused,
    // not shortened; nFrom equal to the length is allowed with nLen 0, which here really means no
    // bytes.
    if (nFrom > n || nLen > n - nFrom)
        return 0;
    StrBuf *b = BufMake(StrText(p) + nFrom, nLen, 0);
    if (!b)
        return 0;
    Take(result, b);
    return 1;
}

int StrUpper(FastString *p) { return ChangeCase(p, true); }

int StrLower(FastString *p) { return ChangeCase(p, false); }

int StrAdd(const FastString *a, const FastString *b, FastString *result)
{
    CHECK_STR(a);
    CHECK_STR(b);
    CHECK_STR(result);
    size_t na = StrLen(a), nb = StrLen(b);
    StrBuf *c = nb <= SIZE_MAX / 4 - na ? BufAlloc(na + nb) : nullptr;
    if (!c) {
        // Unlike StrSub, a failure empties result, so if result is also a or b that operand's text
        // is lost.
        Take(result, nullptr);
        return 0;
    }
    memcpy(Text(c), StrText(a), na);
    memcpy(Text(c) + na, StrText(b), nb);
    c->nLen = na + nb;
    Text(c)[na + nb] = '\0';
    // Both operands have been copied by now, so result may be the same string as a or b.
    Take(result, c);
    return 1;
}
