// ferryd's listener. See connections.h.
#include "connections.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "ferryd.h"
#include "ftperror.h"
#include "ftpsession.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

void OnChild(int) {}

// An accept that failed for this connection only, or for want of resources
// that may come back: the server keeps listening.
bool AcceptErrorPasses(int nErr)
{
    switch (nErr) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        return true;
    default:
        return false;
    }
}

void PauseMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

// A client process, as the listener knows it.
struct Client {
    pid_t pid;
    int nLoginFd;   // read end of its login pipe; -1 once closed
    int bLoggedIn;  // it wrote 'L'
    int bLeaving;   // asked to give way (SIGTERM)
    uint32_t uAddr; // its client's address
};

// Takes what the client processes wrote on their login pipes.
void ReadLogins(std::vector<Client> &clients, const std::vector<struct pollfd> &fds)
{
    for (size_t k = 1; k < fds.size(); ++k) {
        if (!fds[k].revents)
            continue;
        for (Client &c : clients) {
            if (c.nLoginFd != fds[k].fd)
                continue;
            char ch = 0;
            const ssize_t n = read(c.nLoginFd, &ch, 1);
            if (n == 1 && ch == 'L')
                c.bLoggedIn = 1;
            if (n <= 0 || n == 1) {
                close(c.nLoginFd);
                c.nLoginFd = -1;
            }
            break;
        }
    }
}

// Room for a new connection of uAddr: a client that has not logged in gives
// way, the oldest of the address that holds the most such places (counting
// the newcomer to its own), so one address that floods the server pushes out
// its own connections, never another address's login. 1 when the newcomer
// may be served, 0 when every client has logged in.
int MakeRoom(std::vector<Client> &clients, int nLimit, uint32_t uAddr)
{
    int nActive = 0;
    for (const Client &c : clients)
        nActive += !c.bLeaving;
    if (nActive < nLimit)
        return 1;
    Client *pGo = nullptr;
    int nGoScore = 0;
    // The table keeps the order of the accepts: the first of an address is its oldest.
    for (Client &c : clients) {
        if (c.bLoggedIn || c.bLeaving)
            continue;
        int nScore = c.uAddr == uAddr ? 1 : 0;
        bool bOldest = true;
        for (const Client &o : clients) {
            if (o.bLoggedIn || o.bLeaving || o.uAddr != c.uAddr)
                continue;
            if (&o < &c)
                bOldest = false;
            nScore++;
        }
        if (bOldest && nScore > nGoScore) {
            pGo = &c;
            nGoScore = nScore;
        }
    }
    if (!pGo)
        return 0;
    trace_print("Ferryd: every client place is taken; client %d (not logged in) gives way\n", (int)pGo->pid);
    kill(pGo->pid, SIGTERM);
    pGo->bLeaving = 1;
    return 1;
}

// The root folder (each client process changes into it again). A listener
// that cannot enter it would serve every client a folder it never checked.
int EnterRoot(const FtpOptions *pOpts)
{
    if (chdir(DevPath(pOpts->szRoot).c_str()) == 0)
        return 1;
    trace_print("Cannot change to root directory: %s: %s\n", pOpts->szRoot, strerror(errno));
    RaiseError(FTP_ERR_ROOT);
    return 0;
}

// The address to listen on: any, or the server address (-s, or the RTSP
// server's). FTP_LISTEN_NO_ADDRESS when it does not resolve, else 0.
int ResolveListenAddress(const FtpOptions *pOpts, struct sockaddr_in *pAddr)
{
    memset(pAddr, 0, sizeof *pAddr);
    pAddr->sin_family = AF_INET;
    pAddr->sin_port = htons((unsigned short)pOpts->nPort);
    pAddr->sin_addr.s_addr = htonl(INADDR_ANY);
    if (pOpts->bAnyAddress)
        return 0;
    struct addrinfo stHints, *pList = NULL;
    memset(&stHints, 0, sizeof stHints);
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(pOpts->szAddress, NULL, &stHints, &pList) != 0 || !pList) {
        trace_print("Cannot create socket on server address: %s\n", pOpts->szAddress);
        return FTP_LISTEN_NO_ADDRESS;
    }
    pAddr->sin_addr = ((struct sockaddr_in *)pList->ai_addr)->sin_addr;
    freeaddrinfo(pList);
    return 0;
}

// The listening socket, bound and listening, in *pListen; 0, or the
// FtpListenResult that ends the listener.
int OpenListener(const FtpOptions *pOpts, const struct sockaddr_in *pAddr, int *pListen)
{
    int nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nListen < 0) {
        RaiseError(FTP_ERR_SOCKET);
        return FTP_LISTEN_NO_SOCKET;
    }
    int nOn = 1;
    setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    setsockopt(nListen, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    if (bind(nListen, (const struct sockaddr *)pAddr, sizeof *pAddr) != 0) {
        if (pOpts->bAnyAddress)
            trace_print("Cannot bind on default address\n");
        else
            trace_print("Cannot bind address: %s\n", pOpts->szAddress);
        close(nListen);
        return RaiseError(FTP_ERR_BIND);
    }
    if (listen(nListen, pOpts->nLimit) != 0) {
        close(nListen);
        return RaiseError(FTP_ERR_LISTEN);
    }
    *pListen = nListen;
    return 0;
}

// Forgets the client processes that have ended.
void ReapClients(std::vector<Client> &clients)
{
    pid_t pid;
    int nStatus;
    while ((pid = waitpid(-1, &nStatus, WNOHANG)) > 0) {
        for (size_t i = 0; i < clients.size(); ++i) {
            if (clients[i].pid != pid)
                continue;
            if (clients[i].nLoginFd >= 0)
                close(clients[i].nLoginFd);
            clients.erase(clients.begin() + (long)i);
            break;
        }
    }
}

// Forks the client process of connection nConn and closes the listener's copy.
void StartClient(std::vector<Client> &clients, int nListen, int nConn, uint32_t uPeer,
                 const FtpOptions *pOpts, const sigset_t *pChld)
{
    const int bOverLimit = !MakeRoom(clients, pOpts->nLimit, uPeer);
    // The client tells of its login on a pipe of its own (none: it
    // counts as not logged in).
    int anLogin[2] = {-1, -1};
    if (pipe2(anLogin, O_CLOEXEC | O_NONBLOCK) != 0)
        anLogin[0] = anLogin[1] = -1;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(nListen);
        for (const Client &c : clients)
            if (c.nLoginFd >= 0)
                close(c.nLoginFd);
        if (anLogin[0] >= 0)
            close(anLogin[0]);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, pChld, NULL);
        FtpSession(nConn, pOpts, bOverLimit, anLogin[1]);
    }
    if (anLogin[1] >= 0)
        close(anLogin[1]);
    if (pid < 0) {
        trace_print("create_socket(): fork failed: %s; connection closed\n", strerror(errno));
        if (anLogin[0] >= 0)
            close(anLogin[0]);
    } else {
        clients.push_back({pid, anLogin[0], 0, bOverLimit, uPeer});
    }
    const int nClosed = close_connection(nConn);
    assert(nClosed >= 0 && "close_connection(connection) >= 0");
    (void)nClosed;
}

// Accepts connections for ever; returns FTP_LISTEN_FAILED when waiting or
// accepting fails for good.
int AcceptLoop(int nListen, const FtpOptions *pOpts)
{
    // Finished children are counted and reaped here: SIGCHLD stays blocked
    // except while the loop waits, so it only wakes the wait.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnChild;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, NULL);
    sigset_t stChld, stWait;
    sigemptyset(&stChld);
    sigaddset(&stChld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &stChld, &stWait);
    sigdelset(&stWait, SIGCHLD);

    trace_print("Ferryd listens on %s:%d, root %s, at most %d clients.\n",
                pOpts->bAnyAddress ? "*" : pOpts->szAddress, pOpts->nPort, pOpts->szRoot, pOpts->nLimit);
    fflush(stdout);

    std::vector<Client> clients;
    std::vector<struct pollfd> fds;
    for (;;) {
        ReapClients(clients);
        fds.assign(1, {nListen, POLLIN, 0});
        for (const Client &c : clients)
            if (c.nLoginFd >= 0)
                fds.push_back({c.nLoginFd, POLLIN, 0});
        if (ppoll(fds.data(), fds.size(), NULL, &stWait) < 0) {
            if (errno == EINTR)
                continue;
            trace_print("create_socket(): poll failed: %s\n", strerror(errno));
            return RaiseError(FTP_ERR_ACCEPT);
        }
        ReadLogins(clients, fds);
        if (!(fds[0].revents & POLLIN))
            continue;
        struct sockaddr_in stPeer;
        socklen_t nPeer = sizeof stPeer;
        memset(&stPeer, 0, sizeof stPeer);
        int nConn = accept4(nListen, (struct sockaddr *)&stPeer, &nPeer, SOCK_CLOEXEC);
        if (nConn < 0) {
            const int nErr = errno;
            if (!AcceptErrorPasses(nErr)) {
                trace_print("create_socket(): accept failed: %s\n", strerror(nErr));
                return RaiseError(FTP_ERR_ACCEPT);
            }
            // Out of descriptors or memory: the connection waits in the backlog.
            if (nErr == EMFILE || nErr == ENFILE || nErr == ENOBUFS || nErr == ENOMEM)
                PauseMs(100);
            continue;
        }
        StartClient(clients, nListen, nConn, stPeer.sin_addr.s_addr, pOpts, &stChld);
    }
}

} // namespace

int create_socket(const FtpOptions *pOpts)
{
    if (!EnterRoot(pOpts))
        return FTP_LISTEN_FAILED;

    // Ports up to 1024 need root.
    if (geteuid() != 0 && pOpts->nPort <= FTP_PRIVILEGED_PORT) {
        trace_print(" Access denied:\n     Only superuser can listen to ports (1-1024).\n You can use "
                    "\"-p\" option to specify port, greater than 1024.\n");
        exit(1);
    }

    struct sockaddr_in stAddr;
    int nResult = ResolveListenAddress(pOpts, &stAddr);
    if (nResult != 0)
        return nResult;
    int nListen = -1;
    nResult = OpenListener(pOpts, &stAddr, &nListen);
    if (nResult != 0)
        return nResult;
    nResult = AcceptLoop(nListen, pOpts);
    close(nListen);
    return nResult;
}
