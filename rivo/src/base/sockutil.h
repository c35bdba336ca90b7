// The server's thin layer over IPv4 sockets: address records, listening and UDP
// sockets, connects with a time limit, address texts. Addresses are sockaddr_in
// (port and address in network byte order); descriptors are signed, -1 = none.
// Results are 1 success / 0 failure unless said otherwise. Every socket made
// here is close-on-exec (the server starts outside tools).
#ifndef RIVO_SOCKUTIL_H
#define RIVO_SOCKUTIL_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// Room for "255.255.255.255:65535" and its NUL.
#define SOCK_ADDR_TEXT_SIZE 22

int SockErrno(void); // errno of the calling thread
int SockSetNonblocking(int nSock, int bOn);
int SockSetReuseAddr(int nSock, int bOn);

// 'A' 1..126, 'B' 128..191, 'C' 192..223, 'D' 224..239, 'E' anything else
// (0, 127, 240..255), by the first octet.
char SockAddrClass(const struct sockaddr_in *pAddr);
int SockIsMulticast(const struct sockaddr_in *pAddr); // class 'D'
int SockIsBroadcast(const struct sockaddr_in *pAddr); // 255.255.255.255
int SockIsAny(const struct sockaddr_in *pAddr);       // 0.0.0.0
// 1 for 0.0.0.0, 255.255.255.255 and every address not of class 'E'.
int SockIsUsable(const struct sockaddr_in *pAddr);

// Fills an address: nPort 1..65535 (else 0); a null or empty host gives 0.0.0.0,
// a dotted address is taken as it is, any other name is resolved (first IPv4
// address; 0 when it does not resolve). Resolving may block.
int SockMakeAddr(struct sockaddr_in *pAddr, const char *pszHost, int nPort);
// "host:port" (shorter than 256 characters, port in decimal digits) into an
// address with SockMakeAddr; 0 for a longer text, a missing or bad port.
int SockResolveUri(struct sockaddr_in *pAddr, const char *pszUri);
unsigned short SockGetPort(const struct sockaddr_in *pAddr); // host order
uint32_t SockGetIp(const struct sockaddr_in *pAddr);         // host order

// getsockname / getpeername into a zeroed record: 0 success, -1 failure.
int SockGetLocalAddr(int nSock, struct sockaddr_in *pAddr);
int SockGetPeerAddr(int nSock, struct sockaddr_in *pAddr);
// "%d.%d.%d.%d:%d" into pszOut (nSize >= SOCK_ADDR_TEXT_SIZE holds any); pszOut.
char *SockAddrText(const struct sockaddr_in *pAddr, char *pszOut, size_t nSize);
// Dotted local address of a socket, in a text owned by the calling thread
// (valid until its next call); "0.0.0.0" when it cannot be read.
const char *SockLocalIpText(int nSock);
// First IPv4 address of the host's own name in network byte order; 0 (logged)
// when there is none.
uint32_t SockHostIp(void);

int SockShutdown(int nSock); // both directions; result of shutdown()
int SockClose(int nSock);    // result of close()

// TCP socket, non-blocking, SO_REUSEADDR, bound, listening with a backlog of
// 10: the socket, or -1.
int SockListen(const struct sockaddr_in *pAddr);
// UDP socket, non-blocking, SO_REUSEADDR, bound (a broadcast address is
// replaced by the host's own address, same port): the socket, or -1.
int SockUdpBind(const struct sockaddr_in *pAddr);
// UDP socket bound to 0.0.0.0 port 0, non-blocking: the socket, or -1.
int SockUdpAny(void);
// TCP socket, non-blocking, bound to pLocal when given, connect started: the
// socket when connected or in progress, else -1.
int SockConnectNonblock(const struct sockaddr_in *pRemote, const struct sockaddr_in *pLocal);

#endif
