// The HTTP proxy: with SERVER EnableHttpProxy the server takes the device's
// HTTP port. One listener thread (HttpProxyServerEntry) accepts connections
// and reads each one's first request head: a head that names the RTSP-over-
// HTTP tunnel type is handed to the server as a session; every other
// connection is relayed byte for byte to the web server by a relay thread of
// its own.
//
// Threads: the listener and the relays touch no server state; they reach the
// server only through the tunnel handler (RtspSessionCreate). HttpProxyDestroy
// stops and joins them all.
#ifndef RIVO_HTTPPROXY_H
#define RIVO_HTTPPROXY_H

#include <stddef.h>

// Named limits.
#define HTTP_PROXY_PENDING_MAX 128     // connections whose first head is awaited; more are closed at once
#define HTTP_PROXY_RELAY_MAX 64        // relays at once; more get a 503 and are closed
#define HTTP_PROXY_HEAD_MAX 4095       // bytes of a first head looked at
#define HTTP_PROXY_HEAD_WAIT_MS 3000   // a connection's first head must come within this
#define HTTP_PROXY_CONNECT_S 2         // connect to the web server
#define HTTP_PROXY_RELAY_IDLE_MS 120000 // a relay with no byte either way for this long ends
#define HTTP_PROXY_SEND_MS 30000       // a write that cannot finish within this ends the relay
#define HTTP_PROXY_RELAY_CHUNK 65536   // bytes per direction per round

// Takes over a connection that carries RTSP over HTTP: socket, the bytes read
// so far. 1 taken (the socket is no longer the caller's), 0 refused.
typedef int (*HttpTunnelHandler)(int nSocket, const void *pFirst, size_t nCount);

// Listens on pszListenIp:nListenPort (non-blocking, backlog 10) and starts the
// listener; connections not for the tunnel go to pszTargetIp:nTargetPort.
// Logs "Http proxy: socket=0x%x listen on %s, Target=%s:%d\n". 1 started; 0
// ("Listen error %d\n" with errno, or no thread), nothing left running. One
// proxy per process.
int HttpProxyCreate(const char *pszListenIp, int nListenPort, const char *pszTargetIp, int nTargetPort,
                    HttpTunnelHandler pfnTunnel);
// Stops the listener and every relay (their connections are shut down) and
// joins them. Safe when nothing was created.
void HttpProxyDestroy(void);

// Relays one client connection (non-blocking socket, now the relay's) to the
// target, the bytes already read from it first. The connect (at most
// HTTP_PROXY_CONNECT_S) happens on the relay's thread. 1 the relay runs; 0 it
// could not start (too many relays: answered 503) and the client socket is
// closed.
int ProxyRelayCreate(int nClient, const char *pszTargetIp, int nTargetPort, const void *pFirst, size_t nCount);

// Writes all of pData on a socket (blocking or not) within HTTP_PROXY_SEND_MS,
// giving up early when the proxy stops. 1 written; 0 after "TcpSend() ERROR!
// The network will be closed.\r\n". (Not libmoru's TcpSend: another signature.)
int TcpSend(int nSocket, const char *pData, size_t nLen);

// Registers the proxy as a server component: started when SERVER
// EnableHttpProxy is set (a proxy that cannot start is logged, the server
// runs on), stopped before the sessions are freed. Call before ServerCreate.
void HttpProxyInstall(void);

#endif
