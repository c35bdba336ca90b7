// Thin TCP, epoll and UDP helpers over BSD sockets (IPv4 only).
// Results: 0 or a non-negative count/descriptor for success, -1 for failure with
// errno left as the failing call set it (ETIMEDOUT when a time limit ran out),
// unless a function says otherwise. Every wait is a poll with a real time limit.
// Descriptors made here are close-on-exec; the caller owns and closes every
// socket a function returns.
#ifndef MORU_S_SOCK_H
#define MORU_S_SOCK_H

#include <netinet/in.h>
#include <sys/epoll.h>

#ifdef __cplusplus
extern "C" {
#endif

// Time limit of connect_s.
#define S_SOCK_CONNECT_MS 3000
// Overall time limit of write_s, write_es and write_u.
#define S_SOCK_WRITE_MS 5000
// How long read_u waits for a datagram.
#define S_SOCK_READ_U_MS 100
// Events fetched per epoll wait.
#define S_SOCK_MAX_EVENTS 20

// ---- TCP ----

// Sets address reuse, binds to *pAddr and listens with a backlog of 5.
// 0, or -1 when setsockopt, bind or listen fails.
int bind_s(int nSock, const struct sockaddr_in *pAddr);

// Accepts one connection; the new socket is non-blocking and close-on-exec.
// pAddr (may be null) gets the peer. The new socket, or -1.
int accept_s(int nSock, struct sockaddr_in *pAddr);

// Non-blocking connect, waiting at most nTimeoutMs for it to complete; the socket
// stays non-blocking. 0 connected; -1 refused/unreachable (errno from SO_ERROR)
// or not done in time (errno ETIMEDOUT).
int connect_s2(int nSock, const struct sockaddr_in *pAddr, int nTimeoutMs);
// connect_s2 with S_SOCK_CONNECT_MS.
int connect_s(int nSock, const struct sockaddr_in *pAddr);

// Waits up to nTimeoutSec seconds for data and receives once into pBuf.
// The count (> 0); 0 nothing within the time, or an interrupted / would-block
// receive; -1 the peer closed the connection or the receive or wait failed;
// -2 out-of-band data (exceptional condition) is pending.
int read_s2(int nSock, char *pBuf, int nSize, int nTimeoutSec);
// read_s2 without waiting.
int read_s(int nSock, char *pBuf, int nSize);

// Sends all nLen bytes, waiting for room while the socket is full, for at most
// nTimeoutMs in all. nLen on success; -1 on a send error, a failed wait, or when
// the time ran out (errno ETIMEDOUT; part of the data may have gone out).
int write_s2(int nSock, const char *pData, int nLen, int nTimeoutMs);
// write_s2 with S_SOCK_WRITE_MS.
int write_s(int nSock, const char *pData, int nLen);

// The peer's / the local address of a socket. 0 or -1.
int get_peer_addr(int nSock, struct sockaddr_in *pAddr);
int get_sock_addr(int nSock, struct sockaddr_in *pAddr);

// Sleeps nMs milliseconds on the monotonic clock; a signal does not shorten it. 0.
int sleep_s(int nMs);

// ---- epoll ----

// Creates an epoll instance (close-on-exec) into *pnFd. 0 or -1 (logged).
int init_es(int nSize, int *pnFd);

// nOp is EPOLL_CTL_ADD, EPOLL_CTL_MOD or EPOLL_CTL_DEL; the event carries the
// socket itself as its data. 0 or -1 (logged).
int reset_es(int nEpFd, int nSock, int nOp, unsigned int nEvents);

// Waits up to nTimeoutMs (negative counts as 0) for up to S_SOCK_MAX_EVENTS
// events; when nSock is reported readable, receives once. The count; 0 when the
// socket was not reported or the receive would block; -1 when the peer closed
// the connection or the wait or receive failed (logged).
int read_es2(int nEpFd, int nSock, char *pBuf, int nSize, int nTimeoutMs);
// read_es2 without waiting.
int read_es(int nEpFd, int nSock, char *pBuf, int nSize);

// Checks without waiting whether nSock is reported writable; if so, sends all
// nLen bytes as write_s does. nLen; 0 when not writable; -1 on failure.
int write_es(int nEpFd, int nSock, const char *pData, int nLen);

// ---- UDP ----

// A non-blocking, close-on-exec datagram socket with address reuse, bound to
// nPort on all interfaces (pszAddr is not used). pAddr (may be null) gets the
// bound address (the real port when nPort is 0). The socket, or -1 when it cannot
// be made or bound.
int bind_u(const char *pszAddr, unsigned short nPort, struct sockaddr_in *pAddr);

// Sends one datagram to dotted address pszAddr, port nPort, through a socket of
// its own that is closed before returning. nLen, or -1 on a bad address, a send
// error or no room within S_SOCK_WRITE_MS.
int write_u(const char *pszAddr, unsigned short nPort, const char *pData, int nLen);

// Waits up to nTimeoutMs for a datagram and receives it (cut to nSize bytes).
// pAddr (may be null) gets the sender. Its size; 0 when nothing arrived; -1 on error.
int read_u2(int nSock, struct sockaddr_in *pAddr, char *pBuf, int nSize, int nTimeoutMs);
// read_u2 with S_SOCK_READ_U_MS.
int read_u(int nSock, struct sockaddr_in *pAddr, char *pBuf, int nSize);

#ifdef __cplusplus
}
#endif

#endif
