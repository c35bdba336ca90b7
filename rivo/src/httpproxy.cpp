/*
 * Sorts incoming HTTP connections by their first request head into RTSP tunnels for the server and
 * plain relays to a web server. The listener thread moves a socket from AcceptAll through
 * ReadPending to Dispatch, and ownership of the socket moves with it. A relay thread copies both
 * ways, closes its sockets and sets bDone; ReapRelays then joins it and frees its record. All
 * waits share the stop eventfd, which is written once at the stop and not read back, so it stays
 * readable for every thread. HttpProxyDestroy joins the threads before it closes that descriptor.
 */
#include "httpproxy.h"

#include "httptunnel.h"
#include "process.h"
#include "rivolog.h"
#include "server.h"
#include "session.h"
#include "sockutil.h"
#include "thread.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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
    // Ages are taken as an unsigned difference from this, so they stay right when the tick wraps.
    unsigned int uAccepted; // getTickCount() at the accept
    size_t nLen;
    char *pBuf;             // HTTP_PROXY_HEAD_MAX + 1 bytes
};

// One relayed connection. Its thread alone uses the sockets; the record belongs to whoever joins
// the thread, ReapRelays or HttpProxyDestroy.
struct ProxyRelay {
    int nClient;
    int nTarget;
    ThreadRecord thread;
    // Set as the thread's last act on the record; ReapRelays tries no join before it.
    std::atomic<int> bDone;
    char szTarget[64];
    int nTargetPort;
    // Bytes read from the client before the relay existed; they go to the target ahead of anything
    // else.
    size_t nFirst;
    char *pFirst;
};

// The proxy's whole state. The pending table belongs to the listener thread and needs no lock; the
// relay list is guarded by mtxRelays.
struct HttpProxy {
    int nListen = -1;
    int nStopFd = -1;       // eventfd, readable once the proxy stops: wakes every wait
    ThreadRecord thread;
    char szTarget[64];
    int nTargetPort = 0;
    HttpTunnelHandler pfnTunnel = nullptr;
    Pending aPending[HTTP_PROXY_PENDING_MAX];
    int nPending = 0;
    std::mutex mtxRelays;   // the relay list: the listener adds and reaps, Destroy joins
    std::vector<ProxyRelay *> relays;
};

// The one proxy of the process, null while none runs. Relay threads and TcpSend reach the stop
// descriptor through it.
HttpProxy *g_pProxy;
const char TUNNEL_TYPE[] = HTTP_TUNNEL_TYPE;
const char SERVICE_UNAVAILABLE[] = "HTTP/1.1 503 Service Unavailable\r\nServer: RIVO/2.3.1.2\r\n"
                                   "Connection: close\r\nContent-Length: 0\r\n\r\n";

// Gives -1 without a proxy. poll() ignores a negative descriptor, so the result may stand in a
// poll set as it is.
int StopFd() { return g_pProxy ? g_pProxy->nStopFd : -1; }

// Drops the entry and frees its buffer but leaves the socket alone, since Dispatch has handed it
// on; other callers close it first. The last entry fills the gap, so indexes above i do not stay
// valid.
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
        // bDone is set just before the thread returns, so the join is short. A thread that still
        // misses it stays in the list for the next round.
        if (!r->bDone.load() || !ThreadJoin(&r->thread, 100)) {
            ++i;
            continue;
        }
        free(r->pFirst);
        delete r;
        // The last relay moves into this slot, so i does not advance and that relay is looked at
        // next.
        p->relays[i] = p->relays.back();
        p->relays.pop_back();
    }
}

// The first head is complete (or as complete as it gets): tunnel or relay.
void Dispatch(HttpProxy *p, int i)
{
    Pending &e = p->aPending[i];
    int nSock = e.nSock;
    const char *pEnd = static_cast<const char *>(memmem(e.pBuf, e.nLen, "\r\n\r\n", 4));
    // With the blank line's four bytes at offset 96 the head is 100 bytes long; without them
    // everything read counts as head.
    size_t nHead = pEnd ? (size_t)(pEnd - e.pBuf) + 4 : e.nLen;
    // Only the head counts: a body, or what lies behind byte 4095, may say anything.
    int bTunnel = memmem(e.pBuf, nHead, TUNNEL_TYPE, sizeof TUNNEL_TYPE - 1) != nullptr;
    char *pBuf = e.pBuf;
    size_t nLen = e.nLen;
    // The buffer is taken out of the entry first, so ClosePending frees nothing and the bytes
    // outlive the entry.
    e.pBuf = nullptr;
    ClosePending(p, i);
    if (bTunnel) {
        // On a refusal the socket is still ours and is closed here; once taken it must not be
        // touched again.
        if (!p->pfnTunnel || !p->pfnTunnel(nSock, pBuf, nLen)) {
            LogPrintf("HttpProxyServer: the server refused the tunnel (sock=%d).\r\n", nSock);
            close(nSock);
        }
    } else {
        // The result needs no check: ProxyRelayCreate closes the socket itself when it fails.
        ProxyRelayCreate(nSock, p->szTarget, p->nTargetPort, pBuf, nLen);
    }
    // Freed on both paths, so neither receiver may keep the pointer; ProxyRelayCreate makes its
    // own copy.
    free(pBuf);
}

// Accepts until the queue is empty. An interrupted call or a client that left before the accept
// does not end the round.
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
        // A full table and a failed malloc both leave pBuf null and end in the same refusal.
        char *pBuf = p->nPending < HTTP_PROXY_PENDING_MAX
                         ? static_cast<char *>(malloc(HTTP_PROXY_HEAD_MAX + 1))
                         : nullptr;
        if (!pBuf) {
            LogPrintf("HttpProxyServer: %d connections wait for their first request; sock=%d closed.\r\n",
                      p->nPending, nSock);
            close(nSock);
            continue;
        }
        Pending &e = p->aPending[p->nPending++];
        e.nSock = nSock;
        e.uAccepted = getTickCount();
        e.nLen = 0;
        e.pBuf = pBuf;
    }
}

// Reads what a pending connection sent. 1 it stays pending.
int ReadPending(HttpProxy *p, int i)
{
    Pending &e = p->aPending[i];
    // The size asked for is never 0, because a full buffer is dispatched at once. A result of 0
    // therefore means that the client closed.
    ssize_t n = recv(e.nSock, e.pBuf + e.nLen, HTTP_PROXY_HEAD_MAX - e.nLen, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 1;
    if (n <= 0) {
        close(e.nSock);
        ClosePending(p, i);
        return 0;
    }
    e.nLen += (size_t)n;
    // nLen is at most 4095 here, and the buffer has 4096 bytes, so the terminator fits.
    e.pBuf[e.nLen] = '\0';
    if (e.nLen >= HTTP_PROXY_HEAD_MAX || memmem(e.pBuf, e.nLen, "\r\n\r\n", 4)) {
        Dispatch(p, i);
        return 0;
    }
    return 1;
}

// Each round reaps ended relays, settles overdue heads, then waits for the stop descriptor, the
// listening socket and the pending sockets together.
void HttpProxyServerEntry(ThreadRecord *pThread)
{
    HttpProxy *p = reinterpret_cast<HttpProxy *>(pThread->uArg);
    LogPrintf("Enter HttpProxyServerEntry(tid=0x%x)...\r\n", (unsigned)gettid());
    struct pollfd aFds[HTTP_PROXY_PENDING_MAX + 2];
    while (!ThreadIsExiting(pThread)) {
        ReapRelays(p);
        // Heads that did not come in time: what came decides, nothing ends it.
        unsigned int uNow = getTickCount();
        // At most a second, so that ended relays are reaped even when no connection moves.
        int nWait = 1000;
        // Backwards, because ClosePending moves the last entry into the freed slot: with three
        // entries, removing 0 brings 2 there, which was already checked.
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
                // The nearest deadline shortens the wait: a connection aged 2500 ms leaves 500 ms
                // of the 3000.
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
        // On a stop the loop condition ends the thread, as HttpProxyDestroy sets the exit request
        // before it writes the descriptor.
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
        // New connections come last: a new socket can reuse a number closed in this round, and the
        // walk above would take the old poll result for its own.
        if (aFds[1].revents)
            AcceptAll(p);
    }
    // Connections still waiting for a head have no other owner, so they are closed here.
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
        // The stop wins over sockets that are ready at the same time, so a busy relay ends too.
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
    // From here on RelayEntry closes the socket at its end, whether the connect succeeds or not.
    r->nTarget = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (r->nTarget < 0) {
        LogPrintf("can't create socket!\r\n");
        return 0;
    }
    struct linger lg = {1, 0}; // a close resets the connection to the web server
    setsockopt(r->nTarget, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (connect(r->nTarget, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0)
        return 1;
    // A non-blocking connect normally reports EINPROGRESS; its outcome is awaited below.
    if (errno != EINPROGRESS)
        return 0;
    struct pollfd aFds[2] = {{r->nTarget, POLLOUT, 0}, {StopFd(), POLLIN, 0}};
    if (WaitSockets(aFds, StopFd() >= 0 ? 2 : 1, HTTP_PROXY_CONNECT_S * 1000) <= 0 || !(aFds[0].revents & POLLOUT))
        return 0;
    // A failed connect can make the socket writable too, so SO_ERROR has the last word.
    int nErr = 0;
    socklen_t nLen = sizeof nErr;
    return getsockopt(r->nTarget, SOL_SOCKET, SO_ERROR, &nErr, &nLen) == 0 && nErr == 0;
}

// Body of a relay thread: connects, sends the first bytes, then copies in both directions until
// both sides have finished sending, an error occurs, the idle limit passes or the proxy stops.
// Every path ends in the cleanup at the bottom.
void RelayEntry(ThreadRecord *pThread)
{
    ProxyRelay *r = reinterpret_cast<ProxyRelay *>(pThread->uArg);
    char *pBuf = nullptr;
    if (!ConnectTarget(r)) {
        LogPrintf("ProxyRelay(sock=%d): cannot connect to %s:%d (errno=%d); the client is closed.\r\n",
                  r->nClient, r->szTarget, r->nTargetPort, errno);
    } else if (TcpSend(r->nTarget, r->pFirst, r->nFirst) &&
               (pBuf = static_cast<char *>(malloc(HTTP_PROXY_RELAY_CHUNK))) != nullptr) {
        // No longer needed once sent; the null keeps whoever joins the thread from freeing it
        // again. After a failed connect or send that thread frees it instead.
        free(r->pFirst);
        r->pFirst = nullptr;
        int aFd[2] = {r->nClient, r->nTarget};
        int abOpen[2] = {1, 1}; // still reading from that side
        unsigned int uLast = getTickCount();
        int bEnd = 0;
        while (!bEnd && (abOpen[0] || abOpen[1]) && !ThreadIsExiting(pThread)) {
            struct pollfd aFds[3];
            int anSide[3];
            // The poll set is rebuilt each round, since a side that has finished sending would
            // report readable without end. anSide maps each slot back to its side, with -1 for the
            // stop descriptor.
            int nFds = 0;
            for (int i = 0; i < 2; i++) {
                if (abOpen[i]) {
                    aFds[nFds] = {aFd[i], POLLIN, 0};
                    anSide[nFds++] = i;
                }
            }
            aFds[nFds] = {StopFd(), POLLIN, 0};
            anSide[nFds++] = -1;
            int nIdle = (int)(getTickCount() - uLast);
            if (nIdle >= HTTP_PROXY_RELAY_IDLE_MS) {
                LogPrintf("ProxyRelay(sock=%d): idle for %d s; ended.\r\n", r->nClient,
                          HTTP_PROXY_RELAY_IDLE_MS / 1000);
                break;
            }
            // A timeout leaves all revents at 0, so the loop below does nothing and the idle check
            // of the next round ends the relay.
            int nReady = WaitSockets(aFds, nFds, HTTP_PROXY_RELAY_IDLE_MS - nIdle);
            if (nReady < 0)
                break;
            for (int k = 0; k < nFds && !bEnd; k++) {
                int i = anSide[k];
                if (i < 0 || !aFds[k].revents)
                    continue;
                ssize_t n = recv(aFd[i], pBuf, HTTP_PROXY_RELAY_CHUNK, MSG_DONTWAIT);
                if (n > 0) {
                    uLast = getTickCount();
                    // The other side must take the whole chunk before anything more is read, so a
                    // slow receiver holds back the sender and one buffer serves both directions.
                    bEnd = !TcpSend(aFd[1 - i], pBuf, (size_t)n);
                } else if (n == 0) {
                    // One side is done sending: the other learns it, and what
                    // it still sends back goes on (an answer after a request).
                    abOpen[i] = 0;
                    shutdown(aFd[1 - i], SHUT_WR);
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    bEnd = 1;
                }
            }
        }
    }
    free(pBuf);
    close(r->nClient);
    if (r->nTarget >= 0)
        close(r->nTarget);
    r->nClient = r->nTarget = -1;
    // Must stay last: once the listener sees it, it may join the thread and delete the record.
    r->bDone = 1;
}

// Also takes a half-built proxy, whose descriptors are still -1. Threads that use the record must
// have been joined before.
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
    // The result goes back to Dispatch, which closes the socket on 0.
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

int TcpSend(int nSocket, const char *pData, size_t nLen)
{
    // The time limit covers the whole buffer, not each write.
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
            // After 12000 ms of the 30000 the next wait may last 18000 ms; at 0 or less the send
            // fails without waiting.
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

// Owns nClient from the call on: each failure path runs to the bottom, which closes it.
int ProxyRelayCreate(int nClient, const char *pszTargetIp, int nTargetPort, const void *pFirst, size_t nCount)
{
    HttpProxy *p = g_pProxy;
    // The parentheses zero the record, so bDone starts at 0.
    ProxyRelay *r = p ? new (std::nothrow) ProxyRelay() : nullptr;
    if (r) {
        r->nClient = nClient;
        r->nTarget = -1;
        snprintf(r->szTarget, sizeof r->szTarget, "%s", pszTargetIp ? pszTargetIp : "");
        r->nTargetPort = nTargetPort;
        r->nFirst = nCount;
        // At least one byte is asked for, so a null result always means out of memory.
        r->pFirst = static_cast<char *>(malloc(nCount ? nCount : 1));
    }
    if (!r || !r->pFirst) {
        LogPrintf("ProxyRelayCreate(sock=%d): out of memory.\r\n", nClient);
    } else {
        memcpy(r->pFirst, pFirst, nCount);
        // Held over the count, the thread's start and the insertion, so that the limit holds and a
        // running relay is in the list before anyone else can walk it.
        std::lock_guard<std::mutex> lock(p->mtxRelays);
        if (p->relays.size() >= HTTP_PROXY_RELAY_MAX) {
            LogPrintf("ProxyRelayCreate(sock=%d): %d relays run; refused.\r\n", nClient, HTTP_PROXY_RELAY_MAX);
            // Sent without waiting, since this runs on the listener thread.
            send(nClient, SERVICE_UNAVAILABLE, sizeof SERVICE_UNAVAILABLE - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (!ThreadCreate(&r->thread, RelayEntry, reinterpret_cast<uintptr_t>(r))) {
            LogPrintf("Create http proxy thread failed!\r\n");
        } else {
            p->relays.push_back(r);
            return 1;
        }
    }
    if (r)
        free(r->pFirst);
    delete r;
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
    // Set before the thread starts, because the listener's relays and TcpSend look the proxy up
    // here.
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
    // The exit request comes before the wake-up; a thread woken first could find no request and go
    // round again.
    ThreadExit(&p->thread);
    uint64_t nOne = 1;
    if (write(p->nStopFd, &nOne, sizeof nOne) < 0)
        LogPrintf("HttpProxyDestroy(): cannot signal the stop (errno=%d).\r\n", errno);
    // The listener goes first, as it is the one that adds relays.
    int bJoined = ThreadJoin(&p->thread, THREAD_JOIN_TIMEOUT_MS);
    std::vector<ProxyRelay *> relays;
    {
        // The list is taken out under the lock and joined without it, so the lock is not held
        // through long joins.
        std::lock_guard<std::mutex> lock(p->mtxRelays);
        relays.swap(p->relays);
    }
    for (ProxyRelay *r : relays) {
        ThreadExit(&r->thread);
        if (!ThreadJoin(&r->thread, THREAD_JOIN_TIMEOUT_MS)) {
            bJoined = 0; // it still uses its record and the stop descriptor
            continue;
        }
        free(r->pFirst);
        delete r;
    }
    if (!bJoined) {
        LogPrintf("HttpProxyDestroy(): a proxy thread did not stop; its records stay.\r\n");
        // g_pProxy stays set, so StopFd still answers the remaining thread and HttpProxyCreate
        // refuses a second proxy.
        return;
    }
    g_pProxy = nullptr;
    CloseProxy(p);
}

void HttpProxyInstall(void)
{
    static const ServerComponent s_component = {"HTTP proxy", ProxyStart, ProxyStop};
    static int s_bAdded;
    // A call that got 0 from ServerAddComponent leaves the flag clear, so a later call tries
    // again.
    if (!s_bAdded)
        s_bAdded = ServerAddComponent(&s_component);
}
