// RTSP over HTTP: a client opens two HTTP connections that share an
// x-sessioncookie. On the GET connection the server answers "200 OK" with the
// tunnel type and then writes every reply and the media, plain; the POST
// connection's body is a Base64 stream of the client's requests. Binding the
// POST to its waiting GET makes one session of the two: its command port is
// the POST connection, its reply port the GET connection.
//
// Both halves may come to the RTSP port or through the HTTP proxy (which
// hands them over as external connections). Everything runs on the
// scheduler thread.
#ifndef RIVO_HTTPTUNNEL_H
#define RIVO_HTTPTUNNEL_H

#include "server/session.h"

#include <stddef.h>
#include <stdint.h>

#define HTTP_TUNNEL_TYPE "application/x-rtsp-tunnelled"
// Longest x-sessioncookie accepted.
#define HTTP_COOKIE_MAX 64
// A GET half whose POST half has not come within this time is ended.
#define HTTP_GET_WAIT_MS 10000

// The GET handler: a GET with a cookie becomes a waiting GET half (answered
// 200). Without cookie and tunnel type: the Mismatched 400 with "Connection:
// Close", and the session ends; with the tunnel type but no (or a malformed,
// or an already waiting) cookie: the 400 "no x-sessioncookie", and the session
// stays. 1 keep, 0 end.
int HandleHttpGet(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
// The POST handler: a POST of the tunnel type whose cookie names a waiting GET
// half is bound to it (the bytes behind its head are decoded there); this
// session then ends, its connection living on in the GET's session. A POST
// without the tunnel type gets the Mismatched 400 and the session stays; any
// other POST is closed. The head is never answered.
int BindToHttpGet(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
// The POST stream's decoder (SessionTunnelDecoder): the Base64 text behind the
// nTunnelPending decoded bytes at the start of the session's input is decoded
// in place, quartet by quartet (a quartet may end a request with padding);
// CR, LF, blanks and tabs are skipped; an unfinished quartet waits for the next
// read. The new count of decoded bytes, or -1 for a character outside the
// alphabet or padding where none may be.
long HttpTunnelDecode(RtspSession *pSession, RtspPort *pPort);
// 1 when the text is a cookie this server takes: 1..HTTP_COOKIE_MAX characters
// of A-Z, a-z, 0-9, '+', '/', '=', '_', '-'.
int HttpCookieValid(const char *pszCookie);

// Installs the GET and POST handlers and the decoder (before the server starts).
void HttpTunnelInstall(void);

#endif
