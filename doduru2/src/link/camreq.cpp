// Reading camera-control requests (see camreq.h).
#include "link/camreq.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

// The stored text ends in its space, so a match needs the whole word: "SLEEP /x" matches, "SLEEPY
// /x" does not. Its length is also how far the caller skips to reach the URI.
struct Method {
    const char *pszName; // with its blank
    int nKind;
};
// Order matters: CamParseQueue searches just the first two entries, so a kind put ahead of them
// would change what the queue accepts.
const Method kRtspMethods[] = {{"CAMCONTROL ", CAMREQ_CAMCONTROL},
                               {"GETCAMINFO ", CAMREQ_GETCAMINFO},
                               {"PUTVOICE ", CAMREQ_PUTVOICE},
                               {"SLEEP ", CAMREQ_SLEEP},
                               {"WAKE ", CAMREQ_WAKE}};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int MethodOf(const char *p, int nLen, const Method *pMethods, size_t nMethods, int *pnSkip)
{
    for (size_t i = 0; i < nMethods; i++) {
        int n = (int)strlen(pMethods[i].pszName);
        // The length is tested first because the text is a byte range that need not end in a zero
        // byte.
        if (nLen >= n && strncasecmp(p, pMethods[i].pszName, (size_t)n) == 0) {
            *pnSkip = n;
            return pMethods[i].nKind;
        }
    }
    return CAMREQ_NONE;
}

std::string Trimmed(const char *p, int n)
{
    // Leading blanks are already skipped by CamFindHeader, so cutting the tail is enough.
    while (n > 0 && IsBlank(p[n - 1]))
        n--;
    return std::string(p, (size_t)n);
}

// True means the header is present, even with an empty value. When it is missing, *pOut keeps its
// old content.
bool Header(const char *pHead, int nHead, const char *pszName, std::string *pOut)
{
    const char *pVal;
    int nVal;
    if (!CamFindHeader(pHead, nHead, pszName, &pVal, &nVal))
        return false;
    *pOut = Trimmed(pVal, nVal);
    return true;
}

// Decimal 32-bit number with nothing else: 1 and the value, or 0.
bool ParseU32(const std::string &s, uint32_t *pOut)
{
    // Ten digits are enough for 4294967295 and keep the sum below from overflowing 64 bits.
    // Leading zeros count too, so "00000000007" is refused.
    if (s.empty() || s.size() > 10)
        return false;
    unsigned long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (unsigned)(c - '0');
    }
    // Ten digits can still be too large: 4294967296 gets this far and is refused here.
    if (n > 0xFFFFFFFFULL)
        return false;
    *pOut = (uint32_t)n;
    return true;
}

// Head length (through the CR LF of its last line) and where the body
// starts; without empty line the whole text is head and there is no body.
void SplitHead(const char *p, int nLen, int *pnHead, int *pnBody)
{
    // The first CR LF stays with the head, so its last line is complete. For "SLEEP x\r\n\r\nabc"
    // the match is at 7, the head is 9 bytes long and the body starts at 11.
    const char *pEnd = (const char *)memmem(p, (size_t)nLen, "\r\n\r\n", 4);
    if (pEnd) {
        *pnHead = (int)(pEnd - p) + 2;
        *pnBody = (int)(pEnd - p) + 4;
    } else {
        *pnHead = nLen;
        *pnBody = nLen;
    }
}

// Fills the fields both parsers share. nKind must be set in *pOut beforehand, because it decides
// which headers are read.
void ReadCommon(const char *p, int nHead, int nSkip, CamRequest *pOut)
{
    int nUri = nSkip;
    while (nUri < nHead && IsBlank(p[nUri]))
        nUri++;
    // The URI ends at a blank or line end, so a trailing protocol version is left out. It may be
    // empty.
    int nUriEnd = nUri;
    while (nUriEnd < nHead && p[nUriEnd] != '\r' && p[nUriEnd] != '\n' && !IsBlank(p[nUriEnd]))
        nUriEnd++;
    pOut->strUri.assign(p + nUri, (size_t)(nUriEnd - nUri));
    std::string s;
    // A malformed number leaves bSsId false and nClientSsId at 0, the same as a missing header.
    if (Header(p, nHead, "ClientSsId", &s))
        pOut->bSsId = ParseU32(s, &pOut->nClientSsId);
    if (pOut->nKind == CAMREQ_CAMCONTROL) {
        pOut->bName = Header(p, nHead, "CamAction", &pOut->strName);
        pOut->bParam = Header(p, nHead, "ActionParam", &pOut->strParam);
    } else if (pOut->nKind == CAMREQ_GETCAMINFO) {
        pOut->bName = Header(p, nHead, "GetInfoType", &pOut->strName);
    }
}

// Takes no sign or blank, so results are never negative. The caller must make sure n characters
// are readable and keep n small enough for an int.
bool Digits(const char *p, int n, int *pnOut)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    *pnOut = v;
    return true;
}

// nMonth1 runs from 1 to 12 and indexes the table unchecked, so the caller tests the month first.
int DaysInMonth(int nYear, int nMonth1)
{
    static const int s_aDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return s_aDays[nMonth1 - 1] + (nMonth1 == 2 && bLeap ? 1 : 0);
}

// snprintf that reports what it kept (never more than nSize - 1).
int Kept(int n, int nSize) { return n < 0 ? 0 : (n >= nSize ? nSize - 1 : n); }

} // namespace

int CamFindHeader(const char *pHead, int nHeadLen, const char *pszName, const char **ppValue,
                  int *pnLen)
{
    if (!pHead || nHeadLen <= 0 || !pszName)
        return 0;
    const size_t nName = strlen(pszName);
    const char *pEnd = pHead + nHeadLen;
    const char *p = (const char *)memchr(pHead, '\n', (size_t)nHeadLen); // past the first line
    // Stepping past the LF puts p at a line start. An LF that is the head's last byte makes p
    // equal pEnd and ends the search.
    while (p && ++p < pEnd) {
        // The strict comparison leaves a byte for the colon, so p[nName] stays inside the head.
        // With duplicate headers the first one wins.
        if ((size_t)(pEnd - p) > nName && strncasecmp(p, pszName, nName) == 0 && p[nName] == ':') {
            const char *v = p + nName + 1;
            while (v < pEnd && IsBlank(*v))
                v++;
            const char *e = v;
            while (e < pEnd && *e != '\r' && *e != '\n')
                e++;
            *ppValue = v;
            *pnLen = (int)(e - v);
            return 1;
        }
        p = (const char *)memchr(p, '\n', (size_t)(pEnd - p));
    }
    return 0;
}

int CamParseRtsp(const char *pMsg, int nLen, int nContentLen, CamRequest *pOut)
{
    *pOut = CamRequest();
    if (!pMsg || nLen <= 0)
        return CAMREQ_NONE;
    int nSkip = 0;
    int nKind = MethodOf(pMsg, nLen, kRtspMethods, sizeof kRtspMethods / sizeof kRtspMethods[0], &nSkip);
    if (nKind == CAMREQ_NONE)
        return CAMREQ_NONE;
    pOut->nKind = nKind;
    int nHead, nBody;
    SplitHead(pMsg, nLen, &nHead, &nBody);
    ReadCommon(pMsg, nHead, nSkip, pOut);
    // SECURITY: the content never reaches past what was received.
    int nAvail = nLen - nBody;
    if (nContentLen > 0 && nAvail > 0) {
        // This points into the caller's buffer, so that buffer must outlive the use of pBody. With
        // a content length of 5 and 3 bytes received, nBodyLen is 3.
        pOut->pBody = pMsg + nBody;
        pOut->nBodyLen = nContentLen < nAvail ? nContentLen : nAvail;
    }
    return nKind;
}

int CamParseQueue(const char *pText, int nLen, CamRequest *pOut)
{
    *pOut = CamRequest();
    if (!pText || nLen <= 0)
        return CAMREQ_NONE;
    int nSkip = 0;
    int nKind = MethodOf(pText, nLen, kRtspMethods, 2, &nSkip); // CAMCONTROL, GETCAMINFO
    if (nKind == CAMREQ_NONE)
        return CAMREQ_NONE;
    pOut->nKind = nKind;
    int nHead, nBody;
    SplitHead(pText, nLen, &nHead, &nBody);
    ReadCommon(pText, nHead, nSkip, pOut);
    return nKind;
}

std::vector<std::pair<int, int>> CamSplitQueueText(const char *pText, int nLen, int nMax)
{
    std::vector<std::pair<int, int>> v;
    int nPos = 0;
    while (pText && nPos < nLen && (int)v.size() < nMax) {
        const char *pEnd = (const char *)memmem(pText + nPos, (size_t)(nLen - nPos), "\r\n\r\n", 4);
        int nNext = pEnd ? (int)(pEnd - pText) + 4 : nLen;
        // "A\r\n\r\nB" gives (0,5) and then (5,1), the last piece having no empty line.
        v.emplace_back(nPos, nNext - nPos);
        if (!pEnd)
            break;
        nPos = nNext;
    }
    return v;
}

int CamProgramOfUri(const std::string &strUri, const char *const *apszNames, int nProgs)
{
    std::string s = strUri;
    size_t nScheme = s.find("://");
    if (nScheme != std::string::npos) {
        size_t nPath = s.find('/', nScheme + 3);
        s = nPath == std::string::npos ? std::string() : s.substr(nPath);
    }
    while (!s.empty() && s[0] == '/')
        s.erase(0, 1);
    if (s.empty())
        return -1;
    // Exactly one digit fits this form; "PROG_CHN10" is compared with the stream names instead. A
    // digit without a program gives -1 at once.
    if (s.size() == 9 && s.compare(0, 8, "PROG_CHN") == 0 && s[8] >= '0' && s[8] <= '9') {
        int n = s[8] - '0';
        return n < nProgs && apszNames && apszNames[n] ? n : -1;
    }
    for (int i = 0; apszNames && i < nProgs; i++)
        if (apszNames[i] && apszNames[i][0] && s == apszNames[i])
            return i;
    return -1;
}

int CamParseSyncTime(const char *pszParam, struct tm *pOut)
{
    // Exactly 15 characters, 8 for the date, the dash and 6 for the time, make every fixed offset
    // below readable.
    if (!pszParam || !pOut || strlen(pszParam) != 15 || pszParam[8] != '-')
        return 0;
    int nYear, nMonth, nDay, nHour, nMin, nSec;
    const char *p = pszParam;
    if (!Digits(p, 4, &nYear) || !Digits(p + 4, 2, &nMonth) || !Digits(p + 6, 2, &nDay) ||
        !Digits(p + 9, 2, &nHour) || !Digits(p + 11, 2, &nMin) || !Digits(p + 13, 2, &nSec))
        return 0;
    // The month is checked before DaysInMonth uses it, and the order of the tests guarantees that.
    // 20230229 fails here, while 20240229 passes.
    if (nYear < 1970 || nYear > 2099 || nMonth < 1 || nMonth > 12 || nDay < 1 ||
        nDay > DaysInMonth(nYear, nMonth) || nHour > 23 || nMin > 59 || nSec > 59)
        return 0;
    memset(pOut, 0, sizeof *pOut);
    pOut->tm_year = nYear - 1900;
    pOut->tm_mon = nMonth - 1;
    pOut->tm_mday = nDay;
    pOut->tm_hour = nHour;
    pOut->tm_min = nMin;
    pOut->tm_sec = nSec;
    pOut->tm_isdst = -1;
    return 1;
}

time_t CamSyncTimeValue(const struct tm *pLocal, int nTimezoneMin)
{
    if (!pLocal)
        return (time_t)-1;
    // mktime normalises the structure it is given, so it works on a copy. With tm_isdst at -1 it
    // decides itself whether summer time applies.
    struct tm tm = *pLocal;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1)
        return t;
    return t + 1 + (time_t)nTimezoneMin * 60;
}

int CamFormatControlReply(char *pszOut, int nSize, const char *pszAction, const char *pszParam,
                          int bOk)
{
    if (!pszOut || nSize <= 0)
        return 0;
    // Null pointers are replaced before formatting, since passing one to %s is undefined.
    int n = snprintf(pszOut, (size_t)nSize, "CAMCONTROL\r\nCamAction: %s\r\nActionParam: %s\r\nResult: %s\r\n\r\n",
                     pszAction ? pszAction : "", pszParam ? pszParam : "(null)", bOk ? "OK" : "FAILED");
    return Kept(n, nSize);
}

int CamFormatInfoReply(char *pszOut, int nSize, const char *pszType, int bOk, const char *pszAnswer)
{
    if (!pszOut || nSize <= 0)
        return 0;
    // The answer follows the Result line directly and gets no line end added, so it must bring its
    // own.
    int n = snprintf(pszOut, (size_t)nSize, "GETCAMINFO\r\nGetInfoType: %s\r\nResult: %s\r\n%s",
                     pszType ? pszType : "", bOk ? "OK" : "FAILED", pszAnswer ? pszAnswer : "");
    return Kept(n, nSize);
}

int CamRespondText(const char *pszText, std::string *pOut)
{
    if (!pszText || !pOut)
        return 0;
    std::string s = pszText;
    // Strips every trailing CR and LF, so "OK\r\n" becomes "OK". A line end in the middle, as in
    // "a\r\nb", remains and is refused below, leaving *pOut unchanged.
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
    if (s.empty() || s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        return 0;
    *pOut = s;
    return 1;
}
