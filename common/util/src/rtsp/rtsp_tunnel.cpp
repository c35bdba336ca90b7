// RTSP client: RTSP over HTTP. The connection opened for the URL receives (a
// GET answered "200 OK" with the tunnel type; answers, the server's requests
// and media follow on it in plain text); a second connection, opened with a
// POST head of the same x-sessioncookie, carries every request Base64-encoded.
// Media blocks the client pushes go plain, '$'-framed, on the receiving side.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "auth/base64.h"
#include "rtsp/rtsp_priv.h"
#include "sys/process.h"

namespace {

const char kTunnelType[] = "application/x-rtsp-tunnelled";

void LogOutgoing(const std::string &s)
{
    trace_print("=====>\r\n");
    trace_print("\"%s\"\n", RtspRedact(s.data(), (int)s.size()).c_str());
}

// The stored URL's host (without port) and path ("/" when it has none).
void UrlParts(const RtspClient *pC, std::string *pHost, std::string *pPath)
{
    const char *pHostStart = pC->szUrl + 7;  // "rtsp://"
    const char *pSlash = strchr(pHostStart, '/');
    std::string strHostPort = pSlash ? std::string(pHostStart, (size_t)(pSlash - pHostStart)) : pHostStart;
    size_t nColon = strHostPort.find(':');
    *pHost = nColon == std::string::npos ? strHostPort : strHostPort.substr(0, nColon);
    *pPath = pSlash ? pSlash : "/";
}

std::string PostHead(RtspClient *pC)
{
    std::string strHost, strPath;
    UrlParts(pC, &strHost, &strPath);
    return "POST " + strPath + " HTTP/1.0\r\nHost: " + strHost + "\r\nx-sessioncookie: " + pC->szCookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
           "Content-Length: 32767\r\nUser-Agent: " +
           pC->szUserAgent + "\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
}

// Opens the sending connection and writes its POST head (write lock held).
// 1 open; 0 nothing left open, *pErr set when an event applies.
int OpenPost(RtspClient *pC, RtspErr *pErr)
{
    pErr->nCode = 0;
    int nSock = OpenTcpSocket(pC, pErr, 0);
    if (nSock < 0)
        return 0;
    std::string strHead = PostHead(pC);
    struct iovec iov = {(void *)strHead.data(), strHead.size()};
    if (!TcpSendV(nSock, &iov, 1, RTSP_SEND_TIMEOUT_MS)) {
        close(nSock);
        pErr->Set(RTSP_ERR_SEND, "send data error for HTTP/POST command");
        return 0;
    }
    LogOutgoing(strHead);
    {
        std::lock_guard<std::mutex> lockSock(pC->mtxSock);
        int nOld = pC->nSendSock.exchange(nSock);
        if (nOld >= 0)
            close(nOld);
    }
    pC->nTunnelStep = RTSP_TUNNEL_POST;
    return 1;
}

// "x-server-ip-address: a.b.c.d[:port]" of the GET's answer: where the POST
// goes. Only a dotted IPv4 address (and a port 1..65535) is taken.
void TakeServerAddress(RtspClient *pC, const char *pszHead, int nHeadLen)
{
    const char *pVal;
    int nLen;
    if (!RtspFindHeader(pszHead, nHeadLen, "x-server-ip-address", &pVal, &nLen))
        return;
    std::string strVal(pVal, (size_t)nLen);
    std::string strIp = strVal, strPort;
    size_t nColon = strVal.find(':');
    if (nColon != std::string::npos) {
        strIp = strVal.substr(0, nColon);
        strPort = strVal.substr(nColon + 1);
    }
    struct in_addr addr;
    long nPort = pC->nServerPort;
    if (!strPort.empty()) {
        nPort = strPort.size() <= 5 ? 0 : -1;
        for (char c : strPort)
            nPort = (nPort < 0 || c < '0' || c > '9') ? -1 : nPort * 10 + (c - '0');
    }
    if (inet_pton(AF_INET, strIp.c_str(), &addr) != 1 || addr.s_addr == 0 || nPort < 1 || nPort > 65535) {
        trace_print("RtspTunnelAnswer(): x-server-ip-address \"%s\" ignored\r\n", RtspRedact(pVal, nLen).c_str());
        return;
    }
    pC->nServerIp = ntohl(addr.s_addr);
    pC->nServerPort = (int)nPort;
    trace_print("RtspTunnelAnswer(): the POST goes to %s:%ld\r\n", strIp.c_str(), nPort);
}

// The answer's Content-Type is the tunnel type (parameters after ';' allowed).
int IsTunnelType(const char *pszHead, int nHeadLen)
{
    const char *pVal;
    int nLen;
    if (!RtspFindHeader(pszHead, nHeadLen, "Content-Type", &pVal, &nLen))
        return 0;
    int nType = 0;
    while (nType < nLen && pVal[nType] != ';' && pVal[nType] != ' ' && pVal[nType] != '\t')
        nType++;
    return nType == (int)sizeof(kTunnelType) - 1 && strncasecmp(pVal, kTunnelType, (size_t)nType) == 0;
}

}  // namespace

int RtspTunnelWriteGet(RtspClient *pC, int nVerb)
{
    int bOk;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        std::string strHost, strPath;
        UrlParts(pC, &strHost, &strPath);
        std::string strGet = "GET " + strPath + " HTTP/1.0\r\nHost: " + strHost + "\r\nUser-Agent: " +
                             pC->szUserAgent + "\r\nAccept: " + kTunnelType +
                             "\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nx-sessioncookie: " + pC->szCookie +
                             "\r\n\r\n";
        struct iovec iov = {(void *)strGet.data(), strGet.size()};
        int nSock = pC->nSock.load();
        bOk = nSock >= 0 && TcpSendV(nSock, &iov, 1, RTSP_SEND_TIMEOUT_MS);
        if (bOk) {
            pC->nOutstanding = RTSP_VERB_GET;
            pC->nOutstandingCSeq = 0;
            pC->nTunnelStep = RTSP_TUNNEL_GET;
            pC->nTunnelVerb = nVerb;
            LogOutgoing(strGet);
        } else {
            DoClose(pC, 0);
        }
    }
    if (!bOk)
        RtspRaiseError(pC, RTSP_ERR_SEND, "send data error for HTTP/GET command");
    return bOk;
}

void RtspTunnelAnswer(RtspClient *pC, const char *pszHead, int nHeadLen)
{
    trace_print("<=====\r\n");
    trace_print("RtspTunnelAnswer(%s)\r\n", RtspRedact(pszHead, nHeadLen).c_str());
    // "HTTP/1.x nnn reason"
    const char *pSpace = (const char *)memchr(pszHead, ' ', (size_t)nHeadLen);
    int nStatus = 0;
    if (pSpace && pSpace + 4 <= pszHead + nHeadLen && pSpace[1] >= '1' && pSpace[1] <= '5' && pSpace[2] >= '0' &&
        pSpace[2] <= '9' && pSpace[3] >= '0' && pSpace[3] <= '9')
        nStatus = (pSpace[1] - '0') * 100 + (pSpace[2] - '0') * 10 + (pSpace[3] - '0');
    // A web server's own page is no tunnel, whatever its status says.
    if (nStatus == 200 && !IsTunnelType(pszHead, nHeadLen))
        nStatus = 500;
    RtspErr err;
    int nVerb = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        pC->nOutstanding = RTSP_VERB_NONE;
        if (nStatus >= 200 && nStatus < 300 && pC->nTunnelStep == RTSP_TUNNEL_GET) {
            TakeServerAddress(pC, pszHead, nHeadLen);
            if (OpenPost(pC, &err))
                nVerb = pC->nTunnelVerb;
            else
                DoClose(pC, 0);
        } else if (nStatus >= 400 && nStatus < 500) {
            err.Set(RTSP_ERR_NOT_FOUND, "requested file doesn't exists");
            DoClose(pC, 0);
        } else {
            err.Set(RTSP_ERR_NOT_RTSP, "error in response, NOT RTSP peer?");
            DoClose(pC, 0);
        }
    }
    if (err.nCode)
        RtspRaiseErr(pC, err);
    if (nVerb)
        RtspWriteRequest(pC, nVerb, 0);
}

int RtspTunnelReopen(RtspClient *pC)
{
    RtspErr err;
    int bOk;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        if (pC->nSendSock.load() >= 0 || pC->nTunnelStep != RTSP_TUNNEL_POST)
            return 1;
        trace_print("RtspTunnelReopen(): the server closed the sending connection; opening it again\r\n");
        bOk = OpenPost(pC, &err);
        if (!bOk)
            DoClose(pC, 0);
    }
    if (!bOk && err.nCode)
        RtspRaiseErr(pC, err);
    return bOk;
}

int RtspWriteRaw(RtspClient *pC, struct iovec *pIov, int nIov)
{
    if (!pC->bTunnel) {
        int nSock = pC->nSock.load();
        return nSock >= 0 ? TcpSendV(nSock, pIov, nIov, RTSP_SEND_TIMEOUT_MS) : 0;
    }
    int nSend = pC->nSendSock.load();
    if (nSend < 0 || pC->nTunnelStep != RTSP_TUNNEL_POST)
        return 0;
    // The whole text as one Base64 run: servers decode each request on its own.
    std::string strText;
    for (int i = 0; i < nIov; i++)
        strText.append((const char *)pIov[i].iov_base, pIov[i].iov_len);
    std::string strEnc = Base64EncodeString(strText.data(), strText.size());
    struct iovec iov = {&strEnc[0], strEnc.size()};
    return TcpSendV(nSend, &iov, 1, RTSP_SEND_TIMEOUT_MS);
}

int RtspWriteMedia(RtspClient *pC, struct iovec *pIov, int nIov)
{
    int nSock = pC->nSock.load();
    return nSock >= 0 ? TcpSendV(nSock, pIov, nIov, RTSP_SEND_TIMEOUT_MS) : 0;
}
