// fuzz-libs: rivo_core
// RTSP over HTTP as the server reads it: two connections (socket pairs) feed
// the session input path (OnRead, HandleInput, the GET and POST handlers, the
// Base64 decoder of the POST stream) in pieces that alternate between them.
// The input is split at its first NUL byte: what comes before goes on the
// first connection (a GET head, say), the rest on the second (a POST head
// and its Base64 stream). The first byte sets the piece size. Each input runs
// on the scheduler thread, as the server's input does; the timers it starts
// run there later and find their ports gone. Replies are read and dropped.
#include "ext/httptunnel.h"
#include "server/server.h"
#include "server/session.h"
#include "server/sessioninput.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint64_t g_uSerial = 1ull << 40;

// A session on one end of a socket pair (*pnServer), as an accepted
// connection gets it but not watched by the monitor. 1 made, with the other
// end in *pnPeer.
int Connect(uint32_t uRemote, int *pnServer, int *pnPeer)
{
    int fds[2];
    *pnServer = *pnPeer = -1;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    RtspPort *pPort = new RtspPort();
    pPort->nSocket = fds[0];
    pPort->nKind = PORT_TCP;
    pPort->uSerial = g_uSerial++;
    pPort->remote.sin_family = AF_INET;
    pPort->remote.sin_addr.s_addr = htonl(uRemote);
    pPort->remote.sin_port = htons(40000);
    snprintf(pPort->szRemote, sizeof pPort->szRemote, "fuzz");
    RtspMessageInit(&pPort->msg);
    AvlInsert(&g_Server.portMap, (uintptr_t)(intptr_t)fds[0], reinterpret_cast<uintptr_t>(pPort));
    if (!CreateSession(pPort)) {
        DestroyPort(pPort);
        close(fds[1]);
        return 0;
    }
    *pnServer = fds[0];
    *pnPeer = fds[1];
    return 1;
}

void Drain(int nFd)
{
    char buf[65536];
    while (read(nFd, buf, sizeof buf) > 0) {
    }
}

struct Input {
    const uint8_t *pData;
    size_t nSize;
};

void RunInput(void *pArg)
{
    const Input *pIn = static_cast<const Input *>(pArg);
    size_t nPiece = 1 + pIn->pData[0] % 64;
    const char *p = reinterpret_cast<const char *>(pIn->pData + 1);
    size_t nLen = pIn->nSize - 1;
    const char *pNul = static_cast<const char *>(memchr(p, 0, nLen));
    size_t nFirst = pNul ? (size_t)(pNul - p) : nLen;
    const char *apStream[2] = {p, pNul ? pNul + 1 : p + nLen};
    size_t anLeft[2] = {nFirst, pNul ? nLen - nFirst - 1 : 0};
    int anSock[2], anPeer[2];
    Connect(0x7f000001, &anSock[0], &anPeer[0]); // from this host
    Connect(0x0a000001, &anSock[1], &anPeer[1]); // from another
    for (int nTurn = 0; anLeft[0] || anLeft[1]; nTurn ^= 1) {
        if (anPeer[nTurn] < 0)
            anLeft[nTurn] = 0;
        if (!anLeft[nTurn])
            continue;
        size_t n = anLeft[nTurn] < nPiece ? anLeft[nTurn] : nPiece;
        if (send(anPeer[nTurn], apStream[nTurn], n, MSG_NOSIGNAL) != (ssize_t)n) {
            anLeft[nTurn] = 0; // its session ended and closed the connection
            continue;
        }
        apStream[nTurn] += n;
        anLeft[nTurn] -= n;
        OnRead(anSock[nTurn]);
        for (int k = 0; k < 2; k++)
            if (anPeer[k] >= 0)
                Drain(anPeer[k]);
    }
    // Everything goes: sessions (with their ports), then ports left alone.
    while (uintptr_t u = ListFirst(&g_Server.sessions, 0))
        DestroySession(reinterpret_cast<RtspSession *>(u));
    AvlClear(&g_Server.sessionMap);
    AvlClear(&g_Server.portMap);
    for (int k = 0; k < 2; k++)
        if (anPeer[k] >= 0)
            close(anPeer[k]);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    ServerState *s = &g_Server;
    s->nAuthType = 0;
    s->nConnectLimit = 100;
    s->nSessionBufSize = 4096;
    s->nIdleTimeout = 30;
    s->nLiveTime = 10;
    ListInit(&s->sessions, 0);
    ListUsedDefMap(&s->sessions, 0);
    ListSetProcs(&s->sessions, OnFreeSession, nullptr);
    AvlInit(&s->portMap, OnFreePortNode);
    AvlInit(&s->sessionMap, nullptr);
    s->bLists = 1;
    HttpTunnelInstall();
    if (!SchedulerCreateEx(&s->scheduler, nullptr, SCHEDULER_KEEP_PRIORITY))
        abort();
    s->bScheduler = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 1 || nSize > 65536)
        return 0;
    Input in = {pData, nSize};
    if (!ServerCallOnScheduler(RunInput, &in, 60000))
        abort();
    return 0;
}
