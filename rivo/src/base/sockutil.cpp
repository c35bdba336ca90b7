/*
 * Builds and reads IPv4 address records and opens non-blocking TCP and UDP sockets from them. Text
 * becomes a record in SockMakeAddr, which tries the dotted form before a name lookup;
 * SockResolveUri splits off the port and hands it the rest. SockListen, SockUdpBind and
 * SockConnectNonblock take such a record, get a descriptor from NewSocket and close it again when
 * a later step fails, leaving that step's errno for SockErrno. The only state kept between calls
 * is the per-thread text of SockLocalIpText.
 */
#include "base/sockutil.h"

#include "sys/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

inline uint8_t FirstOctet(const struct sockaddr_in *pAddr)
{
    return (uint8_t)(ntohl(pAddr->sin_addr.s_addr) >> 24);
}

int NewSocket(int nType)
{
    // Setting close-on-exec in socket() itself leaves no gap in which another thread could fork
    // and exec with the descriptor still inheritable.
    return socket(AF_INET, nType | SOCK_CLOEXEC, 0);
}

// First IPv4 address of a name, network order; 0 when there is none.
uint32_t Resolve(const char *pszName)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *pList = nullptr;
    if (getaddrinfo(pszName, nullptr, &hints, &pList) != 0 || !pList)
        return 0;
    uint32_t nIp = 0;
    for (struct addrinfo *p = pList; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(struct sockaddr_in)) {
            nIp = reinterpret_cast<struct sockaddr_in *>(p->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(pList);
    return nIp;
}

} // namespace

int SockErrno(void) { return errno; }

int SockSetNonblocking(int nSock, int bOn)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // O_NONBLOCK changes.
    int nFlags = fcntl(nSock, F_GETFL, 0);
    if (nFlags < 0)
        return 0;
    nFlags = bOn ? (nFlags | O_NONBLOCK) : (nFlags & ~O_NONBLOCK);
    return fcntl(nSock, F_SETFL, nFlags) == 0;
}

int SockSetReuseAddr(int nSock, int bOn)
{
    int n = bOn ? 1 : 0;
    return setsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &n, sizeof n) == 0;
}

char SockAddrClass(const struct sockaddr_in *pAddr)
{
    uint8_t n = FirstOctet(pAddr);
    if (n >= 1 && n <= 126)
        return 'A';
    if (n >= 128 && n <= 191)
        return 'B';
    if (n >= 192 && n <= 223)
        return 'C';
    if (n >= 224 && n <= 239)
        return 'D';
    return 'E';
}

int SockIsMulticast(const struct sockaddr_in *pAddr) { return SockAddrClass(pAddr) == 'D'; }
int SockIsBroadcast(const struct sockaddr_in *pAddr) { return pAddr->sin_addr.s_addr == htonl(INADDR_BROADCAST); }
int SockIsAny(const struct sockaddr_in *pAddr) { return pAddr->sin_addr.s_addr == htonl(INADDR_ANY); }

int SockIsUsable(const struct sockaddr_in *pAddr)
{
    return SockIsAny(pAddr) || SockIsBroadcast(pAddr) || SockAddrClass(pAddr) != 'E';
}

int SockMakeAddr(struct sockaddr_in *pAddr, const char *pszHost, int nPort)
{
    if (nPort < 1 || nPort > 65535)
        return 0;
    // The port is checked before this, so a bad one leaves the record untouched; a name that fails
    // to resolve leaves family and port filled in.
    memset(pAddr, 0, sizeof *pAddr);
    pAddr->sin_family = AF_INET;
    pAddr->sin_port = htons((uint16_t)nPort);
    if (!pszHost || !*pszHost)
        return 1;
    struct in_addr a;
    if (inet_pton(AF_INET, pszHost, &a) == 1) {
        pAddr->sin_addr = a;
        return 1;
    }
    uint32_t nIp = Resolve(pszHost);
    if (!nIp)
        return 0;
    pAddr->sin_addr.s_addr = nIp;
    return 1;
}

int SockResolveUri(struct sockaddr_in *pAddr, const char *pszUri)
{
    char buf[256];
    // At most 255 characters pass, which with the NUL just fill buf, so the strcpy below cannot
    // overrun it.
    if (!pszUri || strlen(pszUri) >= sizeof buf)
        return 0;
    strcpy(buf, pszUri);
    char *pColon = strchr(buf, ':');
    // Stays 0 when there is no colon, and SockMakeAddr then refuses the text for its port.
    int nPort = 0;
    if (pColon) {
        *pColon = '\0';
        const char *q = pColon + 1;
        // Decimal digits only, at most five: "80x" or "-1" is no port.
        size_t n = strspn(q, "0123456789");
        // Five digits cannot overflow atoi; "99999" passes here but fails the range check in
        // SockMakeAddr.
        if (n == 0 || n > 5 || q[n] != '\0')
            return 0;
        nPort = atoi(q);
    }
    return SockMakeAddr(pAddr, buf, nPort);
}

unsigned short SockGetPort(const struct sockaddr_in *pAddr) { return ntohs(pAddr->sin_port); }
uint32_t SockGetIp(const struct sockaddr_in *pAddr) { return ntohl(pAddr->sin_addr.s_addr); }

int SockGetLocalAddr(int nSock, struct sockaddr_in *pAddr)
{
    memset(pAddr, 0, sizeof *pAddr);
    socklen_t n = sizeof *pAddr;
    return getsockname(nSock, reinterpret_cast<struct sockaddr *>(pAddr), &n);
}

int SockGetPeerAddr(int nSock, struct sockaddr_in *pAddr)
{
    memset(pAddr, 0, sizeof *pAddr);
    socklen_t n = sizeof *pAddr;
    return getpeername(nSock, reinterpret_cast<struct sockaddr *>(pAddr), &n);
}

char *SockAddrText(const struct sockaddr_in *pAddr, char *pszOut, size_t nSize)
{
    uint32_t n = ntohl(pAddr->sin_addr.s_addr);
    snprintf(pszOut, nSize, "%d.%d.%d.%d:%d", (int)(n >> 24), (int)((n >> 16) & 0xff),
             (int)((n >> 8) & 0xff), (int)(n & 0xff), (int)ntohs(pAddr->sin_port));
    return pszOut;
}

const char *SockLocalIpText(int nSock)
{
    // One buffer per thread: a second call overwrites the first text, so copy it before asking
    // about another socket.
    static thread_local char s_szText[INET_ADDRSTRLEN];
    struct sockaddr_in a;
    if (SockGetLocalAddr(nSock, &a) != 0 || !inet_ntop(AF_INET, &a.sin_addr, s_szText, sizeof s_szText))
        snprintf(s_szText, sizeof s_szText, "0.0.0.0");
    return s_szText;
}

uint32_t SockHostIp(void)
{
    char szName[256];
    if (gethostname(szName, sizeof szName) != 0) {
        trace_print("gethostname() failed!\n");
        return 0;
    }
    // A name cut to fit may come back without its NUL.
    szName[sizeof szName - 1] = '\0';
    uint32_t nIp = Resolve(szName);
    if (!nIp)
        trace_print("gethostbyname(%s) failed!\n", szName);
    return nIp;
}

int SockShutdown(int nSock) { return shutdown(nSock, SHUT_RDWR); }
int SockClose(int nSock) { return close(nSock); }

int SockListen(const struct sockaddr_in *pAddr)
{
    int s = NewSocket(SOCK_STREAM);
    if (s < 0)
        return -1;
    // SO_REUSEADDR: a restarted server must bind again while old connections
    // linger in TIME_WAIT.
    if (!SockSetNonblocking(s, 1) || !SockSetReuseAddr(s, 1) ||
        bind(s, reinterpret_cast<const struct sockaddr *>(pAddr), sizeof *pAddr) != 0 || listen(s, 10) != 0) {
        // close() may change errno, so the value of the failed step is kept across it.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int SockUdpBind(const struct sockaddr_in *pAddr)
{
    struct sockaddr_in a = *pAddr;
    if (SockIsBroadcast(&a)) {
        uint32_t nIp = SockHostIp();
        // When the host's own name does not resolve, the broadcast address stays and is bound as
        // it is.
        if (nIp)
            a.sin_addr.s_addr = nIp;
    }
    int s = NewSocket(SOCK_DGRAM);
    if (s < 0)
        return -1;
    if (!SockSetNonblocking(s, 1) || !SockSetReuseAddr(s, 1) ||
        bind(s, reinterpret_cast<const struct sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int SockUdpAny(void)
{
    int s = NewSocket(SOCK_DGRAM);
    if (s < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    // Address and port stay 0, so the kernel picks a free port; SockGetLocalAddr can read it
    // afterwards.
    a.sin_family = AF_INET;
    if (!SockSetNonblocking(s, 1) || bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int SockConnectNonblock(const struct sockaddr_in *pRemote, const struct sockaddr_in *pLocal)
{
    int s = NewSocket(SOCK_STREAM);
    if (s < 0)
        return -1;
    // Non-blocking mode must come before connect(), which then returns at once with EINPROGRESS.
    // The caller has to wait until the socket is writable and check SO_ERROR to learn the outcome.
    if (!SockSetNonblocking(s, 1) ||
        (pLocal && bind(s, reinterpret_cast<const struct sockaddr *>(pLocal), sizeof *pLocal) != 0) ||
        (connect(s, reinterpret_cast<const struct sockaddr *>(pRemote), sizeof *pRemote) != 0 &&
         errno != EINPROGRESS)) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}
