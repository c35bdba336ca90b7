// Network-interface configuration through the kernel's interface and route
// ioctls (IPv4). Every call opens its own datagram socket and closes it again.
// Results: 0 success, or a negative code naming the step that failed (below).
// Interface names longer than 15 characters, null or empty, are refused as the
// failing request. Addresses are dotted IPv4 text; out-buffers are left untouched
// on failure.
#ifndef MORU_KNET_H
#define MORU_KNET_H

#ifdef __cplusplus
extern "C" {
#endif

// Longest accepted MAC text of KNet_SetMacAddr.
#define KNET_MAC_TEXT_MAX 127

// Address, netmask, broadcast address of an interface into pszOut (>= 16 bytes).
// 0, or -1 when the socket or the request fails.
int KNet_GetIpAddr(const char *pszIf, char *pszOut);
int KNet_GetMaskAddr(const char *pszIf, char *pszOut);
int KNet_GetBroadcastAddr(const char *pszIf, char *pszOut);

// Hardware address as 12 lower-case hex digits into pszOut (>= 13 bytes). 0 or -1.
int KNet_GetMacAddr(const char *pszIf, char *pszOut);

// The first up default route of /proc/net/route into pszOut (>= 16 bytes).
// 0 with the gateway; 0 with pszOut untouched when there is no default route;
// -1 the file cannot be opened; -2 a route line cannot be read.
int KNet_GetGatewayAddr(char *pszOut);

// Sets the address / netmask and puts back the default gateway that the change
// drops. 0; -1 the socket or the address request fails; -2 the address is set
// but the remembered gateway could not be set again.
int KNet_SetIpAddr(const char *pszIf, const char *pszAddr);
int KNet_SetMaskAddr(const char *pszIf, const char *pszMask);

// Replaces the default route (when there is one) by one through pszGateway.
// 0 or -1.
int KNet_SetGatewayAddr(const char *pszGateway);
// Deletes the default route through pszGateway. 0 or -1.
int KNet_DelGatewayAddr(const char *pszGateway);

// Applies an interface option to the flags: "up", "down", "arp", "trailers",
// "promisc", "multicast", "allmulti", "dynamic", "broadcast", "pointopoint" change
// flags; "metric", "mtu", "txqueuelen", "dstaddr", "netmask", "hw", "mem_start",
// "io_addr", "irq" write them back unchanged. 0; -1 no socket; -2 the flags
// cannot be read; -3 they cannot be written; -4 the option is not known.
int KNet_Enable(const char *pszIf, const char *pszOption);

// Sets the hardware address from six groups of one or two hex digits separated by
// ":" (either case, at most KNET_MAC_TEXT_MAX characters). The interface normally
// has to be down. 0; -1 no socket; -2 the text is malformed; -3 the request fails.
int KNet_SetMacAddr(const char *pszIf, const char *pszMac);

#ifdef __cplusplus
}
#endif

#endif
