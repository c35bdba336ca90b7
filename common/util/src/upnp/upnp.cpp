// UPnP port-mapping client. See upnp.h.
#include "upnp/upnp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "net/hexdigit.h"
#include "net/knet.h"
#include "net/s_sock.h"
#include "net/xmltext.h"
#include "sys/process.h"

// Finds a router by SSDP multicast, reads its device description over HTTP, and then sends SOAP
// actions that add, delete and list port mappings. upnp_init runs upnp_discovery, get_description
// and parser_description in that order, each passing its result on in the globals below. The
// mapping operations return early until g_bUpnpInitSuccess is set, and each action opens its own
// connection through SoapCall. One recursive mutex covers this shared state and the static
// buffers. Each network wait is bounded by a per-operation deadline and by a module-wide limit
// that can change while an operation runs.
int g_bUpnpInitSuccess;
char g_szUpnpDescribeUrl[UPNP_URL_SIZE];
char g_szUpnpDescribeIp[UPNP_URL_SIZE];
unsigned short g_nUpnpDescribePort;
char g_szUpnpDescribeFile[UPNP_URL_SIZE];
char g_szUpnpDescribeFileCont[UPNP_MSG_MAX + 1];
char g_szUpnpBaseUrl[UPNP_URL_SIZE];
char g_szUpnpServiceType[UPNP_URL_SIZE];
char g_szUpnpControlUrl[UPNP_URL_SIZE];
char g_szUpnpControlPath[UPNP_URL_SIZE];
char g_szUpnpControlIp[UPNP_URL_SIZE];
unsigned short g_nUpnpControlPort;

namespace {

char upnpser[20];                           // filter of the last upnp_init, "" for none
// These four arrays run in parallel: index i in each describes the router's entry i. map_protocol
// holds 1 for TCP and 0 for anything else.
unsigned short map_protocol[UPNP_MAX_MAPS]; // the router's list as the last walk read it
unsigned short wan_port[UPNP_MAX_MAPS];
unsigned short local_port[UPNP_MAX_MAPS];
// Kept in network byte order, exactly as inet_pton yields it, so upnp_del_ip can compare it
// directly; 0 when the client was not a readable IPv4 address.
uint32_t map_ipaddr[UPNP_MAX_MAPS];
char out_buf[UPNP_MSG_MAX];                 // result of get_in_string
const int try_times = 3;                    // connection attempts of tcp_connect

const char kSsdpAddr[] = "239.255.255.250";
const unsigned short kSsdpPort = 1900;
const char kSearch[] = "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\n"
                       "Mx: 3\r\nSt: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
// The three device types end at the colon; parser_description appends "1" or "2" to accept either
// version.
const char kIgdType[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:";
const char kWanDevType[] = "urn:schemas-upnp-org:device:WANDevice:";
const char kWanConnDevType[] = "urn:schemas-upnp-org:device:WANConnectionDevice:";
// Order is preference: the first type found anywhere in the description is used, so a router
// offering both WANIPConnection and WANPPPConnection is driven through WANIPConnection.
const char *const kServices[] = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                 "urn:schemas-upnp-org:service:WANIPConnection:2",
                                 "urn:schemas-upnp-org:service:WANPPPConnection:1"};
// One connection attempt of tcp_connect.
const int kConnectMs = 2000;
// Longest single wait, so that a new time limit is seen soon.
const int kSliceMs = 200;

// Recursive because locked functions call other locked ones: upnp_init calls its three steps,
// upnp_del_ip calls upnp_del_portmap, and parser_description calls get_in_string. A plain mutex
// would deadlock there.
std::recursive_mutex s_mtx;
const long long kNoLimit = 0x7fffffffffffffffLL;
// Atomic rather than guarded by s_mtx, since an operation holds that mutex for its whole run and
// the limit must be changeable meanwhile.
std::atomic<long long> s_nLimitAt{kNoLimit};

// Larger than the accepted maximum so that ReadAnswer can receive one byte too many and so
// recognise an oversized answer instead of cutting it.
char s_szRaw[UPNP_MSG_MAX + 2]; // an answer as received
// Each SoapCall that gets as far as reading overwrites this, so take what is needed from it before
// starting the next action.
char s_szAnswer[UPNP_MSG_MAX + 1]; // the last SOAP answer, head and decoded body
char s_szLocalIp[INET_ADDRSTRLEN];

// Uses the monotonic clock, so setting the system time neither shortens nor extends a running
// deadline.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Deadline nMs from now, or the module's limit if that comes sooner. A limit set later is not
// reflected in the returned value, which is why Left reads the limit again.
long long Until(int nMs)
{
    const long long t = NowMs() + nMs, l = s_nLimitAt.load();
    return l < t ? l : t;
}

// Milliseconds left before nDeadline and the module's limit, for one wait.
int Left(long long nDeadline)
{
    // Read afresh on every call, so a limit set by another thread ends a wait already in progress
    // once its current slice is over.
    const long long l = s_nLimitAt.load();
    const long long nLeft = (l < nDeadline ? l : nDeadline) - NowMs();
    if (nLeft <= 0)
        return 0;
    // With 1500 ms left this gives 200 and the caller loops; with 50 ms left it gives 50. A result
    // of 0 means the time is up, so callers must not pass it on to poll.
    return nLeft < kSliceMs ? (int)nLeft : kSliceMs;
}

// Copies nLen bytes and a terminator, or refuses and leaves pDst untouched. The terminator needs
// its own byte: 5 characters do not fit a buffer of 5. Nothing is ever truncated, so a long URL
// fails instead of turning into a different one.
bool Copy(char *pDst, size_t nSize, const char *pSrc, size_t nLen)
{
    if (nLen >= nSize)
        return false;
    memcpy(pDst, pSrc, nLen);
    pDst[nLen] = 0;
    return true;
}

bool CopyStr(char *pDst, size_t nSize, const char *psz) { return Copy(pDst, nSize, psz, strlen(psz)); }

// strstr for a buffer that need not be zero-terminated, as received data is not. An empty needle
// finds nothing.
const char *FindN(const char *p, size_t n, const char *pszNeedle)
{
    const size_t k = strlen(pszNeedle);
    if (k == 0 || k > n)
        return nullptr;
    // Stops where the needle no longer fits, so memcmp stays within the n bytes.
    for (size_t i = 0; i + k <= n; i++)
        if (p[i] == pszNeedle[0] && memcmp(p + i, pszNeedle, k) == 0)
            return p + i;
    return nullptr;
}

// The five predefined entities back into characters, in place.
void XmlUnescape(char *psz)
{
    static const struct {
        const char *pszEnt;
        char ch;
    } kEnts[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    // Works in place because each entity is longer than its character, so the write position never
    // passes the read position. A single pass keeps escaped text intact: "&amp;lt;" becomes "&lt;"
    // and is not decoded again to "<". An unknown entity is copied as it stands.
    char *pOut = psz;
    for (const char *p = psz; *p;) {
        bool bDone = false;
        if (*p == '&') {
            for (const auto &e : kEnts) {
                const size_t n = strlen(e.pszEnt);
                if (strncmp(p, e.pszEnt, n) == 0) {
                    *pOut++ = e.ch;
                    p += n;
                    bDone = true;
                    break;
                }
            }
        }
        if (!bDone)
            *pOut++ = *p++;
    }
    *pOut = 0;
}

// Decimal 1..65535 from [p, pEnd); 0 when it is not such a number.
unsigned short ParsePort(const char *p, const char *pEnd)
{
    // Five digits at most keep n at or below 99999, so it cannot overflow. An empty range counts
    // as no port.
    if (p >= pEnd || pEnd - p > 5)
        return 0;
    unsigned int n = 0;
    for (; p < pEnd; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (unsigned int)(*p - '0');
    }
    // "65535" passes while "65536" yields 0; callers can use 0 as the failure value because port 0
    // is rejected as well.
    return n >= 1 && n <= 65535 ? (unsigned short)n : 0;
}

// ---------------------------------------------------------------- HTTP

bool HeaderIs(const char *pLine, const char *pEnd, const char *pszName, const char **ppValue)
{
    // Compares the name without regard to case and requires the colon right after it. The length
    // test comes first so that pLine[n] lies within the line. Blanks before the value are skipped;
    // trailing ones remain and are the caller's concern.
    const size_t n = strlen(pszName);
    if ((size_t)(pEnd - pLine) <= n || strncasecmp(pLine, pszName, n) != 0 || pLine[n] != ':')
        return false;
    const char *p = pLine + n + 1;
    while (p < pEnd && (*p == ' ' || *p == '\t'))
        p++;
    *ppValue = p;
    return true;
}

// As upnp_http_answer; *pnNeed gets the raw length that completes the answer
// when the head is read and names a length, else 0.
int HttpAnswer(const char *pIn, int nLen, bool bClosed, char *pOut, int nCap, int *pnOut,
               int *pnStatus, int *pnNeed)
{
    *pnNeed = 0;
    // Returns 1 for a complete answer, 0 when more bytes are needed, -1 when it is malformed or
    // too large. It keeps no state between calls and decodes from the start of pIn each time. With
    // bClosed set nothing more can arrive, so each incomplete case becomes -1.
    if (nLen < 0 || nLen > UPNP_MSG_MAX)
        return -1;
    const char *pHeadEnd = FindN(pIn, (size_t)nLen, "\r\n\r\n");
    if (!pHeadEnd)
        return bClosed ? -1 : 0;
    const int nHead = (int)(pHeadEnd - pIn) + 4;
    // Status line: HTTP/1.x NNN
    if (nHead < 12 || strncmp(pIn, "HTTP/1.", 7) != 0 || (pIn[7] != '0' && pIn[7] != '1') ||
        pIn[8] != ' ')
        return -1;
    int nStatus = 0;
    for (int i = 9; i < 12; i++) {
        if (pIn[i] < '0' || pIn[i] > '9')
            return -1;
        nStatus = nStatus * 10 + (pIn[i] - '0');
    }
    if (pIn[12] != ' ' && pIn[12] != '\r')
        return -1;
    long long nLength = -1;
    bool bChunked = false;
    // Starts after the status line and stops before the empty line that ends the head. The first
    // memchr cannot fail, because the head is known to end in CRLF CRLF.
    for (const char *pLine = (const char *)memchr(pIn, '\n', (size_t)nHead) + 1;
         pLine < pIn + nHead - 2;) {
        const char *pEol = (const char *)memchr(pLine, '\r', (size_t)(pIn + nHead - pLine));
        if (!pEol)
            break;
        const char *pVal;
        if (HeaderIs(pLine, pEol, "Content-Length", &pVal)) {
            long long n = 0;
            const char *p = pVal;
            for (; p < pEol && *p >= '0' && *p <= '9'; p++) {
                n = n * 10 + (*p - '0');
                // Checked after each digit, so a very long number is rejected well before n could
                // overflow.
                if (n > UPNP_MSG_MAX)
                    return -1;
            }
            while (p < pEol && (*p == ' ' || *p == '\t'))
                p++;
            // Rejects an empty value, trailing text such as "12abc", and a repeated header that
            // disagrees: 10 followed by 12 fails, 10 followed by 10 passes. With two different
            // lengths the end of the body would be ambiguous.
            if (p == pVal || p != pEol || (nLength >= 0 && nLength != n))
                return -1;
            nLength = n;
        } else if (HeaderIs(pLine, pEol, "Transfer-Encoding", &pVal)) {
            // Looks at the end of the value, so "gzip, chunked" counts as chunked too.
            if (pEol - pVal >= 7 && strncasecmp(pEol - 7, "chunked", 7) == 0)
                bChunked = true;
        }
        pLine = pEol + 2;
    }
    if (nHead >= nCap)
        return -1;
    // The head goes out unchanged ahead of the decoded body, and this happens before the body is
    // known to be complete. After a result of 0 or -1 pOut may therefore hold an unterminated
    // fragment and must not be read.
    memcpy(pOut, pIn, (size_t)nHead);
    int nOut = nHead;
    const char *pBody = pIn + nHead;
    const int nBody = nLen - nHead;
    // Chunked framing takes precedence: a Content-Length in the same head is then ignored, and
    // *pnNeed stays 0 because the total length is not known in advance.
    if (bChunked) {
        const char *p = pBody, *pEnd = pIn + nLen;
        for (;;) {
            const char *pEol = FindN(p, (size_t)(pEnd - p), "\r\n");
            if (!pEol)
                return bClosed ? -1 : 0;
            long long nChunk = 0;
            const char *q = p;
            for (; q < pEol; q++) {
                const int d = HexDigitValue(*q);
                if (d < 0)
                    break;
                nChunk = nChunk * 16 + d;
                // Bounds the size while it is being read, so nChunk cannot overflow. As an
                // example, "1a" gives 1 * 16 + 10 = 26.
                if (nChunk > UPNP_MSG_MAX)
                    return -1;
            }
            // At least one hex digit is required, and only a semicolon or blank may follow it; the
            // rest of the line, a chunk extension, is ignored.
            if (q == p || (q < pEol && *q != ';' && *q != ' ' && *q != '\t'))
                return -1;
            p = pEol + 2;
            if (nChunk == 0) {
                // Trailers up to the empty line.
                for (;;) {
                    const char *pT = FindN(p, (size_t)(pEnd - p), "\r\n");
                    if (!pT)
                        return bClosed ? -1 : 0;
                    if (pT == p)
                        break;
                    p = pT + 2;
                }
                break;
            }
            // The chunk counts as present only together with its closing CRLF, hence the 2 extra
            // bytes; the next two tests rely on that.
            if (pEnd - p < nChunk + 2)
                return bClosed ? -1 : 0;
            if (p[nChunk] != '\r' || p[nChunk + 1] != '\n')
                return -1;
            // Equality is refused as well, which leaves a byte for the terminator written at the
            // end.
            if (nOut + nChunk >= nCap)
                return -1;
            memcpy(pOut + nOut, p, (size_t)nChunk);
            nOut += (int)nChunk;
            p += nChunk + 2;
        }
    } else if (nLength >= 0) {
        *pnNeed = nHead + (int)nLength;
        // By now *pnNeed holds head plus body, say 200 + 1000 = 1200, so ReadAnswer can wait for
        // that many bytes before parsing again. Bytes beyond the stated length are ignored.
        if (nBody < nLength)
            return bClosed ? -1 : 0;
        if (nOut + nLength >= nCap)
            return -1;
        memcpy(pOut + nOut, pBody, (size_t)nLength);
        nOut += (int)nLength;
    } else {
        // With neither a length nor chunks, the body ends where the peer closes the connection, so
        // until then the answer is incomplete.
        if (!bClosed)
            return 0;
        if (nOut + nBody >= nCap)
            return -1;
        memcpy(pOut + nOut, pBody, (size_t)nBody);
        nOut += nBody;
    }
    pOut[nOut] = 0;
    *pnOut = nOut;
    *pnStatus = nStatus;
    return 1;
}

// Reads one whole answer. 1 with the status; 0 incomplete within the time or malformed.
int ReadAnswer(int nFd, long long nDeadline, char *pOut, int nCap, int *pnOut, int *pnStatus)
{
    // nNeed stays 0 until HttpAnswer finds a usable Content-Length; bHead records that the end of
    // the head has been seen, so it is not searched for again.
    int nLen = 0, nNeed = 0;
    bool bHead = false;
    for (;;) {
        const int nWait = Left(nDeadline);
        if (nWait <= 0)
            return 0;
        struct pollfd pfd = {nFd, POLLIN, 0};
        const int r = poll(&pfd, 1, nWait);
        if (r < 0 && errno != EINTR)
            return 0;
        // Zero means that just one slice has passed; going round again lets Left decide whether
        // the deadline or the limit has been reached.
        if (r <= 0)
            continue;
        // The room offered is one byte more than the maximum and so never 0. A return of 0
        // therefore really means that the peer closed.
        const ssize_t n = recv(nFd, s_szRaw + nLen, (size_t)(UPNP_MSG_MAX + 1 - nLen), 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return 0;
        }
        const bool bClosed = n == 0;
        const int nOld = nLen;
        nLen += (int)n;
        if (nLen > UPNP_MSG_MAX)
            return 0; // longer than any answer we take: never cut
        // Parse only when something can have completed: the head's end just
        // arrived, the length is reached, a chunk line ended, or the peer closed.
        bool bTry = bClosed;
        if (!bHead) {
            // Steps back 3 bytes because the 4-byte end mark may be split between two reads. If
            // 100 bytes ended in "\r\n\r" and the next read brings "\n", the search from offset 97
            // finds it.
            const int nFrom = nOld > 3 ? nOld - 3 : 0;
            if (FindN(s_szRaw + nFrom, (size_t)(nLen - nFrom), "\r\n\r\n")) {
                bHead = true;
                bTry = true;
            }
        } else if (nNeed > 0) {
            bTry = bTry || nLen >= nNeed;
        } else {
            // Reached for chunked answers and for those that end at close. A complete chunked
            // answer ends in a newline, so other reads need no parse; a newline inside the data
            // merely costs one parse that returns 0.
            bTry = bTry || (nLen >= 2 && s_szRaw[nLen - 1] == '\n');
        }
        if (bTry) {
            const int rc = HttpAnswer(s_szRaw, nLen, bClosed, pOut, nCap, pnOut, pnStatus, &nNeed);
            if (rc != 0)
                return rc > 0 ? 1 : 0;
        }
        if (bClosed)
            return 0;
    }
}

// True once all n bytes have been handed to the socket; false on a socket error or when the time
// runs out, in which case part of the data may already have gone out.
bool SendAll(int nFd, const char *p, int n, long long nDeadline)
{
    int nSent = 0;
    while (nSent < n) {
        // MSG_DONTWAIT leaves the waiting to poll, where the deadline applies. MSG_NOSIGNAL turns
        // a write to a closed connection into an error instead of a SIGPIPE that could end the
        // process.
        const ssize_t r = send(nFd, p + nSent, (size_t)(n - nSent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            nSent += (int)r;
            continue;
        }
        if (r < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const int nWait = Left(nDeadline);
        if (nWait <= 0)
            return false;
        struct pollfd pfd = {nFd, POLLOUT, 0};
        if (poll(&pfd, 1, nWait) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// Takes a dotted IPv4 address only, as no name lookup is done. Returns a descriptor the caller
// must close, or -1. The attempts share nDeadline, so a slow first one leaves less time for the
// others.
int Connect(const char *pszAddr, unsigned short nPort, long long nDeadline)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nPort);
    if (!pszAddr || inet_pton(AF_INET, pszAddr, &sa.sin_addr) != 1 || nPort == 0)
        return -1;
    const int nTries = try_times > 0 ? try_times : 1;
    for (int i = 0; i < nTries; i++) {
        const long long nLeft = (s_nLimitAt.load() < nDeadline ? s_nLimitAt.load() : nDeadline) - NowMs();
        if (nLeft <= 0)
            break;
        // A new socket for each attempt, since one whose connect failed cannot be relied on for
        // another try.
        const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nFd < 0)
            return -1;
        // One attempt gets kConnectMs at most, or less near the deadline: with 700 ms left it is
        // given 700.
        if (connect_s2(nFd, &sa, nLeft < kConnectMs ? (int)nLeft : kConnectMs) == 0)
            return nFd;
        close(nFd);
    }
    return -1;
}

// ---------------------------------------------------------------- SOAP

// Runs one action. 0 answered 200 (the answer in s_szAnswer); -2 no
// connection; -3 not sent; -4 no complete 200 answer. pfnArgs builds the
// argument lines with the local address of the connection.
template <class F> int SoapCall(const char *pszAction, F pfnArgs)
{
    // This single deadline covers connecting, sending and reading together.
    const long long nDeadline = Until(UPNP_HTTP_MS);
    const int nFd = Connect(g_szUpnpControlIp, g_nUpnpControlPort, nDeadline);
    if (nFd < 0)
        return -2;
    // Built only after connecting, because the local address that reaches this router is known
    // from the connected socket. AddPortMapping uses it when the caller names no client.
    const std::string strArgs = pfnArgs(get_local_ip(nFd));
    const std::string strType = g_szUpnpServiceType;
    std::string strBody = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                          "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
                          "<s:Body>\r\n";
    strBody += "<u:" + std::string(pszAction) + " xmlns:u=\"" + strType + "\">\r\n";
    strBody += strArgs;
    strBody += "</u:" + std::string(pszAction) + ">\r\n</s:Body>\r\n</s:Envelope>\r\n";
    char szHead[1024];
    const int nHead = snprintf(szHead, sizeof szHead,
                               "POST %s HTTP/1.1\r\nHOST: %s:%u\r\nSOAPACTION:\"%s#%s\"\r\n"
                               "CONTENT-TYPE: text/xml ; charset=\"utf-8\"\r\nContent-Length: %d \r\n\r\n",
                               g_szUpnpControlPath, g_szUpnpControlIp, (unsigned int)g_nUpnpControlPort, strType.c_str(),
                               pszAction, (int)strBody.size());
    // snprintf reports the length it wanted to write, so a value at or above the buffer size means
    // the head was cut. Such a request is dropped, as is one whose head and body together exceed
    // UPNP_MSG_MAX.
    if (nHead <= 0 || nHead >= (int)sizeof szHead || (size_t)nHead + strBody.size() > (size_t)UPNP_MSG_MAX) {
        close(nFd);
        return -3;
    }
    const std::string strReq = std::string(szHead, (size_t)nHead) + strBody;
    if (!SendAll(nFd, strReq.data(), (int)strReq.size(), nDeadline)) {
        close(nFd);
        return -3;
    }
    int nOut = 0, nStatus = 0;
    const int bRead = ReadAnswer(nFd, nDeadline, s_szAnswer, sizeof s_szAnswer, &nOut, &nStatus);
    close(nFd);
    // A complete answer with another status is also -4, which includes the router's refusal of an
    // action.
    return bRead && nStatus == 200 ? 0 : -4;
}

// The body of the last answer (after its head).
const char *AnswerBody(const char *pszAnswer)
{
    const char *p = strstr(pszAnswer, "\r\n\r\n");
    return p ? p + 4 : pszAnswer;
}

// Port number between two tags, with leading spaces skipped and reading stopped at the first
// non-digit. A missing or empty element gives 0.
unsigned short ElementPort(const char *pszText, const char *pszOpen, const char *pszClose)
{
    const char *psz = get_in_string(pszText, pszOpen, pszClose);
    if (!psz)
        return 0;
    unsigned int n = 0;
    for (; *psz == ' '; psz++) {
    }
    // Masking at each step keeps the value in range: "65616" goes 6, 65, 656, 6561 and then 65616
    // & 0xFFFF = 80. ParsePort, by contrast, rejects such a number.
    for (; *psz >= '0' && *psz <= '9'; psz++)
        n = (n * 10 + (unsigned int)(*psz - '0')) & 0xFFFFu; // kept to 16 bits
    return (unsigned short)n;
}

// Reads the router's list by asking for index 0, 1, 2 and so on, and returns how many entries were
// read. The caller must hold s_mtx. Each index costs a connection of its own with its own
// deadline, so a long list can take a while. Clearing first leaves zeros beyond the returned
// count.
int WalkLocked(void)
{
    memset(map_protocol, 0, sizeof map_protocol);
    memset(wan_port, 0, sizeof wan_port);
    memset(local_port, 0, sizeof local_port);
    memset(map_ipaddr, 0, sizeof map_ipaddr);
    int i = 0;
    for (; i < UPNP_MAX_MAPS; i++) {
        const int nIndex = i;
        const int r = SoapCall("GetGenericPortMappingEntry", [nIndex](const char *) {
            char sz[512];
            snprintf(sz, sizeof sz,
                     "<NewPortMappingIndex>%i</NewPortMappingIndex><NewRemoteHost></NewRemoteHost>\r\n"
                     "<NewExternalPort></NewExternalPort>\r\n<NewProtocol></NewProtocol>\r\n"
                     "<NewInternalPort></NewInternalPort>\r\n<NewInternalClient></NewInternalClient>\r\n"
                     "<NewEnabled>1</NewEnabled>\r\n<NewPortMappingDescription></NewPortMappingDescription>\r\n"
                     "<NewLeaseDuration></NewLeaseDuration>\r\n",
                     nIndex);
            return std::string(sz);
        });
        // An index past the end of the list is answered with an error, and that ends the walk. A
        // lost connection or an expired limit ends it the same way, so the count alone does not
        // tell which it was.
        if (r != 0)
            break;
        const std::string strBody = AnswerBody(s_szAnswer);
        const char *pszBody = strBody.c_str();
        wan_port[i] = ElementPort(pszBody, "<NewExternalPort>", "</NewExternalPort>");
        local_port[i] = ElementPort(pszBody, "<NewInternalPort>", "</NewInternalPort>");
        const char *pszProto = get_in_string(pszBody, "<NewProtocol>", "</NewProtocol>");
        // get_in_string returns one shared buffer, so each result has to be used up before the
        // next call; that is why every element is converted as soon as it is fetched.
        map_protocol[i] = pszProto && strcmp(pszProto, "TCP") == 0 ? 1 : 0;
        const char *pszClient = get_in_string(pszBody, "<NewInternalClient>", "</NewInternalClient>");
        struct in_addr ia;
        if (pszClient && inet_pton(AF_INET, pszClient, &ia) == 1)
            map_ipaddr[i] = ia.s_addr;
    }
    return i;
}

} // namespace

// ---------------------------------------------------------------- readers

extern "C" int upnp_split_url(const char *pszUrl, char *pszHost, unsigned short *pnPort,
                              char *pszPath)
{
    // Splits an http URL into host, port and path, returning 0 or -1. Any output may be null; host
    // and path buffers need UPNP_URL_SIZE bytes. Outputs are written after all checks have passed,
    // so a failure leaves them as they were.
    if (!pszUrl || strncasecmp(pszUrl, "http://", 7) != 0)
        return -1;
    const char *pHost = pszUrl + 7;
    const char *p = pHost;
    while (*p && *p != ':' && *p != '/' && *p != '?' && *p != '#')
        p++;
    if (p == pHost)
        return -1;
    char szHost[UPNP_URL_SIZE];
    if (!Copy(szHost, sizeof szHost, pHost, (size_t)(p - pHost)))
        return -1;
    unsigned short nPort = 80;
    if (*p == ':') {
        const char *pPort = ++p;
        while (*p >= '0' && *p <= '9')
            p++;
        // "host:" with no digits yields 0 here and fails; it does not fall back to 80.
        nPort = ParsePort(pPort, p);
        if (!nPort)
            return -1;
    }
    // What follows the host or port must be a path or the end, so "host?x" and "host:80x" are
    // rejected. A query after a path stays part of the path.
    if (*p && *p != '/')
        return -1;
    char szPath[UPNP_URL_SIZE];
    if (!CopyStr(szPath, sizeof szPath, *p ? p : "/"))
        return -1;
    if (pszHost)
        strcpy(pszHost, szHost);
    if (pnPort)
        *pnPort = nPort;
    if (pszPath)
        strcpy(pszPath, szPath);
    return 0;
}

extern "C" int upnp_check_ssdp_answer(const char *pAnswer, int nLen, const char *pszSender,
                                      const char *pszFilter, char *pszUrl)
{
    // The status checks below read 12 bytes, hence the minimum. The buffer need not be terminated,
    // since everything after them works within nLen.
    if (!pAnswer || nLen < 12 || !pszSender)
        return -1;
    if ((strncmp(pAnswer, "HTTP/1.1 ", 9) != 0 && strncmp(pAnswer, "HTTP/1.0 ", 9) != 0) ||
        strncmp(pAnswer + 9, "200", 3) != 0 || (nLen > 12 && pAnswer[12] != ' ' && pAnswer[12] != '\r'))
        return -1;
    const char *pEnd = pAnswer + nLen;
    const char *pLine = (const char *)memchr(pAnswer, '\n', (size_t)nLen);
    // pLine points at a newline on entry, and the increment moves it to the start of the next
    // line. Lines may end in CRLF or a bare LF.
    while (pLine && ++pLine < pEnd) {
        const char *pEol = pLine;
        while (pEol < pEnd && *pEol != '\r' && *pEol != '\n')
            pEol++;
        if (pEol == pLine)
            break; // the empty line ends the head
        const char *pVal;
        // The first LOCATION line decides: if its URL fails any check the whole answer is refused,
        // and later lines are not tried.
        if (HeaderIs(pLine, pEol, "LOCATION", &pVal)) {
            const char *pValEnd = pEol;
            while (pValEnd > pVal && (pValEnd[-1] == ' ' || pValEnd[-1] == '\t'))
                pValEnd--;
            char szUrl[UPNP_URL_SIZE];
            // A zero byte inside the value would make the string functions below see a shorter URL
            // than the one received, so it is refused.
            if (pValEnd == pVal || !Copy(szUrl, sizeof szUrl, pVal, (size_t)(pValEnd - pVal)) ||
                memchr(szUrl, 0, (size_t)(pValEnd - pVal)))
                return -1;
            char szHost[UPNP_URL_SIZE];
            struct in_addr aHost, aSender;
            // The host must be a literal IPv4 address. Comparing the binary forms requires it to
            // be the address the datagram came from.
            if (upnp_split_url(szUrl, szHost, nullptr, nullptr) != 0 ||
                inet_pton(AF_INET, szHost, &aHost) != 1 || inet_pton(AF_INET, pszSender, &aSender) != 1 ||
                aHost.s_addr != aSender.s_addr)
                return -1; // SECURITY: only the sender's own description is fetched
            if (pszFilter && *pszFilter && !strstr(szUrl, pszFilter))
                return -1;
            if (pszUrl)
                strcpy(pszUrl, szUrl);
            return 0;
        }
        pLine = (const char *)memchr(pEol, '\n', (size_t)(pEnd - pEol));
    }
    return -1;
}

extern "C" int upnp_http_answer(const char *pIn, int nLen, int bClosed, char *pOut, int nCap,
                                int *pnOut, int *pnStatus)
{
    int nNeed, nOut = 0, nStatus = 0;
    if (!pIn || !pOut || nCap <= 0)
        return -1;
    // *pnOut and *pnStatus are passed on for a result of 1 only; for 0 and -1 the caller's
    // variables stay unchanged.
    const int r = HttpAnswer(pIn, nLen, bClosed != 0, pOut, nCap, &nOut, &nStatus, &nNeed);
    if (r > 0) {
        if (pnOut)
            *pnOut = nOut;
        if (pnStatus)
            *pnStatus = nStatus;
    }
    return r;
}

// ---------------------------------------------------------------- helpers

extern "C" char *get_in_string(const char *pszText, const char *pszOpen, const char *pszClose)
{
    // Returns the text between the first pszOpen and the first pszClose, in a static buffer that
    // the next call clears. Both tags are searched from the start, so a closing tag that precedes
    // the opening one gives null. An empty element also gives null, which callers treat like a
    // missing one.
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    memset(out_buf, 0, sizeof out_buf);
    if (!pszText || !pszOpen || !pszClose)
        return nullptr;
    const char *pOpen = strstr(pszText, pszOpen);
    const char *pClose = strstr(pszText, pszClose);
    if (!pOpen || !pClose)
        return nullptr;
    const char *pFrom = pOpen + strlen(pszOpen);
    if (pClose <= pFrom)
        return nullptr;
    if (!Copy(out_buf, sizeof out_buf, pFrom, (size_t)(pClose - pFrom)))
        return nullptr;
    return out_buf;
}

extern "C" int tcp_connect(const char *pszAddr, unsigned short nPort)
{
    // The caller owns the returned descriptor and must close it; -1 means no connection within
    // UPNP_HTTP_MS or the module's limit.
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    return Connect(pszAddr, nPort, Until(UPNP_HTTP_MS));
}

extern "C" const char *get_local_ip(int nSock)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    struct sockaddr_in sa;
    // Cleared first, so a failure returns "" and not the previous address. The result is a static
    // buffer, overwritten by the next call.
    s_szLocalIp[0] = 0;
    if (get_sock_addr(nSock, &sa) == 0)
        inet_ntop(AF_INET, &sa.sin_addr, s_szLocalIp, sizeof s_szLocalIp);
    return s_szLocalIp;
}

extern "C" void upnp_set_time_limit(int nMs)
{
    // 0 removes the limit, a positive value sets it that many milliseconds ahead, and a negative
    // one puts it in the past so that waits end at once. It deliberately takes no lock: waiting
    // for s_mtx would delay the call until the operation it is meant to shorten had finished.
    if (nMs == 0)
        s_nLimitAt.store(kNoLimit);
    else
        s_nLimitAt.store(nMs < 0 ? NowMs() - 1 : NowMs() + nMs);
}

// ---------------------------------------------------------------- steps of upnp_init

extern "C" int upnp_discovery(const char *pszFilter)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    const int nOn = 1;
    setsockopt(nFd, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof nOn);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, kSsdpAddr, &sa.sin_addr);
    int nResult = -1;
    const long long nDeadline = Until(UPNP_SEARCH_MS);
    // The length leaves out the string's terminating zero, which is not part of the message.
    if (sendto(nFd, kSearch, sizeof kSearch - 1, MSG_NOSIGNAL, (struct sockaddr *)&sa, sizeof sa) ==
        (ssize_t)(sizeof kSearch - 1)) {
        char szBuf[2048];
        for (;;) {
            const int nWait = Left(nDeadline);
            if (nWait <= 0)
                break;
            struct pollfd pfd = {nFd, POLLIN, 0};
            const int r = poll(&pfd, 1, nWait);
            if (r < 0 && errno != EINTR)
                break;
            if (r <= 0)
                continue;
            struct sockaddr_in from;
            socklen_t nFrom = sizeof from;
            const ssize_t n = recvfrom(nFd, szBuf, sizeof szBuf - 1, 0, (struct sockaddr *)&from, &nFrom);
            if (n <= 0)
                continue;
            char szSender[INET_ADDRSTRLEN], szUrl[UPNP_URL_SIZE];
            inet_ntop(AF_INET, &from.sin_addr, szSender, sizeof szSender);
            // An unsuitable answer, such as one the filter excludes, is skipped and listening goes
            // on until the deadline; the first suitable one wins.
            if (upnp_check_ssdp_answer(szBuf, (int)n, szSender, pszFilter, szUrl) != 0)
                continue;
            char szHost[UPNP_URL_SIZE], szPath[UPNP_URL_SIZE];
            unsigned short nPort;
            if (upnp_split_url(szUrl, szHost, &nPort, szPath) != 0)
                continue;
            strcpy(g_szUpnpDescribeUrl, szUrl);
            strcpy(g_szUpnpDescribeIp, szHost);
            g_nUpnpDescribePort = nPort;
            strcpy(g_szUpnpDescribeFile, szPath);
            nResult = 0;
            break;
        }
    }
    close(nFd);
    return nResult;
}

extern "C" int get_description(void)
{
    // Returns 0 for a complete 200 answer, -1 for no connection, -2 when the request was not sent,
    // and -3 otherwise. It needs the address, port and path that upnp_discovery stored.
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    const long long nDeadline = Until(UPNP_HTTP_MS);
    const int nFd = Connect(g_szUpnpDescribeIp, g_nUpnpDescribePort, nDeadline);
    if (nFd < 0)
        return -1;
    char szReq[UPNP_URL_SIZE * 2 + 64];
    const int nReq = snprintf(szReq, sizeof szReq, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n", g_szUpnpDescribeFile,
                              g_szUpnpDescribeIp, (int)g_nUpnpDescribePort);
    if (nReq <= 0 || nReq >= (int)sizeof szReq || !SendAll(nFd, szReq, nReq, nDeadline)) {
        close(nFd);
        return -2;
    }
    int nOut = 0, nStatus = 0;
    g_szUpnpDescribeFileCont[0] = 0;
    const int bRead = ReadAnswer(nFd, nDeadline, g_szUpnpDescribeFileCont, sizeof g_szUpnpDescribeFileCont, &nOut, &nStatus);
    close(nFd);
    if (!bRead) {
        // A failed read can leave a copied head or part of a body behind, so the buffer is emptied
        // again.
        g_szUpnpDescribeFileCont[0] = 0;
        return -3;
    }
    return nStatus == 200 ? 0 : -3;
}

extern "C" int parser_description(void)
{
    // Each failure has its own code: -1 base URL, -2 to -4 a missing device type, -5 no known
    // service, -6 and -7 the control URL, -8 its host, -9 its port or path. Results are gathered
    // in locals and stored at the end, so a description that fails leaves the previous control
    // address in place.
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    const std::string strText = AnswerBody(g_szUpnpDescribeFileCont);
    const char *pszText = strText.c_str();

    // Base URL: URLBase, or the location without its last element.
    char szBase[UPNP_URL_SIZE];
    const char *pszUrlBase = get_in_string(pszText, "<URLBase>", "</URLBase>");
    if (pszUrlBase) {
        std::string strTmp = pszUrlBase;
        // Decoding shortens the text but not the std::string's size, so it is read through c_str()
        // afterwards.
        XmlUnescape(&strTmp[0]);
        if (!CopyStr(szBase, sizeof szBase, strTmp.c_str()))
            return -1;
    } else {
        const char *pAfterScheme = strstr(g_szUpnpDescribeUrl, "://");
        const char *pLast = strrchr(g_szUpnpDescribeUrl, '/');
        size_t n = strlen(g_szUpnpDescribeUrl);
        // A location ending in /igd/desc.xml gives a base ending in /igd. When there is no path,
        // the last slash is the second one of "://", the test fails, and the whole location is
        // kept.
        if (pAfterScheme && pLast && pLast > pAfterScheme + 2)
            n = (size_t)(pLast - g_szUpnpDescribeUrl);
        if (!Copy(szBase, sizeof szBase, g_szUpnpDescribeUrl, n))
            return -1;
    }

    // Device chain, version 1 or 2.
    const struct {
        const char *pszType;
        int nCode;
    } kDevices[] = {{kIgdType, -2}, {kWanDevType, -3}, {kWanConnDevType, -4}};
    // Tests only that each type occurs somewhere in the text; how the devices are nested is not
    // examined.
    for (const auto &d : kDevices) {
        const std::string s1 = std::string(d.pszType) + "1", s2 = std::string(d.pszType) + "2";
        if (!strstr(pszText, s1.c_str()) && !strstr(pszText, s2.c_str()))
            return d.nCode;
    }

    const char *pszService = nullptr, *pAt = nullptr;
    for (const char *psz : kServices) {
        pAt = strstr(pszText, psz);
        if (pAt) {
            pszService = psz;
            break;
        }
    }
    if (!pszService)
        return -5;

    // Searching from the chosen service type onwards skips the controlURL of any service listed
    // before it.
    const char *pszCtl = get_in_string(pAt, "<controlURL>", "</controlURL>");
    if (!pszCtl)
        return -6;
    char szCtl[UPNP_URL_SIZE];
    {
        std::string strTmp = pszCtl;
        XmlUnescape(&strTmp[0]);
        if (!CopyStr(szCtl, sizeof szCtl, strTmp.c_str()))
            return -6;
    }

    // Control URL: an absolute one as it is; one from the root after the base's
    // host; a relative one after the base's path.
    char szUrl[UPNP_URL_SIZE], szPath[UPNP_URL_SIZE];
    const char *pScheme = strstr(szCtl, "://");
    // "://" marks a scheme only when no slash comes before it, so a relative path that carries a
    // URL in its query is not mistaken for an absolute one.
    if (pScheme && !memchr(szCtl, '/', (size_t)(pScheme - szCtl)) && strncasecmp(szCtl, "http://", 7) != 0)
        return -7; // an absolute URL of another scheme
    if (strncasecmp(szCtl, "http://", 7) == 0) {
        if (!CopyStr(szUrl, sizeof szUrl, szCtl))
            return -6;
    } else {
        std::string s = szBase;
        if (szCtl[0] == '/') {
            // Removes or adds a slash so that exactly one joins the two parts: base "/igd" with
            // "ctl" gives "/igd/ctl".
            if (!s.empty() && s.back() == '/')
                s.pop_back();
        } else if (s.empty() || s.back() != '/') {
            s += '/';
        }
        s += szCtl;
        if (!CopyStr(szUrl, sizeof szUrl, s.c_str()))
            return -6;
    }
    // Needed although the control URL was checked above, because a URLBase taken from the
    // description may itself use another scheme.
    if (strncasecmp(szUrl, "http://", 7) != 0)
        return -7;
    char szHost[UPNP_URL_SIZE];
    unsigned short nPort = 0;
    {
        const char *pHost = szUrl + 7;
        const char *p = pHost;
        while (*p && *p != ':' && *p != '/')
            p++;
        if (p == pHost || !Copy(szHost, sizeof szHost, pHost, (size_t)(p - pHost)))
            return -8;
        if (upnp_split_url(szUrl, nullptr, &nPort, szPath) != 0)
            return -9;
    }
    // If the base ends in /igd and the controlURL is /ctl, splitting the joined URL gives
    // /igd/ctl; this puts back /ctl, which is the path SoapCall posts to.
    if (szCtl[0] == '/')
        strcpy(szPath, szCtl); // the request target is the controlURL as given

    // All found: the module takes them.
    strcpy(g_szUpnpBaseUrl, szBase);
    strcpy(g_szUpnpServiceType, pszService);
    strcpy(g_szUpnpControlUrl, szUrl);
    strcpy(g_szUpnpControlPath, szPath);
    strcpy(g_szUpnpControlIp, szHost);
    g_nUpnpControlPort = nPort;
    return 0;
}

// ---------------------------------------------------------------- operations

extern "C" int upnp_init(const char *pszFilter)
{
    // Returns -1, -2 or -3 for the step that failed. The success flag is set only after all three;
    // a failure here does not clear a flag set by an earlier run.
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    upnpser[0] = 0;
    g_szUpnpDescribeUrl[0] = 0;
    if (pszFilter)
        snprintf(upnpser, sizeof upnpser, "%s", pszFilter);
    if (upnp_discovery(pszFilter) != 0)
        return -1;
    if (get_description() != 0)
        return -2;
    if (parser_description() != 0)
        return -3;
    g_bUpnpInitSuccess = 1;
    return 0;
}

extern "C" int upnp_add_portmap(const char *pszProto, const char *pszClient, const char *pszTag,
                                unsigned short nLocalPort, unsigned short nWanPort)
{
    // Returns 0 on success, -1 before a successful upnp_init, and otherwise SoapCall's codes. A
    // null protocol gives -3, the same value as a request that was not sent.
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    if (!g_bUpnpInitSuccess)
        return -1;
    if (!pszProto)
        return -3;
    char szTag[UPNP_TAG_MAX + 1] = "";
    char szMac[16] = "";
    // The MAC address stands in for a null tag only; an empty tag given by the caller is kept. If
    // the address cannot be read, the tag stays empty.
    if (!pszTag && KNet_GetMacAddr("eth0", szMac) == 0)
        pszTag = szMac;
    if (pszTag)
        snprintf(szTag, sizeof szTag, "%s", pszTag);
    // The tag was shortened before escaping, so that cut cannot fall in the middle of an entity.
    const std::string strProto = XmlTextEscape(pszProto), strTag = XmlTextEscape(szTag);
    const std::string strClient = pszClient ? XmlTextEscape(pszClient) : std::string();
    return SoapCall("AddPortMapping", [&](const char *pszLocal) {
        // Without a client, the mapping points at this device, by the local address of the
        // connection to the router.
        const std::string strWho = pszClient ? strClient : XmlTextEscape(pszLocal);
        char sz[1024];
        snprintf(sz, sizeof sz,
                 "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>%u</NewExternalPort>\r\n"
                 "<NewProtocol>%s</NewProtocol>\r\n<NewInternalPort>%u</NewInternalPort>\r\n"
                 "<NewInternalClient>%s</NewInternalClient>\r\n<NewEnabled>1</NewEnabled>\r\n"
                 "<NewPortMappingDescription>IPCam(%s)</NewPortMappingDescription>\r\n"
                 "<NewLeaseDuration>0</NewLeaseDuration>\r\n",
                 (unsigned int)nWanPort, strProto.c_str(), (unsigned int)nLocalPort, strWho.c_str(),
                 strTag.c_str());
        return std::string(sz);
    });
}

extern "C" int upnp_del_portmap(const char *pszProto, unsigned short nWanPort)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    if (!g_bUpnpInitSuccess)
        return -1;
    if (!pszProto)
        return -3;
    const std::string strProto = XmlTextEscape(pszProto);
    // Capturing by reference works because SoapCall runs the lambda before it returns.
    return SoapCall("DeletePortMapping", [&](const char *) {
        char sz[512];
        snprintf(sz, sizeof sz,
                 "<NewRemoteHost></NewRemoteHost>\r\n<NewExternalPort>%u</NewExternalPort>\r\n"
                 "<NewProtocol>%s</NewProtocol>\r\n",
                 (unsigned int)nWanPort, strProto.c_str());
        return std::string(sz);
    });
}

extern "C" int upnp_query_portmap(unsigned short **ppProto, unsigned short **ppLocalPort,
                                  unsigned short **ppWanPort, uint32_t **ppIpAddr)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    if (!g_bUpnpInitSuccess)
        return -1;
    // Callers receive pointers to the module's own arrays, not copies. The next query, find or
    // delete by address refills them, so entries must be read before then, and only up to the
    // returned count.
    const int n = WalkLocked();
    if (ppProto)
        *ppProto = map_protocol;
    if (ppLocalPort)
        *ppLocalPort = local_port;
    if (ppWanPort)
        *ppWanPort = wan_port;
    if (ppIpAddr)
        *ppIpAddr = map_ipaddr;
    return n;
}

extern "C" int upnp_find_portmap(const char *pszProto, unsigned short nWanPort)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    if (!g_bUpnpInitSuccess)
        return -1;
    // Anything but "TCP", null included, is looked up as 0, matching how WalkLocked stores
    // protocols.
    const unsigned short nProto = pszProto && strcmp(pszProto, "TCP") == 0 ? 1 : 0;
    const int n = WalkLocked();
    for (int i = 0; i < n; i++)
        if (map_protocol[i] == nProto && wan_port[i] == nWanPort)
            return 0;
    return -2;
}

extern "C" int upnp_del_ip(const char *pszAddr)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    struct in_addr ia;
    if (!g_bUpnpInitSuccess || !pszAddr || inet_pton(AF_INET, pszAddr, &ia) != 1)
        return 0;
    // The list is read completely before anything is deleted: removing entries during the walk
    // could shift the router's indexes and make it skip some. Deleting does not touch the arrays,
    // so the loop runs over a stable copy.
    const int n = WalkLocked();
    int nRemoved = 0;
    // Counts only deletions the router confirmed; a refused one is passed over and the loop goes
    // on.
    for (int i = 0; i < n; i++)
        if (map_ipaddr[i] == ia.s_addr && upnp_del_portmap(map_protocol[i] == 1 ? "TCP" : "UDP", wan_port[i]) == 0)
            nRemoved++;
    return nRemoved;
}

extern "C" int upnp_notify_device(void)
{
    std::lock_guard<std::recursive_mutex> lk(s_mtx);
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return 0;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, kSsdpAddr, &sa.sin_addr);
    char szBuf[2048], szLast[2048] = "";
    // Sends the same search as upnp_discovery but checks and stores nothing; the answers serve the
    // trace output alone.
    if (sendto(nFd, kSearch, sizeof kSearch - 1, MSG_NOSIGNAL, (struct sockaddr *)&sa, sizeof sa) > 0) {
        const long long nDeadline = Until(UPNP_NOTIFY_MS);
        for (;;) {
            const int nWait = Left(nDeadline);
            if (nWait <= 0)
                break;
            struct pollfd pfd = {nFd, POLLIN, 0};
            // Timeouts and errors both go round again, and Left ends the loop. An answer does not
            // end it either, so s_mtx stays held until UPNP_NOTIFY_MS or the module's limit has
            // passed.
            if (poll(&pfd, 1, nWait) <= 0)
                continue;
            const ssize_t n = recv(nFd, szBuf, sizeof szBuf - 1, 0);
            if (n > 0) {
                szBuf[n] = 0;
                // Each answer replaces the one before, so the trace shows the last to arrive, or
                // an empty text if there was none. The extra byte copies the terminator, for which
                // recv left room.
                memcpy(szLast, szBuf, (size_t)n + 1);
            }
        }
    }
    close(nFd);
    trace_print("TB rm, DBG, notify rsp = \n%s\n", szLast);
    return 0;
}
