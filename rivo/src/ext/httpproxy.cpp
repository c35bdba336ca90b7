#include "ext/httpproxy.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "ext/httptunnel.h"
#include "net/hexdigit.h"
#include "server/server.h"
#include "server/session.h"
#include "server/sessionaccept.h"
#include "sys/process.h"
#include "sys/thread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

// A connection whose first head is being read (listener thread only).
struct Pending {
    int nSock;
    uint32_t uAddr;         // the client's IPv4 address
    unsigned int uAccepted; // getTickCount() at the accept
    size_t nLen;
    char *pBuf;             // HTTP_PROXY_HEAD_MAX + 1 bytes
};

struct ProxyRelay {
    int nClient;
    int nTarget;
    int nWakeFd;            // eventfd: the relay is asked to give way
    uint32_t uAddr;         // the client's IPv4 address
    ThreadRecord thread;
    std::atomic<int> bDone;
    std::atomic<int> bGiveWay;
    // Written by the relay, read by the listener when it needs a place: 1
    // while the relay waits on its client (a head or a body under way, idle
    // between requests, or the client not reading), since uWaitSince.
    std::atomic<int> bOnClient;
    std::atomic<unsigned int> uWaitSince;
    unsigned int uCreated;  // getTickCount() when it was made
    char szTarget[64];
    int nTargetPort;
    size_t nFirst;
    char *pFirst;
};

struct HttpProxy {
    int nListen = -1;
    int nStopFd = -1;       // eventfd, readable once the proxy stops: wakes every wait
    ThreadRecord thread;
    char szTarget[64];
    int nTargetPort = 0;
    HttpTunnelHandler pfnTunnel = nullptr;
    Pending aPending[HTTP_PROXY_PENDING_MAX];
    int nPending = 0;
    unsigned int uLastEvictLog = 0; // listener thread: a flood logs a line a second
    int nEvictsUnlogged = 0;
    unsigned int uLastRefuseLog = 0;
    int nRefusesUnlogged = 0;
    std::mutex mtxRelays;   // the relay list: the listener adds and reaps, Destroy joins
    std::vector<ProxyRelay *> relays;
};

HttpProxy *g_pProxy;
const char TUNNEL_TYPE[] = HTTP_TUNNEL_TYPE;
const char SERVICE_UNAVAILABLE[] = "HTTP/1.1 503 Service Unavailable\r\n" RTSP_SERVER_LINE
                                   "Connection: close\r\nContent-Length: 0\r\n\r\n";

int StopFd() { return g_pProxy ? g_pProxy->nStopFd : -1; }

void FreeRelay(ProxyRelay *r)
{
    free(r->pFirst);
    if (r->nWakeFd >= 0)
        close(r->nWakeFd);
    delete r;
}

void ClosePending(HttpProxy *p, int i)
{
    free(p->aPending[i].pBuf);
    p->aPending[i] = p->aPending[--p->nPending];
}

// Joins the relays that have ended (listener thread).
void ReapRelays(HttpProxy *p)
{
    std::lock_guard<std::mutex> lock(p->mtxRelays);
    for (size_t i = 0; i < p->relays.size();) {
        ProxyRelay *r = p->relays[i];
        if (!r->bDone.load() || !ThreadJoin(&r->thread, 100)) {
            ++i;
            continue;
        }
        FreeRelay(r);
        p->relays[i] = p->relays.back();
        p->relays.pop_back();
    }
}

// Connections that give way to new ones are logged a line a second at most
// (listener thread): a flood comes back as fast as it is closed.
void LogEvict(HttpProxy *p, const char *pszWhat, int nSock)
{
    unsigned int uNow = getTickCount();
    if (p->uLastEvictLog && (int)(uNow - p->uLastEvictLog) < 1000) {
        p->nEvictsUnlogged++;
        return;
    }
    if (p->nEvictsUnlogged)
        LogPrintf("HttpProxyServer: %s (sock=%d) gives way to a new connection (and %d more since the last "
                  "line).\r\n", pszWhat, nSock, p->nEvictsUnlogged);
    else
        LogPrintf("HttpProxyServer: %s (sock=%d) gives way to a new connection.\r\n", pszWhat, nSock);
    p->uLastEvictLog = uNow | 1;
    p->nEvictsUnlogged = 0;
}

// The first head is complete (or as complete as it gets): tunnel or relay.
void Dispatch(HttpProxy *p, int i)
{
    Pending &e = p->aPending[i];
    int nSock = e.nSock;
    const char *pEnd = static_cast<const char *>(memmem(e.pBuf, e.nLen, "\r\n\r\n", 4));
    size_t nHead = pEnd ? (size_t)(pEnd - e.pBuf) + 4 : e.nLen;
    // Only the head counts: a body, or what lies behind byte 4095, may say anything.
    int bTunnel = memmem(e.pBuf, nHead, TUNNEL_TYPE, sizeof TUNNEL_TYPE - 1) != nullptr;
    char *pBuf = e.pBuf;
    size_t nLen = e.nLen;
    e.pBuf = nullptr;
    ClosePending(p, i);
    if (bTunnel) {
        if (!p->pfnTunnel || !p->pfnTunnel(nSock, pBuf, nLen)) {
            LogPrintf("HttpProxyServer: the server refused the tunnel (sock=%d).\r\n", nSock);
            close(nSock);
        }
    } else {
        ProxyRelayCreate(nSock, p->szTarget, p->nTargetPort, pBuf, nLen);
    }
    free(pBuf);
}

int ReadPending(HttpProxy *p, int i);

// Room in the pending table for a connection from uAddr: the oldest pending
// connection of that address goes when it has its share, else the oldest of
// all when the table is full; unless what it sent meanwhile makes its head
// complete (a burst of connections is accepted before any is read).
void MakePendingRoom(HttpProxy *p, uint32_t uAddr)
{
    int nSame = 0, iOldSame = -1, iOld = -1;
    for (int i = 0; i < p->nPending; i++) {
        if (iOld < 0 || (int)(p->aPending[iOld].uAccepted - p->aPending[i].uAccepted) > 0)
            iOld = i;
        if (p->aPending[i].uAddr != uAddr)
            continue;
        nSame++;
        if (iOldSame < 0 || (int)(p->aPending[iOldSame].uAccepted - p->aPending[i].uAccepted) > 0)
            iOldSame = i;
    }
    int iGo = nSame >= HTTP_PROXY_PENDING_PER_ADDR ? iOldSame : p->nPending >= HTTP_PROXY_PENDING_MAX ? iOld : -1;
    if (iGo < 0 || !ReadPending(p, iGo))
        return;
    LogEvict(p, "a connection without its first request", p->aPending[iGo].nSock);
    close(p->aPending[iGo].nSock);
    ClosePending(p, iGo);
}

void AcceptAll(HttpProxy *p)
{
    for (;;) {
        struct sockaddr_in addr;
        socklen_t nAddr = sizeof addr;
        int nSock = accept4(p->nListen, reinterpret_cast<struct sockaddr *>(&addr), &nAddr,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nSock < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LogPrintf("HttpProxyServer accept() err=%d.\r\n", errno);
            return;
        }
        char szAddr[SOCK_ADDR_TEXT_SIZE];
        LogPrintf("HttpProxyServer accept(0x%x) from %s\n", nSock, SockAddrText(&addr, szAddr, sizeof szAddr));
        MakePendingRoom(p, addr.sin_addr.s_addr);
        char *pBuf = static_cast<char *>(malloc(HTTP_PROXY_HEAD_MAX + 1));
        if (!pBuf) {
            LogPrintf("HttpProxyServer: out of memory; sock=%d closed.\r\n", nSock);
            close(nSock);
            continue;
        }
        Pending &e = p->aPending[p->nPending++];
        e.nSock = nSock;
        e.uAddr = addr.sin_addr.s_addr;
        e.uAccepted = getTickCount();
        e.nLen = 0;
        e.pBuf = pBuf;
    }
}

// Reads what a pending connection sent. 1 it stays pending.
int ReadPending(HttpProxy *p, int i)
{
    Pending &e = p->aPending[i];
    ssize_t n = recv(e.nSock, e.pBuf + e.nLen, HTTP_PROXY_HEAD_MAX - e.nLen, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    if (n <= 0) {
        close(e.nSock);
        ClosePending(p, i);
        return 0;
    }
    e.nLen += (size_t)n;
    e.pBuf[e.nLen] = '\0';
    if (e.nLen >= HTTP_PROXY_HEAD_MAX || memmem(e.pBuf, e.nLen, "\r\n\r\n", 4)) {
        Dispatch(p, i);
        return 0;
    }
    return 1;
}

void HttpProxyServerEntry(ThreadRecord *pThread)
{
    HttpProxy *p = reinterpret_cast<HttpProxy *>(pThread->uArg);
    LogPrintf("Enter HttpProxyServerEntry(tid=0x%x)...\r\n", (unsigned)gettid());
    struct pollfd aFds[HTTP_PROXY_PENDING_MAX + 2];
    while (!ThreadIsExiting(pThread)) {
        ReapRelays(p);
        // Heads that did not come in time: what came decides, nothing ends it.
        unsigned int uNow = getTickCount();
        int nWait = 1000;
        for (int i = p->nPending; i-- > 0;) {
            int nAge = (int)(uNow - p->aPending[i].uAccepted);
            if (nAge >= HTTP_PROXY_HEAD_WAIT_MS) {
                if (p->aPending[i].nLen) {
                    Dispatch(p, i);
                } else {
                    LogPrintf("sock=%d is timeout!\r\n", p->aPending[i].nSock);
                    close(p->aPending[i].nSock);
                    ClosePending(p, i);
                }
            } else if (HTTP_PROXY_HEAD_WAIT_MS - nAge < nWait) {
                nWait = HTTP_PROXY_HEAD_WAIT_MS - nAge;
            }
        }
        aFds[0] = {p->nStopFd, POLLIN, 0};
        aFds[1] = {p->nListen, POLLIN, 0};
        int nFds = 2;
        for (int i = 0; i < p->nPending; i++)
            aFds[nFds++] = {p->aPending[i].nSock, POLLIN, 0};
        int nReady = poll(aFds, (nfds_t)nFds, nWait);
        if (nReady < 0 && errno != EINTR) {
            LogPrintf("HttpProxyServerEntry(): poll() err=%d.\r\n", errno);
            ThreadPause(pThread, 100);
            continue;
        }
        if (nReady <= 0 || (aFds[0].revents & POLLIN))
            continue;
        // Pending sockets first, by descriptor (the table moves as entries go).
        for (int k = 2; k < nFds; k++) {
            if (!aFds[k].revents)
                continue;
            for (int i = 0; i < p->nPending; i++) {
                if (p->aPending[i].nSock == aFds[k].fd) {
                    ReadPending(p, i);
                    break;
                }
            }
        }
        if (aFds[1].revents)
            AcceptAll(p);
    }
    for (int i = p->nPending; i-- > 0;) {
        close(p->aPending[i].nSock);
        ClosePending(p, i);
    }
    LogPrintf("Exit HttpProxyServerEntry()\r\n");
}

// Waits for the sockets of pFds (the stop descriptor among them when the
// proxy runs). 1 one is ready, 0 timed out, -1 the proxy stops or poll failed.
int WaitSockets(struct pollfd *pFds, int nFds, int nTimeoutMs)
{
    for (;;) {
        int r = poll(pFds, (nfds_t)nFds, nTimeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        for (int i = 0; i < nFds; i++)
            if (pFds[i].fd == StopFd() && (pFds[i].revents & POLLIN))
                return -1;
        return 1;
    }
}

// Connects the relay's target socket within HTTP_PROXY_CONNECT_S. 1 connected.
int ConnectTarget(ProxyRelay *r)
{
    struct sockaddr_in addr;
    if (!SockMakeAddr(&addr, r->szTarget, r->nTargetPort) || SockIsAny(&addr)) {
        LogPrintf("ProxyRelay(sock=%d): cannot resolve %s.\r\n", r->nClient, r->szTarget);
        return 0;
    }
    r->nTarget = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (r->nTarget < 0) {
        LogPrintf("can't create socket!\r\n");
        return 0;
    }
    struct linger lg = {1, 0}; // a close resets the connection to the web server
    setsockopt(r->nTarget, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (connect(r->nTarget, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
        return 1;
    if (errno != EINPROGRESS)
        return 0;
    struct pollfd aFds[2] = {{r->nTarget, POLLOUT, 0}, {StopFd(), POLLIN, 0}};
    if (WaitSockets(aFds, StopFd() >= 0 ? 2 : 1, HTTP_PROXY_CONNECT_S * 1000) <= 0 || !(aFds[0].revents & POLLOUT))
        return 0;
    int nErr = 0;
    socklen_t nLen = sizeof nErr;
    return getsockopt(r->nTarget, SOL_SOCKET, SO_ERROR, &nErr, &nLen) == 0 && nErr == 0;
}

// Relays that end on a time limit log a line a second at most.
std::atomic<unsigned int> g_uLastRelayLog{0};
std::atomic<int> g_nRelayLogsSkipped{0};

void LogRelayEnd(const ProxyRelay *r, const char *pszWhy)
{
    unsigned int uNow = getTickCount();
    unsigned int uLast = g_uLastRelayLog.load();
    if ((uLast && (int)(uNow - uLast) < 1000) || !g_uLastRelayLog.compare_exchange_strong(uLast, uNow | 1)) {
        g_nRelayLogsSkipped++;
        return;
    }
    int nSkipped = g_nRelayLogsSkipped.exchange(0);
    if (nSkipped)
        LogPrintf("ProxyRelay(sock=%d): %s; ended (and %d more relays since the last line).\r\n", r->nClient,
                  pszWhy, nSkipped);
    else
        LogPrintf("ProxyRelay(sock=%d): %s; ended.\r\n", r->nClient, pszWhy);
}

// Marks the relay as waiting on its client since uSince (bOn 1: the
// client's last step, so a client that moves slowly but steadily stays
// fresh), or not.
void WaitOnClient(ProxyRelay *r, int bOn, unsigned int uSince)
{
    if (bOn)
        r->uWaitSince.store(uSince, std::memory_order_relaxed);
    r->bOnClient.store(bOn, std::memory_order_release);
}

// What a relay knows of its connection's requests and answers, and when
// each side last sent.
struct RelayClock {
    HttpExchange ex;
    int nWait = HTTP_WAIT_IDLE;
    unsigned int uHeadStart = 0;  // the current request head's first byte
    unsigned int uLastClient = 0, uLastServer = 0;
};

unsigned int Later(unsigned int a, unsigned int b) { return (int)(a - b) > 0 ? a : b; }

void ClockClient(RelayClock &k, const char *pData, size_t nLen, unsigned int uNow)
{
    unsigned int nOld = k.ex.req.nMessages;
    int nOldWait = k.nWait;
    HttpExchangeClient(&k.ex, pData, nLen);
    k.nWait = HttpExchangeWaits(&k.ex);
    k.uLastClient = uNow;
    if (k.nWait == HTTP_WAIT_CLIENT_HEAD && (nOldWait != HTTP_WAIT_CLIENT_HEAD || k.ex.req.nMessages != nOld))
        k.uHeadStart = uNow;
}

void ClockServer(RelayClock &k, const char *pData, size_t nLen, unsigned int uNow)
{
    HttpExchangeServer(&k.ex, pData, nLen);
    k.nWait = HttpExchangeWaits(&k.ex);
    k.uLastServer = uNow;
}

// When the relay's time is up in its state (*ppszWhy says why), and whether it
// waits on its client (since *puSince).
unsigned int RelayDeadline(const RelayClock &k, const char **ppszWhy, int *pbOnClient, unsigned int *puSince,
                           unsigned int uNow)
{
    unsigned int uLast = Later(k.uLastClient, k.uLastServer);
    *pbOnClient = 0;
    *puSince = uLast;
    switch (k.nWait) {
    case HTTP_WAIT_CLIENT_HEAD:
        *ppszWhy = "request head not complete within 10 s";
        *pbOnClient = 1;
        *puSince = k.uHeadStart;
        return k.uHeadStart + HTTP_PROXY_REQ_HEAD_MS;
    case HTTP_WAIT_CLIENT_BODY:
        *ppszWhy = "request body stalled for 10 s";
        *pbOnClient = 1;
        *puSince = k.uLastClient;
        return k.uLastClient + HTTP_PROXY_BODY_IDLE_MS;
    case HTTP_WAIT_SERVER:
        *ppszWhy = "no answer from the web server for 120 s";
        return uLast + HTTP_PROXY_RELAY_IDLE_MS;
    case HTTP_WAIT_IDLE:
        *ppszWhy = "idle between requests for 15 s";
        *pbOnClient = 1;
        return uLast + HTTP_PROXY_KEEPALIVE_MS;
    default:
        // Not followed: a pause of a second counts as waiting on the client.
        *ppszWhy = "idle for 120 s";
        *pbOnClient = (int)(uNow - uLast) >= 1000;
        return uLast + HTTP_PROXY_RELAY_IDLE_MS;
    }
}

// One direction of a relay: what was read from one side and the other has
// not taken yet. A side is read only once the last bytes are taken, so a
// side that does not take them stops the other one's bytes (and nothing
// else: the relay never blocks on one side).
struct RelayPipe {
    char *pBuf = nullptr;   // HTTP_PROXY_RELAY_CHUNK bytes
    size_t nStart = 0;      // bytes [nStart, nEnd) wait for the destination
    size_t nEnd = 0;
    int bOpen = 1;          // the source still sends
    int bShut = 0;          // its end has been passed on (shutdown of the destination)
    unsigned int uMoved = 0; // the destination last took bytes, or bytes began to wait
    size_t Pending() const { return nEnd - nStart; }
};

// Sends what waits in the pipe. 1 fine (all or part taken, or nothing
// could be), 0 the destination failed.
int PipeFlush(RelayPipe &pipe, int nDst, unsigned int uNow)
{
    while (pipe.Pending()) {
        ssize_t n = send(nDst, pipe.pBuf + pipe.nStart, pipe.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pipe.nStart += (size_t)n;
            pipe.uMoved = uNow;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    pipe.nStart = pipe.nEnd = 0;
    return 1;
}

// The PROXY protocol (v1) line that names the client's connection: its
// address and port, and the proxy's own that it reached. Its length.
size_t ProxyLine(int nClient, char *pOut, size_t nMax)
{
    struct sockaddr_in peer, self;
    socklen_t nPeer = sizeof peer, nSelf = sizeof self;
    char szPeer[INET_ADDRSTRLEN], szSelf[INET_ADDRSTRLEN];
    int n;
    if (getpeername(nClient, reinterpret_cast<struct sockaddr *>(&peer), &nPeer) == 0 &&
        getsockname(nClient, reinterpret_cast<struct sockaddr *>(&self), &nSelf) == 0 &&
        peer.sin_family == AF_INET && self.sin_family == AF_INET &&
        inet_ntop(AF_INET, &peer.sin_addr, szPeer, sizeof szPeer) &&
        inet_ntop(AF_INET, &self.sin_addr, szSelf, sizeof szSelf))
        n = snprintf(pOut, nMax, "PROXY TCP4 %s %s %u %u\r\n", szPeer, szSelf, ntohs(peer.sin_port),
                     ntohs(self.sin_port));
    else
        n = snprintf(pOut, nMax, "PROXY UNKNOWN\r\n");
    return n > 0 && (size_t)n < nMax ? (size_t)n : 0;
}

void RelayEntry(ThreadRecord *pThread)
{
    ProxyRelay *r = reinterpret_cast<ProxyRelay *>(pThread->uArg);
    RelayPipe aPipe[2]; // 0: client to web server, 1: web server to client
    RelayClock k;
    HttpExchangeInit(&k.ex);
    unsigned int uNow = getTickCount();
    k.uHeadStart = k.uLastClient = k.uLastServer = uNow;
    ClockClient(k, r->pFirst, r->nFirst, uNow);
    if (!ConnectTarget(r)) {
        LogPrintf("ProxyRelay(sock=%d): cannot connect to %s:%d (errno=%d); the client is closed.\r\n",
                  r->nClient, r->szTarget, r->nTargetPort, errno);
    } else if ((aPipe[0].pBuf = static_cast<char *>(malloc(HTTP_PROXY_RELAY_CHUNK))) != nullptr &&
               (aPipe[1].pBuf = static_cast<char *>(malloc(HTTP_PROXY_RELAY_CHUNK))) != nullptr &&
               r->nFirst + HTTP_PROXY_LINE_MAX <= HTTP_PROXY_RELAY_CHUNK) {
        // The web server learns who the client is (its logins are damped per
        // address); then the first head goes the way of every later byte.
        const size_t nLine = ProxyLine(r->nClient, aPipe[0].pBuf, HTTP_PROXY_LINE_MAX);
        memcpy(aPipe[0].pBuf + nLine, r->pFirst, r->nFirst);
        aPipe[0].nEnd = nLine + r->nFirst;
        aPipe[0].uMoved = aPipe[1].uMoved = uNow = getTickCount();
        free(r->pFirst);
        r->pFirst = nullptr;
        const int aFd[2] = {r->nClient, r->nTarget}; // pipe i reads aFd[i] and writes aFd[1 - i]
        int abHup[2] = {0, 0}; // that socket hung up: polled again only to be read
        int bEnd = !PipeFlush(aPipe[0], r->nTarget, uNow);
        while (!bEnd && !ThreadIsExiting(pThread)) {
            uNow = getTickCount();
            for (int i = 0; i < 2; i++) {
                if (!aPipe[i].bOpen && !aPipe[i].Pending() && !aPipe[i].bShut) {
                    // One side is done sending: the other learns it, and what
                    // it still sends back goes on (an answer after a request).
                    shutdown(aFd[1 - i], SHUT_WR);
                    aPipe[i].bShut = 1;
                }
            }
            if (aPipe[0].bShut && aPipe[1].bShut)
                break;
            const char *pszWhy = nullptr;
            int bOnClient;
            unsigned int uSince;
            unsigned int uDue = RelayDeadline(k, &pszWhy, &bOnClient, &uSince, uNow);
            // An answer the client does not take: the relay waits on its
            // client (since it last took a byte), whatever else it owes.
            if (aPipe[1].Pending()) {
                bOnClient = 1;
                uSince = aPipe[1].uMoved;
            }
            for (int i = 0; i < 2; i++) {
                if (aPipe[i].Pending() && (int)(aPipe[i].uMoved + HTTP_PROXY_SEND_MS - uDue) < 0) {
                    uDue = aPipe[i].uMoved + HTTP_PROXY_SEND_MS;
                    pszWhy = i ? "the client took no byte of its answer for 30 s" : "the web server took no byte for 30 s";
                }
            }
            WaitOnClient(r, bOnClient, uSince);
            int nLeft = (int)(uDue - uNow);
            if (nLeft <= 0) {
                LogRelayEnd(r, pszWhy);
                break;
            }
            struct pollfd aFds[4];
            int anSide[4];
            int nFds = 0;
            for (int s = 0; s < 2; s++) {
                // Socket s is read for pipe s and written for pipe 1 - s.
                short nEvents = 0;
                if (aPipe[s].bOpen && !aPipe[s].Pending())
                    nEvents |= POLLIN;
                if (aPipe[1 - s].Pending())
                    nEvents |= POLLOUT;
                if (!nEvents && abHup[s])
                    continue;
                aFds[nFds] = {aFd[s], nEvents, 0};
                anSide[nFds++] = s;
            }
            aFds[nFds] = {r->nWakeFd, POLLIN, 0};
            anSide[nFds++] = -2;
            aFds[nFds] = {StopFd(), POLLIN, 0};
            anSide[nFds++] = -1;
            // A pause of a connection not followed turns into waiting on
            // the client after 1 s.
            int nWait = nLeft;
            int nQuiet = (int)(uNow - Later(k.uLastClient, k.uLastServer));
            if (!bOnClient && k.nWait == HTTP_WAIT_UNKNOWN && nQuiet < 1000 && 1000 - nQuiet < nWait)
                nWait = 1000 - nQuiet;
            int nReady = WaitSockets(aFds, nFds, nWait);
            if (nReady < 0 || r->bGiveWay.load())
                break;
            for (int j = 0; j < nFds && !bEnd; j++) {
                const int s = anSide[j];
                if (s < 0 || !aFds[j].revents)
                    continue;
                uNow = getTickCount();
                if ((aFds[j].revents & (POLLHUP | POLLERR)) && !(aFds[j].events & POLLIN))
                    abHup[s] = 1;
                if ((aFds[j].events & POLLOUT) && (aFds[j].revents & (POLLOUT | POLLHUP | POLLERR)))
                    bEnd = !PipeFlush(aPipe[1 - s], aFd[s], uNow);
                if (bEnd || !(aFds[j].events & POLLIN) || !(aFds[j].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                RelayPipe &pipe = aPipe[s];
                ssize_t n = recv(aFd[s], pipe.pBuf, HTTP_PROXY_RELAY_CHUNK, MSG_DONTWAIT);
                if (n > 0) {
                    if (s == 0)
                        ClockClient(k, pipe.pBuf, (size_t)n, uNow);
                    else
                        ClockServer(k, pipe.pBuf, (size_t)n, uNow);
                    pipe.nStart = 0;
                    pipe.nEnd = (size_t)n;
                    pipe.uMoved = uNow;
                    bEnd = !PipeFlush(pipe, aFd[1 - s], uNow);
                } else if (n == 0) {
                    pipe.bOpen = 0;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    bEnd = 1;
                }
            }
        }
    }
    free(aPipe[0].pBuf);
    free(aPipe[1].pBuf);
    close(r->nClient);
    if (r->nTarget >= 0)
        close(r->nTarget);
    r->nClient = r->nTarget = -1;
    r->bDone = 1;
}

void CloseProxy(HttpProxy *p)
{
    if (p->nListen >= 0)
        close(p->nListen);
    if (p->nStopFd >= 0)
        close(p->nStopFd);
    delete p;
}

// --- the server component ---------------------------------------------------------

int TunnelToServer(int nSocket, const void *pFirst, size_t nCount)
{
    return RtspSessionCreate(nSocket, pFirst, nCount, PORT_EXTERNAL);
}

int ProxyStart(ServerState *pServer)
{
    if (!pServer->bHttpProxy)
        return 1;
    // The server runs on without its HTTP port (logged by HttpProxyCreate).
    HttpProxyCreate(pServer->szListenIp, pServer->nProxyListenPort, pServer->szProxyTargetIp,
                    pServer->nProxyTargetPort, TunnelToServer);
    return 1;
}

void ProxyStop(ServerState *) { HttpProxyDestroy(); }

} // namespace

// --- following requests and answers ----------------------------------------------

namespace {

enum {
    CHUNK_NONE = 0,
    CHUNK_SIZE,     // hex digits of a chunk size
    CHUNK_EXT,      // the rest of a size line
    CHUNK_DATA,     // nLeft bytes of chunk data
    CHUNK_DATA_END, // the line end after them
    CHUNK_TRAILER   // trailer lines up to an empty one
};

// Body lengths beyond this are no upload to this device: not followed.
const uint64_t TRACK_BODY_MAX = 1ull << 40;

// The value of a header line whose name (without regard to case) is
// pszName, blanks trimmed at its start; null for another line.
const char *HeaderValue(const char *pszLine, const char *pszName)
{
    size_t n = strlen(pszName);
    if (strncasecmp(pszLine, pszName, n) != 0 || pszLine[n] != ':')
        return nullptr;
    const char *p = pszLine + n + 1;
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

// A message is complete: a request joins the outstanding ones, a final
// answer takes the oldest away (an interim 1xx answer takes none).
void EndMessage(HttpTrack *t, HttpExchange *x)
{
    t->nState = HTTP_TRACK_IDLE;
    t->nChunk = CHUNK_NONE;
    if (!t->bResponse) {
        t->nMessages++;
        if (x->nOutstanding >= HTTP_TRACK_PIPELINE) {
            t->nState = HTTP_TRACK_OPAQUE;
            return;
        }
        if (t->bHeadRequest)
            x->uHeadBits |= 1u << x->nOutstanding;
        x->nOutstanding++;
        return;
    }
    if (t->nStatus >= 100 && t->nStatus < 200)
        return;
    t->nMessages++;
    if (x->nOutstanding > 0) {
        x->nOutstanding--;
        x->uHeadBits >>= 1;
    }
}

// The request or status line.
void FirstLine(HttpTrack *t)
{
    t->bFirstLine = 0;
    if (!t->bResponse) {
        t->bHeadRequest = strncmp(t->szLine, "HEAD ", 5) == 0;
        return;
    }
    // "HTTP/1.x NNN ...": anything else is no answer that can be followed.
    const char *p = strchr(t->szLine, ' ');
    if (strncmp(t->szLine, "HTTP/", 5) != 0 || !p || p[1] < '1' || p[1] > '5' || p[2] < '0' || p[2] > '9' ||
        p[3] < '0' || p[3] > '9' || (p[4] && p[4] != ' ')) {
        t->nState = HTTP_TRACK_OPAQUE;
        return;
    }
    t->nStatus = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
}

// A complete head line (szLine holds its start, nLine its length).
void HeadLine(HttpTrack *t)
{
    if (t->bFirstLine) {
        FirstLine(t);
        return;
    }
    const int bCut = t->nLine > HTTP_TRACK_LINE;
    const char *pszValue;
    if ((pszValue = HeaderValue(t->szLine, "Content-Length")) != nullptr) {
        uint64_t n = 0;
        const char *p = pszValue;
        for (; *p >= '0' && *p <= '9' && n <= TRACK_BODY_MAX; ++p)
            n = n * 10 + (uint64_t)(*p - '0');
        while (*p == ' ' || *p == '\t')
            ++p;
        if (bCut || p == pszValue || *p || n > TRACK_BODY_MAX || (t->bLength && n != t->nLeft))
            t->nState = HTTP_TRACK_OPAQUE;
        t->bLength = 1;
        t->nLeft = n;
    } else if ((pszValue = HeaderValue(t->szLine, "Transfer-Encoding")) != nullptr) {
        // Only chunked, as the last coding, says where the body ends.
        size_t n = strlen(pszValue);
        while (n && (pszValue[n - 1] == ' ' || pszValue[n - 1] == '\t'))
            --n;
        if (!bCut && n >= 7 && strncasecmp(pszValue + n - 7, "chunked", 7) == 0 &&
            (n == 7 || pszValue[n - 8] == ',' || pszValue[n - 8] == ' '))
            t->bChunked = 1;
        else
            t->nState = HTTP_TRACK_OPAQUE;
    }
}

// The empty line that ends a head.
void HeadEnd(HttpTrack *t, HttpExchange *x)
{
    if (t->bFirstLine) { // a head without its first line
        t->nState = HTTP_TRACK_OPAQUE;
        return;
    }
    if (t->bResponse) {
        // Answers without a body; an answer that names no length ends
        // with the connection, and a switched protocol is no HTTP.
        if (t->nStatus == 101) {
            t->nState = HTTP_TRACK_OPAQUE;
            return;
        }
        if ((t->nStatus >= 100 && t->nStatus < 200) || t->nStatus == 204 || t->nStatus == 304 ||
            t->bHeadRequest) {
            EndMessage(t, x);
            return;
        }
        if (!t->bChunked && !t->bLength) {
            t->nState = HTTP_TRACK_OPAQUE;
            return;
        }
    }
    if (t->bChunked) {
        t->nState = HTTP_TRACK_BODY;
        t->nChunk = CHUNK_SIZE;
        t->nLeft = 0;
        t->bDigits = 0;
    } else if (t->bLength && t->nLeft > 0) {
        t->nState = HTTP_TRACK_BODY;
        t->nChunk = CHUNK_NONE;
    } else {
        EndMessage(t, x);
    }
}

void StartHead(HttpTrack *t, const HttpExchange *x)
{
    t->nState = HTTP_TRACK_HEAD;
    t->bLength = t->bChunked = 0;
    t->bFirstLine = 1;
    t->nStatus = 0;
    t->nLeft = 0;
    t->nLine = 0;
    t->bHeadRequest = t->bResponse ? x->nOutstanding > 0 && (x->uHeadBits & 1u) : 0;
}

// The end of a chunk size line.
void ChunkSizeEnd(HttpTrack *t)
{
    if (!t->bDigits) {
        t->nState = HTTP_TRACK_OPAQUE;
        return;
    }
    t->nLine = 0;
    t->nChunk = t->nLeft ? CHUNK_DATA : CHUNK_TRAILER;
}

void TrackFeed(HttpTrack *t, HttpExchange *x, const char *pData, size_t nLen)
{
    size_t i = 0;
    while (i < nLen && t->nState != HTTP_TRACK_OPAQUE) {
        const char c = pData[i];
        if (t->nState == HTTP_TRACK_IDLE) {
            ++i;
            // Line ends between messages are allowed (RFC 7230 3.5).
            if (c == '\r' || c == '\n')
                continue;
            StartHead(t, x);
            t->szLine[t->nLine++] = c;
            continue;
        }
        if (t->nState == HTTP_TRACK_HEAD || t->nChunk == CHUNK_TRAILER) {
            ++i;
            if (c == '\r')
                continue;
            if (c != '\n') {
                if (t->nLine < HTTP_TRACK_LINE)
                    t->szLine[t->nLine] = c;
                t->nLine++;
                continue;
            }
            size_t nKept = t->nLine < HTTP_TRACK_LINE ? t->nLine : HTTP_TRACK_LINE;
            t->szLine[nKept] = '\0';
            const int bEmpty = t->nLine == 0;
            t->nLine = 0;
            if (t->nState == HTTP_TRACK_HEAD) {
                if (bEmpty)
                    HeadEnd(t, x);
                else
                    HeadLine(t);
            } else if (bEmpty) {
                EndMessage(t, x);
            }
            continue;
        }
        // The body.
        if (t->nChunk == CHUNK_NONE || t->nChunk == CHUNK_DATA) {
            size_t n = nLen - i;
            if ((uint64_t)n > t->nLeft)
                n = (size_t)t->nLeft;
            i += n;
            t->nLeft -= n;
            if (t->nLeft == 0) {
                if (t->nChunk == CHUNK_NONE)
                    EndMessage(t, x);
                else
                    t->nChunk = CHUNK_DATA_END;
            }
            continue;
        }
        ++i;
        switch (t->nChunk) {
        case CHUNK_SIZE: {
            int d = HexDigitValue(c);
            if (d >= 0) {
                t->nLeft = t->nLeft * 16 + (uint64_t)d;
                t->bDigits = 1;
                if (t->nLeft > TRACK_BODY_MAX)
                    t->nState = HTTP_TRACK_OPAQUE;
            } else if (c == ';' || c == ' ' || c == '\t') {
                t->nChunk = CHUNK_EXT;
            } else if (c == '\n') {
                ChunkSizeEnd(t);
            } else if (c != '\r') {
                t->nState = HTTP_TRACK_OPAQUE;
            }
            break;
        }
        case CHUNK_EXT:
            if (c == '\n')
                ChunkSizeEnd(t);
            break;
        case CHUNK_DATA_END:
            if (c == '\n') {
                t->nChunk = CHUNK_SIZE;
                t->nLeft = 0;
                t->bDigits = 0;
            } else if (c != '\r') {
                t->nState = HTTP_TRACK_OPAQUE;
            }
            break;
        default:
            t->nState = HTTP_TRACK_OPAQUE;
            break;
        }
    }
}

} // namespace

void HttpExchangeInit(HttpExchange *pEx)
{
    memset(pEx, 0, sizeof *pEx);
    pEx->resp.bResponse = 1;
}

void HttpExchangeClient(HttpExchange *pEx, const char *pData, size_t nLen)
{
    TrackFeed(&pEx->req, pEx, pData, nLen);
}

void HttpExchangeServer(HttpExchange *pEx, const char *pData, size_t nLen)
{
    TrackFeed(&pEx->resp, pEx, pData, nLen);
}

int HttpExchangeWaits(const HttpExchange *pEx)
{
    if (pEx->req.nState == HTTP_TRACK_OPAQUE || pEx->resp.nState == HTTP_TRACK_OPAQUE)
        return HTTP_WAIT_UNKNOWN;
    if (pEx->req.nState == HTTP_TRACK_HEAD)
        return HTTP_WAIT_CLIENT_HEAD;
    if (pEx->req.nState == HTTP_TRACK_BODY)
        return HTTP_WAIT_CLIENT_BODY;
    if (pEx->nOutstanding > 0 || pEx->resp.nState != HTTP_TRACK_IDLE)
        return HTTP_WAIT_SERVER;
    return HTTP_WAIT_IDLE;
}

int TcpSend(int nSocket, const char *pData, size_t nLen)
{
    unsigned int uStart = getTickCount();
    while (nLen > 0) {
        ssize_t n = send(nSocket, pData, nLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            pData += n;
            nLen -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int nLeft = HTTP_PROXY_SEND_MS - (int)(getTickCount() - uStart);
            struct pollfd aFds[2] = {{nSocket, POLLOUT, 0}, {StopFd(), POLLIN, 0}};
            if (nLeft > 0 && WaitSockets(aFds, StopFd() >= 0 ? 2 : 1, nLeft) > 0 && (aFds[0].revents & POLLOUT))
                continue;
        }
        LogPrintf("TcpSend() ERROR! The network will be closed.\r\n");
        return 0;
    }
    return 1;
}

namespace {

// A relay that may give way for one from uAddr, or null (under the relay
// lock). When the address has its share, one of its own that waits on its
// client; when every relay is taken, any that waits on its client (the one
// that has waited longest), else, so that no address is locked out by
// others' busy relays, the oldest relay of the address that holds the most,
// when that is more than uAddr would hold with the new one (*pbBusy set).
// *pbFull tells whether a place is needed at all.
ProxyRelay *GiveWayCandidate(HttpProxy *p, uint32_t uAddr, int *pbFull, int *pbBusy)
{
    *pbBusy = 0;
    int nAll = 0, nSame = 0;
    for (ProxyRelay *r : p->relays) {
        if (r->bDone.load() || r->bGiveWay.load())
            continue;
        nAll++;
        nSame += r->uAddr == uAddr;
    }
    int bSameOnly = nSame >= HTTP_PROXY_RELAYS_PER_ADDR;
    *pbFull = bSameOnly || nAll >= HTTP_PROXY_RELAY_MAX;
    if (!*pbFull)
        return nullptr;
    unsigned int uNow = getTickCount();
    ProxyRelay *pBest = nullptr;
    int nBest = -1;
    for (ProxyRelay *r : p->relays) {
        if (r->bDone.load() || r->bGiveWay.load() || !r->bOnClient.load(std::memory_order_acquire) ||
            (bSameOnly && r->uAddr != uAddr))
            continue;
        int nWaited = (int)(uNow - r->uWaitSince.load(std::memory_order_relaxed));
        if (nWaited > nBest) {
            nBest = nWaited;
            pBest = r;
        }
    }
    if (pBest || bSameOnly)
        return pBest;
    // Every relay is busy with an answer: the address that holds the most.
    uint32_t uMost = 0;
    int nMost = 0;
    for (ProxyRelay *r : p->relays) {
        if (r->bDone.load() || r->bGiveWay.load())
            continue;
        int n = 0;
        for (ProxyRelay *o : p->relays)
            n += !o->bDone.load() && !o->bGiveWay.load() && o->uAddr == r->uAddr;
        if (n > nMost) {
            nMost = n;
            uMost = r->uAddr;
        }
    }
    if (nMost <= nSame + 1)
        return nullptr;
    for (ProxyRelay *r : p->relays) {
        if (r->bDone.load() || r->bGiveWay.load() || r->uAddr != uMost)
            continue;
        int nAge = (int)(uNow - r->uCreated);
        if (nAge > nBest) {
            nBest = nAge;
            pBest = r;
        }
    }
    *pbBusy = pBest != nullptr;
    return pBest;
}

// Connections refused for want of a relay are logged a line a second at
// most (listener thread).
void LogRefused(HttpProxy *p, int nSock)
{
    unsigned int uNow = getTickCount();
    if (p->uLastRefuseLog && (int)(uNow - p->uLastRefuseLog) < 1000) {
        p->nRefusesUnlogged++;
        return;
    }
    if (p->nRefusesUnlogged)
        LogPrintf("ProxyRelayCreate(sock=%d): every relay is busy; refused (and %d more since the last line).\r\n",
                  nSock, p->nRefusesUnlogged);
    else
        LogPrintf("ProxyRelayCreate(sock=%d): every relay is busy; refused.\r\n", nSock);
    p->uLastRefuseLog = uNow | 1;
    p->nRefusesUnlogged = 0;
}

} // namespace

int ProxyRelayCreate(int nClient, const char *pszTargetIp, int nTargetPort, const void *pFirst, size_t nCount)
{
    HttpProxy *p = g_pProxy;
    ProxyRelay *r = p ? new (std::nothrow) ProxyRelay() : nullptr;
    if (r) {
        r->nClient = nClient;
        r->nTarget = -1;
        r->nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        struct sockaddr_in peer;
        socklen_t nPeer = sizeof peer;
        r->uAddr = getpeername(nClient, reinterpret_cast<struct sockaddr *>(&peer), &nPeer) == 0
                       ? peer.sin_addr.s_addr
                       : 0;
        r->uWaitSince = r->uCreated = getTickCount();
        snprintf(r->szTarget, sizeof r->szTarget, "%s", pszTargetIp ? pszTargetIp : "");
        r->nTargetPort = nTargetPort;
        r->nFirst = nCount;
        r->pFirst = static_cast<char *>(malloc(nCount ? nCount : 1));
    }
    if (!r || !r->pFirst || r->nWakeFd < 0) {
        LogPrintf("ProxyRelayCreate(sock=%d): out of memory.\r\n", nClient);
    } else {
        memcpy(r->pFirst, pFirst, nCount);
        std::lock_guard<std::mutex> lock(p->mtxRelays);
        int bFull = 0, bBusy = 0;
        ProxyRelay *pOld = GiveWayCandidate(p, r->uAddr, &bFull, &bBusy);
        if (bFull && !pOld) {
            LogRefused(p, nClient);
            send(nClient, SERVICE_UNAVAILABLE, sizeof SERVICE_UNAVAILABLE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (!ThreadCreate(&r->thread, RelayEntry, reinterpret_cast<uintptr_t>(r))) {
            LogPrintf("Create http proxy thread failed!\r\n");
        } else {
            if (pOld) {
                LogEvict(p, bBusy ? "a relay of the address that holds the most" : "a relay waiting on its client",
                         pOld->nClient);
                pOld->bGiveWay = 1;
                uint64_t nOne = 1;
                if (write(pOld->nWakeFd, &nOne, sizeof nOne) < 0)
                    LogPrintf("ProxyRelayCreate(): cannot wake a relay (errno=%d).\r\n", errno);
            }
            p->relays.push_back(r);
            return 1;
        }
    }
    if (r)
        FreeRelay(r);
    close(nClient);
    return 0;
}

int HttpProxyCreate(const char *pszListenIp, int nListenPort, const char *pszTargetIp, int nTargetPort,
                    HttpTunnelHandler pfnTunnel)
{
    if (g_pProxy)
        return 0;
    struct sockaddr_in addr;
    if (!SockMakeAddr(&addr, pszListenIp, nListenPort)) {
        LogPrintf("Listen error %d\n", EINVAL);
        return 0;
    }
    HttpProxy *p = new (std::nothrow) HttpProxy();
    if (!p)
        return 0;
    snprintf(p->szTarget, sizeof p->szTarget, "%s", pszTargetIp ? pszTargetIp : "127.0.0.1");
    p->nTargetPort = nTargetPort;
    p->pfnTunnel = pfnTunnel;
    p->nListen = SockListen(&addr);
    // A burst of connections from the LAN must not fill the accept queue:
    // the kernel drops the SYNs of everyone else then, and they retry only
    // seconds later. The listener takes connections as fast as they come.
    if (p->nListen >= 0 && listen(p->nListen, HTTP_PROXY_BACKLOG) != 0) {
        close(p->nListen);
        p->nListen = -1;
    }
    if (p->nListen < 0) {
        LogPrintf("Listen error %d\n", errno);
        CloseProxy(p);
        return 0;
    }
    p->nStopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (p->nStopFd < 0) {
        LogPrintf("HttpProxyCreate(): no eventfd (errno=%d).\r\n", errno);
        CloseProxy(p);
        return 0;
    }
    char szAddr[SOCK_ADDR_TEXT_SIZE];
    LogPrintf("Http proxy: socket=0x%x listen on %s, Target=%s:%d\n", p->nListen,
              SockAddrText(&addr, szAddr, sizeof szAddr), p->szTarget, p->nTargetPort);
    g_pProxy = p;
    if (!ThreadCreate(&p->thread, HttpProxyServerEntry, reinterpret_cast<uintptr_t>(p))) {
        LogPrintf("HttpProxyCreate(): the listener thread cannot start.\r\n");
        g_pProxy = nullptr;
        CloseProxy(p);
        return 0;
    }
    return 1;
}

void HttpProxyDestroy(void)
{
    HttpProxy *p = g_pProxy;
    if (!p)
        return;
    ThreadExit(&p->thread);
    uint64_t nOne = 1;
    if (write(p->nStopFd, &nOne, sizeof nOne) < 0)
        LogPrintf("HttpProxyDestroy(): cannot signal the stop (errno=%d).\r\n", errno);
    int bJoined = ThreadJoin(&p->thread, THREAD_JOIN_TIMEOUT_MS);
    std::vector<ProxyRelay *> relays;
    {
        std::lock_guard<std::mutex> lock(p->mtxRelays);
        relays.swap(p->relays);
    }
    for (ProxyRelay *r : relays) {
        ThreadExit(&r->thread);
        if (!ThreadJoin(&r->thread, THREAD_JOIN_TIMEOUT_MS)) {
            bJoined = 0; // it still uses its record and the stop descriptor
            continue;
        }
        FreeRelay(r);
    }
    if (!bJoined) {
        LogPrintf("HttpProxyDestroy(): a proxy thread did not stop; its records stay.\r\n");
        return;
    }
    g_pProxy = nullptr;
    CloseProxy(p);
}

void HttpProxyInstall(void)
{
    static const ServerComponent s_component = {"HTTP proxy", ProxyStart, ProxyStop};
    static int s_bAdded;
    if (!s_bAdded)
        s_bAdded = ServerAddComponent(&s_component);
}
