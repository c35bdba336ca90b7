// The responder's network side: the device's IPv4 interfaces (from
// getifaddrs), the UDP socket on port 3702 with the group joined on each
// interface, datagrams received with the address they were sent to, and
// messages sent to the group or to one peer.
#ifndef DISCOVERY_WSD_NET_H
#define DISCOVERY_WSD_NET_H

#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>

#define WSD_GROUP "239.255.255.250"
#define WSD_PORT 3702
#define WSD_MAX_IFACES 16
// A datagram has at most this many bytes; a longer one is dropped whole.
#define WSD_MAX_DATAGRAM 1499

typedef struct WsdIface {
    char szName[IF_NAMESIZE];
    int nIndex;
    struct in_addr addr;
    char szAddr[16];
    char szMac[13]; // twelve hex digits, empty when unknown
    int bJoined;
} WsdIface;

typedef struct WsdIfaces {
    WsdIface a[WSD_MAX_IFACES];
    int n;
} WsdIfaces;

// A received datagram.
typedef struct WsdDatagram {
    char aData[WSD_MAX_DATAGRAM + 1]; // NUL behind the data, for logs only
    size_t nLen;
    struct sockaddr_in from;
    struct in_addr to;  // destination address (the group for a multicast)
    int nIfIndex;       // interface it came in on, 0 when unknown
    int bTruncated;     // longer than WSD_MAX_DATAGRAM: dropped
} WsdDatagram;

// Where the ONVIF service's TCP port is listened on.
#define WSD_MAX_LISTEN 16
typedef struct WsdListen {
    int bAny;                          // on every address (0.0.0.0, or :: for both families)
    int n;                             // listeners on one IPv4 address
    struct in_addr a[WSD_MAX_LISTEN];
} WsdListen;

#ifdef __cplusplus
extern "C" {
#endif

// Every up, non-loopback interface with an IPv4 address, in getifaddrs order
// (an interface with several addresses counts once, with its first). The
// number found, or -1 when getifaddrs fails.
int WsdScanIfaces(WsdIfaces *pIfs);

// The device's address into pszAddr (>= 16 bytes): the first interface's, else
// NETWORK IpAddr of the configuration pszCfg unless NETWORK AutoFetchIp is set.
// pszIfName (may be null) restricts the search to that interface. 1 found,
// 0 none yet (an address is being fetched).
int GetDeviceIpAddress(const char *pszIfName, char *pszAddr, const char *pszCfg);

// The socket: SO_REUSEADDR, SO_BROADCAST, no multicast loop, destination
// addresses reported, bound to any address at WSD_PORT, non-blocking. The
// descriptor, or -1 after the failure was logged.
int WsdSocketOpen(void);

// Joins the group on every interface of pIfs not joined yet (on the default
// interface when pIfs is empty) and leaves it on the interfaces of pOld that
// pIfs no longer has (pOld may be null). The number of interfaces newly
// joined; -1 when no interface is joined at all, the error number in *pnErr
// (the caller says so; a network without a multicast route gives ENODEV).
int WsdJoin(int nSock, WsdIfaces *pIfs, const WsdIfaces *pOld, int *pnErr);

// Receives one datagram without waiting. 1 received (check bTruncated), 0
// nothing waiting, -1 error.
int WsdReceive(int nSock, WsdDatagram *pDg);

// Sends the text to the group, out of interface pIf (null: the default one).
// 1 sent; 0 after logging "send_multicast() sendto failed.\r\n".
int send_multicast(int nSock, const char *pszText, int nLen, const WsdIface *pIf);

// Adds the listening sockets on TCP port nPort of a kernel socket table
// (the text of /proc/net/tcp, or of /proc/net/tcp6 with bV6) to *pOut.
void WsdListenParse(const char *pszText, int bV6, int nPort, WsdListen *pOut);
// Where this host (its network namespace) listens on TCP port nPort. 1 when
// the tables were read, 0 when not (*pOut is then empty).
int WsdListenScan(int nPort, WsdListen *pOut);

// The host of the service URL for a probe that came in on the interface with
// address ifAddr from address from, into pszOut (>= 16 bytes): the interface's
// address when the service listens there; for a prober on this host, the
// loopback address the service listens on. 0 when the prober cannot reach the
// service (nothing listens where it could connect).
int WsdServiceHost(const WsdListen *pListen, const WsdIfaces *pIfs, struct in_addr ifAddr, struct in_addr from,
                   char *pszOut);

// Sends the text to one peer. 1 sent, 0 failed.
int WsdSendTo(int nSock, const char *pszText, int nLen, const struct sockaddr_in *pTo);

#ifdef __cplusplus
}
#endif

#endif
