#include "ext/unetproxy.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "server/session.h"
#include "server/sessionaccept.h"
#include "sys/process.h"
#include "sys/thread.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

struct UnetProxy {
    const void *pPeer;               // log lines only
    char szViewer[SOCK_ADDR_TEXT_SIZE];
    int nSocket = -1;                // the tunnel's end of the pair (closed by the thread)
    int nWakeFd = -1;                // eventfd: input queued, room again, exit
    int nServiceWakeFd = -1;
    ThreadRecord thread;
    SessionLogin *pLogin = nullptr;  // marked by the server's session once it logs in

    std::mutex mtx;                  // guards the two queues and nEnd
    std::vector<unsigned char> toServer; // from the viewer, not yet taken by the thread
    int nEnd = 0;                        // PROXY_END_*: the viewer's end came after toServer
    std::vector<unsigned char> toViewer; // from the server, not yet taken by the service thread

    // The thread's own: stop-and-go lines at most once a second.
    unsigned int uPauseLogTick = 0;
    int bPauseLogged = 0;

    std::atomic<uint32_t> nInFlight{0};  // written by the service thread
    std::atomic<int> bPaused{0};         // the thread does not read from the server
    std::atomic<int> bDone{0};           // the thread's body has ended
};

namespace {

const unsigned char END_MARKER[4] = {0, 0, 0, 'c'};
enum { PROXY_END_NONE = 0, PROXY_END_MARKER = 1, PROXY_END_GONE = 2 };
// Longest wait of the thread in one poll: the exit flag is checked at least
// this often even without a wake-up.
const int PROXY_POLL_MS = 1000;

void Wake(int nFd)
{
    uint64_t u = 1;
    // A full counter (never in practice) still leaves the fd readable.
    ssize_t n = write(nFd, &u, sizeof u);
    (void)n;
}

void DrainWake(int nFd)
{
    uint64_t u;
    ssize_t n = read(nFd, &u, sizeof u);
    (void)n;
}

size_t QueuedToViewer(UnetProxy *p)
{
    std::lock_guard<std::mutex> lock(p->mtx);
    return p->toViewer.size();
}

// The stop-and-go rule on what waits for the viewer. Returns 1 while paused.
// A fast stream pauses many times a second (ENet's window is 64 KB): only
// one pause a second is logged.
int UpdateFlow(UnetProxy *p)
{
    uint32_t nWaiting = (uint32_t)QueuedToViewer(p) + p->nInFlight.load(std::memory_order_acquire);
    if (!p->bPaused.load(std::memory_order_relaxed)) {
        if (nWaiting > UNET_FLOW_HIGH) {
            p->bPaused.store(1, std::memory_order_release);
            unsigned int uNow = getTickCount();
            p->bPauseLogged = !p->uPauseLogTick || (int)(uNow - p->uPauseLogTick) >= 1000;
            if (p->bPauseLogged) {
                p->uPauseLogTick = uNow ? uNow : 1;
                LogPrintf("UnetProxy(%s): Begin Sleep() due to OutgoingDataTotal=%u\r\n", p->szViewer, nWaiting);
            }
            return 1;
        }
        return 0;
    }
    if (nWaiting <= UNET_FLOW_LOW) {
        p->bPaused.store(0, std::memory_order_release);
        if (p->bPauseLogged)
            LogPrintf("UnetProxy(%s): End Sleep() due to OutgoingDataTotal=%u\r\n", p->szViewer, nWaiting);
        return 0;
    }
    return 1;
}

void UnetProxyEntry(ThreadRecord *pThread)
{
    UnetProxy *p = reinterpret_cast<UnetProxy *>(pThread->uArg);
    LogPrintf("Enter UnetProxyEntry(peer=0x%p, tid=0x%x)... viewer %s\r\n", p->pPeer, (unsigned)gettid(),
              p->szViewer);
    std::vector<unsigned char> pending; // from the viewer, being written to the server
    size_t nWritten = 0;
    int nEnd = PROXY_END_NONE;
    std::vector<unsigned char> readBuf(UNET_PROXY_READ);
    while (!ThreadIsExiting(pThread)) {
        if (nWritten == pending.size()) {
            pending.clear();
            nWritten = 0;
            std::lock_guard<std::mutex> lock(p->mtx);
            pending.swap(p->toServer);
            nEnd = p->nEnd;
        }
        // Everything queued goes towards the server in one round.
        while (nWritten < pending.size()) {
            ssize_t n = send(p->nSocket, pending.data() + nWritten, pending.size() - nWritten,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                nWritten += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            LogPrintf("UnetProxy(%s): TcpSend() ERROR! The network will be closed.\r\n", p->szViewer);
            goto done;
        }
        // What the viewer sent before its end still reaches the server.
        if (nEnd && nWritten == pending.size()) {
            LogPrintf("UnetProxy(%s): %s\r\n", p->szViewer,
                      nEnd == PROXY_END_MARKER ? "end marker received." : "the viewer disconnected.");
            goto done;
        }
        {
            int bPaused = UpdateFlow(p);
            int bWrite = nWritten < pending.size();
            struct pollfd fds[2];
            // A paused tunnel leaves its socket out of the poll unless it
            // writes: a hung-up socket would report at once, for ever.
            fds[0].fd = (!bPaused || bWrite) ? p->nSocket : -1;
            fds[0].events = (short)((bPaused ? 0 : POLLIN) | (bWrite ? POLLOUT : 0));
            fds[0].revents = 0;
            fds[1].fd = p->nWakeFd;
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            int nReady = poll(fds, 2, PROXY_POLL_MS);
            if (nReady < 0) {
                if (errno == EINTR)
                    continue;
                LogPrintf("UnetProxy(%s): poll() failed (errno=%d), the tunnel ends.\r\n", p->szViewer, errno);
                goto done;
            }
            if (fds[1].revents & POLLIN)
                DrainWake(p->nWakeFd);
            if (bPaused || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = recv(p->nSocket, readBuf.data(), readBuf.size(), MSG_DONTWAIT);
            if (n > 0) {
                int bWasEmpty;
                {
                    std::lock_guard<std::mutex> lock(p->mtx);
                    bWasEmpty = p->toViewer.empty();
                    p->toViewer.insert(p->toViewer.end(), readBuf.data(), readBuf.data() + n);
                }
                if (bWasEmpty)
                    Wake(p->nServiceWakeFd);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            LogPrintf("UnetProxy(%s): CloseSocket due to iError=%d, e=%d\r\n", p->szViewer, (int)n,
                      n < 0 ? errno : 0);
            goto done;
        }
    }
done:
    // The server sees the end of its session's connection.
    close(p->nSocket);
    p->nSocket = -1;
    LogPrintf("Exit UnetProxyEntry(peer=0x%p) viewer %s\r\n", p->pPeer, p->szViewer);
    p->bDone.store(1, std::memory_order_release);
    Wake(p->nServiceWakeFd);
}

void SetBuffers(int nSocket)
{
    int nSize = UNET_PROXY_SOCKBUF;
    setsockopt(nSocket, SOL_SOCKET, SO_SNDBUF, &nSize, sizeof nSize);
    setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nSize, sizeof nSize);
}

} // namespace

UnetProxy *CreateUnetProxy(const void *pPeer, const char *pszViewer, const struct sockaddr_in *pViewer,
                           int nServiceWakeFd)
{
    int aPair[2];
    // A socket pair instead of a connection to the server's own port: the
    // session is handed over as external, so it is never taken for a client
    // of this host (the push side's rules stay), and no port is used.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, aPair) != 0) {
        LogPrintf("can't create socket!\r\n");
        return nullptr;
    }
    SetBuffers(aPair[0]);
    SetBuffers(aPair[1]);
    UnetProxy *p = new (std::nothrow) UnetProxy;
    if (p) {
        p->nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        p->pLogin = SessionLoginCreate();
        if (p->nWakeFd < 0 || !p->pLogin) {
            if (p->nWakeFd >= 0)
                close(p->nWakeFd);
            SessionLoginRelease(p->pLogin);
            delete p;
            p = nullptr;
        }
    }
    if (!p) {
        LogPrintf("Create UnetProxy object failed!\r\n");
        close(aPair[0]);
        close(aPair[1]);
        return nullptr;
    }
    p->pPeer = pPeer;
    snprintf(p->szViewer, sizeof p->szViewer, "%s", pszViewer);
    p->nSocket = aPair[0];
    p->nServiceWakeFd = nServiceWakeFd;
    p->toServer.reserve(UNET_PROXY_READ);
    p->toViewer.reserve(UNET_PROXY_READ);
    if (!RtspSessionCreateWatched(aPair[1], nullptr, 0, PORT_EXTERNAL, pViewer, p->pLogin)) {
        LogPrintf("UnetProxy(%s): the server takes no connection, Create UnetProxy object failed!\r\n", p->szViewer);
        close(aPair[1]);
        close(aPair[0]);
        close(p->nWakeFd);
        SessionLoginRelease(p->pLogin);
        delete p;
        return nullptr;
    }
    // From here the server owns aPair[1]; a tunnel that cannot start closes
    // its end and the session ends by itself.
    if (!ThreadCreate(&p->thread, UnetProxyEntry, reinterpret_cast<uintptr_t>(p))) {
        LogPrintf("Create UnetProxy object failed!\r\n");
        close(aPair[0]);
        close(p->nWakeFd);
        SessionLoginRelease(p->pLogin);
        delete p;
        return nullptr;
    }
    LogPrintf("One UnetProxy object created.\r\n");
    return p;
}

void UnetProxyRelease(UnetProxy *pProxy)
{
    if (!pProxy)
        return;
    ThreadExit(&pProxy->thread);
    Wake(pProxy->nWakeFd);
    if (!ThreadJoin(&pProxy->thread, THREAD_JOIN_TIMEOUT_MS)) {
        // Never freed under a running thread.
        LogPrintf("UnetProxy(%s): the tunnel thread did not end; its record is kept.\r\n", pProxy->szViewer);
        return;
    }
    if (pProxy->nSocket >= 0)
        close(pProxy->nSocket);
    close(pProxy->nWakeFd);
    SessionLoginRelease(pProxy->pLogin);
    delete pProxy;
}

int UnetProxyDeliver(UnetProxy *pProxy, const unsigned char *pData, size_t nLen)
{
    int bWake = 0;
    {
        std::lock_guard<std::mutex> lock(pProxy->mtx);
        if (pProxy->nEnd)
            return 1;
        if (nLen == sizeof END_MARKER && memcmp(pData, END_MARKER, sizeof END_MARKER) == 0) {
            pProxy->nEnd = PROXY_END_MARKER;
            bWake = 1;
        } else if (pProxy->toServer.size() + nLen > UNET_PROXY_QUEUE_MAX) {
            bWake = -1;
        } else {
            bWake = pProxy->toServer.empty() ? 1 : 0;
            pProxy->toServer.insert(pProxy->toServer.end(), pData, pData + nLen);
        }
    }
    if (bWake < 0) {
        LogPrintf("UnetProxy(%s): more than %u bytes from the viewer wait for the server, the tunnel ends.\r\n",
                  pProxy->szViewer, UNET_PROXY_QUEUE_MAX);
        UnetProxyStop(pProxy);
        return 0;
    }
    if (bWake)
        Wake(pProxy->nWakeFd);
    return 1;
}

size_t UnetProxyTakeOutput(UnetProxy *pProxy, std::vector<unsigned char> *pOut)
{
    std::lock_guard<std::mutex> lock(pProxy->mtx);
    if (pProxy->toViewer.empty())
        return 0;
    pOut->swap(pProxy->toViewer);
    return pOut->size();
}

void UnetProxySetInFlight(UnetProxy *pProxy, uint32_t nBytes)
{
    pProxy->nInFlight.store(nBytes, std::memory_order_release);
    // Only a paused tunnel waits for this; it checks the queue itself and
    // goes on reading, so the wake-ups stop.
    if (nBytes <= UNET_FLOW_LOW && pProxy->bPaused.load(std::memory_order_acquire))
        Wake(pProxy->nWakeFd);
}

void UnetProxyViewerGone(UnetProxy *pProxy)
{
    {
        std::lock_guard<std::mutex> lock(pProxy->mtx);
        if (!pProxy->nEnd)
            pProxy->nEnd = PROXY_END_GONE;
    }
    Wake(pProxy->nWakeFd);
}

void UnetProxyStop(UnetProxy *pProxy)
{
    ThreadExit(&pProxy->thread);
    Wake(pProxy->nWakeFd);
}

int UnetProxyIsDone(const UnetProxy *pProxy) { return pProxy->bDone.load(std::memory_order_acquire); }

int UnetProxyLoggedIn(const UnetProxy *pProxy) { return SessionLoginDone(pProxy->pLogin); }

const char *UnetProxyViewer(const UnetProxy *pProxy) { return pProxy->szViewer; }
