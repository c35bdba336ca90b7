// RTSP client: URL check, TCP connection (with an optional HTTP CONNECT proxy),
// request texts, framing and interpretation of what arrives, Basic and Digest
// authentication, and the small socket and text helpers around them.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "auth/base64.h"
#include "auth/md5.h"
#include "net/s_sock.h"
#include "rtsp/rtsp_priv.h"
#include "sys/process.h"

namespace {

// The receive buffer in ProxyConnect is one byte larger, for the terminating zero. A proxy answer
// head that has not ended within this many bytes counts as a failure.
constexpr int PROXY_ANSWER_MAX = 4095;
// Upper limit, in characters, for peer text copied into a trace line or an error event.
constexpr int REASON_MAX = 127;

// GetOsVersionInfo hands out this fixed text; the running system is not asked.
const char kOsVersion[] = "Linux 2.6.1.4";

// Milliseconds on the monotonic clock, so setting the wall clock neither shortens nor stretches a
// send or proxy deadline. The value is only good for differences.
int64_t NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int StartsWith(const char *psz, const char *pszPrefix)
{
    return strncmp(psz, pszPrefix, strlen(pszPrefix)) == 0;
}

// Texts from the peer that go into log lines or events: printable ASCII only.
std::string Printable(const char *p, int nLen, int nMax)
{
    // Each byte gives exactly one character, with '?' for an unprintable one, so line breaks sent
    // by the peer cannot split a log line.
    std::string s;
    for (int i = 0; i < nLen && (int)s.size() < nMax; i++)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? p[i] : '?';
    return s;
}

// A value that may go inside a quoted header attribute.
int QuotedSafe(const std::string &s)
{
    // An empty text passes. A quote or backslash would end or alter the quoted attribute, and a
    // control character such as CR would end the header line.
    for (char c : s)
        if (c == '"' || c == '\\' || (unsigned char)c < 0x20 || c == 0x7f)
            return 0;
    return 1;
}

std::string Md5Hex(const std::string &s)
{
    char szHex[moru::MD5_HEX_BYTES];
    MD5Gen(s.data(), s.size(), szHex);
    return std::string(szHex, 32);
}

// Resolves a host name to an IPv4 address in host byte order; 0 when not found.
uint32_t ResolveHost(const char *pszHost)
{
    // A dotted address is converted directly, without the resolver. The all-zero address comes out
    // as 0 and so counts as not found.
    struct in_addr addr;
    if (inet_pton(AF_INET, pszHost, &addr) == 1)
        return ntohl(addr.s_addr);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *pRes = nullptr;
    if (getaddrinfo(pszHost, nullptr, &hints, &pRes) == 0 && pRes) {
        uint32_t nIp = ntohl(((struct sockaddr_in *)pRes->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(pRes);
        return nIp;
    }
    // Second attempt with the project's own lookup. Its result is treated as network byte order,
    // with all bits set as the failure value.
    unsigned int nNet = GetHostByNameEx(pszHost, nullptr);
    if (nNet == 0xFFFFFFFFu)
        return 0;
    return ntohl(nNet);
}

// Reads the proxy's answer head to its blank line; bytes behind it belong to the
// RTSP connection and go to the receive buffer (of a receiving connection; a
// tunnel's sending connection gets nothing worth keeping). 1 when it is a 2xx
// answer.
int ProxyConnect(RtspClient *pC, int nSock, int bReceiving)
{
    // The server is named by its address, so the proxy has no name to look up. The longest request
    // is 71 characters (two 15-digit-and-dot addresses with 5-digit ports), well within the
    // buffer.
    char szReq[128];
    struct in_addr addr;
    addr.s_addr = htonl(pC->nServerIp);
    char szIp[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, szIp, sizeof(szIp));
    int n = snprintf(szReq, sizeof(szReq), "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", szIp,
                     pC->nServerPort, szIp, pC->nServerPort);
    if (TcpSend(nSock, szReq, n) != 1)
        return 0;
    char szAns[PROXY_ANSWER_MAX + 1];
    int nFill = 0;
    // One deadline covers the whole head rather than each read, so a proxy sending a byte now and
    // then cannot hold the caller longer.
    int64_t nDeadline = NowMs() + RTSP_SEND_TIMEOUT_MS;
    for (;;) {
        int nLeft = (int)(nDeadline - NowMs());
        if (nLeft <= 0 || nFill >= PROXY_ANSWER_MAX)
            return 0;
        struct pollfd pfd = {nSock, POLLIN, 0};
        int r = poll(&pfd, 1, nLeft);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return 0;
        // MSG_DONTWAIT keeps the wait in poll, where the deadline applies; a wakeup without data
        // gives EAGAIN and goes round again. The size leaves the last byte of szAns for the
        // terminator.
        ssize_t nGot = recv(nSock, szAns + nFill, (size_t)(PROXY_ANSWER_MAX - nFill), MSG_DONTWAIT);
        if (nGot < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero means that the proxy closed the connection before its head was complete.
        if (nGot <= 0)
            return 0;
        nFill += (int)nGot;
        szAns[nFill] = 0;
        // The search starts from the beginning after each read because the blank line may arrive
        // split over two of them.
        const char *pEnd = (const char *)memmem(szAns, (size_t)nFill, "\r\n\r\n", 4);
        if (!pEnd)
            continue;
        int nHead = (int)(pEnd - szAns) + 4;
        if (!RtspProxyAnswerOk(szAns, nHead)) {
            trace_print("OpenTcpSocket(): proxy answered \"%s\"\r\n",
                        Printable(szAns, (int)(strchr(szAns, '\r') - szAns), REASON_MAX).c_str());
            return 0;
        }
        // With 60 bytes read and a head of 39, the other 21 already belong to the RTSP stream;
        // dropping them would lose the start of the server's data. The bound leaves room for the
        // terminating zero in pRecv.
        int nRest = nFill - nHead;
        if (bReceiving && nRest > 0 && nRest < RTSP_RECV_SIZE) {
            memcpy(pC->pRecv, szAns + nHead, (size_t)nRest);
            pC->nRecvFill = nRest;
            pC->pRecv[nRest] = 0;
        }
        return 1;
    }
}

}  // namespace

// Connects to the server, or to the proxy and through it, and gives a socket the caller owns. On
// -1 the socket is already closed and pErr holds the reason, except after a failed proxy exchange,
// where the code is 0. Callers must therefore test the return value and not the error code. On
// success pErr is left as it was.
int OpenTcpSocket(RtspClient *pC, RtspErr *pErr, int bReceiving)
{
    uint32_t nIp = pC->bProxy ? pC->nProxyIp : pC->nServerIp;
    int nPort = pC->bProxy ? pC->nProxyPort : pC->nServerPort;
    if (nIp == 0 || nPort < 1 || nPort > 65535) {
        pErr->Set(RTSP_ERR_ADDRESS, "invalid peer address");
        return -1;
    }
    // SOCK_CLOEXEC keeps a program started by this process from inheriting the connection and
    // holding it open.
    int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSock < 0) {
        pErr->Set(RTSP_ERR_SOCKET, "can't create socket. please ensure you've called WSAStartup()");
        return -1;
    }
    trace_print("connect(ip=0x%x, port=%d)...\r\n", nIp, nPort);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(nIp);
    sa.sin_port = htons((uint16_t)nPort);
    if (!connect_timeout(nSock, &sa, RTSP_CONNECT_SECONDS)) {
        // errno is printed before close, which may overwrite it.
        trace_print("connect() failed(errno=%d)!\r\n", errno);
        pErr->Set(RTSP_ERR_CONNECT, "can't connect to peer");
        close(nSock);
        return -1;
    }
    trace_print("connect(ip=0x%x, port=%d) OK\r\n", nIp, nPort);
    // Lingering for zero seconds makes close return at once and reset the connection, discarding
    // unsent data. DoClose closes with its locks held and so does not wait there for a slow peer.
    struct linger lg = {1, 0};
    setsockopt(nSock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    // The address tested is the one connected to, so the proxy's when there is one. For loopback,
    // or when the upper 16 bits match (0xC0A80105 >> 16 is 0xC0A8), small writes go out without
    // waiting to be merged.
    if (nIp == 0x7F000001u || (nIp >> 16) == 0xC0A8u || (nIp >> 16) == 0x0A00u) {
        int nOne = 1;
        setsockopt(nSock, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    }
    int nBuf = 131072;
    setsockopt(nSock, SOL_SOCKET, SO_SNDBUF, &nBuf, sizeof(nBuf));
    // These limits apply to blocking calls. TcpSendV and ProxyConnect pass MSG_DONTWAIT and keep
    // deadlines of their own.
    SetSendTimeOut(nSock, 15);
    SetRecvTimeOut(nSock, 15);
    if (pC->bProxy && !ProxyConnect(pC, nSock, bReceiving)) {
        close(nSock);
        pErr->nCode = 0;  // a refusing proxy raises no event
        return -1;
    }
    return nSock;
}

namespace {

// One "Authorization: ..." line for a request from the armed challenge.
std::string AuthLine(RtspClient *pC, const char *pszMethod, const char *pszUri)
{
    // Stays empty while no challenge is armed, so the request writer can append the result without
    // a test.
    std::string s;
    RtspAppendAuth(pC, pszMethod, pszUri, &s);
    return s;
}

// SETUP verbs carry the track number added to them, so they have several values and share the
// default branch. TEARDOWN would land there too, but RtspWriteRequest raises no error for it.
const char *SendErrorText(int nVerb)
{
    switch (nVerb) {
    case RTSP_VERB_DESCRIBE:
        return "send data error for DESCRIBE command";
    case RTSP_VERB_ANNOUNCE:
        return "send data error for ANNOUNCE command";
    case RTSP_VERB_PLAY:
        return "send data error for PLAY command";
    case RTSP_VERB_PAUSE:
        return "send data error for PAUSE command";
    case RTSP_VERB_OPTIONS:
        return "send data error for OPTIONS command";
    case RTSP_VERB_GET:
        return "send data error for HTTP/GET command";
    case RTSP_VERB_POST:
        return "send data error for HTTP/POST command";
    default:
        return "send data error for SETUP command";
    }
}

// SETUP's track: nTrack < 0 is the first enabled of the first two. -1 when none.
int SetupTrack(RtspClient *pC, int nTrack)
{
    // The acquire load is meant for a count published after the track fields, so that tracks below
    // the count are seen filled in.
    int nCount = pC->nTrackCount.load(std::memory_order_acquire);
    // A session needs track 0 or 1: with neither enabled the SETUP is refused, even when an
    // explicit later track is asked for.
    int bFirstTwo = (nCount > 0 && pC->tracks[0].bEnabled) || (nCount > 1 && pC->tracks[1].bEnabled);
    if (!bFirstTwo)
        return -1;
    // The test above has made sure that one of the two is enabled, so when track 0 is not, track 1
    // is.
    if (nTrack < 0)
        return pC->tracks[0].bEnabled && nCount > 0 ? 0 : 1;
    return nTrack < nCount ? nTrack : -1;
}

// Milliseconds as seconds with three decimals, as the Range header takes them: 61005 gives
// "61.005". The zero padding matters, since "61.5" would be another time.
std::string FmtMs(int nMs)
{
    char sz[32];
    snprintf(sz, sizeof(sz), "%d.%03d", nMs / 1000, nMs % 1000);
    return sz;
}

// The text passes through RtspRedact first, so credentials do not reach the log.
void LogOutgoing(const char *pszText, int nLen)
{
    trace_print("=====>\r\n");
    trace_print("\"%s\"\n", RtspRedact(pszText, nLen).c_str());
}

// The search starts behind nAfter. The -1 at the end is what tells TakeOk that the last SETUP is
// answered and PLAY can go out.
int NextEnabledTrack(RtspClient *pC, int nAfter)
{
    int nCount = pC->nTrackCount.load(std::memory_order_acquire);
    for (int i = nAfter + 1; i < nCount; i++)
        if (pC->tracks[i].bEnabled)
            return i;
    return -1;
}

// Parses a Digest or Basic challenge line (the value of WWW-Authenticate).
int ParseChallenge(const char *pVal, int nLen, int *pnScheme, std::string *pRealm, std::string *pNonce,
                   std::string *pOpaque)
{
    int nWord = 0;
    while (nWord < nLen && pVal[nWord] != ' ' && pVal[nWord] != '\t')
        nWord++;
    // The scheme numbers double as the order of preference in GenerateAuthString: 1 for Basic, 2
    // for Digest. A Basic challenge leaves the strings alone, because its answer needs no realm.
    if (nWord == 5 && strncasecmp(pVal, "Basic", 5) == 0) {
        *pnScheme = 1;
        return 1;
    }
    if (!(nWord == 6 && strncasecmp(pVal, "Digest", 6) == 0))
        return 0;
    int bRealm = 0, bNonce = 0;
    int i = nWord;
    // Each round takes one name=value pair. A quoted value may contain commas and blanks, as in
    // realm="a, b", while an unquoted one ends at the first of them.
    while (i < nLen) {
        while (i < nLen && (pVal[i] == ' ' || pVal[i] == '\t' || pVal[i] == ','))
            i++;
        int nName = i;
        while (i < nLen && pVal[i] != '=' && pVal[i] != ',' && pVal[i] != ' ')
            i++;
        std::string strName(pVal + nName, (size_t)(i - nName));
        // A word without '=' is passed over. The separator it stopped on is eaten at the top of
        // the next round, so the loop still advances.
        if (i >= nLen || pVal[i] != '=')
            continue;
        i++;
        std::string strValue;
        if (i < nLen && pVal[i] == '"') {
            int nStart = ++i;
            while (i < nLen && pVal[i] != '"')
                i++;
            // A quote that is not closed makes the whole challenge unusable.
            if (i >= nLen)
                return 0;
            strValue.assign(pVal + nStart, (size_t)(i - nStart));
            i++;
        } else {
            int nStart = i;
            while (i < nLen && pVal[i] != ',' && pVal[i] != ' ')
                i++;
            strValue.assign(pVal + nStart, (size_t)(i - nStart));
        }
        // Realm, nonce and opaque go back to the server inside quotes, so they must not break the
        // header line. The test covers attributes that are otherwise ignored as well.
        if (strValue.size() > RTSP_CHALLENGE_MAX || !QuotedSafe(strValue))
            return 0;
        if (strcasecmp(strName.c_str(), "realm") == 0) {
            *pRealm = strValue;
            bRealm = 1;
        } else if (strcasecmp(strName.c_str(), "nonce") == 0) {
            *pNonce = strValue;
            bNonce = 1;
        } else if (strcasecmp(strName.c_str(), "opaque") == 0) {
            *pOpaque = strValue;
        } else if (strcasecmp(strName.c_str(), "algorithm") == 0 && strcasecmp(strValue.c_str(), "MD5") != 0) {
            // The answer is computed with plain MD5, so another algorithm, MD5-sess included,
            // cannot be served. A challenge that names none is accepted.
            return 0;
        }
    }
    // The output strings may already be partly filled when this refuses, so callers must use them
    // only after a 1.
    if (!bRealm || !bNonce)
        return 0;
    *pnScheme = 2;
    return 1;
}

// A pulled track's RTP channel, as the SETUP answer's Transport names it
// ("interleaved=a-b"); the server may choose others than asked for.
void TakeSetupChannel(RtspClient *pC, int nTrack, const char *pszHead, int nHeadLen)
{
    RtspTrack *pT = &pC->tracks[nTrack];
    // A track with a description of its own is one this client sends (its SETUP asks for
    // mode=receive) and keeps the channel it has.
    if (!pT->strSdp.empty())
        return;
    const char *pVal;
    int nLen;
    if (!RtspFindHeader(pszHead, nHeadLen, "Transport", &pVal, &nLen))
        return;
    std::string strVal(pVal, (size_t)nLen);
    size_t nPos = strVal.find("interleaved=");
    if (nPos == std::string::npos)
        return;
    // 12 is the length of "interleaved=". From "interleaved=4-5" the 4 is taken; the second number
    // is not read.
    const char *p = strVal.c_str() + nPos + 12;
    int nChannel = 0, nDigits = 0;
    // Four digits at most keep the number from overflowing; a value such as 9999 is then dropped
    // by the range test below.
    while (*p >= '0' && *p <= '9' && nDigits < 4) {
        nChannel = nChannel * 10 + (*p++ - '0');
        nDigits++;
    }
    // An interleaved frame holds its channel in one byte, and RTP takes the even channel of a
    // pair. Anything else leaves the track's channel unchanged.
    if (nDigits > 0 && nChannel < 256 && (nChannel & 1) == 0)
        pT->nChannel = nChannel;
}

}  // namespace

// ---- small helpers ----

int GetOsVersionInfo(char *pszBuf, int nSize)
{
    // Gives the length actually stored, which is shorter than the full text when the buffer is too
    // small.
    if (!pszBuf || nSize <= 0)
        return 0;
    snprintf(pszBuf, (size_t)nSize, "%s", kOsVersion);
    return (int)strlen(pszBuf);
}

// Values outside 1 to 59 seconds become 20: 15 stays 15, while 0 and 60 both give 20. A zero
// passed on to the socket would mean waiting without limit. Returns 0 or -1 from setsockopt,
// unlike the 1 and 0 of the other helpers.
int SetSendTimeOut(int nSock, int nSeconds)
{
    struct timeval tv = {(nSeconds >= 1 && nSeconds <= 59) ? nSeconds : 20, 0};
    return setsockopt(nSock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Same range rule and return value as SetSendTimeOut, for blocking reads.
int SetRecvTimeOut(int nSock, int nSeconds)
{
    struct timeval tv = {(nSeconds >= 1 && nSeconds <= 59) ? nSeconds : 20, 0};
    return setsockopt(nSock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Must be called directly after the failed call, since a later library call may overwrite errno.
int SockLastError(void)
{
    return errno;
}

// The current flags are read first so that only O_NONBLOCK changes. Gives 1 on success and 0 on
// failure.
int SockSetNonblock(int nSock, int bNonblock)
{
    int nFlags = fcntl(nSock, F_GETFL, 0);
    if (nFlags < 0)
        return 0;
    nFlags = bNonblock ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    return fcntl(nSock, F_SETFL, nFlags) == 0 ? 1 : 0;
}

// Gives 1 when connected, or 0 with errno telling why. The socket stays open in both cases and
// remains the caller's to close.
int connect_timeout(int nSock, const struct sockaddr_in *pAddr, int nSeconds)
{
    int nOld = fcntl(nSock, F_GETFL, 0);
    if (nOld < 0)
        return 0;
    // Converts to milliseconds without overflow: 2147483 seconds still fit an int when multiplied
    // by 1000, and anything above is capped at INT_MAX. Zero and negative times become 0.
    const int nMs = nSeconds <= 0 ? 0 : nSeconds > INT_MAX / 1000 ? INT_MAX : nSeconds * 1000;
    int nResult = connect_s2(nSock, pAddr, nMs) == 0 ? 1 : 0;
    // The connect error is saved here because the fcntl below may replace errno.
    int nErr = errno;
    // Callers get the socket back in its own mode whichever way it went.
    if (fcntl(nSock, F_SETFL, nOld) != 0 && nResult) {
        // A socket that connected but could not get its old mode back is reported as failed, so
        // callers never go on with one in the wrong mode.
        nResult = 0;
        nErr = errno;
    }
    errno = nErr;
    return nResult;
}

// The text lies in the client's own buffer and is valid until the next call for the same client.
// RtspWriteRequest calls it with mtxWrite held, which keeps two writers from sharing the buffer.
const char *DateHeader(RtspClient *pC)
{
    // Fixed English names, so the process locale cannot change what goes on the wire.
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time(nullptr);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    // RFC 1123 (RFC 2326 12.18): the day before the month, two digits.
    snprintf(pC->szDate, sizeof(pC->szDate), "Date: %s, %02d %s %04d %02d:%02d:%02d GMT\r\n", kDays[tmv.tm_wday],
             tmv.tm_mday, kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return pC->szDate;
}

// Finds the first header of that name, ignoring case. The value points into the head and is not
// zero-terminated, so callers must use the length, which may be 0. Without a match the outputs are
// not touched.
int RtspFindHeader(const char *pszHead, int nHeadLen, const char *pszName, const char **ppValue, int *pnValueLen)
{
    size_t nName = strlen(pszName);
    const char *pEnd = pszHead + nHeadLen;
    const char *p = (const char *)memchr(pszHead, '\n', (size_t)nHeadLen);  // past the first line
    while (p && p < pEnd) {
        p++;
        // A last line without a line break is still searched, up to the end of the head.
        const char *pLineEnd = (const char *)memchr(p, '\n', (size_t)(pEnd - p));
        if (!pLineEnd)
            pLineEnd = pEnd;
        if ((size_t)(pLineEnd - p) > nName && strncasecmp(p, pszName, nName) == 0) {
            const char *q = p + nName;
            while (q < pLineEnd && (*q == ' ' || *q == '\t'))
                q++;
            // Requiring the colon after optional blanks keeps a longer name from matching: looking
            // for "Session" does not find "Session-Id: 7".
            if (q < pLineEnd && *q == ':') {
                q++;
                while (q < pLineEnd && (*q == ' ' || *q == '\t'))
                    q++;
                const char *v = pLineEnd;
                while (v > q && (v[-1] == '\r' || v[-1] == '\n' || v[-1] == ' '))
                    v--;
                *ppValue = q;
                *pnValueLen = (int)(v - q);
                return 1;
            }
        }
        // p is left on the line break, which the loop steps over first.
        p = pLineEnd < pEnd ? pLineEnd : nullptr;
    }
    return 0;
}

// Measures the message at the start of the buffer: its total length when complete, 0 when more
// bytes are needed, -1 when it cannot be used. A 100-byte head announcing 20 body bytes gives 0
// while 110 bytes are there and 120 from then on, whatever follows. *pnHeadLen is set once the
// head is complete, even if the result is 0 or -1.
int RtspFrameUnit(const char *pBuf, int nLen, int *pnBody, int *pnHeadLen)
{
    *pnBody = 0;
    const char *pEnd = (const char *)memmem(pBuf, (size_t)nLen, "\r\n\r\n", 4);
    if (!pEnd)
        return 0;
    int nHead = (int)(pEnd - pBuf) + 4;
    *pnHeadLen = nHead;
    const char *pVal;
    int nValLen;
    if (RtspFindHeader(pBuf, nHead, "Content-Length", &pVal, &nValLen)) {
        long nBody = 0;
        // Six digits at most keep the sum small. An empty length is refused rather than read as
        // zero.
        if (nValLen == 0 || nValLen > 6)
            return -1;
        for (int i = 0; i < nValLen; i++) {
            if (pVal[i] < '0' || pVal[i] > '9')
                return -1;
            nBody = nBody * 10 + (pVal[i] - '0');
        }
        // Head, body and a terminating zero must fit the receive buffer together. A larger message
        // could never become complete there and would be waited for without end.
        if (nBody > RTSP_RECV_SIZE - 1 - nHead)
            return -1;
        *pnBody = (int)nBody;
    }
    if (nLen < nHead + *pnBody)
        return 0;
    return nHead + *pnBody;
}

// Remembers an extended request in a ring. When the ring is full the oldest entry is overwritten,
// and an answer to that one then matches nothing.
void RtspNoteExt(RtspClient *pC, uint32_t nCSeq, const char *pszMethod)
{
    RtspPendingExt *pE = &pC->aPendingExt[pC->nPendingExtNext];
    pC->nPendingExtNext = (pC->nPendingExtNext + 1) % RTSP_EXT_PENDING;
    pE->nCSeq = nCSeq;
    snprintf(pE->szMethod, sizeof(pE->szMethod), "%s", pszMethod);
}

// Hands out the method noted for this number and frees the entry, so a second answer with the same
// number finds nothing. Zero marks a free entry and therefore never matches.
int RtspTakeExt(RtspClient *pC, uint32_t nCSeq, char *pszMethod, size_t nSize)
{
    for (RtspPendingExt &e : pC->aPendingExt) {
        if (e.nCSeq != 0 && e.nCSeq == nCSeq) {
            snprintf(pszMethod, nSize, "%s", e.szMethod);
            e.nCSeq = 0;
            return 1;
        }
    }
    return 0;
}

// DoClose starts the numbering at 1 again, so an entry kept from the old connection could claim
// the answer to a new request.
void RtspForgetExt(RtspClient *pC)
{
    for (RtspPendingExt &e : pC->aPendingExt)
        e.nCSeq = 0;
    pC->nPendingExtNext = 0;
}

// Gives 0, leaving *pnCSeq alone, when the header is absent or is not a plain number. Ten digits
// are allowed because 4294967295 has ten.
int RtspAnswerCSeq(const char *pszHead, int nHeadLen, uint32_t *pnCSeq)
{
    const char *pVal;
    int nValLen;
    if (!RtspFindHeader(pszHead, nHeadLen, "CSeq", &pVal, &nValLen) || nValLen < 1 || nValLen > 10)
        return 0;
    uint64_t n = 0;
    for (int i = 0; i < nValLen; i++) {
        if (pVal[i] < '0' || pVal[i] > '9')
            return 0;
        n = n * 10 + (uint64_t)(pVal[i] - '0');
    }
    // Ten digits can exceed 32 bits, 9999999999 for one. The 64-bit sum holds that, and it is
    // refused here instead of wrapping to a number that might match.
    if (n > 0xFFFFFFFFu)
        return 0;
    *pnCSeq = (uint32_t)n;
    return 1;
}

// Copies the text line by line and replaces the value of credential headers: "Authorization: Basic
// abc" becomes "Authorization: ***". Names are compared without case, and other lines are copied
// unchanged.
std::string RtspRedact(const char *pszText, int nLen)
{
    static const char *const kSecret[] = {"Authorization:", "Proxy-Authorization:", "UserAuth:"};
    std::string s;
    int i = 0;
    while (i < nLen) {
        const char *pLine = pszText + i;
        const char *pNl = (const char *)memchr(pLine, '\n', (size_t)(nLen - i));
        // The length includes the line break. A last line without one runs to the end of the text.
        int nLine = pNl ? (int)(pNl - pLine) + 1 : nLen - i;
        int bSecret = 0;
        for (const char *pszName : kSecret) {
            size_t n = strlen(pszName);
            if ((size_t)nLine >= n && strncasecmp(pLine, pszName, n) == 0) {
                s.append(pLine, n);
                s += " ***\r\n";
                bSecret = 1;
                break;
            }
        }
        if (!bSecret)
            s.append(pLine, (size_t)nLine);
        i += nLine;
    }
    return s;
}

// Gives 1 with a fresh cookie in szCookie, or 0 with the previous one still there.
int RtspNewCookie(RtspClient *pC)
{
    // SECURITY: the cookie is all that binds a POST to its GET; a guessable
    // one (a clock) would let another program's POST take this tunnel.
    unsigned char rnd[RTSP_COOKIE_BYTES];
    ssize_t n;
    do {
        n = getrandom(rnd, sizeof(rnd), 0);
    } while (n < 0 && errno == EINTR);
    // A short read counts as a failure too, so a cookie is never built from partly unset bytes.
    if (n != (ssize_t)sizeof(rnd)) {
        trace_print("RtspNewCookie(): no random bytes (errno=%d)\r\n", errno);
        return 0;
    }
    static_assert(sizeof(((RtspClient *)nullptr)->szCookie) > 4 * RTSP_COOKIE_BYTES / 3, "cookie buffer");
    Base64EncodeBinary(pC->szCookie, rnd, sizeof(rnd));
    return 1;
}

// Twelve characters is the shortest usable answer, such as "HTTP/1.1 200".
int RtspProxyAnswerOk(const char *pszHead, int nLen)
{
    // "HTTP/1.x 2xx ..."
    if (nLen < 12 || strncmp(pszHead, "HTTP/", 5) != 0)
        return 0;
    const char *p = (const char *)memchr(pszHead, ' ', (size_t)nLen);
    if (!p || p + 4 > pszHead + nLen)
        return 0;
    // After the three digits must come a blank, a CR or the end, so "2000" is not taken for 200.
    return p[1] == '2' && p[2] >= '0' && p[2] <= '9' && p[3] >= '0' && p[3] <= '9' &&
           (p + 4 == pszHead + nLen || p[4] == ' ' || p[4] == '\r');
}

// ---- connection ----

int RtspCheckUrl(RtspClient *pC, const char *pszUrl, RtspErr *pErr)
{
    static const struct {
        const char *pszScheme;
        int nTcp;  // -1 keep
        int bTunnel;
    } kSchemes[] = {{"rtsp://", -1, 0}, {"rtspu://", 0, 0}, {"rtspt://", 1, 0}, {"http://", 1, 1}};
    // Set in advance so that each plain return 0 below reports it. It is replaced for UDP and
    // cleared at the end on success.
    pErr->Set(RTSP_ERR_URL, "invalid URL");
    if (!pszUrl || !*pszUrl)
        return 0;
    for (const char *p = pszUrl; *p; p++)
        if ((unsigned char)*p <= 0x20 || *p == 0x7f)
            return 0;  // SECURITY: the URL goes into every request line
    int nScheme = -1;
    // The prefixes include "://", so at most one of them can match.
    for (int i = 0; i < 4; i++)
        if (strncasecmp(pszUrl, kSchemes[i].pszScheme, strlen(kSchemes[i].pszScheme)) == 0)
            nScheme = i;
    if (nScheme < 0)
        return 0;
    const char *pRest = pszUrl + strlen(kSchemes[nScheme].pszScheme);
    // A slash after a non-empty host part is required, since the later steps split the URL there.
    const char *pSlash = strchr(pRest, '/');
    if (!pSlash || pSlash == pRest)
        return 0;
    // The last '@' before the slash ends the credentials and the first colon splits them, so a
    // password may contain both: "u:p@q@cam/live" gives user u, password "p@q" and host cam. A
    // name without a colon is dropped and sets no credentials.
    const char *pAt = nullptr;
    for (const char *p = pRest; p < pSlash; p++)
        if (*p == '@')
            pAt = p;
    std::string strUser, strPass;
    int bCreds = 0;
    if (pAt) {
        const char *pColon = (const char *)memchr(pRest, ':', (size_t)(pAt - pRest));
        if (pColon) {
            strUser.assign(pRest, (size_t)(pColon - pRest));
            strPass.assign(pColon + 1, (size_t)(pAt - pColon - 1));
            // The user name goes into a quoted Digest attribute.
            if (strUser.size() > RTSP_CRED_MAX || strPass.size() > RTSP_CRED_MAX ||
                strUser.find('"') != std::string::npos)
                return 0;
            bCreds = 1;
        }
        pRest = pAt + 1;
        if (pRest == pSlash)
            return 0;
    }
    std::string strUrl = std::string("rtsp://") + pRest;
    if (strUrl.size() > RTSP_URL_MAX)
        return 0;
    memcpy(pC->szUrl, strUrl.c_str(), strUrl.size() + 1);
    // A URL without credentials leaves those set earlier in place.
    if (bCreds) {
        memcpy(pC->szUser, strUser.c_str(), strUser.size() + 1);
        memcpy(pC->szPassword, strPass.c_str(), strPass.size() + 1);
    }
    // A plain rtsp URL keeps the transport chosen before, so it too ends in the UDP error below
    // when bTcp is 0.
    if (kSchemes[nScheme].nTcp >= 0)
        pC->bTcp = kSchemes[nScheme].nTcp;
    pC->bTunnel = kSchemes[nScheme].bTunnel;
    if (!pC->bTcp) {
        pErr->Set(RTSP_ERR_UDP, "RTSP over UDP is unsupported currently");
        return 0;
    }
    pErr->nCode = 0;
    return 1;
}

// Gives 1 at once when a connection is already open. Otherwise szUrl must hold the form
// RtspCheckUrl stores, because the host is read from behind its fixed prefix. Failures return 0
// with the reason in pErr.
int RtspOpenConnection(RtspClient *pC, RtspErr *pErr)
{
    pErr->nCode = 0;
    if (pC->nSock.load() >= 0)
        return 1;
    // In tunnel mode this is the receiving connection; the GET goes on it with
    // the first DESCRIBE or ANNOUNCE.
    pC->nTunnelStep = RTSP_TUNNEL_NONE;
    const char *pHost = pC->szUrl + 7;
    const char *pSlash = strchr(pHost, '/');
    size_t nHostPart = pSlash ? (size_t)(pSlash - pHost) : strlen(pHost);
    std::string strHost(pHost, nHostPart);
    int nPort = 554;
    size_t nColon = strHost.find(':');
    if (nColon != std::string::npos) {
        std::string strPort = strHost.substr(nColon + 1);
        strHost.resize(nColon);
        long n = 0;
        // A port of more than five digits is refused before it is added up.
        if (strPort.empty() || strPort.size() > 5)
            n = -1;
        // Once n is -1 it stays so: "80a" goes 8, 80, -1 and is then refused, as is an empty port.
        for (char c : strPort)
            n = (n < 0 || c < '0' || c > '9') ? -1 : n * 10 + (c - '0');
        if (n < 1 || n > 65535) {
            pErr->Set(RTSP_ERR_ADDRESS, "can't resolve peer address");
            return 0;
        }
        nPort = (int)n;
    }
    // The lookup may block for a while; mtxSock is not held during it.
    uint32_t nIp = strHost.empty() ? 0 : ResolveHost(strHost.c_str());
    if (nIp == 0) {
        pErr->Set(RTSP_ERR_ADDRESS, "can't resolve peer address");
        return 0;
    }
    pC->nServerIp = nIp;
    pC->nServerPort = nPort;
    // Must come before OpenTcpSocket, because ProxyConnect may already put the first RTSP bytes
    // into the buffer, and clearing it afterwards would lose them.
    pC->nRecvFill = 0;
    pC->nRecvSkip = 0;
    int nSock = OpenTcpSocket(pC, pErr, 1);
    if (nSock < 0)
        return 0;
    pC->nLastActivity = getElapsedTime();
    {
        // DoClose takes the same lock to close, so code holding mtxSock can rely on the descriptor
        // staying open.
        std::lock_guard<std::mutex> lock(pC->mtxSock);
        pC->nSock.store(nSock);
    }
    // A worker idle without a connection starts reading this one now.
    RtspWake(pC);
    return 1;
}

// Returns the client to its unconnected state. The caller must hold mtxWrite, and mtxSock is taken
// inside it, so code needing both has to lock in that order. It raises no event: callers do that
// themselves after releasing the lock.
void DoClose(RtspClient *pC, int bOwnerStop)
{
    // Numbering restarts with each connection, which is why the outstanding request and the noted
    // extended ones are forgotten below.
    pC->nCSeq = 1;
    pC->nRecvFill = 0;
    pC->nRecvSkip = 0;
    pC->nTunnelStep = 0;
    pC->bPlaying = 0;
    pC->bSetupDone = 0;
    // A connection lost after PLAY is a break whatever closed it, so the owner
    // builds a new client.
    if (pC->bPlayedOnce && !bOwnerStop)
        pC->bBroken = 1;
    // Cleared after the test above, so closing again before the next PLAY does not mark another
    // break.
    pC->bPlayedOnce = 0;
    pC->nState = RTSP_SESSION_CLOSED;
    pC->nOutstanding = 0;
    pC->nOutstandingCSeq = 0;
    RtspForgetExt(pC);
    for (int i = 0; i < RTSP_MAX_TRACKS; i++) {
        pC->tracks[i].nStartOffsetMs = 0;
        pC->tracks[i].nBaseTs = 0;
    }
    {
        std::lock_guard<std::mutex> lock(pC->mtxSock);
        // Exchanging for -1 makes a repeated call harmless: the descriptor is closed once, and a
        // number the system has since reused is not hit.
        int nOld = pC->nSock.exchange(-1);
        if (nOld >= 0)
            close(nOld);
        nOld = pC->nSendSock.exchange(-1);
        if (nOld >= 0)
            close(nOld);
    }
    // TakeSessionAndSdp accepts an id only while this is empty, so an old one would block the id
    // of the next session.
    pC->strSession.clear();
    pC->nAuthScheme = 0;
    // A new tunnel gets a new cookie; without random bytes it keeps the old
    // one, which no server session holds any more.
    RtspNewCookie(pC);
    trace_print("DoClose().\r\n");
}

// For callers that do not hold mtxWrite. With the lock already held this would deadlock, so such
// code calls DoClose directly.
void RtspClose(RtspClient *pC, int bOwnerStop)
{
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    DoClose(pC, bOwnerStop);
}

// Sends all the pieces in order within the deadline and gives 1, or 0 on failure. The caller's
// array is modified on the way. After a 0 part of the data may already be out, so the stream is no
// longer in step and the connection has to be closed, which is left to the caller.
int TcpSendV(int nSock, struct iovec *pIov, int nIov, int nTimeoutMs)
{
    int64_t nDeadline = NowMs() + nTimeoutMs;
    int bLogged = 0;
    while (nIov > 0) {
        // Empty pieces are dropped first, because sending nothing but empty ones would return 0
        // and be taken for an error.
        if (pIov->iov_len == 0) {
            pIov++;
            nIov--;
            continue;
        }
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = pIov;
        // The system accepts at most IOV_MAX pieces per call; the others follow in later rounds.
        msg.msg_iovlen = (size_t)(nIov < IOV_MAX ? nIov : IOV_MAX);
        // MSG_NOSIGNAL turns a connection closed by the peer into an error code instead of a
        // SIGPIPE that would end the process. MSG_DONTWAIT leaves the waiting to the poll below.
        ssize_t n = sendmsg(nSock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            size_t nDone = (size_t)n;
            // Steps over what was sent. With pieces of 100 and 50 bytes and 120 sent, the first is
            // finished and the second continues 20 bytes in with 30 left.
            while (nIov > 0 && nDone >= pIov->iov_len) {
                nDone -= pIov->iov_len;
                pIov++;
                nIov--;
            }
            if (nIov > 0) {
                pIov->iov_base = (char *)pIov->iov_base + nDone;
                pIov->iov_len -= nDone;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ETIMEDOUT || errno == ENOBUFS)) {
            // Logged once per call, so a slow peer does not fill the log.
            if (!bLogged) {
                trace_print(errno == ETIMEDOUT ? "send()==ETIMEDOUT\r\n"
                            : errno == ENOBUFS ? "send()==ENOBUFS\r\n"
                                               : "send()==EWOULDBLOCK\r\n");
                bLogged = 1;
            }
            // The deadline is set once and is tested only when the socket accepts nothing.
            int nLeft = (int)(nDeadline - NowMs());
            if (nLeft <= 0) {
                trace_print("TcpSend() could not send within %d ms! The network will be closed.\r\n", nTimeoutMs);
                return 0;
            }
            struct pollfd pfd = {nSock, POLLOUT, 0};
            // The result is not needed: after readiness, timeout or an interruption the next
            // sendmsg shows how things stand.
            poll(&pfd, 1, nLeft);
            continue;
        }
        trace_print("send() errno=%d(0x%X)\r\n", errno, errno);
        trace_print("TcpSend() ERROR! The network will be closed.\r\n");
        return 0;
    }
    return 1;
}

// Gives 1 when everything was sent and 0 otherwise, not a byte count.
int TcpSend(int nSock, const void *pData, int nLen)
{
    struct iovec iov = {(void *)pData, (size_t)nLen};
    return TcpSendV(nSock, &iov, 1, RTSP_SEND_TIMEOUT_MS);
}

// ---- authentication ----

void RtspAppendAuth(RtspClient *pC, const char *pszMethod, const char *pszUri, std::string *pOut)
{
    // With scheme 0 nothing is appended and the request goes out without credentials.
    if (pC->nAuthScheme == 1) {
        std::string strPair = std::string(pC->szUser) + ":" + pC->szPassword;
        *pOut += "Authorization: Basic ";
        *pOut += Base64EncodeString(strPair.data(), strPair.size());
        *pOut += "\r\n";
    } else if (pC->nAuthScheme == 2) {
        // Digest in its form without qop: the hash of user, realm and password, the nonce, and the
        // hash of method and URI are joined by colons and hashed again. The URI must be the exact
        // text of the request line, or the server computes a different response.
        std::string strHa1 = Md5Hex(std::string(pC->szUser) + ":" + pC->strRealm + ":" + pC->szPassword);
        std::string strHa2 = Md5Hex(std::string(pszMethod) + ":" + pszUri);
        std::string strResp = Md5Hex(strHa1 + ":" + pC->strNonce + ":" + strHa2);
        *pOut += "Authorization: Digest username=\"";
        *pOut += pC->szUser;
        *pOut += "\", realm=\"" + pC->strRealm + "\", nonce=\"" + pC->strNonce + "\", uri=\"" + pszUri +
                 "\", response=\"" + strResp + "\"";
        // Sent back unchanged, and only when the challenge contained one.
        if (!pC->strOpaque.empty())
            *pOut += ", opaque=\"" + pC->strOpaque + "\"";
        *pOut += "\r\n";
    }
}

// Picks the best challenge of a 401 answer and arms it for the requests that follow. Gives 0,
// leaving the client's challenge as it was, when there is nothing usable. It takes mtxWrite
// itself, so the caller must not hold it.
int GenerateAuthString(RtspClient *pC, const char *pszAnswer, int nVerb)
{
    (void)nVerb;  // each request hashes its own method and URI when it is written
    const char *pHeadEnd = strstr(pszAnswer, "\r\n\r\n");
    // Adding 2 keeps the line break of the last header and leaves out the blank line.
    int nHead = pHeadEnd ? (int)(pHeadEnd - pszAnswer) + 2 : (int)strlen(pszAnswer);
    // Several challenges may be offered: Digest is preferred over Basic.
    int nBest = 0;
    std::string strRealm, strNonce, strOpaque;
    const char *p = pszAnswer;
    int nLeft = nHead;
    const char *pVal;
    int nValLen;
    while (nLeft > 0 && RtspFindHeader(p, nLeft, "WWW-Authenticate", &pVal, &nValLen)) {
        int nScheme = 0;
        std::string r, n, o;
        // The strict comparison keeps the first of two challenges with the same scheme.
        if (ParseChallenge(pVal, nValLen, &nScheme, &r, &n, &o) && nScheme > nBest) {
            nBest = nScheme;
            strRealm = r;
            strNonce = n;
            strOpaque = o;
        }
        // Continue after this header line (its line start is what the next search skips).
        const char *pNext = pVal + nValLen;
        nLeft -= (int)(pNext - p);
        p = pNext;
    }
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    // Without a user name there is nothing to answer with.
    if (!nBest || !pC->szUser[0])
        return 0;
    // Basic sends the password merely encoded, so a client limited to Digest gives up instead of
    // falling back to it.
    if (pC->bDigestOnly && nBest != 2) {
        trace_print("GenerateAuthString(): the server asks for Basic; these credentials go by Digest only.\r\n");
        return 0;
    }
    pC->nAuthScheme = nBest;
    pC->strRealm = strRealm;
    pC->strNonce = strNonce;
    pC->strOpaque = strOpaque;
    return 1;
}

// ---- requests ----

int RtspWriteRequest(RtspClient *pC, int nVerb, int nTrack)
{
    // Both failures are only noted under the lock and reported after it is released, so no error
    // event is raised with mtxWrite held.
    int bOk = 0;
    int bNoTrack = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        std::string strHead;
        const std::string *pBody = nullptr;
        char szLine[512];
        std::string strUri = pC->szUrl;
        // Looked up before the track number is added to nVerb below.
        const char *pszMethod = g_aszRtspVerbs[nVerb];
        unsigned nCSeq = pC->nCSeq;
        std::string strSessionLine = pC->strSession.empty() ? "" : "Session: " + pC->strSession + "\r\n";
        std::string strCookieLine = pC->bTunnel ? std::string("x-sessioncookie: ") + pC->szCookie + "\r\n" : "";
        if (nVerb == RTSP_VERB_SETUP) {
            nTrack = SetupTrack(pC, nTrack);
            if (nTrack < 0) {
                bNoTrack = 1;
            } else {
                // The track travels in the verb: SETUP for track 1 becomes RTSP_VERB_SETUP + 1.
                // TakeOk and RetryWithAuth subtract it again to learn which track was answered.
                nVerb = RTSP_VERB_SETUP + nTrack;
                snprintf(szLine, sizeof(szLine), "/trackID=%d", pC->tracks[nTrack].nTrackId);
                strUri += szLine;
            }
        } else if (nVerb >= RTSP_VERB_SETUP && nVerb < RTSP_VERB_OPTIONS) {
            // A verb that already carries its track is taken apart the other way round.
            nTrack = nVerb - RTSP_VERB_SETUP;
            snprintf(szLine, sizeof(szLine), "/trackID=%d", pC->tracks[nTrack].nTrackId);
            strUri += szLine;
        }
        if (!bNoTrack) {
            snprintf(szLine, sizeof(szLine), "%s %s RTSP/1.0\r\nCSeq: %u\r\n", pszMethod, strUri.c_str(), nCSeq);
            strHead = szLine;
            switch (nVerb) {
            case RTSP_VERB_DESCRIBE:
                strHead += strCookieLine + "Accept: application/sdp\r\nBandwidth: 128000\r\nUser-Agent: ";
                strHead += pC->szUserAgent;
                strHead += "\r\n";
                break;
            case RTSP_VERB_ANNOUNCE:
                snprintf(szLine, sizeof(szLine), "Content-Type: application/sdp\r\nContent-length: %d\r\n",
                         (int)pC->strSdp.size());
                strHead += strCookieLine + szLine;
                pBody = &pC->strSdp;  // written from where it lies, under the same lock
                break;
            case RTSP_VERB_PLAY:
                // An end of 0 leaves the range open: start 1500 gives "npt=1.500-", and with end
                // 61005 "npt=1.500-61.005".
                strHead += "Session: " + pC->strSession + "\r\nRange: npt=" + FmtMs(pC->nPlayStartMs.load()) + "-" +
                           (pC->nRangeEndMs.load() ? FmtMs(pC->nRangeEndMs.load()) : "") +
                           "\r\nx-prebuffer: maxtime=2.000000\r\nx-transport-options: late-tolerance=1.400000\r\n"
                           "User-Agent: " +
                           pC->szUserAgent + "\r\n";
                break;
            case RTSP_VERB_PAUSE:
            case RTSP_VERB_OPTIONS:
                break;
            case RTSP_VERB_TEARDOWN:
                strHead += std::string("User-Agent: ") + pC->szUserAgent + "\r\n";
                break;
            default:  // SETUP
                // The session line is empty for the first SETUP. Later ones carry the id from its
                // answer and so join the same session.
                strHead += strSessionLine + "x-dynamic-rate: 1\r\n";
                if (pC->tracks[nTrack].strSdp.empty())
                    strHead += "x-transport-options: late-tolerance=1.400000\r\n";
                // Each track asks for a channel pair of its own, so track 1 gets 2-3. A track with
                // a description is sent by this client, and the server is told to receive it.
                snprintf(szLine, sizeof(szLine), "Transport: RTP/AVP/TCP;unicast;%sinterleaved=%d-%d\r\n",
                         pC->tracks[nTrack].strSdp.empty() ? "" : "mode=receive;", 2 * nTrack, 2 * nTrack + 1);
                strHead += szLine;
                strHead += std::string("User-Agent: ") + pC->szUserAgent + "\r\n";
                break;
            }
            strHead += DateHeader(pC);
            // Built from the same method and URI as the request line, as a Digest answer requires.
            strHead += AuthLine(pC, pszMethod, strUri.c_str());
            strHead += "\r\n";
            pC->nCSeq++;
            // The answer is matched against these two under the same lock. TEARDOWN is left out,
            // so an answer with its CSeq belongs to no recorded request.
            if (nVerb != RTSP_VERB_TEARDOWN) {
                pC->nOutstanding = nVerb;
                pC->nOutstandingCSeq = nCSeq;
            }
            if (nVerb == RTSP_VERB_OPTIONS) {
                pC->nLastActivity = getElapsedTime();
                LogOutgoing(strHead.c_str(), (int)strHead.size());
            }
            struct iovec iov[2] = {{(void *)strHead.data(), strHead.size()},
                                   {pBody ? (void *)pBody->data() : nullptr, pBody ? pBody->size() : 0}};
            bOk = RtspWriteRaw(pC, iov, pBody ? 2 : 1);
            if (bOk && nVerb == RTSP_VERB_TEARDOWN)
                pC->nState = RTSP_SESSION_CLOSED;
            // DoClose and not RtspClose, because mtxWrite is already held here.
            if (!bOk)
                DoClose(pC, 0);
        }
    }
    if (bNoTrack) {
        RtspRaiseError(pC, RTSP_ERR_TRACK, "invalid track id for SETUP command");
        return 0;
    }
    // A failed TEARDOWN stays silent: the session was being ended anyway.
    if (!bOk && nVerb != RTSP_VERB_TEARDOWN)
        RtspRaiseError(pC, RTSP_ERR_SEND, SendErrorText(nVerb));
    return bOk;
}

// ---- answers ----

namespace {

// The owner's handler of extended messages sees every message first: 1 when
// it took this one (or the connection ended over it).
int PassToExtHandler(RtspClient *pC, char *pszMsg, int nBodyLen)
{
    // Loaded once, so a handler removed by another thread between the test and the call cannot
    // lead to a null call. It runs without mtxWrite held here. Positive means taken, 0 passes the
    // message on, negative ends the connection.
    RtspExtCmdHandler pfnHandler = pC->pfnExtCmd.load();
    if (!pfnHandler)
        return 0;
    int r = pfnHandler(pC->nUser, pszMsg, nBodyLen);
    if (r > 0)
        return 1;
    if (r < 0) {
        RtspClose(pC, 0);
        RtspRaiseError(pC, RTSP_ERR_ANSWER, "error in response, no TXT returned");
        return 1;
    }
    return 0;
}

// The peer's own OPTIONS request: this client serves none.
void RefusePeerOptions(RtspClient *pC)
{
    static const char kAnswer[] = "RTSP/1.0 501 not implemented\r\n\r\n";
    int bOk;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        // sizeof counts the terminating zero, which must not be sent.
        struct iovec iov = {(void *)kAnswer, sizeof(kAnswer) - 1};
        bOk = RtspWriteRaw(pC, &iov, 1);
        if (!bOk)
            DoClose(pC, 0);
    }
    if (!bOk) {
        RtspRaiseError(pC, RTSP_ERR_SEND, "send data error for OPTIONS response");
        return;
    }
    LogOutgoing(kAnswer, (int)sizeof(kAnswer) - 1);
}

// Which request this answers, by its CSeq: an extended request's answer (or
// one that comes late, or never) must not be taken for another's. Without a
// CSeq the answer goes to the outstanding request, as answers come in order.
// Gives the verb answered (RTSP_VERB_NONE for none of ours); an extended
// request's method goes to pszExt.
int TakeAnsweredRequest(RtspClient *pC, const char *pszMsg, int nHead, char *pszExt, size_t nExtSize)
{
    int nAnswered = RTSP_VERB_NONE;
    uint32_t nCSeq = 0;
    int bCSeq = RtspAnswerCSeq(pszMsg, nHead, &nCSeq);
    int bStray = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        // With PLAY outstanding as number 5, an answer with 5 is PLAY's. One with 4 is looked up
        // among the extended requests and leaves PLAY waiting for its own.
        if (!bCSeq || (pC->nOutstanding.load() != RTSP_VERB_NONE && nCSeq == pC->nOutstandingCSeq)) {
            // Taking the verb out means a repeated answer is not counted twice.
            nAnswered = pC->nOutstanding.exchange(RTSP_VERB_NONE);
            pC->nOutstandingCSeq = 0;
        } else if (!RtspTakeExt(pC, nCSeq, pszExt, nExtSize)) {
            bStray = 1;
        }
    }
    if (bStray)
        trace_print("InterpretResponse(): answer CSeq %u matches no request of ours\r\n", nCSeq);
    return nAnswered;
}

// The session id and (for DESCRIBE) the description of a 200 answer. 0 when
// either cannot be taken: the connection is closed.
int TakeSessionAndSdp(RtspClient *pC, const char *pszMsg, int nHead, int nBodyLen, int nAnswered)
{
    // Stands for any reason to give up here, an unusable id or description included, and not just
    // memory.
    int bNoMemory = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        // Disarmed after success, so the next request goes without credentials first and a new 401
        // can be answered again. RetryWithAuth refuses while a scheme is armed.
        pC->nAuthScheme = 0;
        const char *pVal;
        int nValLen;
        if (pC->strSession.empty() && RtspFindHeader(pszMsg, nHead, "Session", &pVal, &nValLen)) {
            // "Session: id;timeout=60": only the id goes back in requests.
            int nId = 0;
            while (nId < nValLen && pVal[nId] != ';' && pVal[nId] != ' ')
                nId++;
            std::string strId(pVal, (size_t)nId);
            // The id is written into later request lines, so one that is empty, too long or
            // contains quotes or control characters ends the connection.
            if (strId.empty() || strId.size() > RTSP_SESSION_MAX || !QuotedSafe(strId))
                bNoMemory = 1;
            else
                pC->strSession = strId;
        }
        if (!bNoMemory && nAnswered == RTSP_VERB_DESCRIBE) {
            pC->strSdp.assign(pszMsg + nHead, (size_t)nBodyLen);
            pC->bSdpValid = 1;
            // A description that cannot be parsed is as good as none.
            if (!ParseRtspSdp(pC, pszMsg + nHead, nBodyLen))
                bNoMemory = 1;
        }
        if (bNoMemory)
            DoClose(pC, 0);
    }
    if (bNoMemory) {
        RtspRaiseError(pC, RTSP_ERR_MEMORY, "out of memory");
        return 0;
    }
    return 1;
}

// PLAY answered: the session plays from the answer's Range start.
void StartPlaying(RtspClient *pC, const char *pszMsg, int nHead)
{
    pC->bPlaying = 1;
    pC->nState = RTSP_SESSION_PLAYING;
    pC->bPlayedOnce = 1;
    const char *pVal;
    int nValLen;
    if (RtspFindHeader(pszMsg, nHead, "Range", &pVal, &nValLen)) {
        std::string strRange(pVal, (size_t)nValLen);
        // Skips the unit name: "npt=12.5-" is read from the 1, and strtod stops at the dash,
        // giving 12500 ms. "npt=now-" has no digit and leaves the offsets alone.
        size_t nPos = strRange.find_first_of("0123456789");
        if (nPos != std::string::npos) {
            double dSec = strtod(strRange.c_str() + nPos, nullptr);
            // Below 2000000 seconds the milliseconds stay under 2000000000 and fit an int. Larger
            // values, such as a date read as a number, count as 0.
            int nMs = (dSec >= 0 && dSec < 2e6) ? (int)(dSec * 1000) : 0;
            pC->tracks[0].nStartOffsetMs = nMs;
            pC->tracks[1].nStartOffsetMs = nMs;
        }
    }
    pC->bBroken = 0;
    RtspRaise(pC, RTSP_EVENT_STATE, RTSP_STATE_PLAYING, -1, "start playing", (uint32_t)pC->tracks[0].nStartOffsetMs);
}

// A 200 answer moves the session on: the next SETUP, or PLAY after the last.
void TakeOk(RtspClient *pC, const char *pszMsg, int nHead, int nBodyLen, int nAnswered)
{
    // On failure the connection is closed and the error raised already, so nothing may follow.
    if (!TakeSessionAndSdp(pC, pszMsg, nHead, nBodyLen, nAnswered))
        return;
    if (nAnswered >= RTSP_VERB_SETUP && nAnswered < RTSP_VERB_SETUP + RTSP_MAX_TRACKS) {
        TakeSetupChannel(pC, nAnswered - RTSP_VERB_SETUP, pszMsg, nHead);
        // With tracks 0 and 2 enabled, the answer for 0 sends SETUP for 2, and that answer sends
        // PLAY. Each request waits for the previous answer, so one is outstanding at a time.
        int nNext = NextEnabledTrack(pC, nAnswered - RTSP_VERB_SETUP);
        if (nNext >= 0) {
            RtspWriteRequest(pC, RTSP_VERB_SETUP, nNext);
        } else {
            // Set before PLAY is written, because a failed write closes the connection and clears
            // it again.
            pC->bSetupDone = 1;
            RtspWriteRequest(pC, RTSP_VERB_PLAY, 0);
        }
    } else if (nAnswered == RTSP_VERB_PLAY) {
        StartPlaying(pC, pszMsg, nHead);
    } else if (nAnswered == RTSP_VERB_ANNOUNCE) {
        RtspRaise(pC, RTSP_EVENT_STATE, RTSP_STATE_ANNOUNCED, -1, "Announce OK", 0);
    } else if (nAnswered == RTSP_VERB_PAUSE) {
        pC->nState = RTSP_SESSION_PAUSED;
    }
}

// A 401 answer to a request sent without credentials: the same request once
// more, now with Authorization. 1 when it was sent again.
int RetryWithAuth(RtspClient *pC, char *pszMsg, int nAnswered)
{
    if (nAnswered < RTSP_VERB_DESCRIBE || nAnswered > RTSP_VERB_TEARDOWN)
        return 0;
    int bArmed;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        // A scheme still armed means the refused request already carried credentials. Trying again
        // would repeat the same refusal endlessly.
        bArmed = pC->nAuthScheme != 0;
    }
    if (bArmed || !GenerateAuthString(pC, pszMsg, nAnswered))
        return 0;
    // The track is taken out of the verb and passed separately, and the request gets a new CSeq.
    if (nAnswered >= RTSP_VERB_SETUP && nAnswered < RTSP_VERB_OPTIONS)
        RtspWriteRequest(pC, RTSP_VERB_SETUP, nAnswered - RTSP_VERB_SETUP);
    else
        RtspWriteRequest(pC, nAnswered, 0);
    // The write's result is not needed: if it failed, RtspWriteRequest has closed the connection
    // and raised the error.
    return 1;
}

// Any other answer: a refused extended request changes nothing of the
// session; a refused request of the session ends it with the reason.
void TakeRefusal(RtspClient *pC, const char *pszMsg, const char *pReason, int nAnswered, const char *pszExt)
{
    if (pszExt[0]) {
        int nLine = (int)strcspn(pszMsg, "\r\n");
        trace_print("InterpretResponse(): %s answered: %s\r\n", pszExt,
                    Printable(pszMsg, nLine, REASON_MAX).c_str());
        return;
    }
    if (*pReason == ' ')
        pReason++;
    // The reason is the rest of the status line, so "RTSP/1.0 404 Not Found" gives "Not Found".
    int nReason = (int)strcspn(pReason, "\r\n");
    std::string strReason = Printable(pReason, nReason, REASON_MAX);
    // A refused OPTIONS, or an answer matching no request, leaves the connection open. The error
    // event is raised in either case.
    if (nAnswered != RTSP_VERB_NONE && nAnswered != RTSP_VERB_OPTIONS)
        RtspClose(pC, 0);
    RtspRaiseError(pC, RTSP_ERR_ANSWER, strReason.c_str());
}

}  // namespace

// Handles one complete message in a fixed order: the owner's handler, the peer's own OPTIONS, then
// answers, which are matched to a request before the status decides between progress, a retry with
// credentials and refusal. pszMsg must be zero-terminated, since it is searched with string
// functions. mtxWrite must not be held, because the steps below take it themselves.
void InterpretResponse(RtspClient *pC, char *pszMsg, int nMsgLen, int nBodyLen)
{
    // Messages with a body are not logged.
    if (nBodyLen == 0) {
        trace_print("<=====\r\n");
        trace_print("InterpretResponse(%s)\r\n", RtspRedact(pszMsg, nMsgLen).c_str());
    }
    if (PassToExtHandler(pC, pszMsg, nBodyLen))
        return;
    if (StartsWith(pszMsg, "OPTIONS ")) {
        RefusePeerOptions(pC);
        return;
    }
    if (!StartsWith(pszMsg, "RTSP/1.0 ")) {
        // "HTTP/" answers to the tunnel's GET are handled with RTSP over HTTP.
        RtspClose(pC, 0);
        RtspRaiseError(pC, RTSP_ERR_NOT_RTSP, "error in response, NOT RTSP peer?");
        return;
    }
    // 9 is the length of "RTSP/1.0 ".
    const char *pStatus = pszMsg + 9;
    int nStatus = 0;
    int nDigits = 0;
    // The terminating zero stops this on a cut-off line, and fewer than three digits make the
    // answer a refusal.
    while (nDigits < 3 && pStatus[nDigits] >= '0' && pStatus[nDigits] <= '9')
        nStatus = nStatus * 10 + (pStatus[nDigits++] - '0');
    const char *pHeadEnd = strstr(pszMsg, "\r\n\r\n");
    int nHead = pHeadEnd ? (int)(pHeadEnd - pszMsg) + 4 : nMsgLen;
    char szExt[RTSP_EXT_METHOD_MAX + 1] = "";
    // Must come before the status is acted on: it clears the outstanding request, and TakeOk or
    // RetryWithAuth may record the next one.
    const int nAnswered = TakeAnsweredRequest(pC, pszMsg, nHead, szExt, sizeof(szExt));
    if (nDigits == 3 && nStatus == 200) {
        TakeOk(pC, pszMsg, nHead, nBodyLen, nAnswered);
        return;
    }
    if (nDigits == 3 && nStatus == 401 && RetryWithAuth(pC, pszMsg, nAnswered))
        return;
    TakeRefusal(pC, pszMsg, pStatus + nDigits, nAnswered, szExt);
}
