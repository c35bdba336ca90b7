/*
 * Reads and changes the IPv4 settings, hardware address and flags of network interfaces, and the
 * default route, through ioctl requests on a socket opened for each operation. Small helpers check
 * the texts and fill the kernel structures, so malformed input fails before a change is requested.
 * The current gateway comes from the kernel's route table in /proc, and the address and mask
 * setters read it first in order to put it back afterwards. Functions return 0 or a negative code.
 * Output buffers carry no size: callers must provide INET_ADDRSTRLEN bytes for an address and 13
 * for a MAC.
 */
#include "net/knet.h"

#include "net/hexdigit.h"
#include "sys/devpath.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Closes the request socket on every return path.
struct ReqSock {
    int nFd;
    // The socket carries no traffic; it is only a handle for the ioctl calls. A failed open leaves
    // nFd negative, which users must test.
    ReqSock() : nFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~ReqSock()
    {
        if (nFd >= 0)
            close(nFd);
    }
    // A copy would close the same descriptor twice, possibly hitting one that had been reused
    // meanwhile.
    ReqSock(const ReqSock &) = delete;
    ReqSock &operator=(const ReqSock &) = delete;
};

// SECURITY: a longer name would be cut and could address another interface.
bool FillName(struct ifreq *pIfr, const char *pszIf)
{
    memset(pIfr, 0, sizeof *pIfr);
    if (!pszIf)
        return false;
    // The scan stops at IFNAMSIZ, so an unterminated name is not read further. The longest
    // accepted name is IFNAMSIZ - 1 characters, and the memset above supplies its terminator.
    size_t nLen = strnlen(pszIf, IFNAMSIZ);
    if (nLen == 0 || nLen >= IFNAMSIZ)
        return false;
    memcpy(pIfr->ifr_name, pszIf, nLen);
    return true;
}

bool ParseAddr(const char *pszText, struct sockaddr *pSa)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    if (!pszText || inet_pton(AF_INET, pszText, &sin.sin_addr) != 1)
        return false;
    memcpy(pSa, &sin, sizeof sin);
    return true;
}

void FormatAddr(const struct sockaddr *pSa, char *pszOut)
{
    struct sockaddr_in sin;
    // Copying, rather than casting the pointer, avoids alignment and aliasing trouble between the
    // two structure types, which have the same size.
    memcpy(&sin, pSa, sizeof sin);
    char szText[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, szText, sizeof szText);
    memcpy(pszOut, szText, strlen(szText) + 1);
}

// SIOCGIFADDR and its companions: all fill the same sockaddr of the request.
int GetIfAddr(unsigned long nReq, const char *pszIf, char *pszOut)
{
    struct ifreq ifr;
    if (!pszOut || !FillName(&ifr, pszIf))
        return -1;
    ReqSock s;
    if (s.nFd < 0 || ioctl(s.nFd, nReq, &ifr) < 0)
        return -1;
    // The union holds an IPv4 address only when the family says so; otherwise the bytes must not
    // be formatted as one.
    if (ifr.ifr_addr.sa_family != AF_INET)
        return -1;
    FormatAddr(&ifr.ifr_addr, pszOut);
    return 0;
}

int DefaultRoute(unsigned long nReq, const char *pszGateway)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof rt);
    if (!ParseAddr(pszGateway, &rt.rt_gateway))
        return -1;
    ParseAddr("0.0.0.0", &rt.rt_dst);
    ParseAddr("0.0.0.0", &rt.rt_genmask);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    ReqSock s;
    if (s.nFd < 0 || ioctl(s.nFd, nReq, &rt) < 0)
        return -1;
    return 0;
}

int SetIfAddr(unsigned long nReq, const char *pszIf, const char *pszAddr)
{
    struct ifreq ifr;
    if (!FillName(&ifr, pszIf) || !ParseAddr(pszAddr, &ifr.ifr_addr))
        return -1;
    // Changing the address drops the kernel's default route: remember it first.
    char szGateway[INET_ADDRSTRLEN] = "";
    // The result is ignored on purpose of the empty preset: with no default route or a failed
    // read, szGateway stays "" and nothing is restored below.
    KNet_GetGatewayAddr(szGateway);
    {
        ReqSock s;
        if (s.nFd < 0 || ioctl(s.nFd, nReq, &ifr) < 0)
            return -1;
    }
    // -2 tells the caller that the address or mask was changed but the default route could not be
    // put back; -1 means the change itself did not happen.
    if (szGateway[0] && KNet_SetGatewayAddr(szGateway) != 0)
        return -2;
    return 0;
}

// Reads one number of a route line; base 16 or 10. false when there is none.
bool NextNumber(const char **ppsz, int nBase, unsigned long *pnOut)
{
    const char *p = *ppsz;
    while (*p == ' ' || *p == '\t')
        p++;
    // strtoul by itself would also accept a sign or skip line breaks; requiring a digit first
    // rules that out.
    if (!((nBase == 16 && isxdigit((unsigned char)*p)) || (nBase == 10 && isdigit((unsigned char)*p))))
        return false;
    char *pEnd = nullptr;
    errno = 0;
    unsigned long n = strtoul(p, &pEnd, nBase);
    // Where unsigned long has 64 bits, strtoul reports no overflow for values beyond 32 bits, so
    // the range is checked separately. *ppsz moves on only after success.
    if (errno != 0 || pEnd == p || n > 0xFFFFFFFFul)
        return false;
    *pnOut = n;
    *ppsz = pEnd;
    return true;
}

// KNet_Enable applies an entry as (flags | nSet) & ~nClear. Flags with a negative sense are
// therefore cleared to switch a feature on: "arp" removes IFF_NOARP.
struct OptionEntry {
    const char *pszName;
    unsigned int nSet;
    unsigned int nClear;
};

const OptionEntry g_aOptions[] = {
    {"up", IFF_UP | IFF_RUNNING, 0},
    {"down", 0, IFF_UP},
    {"arp", 0, IFF_NOARP},
    {"trailers", 0, IFF_NOTRAILERS},
    {"promisc", IFF_PROMISC, 0},
    {"multicast", IFF_MULTICAST, 0},
    {"allmulti", IFF_ALLMULTI, 0},
    {"dynamic", IFF_DYNAMIC, 0},
    {"broadcast", IFF_BROADCAST, 0},
    {"pointopoint", IFF_POINTOPOINT, 0},
    {"metric", 0, 0},
    {"mtu", 0, 0},
    {"txqueuelen", 0, 0},
    {"dstaddr", 0, 0},
    {"netmask", 0, 0},
    {"hw", 0, 0},
    {"mem_start", 0, 0},
    {"io_addr", 0, 0},
    {"irq", 0, 0},
};

// Six groups of one or two hex digits separated by ":", nothing after the last.
bool ParseMac(const char *pszMac, unsigned char *pOut)
{
    const char *p = pszMac;
    for (int i = 0; i < 6; i++) {
        int nHi = HexDigitValue(*p);
        if (nHi < 0)
            return false;
        p++;
        int nValue = nHi;
        // At the end of the text this reads the terminator, which is no hex digit, so the scan
        // does not run past it. The second digit is optional: "a:" gives 10, "1a:" gives 1 * 16 +
        // 10 = 26.
        int nLo = HexDigitValue(*p);
        if (nLo >= 0) {
            nValue = nHi * 16 + nLo;
            p++;
        }
        pOut[i] = (unsigned char)nValue;
        if (i < 5) {
            if (*p != ':')
                return false;
            p++;
        }
    }
    // Trailing characters make the text invalid although pOut is already filled, so callers may
    // use pOut only when this returns true.
    return *p == '\0';
}

} // namespace

int KNet_GetIpAddr(const char *pszIf, char *pszOut)
{
    return GetIfAddr(SIOCGIFADDR, pszIf, pszOut);
}

int KNet_GetMaskAddr(const char *pszIf, char *pszOut)
{
    return GetIfAddr(SIOCGIFNETMASK, pszIf, pszOut);
}

int KNet_GetBroadcastAddr(const char *pszIf, char *pszOut)
{
    return GetIfAddr(SIOCGIFBRDADDR, pszIf, pszOut);
}

int KNet_GetMacAddr(const char *pszIf, char *pszOut)
{
    struct ifreq ifr;
    if (!pszOut || !FillName(&ifr, pszIf))
        return -1;
    ReqSock s;
    if (s.nFd < 0 || ioctl(s.nFd, SIOCGIFHWADDR, &ifr) < 0)
        return -1;
    const unsigned char *pMac = (const unsigned char *)ifr.ifr_hwaddr.sa_data;
    // Twelve lower-case digits without separators plus the terminator, for example "001a2b3c4d5e".
    // KNet_SetMacAddr expects colons, so this text cannot be passed back to it as it is.
    snprintf(pszOut, 13, "%02x%02x%02x%02x%02x%02x", pMac[0], pMac[1], pMac[2], pMac[3], pMac[4],
             pMac[5]);
    return 0;
}

// Returns 0 even when no default route exists, and then leaves pszOut untouched. Callers must
// preset it to an empty string to tell the cases apart, as the ones here do.
int KNet_GetGatewayAddr(char *pszOut)
{
    if (!pszOut)
        return -1;
    FILE *fp = DevFopen("/proc/net/route", "re");
    if (!fp)
        return -1;
    int nResult = 0;
    char szLine[256];
    bool bHeader = true;
    while (fgets(szLine, sizeof szLine, fp)) {
        size_t nLen = strlen(szLine);
        // A full buffer without a line end means the line continues. Unless the rest is dropped,
        // the next fgets would parse it as a line of its own.
        if (nLen > 0 && szLine[nLen - 1] != '\n' && !feof(fp)) {
            // Longer than a route line can be: drop the rest of it.
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n') {
            }
        }
        if (bHeader) {
            bHeader = false;
            continue;
        }
        // Skips the interface name; NextNumber then eats the blanks before each column.
        // Destination, gateway, flags and mask are hexadecimal, the three counters between them
        // decimal.
        const char *p = szLine + strcspn(szLine, " \t");
        unsigned long nDest, nGw, nFlags, nRef, nUse, nMetric, nMask;
        if (!NextNumber(&p, 16, &nDest) || !NextNumber(&p, 16, &nGw) || !NextNumber(&p, 16, &nFlags) ||
            !NextNumber(&p, 10, &nRef) || !NextNumber(&p, 10, &nUse) || !NextNumber(&p, 10, &nMetric) ||
            !NextNumber(&p, 16, &nMask)) {
            nResult = -2;
            break;
        }
        if ((nFlags & RTF_UP) && nDest == 0) {
            // The kernel prints the address in network byte order as one word.
            struct in_addr a;
            a.s_addr = (in_addr_t)nGw;
            char szText[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, szText, sizeof szText);
            memcpy(pszOut, szText, strlen(szText) + 1);
            break;
        }
    }
    fclose(fp);
    return nResult;
}

int KNet_SetIpAddr(const char *pszIf, const char *pszAddr)
{
    return SetIfAddr(SIOCSIFADDR, pszIf, pszAddr);
}

int KNet_SetMaskAddr(const char *pszIf, const char *pszMask)
{
    return SetIfAddr(SIOCSIFNETMASK, pszIf, pszMask);
}

int KNet_SetGatewayAddr(const char *pszGateway)
{
    struct sockaddr sa;
    // Checked before the current route is deleted, so an invalid text does not cost the device its
    // gateway.
    if (!ParseAddr(pszGateway, &sa))
        return -1;
    char szCurrent[INET_ADDRSTRLEN] = "";
    if (KNet_GetGatewayAddr(szCurrent) == 0 && szCurrent[0])
        DefaultRoute(SIOCDELRT, szCurrent);
    return DefaultRoute(SIOCADDRT, pszGateway);
}

int KNet_DelGatewayAddr(const char *pszGateway)
{
    return DefaultRoute(SIOCDELRT, pszGateway);
}

int KNet_Enable(const char *pszIf, const char *pszOption)
{
    const OptionEntry *pOpt = nullptr;
    for (const OptionEntry &e : g_aOptions) {
        if (pszOption && strcmp(e.pszName, pszOption) == 0) {
            pOpt = &e;
            break;
        }
    }
    if (!pOpt)
        return -4;
    ReqSock s;
    if (s.nFd < 0)
        return -1;
    struct ifreq ifr;
    if (!FillName(&ifr, pszIf) || ioctl(s.nFd, SIOCGIFFLAGS, &ifr) < 0)
        return -2;
    // ifr_flags is a signed short. Going through unsigned short keeps a set top bit from spreading
    // into the upper half. With flags 0x1043, "down" clears bit 0 and gives 0x1042, leaving the
    // other flags as they were.
    unsigned int nFlags = (unsigned short)ifr.ifr_flags;
    nFlags = (nFlags | pOpt->nSet) & ~pOpt->nClear;
    ifr.ifr_flags = (short)(unsigned short)nFlags;
    if (ioctl(s.nFd, SIOCSIFFLAGS, &ifr) < 0)
        return -3;
    return 0;
}

int KNet_SetMacAddr(const char *pszIf, const char *pszMac)
{
    ReqSock s;
    if (s.nFd < 0)
        return -1;
    unsigned char aMac[6];
    // The length is bounded before parsing, and aMac is complete once ParseMac succeeds. Bad text
    // returns -2, while a bad interface name or a refusal by the kernel returns -3.
    if (!pszMac || strnlen(pszMac, KNET_MAC_TEXT_MAX + 1) > KNET_MAC_TEXT_MAX || !ParseMac(pszMac, aMac))
        return -2;
    struct ifreq ifr;
    if (!FillName(&ifr, pszIf))
        return -3;
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, aMac, sizeof aMac);
    if (ioctl(s.nFd, SIOCSIFHWADDR, &ifr) < 0)
        return -3;
    return 0;
}
