// Socket and clock seam (see netshim.h).
#include "netshim.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
typedef int socklen_t;
// Read it directly after the failed call, before another socket call can replace the value.
#define NET_ERRNO WSAGetLastError()
#define NET_WOULDBLOCK(e) ((e) == WSAEWOULDBLOCK)
// Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where POSIX systems use
// EINPROGRESS.
#define NET_INPROGRESS(e) ((e) == WSAEWOULDBLOCK || (e) == WSAEINPROGRESS)
#define NET_INTR(e) ((e) == WSAEINTR)
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#define NET_ERRNO errno
#define NET_WOULDBLOCK(e) ((e) == EAGAIN || (e) == EWOULDBLOCK)
#define NET_INPROGRESS(e) ((e) == EINPROGRESS)
#define NET_INTR(e) ((e) == EINTR)
#endif

namespace {

#ifdef _WIN32
typedef SOCKET RawSocket;
RawSocket Raw(NetSocket s) { return (RawSocket)s; }
#else
typedef int RawSocket;
RawSocket Raw(NetSocket s) { return (int)s; }
#endif

int SetNonBlocking(RawSocket s)
{
#ifdef _WIN32
    u_long nOn = 1;
    return ioctlsocket(s, FIONBIO, &nOn) == 0;
#else
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    int nFlags = fcntl(s, F_GETFL, 0);
    return nFlags >= 0 && fcntl(s, F_SETFL, nFlags | O_NONBLOCK) == 0;
#endif
}

// 1 ready, 0 time out, -1 error. bWrite waits for room to write.
int WaitFor(RawSocket s, int bWrite, int nTimeoutMs)
{
    // A negative time would make poll wait without end, so it is turned into a single look.
    if (nTimeoutMs < 0)
        nTimeoutMs = 0;
#ifdef _WIN32
    WSAPOLLFD pfd;
    pfd.fd = s;
    pfd.events = bWrite ? POLLWRNORM : POLLRDNORM;
    pfd.revents = 0;
    int n = WSAPoll(&pfd, 1, nTimeoutMs);
#else
    struct pollfd pfd;
    pfd.fd = s;
    pfd.events = bWrite ? POLLOUT : POLLIN;
    pfd.revents = 0;
    int n;
    uint32_t uStart = NetTickMs();
    for (;;) {
        n = poll(&pfd, 1, nTimeoutMs);
        if (n >= 0 || errno != EINTR)
            break;
        // A signal cut the wait short, so go on with what is left: of 1000 ms, 300 already spent
        // leave 700. Restarting with the full time would let repeated signals stretch the wait
        // without limit.
        int32_t nPassed = NetTickDiff(NetTickMs(), uStart);
        if (nPassed >= nTimeoutMs)
            return 0;
        nTimeoutMs -= nPassed;
        uStart = NetTickMs();
    }
#endif
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    if (pfd.revents & (POLLERR | POLLNVAL))
        return bWrite ? -1 : 1; // a reader learns the error from its read
    return 1;
}

// Fills in an IPv4 address from numeric text; null or empty text means all interfaces. Returns 0
// for anything inet_pton rejects, such as a host name, but family and port are set by then, and
// NetTcpConnect builds on that.
int FillAddr(const char *pszIp, unsigned short nPort, struct sockaddr_in *pSa)
{
    memset(pSa, 0, sizeof(*pSa));
    pSa->sin_family = AF_INET;
    pSa->sin_port = htons(nPort);
    if (!pszIp || !*pszIp) {
        pSa->sin_addr.s_addr = htonl(INADDR_ANY);
        return 1;
    }
    return inet_pton(AF_INET, pszIp, &pSa->sin_addr) == 1;
}

} // namespace

// Returns 1 on success. On Windows it must come before any other socket call and be matched by
// NetCleanup; elsewhere there is nothing to do.
int NetStartup(void)
{
#ifdef _WIN32
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
#else
    return 1;
#endif
}

void NetCleanup(void)
{
#ifdef _WIN32
    WSACleanup();
#endif
}

// Milliseconds from a steady clock, cut to 32 bits. The value wraps after about 49.7 days, so
// compare two ticks by their difference and not by size.
uint32_t NetTickMs(void)
{
    using namespace std::chrono;
    return (uint32_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int NetIsIPv4(const char *pszText)
{
    if (!pszText)
        return 0;
    const char *p = pszText;
    for (int nPart = 0; nPart < 4; nPart++) {
        if (nPart > 0) {
            if (*p != '.')
                return 0;
            p++;
        }
        int nDigits = 0, nValue = 0;
        // Reading stops after four digits: enough to see that a part is too long, and too few for
        // nValue to overflow.
        while (*p >= '0' && *p <= '9' && nDigits < 4) {
            nValue = nValue * 10 + (*p - '0');
            p++;
            nDigits++;
        }
        if (nDigits == 0 || nDigits > 3 || nValue > 255)
            return 0;
    }
    return *p == 0;
}

NetSocket NetUdpOpen(const char *pszIp, unsigned short nPort, int bBroadcast, int bShared)
{
    struct sockaddr_in sa;
    if (!FillAddr(pszIp && strcmp(pszIp, "0.0.0.0") != 0 ? pszIp : nullptr, nPort, &sa))
        return NET_INVALID_SOCKET;
    RawSocket s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return NET_INVALID_SOCKET;
#else
    if (s < 0)
        return NET_INVALID_SOCKET;
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    int nOn = 1;
    if (bBroadcast)
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, (const char *)&nOn, sizeof(nOn));
#ifdef _WIN32
    if (bShared)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char *)&nOn, sizeof(nOn));
    else
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&nOn, sizeof(nOn));
#else
    if (bShared)
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
#endif
    if (bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0 || !SetNonBlocking(s)) {
        NetClose((NetSocket)s);
        return NET_INVALID_SOCKET;
    }
    return (NetSocket)s;
}

// Takes a numeric address only. Returns the bytes sent or -1, which also covers a full send
// buffer, since the socket does not block.
int NetUdpSendTo(NetSocket s, const void *pData, size_t nLen, const char *pszIp, unsigned short nPort)
{
    struct sockaddr_in sa;
    if (s == NET_INVALID_SOCKET || !pszIp || !FillAddr(pszIp, nPort, &sa))
        return -1;
    int n = (int)sendto(Raw(s), (const char *)pData, (int)nLen, 0, (struct sockaddr *)&sa, sizeof(sa));
    return n < 0 ? -1 : n;
}

// Never waits. Returns the length of the datagram, 0 when nothing is there and -1 on an error; an
// empty datagram also gives 0. pszFromIp, if given, needs 16 bytes: 15 characters and the final
// zero.
int NetUdpRecvFrom(NetSocket s, void *pBuf, size_t nSize, char *pszFromIp, unsigned short *pnFromPort)
{
    struct sockaddr_in sa;
    socklen_t nSaLen = sizeof(sa);
    memset(&sa, 0, sizeof(sa));
    int n = (int)recvfrom(Raw(s), (char *)pBuf, (int)nSize, 0, (struct sockaddr *)&sa, &nSaLen);
    if (n < 0) {
        int e = NET_ERRNO;
#ifdef _WIN32
        // Windows reports a datagram larger than the buffer as an error, while POSIX systems cut
        // it silently. This makes both return the cut length.
        if (e == WSAEMSGSIZE)
            n = (int)nSize; // cut to the buffer; the rest is not wanted
#endif
        if (n < 0)
            return (NET_WOULDBLOCK(e) || NET_INTR(e)) ? 0 : -1;
    }
    if (pszFromIp) {
        if (!inet_ntop(AF_INET, &sa.sin_addr, pszFromIp, 16))
            pszFromIp[0] = 0;
    }
    if (pnFromPort)
        *pnFromPort = ntohs(sa.sin_port);
    return n;
}

// Connects to a numeric address or a host name and returns a non-blocking socket. nTimeoutMs
// bounds the connection attempt, not the name lookup before it.
NetSocket NetTcpConnect(const char *pszHost, unsigned short nPort, int nTimeoutMs)
{
    struct sockaddr_in sa;
    if (!pszHost || !*pszHost)
        return NET_INVALID_SOCKET;
    if (!FillAddr(pszHost, nPort, &sa)) {
        struct addrinfo hints, *pRes = nullptr;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(pszHost, nullptr, &hints, &pRes) != 0 || !pRes)
            return NET_INVALID_SOCKET;
        // Only the address is taken over, and only from the first result; FillAddr has already set
        // family and port.
        sa.sin_addr = ((struct sockaddr_in *)pRes->ai_addr)->sin_addr;
        freeaddrinfo(pRes);
    }
    RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return NET_INVALID_SOCKET;
#else
    if (s < 0)
        return NET_INVALID_SOCKET;
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    int nOn = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&nOn, sizeof(nOn));
    // Must come before connect, or the call would block for as long as the system likes and the
    // time limit would have no effect.
    if (!SetNonBlocking(s)) {
        NetClose((NetSocket)s);
        return NET_INVALID_SOCKET;
    }
    if (connect(s, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        int e = NET_ERRNO;
        if (!NET_INPROGRESS(e) || WaitFor(s, 1, nTimeoutMs) != 1) {
            NetClose((NetSocket)s);
            return NET_INVALID_SOCKET;
        }
        // A socket also becomes writable when the attempt has failed, so SO_ERROR has the last
        // word.
        int nErr = 0;
        socklen_t nErrLen = sizeof(nErr);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&nErr, &nErrLen) != 0 || nErr != 0) {
            NetClose((NetSocket)s);
            return NET_INVALID_SOCKET;
        }
    }
    return (NetSocket)s;
}

NetSocket NetTcpListen(const char *pszIp, unsigned short nPort)
{
    struct sockaddr_in sa;
    if (!FillAddr(pszIp, nPort, &sa))
        return NET_INVALID_SOCKET;
    RawSocket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return NET_INVALID_SOCKET;
    int nOn = 1;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&nOn, sizeof(nOn));
#else
    if (s < 0)
        return NET_INVALID_SOCKET;
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    if (!SetNonBlocking(s) || bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(s, 1) != 0) {
        NetClose((NetSocket)s);
        return NET_INVALID_SOCKET;
    }
    return (NetSocket)s;
}

// Waits up to nTimeoutMs for a client. A time out and a failure both return NET_INVALID_SOCKET.
// pszFromIp may be null and otherwise needs 16 bytes.
NetSocket NetTcpAccept(NetSocket sListen, int nTimeoutMs, char *pszFromIp)
{
    if (WaitFor(Raw(sListen), 0, nTimeoutMs) != 1)
        return NET_INVALID_SOCKET;
    struct sockaddr_in sa;
    socklen_t nLen = sizeof(sa);
    RawSocket s = accept(Raw(sListen), (struct sockaddr *)&sa, &nLen);
#ifdef _WIN32
    if (s == INVALID_SOCKET)
        return NET_INVALID_SOCKET;
#else
    if (s < 0)
        return NET_INVALID_SOCKET;
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    // On Linux an accepted socket does not take over O_NONBLOCK from the listener, so it is set
    // again here.
    if (!SetNonBlocking(s)) {
        NetClose((NetSocket)s);
        return NET_INVALID_SOCKET;
    }
    if (pszFromIp)
        inet_ntop(AF_INET, &sa.sin_addr, pszFromIp, 16);
    return (NetSocket)s;
}

// The local end of a socket. After binding to port 0 this is the way to learn the port the system
// chose. Fails if the buffer is below 16 bytes or the socket is not IPv4.
int NetLocalAddr(NetSocket s, char *pszIp, size_t nSize, unsigned short *pnPort)
{
    struct sockaddr_in sa;
    socklen_t nLen = sizeof(sa);
    if (getsockname(Raw(s), (struct sockaddr *)&sa, &nLen) != 0 || sa.sin_family != AF_INET || nSize < 16)
        return 0;
    if (!inet_ntop(AF_INET, &sa.sin_addr, pszIp, (socklen_t)nSize))
        return 0;
    if (pnPort)
        *pnPort = ntohs(sa.sin_port);
    return 1;
}

// Sends everything or returns 0, in which case a part may already be out and the stream can't
// simply be resumed. The time limit covers the whole call: with 500 ms given and 200 gone, the
// next wait gets 300. Zero bytes succeed at once.
int NetSendAll(NetSocket s, const void *pData, size_t nLen, int nTimeoutMs)
{
    const char *p = (const char *)pData;
    uint32_t uStart = NetTickMs();
    while (nLen > 0) {
#ifdef _WIN32
        int n = send(Raw(s), p, (int)nLen, 0);
#else
        // Without this flag, writing to a connection the peer has closed would raise SIGPIPE and
        // by default end the process.
        int n = (int)send(Raw(s), p, nLen, MSG_NOSIGNAL);
#endif
        if (n > 0) {
            p += n;
            nLen -= (size_t)n;
            continue;
        }
        int e = NET_ERRNO;
        if (n < 0 && NET_INTR(e))
            continue;
        if (n == 0 || !NET_WOULDBLOCK(e))
            return 0;
        int nLeft = nTimeoutMs - NetTickDiff(NetTickMs(), uStart);
        if (nLeft <= 0 || WaitFor(Raw(s), 1, nLeft) != 1)
            return 0;
    }
    return 1;
}

// Returns the bytes read, 0 when the peer has closed, -1 on an error and -2 on a time out. It
// reads before it waits, so data already there is returned even with a time of 0.
int NetRecv(NetSocket s, void *pBuf, size_t nSize, int nTimeoutMs)
{
    uint32_t uStart = NetTickMs();
    for (;;) {
        int n = (int)recv(Raw(s), (char *)pBuf, (int)nSize, 0);
        if (n >= 0)
            return n;
        int e = NET_ERRNO;
        if (NET_INTR(e))
            continue;
        if (!NET_WOULDBLOCK(e))
            return -1;
        int nLeft = nTimeoutMs - NetTickDiff(NetTickMs(), uStart);
        if (nLeft <= 0)
            return -2;
        int w = WaitFor(Raw(s), 0, nLeft);
        if (w < 0)
            return -1;
        if (w == 0)
            return -2;
    }
}

// Returns 1 also for a closed or failed connection; the read that follows tells which it is.
int NetWaitReadable(NetSocket s, int nTimeoutMs)
{
    return WaitFor(Raw(s), 0, nTimeoutMs);
}

// Ends both directions but keeps the descriptor, so NetClose is still needed afterwards.
void NetShutdown(NetSocket s)
{
    if (s == NET_INVALID_SOCKET)
        return;
#ifdef _WIN32
    shutdown(Raw(s), SD_BOTH);
#else
    shutdown(Raw(s), SHUT_RDWR);
#endif
}

void NetClose(NetSocket s)
{
    if (s == NET_INVALID_SOCKET)
        return;
#ifdef _WIN32
    closesocket(Raw(s));
#else
    close(Raw(s));
#endif
}

// Fills the list with the IPv4 addresses of the interfaces, loopback included. The old content
// goes first, so a failure leaves the list empty and returns 0.
int NetLocalAddresses(std::vector<std::string> *pAddrs)
{
    pAddrs->clear();
#ifdef _WIN32
    ULONG uSize = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // When the buffer is too small the call writes the needed size to uSize and the next try uses
    // it. The need can grow in between, hence more than one retry.
    for (int nTry = 0; nTry < 3 && r == ERROR_BUFFER_OVERFLOW; nTry++) {
        buf.resize(uSize);
        r = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, (IP_ADAPTER_ADDRESSES *)buf.data(), &uSize);
    }
    if (r != NO_ERROR)
        return 0;
    for (IP_ADAPTER_ADDRESSES *pA = (IP_ADAPTER_ADDRESSES *)buf.data(); pA; pA = pA->Next) {
        for (IP_ADAPTER_UNICAST_ADDRESS *pU = pA->FirstUnicastAddress; pU; pU = pU->Next) {
            if (!pU->Address.lpSockaddr || pU->Address.lpSockaddr->sa_family != AF_INET)
                continue;
            char sz[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &((struct sockaddr_in *)pU->Address.lpSockaddr)->sin_addr, sz, sizeof(sz)))
                pAddrs->push_back(sz);
        }
    }
#else
    struct ifaddrs *pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return 0;
    for (struct ifaddrs *p = pList; p; p = p->ifa_next) {
        // An interface without an address has a null ifa_addr here.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
            continue;
        char sz[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &((struct sockaddr_in *)p->ifa_addr)->sin_addr, sz, sizeof(sz)))
            pAddrs->push_back(sz);
    }
    freeifaddrs(pList);
#endif
    return 1;
}
