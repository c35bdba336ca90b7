/*
 * Cuts the input stream of an RTSP connection into units, parses request heads and formats reply
 * heads. RtspNextUnit measures the unit at the front of the buffer; a complete head is what
 * ParseRtspMessage takes, which writes into that text while splitting it and stores the parts in
 * an RtspMessage. RtspBodyLength then reads from the parsed headers how many body bytes belong to
 * the request, and AppendBody collects such bytes. The message owns its strings, header tree and
 * body until RtspMessageReset. Replies are independent of this and share just the session timeout.
 */
#include "server/rtspmsg.h"

#include "net/hexdigit.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

namespace {

// One header pair; the tree's key is the name text, its value this record.
struct RtspHeader {
    FastString strName;
    FastString strValue;
};

// CR and LF count as separators too, so a token scan stops at a line end even when its limit lies
// further on.
int IsSep(int ch)
{
    return ch == ' ' || ch == '\r' || ch == '\n' || ch == '\t' || ch == '\v';
}

int IsBlank(int ch) { return ch == ' ' || ch == '\t'; }

const char *SkipBlank(const char *p, const char *pEnd)
{
    while (p < pEnd && IsBlank(*p))
        ++p;
    return p;
}

int CompareName(uintptr_t a, uintptr_t b)
{
    // The tree's keys are pointers to text; comparing the text makes a lookup with the caller's
    // own string work, whatever its case.
    return strcasecmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

// Release routine of the header tree: frees the pair, the tree frees the node.
int FreeHeaderItem(AvlNode *pNode)
{
    RtspHeader *pItem = reinterpret_cast<RtspHeader *>(pNode->value);
    if (pItem) {
        StrDestroy(&pItem->strName);
        StrDestroy(&pItem->strValue);
        delete pItem;
    }
    return 0;
}

// "\r\n" in [p, pEnd), or null.
char *FindCrlf(char *p, const char *pEnd)
{
    while (p + 1 < pEnd) {
        // The last byte is left out of the search so that q[1] can be read; a CR in that place
        // cannot be a whole line break yet.
        char *q = static_cast<char *>(memchr(p, '\r', (size_t)(pEnd - p - 1)));
        if (!q)
            return nullptr;
        if (q[1] == '\n')
            return q;
        p = q + 1;
    }
    return nullptr;
}

// SECURITY: a head may hold line breaks only as "\r\n" and no NUL byte, so
// that no value a handler passes on can smuggle a line into a reply or a log.
int CleanLineBreaks(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char ch = p[i];
        if (ch == '\0')
            return 0;
        if (ch == '\r' && (i + 1 >= n || p[i + 1] != '\n')) {
            // A CR at the very end may be the start of a "\r\n" not yet received.
            if (i + 1 >= n)
                return 1;
            return 0;
        }
        if (ch == '\n' && (i == 0 || p[i - 1] != '\r'))
            return 0;
    }
    return 1;
}

// Refuses control bytes, blanks, non-ASCII bytes, '/' and ':'. An empty range passes; ParseHead
// rules that out earlier by refusing a text that begins with a separator.
int MethodIsValid(const char *p, const char *pEnd)
{
    if (pEnd - p > RTSP_METHOD_MAX)
        return 0;
    for (; p < pEnd; ++p) {
        unsigned char ch = (unsigned char)*p;
        if (ch <= 0x20 || ch >= 0x7f || ch == '/' || ch == ':')
            return 0;
    }
    return 1;
}

// Stores one pair given by pointer and length, as the name and value are not terminated in the
// input. On success the tree owns the record and *ppItem only borrows it; on failure everything
// made here is released and *ppItem keeps its old value.
int AddHeader(RtspMessage *pMsg, const char *pName, size_t nName, const char *pValue, size_t nValue,
              RtspHeader **ppItem)
{
    RtspHeader *pItem = new (std::nothrow) RtspHeader();
    if (!pItem)
        return 0;
    if (!StrCreate(&pItem->strName, pName, nName) || !StrCreate(&pItem->strValue, pValue, nValue)) {
        StrDestroy(&pItem->strName);
        StrDestroy(&pItem->strValue);
        delete pItem;
        return 0;
    }
    // The key points into the record's own strName, so that name must stay unchanged as long as
    // the node is in the tree. Folded lines touch only strValue.
    if (!AvlSet(&pMsg->headers, reinterpret_cast<uintptr_t>(StrText(&pItem->strName)),
                reinterpret_cast<uintptr_t>(pItem))) {
        StrDestroy(&pItem->strName);
        StrDestroy(&pItem->strValue);
        delete pItem;
        return 0;
    }
    *ppItem = pItem;
    return 1;
}

int g_nSessionTimeout; // seconds told in Session lines; 0: none

// Fixed English names, indexed by tm_wday and tm_mon, keep the date text independent of the
// process locale.
const char *const g_apszDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const g_apszMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends the formatted text at *pnPos; 0 once the buffer is full.
int Put(char *pszOut, size_t nSize, size_t *pnPos, const char *pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
int Put(char *pszOut, size_t nSize, size_t *pnPos, const char *pszFormat, ...)
{
    if (*pnPos >= nSize)
        return 0;
    va_list ap;
    va_start(ap, pszFormat);
    int n = vsnprintf(pszOut + *pnPos, nSize - *pnPos, pszFormat, ap);
    va_end(ap);
    // vsnprintf returns the length it needed without the terminator, so an equal length is already
    // a cut text: with 10 bytes left, 9 characters fit and 10 fail. The position then stays where
    // it was.
    if (n < 0 || (size_t)n >= nSize - *pnPos)
        return 0;
    *pnPos += (size_t)n;
    return 1;
}

} // namespace

// Passes line breaks as well, unlike SkipBlank, so within a single line pEnd has to be that line's
// end.
const char *SkipSpace(const char *p, const char *pEnd)
{
    while (p < pEnd && IsSep(*p))
        ++p;
    return p;
}

const char *SkipToken(const char *p, const char *pEnd)
{
    while (p < pEnd && !IsSep(*p))
        ++p;
    return p;
}

// Overwrites the record without releasing anything, so it is for a record that owns nothing yet; a
// used one goes through RtspMessageReset.
void RtspMessageInit(RtspMessage *pMsg)
{
    memset(pMsg, 0, sizeof *pMsg);
    AvlInit(&pMsg->headers, FreeHeaderItem);
    pMsg->headers.compare = CompareName;
    pMsg->bInit = 1;
}

void RtspMessageReset(RtspMessage *pMsg)
{
    // bInit decides whether there is something to release, so a record must be zeroed or
    // initialised before it first comes here.
    if (!pMsg->bInit) {
        RtspMessageInit(pMsg);
        return;
    }
    StrDestroy(&pMsg->strMethod);
    StrDestroy(&pMsg->strUri);
    StrDestroy(&pMsg->strProtocol);
    StrDestroy(&pMsg->strVersion);
    StrDestroy(&pMsg->strReason);
    AvlClear(&pMsg->headers);
    free(pMsg->pBody);
    RtspMessageInit(pMsg);
}

// Decodes in one pass: "%41" becomes 4 * 16 + 1 = 65, 'A', while "%2541" becomes "%41" and is not
// decoded again. A '%' without two hex digits is copied as it stands, and '+' stays '+'. On
// failure the output is empty.
int UrlUnescape(const char *pszText, char *pszOut, size_t nSize)
{
    if (!pszOut || nSize == 0)
        return 0;
    size_t n = 0;
    for (const char *p = pszText; *p; ++p) {
        int ch = (unsigned char)*p;
        if (ch == '%') {
            int hi = HexDigitValue(p[1]);
            // The second digit is read only after a valid first one, so a '%' at the end of the
            // text never leads past the terminator.
            int lo = hi >= 0 ? HexDigitValue(p[2]) : -1;
            if (hi >= 0 && lo >= 0) {
                ch = hi * 16 + lo;
                p += 2;
                // SECURITY: a decoded NUL would cut the name short behind every
                // check; CR and LF would break reply and log lines.
                if (ch == 0 || ch == '\r' || ch == '\n') {
                    pszOut[0] = '\0';
                    return 0;
                }
            }
        }
        if (n + 1 >= nSize) {
            pszOut[0] = '\0';
            return 0;
        }
        pszOut[n++] = (char)ch;
    }
    pszOut[n] = '\0';
    return 1;
}

// The URI is unescaped before the message is touched, so a refused URI changes nothing. If a later
// assignment fails, some of the four strings may already be new.
int SetRequestLine(RtspMessage *pMsg, const char *pszMethod, const char *pszUri,
                   const char *pszProtocol, const char *pszVersion)
{
    char szUri[RTSP_URI_MAX + 1];
    if (!UrlUnescape(pszUri, szUri, sizeof szUri))
        return 0;
    if (!pMsg->bInit)
        RtspMessageInit(pMsg);
    if (!StrAssign(&pMsg->strMethod, pszMethod) || !StrAssign(&pMsg->strUri, szUri) ||
        !StrAssign(&pMsg->strProtocol, pszProtocol) || !StrAssign(&pMsg->strVersion, pszVersion))
        return 0;
    return 1;
}

namespace {

// Characters of the URI after unescaping as UrlUnescape does it, or -1 when
// it would not unescape (a NUL, CR or LF byte).
long UnescapedLength(const char *p)
{
    long n = 0;
    // An escape counts as one character, so "a%20b" has length 3.
    for (; *p; ++p, ++n) {
        if (*p == '%' && HexDigitValue(p[1]) >= 0 && HexDigitValue(p[2]) >= 0) {
            int ch = HexDigitValue(p[1]) * 16 + HexDigitValue(p[2]);
            if (ch == 0 || ch == '\r' || ch == '\n')
                return -1;
            p += 2;
        }
    }
    return n;
}

// The CSeq of a head that could not be parsed, from its raw lines (NUL bytes
// the parser wrote may be in there). 1 found.
int FindRawCSeq(const char *p, size_t n, uint32_t *puCSeq)
{
    static const char s_szName[] = "cseq";
    // The name must follow a '\n', so the request line itself is never matched. The bound keeps
    // the four letters and the byte after them inside the text.
    for (size_t i = 0; i + 6 < n; ++i) {
        if (p[i] != '\n' || strncasecmp(p + i + 1, s_szName, 4) != 0)
            continue;
        size_t j = i + 5;
        while (j < n && (p[j] == ' ' || p[j] == '\t'))
            ++j;
        // Skips longer names that merely begin with these letters, such as "CSeq-X".
        if (j >= n || p[j] != ':')
            continue;
        ++j;
        while (j < n && (p[j] == ' ' || p[j] == '\t'))
            ++j;
        uint64_t u = 0;
        size_t nDigits = 0;
        // Ten digits are enough for UINT32_MAX and cannot overflow the 64-bit sum; 4294967296 is
        // read and then refused.
        while (j < n && p[j] >= '0' && p[j] <= '9' && nDigits < 10) {
            u = u * 10 + (uint64_t)(p[j++] - '0');
            ++nDigits;
        }
        if (nDigits == 0 || u > UINT32_MAX)
            return 0;
        *puCSeq = (uint32_t)u;
        return 1;
    }
    return 0;
}

int ParseHead(RtspMessage *pMsg, char *pszText, size_t nLen);

} // namespace

// Returns 1 for a finished head, 0 when the text ends inside a header line and -1 when it is
// malformed. On -1 it also fills in the status and, if one can be found, the CSeq, so that the
// error can be answered under the right number.
int ParseRtspMessage(RtspMessage *pMsg, char *pszText, size_t nLen)
{
    if (!pMsg->bInit)
        RtspMessageInit(pMsg);
    pMsg->nError = 0;
    int nResult = ParseHead(pMsg, pszText, nLen);
    if (nResult < 0) {
        // ParseHead sets a code only for a special case (414); other failures become 400.
        if (!pMsg->nError)
            pMsg->nError = 400;
        uint32_t uCSeq = 0;
        // The tree has the CSeq if its line was parsed before the failure; otherwise the raw text
        // is searched. That still works for the line right after the request line, because only
        // the '\r' there was overwritten and the '\n' remains.
        pMsg->bErrorCSeq = (uint8_t)(GetHeaderNumber(pMsg, "CSeq", UINT32_MAX, &uCSeq) ||
                                     FindRawCSeq(pszText, nLen, &uCSeq));
        pMsg->uErrorCSeq = uCSeq;
    }
    return nResult;
}

namespace {

int ParseHead(RtspMessage *pMsg, char *pszText, size_t nLen)
{
    char *pEnd = pszText + nLen;
    // A leading separator is refused, which also guarantees a method of at least one character.
    if (nLen == 0 || IsSep(pszText[0]) || !CleanLineBreaks(pszText, nLen))
        return -1;
    char *pEol = FindCrlf(pszText, pEnd);
    if (!pEol)
        return -1;

    // Request line: METHOD SP URI SP PROTOCOL/VERSION
    char *pMethod = pszText;
    char *pMethodEnd = const_cast<char *>(SkipToken(pMethod, pEol));
    char *pUri = const_cast<char *>(SkipBlank(pMethodEnd, pEol));
    char *pUriEnd = const_cast<char *>(SkipToken(pUri, pEol));
    char *pProto = const_cast<char *>(SkipBlank(pUriEnd, pEol));
    if (pUri == pUriEnd || pProto == pEol)
        return -1;
    char *pSlash = static_cast<char *>(memchr(pProto, '/', (size_t)(pEol - pProto)));
    // The name before the slash must be non-empty and free of separators, and something must
    // follow it: "RTSP/1.0" gives protocol "RTSP" and version "1.0".
    if (!pSlash || pSlash == pProto || SkipToken(pProto, pSlash) != pSlash || pSlash + 1 == pEol)
        return -1;
    // A status line ("RTSP/1.0 200 OK") has a '/' in its first token.
    if (!MethodIsValid(pMethod, pMethodEnd))
        return -1;
    *pMethodEnd = '\0';
    *pUriEnd = '\0';
    *pSlash = '\0';
    *pEol = '\0';
    // Measured after unescaping, since that is what SetRequestLine's fixed buffer must hold, and
    // before it, since its plain failure could not be told apart as 414. A URI with a forbidden
    // escape yields -1, passes here and is refused by SetRequestLine, which leaves 400.
    if (UnescapedLength(pUri) > RTSP_URI_MAX) {
        pMsg->nError = 414;
        return -1;
    }
    if (!SetRequestLine(pMsg, pMethod, pUri, pProto, pSlash + 1))
        return -1;

    // The header a folded line would extend; while it is null, a fold directly after the request
    // line is an error.
    RtspHeader *pLast = nullptr;
    char *p = pEol + 2;
    while (p < pEnd) {
        char *pLineEnd = FindCrlf(p, pEnd);
        // An unfinished line: the headers before it stay in the message and nHeadLen points to its
        // start.
        if (!pLineEnd) {
            pMsg->nHeadLen = (uint16_t)(p - pszText);
            return 0;
        }
        // The empty line ends the head and is counted in nHeadLen; anything behind it is not
        // looked at.
        if (pLineEnd == p) {
            pMsg->nHeadLen = (uint16_t)(pLineEnd + 2 - pszText);
            pMsg->bComplete = 1;
            return 1;
        }
        if (IsBlank(*p)) {
            // Folded line: continues the previous header's value.
            if (!pLast)
                return -1;
            // The fold's leading blanks shrink to one space, so "a" continued by "   b" becomes "a
            // b". A line of blanks alone adds nothing.
            const char *pMore = SkipBlank(p, pLineEnd);
            if (pMore < pLineEnd &&
                (!StrCat(&pLast->strValue, " ", 1) ||
                 !StrCat(&pLast->strValue, pMore, (size_t)(pLineEnd - pMore))))
                return -1;
            p = pLineEnd + 2;
            continue;
        }
        char *pColon = static_cast<char *>(memchr(p, ':', (size_t)(pLineEnd - p)));
        if (!pColon || pColon == p)
            return -1;
        // A header without a value fails the whole head. Blanks at the end of a value are kept,
        // which GetHeaderNumber allows for.
        const char *pValue = SkipSpace(pColon + 1, pLineEnd);
        if (pValue == pLineEnd)
            return -1;
        if (!AddHeader(pMsg, p, (size_t)(pColon - p), pValue, (size_t)(pLineEnd - pValue), &pLast))
            return -1;
        p = pLineEnd + 2;
    }
    // The text ended exactly behind a line break without an empty line; this too counts as a
    // complete head.
    pMsg->nHeadLen = (uint16_t)(p - pszText);
    pMsg->bComplete = 1;
    return 1;
}

} // namespace

// Reduces a request URI to the program's path. With bControl, "/live/cam?x=1/trackID=2" first
// loses the query, giving "/live/cam/trackID=2", and then the track, giving "/live/cam". A null
// URI, or one with a host but no path, succeeds with an empty name; 0 means that the name did not
// fit.
int RequestProgramName(const char *pszUri, int bControl, char *pszOut, size_t nSize)
{
    if (!pszOut || nSize == 0)
        return 0;
    pszOut[0] = '\0';
    if (!pszUri)
        return 1;
    const char *p = strstr(pszUri, "://");
    if (p) {
        p = strchr(p + 3, '/');
        if (!p)
            return 1;
    } else {
        p = pszUri;
    }
    size_t n = 0;
    while (*p) {
        if (*p == '?') {
            // A query runs to the next '/' (clients put the track after it).
            while (*p && *p != '/')
                ++p;
            continue;
        }
        if (n + 1 >= nSize) {
            pszOut[0] = '\0';
            return 0;
        }
        pszOut[n++] = *p++;
    }
    pszOut[n] = '\0';
    // Trailing slashes go, but a lone "/" stays.
    while (n > 1 && pszOut[n - 1] == '/')
        pszOut[--n] = '\0';
    if (bControl) {
        char *pLast = strrchr(pszOut, '/');
        // Only a last part containing '=' is taken as a track, and never the sole part: "/a=b" is
        // kept whole.
        if (pLast && pLast != pszOut && strchr(pLast, '=')) {
            *pLast = '\0';
            n = (size_t)(pLast - pszOut);
            // The cut may expose further slashes: "/live//trackID=1" becomes "/live/" and then
            // "/live".
            while (n > 1 && pszOut[n - 1] == '/')
                pszOut[--n] = '\0';
        }
    }
    return 1;
}

// The text returned belongs to the message and is gone after RtspMessageReset. Null means that the
// header is absent.
const char *GetHeaderValue(const RtspMessage *pMsg, const char *pszName)
{
    if (!pMsg->bInit || !pszName)
        return nullptr;
    AvlNode *pNode = AvlFind(&pMsg->headers, reinterpret_cast<uintptr_t>(pszName), nullptr);
    if (!pNode)
        return nullptr;
    return StrText(&reinterpret_cast<RtspHeader *>(pNode->value)->strValue);
}

// Accepts digits with optional blanks behind them: "12 " is 12, while "+12", "-1" and "12a" are
// refused. *pnValue is written only on success.
int GetHeaderNumber(const RtspMessage *pMsg, const char *pszName, uint32_t nMax, uint32_t *pnValue)
{
    const char *p = GetHeaderValue(pMsg, pszName);
    if (!p || *p < '0' || *p > '9')
        return 0;
    uint64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (uint64_t)(*p - '0');
        // Testing after each digit keeps n within 32 bits before the next multiplication, so a
        // long row of digits cannot wrap the 64-bit sum.
        if (n > nMax)
            return 0;
    }
    while (IsBlank(*p))
        ++p;
    if (*p)
        return 0;
    *pnValue = (uint32_t)n;
    return 1;
}

int AppendBody(RtspMessage *pMsg, const void *pData, size_t nCount)
{
    if (nCount == 0)
        return 1;
    // Written as a subtraction so that the test itself cannot overflow; the 1 reserves room for
    // the terminator.
    if (nCount > UINT32_MAX - 1 - pMsg->nBodyLen)
        return 0;
    // A failed realloc leaves the old block valid, and pBody still owns it. With no body yet,
    // realloc allocates a new one.
    char *pNew = static_cast<char *>(realloc(pMsg->pBody, pMsg->nBodyLen + nCount + 1));
    if (!pNew)
        return 0;
    memcpy(pNew + pMsg->nBodyLen, pData, nCount);
    pMsg->nBodyLen += (uint32_t)nCount;
    // The terminator lets the body be read as text; nBodyLen does not count it.
    pNew[pMsg->nBodyLen] = '\0';
    pMsg->pBody = pNew;
    return 1;
}

// Drops the body and keeps the headers. Clearing the pointer lets a later FreeBody, AppendBody or
// RtspMessageReset start from an empty body.
void FreeBody(RtspMessage *pMsg)
{
    free(pMsg->pBody);
    pMsg->pBody = nullptr;
    pMsg->nBodyLen = 0;
}

char *MakeDateTextAt(time_t tTime, char *pszOut, size_t nSize)
{
    struct tm tmUtc;
    // gmtime_r fails when the year does not fit its field; the text is then empty. Time 0 gives
    // "Thu, 01 Jan 1970 00:00:00 GMT".
    if (!gmtime_r(&tTime, &tmUtc)) {
        if (nSize)
            pszOut[0] = '\0';
        return pszOut;
    }
    // RFC 1123 (RFC 2326 3.5 and 12.18): the day before the month, two digits.
    snprintf(pszOut, nSize, "%s, %02d %s %04d %02d:%02d:%02d GMT", g_apszDays[tmUtc.tm_wday % 7],
             tmUtc.tm_mday, g_apszMonths[tmUtc.tm_mon % 12], tmUtc.tm_year + 1900, tmUtc.tm_hour,
             tmUtc.tm_min, tmUtc.tm_sec);
    return pszOut;
}

char *MakeDateText(char *pszOut, size_t nSize)
{
    return MakeDateTextAt(time(nullptr), pszOut, nSize);
}

void RtspSetSessionTimeout(int nSeconds) { g_nSessionTimeout = nSeconds > 0 ? nSeconds : 0; }

// Builds the head line by line; after the first piece that does not fit, the rest are skipped and
// the result is 0 with an empty text, so a cut reply is never returned. pszBefore and pszAfter are
// inserted as they are and must bring their own "\r\n". The length returned excludes the
// terminator.
size_t RtspFormatReply(char *pszOut, size_t nSize, const char *pszStatus, unsigned int uFlags,
                       unsigned int uCSeq, const char *pszBefore, uint32_t uSessionId,
                       const char *pszDate, const char *pszAfter)
{
    size_t nPos = 0;
    if (!pszOut || nSize == 0)
        return 0;
    int bOk = Put(pszOut, nSize, &nPos, "%s\r\n", pszStatus);
    if (bOk && !(uFlags & REPLY_NO_SERVER))
        bOk = Put(pszOut, nSize, &nPos, "%s", RTSP_SERVER_LINE);
    if (bOk && !(uFlags & REPLY_NO_CSEQ))
        bOk = Put(pszOut, nSize, &nPos, "CSeq: %u\r\n", uCSeq);
    if (bOk && pszBefore)
        bOk = Put(pszOut, nSize, &nPos, "%s", pszBefore);
    if (bOk && (uFlags & REPLY_LONG))
        bOk = Put(pszOut, nSize, &nPos, "Pragma: no-cache\r\nCache-Control: no-cache\r\n");
    // The id is written in hex with its prefix: 26 with a timeout of 60 gives "Session:
    // 0x1a;timeout=60".
    if (bOk && (uFlags & REPLY_SESSION))
        bOk = g_nSessionTimeout > 0
                  ? Put(pszOut, nSize, &nPos, "Session: %#x;timeout=%d\r\n", uSessionId, g_nSessionTimeout)
                  : Put(pszOut, nSize, &nPos, "Session: %#x\r\n", uSessionId);
    if (bOk && (uFlags & REPLY_DATE))
        bOk = Put(pszOut, nSize, &nPos, "Date: %s\r\n", pszDate ? pszDate : "");
    if (bOk && pszAfter)
        bOk = Put(pszOut, nSize, &nPos, "%s", pszAfter);
    if (bOk)
        bOk = Put(pszOut, nSize, &nPos, "\r\n");
    if (!bOk) {
        pszOut[0] = '\0';
        return 0;
    }
    return nPos;
}

namespace {

// "\r\n\r\n" in [p, pEnd), or null.
const char *FindHeadEnd(const char *p, const char *pEnd)
{
    while (pEnd - p >= 4) {
        // The last three bytes are left out of the search so that q[1] to q[3] can be read.
        const char *q = static_cast<const char *>(memchr(p, '\r', (size_t)(pEnd - p - 3)));
        if (!q)
            return nullptr;
        if (q[1] == '\n' && q[2] == '\r' && q[3] == '\n')
            return q;
        p = q + 1;
    }
    return nullptr;
}

} // namespace

// Consumes nothing: it reports the kind and length of the unit at p. Between calls that return
// RTSP_UNIT_MORE for a head, those bytes must stay at the front, because pState remembers how far
// they were searched.
int RtspNextUnit(RtspFrameState *pState, const char *p, uint32_t nAvail, uint32_t nBufMax,
                 uint32_t *pnLen, const char **ppszWhy)
{
    if (nAvail == 0)
        return RTSP_UNIT_MORE;
    if (p[0] == '$') {
        if (nAvail < 4)
            return RTSP_UNIT_MORE;
        // An interleaved frame is '$', a channel byte and a big-endian 16-bit length that excludes
        // these four bytes: 0x01 0x02 gives 4 + 258 = 262. The unsigned casts keep bytes from 0x80
        // up from turning negative.
        uint32_t nFrame = 4 + (((uint32_t)(unsigned char)p[2] << 8) | (unsigned char)p[3]);
        // Tested before waiting for more, as a frame larger than the buffer could never become
        // complete.
        if (nFrame > nBufMax) {
            *ppszWhy = "interleaved frame larger than the input buffer";
            return RTSP_UNIT_ERROR;
        }
        if (nAvail < nFrame)
            return RTSP_UNIT_MORE;
        *pnLen = nFrame;
        return RTSP_UNIT_FRAME;
    }
    // Resume where the last search stopped (3 bytes back for a split mark).
    uint32_t nFrom = pState->nScanned > 3 ? pState->nScanned - 3 : 0;
    // Fewer bytes than were searched means that the buffer now holds something else, so the search
    // starts over.
    if (nFrom > nAvail)
        nFrom = 0;
    const char *pMark = FindHeadEnd(p + nFrom, p + nAvail);
    if (!pMark) {
        pState->nScanned = nAvail;
        // Without this limit, a peer that never ends its head would be waited for until the buffer
        // is full.
        if (nAvail >= RTSP_HEAD_MAX) {
            *ppszWhy = "request head too long";
            return RTSP_UNIT_ERROR;
        }
        return RTSP_UNIT_MORE;
    }
    // The next head has to be searched from its own start.
    pState->nScanned = 0;
    uint32_t nHead = (uint32_t)(pMark + 4 - p);
    if (nHead >= RTSP_HEAD_MAX) {
        *ppszWhy = "request head too long";
        return RTSP_UNIT_ERROR;
    }
    *pnLen = nHead;
    return RTSP_UNIT_HEAD;
}

// Returns 1 with the length, which is 0 when no body is to be read, and 0 when Content-Length is
// not a plain number or exceeds nBufMax.
int RtspBodyLength(const RtspMessage *pMsg, uint32_t nBufMax, uint32_t *pnLen)
{
    *pnLen = 0;
    if (!GetHeaderValue(pMsg, "Content-Length"))
        return 1;
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    // In RTSP over HTTP tunnelling the POST's Content-Length is only nominal: what follows is the
    // client's continuing request stream, so it is not collected as a body.
    if (pszType && strcasecmp(pszType, "application/x-rtsp-tunnelled") == 0 &&
        strcasecmp(StrText(&pMsg->strMethod), "POST") == 0)
        return 1;
    // SECURITY: the whole body must fit the buffer, or the stream could never
    // make progress.
    return GetHeaderNumber(pMsg, "Content-Length", nBufMax, pnLen);
}
