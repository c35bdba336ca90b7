// The HTTP proxy: with SERVER EnableHttpProxy the server takes the device's
// HTTP port. One listener thread (HttpProxyServerEntry) accepts connections
// and reads each one's first request head: a head that names the RTSP-over-
// HTTP tunnel type is handed to the server as a session; every other
// connection is relayed byte for byte to the web server by a relay thread of
// its own, after a PROXY protocol (v1) line that names the client (the web
// server damps logins per client address; start.sh sets it to take the line).
//
// Threads: the listener and the relays touch no server state; they reach the
// server only through the tunnel handler (RtspSessionCreate). HttpProxyDestroy
// stops and joins them all.
//
// Hostile clients: a relay follows its client's requests (HttpExchange) and
// ends a head or a body that does not come in time, a keep-alive connection
// left idle, and a side that takes no byte for HTTP_PROXY_SEND_MS. It moves
// bytes both ways without blocking on either side, so a client that sends
// requests ahead and never reads the answers holds up nothing but itself.
// When every place is taken (pending heads, relays, or an address's share of
// them) the connection that has kept its place longest without sending what
// it owes, idle, or not reading its answer, gives way to the new one; when
// every relay is busy with an answer of the web server, the oldest relay of
// the address that holds the most gives way to an address that holds fewer;
// a 503 answers only when no address holds more than the new one's.
#ifndef RIVO_HTTPPROXY_H
#define RIVO_HTTPPROXY_H

#include <stddef.h>
#include <stdint.h>

// Named limits.
#define HTTP_PROXY_BACKLOG 1024       // connections the kernel holds for the listener
#define HTTP_PROXY_PENDING_MAX 128     // connections whose first head is awaited
#define HTTP_PROXY_PENDING_PER_ADDR 16 // of them from one client address
#define HTTP_PROXY_RELAY_MAX 64        // relays at once
#define HTTP_PROXY_RELAYS_PER_ADDR 32  // of them for one client address
#define HTTP_PROXY_HEAD_MAX 4095       // bytes of a first head looked at
#define HTTP_PROXY_HEAD_WAIT_MS 3000   // a connection's first head must come within this
#define HTTP_PROXY_CONNECT_S 2         // connect to the web server
#define HTTP_PROXY_REQ_HEAD_MS 10000   // a request head must be complete this long after its first byte
#define HTTP_PROXY_BODY_IDLE_MS 10000  // a request body must not stall longer than this
#define HTTP_PROXY_KEEPALIVE_MS 15000  // a connection idle between requests for this long ends
#define HTTP_PROXY_RELAY_IDLE_MS 120000 // a relay with no byte either way for this long ends
#define HTTP_PROXY_SEND_MS 30000       // a side that takes no byte for this long ends the relay
#define HTTP_PROXY_RELAY_CHUNK 65536   // bytes per direction per round
#define HTTP_PROXY_LINE_MAX 108        // the PROXY line that starts every relay (v1: 107 bytes at most)

// What a relay follows of the bytes on its connection: where each message
// head ends and how long its body is, the client's requests (Content-Length
// or chunked) and the web server's answers (also 1xx, 204, 304 and answers
// to HEAD without a body), so that it knows whether the client owes bytes,
// the web server owes an answer, or the connection is idle between requests.
enum {
    HTTP_TRACK_IDLE = 0, // between messages: nothing of the next one yet
    HTTP_TRACK_HEAD,     // a head under way
    HTTP_TRACK_BODY,     // its body under way
    HTTP_TRACK_OPAQUE    // a message whose end cannot be told: not followed further
};
#define HTTP_TRACK_LINE 63     // characters of a head line looked at
#define HTTP_TRACK_PIPELINE 32 // requests a client may send ahead of their answers
typedef struct HttpTrack {
    int nState;             // HTTP_TRACK_*
    int bResponse;          // the web server's side
    int nChunk;             // step of a chunked body (0: not chunked)
    int bDigits;            // a chunk size line had a digit
    int bLength;            // the head named a Content-Length
    int bChunked;           // the head named chunked transfer coding
    int bFirstLine;         // the current line is the request or status line
    int bHeadRequest;       // a request: its method is HEAD; an answer: it answers one
    int nStatus;            // an answer's status code
    uint64_t nLeft;         // bytes of the body, or of the chunk, still to come
    size_t nLine;           // bytes of the current head or trailer line (CR excluded)
    char szLine[HTTP_TRACK_LINE + 1];
    unsigned int nMessages; // complete requests, or complete final answers
} HttpTrack;
typedef struct HttpExchange {
    HttpTrack req;          // what the client sends
    HttpTrack resp;         // what the web server sends
    int nOutstanding;       // complete requests not answered yet
    uint32_t uHeadBits;     // bit i: the i-th of them (oldest in bit 0) is a HEAD
} HttpExchange;
enum {
    HTTP_WAIT_IDLE = 0,     // every request answered, nothing of the next one
    HTTP_WAIT_CLIENT_HEAD,  // the client owes the rest of a request head
    HTTP_WAIT_CLIENT_BODY,  // the client owes the rest of a request body
    HTTP_WAIT_SERVER,       // the web server owes (the rest of) an answer
    HTTP_WAIT_UNKNOWN       // a side cannot be followed
};

void HttpExchangeInit(HttpExchange *pEx);
// Follows nLen more bytes of the client, or of the web server.
void HttpExchangeClient(HttpExchange *pEx, const char *pData, size_t nLen);
void HttpExchangeServer(HttpExchange *pEx, const char *pData, size_t nLen);
// Who the connection waits for now (HTTP_WAIT_*).
int HttpExchangeWaits(const HttpExchange *pEx);

// Takes over a connection that carries RTSP over HTTP: socket, the bytes read
// so far. 1 taken (the socket is no longer the caller's), 0 refused.
typedef int (*HttpTunnelHandler)(int nSocket, const void *pFirst, size_t nCount);

// Listens on pszListenIp:nListenPort (non-blocking, HTTP_PROXY_BACKLOG) and starts the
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
// HTTP_PROXY_CONNECT_S) happens on the relay's thread. When every relay, or
// the client address's share, is taken, another relay gives way (see above).
// 1 the relay runs; 0 it could not start (no relay gives way: answered 503)
// and the client socket is closed.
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
