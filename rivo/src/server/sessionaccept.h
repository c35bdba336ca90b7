// New connections of the streaming server: accepted from its listener or
// handed over by another thread (HTTP proxy, Tunlo), each admitted against
// the connection limit and made a session.
#ifndef RIVO_SESSIONACCEPT_H
#define RIVO_SESSIONACCEPT_H

#include "server/sessionlogin.h"

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

// Accepts every connection waiting on the listener nListen. Scheduler thread.
void SessionAcceptConnections(int nListen);
// Hands a connected socket over from another thread (HTTP proxy, Tunlo): the
// session is made on the scheduler thread, with the first bytes (copied; at
// most the buffer size minus one) as its input and uPortFlags (PORT_EXTERNAL)
// on its port. 1 taken over (the socket is the server's from now on, also when
// the session cannot be made), 0 refused (the socket stays the caller's).
int RtspSessionCreate(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags);
// As RtspSessionCreate, with the address of the client behind the relay (a
// Tunlo viewer's ENet address) as the port's remote address: logs, the login
// guard and the push rules see that client instead of the relay's socket.
int RtspSessionCreateFrom(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags,
                          const struct sockaddr_in *pRemote);
// As RtspSessionCreateFrom; the session marks pLogin (a reference of its own
// is taken; null: none) once it proves who it is.
int RtspSessionCreateWatched(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags,
                             const struct sockaddr_in *pRemote, SessionLogin *pLogin);
// Frees handed-over connections that never reached the scheduler (shutdown).
void SessionDropHandovers(void);

#endif
