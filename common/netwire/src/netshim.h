// Sockets and the clock behind one seam: Winsock on Windows, BSD sockets
// elsewhere. Everything above this file is the same code on both.
//
// Results follow the project's layers: 1/0 for checks, a socket or
// NET_INVALID_SOCKET, byte counts or -1. No call blocks longer than the time
// limit it is given.
#ifndef NETWIRE_NETSHIM_H
#define NETWIRE_NETSHIM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

typedef intptr_t NetSocket;
#define NET_INVALID_SOCKET ((NetSocket)-1)

// Winsock start and end (nothing elsewhere). 1 ready, 0 failed.
int NetStartup(void);
void NetCleanup(void);

// Milliseconds of a monotonic clock; wraps after 49 days: compare with NetTickDiff.
uint32_t NetTickMs(void);
// a - b as a signed difference, right across a wrap.
inline int32_t NetTickDiff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

// A dotted IPv4 address: four decimal parts 0..255 of at most three digits,
// nothing else (no blanks, no signs). 1 or 0.
int NetIsIPv4(const char *pszText);

// UDP socket bound to pszIp (null or "0.0.0.0": any) and nPort, non-blocking.
// bBroadcast allows sending to broadcast addresses; bShared lets other
// sockets bind the same port (each gets the broadcasts); without it a second
// bind of the port fails (on Windows exclusively: SO_EXCLUSIVEADDRUSE).
NetSocket NetUdpOpen(const char *pszIp, unsigned short nPort, int bBroadcast, int bShared);
// One datagram to pszIp:nPort; bytes sent or -1.
int NetUdpSendTo(NetSocket s, const void *pData, size_t nLen, const char *pszIp, unsigned short nPort);
// One waiting datagram (cut to nSize; *pnFull gets its whole length when
// known): bytes, 0 when none waits, -1 on error. The sender's address into
// pszFromIp (>= 16 bytes) and *pnFromPort when given.
int NetUdpRecvFrom(NetSocket s, void *pBuf, size_t nSize, char *pszFromIp, unsigned short *pnFromPort);

// TCP connection to a dotted IPv4 address or a host name, within nTimeoutMs.
NetSocket NetTcpConnect(const char *pszHost, unsigned short nPort, int nTimeoutMs);
// TCP listener on pszIp (dotted IPv4) and nPort (0: any free port), non-blocking.
NetSocket NetTcpListen(const char *pszIp, unsigned short nPort);
// One connection from a listener within nTimeoutMs (NET_INVALID_SOCKET on
// time out or error); the sender's address into pszFromIp (>= 16 bytes) when given.
NetSocket NetTcpAccept(NetSocket sListen, int nTimeoutMs, char *pszFromIp);
// The local address and port of a socket. 1 or 0.
int NetLocalAddr(NetSocket s, char *pszIp, size_t nSize, unsigned short *pnPort);
// Writes all bytes within nTimeoutMs: 1 written, 0 failed or timed out.
int NetSendAll(NetSocket s, const void *pData, size_t nLen, int nTimeoutMs);
// Reads what is there (waits at most nTimeoutMs for the first byte): bytes,
// 0 when the peer closed, -1 on error, -2 when the time ran out.
int NetRecv(NetSocket s, void *pBuf, size_t nSize, int nTimeoutMs);

// Waits until the socket is readable: 1 readable, 0 time out, -1 error.
int NetWaitReadable(NetSocket s, int nTimeoutMs);
// Ends both directions (a reader waiting on another thread wakes up).
void NetShutdown(NetSocket s);
void NetClose(NetSocket s);

// The IPv4 addresses of this computer's interfaces. 1 listed, 0 failed.
int NetLocalAddresses(std::vector<std::string> *pAddrs);

#endif
