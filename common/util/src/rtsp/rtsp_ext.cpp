// RTSP client: the UserAuth token, the REGISTER exchange that gives a device its
// stream name, and the extended requests an owner writes on its push connection.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "auth/md5.h"
#include "net/knet.h"
#include "rtsp/rtsp_priv.h"
#include "sys/process.h"

namespace {

// Gets a device its stream name over a short-lived connection of its own, and writes owner-chosen
// requests on an open client handle. RegisterServerGetName fills a RegisterRecord;
// GetServerRegisterName then connects through CreateConnection, sends one REGISTER and passes the
// growing reply to RegisterParseReply, which stores the name in the caller's buffer through the
// record. RtspSendExtCmd is separate from that path: it builds its text under mtxWrite, then
// writes it directly or hands a heap block to the worker's queue.
constexpr int REGISTER_WAITS = 10;
constexpr int REGISTER_WAIT_MS = 200;
constexpr int REGISTER_REPLY_MAX = 5119;
constexpr int REGISTER_CONNECT_SECONDS = 2;
constexpr int REGISTER_NAME_MAX = 31;
// Host part of the REGISTER request URI; the server does not read it.
const char kRegisterUri[] = "rtsp://register.invalid/getname";

// SECURITY: the name becomes part of URLs and file names.
int NameAcceptable(const char *p, int nLen)
{
    // 31 characters plus the terminator fill the 32-byte nNameSize that RegisterServerGetName
    // sets, so the two must change together.
    if (nLen < 1 || nLen > REGISTER_NAME_MAX)
        return 0;
    for (int i = 0; i < nLen; i++) {
        char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return 0;
        // Single dots pass: "cam.1" is accepted, "cam..1" refused. The value is not terminated at
        // nLen, so the look-ahead is bounded.
        if (c == '.' && i + 1 < nLen && p[i + 1] == '.')
            return 0;
    }
    return 1;
}

// The method opens the request line, where a blank or line break would change how the rest is
// read.
int TokenChars(const char *psz, size_t nMax)
{
    size_t n = strlen(psz);
    if (n == 0 || n > nMax)
        return 0;
    for (size_t i = 0; i < n; i++) {
        char c = psz[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return 0;
    }
    return 1;
}

// Extra header lines: each ends in CR LF, no bare CR or LF, no empty line.
int HeaderLinesSafe(const char *psz)
{
    size_t n = strlen(psz);
    if (n == 0)
        return 1;
    if (n < 2 || psz[n - 2] != '\r' || psz[n - 1] != '\n' || psz[0] == '\r')
        return 0;
    // No bound check is needed for psz[i + 1], since at the last character it reads the
    // terminator. In "A: 1\r\n\r\n" the LF at index 5 is followed by CR, so the text is refused.
    for (size_t i = 0; i < n; i++) {
        if (psz[i] == '\r' && psz[i + 1] != '\n')
            return 0;
        if (psz[i] == '\n' && (i == 0 || psz[i - 1] != '\r'))
            return 0;
        if (psz[i] == '\n' && psz[i + 1] == '\r')
            return 0;  // an empty line would end the head early
    }
    return 1;
}

}  // namespace

// Returns a connected socket that the caller must close, or -1 with nothing left open. With
// szProxy set, the TCP peer is the proxy and szHost appears only in the CONNECT text.
int CreateConnection(RegisterRecord *pRec)
{
    const char *pszHost = pRec->szHost;
    unsigned short nPort = pRec->nPort;
    char szProxyHost[64] = "";
    if (pRec->szProxy[0]) {
        snprintf(szProxyHost, sizeof(szProxyHost), "%s", pRec->szProxy);
        char *pColon = strchr(szProxyHost, ':');
        // "proxy:3128" gives port 3128 and plain "proxy" gives 80. Text that is no number gives 0,
        // which is refused before connecting.
        nPort = 80;
        if (pColon) {
            *pColon = 0;
            nPort = (unsigned short)atoi(pColon + 1);
        }
        pszHost = szProxyHost;
    }
    struct in_addr addr;
    if (inet_pton(AF_INET, pszHost, &addr) != 1) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        // Asking for IPv4 only is what makes the cast of ai_addr to sockaddr_in valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *pRes = nullptr;
        if (getaddrinfo(pszHost, nullptr, &hints, &pRes) == 0 && pRes) {
            addr = ((struct sockaddr_in *)pRes->ai_addr)->sin_addr;
            freeaddrinfo(pRes);
        } else {
            unsigned int nNet = GetHostByNameEx(pszHost, nullptr);
            if (nNet == 0xFFFFFFFFu)
                return -1;
            addr.s_addr = nNet;
        }
    }
    int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSock < 0) {
        trace_print("can't create socket!\r\n");
        return -1;
    }
    int nOne = 1;
    setsockopt(nSock, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(nPort);
    if (nPort == 0 || !connect_timeout(nSock, &sa, REGISTER_CONNECT_SECONDS)) {
        close(nSock);
        return -1;
    }
    if (pRec->szProxy[0]) {
        char szReq[160];
        int n = snprintf(szReq, sizeof(szReq), "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n", pRec->szHost,
                         pRec->nPort, pRec->szHost, pRec->nPort);
        char szAns[1024];
        int nFill = 0;
        int bOk = 0;
        struct iovec iov = {szReq, (size_t)n};
        if (TcpSendV(nSock, &iov, 1, REGISTER_CONNECT_SECONDS * 1000)) {
            // Gathers an answer head that may arrive in pieces. Each round counts, with or without
            // data, so the waiting ends after about 10 x 200 ms = 2 seconds.
            for (int nWait = 0; nWait < REGISTER_WAITS && nFill < (int)sizeof(szAns) - 1; nWait++) {
                struct pollfd pfd = {nSock, POLLIN, 0};
                if (poll(&pfd, 1, REGISTER_WAIT_MS) <= 0)
                    continue;
                ssize_t nGot = recv(nSock, szAns + nFill, sizeof(szAns) - 1 - (size_t)nFill, MSG_DONTWAIT);
                if (nGot <= 0)
                    break;
                nFill += (int)nGot;
                const char *pEnd = (const char *)memmem(szAns, (size_t)nFill, "\r\n\r\n", 4);
                if (pEnd) {
                    // The + 2 keeps the CR LF of the last header line and leaves out the empty
                    // line.
                    bOk = RtspProxyAnswerOk(szAns, (int)(pEnd - szAns) + 2);
                    break;
                }
            }
        }
        if (!bOk) {
            close(nSock);
            return -1;
        }
    }
    return nSock;
}

int RegisterParseReply(const char *pBuf, int nLen, RegisterRecord *pRec, int *pnResult)
{
    // Called again with the whole buffer after each read; until the empty line is there, *pnResult
    // stays untouched.
    const char *pEnd = (const char *)memmem(pBuf, (size_t)nLen, "\r\n\r\n", 4);
    if (!pEnd)
        return 0;
    int nHead = (int)(pEnd - pBuf) + 4;
    *pnResult = 0;
    // 12 bytes are the 9 of "RTSP/1.0 " and three digits, so the loop below stays inside the head.
    // Result 0 means no usable answer.
    if (nHead < 12 || strncmp(pBuf, "RTSP/1.0 ", 9) != 0)
        return 1;
    int nStatus = 0;
    for (int i = 9; i < 12; i++) {
        if (pBuf[i] < '0' || pBuf[i] > '9')
            return 1;
        nStatus = nStatus * 10 + (pBuf[i] - '0');
    }
    // A status outside 100..599 is no answer (and a status of 1 must never read as
    // "name found").
    if (nStatus < 100 || nStatus > 599)
        return 1;
    *pnResult = nStatus;
    // From here a 200 whose Result header is absent or refused is reported as 200; only a stored
    // name turns it into 1.
    if (nStatus != 200)
        return 1;
    const char *pVal;
    int nValLen;
    if (!RtspFindHeader(pBuf, nHead, "Result", &pVal, &nValLen))
        return 1;
    // The name ends at the first blank: "cam7 ok" gives "cam7" with nName 4.
    int nName = 0;
    while (nName < nValLen && pVal[nName] != ' ' && pVal[nName] != '\t')
        nName++;
    if (!NameAcceptable(pVal, nName) || nName >= pRec->nNameSize) {
        trace_print("GetServerRegisterName(): refused the name the server gave\r\n");
        return 1;
    }
    memcpy(pRec->pszName, pVal, (size_t)nName);
    pRec->pszName[nName] = 0;
    pRec->nNameLen = nName;
    *pnResult = 1;
    return 1;
}

// Returns 1 with the name stored, 0 when there was no connection, no sending or no usable answer,
// else the status the server gave.
int GetServerRegisterName(RegisterRecord *pRec)
{
    int nSock = CreateConnection(pRec);
    if (nSock < 0)
        return 0;
    char szOs[32];
    GetOsVersionInfo(szOs, (int)sizeof(szOs));
    char szReq[512];
    int n = snprintf(szReq, sizeof(szReq),
                     "REGISTER %s RTSP/1.0\r\nCSeq: 1\r\nAccept: text/plain\r\nUser-Agent: OrvexPusher/1.0 "
                     "(os=%s)\r\nUserAuth: %s\r\nGuid: %s\r\n\r\n",
                     kRegisterUri, szOs, pRec->szToken, pRec->szGuid);
    int nResult = 0;
    struct iovec iov = {szReq, (size_t)n};
    // snprintf returns the length it needed, so n at or above the buffer size means a cut request,
    // which is not sent.
    if (n > 0 && n < (int)sizeof(szReq) && TcpSendV(nSock, &iov, 1, REGISTER_CONNECT_SECONDS * 1000)) {
        char *pReply = (char *)malloc(REGISTER_REPLY_MAX + 1);
        int nFill = 0;
        // A failed malloc skips the loop through its condition and leaves the result 0.
        for (int nWait = 0; pReply && nWait < REGISTER_WAITS; nWait++) {
            struct pollfd pfd = {nSock, POLLIN, 0};
            int r = poll(&pfd, 1, REGISTER_WAIT_MS);
            if (r < 0 && errno != EINTR)
                break;
            if (r <= 0) {
                struct timespec ts = {0, 10 * 1000000L};
                nanosleep(&ts, nullptr);
                continue;
            }
            ssize_t nGot = recv(nSock, pReply + nFill, (size_t)(REGISTER_REPLY_MAX - nFill), MSG_DONTWAIT);
            // poll can report data that is then not there; MSG_DONTWAIT turns that into EAGAIN
            // instead of a block, at the cost of one round.
            if (nGot < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (nGot <= 0)
                break;
            nFill += (int)nGot;
            // nFill is at most 5119, the last index of the 5120-byte block. A reply that fills it
            // without a complete head ends the loop with result 0.
            pReply[nFill] = 0;
            // The answer is complete once its head is: the name is a header.
            if (RegisterParseReply(pReply, nFill, pRec, &nResult) || nFill >= REGISTER_REPLY_MAX)
                break;
        }
        free(pReply);
    }
    shutdown(nSock, SHUT_RDWR);
    close(nSock);
    return nResult;
}

// Returns -1 for an unusable URL, otherwise as GetServerRegisterName does, with 0 also for a
// missing identity. pszName needs at least 32 bytes and is emptied first, so it holds a name only
// on success.
int RegisterServerGetName(const char *pszUrl, const char *pszUser, const char *pszPassword, const char *pszGuid,
                          char *pszName)
{
    if (!pszName)
        return 0;
    pszName[0] = 0;
    RegisterRecord rec;
    // Zeroing also leaves szProxy empty, which makes CreateConnection connect directly.
    memset(&rec, 0, sizeof(rec));
    char szHost[128];
    // SplitUrl gets a larger buffer than the record has, so a host of 64 characters or more is
    // refused rather than cut.
    if (!SplitUrl(pszUrl, szHost, &rec.nPort, nullptr) || strlen(szHost) >= sizeof(rec.szHost) || !szHost[0])
        return -1;
    memcpy(rec.szHost, szHost, strlen(szHost) + 1);
    GenSimpleAuthStr(pszUser, pszPassword, rec.szToken);
    if (pszGuid) {
        // The value is copied into the Guid header line, where a line break would start another
        // header.
        if (strlen(pszGuid) >= sizeof(rec.szGuid) || strpbrk(pszGuid, "\r\n"))
            return 0;
        memcpy(rec.szGuid, pszGuid, strlen(pszGuid) + 1);
    } else {
        // No address (no eth0, or all zero) is no identity to register with.
        if (KNet_GetMacAddr("eth0", rec.szGuid) != 0 || strcmp(rec.szGuid, "000000000000") == 0) {
            trace_print("RegisterServerGetName(): eth0 has no MAC address\r\n");
            return 0;
        }
        trace_print("KNet_GetMacAddr(szMac=%s) OK.\r\n", rec.szGuid);
    }
    rec.pszName = pszName;
    rec.nNameSize = 32;
    return GetServerRegisterName(&rec);
}

// Returns 1 once the request is written, or, while playing, merely queued. The body is copied for
// the queue, so pBody remains the caller's.
int RtspSendExtCmd(RtspClient *pC, const char *pszMethod, const char *pszExtra, const char *pBody, int nBodyLen)
{
    if (!pC || !pszMethod || !TokenChars(pszMethod, 32) || nBodyLen < 0 || (nBodyLen > 0 && !pBody))
        return 0;
    if (!pszExtra)
        pszExtra = "";
    if (!HeaderLinesSafe(pszExtra))
        return 0;
    if (!pBody)
        nBodyLen = 0;
    int bOptions = strcmp(pszMethod, "OPTIONS") == 0;
    std::string strHead;
    uint32_t nCSeq;
    int bWatched = 0;  // the OPTIONS became the outstanding request
    {
        // One hold covers reading and advancing nCSeq, so two requests cannot share a number, and
        // keeps the URL and credentials steady while the head is built.
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        nCSeq = pC->nCSeq;
        char szLine[RTSP_URL_MAX + 96];
        snprintf(szLine, sizeof(szLine), "%s %s RTSP/1.0\r\nCSeq: %u\r\n", pszMethod, pC->szUrl, nCSeq);
        strHead = szLine;
        strHead += pszExtra;
        if (nBodyLen > 0) {
            snprintf(szLine, sizeof(szLine), "Content-Type: text/plain\r\nContent-length: %d\r\n", nBodyLen);
            strHead += szLine;
        }
        strHead += DateHeader(pC);
        RtspAppendAuth(pC, pszMethod, pC->szUrl, &strHead);
        strHead += "\r\n";
        // This check and the next come before nCSeq advances, so a refused request uses up no
        // number and leaves no record.
        if (strHead.size() > RTSP_EXT_HEAD_MAX)
            return 0;
        int bPlaying = pC->nState.load() == RTSP_SESSION_PLAYING;
        if (!bPlaying && pC->nSock.load() < 0)
            return 0;
        pC->nCSeq++;
        // Its answer is known by this CSeq. An OPTIONS with nothing else
        // awaited is the keep-alive the watchdog follows.
        if (bOptions && pC->nOutstanding.load() == RTSP_VERB_NONE) {
            // The request is recorded before it is written or queued, so its answer cannot come
            // before the record exists. The time is set first, so that OPTIONS is not seen as
            // outstanding with an old time.
            pC->nLastActivity = getElapsedTime();
            pC->nOutstanding = RTSP_VERB_OPTIONS;
            pC->nOutstandingCSeq = nCSeq;
            bWatched = 1;
        } else {
            RtspNoteExt(pC, nCSeq, pszMethod);
        }
        if (!bPlaying) {
            struct iovec iov[2] = {{(void *)strHead.data(), strHead.size()}, {(void *)pBody, (size_t)nBodyLen}};
            return RtspWriteRaw(pC, iov, nBodyLen > 0 ? 2 : 1);
        }
    }
    // Playing: written by the worker in turn with the media queued before it.
    size_t nTotal = strHead.size() + (size_t)nBodyLen;
    // A queue item carries one pointer and one length, so head and body are joined in one block.
    // Once queued the block is no longer ours; if the queue is full it is freed here.
    unsigned char *pBlock = (unsigned char *)malloc(nTotal);
    if (pBlock) {
        memcpy(pBlock, strHead.data(), strHead.size());
        if (nBodyLen > 0)
            memcpy(pBlock + strHead.size(), pBody, (size_t)nBodyLen);
        if (RtspQueuePacket(pC, (uintptr_t)pBlock, (uintptr_t)nTotal, (uintptr_t)(intptr_t)RTSP_PKT_TEXT))
            return 1;
        free(pBlock);
    }
    // Never sent: nothing is awaited for it.
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    char szMethod[RTSP_EXT_METHOD_MAX + 1];
    // The lock was released in between, so the slot may belong to a later request: if this one was
    // 7 and the slot now holds 9, it is left alone. The number itself is not given back.
    if (bWatched && pC->nOutstanding.load() == RTSP_VERB_OPTIONS && pC->nOutstandingCSeq == nCSeq) {
        pC->nOutstanding = RTSP_VERB_NONE;
        pC->nOutstandingCSeq = 0;
    } else if (!bWatched) {
        // The method is copied out only because RtspTakeExt requires a buffer; the call is made to
        // free the entry.
        RtspTakeExt(pC, nCSeq, szMethod, sizeof(szMethod));
    }
    return 0;
}
