/*
 * Wraps TCP, epoll and UDP socket calls so that waits are bounded by a time limit and interrupted
 * calls are handled here. The plain TCP and UDP waits turn a relative limit into one monotonic
 * deadline and share a single poll loop, so retries do not extend the limit. The epoll helpers
 * rest on each event carrying its socket number: registration stores it, and the wait looks for it
 * among the reported events. Nothing is kept between calls; the state lives in the descriptors the
 * caller passes in.
 */
#include "net/s_sock.h"

#include "sys/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Shortens the compile-time path for log lines: "src/net/s_sock.cpp" gives "s_sock.cpp", and a
// path without a slash is returned whole.
const char *SrcName(void)
{
    const char *p = strrchr(__FILE__, '/');
    return p ? p + 1 : __FILE__;
}

// The monotonic clock keeps deadlines right when the system time is set. 5 s and 250000000 ns give
// 5250; the rest below a millisecond is dropped.
int64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int SetNonBlocking(int nFd)
{
    // The present flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear the others.
    int nFlags = fcntl(nFd, F_GETFL, 0);
    if (nFlags < 0)
        return -1;
    if (nFlags & O_NONBLOCK)
        return 0;
    return fcntl(nFd, F_SETFL, nFlags | O_NONBLOCK) < 0 ? -1 : 0;
}

// Polls one descriptor until an event or the deadline; interruptions resume with
// the remaining time. >0 revents in *pnRevents, 0 deadline passed, -1 failed.
int PollUntil(int nFd, short nEvents, int64_t nDeadline, short *pnRevents)
{
    for (;;) {
        // Worked out anew on each pass, so time lost to an interruption is not granted again. A
        // deadline already passed becomes 0, which still polls once; a zero time limit therefore
        // works as a plain readiness check.
        int64_t nLeft = nDeadline - NowMs();
        if (nLeft < 0)
            nLeft = 0;
        struct pollfd pfd;
        pfd.fd = nFd;
        pfd.events = nEvents;
        pfd.revents = 0;
        // poll takes an int, so a longer wait is cut to INT_MAX and continued by the loop.
        int r = poll(&pfd, 1, nLeft > INT_MAX ? INT_MAX : (int)nLeft);
        if (r > 0) {
            *pnRevents = pfd.revents;
            return 1;
        }
        if (r == 0) {
            // A poll that timed out counts only once the deadline is really reached, since its
            // wait may have been a shortened one.
            if (NowMs() >= nDeadline)
                return 0;
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}

int64_t Deadline(int nTimeoutMs)
{
    // A negative limit counts as 0; the sum is made in 64 bits and cannot wrap for an int limit.
    return NowMs() + (nTimeoutMs > 0 ? nTimeoutMs : 0);
}

// Waits until nSock is writable or the deadline passes: 0 ready (revents in
// *pnRevents), -1 failed or timed out (errno ETIMEDOUT).
int WaitWritable(int nSock, int64_t nDeadline, short *pnRevents)
{
    int r = PollUntil(nSock, POLLOUT, nDeadline, pnRevents);
    if (r == 0)
        errno = ETIMEDOUT;
    // Ready also covers POLLERR, POLLHUP and POLLNVAL, which poll reports unasked. Callers must
    // find out from the revents or from their next socket call whether the socket is usable.
    return r > 0 ? 0 : -1;
}

} // namespace

// ---- TCP ----

int bind_s(int nSock, const struct sockaddr_in *pAddr)
{
    if (!pAddr)
        return -1;
    int nOn = 1;
    // Has to come before bind to have an effect; without it a restarted server could be refused
    // its port while old connections linger in TIME_WAIT.
    if (setsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) < 0)
        return -1;
    if (bind(nSock, (const struct sockaddr *)pAddr, sizeof *pAddr) < 0)
        return -1;
    if (listen(nSock, 5) < 0)
        return -1;
    return 0;
}

int accept_s(int nSock, struct sockaddr_in *pAddr)
{
    struct sockaddr_in sa;
    socklen_t nLen = sizeof sa;
    for (;;) {
        // accept4 sets both flags as the socket is made, so no other thread can fork and exec in
        // between and leak the descriptor. Whether this call blocks depends on the mode of nSock.
        int nFd = accept4(nSock, (struct sockaddr *)&sa, &nLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd >= 0) {
            if (pAddr)
                *pAddr = sa;
            return nFd;
        }
        // Only an interruption is retried. On a non-blocking listener with nobody waiting, the
        // result is -1 with EAGAIN.
        if (errno != EINTR)
            return -1;
    }
}

int connect_s2(int nSock, const struct sockaddr_in *pAddr, int nTimeoutMs)
{
    if (!pAddr || SetNonBlocking(nSock) < 0)
        return -1;
    // Taken before connect, so that the time spent in the call counts towards the limit.
    int64_t nDeadline = Deadline(nTimeoutMs);
    if (connect(nSock, (const struct sockaddr *)pAddr, sizeof *pAddr) == 0)
        return 0;
    // An interrupted connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR)
        return -1;
    short nRevents = 0;
    if (WaitWritable(nSock, nDeadline, &nRevents) < 0)
        return -1;
    // Writable only means that the attempt has ended, well or badly. SO_ERROR holds the outcome, 0
    // for connected, and reading it also clears it.
    int nErr = 0;
    socklen_t nLen = sizeof nErr;
    if (getsockopt(nSock, SOL_SOCKET, SO_ERROR, &nErr, &nLen) < 0)
        return -1;
    if (nErr != 0) {
        // getsockopt succeeded and left errno alone, so the connection error is copied there for
        // the caller.
        errno = nErr;
        return -1;
    }
    return 0;
}

int connect_s(int nSock, const struct sockaddr_in *pAddr)
{
    return connect_s2(nSock, pAddr, S_SOCK_CONNECT_MS);
}

int read_s2(int nSock, char *pBuf, int nSize, int nTimeoutSec)
{
    if (!pBuf || nSize <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (nTimeoutSec < 0)
        nTimeoutSec = 0;
    // Keeps the conversion to milliseconds within int: at most 2147483 s, which gives 2147483000
    // ms.
    if (nTimeoutSec > INT_MAX / 1000)
        nTimeoutSec = INT_MAX / 1000;
    short nRevents = 0;
    int r = PollUntil(nSock, POLLIN | POLLPRI, Deadline(nTimeoutSec * 1000), &nRevents);
    if (r <= 0)
        return r;
    // poll reports a descriptor that is not open as an event and not as a failure, so errno is
    // filled in here.
    if (nRevents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // Checked ahead of normal data: while the exceptional condition is pending, the call gives -2
    // and leaves waiting bytes unread.
    if (nRevents & POLLPRI)
        return -2;
    // Also reached for POLLERR and POLLHUP, where recv delivers the remaining data or the error.
    // MSG_DONTWAIT keeps a blocking socket from stalling if the data is gone by now.
    ssize_t n = recv(nSock, pBuf, (size_t)nSize, MSG_DONTWAIT);
    if (n > 0)
        return (int)n;
    // End of stream is turned into -1, because 0 already means that nothing came in time. recv
    // does not set errno in this case.
    if (n == 0)
        return -1;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

int read_s(int nSock, char *pBuf, int nSize)
{
    return read_s2(nSock, pBuf, nSize, 0);
}

int write_s2(int nSock, const char *pData, int nLen, int nTimeoutMs)
{
    // A length of 0 is valid even with a null pointer; the loop is then skipped and 0 returned.
    if (nLen < 0 || (!pData && nLen > 0)) {
        errno = EINVAL;
        return -1;
    }
    int64_t nDeadline = Deadline(nTimeoutMs);
    int nSent = 0;
    while (nSent < nLen) {
        // MSG_DONTWAIT: a blocking socket must not stall past the time limit.
        ssize_t n = send(nSock, pData + nSent, (size_t)(nLen - nSent), MSG_NOSIGNAL | MSG_DONTWAIT);
        // send may take only a part. Of 10000 bytes with 4096 taken, the next round sends 5904
        // from offset 4096. The deadline is consulted only when the socket is full.
        if (n > 0) {
            nSent += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        short nRevents = 0;
        if (WaitWritable(nSock, nDeadline, &nRevents) < 0)
            return -1;
        if (nRevents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // POLLERR / POLLHUP: the next send reports the error.
    }
    return nLen;
}

int write_s(int nSock, const char *pData, int nLen)
{
    return write_s2(nSock, pData, nLen, S_SOCK_WRITE_MS);
}

int get_peer_addr(int nSock, struct sockaddr_in *pAddr)
{
    if (!pAddr)
        return -1;
    // In: the room in *pAddr; out: the length of the address. It must be set before the call.
    socklen_t nLen = sizeof *pAddr;
    return getpeername(nSock, (struct sockaddr *)pAddr, &nLen) < 0 ? -1 : 0;
}

int get_sock_addr(int nSock, struct sockaddr_in *pAddr)
{
    if (!pAddr)
        return -1;
    socklen_t nLen = sizeof *pAddr;
    return getsockname(nSock, (struct sockaddr *)pAddr, &nLen) < 0 ? -1 : 0;
}

int sleep_s(int nMs)
{
    // Sleeps towards a monotonic deadline, so an interrupted sleep resumes with
    // what is left.
    int64_t nDeadline = Deadline(nMs);
    for (;;) {
        int64_t nLeft = nDeadline - NowMs();
        // Zero or a negative nMs ends here at once, without sleeping.
        if (nLeft <= 0)
            return 0;
        struct timespec ts;
        // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
        // The result of nanosleep is not needed, as the loop measures what is left itself.
        ts.tv_sec = (time_t)(nLeft / 1000);
        ts.tv_nsec = (long)(nLeft % 1000) * 1000000L;
        nanosleep(&ts, nullptr);
    }
}

// ---- epoll ----

int init_es(int nSize, int *pnFd)
{
    (void)nSize; // a size hint; the kernel ignores it
    if (!pnFd) {
        trace_print("ERR, init epoll failure, e_fd == NULL, %s:%d\r\n", SrcName(), __LINE__);
        return -1;
    }
    // *pnFd is written only after this succeeds, so a failure leaves the caller's value as it was.
    int nFd = epoll_create1(EPOLL_CLOEXEC);
    if (nFd < 0) {
        trace_print("ERR, epoll create failure, err = %d, %s:%d\r\n", errno, SrcName(), __LINE__);
        return -1;
    }
    *pnFd = nFd;
    return 0;
}

int reset_es(int nEpFd, int nSock, int nOp, unsigned int nEvents)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = nEvents;
    // WaitFor recognises a socket by this field; a socket registered with other data would not be
    // found by the read and write helpers.
    ev.data.fd = nSock;
    if (epoll_ctl(nEpFd, nOp, nSock, &ev) < 0) {
        trace_print("ERR, epoll ctrl failure, err = %d, %s:%d\r\n", errno, SrcName(), __LINE__);
        return -1;
    }
    return 0;
}

namespace {

// Waits for events and gives the ones reported for nSock (0 when none), or -1.
int WaitFor(int nEpFd, int nSock, int nTimeoutMs, uint32_t *pnEvents)
{
    struct epoll_event aEv[S_SOCK_MAX_EVENTS];
    // A negative limit would make epoll_wait block without end, so it is turned into 0.
    int n = epoll_wait(nEpFd, aEv, S_SOCK_MAX_EVENTS, nTimeoutMs < 0 ? 0 : nTimeoutMs);
    if (n < 0) {
        // An interrupted wait counts as no event and is not resumed, so it may end before
        // nTimeoutMs.
        if (errno == EINTR)
            return 0;
        trace_print("ERR, epoll wait failure, err = %d, %s:%d\r\n", errno, SrcName(), __LINE__);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        // Events of other sockets in the batch are passed over, not handed on.
        if (aEv[i].data.fd == nSock) {
            *pnEvents = aEv[i].events;
            return 1;
        }
    }
    return 0;
}

} // namespace

int read_es2(int nEpFd, int nSock, char *pBuf, int nSize, int nTimeoutMs)
{
    if (!pBuf || nSize <= 0) {
        errno = EINVAL;
        return -1;
    }
    uint32_t nEvents = 0;
    int r = WaitFor(nEpFd, nSock, nTimeoutMs, &nEvents);
    if (r <= 0)
        return r;
    // Errors and hang-ups are read too, so that the receive reports them.
    if (!(nEvents & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
        return 0;
    ssize_t n = recv(nSock, pBuf, (size_t)nSize, MSG_DONTWAIT);
    if (n > 0)
        return (int)n;
    if (n == 0)
        return -1; // the peer closed: a level-triggered socket would report it forever
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    trace_print("ERR, socket recv failure, err = %d, %s:%d\r\n", errno, SrcName(), __LINE__);
    return -1;
}

int read_es(int nEpFd, int nSock, char *pBuf, int nSize)
{
    return read_es2(nEpFd, nSock, pBuf, nSize, 0);
}

int write_es(int nEpFd, int nSock, const char *pData, int nLen)
{
    uint32_t nEvents = 0;
    int r = WaitFor(nEpFd, nSock, 0, &nEvents);
    if (r <= 0)
        return r;
    // Errors and hang-ups pass as well, so that the send reports them to the caller.
    if (!(nEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        return 0;
    return write_s2(nSock, pData, nLen, S_SOCK_WRITE_MS);
}

// ---- UDP ----

int bind_u(const char *pszAddr, unsigned short nPort, struct sockaddr_in *pAddr)
{
    (void)pszAddr; // always bound to all interfaces
    int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    int nOn = 1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t nLen = sizeof sa;
    // getsockname runs after bind and overwrites sa, which is how a port chosen by the kernel for
    // nPort 0 reaches pAddr.
    if (setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) < 0 ||
        bind(nFd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
        getsockname(nFd, (struct sockaddr *)&sa, &nLen) < 0) {
        // close may change errno, so the cause of the failure is kept across it.
        int nErr = errno;
        close(nFd);
        errno = nErr;
        return -1;
    }
    if (pAddr)
        *pAddr = sa;
    return nFd;
}

int write_u(const char *pszAddr, unsigned short nPort, const char *pData, int nLen)
{
    if (!pszAddr || nLen < 0 || (!pData && nLen > 0)) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nPort);
    // Done before the socket is made, so a bad address leaves nothing to close. inet_pton does not
    // set errno for malformed text, hence EINVAL.
    if (inet_pton(AF_INET, pszAddr, &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    int64_t nDeadline = Deadline(S_SOCK_WRITE_MS);
    int nResult = -1;
    for (;;) {
        // A datagram goes out whole or not at all, so there is no remainder to send as in
        // write_s2.
        ssize_t n = sendto(nFd, pData, (size_t)nLen, MSG_NOSIGNAL, (struct sockaddr *)&sa, sizeof sa);
        if (n >= 0) {
            nResult = (int)n;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        short nRevents = 0;
        int r = PollUntil(nFd, POLLOUT, nDeadline, &nRevents);
        if (r <= 0) {
            if (r == 0)
                errno = ETIMEDOUT;
            break;
        }
    }
    // Both outcomes leave through here, so the socket is closed exactly once and errno survives
    // the close.
    int nErr = errno;
    close(nFd);
    errno = nErr;
    return nResult;
}

int read_u2(int nSock, struct sockaddr_in *pAddr, char *pBuf, int nSize, int nTimeoutMs)
{
    if (!pBuf || nSize <= 0) {
        errno = EINVAL;
        return -1;
    }
    short nRevents = 0;
    int r = PollUntil(nSock, POLLIN, Deadline(nTimeoutMs), &nRevents);
    if (r <= 0)
        return r;
    if (nRevents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    struct sockaddr_in sa;
    socklen_t nLen = sizeof sa;
    ssize_t n = recvfrom(nSock, pBuf, (size_t)nSize, MSG_DONTWAIT, (struct sockaddr *)&sa, &nLen);
    // A datagram can vanish between poll and receive, for instance to another reader or a failed
    // checksum; that counts as nothing arrived.
    if (n < 0)
        return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    if (pAddr)
        *pAddr = sa;
    return (int)n;
}

int read_u(int nSock, struct sockaddr_in *pAddr, char *pBuf, int nSize)
{
    return read_u2(nSock, pAddr, pBuf, nSize, S_SOCK_READ_U_MS);
}
