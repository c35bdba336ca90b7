// ferryd's listener. See connections.h.
#include "connections.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "devpath.h"
#include "ferryd.h"
#include "ftpsession.h"
#include "process.h"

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

} // namespace

int RaiseError(int nCode)
{
    trace_print("ERR, raised an error, code = %d\n", nCode);
    return -1;
}

int close_connection(int nSock) { return close(nSock) == 0 ? 0 : -1; }

int FtpDropPrivileges(int nUid)
{
    gid_t gid = (gid_t)nUid;
    struct passwd *pw = getpwuid((uid_t)nUid);
    if (pw)
        gid = pw->pw_gid;
    if (setgroups(0, NULL) != 0 || setgid(gid) != 0 || setuid((uid_t)nUid) != 0)
        return 0;
    // SECURITY: a process that can become root again has dropped nothing.
    if (nUid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
        return 0;
    return getuid() == (uid_t)nUid && geteuid() == (uid_t)nUid && getgid() == gid && getegid() == gid;
}

int create_socket(const FtpOptions *pOpts)
{
    // 1. The root folder (each client process changes into it again).
    if (chdir(DevPath(pOpts->szRoot).c_str()) != 0)
        RaiseError(15);

    // 2. Ports up to 1024 need root.
    if (geteuid() != 0 && pOpts->nPort <= FTP_PRIVILEGED_PORT) {
        trace_print(" Access denied:\n     Only superuser can listen to ports (1-1024).\n You can use "
                    "\"-p\" option to specify port, greater than 1024.\n");
        exit(1);
    }

    // 3. The address.
    struct sockaddr_in stAddr;
    memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons((unsigned short)pOpts->nPort);
    stAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!pOpts->bAnyAddress) {
        struct addrinfo stHints, *pList = NULL;
        memset(&stHints, 0, sizeof stHints);
        stHints.ai_family = AF_INET;
        stHints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(pOpts->szAddress, NULL, &stHints, &pList) != 0 || !pList) {
            trace_print("Cannot create socket on server address: %s\n", pOpts->szAddress);
            return 11;
        }
        stAddr.sin_addr = ((struct sockaddr_in *)pList->ai_addr)->sin_addr;
        freeaddrinfo(pList);
    }

    // 4. The listening socket.
    int nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nListen < 0) {
        RaiseError(301);
        return 1;
    }
    int nOn = 1;
    setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    setsockopt(nListen, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    if (bind(nListen, (struct sockaddr *)&stAddr, sizeof stAddr) != 0) {
        if (pOpts->bAnyAddress)
            trace_print("Cannot bind on default address\n");
        else
            trace_print("Cannot bind address: %s\n", pOpts->szAddress);
        close(nListen);
        return RaiseError(8);
    }
    if (listen(nListen, pOpts->nLimit) != 0) {
        close(nListen);
        return RaiseError(2);
    }

    // 5. Finished children are counted and reaped here, in the loop: SIGCHLD
    // stays blocked except while the loop waits, so it only wakes the wait.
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

    // 6. The loop.
    int nClients = 0;
    for (;;) {
        pid_t pid;
        int nStatus;
        while ((pid = waitpid(-1, &nStatus, WNOHANG)) > 0)
            nClients--;

        struct pollfd pfd = {nListen, POLLIN, 0};
        if (ppoll(&pfd, 1, NULL, &stWait) < 0) {
            if (errno == EINTR)
                continue;
            trace_print("create_socket(): poll failed: %s\n", strerror(errno));
            close(nListen);
            return RaiseError(3);
        }
        int nConn = accept4(nListen, NULL, NULL, SOCK_CLOEXEC);
        if (nConn < 0) {
            const int nErr = errno;
            if (!AcceptErrorPasses(nErr)) {
                trace_print("create_socket(): accept failed: %s\n", strerror(nErr));
                close(nListen);
                return RaiseError(3);
            }
            // Out of descriptors or memory: the connection waits in the backlog.
            if (nErr == EMFILE || nErr == ENFILE || nErr == ENOBUFS || nErr == ENOMEM)
                PauseMs(100);
            continue;
        }
        const int bOverLimit = nClients >= pOpts->nLimit;
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(nListen);
            signal(SIGCHLD, SIG_DFL);
            sigprocmask(SIG_UNBLOCK, &stChld, NULL);
            FtpSession(nConn, pOpts, bOverLimit);
            _exit(0);
        }
        if (pid < 0)
            trace_print("create_socket(): fork failed: %s; connection closed\n", strerror(errno));
        else
            nClients++;
        const int nClosed = close_connection(nConn);
        assert(nClosed >= 0 && "close_connection(connection) >= 0");
        (void)nClosed;
    }
}
