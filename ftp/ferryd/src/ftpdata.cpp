// Data connections of an FTP session. See ftpdata.h.
#include "ftpdata.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ferryd.h"
#include "ftperror.h"
#include "net/s_sock.h"
#include "sys/process.h"

namespace {

// Deadlines are built on the monotonic clock, so setting the system time neither shortens nor
// extends a wait.
int64_t NowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits for nEvents on the socket until nDeadline. 1 ready, 0 timed out, -1 failed.
int WaitFor(int nSock, short nEvents, int64_t nDeadline)
{
    // The time left is worked out again on every pass, so a signal (EINTR) or a capped poll does
    // not extend the deadline.
    for (;;) {
        int64_t nLeft = nDeadline - NowMs();
        if (nLeft <= 0)
            return 0;
        struct pollfd pfd = {nSock, nEvents, 0};
        // poll takes an int, so one call waits at most 1000000 ms. A deadline 2500000 ms away
        // takes two full polls and one of about 500000 ms; a poll that returns 0 goes back to the
        // check above.
        int r = poll(&pfd, 1, nLeft > 1000000 ? 1000000 : (int)nLeft);
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// One block buffer per process: a session moves one file at a time.
char *Block(void)
{
    // Allocated on the first call and kept until the process ends. A failed malloc leaves it null,
    // which both file transfer functions check.
    static char *s_pBlock = static_cast<char *>(malloc(FTP_BLOCK));
    return s_pBlock;
}

int SetNonBlocking(int nSock)
{
    int nFlags = fcntl(nSock, F_GETFL, 0);
    return nFlags < 0 ? -1 : fcntl(nSock, F_SETFL, nFlags | O_NONBLOCK);
}

// 1..5 decimal digits at *pp, then the value; false otherwise.
bool TakeField(const char **pp, int *pnValue)
{
    const char *p = *pp;
    int n = 0, nDigits = 0;
    while (*p >= '0' && *p <= '9') {
        // Five digits keep the value at 99999 or less, so the int cannot overflow. On failure *pp
        // and *pnValue stay as they were.
        if (++nDigits > 5)
            return false;
        n = n * 10 + (*p++ - '0');
    }
    if (nDigits == 0)
        return false;
    *pp = p;
    *pnValue = n;
    return true;
}

} // namespace

int FtpParsePort(const char *pszArg, int anHost[4], unsigned int *pnPort)
{
    if (!pszArg)
        return 0;
    int an[6];
    const char *p = pszArg;
    for (int i = 0; i < 6; ++i) {
        // The comma is required before fields 1 to 5; for the first field the test stops at i > 0
        // and p does not move.
        if (i > 0 && *p++ != ',')
            return 0;
        if (!TakeField(&p, &an[i]))
            return 0;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    if (*p != '\0')
        return 0;
    if (an[0] < 1 || an[0] > 254 || an[1] > 254)
        return 0;
    // The outputs are written once all checks have passed, so a refused argument leaves them
    // alone. Port fields 4,1 give 4 * 256 + 1 = 1025; 256,0 gives 65536, which the mask turns into
    // 0.
    for (int i = 0; i < 4; ++i)
        anHost[i] = an[i];
    *pnPort = (unsigned int)(an[4] * 256 + an[5]) & 0xFFFFu;
    return 1;
}

void FtpDataInit(FtpData *pData)
{
    memset(pData, 0, sizeof *pData);
    // 0 is a valid descriptor, so the zeroed field must become -1 or the next FtpDataReset would
    // close descriptor 0.
    pData->nPasvSock = -1;
}

void FtpDataReset(FtpData *pData)
{
    if (pData->nPasvSock >= 0)
        close(pData->nPasvSock);
    FtpDataInit(pData);
}

void FtpDataSetPort(FtpData *pData, const struct sockaddr_in *pAddr)
{
    // The reset comes first, so a PORT after a PASV closes the old listener. With port 0 the mode
    // then stays FTP_DATA_NONE.
    FtpDataReset(pData);
    if (pAddr->sin_port == 0)
        return;
    pData->nMode = FTP_DATA_PORT;
    pData->stPort = *pAddr;
}

int FtpDataPassive(FtpData *pData, int nCtrlSock, struct sockaddr_in *pAddr)
{
    FtpDataReset(pData);
    struct sockaddr_in stLocal;
    if (get_sock_addr(nCtrlSock, &stLocal) < 0)
        return 0;
    // Port 0 lets the kernel choose a free port; getsockname below reads the choice back for the
    // 227 reply.
    stLocal.sin_port = 0;
    // The listener is non-blocking because a connection can vanish between poll and accept4, which
    // would otherwise hang past the deadline.
    int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSock < 0) {
        RaiseError(FTP_ERR_DATA_SOCKET);
        return 0;
    }
    socklen_t nLen = sizeof *pAddr;
    if (bind(nSock, (struct sockaddr *)&stLocal, sizeof stLocal) != 0 || listen(nSock, 2) != 0 ||
        getsockname(nSock, (struct sockaddr *)pAddr, &nLen) != 0) {
        trace_print("FtpDataPassive(): no passive listener: %s\n", strerror(errno));
        close(nSock);
        return 0;
    }
    pData->nMode = FTP_DATA_PASV;
    pData->nPasvSock = nSock;
    return 1;
}

// In PORT mode the address is kept, so a later transfer without a new PORT connects to it again.
// In PASV mode the state is reset on the way out, so the next transfer needs a new PORT or PASV.
int OpenDataConnection(FtpData *pData, int nCtrlSock, int nTimeoutSec)
{
    if (pData->nMode == FTP_DATA_PORT) {
        int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nSock < 0) {
            RaiseError(FTP_ERR_DATA_SOCKET);
            return -1;
        }
        // From the address the client reached us on.
        struct sockaddr_in stLocal;
        if (get_sock_addr(nCtrlSock, &stLocal) == 0) {
            stLocal.sin_port = 0;
            bind(nSock, (struct sockaddr *)&stLocal, sizeof stLocal);
        }
        if (connect_s2(nSock, &pData->stPort, nTimeoutSec * 1000) != 0) {
            close(nSock);
            return -1;
        }
        return nSock;
    }
    if (pData->nMode != FTP_DATA_PASV)
        return -1;
    struct sockaddr_in stCtrlPeer;
    if (get_peer_addr(nCtrlSock, &stCtrlPeer) < 0) {
        FtpDataReset(pData);
        return -1;
    }
    // One deadline covers the whole loop, so connections from other peers use up the wait and do
    // not renew it. nTimeoutSec applies to the PORT connect alone.
    const int64_t nDeadline = NowMs() + (int64_t)FTP_PASV_WAIT_S * 1000;
    int nSock = -1;
    while (nSock < 0 && WaitFor(pData->nPasvSock, POLLIN, nDeadline) > 0) {
        struct sockaddr_in stPeer;
        socklen_t nLen = sizeof stPeer;
        int s = accept4(pData->nPasvSock, (struct sockaddr *)&stPeer, &nLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0)
            continue;
        if (stPeer.sin_family != AF_INET || stPeer.sin_addr.s_addr != stCtrlPeer.sin_addr.s_addr) {
            // SECURITY: only the client of this session may take its data.
            close(s);
            continue;
        }
        nSock = s;
    }
    FtpDataReset(pData);
    return nSock;
}

int FtpSendAll(int nSock, const char *pData, size_t nLen, int nStallMs)
{
    size_t nSent = 0;
    while (nSent < nLen) {
        // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, so the stall limit
        // holds; MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the
        // process.
        ssize_t n = send(nSock, pData + nSent, nLen - nSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            nSent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        // Each wait gets a new deadline: nStallMs limits a pause, not the whole transfer.
        if (WaitFor(nSock, POLLOUT, NowMs() + nStallMs) <= 0)
            return 0;
    }
    return 1;
}

int FtpSendFile(int nFd, int nSock, int nStallMs)
{
    char *pBlock = Block();
    if (!pBlock || SetNonBlocking(nSock) < 0)
        return 0;
    for (;;) {
        ssize_t n = read(nFd, pBlock, FTP_BLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            return 1;
        if (!FtpSendAll(nSock, pBlock, (size_t)n, nStallMs))
            return 0;
    }
}

int FtpReceiveFile(int nSock, int nFd, int nStallMs)
{
    char *pBlock = Block();
    if (!pBlock || SetNonBlocking(nSock) < 0)
        return 0;
    for (;;) {
        ssize_t n = recv(nSock, pBlock, FTP_BLOCK, MSG_DONTWAIT);
        // The peer's orderly close marks the end of the file, so it counts as success.
        if (n == 0)
            return 1;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return 0;
            if (WaitFor(nSock, POLLIN, NowMs() + nStallMs) <= 0)
                return 0;
            continue;
        }
        // write may take fewer bytes than asked, so the rest of the block is offered again before
        // the next recv reuses the buffer.
        for (ssize_t nDone = 0; nDone < n;) {
            ssize_t w = write(nFd, pBlock + nDone, (size_t)(n - nDone));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return 0;
            nDone += w;
        }
    }
}
