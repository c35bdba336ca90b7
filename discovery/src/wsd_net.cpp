// Network side of the responder.
#include "wsd_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ini/inifile.h"
#include "net/hexdigit.h"
#include "sys/process.h"

// Finds the device's IPv4 interfaces, runs the discovery socket and works out at which address a
// prober can reach the ONVIF service. A scan yields a fresh WsdIfaces with nothing joined; WsdJoin
// then copies the membership marks from the previous list and joins whatever is left. The socket
// also carries state between calls: its memberships and the outgoing multicast interface, which
// send_multicast sets before each send. Separately, WsdListenScan gathers the TCP listeners of a
// port from the kernel tables, and WsdServiceHost chooses the host for the service URL from them
// and the interface list.
int WsdScanIfaces(WsdIfaces *pIfs)
{
    // The count is cleared before getifaddrs, so a failed scan leaves an empty list.
    pIfs->n = 0;
    struct ifaddrs *pList = nullptr;
    if (getifaddrs(&pList) != 0)
        return -1;
    for (struct ifaddrs *p = pList; p; p = p->ifa_next) {
        // An entry may have no address at all, so the null test must come before the read of
        // sa_family.
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !(p->ifa_flags & IFF_UP) ||
            (p->ifa_flags & IFF_LOOPBACK) || !p->ifa_name)
            continue;
        const struct in_addr a = ((const struct sockaddr_in *)p->ifa_addr)->sin_addr;
        if (a.s_addr == htonl(INADDR_ANY))
            continue;
        int bSeen = 0;
        for (int k = 0; k < pIfs->n; k++)
            bSeen |= strncmp(pIfs->a[k].szName, p->ifa_name, IF_NAMESIZE) == 0;
        if (bSeen || pIfs->n >= WSD_MAX_IFACES)
            continue;
        WsdIface &f = pIfs->a[pIfs->n];
        // Clearing the slot makes the interface start as not joined and with an empty szMac, which
        // stays empty unless the second pass finds a hardware address.
        memset(&f, 0, sizeof f);
        snprintf(f.szName, sizeof f.szName, "%s", p->ifa_name);
        f.nIndex = (int)if_nametoindex(p->ifa_name);
        // Index 0 means the name no longer exists, as when the interface vanished after
        // getifaddrs. The slot is not counted, so the next interface overwrites it.
        if (f.nIndex == 0)
            continue;
        f.addr = a;
        inet_ntop(AF_INET, &a, f.szAddr, sizeof f.szAddr);
        pIfs->n++;
    }
    // Hardware addresses come as AF_PACKET entries of the same names.
    for (struct ifaddrs *p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET || !p->ifa_name)
            continue;
        const struct sockaddr_ll *ll = (const struct sockaddr_ll *)p->ifa_addr;
        // szMac has room for six bytes as twelve digits and a NUL; hardware addresses of other
        // lengths are passed over.
        if (ll->sll_halen != 6)
            continue;
        for (int k = 0; k < pIfs->n; k++) {
            if (strncmp(pIfs->a[k].szName, p->ifa_name, IF_NAMESIZE) == 0)
                snprintf(pIfs->a[k].szMac, sizeof pIfs->a[k].szMac, "%02x%02x%02x%02x%02x%02x", ll->sll_addr[0],
                         ll->sll_addr[1], ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        }
    }
    freeifaddrs(pList);
    return pIfs->n;
}

// The configuration is read only when no interface matches; a failed scan counts like an empty
// one. On a return of 0 pszAddr is left untouched.
int GetDeviceIpAddress(const char *pszIfName, char *pszAddr, const char *pszCfg)
{
    WsdIfaces ifs;
    if (WsdScanIfaces(&ifs) > 0) {
        for (int k = 0; k < ifs.n; k++) {
            if (!pszIfName || strcmp(ifs.a[k].szName, pszIfName) == 0) {
                snprintf(pszAddr, 16, "%s", ifs.a[k].szAddr);
                return 1;
            }
        }
    }
    if (IniReadInt(&g_IniDiscovery, "NETWORK", "AutoFetchIp", 0, pszCfg) != 0)
        return 0;
    char sz[64];
    IniReadString(&g_IniDiscovery, "NETWORK", "IpAddr", sz, sizeof sz, "192.168.1.128", pszCfg);
    struct in_addr a;
    if (inet_pton(AF_INET, sz, &a) != 1) {
        trace_print("GetDeviceIpAddress() NETWORK IpAddr \"%.20s\" is not an IPv4 address\r\n", sz);
        return 0;
    }
    // Writing the parsed address back, rather than copying the configured text, keeps the result
    // within 15 characters and a NUL.
    inet_ntop(AF_INET, &a, pszAddr, 16);
    return 1;
}

int WsdSocketOpen(void)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        trace_print("Create socket failed!\r\n");
        return -1;
    }
    int on = 1, off = 0;
    // This has to be set before bind, where it takes effect; it lets the port be shared with
    // another socket that sets it too.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        trace_print("setsockopt(SO_REUSEADDR) failed!\r\n");
        close(s);
        return -1;
    }
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        trace_print("setsockopt(SO_BROADCAST) failed!\r\n");
        close(s);
        return -1;
    }
    // On Linux this option belongs to the sending socket, so group messages sent from here are not
    // delivered back to this host. The socket is usable without it, hence a failure is only
    // logged, while the other steps close the socket and give up.
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0)
        trace_print("setsockopt(IP_MULTICAST_LOOP) failed!\r\n");
    // The destination tells a probe to the group from one sent to us alone.
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        trace_print("setsockopt(IP_PKTINFO) failed(err=%u)!\r\n", (unsigned)errno);
        close(s);
        return -1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(WSD_PORT);
    if (bind(s, (const struct sockaddr *)&a, sizeof a) != 0) {
        trace_print("bind(INADDR_ANY:%d) failed!\r\n", WSD_PORT);
        close(s);
        return -1;
    }
    const int fl = fcntl(s, F_GETFL);
    // The flags are read first and O_NONBLOCK is added to them, so flags already set survive.
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        trace_print("SockSetNonblock() failed(err=%u)!\r\n", (unsigned)errno);
        close(s);
        return -1;
    }
    return s;
}

namespace {

// Adds or drops the group membership, depending on nOpt. The interface is chosen by index alone,
// and index 0 leaves the choice to the kernel. Callers read errno straight after a failure.
int Membership(int nSock, int nOpt, int nIfIndex)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof m);
    inet_pton(AF_INET, WSD_GROUP, &m.imr_multiaddr);
    m.imr_address.s_addr = htonl(INADDR_ANY);
    m.imr_ifindex = nIfIndex;
    return setsockopt(nSock, IPPROTO_IP, nOpt, &m, sizeof m);
}

} // namespace

int WsdJoin(int nSock, WsdIfaces *pIfs, const WsdIfaces *pOld, int *pnErr)
{
    *pnErr = 0;
    int nNew = 0, nFailed = 0, nErr = 0;
    if (pOld) {
        for (int k = 0; k < pOld->n; k++) {
            const WsdIface &o = pOld->a[k];
            int bKept = 0;
            for (int j = 0; j < pIfs->n; j++) {
                // Interfaces are paired by index and not by name: one that was removed and created
                // again under its old name has a new index, so it is joined anew.
                if (pIfs->a[j].nIndex == o.nIndex) {
                    pIfs->a[j].bJoined = o.bJoined;
                    bKept = 1;
                }
            }
            // An interface that went away may have taken its membership along.
            if (!bKept && o.bJoined)
                Membership(nSock, IP_DROP_MEMBERSHIP, o.nIndex);
        }
    }
    if (pIfs->n == 0) {
        // EADDRINUSE says that this socket is already a member there, which is as good as a join.
        // This branch returns 0 even after a new join, since no listed interface gained one.
        if (Membership(nSock, IP_ADD_MEMBERSHIP, 0) == 0 || errno == EADDRINUSE)
            return 0;
        *pnErr = errno;
        return -1;
    }
    int nJoined = 0;
    for (int k = 0; k < pIfs->n; k++) {
        WsdIface &f = pIfs->a[k];
        if (!f.bJoined) {
            if (Membership(nSock, IP_ADD_MEMBERSHIP, f.nIndex) == 0 || errno == EADDRINUSE) {
                f.bJoined = 1;
                nNew++;
                trace_print("WsdJoin() %s on %s (%s)\r\n", WSD_GROUP, f.szName, f.szAddr);
            } else {
                nFailed++;
                nErr = errno;
            }
        }
        // Memberships carried over count here as well, so one working interface is enough for
        // success. With three interfaces, one carried over, one newly joined and one failing,
        // nJoined is 2, the failure is logged and the result is 1.
        nJoined += f.bJoined;
    }
    if (nJoined == 0) {
        *pnErr = nErr;
        return -1;
    }
    if (nFailed)
        trace_print("WsdJoin() %d interface(s) could not join (err=%u)\r\n", nFailed, (unsigned)nErr);
    return nNew;
}

int WsdReceive(int nSock, WsdDatagram *pDg)
{
    struct iovec iov;
    iov.iov_base = pDg->aData;
    // aData is one byte larger than this, which leaves room for the NUL written at nLen even when
    // the datagram fills the buffer.
    iov.iov_len = WSD_MAX_DATAGRAM;
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        char buf[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr align;
    } ctl;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_name = &pDg->from;
    m.msg_namelen = sizeof pDg->from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.buf;
    m.msg_controllen = sizeof ctl.buf;
    const ssize_t r = recvmsg(nSock, &m, MSG_DONTWAIT);
    // An interrupted call counts as nothing waiting, so the caller simply tries again later. An
    // empty datagram is not an error: it returns 1 with nLen 0.
    if (r < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    pDg->nLen = (size_t)r;
    pDg->aData[pDg->nLen] = '\0';
    // A datagram that is too long still returns 1, with its first WSD_MAX_DATAGRAM bytes in aData;
    // only this flag tells the caller to discard it.
    pDg->bTruncated = (m.msg_flags & MSG_TRUNC) != 0;
    // These values stand when the kernel delivers no IP_PKTINFO message.
    pDg->to.s_addr = htonl(INADDR_ANY);
    pDg->nIfIndex = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof pi);
            // ipi_addr is the destination from the packet's header, so a multicast shows the group
            // here and not the interface's own address.
            pDg->to = pi.ipi_addr;
            pDg->nIfIndex = pi.ipi_ifindex;
        }
    }
    return 1;
}

int send_multicast(int nSock, const char *pszText, int nLen, const WsdIface *pIf)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof m);
    m.imr_ifindex = pIf ? pIf->nIndex : 0;
    if (pIf)
        m.imr_address = pIf->addr;
    // The choice stays on the socket after the call, so it is made for every send; with a null pIf
    // the zeroed structure puts back the default interface. Another group send on the same socket
    // must not come between this call and sendto.
    setsockopt(nSock, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(WSD_PORT);
    inet_pton(AF_INET, WSD_GROUP, &to.sin_addr);
    if (sendto(nSock, pszText, (size_t)nLen, 0, (const struct sockaddr *)&to, sizeof to) != nLen) {
        trace_print("send_multicast() sendto failed.\r\n");
        return 0;
    }
    return 1;
}

int WsdSendTo(int nSock, const char *pszText, int nLen, const struct sockaddr_in *pTo)
{
    return sendto(nSock, pszText, (size_t)nLen, 0, (const struct sockaddr *)pTo, sizeof *pTo) == nLen;
}

namespace {

const int kTcpListen = 0x0A;

// Records one listener. The wildcard address sets only bAny, duplicates are ignored, and addresses
// beyond WSD_MAX_LISTEN are dropped.
void AddListen(WsdListen *pOut, struct in_addr a)
{
    if (a.s_addr == htonl(INADDR_ANY)) {
        pOut->bAny = 1;
        return;
    }
    for (int k = 0; k < pOut->n; k++)
        if (pOut->a[k].s_addr == a.s_addr)
            return;
    if (pOut->n < WSD_MAX_LISTEN)
        pOut->a[pOut->n++] = a;
}

// n hexadecimal digits at p into *pv. 1 read.
int Hex(const char *p, int n, unsigned long *pv)
{
    unsigned long v = 0;
    for (int k = 0; k < n; k++) {
        const int d = HexDigitValue(p[k]);
        if (d < 0)
            return 0;
        // Callers ask for at most eight digits, so the value fits 32 bits.
        v = v * 16 + (unsigned long)d;
    }
    *pv = v;
    return 1;
}

} // namespace

void WsdListenParse(const char *pszText, int bV6, int nPort, WsdListen *pOut)
{
    // "  sl  local_address rem_address   st ...": addresses are the kernel's
    // 32-bit words in hexadecimal (as they lie in memory), the port and the
    // state are plain hexadecimal numbers.
    const int nAddrDigits = bV6 ? 32 : 8;
    for (const char *pLine = pszText; pLine && *pLine;) {
        const char *pEnd = strchr(pLine, '\n');
        const char *p = strchr(pLine, ':');
        // The first colon ends the row number. The heading line has none, so strchr finds a colon
        // in a later line or nothing, and the line is skipped.
        if (p && (!pEnd || p < pEnd)) {
            p++;
            while (*p == ' ')
                p++;
            unsigned long aWords[4] = {0, 0, 0, 0}, nLocalPort = 0, nState = 0;
            int bOk = 1;
            for (int w = 0; w < nAddrDigits / 8 && bOk; w++)
                bOk = Hex(p + 8 * w, 8, &aWords[w]);
            const char *q = p + nAddrDigits;
            // From q: the colon, four port digits at q[1] to q[4], a blank at q[5], then the
            // remote address. In "0100007F:0050 " the port is 0x50, which is 80.
            bOk = bOk && *q == ':' && Hex(q + 1, 4, &nLocalPort) && q[5] == ' ';
            // Behind the remote address (the same width) comes the state.
            const char *r = q + 6;
            // The length test guarantees that both state digits, the last at r[nAddrDigits + 7],
            // lie inside the text before they are read.
            bOk = bOk && strlen(r) > (size_t)nAddrDigits + 7 && r[nAddrDigits] == ':' &&
                  r[nAddrDigits + 5] == ' ' && Hex(r + nAddrDigits + 6, 2, &nState);
            if (bOk && nState == kTcpListen && (int)nLocalPort == nPort) {
                struct in_addr a;
                if (!bV6) {
                    // The word is stored unconverted because it already has the in-memory layout
                    // of s_addr: on a little-endian machine 0100007F lies as bytes 7F 00 00 01,
                    // that is 127.0.0.1.
                    a.s_addr = (uint32_t)aWords[0];
                    AddListen(pOut, a);
                } else if (!aWords[0] && !aWords[1] && !aWords[2] && !aWords[3]) {
                    pOut->bAny = 1; // "::" takes IPv4 too unless the socket is v6 only
                } else if (!aWords[0] && !aWords[1] && aWords[2] == htonl(0xFFFF)) {
                    a.s_addr = (uint32_t)aWords[3]; // an IPv4-mapped address
                    AddListen(pOut, a);
                }
            }
        }
        pLine = pEnd ? pEnd + 1 : nullptr;
    }
}

int WsdListenScan(int nPort, WsdListen *pOut)
{
    memset(pOut, 0, sizeof *pOut);
    static const char *const s_aTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    int nRead = 0;
    // k also serves as the bV6 argument: 0 for the first table, 1 for the second. One readable
    // table is enough for success.
    for (int k = 0; k < 2; k++) {
        // The kernel's tables, not the device tree's: no DEVICE_ROOT here.
        FILE *f = fopen(s_aTables[k], "re");
        if (!f)
            continue;
        // A line at a time: a busy host has long tables.
        char szLine[512];
        // Each call adds to *pOut, which is why it is cleared once before the loop and not by the
        // parser.
        while (fgets(szLine, sizeof szLine, f))
            WsdListenParse(szLine, k, nPort, pOut);
        fclose(f);
        nRead++;
    }
    return nRead > 0;
}

int WsdServiceHost(const WsdListen *pListen, const WsdIfaces *pIfs, struct in_addr ifAddr, struct in_addr from,
                   char *pszOut)
{
    // A wildcard listener covers the interface's address, so the list need not be searched.
    int bHere = pListen->bAny;
    for (int k = 0; !bHere && k < pListen->n; k++)
        bHere = pListen->a[k].s_addr == ifAddr.s_addr;
    if (bHere) {
        inet_ntop(AF_INET, &ifAddr, pszOut, 16);
        return 1;
    }
    // A prober on this host reaches a service that keeps to the loopback.
    int bLocal = (ntohl(from.s_addr) >> 24) == 127;
    for (int k = 0; !bLocal && k < pIfs->n; k++)
        bLocal = pIfs->a[k].addr.s_addr == from.s_addr;
    for (int k = 0; bLocal && k < pListen->n; k++) {
        if ((ntohl(pListen->a[k].s_addr) >> 24) == 127) {
            inet_ntop(AF_INET, &pListen->a[k], pszOut, 16);
            return 1;
        }
    }
    return 0;
}
