// One tunnel between a remote viewer's ENet connection and the server's RTSP
// service: a socket pair whose one end is handed to the server as an external
// session (RtspSessionCreateFrom with PORT_EXTERNAL and the viewer's address),
// and a thread, UnetProxyEntry, that copies bytes between the other end and
// two locked queues. The ENet service thread (unet.h) fills the queue towards
// the server with what the viewer sent, takes what the server wrote, and tells
// the tunnel how many of those bytes ENet still holds unacknowledged. This
// module never calls ENet.
//
// Every function but the thread itself is called on the ENet service thread.
#ifndef RIVO_UNETPROXY_H
#define RIVO_UNETPROXY_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

// Flow control towards the viewer: the tunnel stops reading from the server
// while more than UNET_FLOW_HIGH bytes wait (queued or unacknowledged in ENet)
// and reads again at UNET_FLOW_LOW or fewer.
#define UNET_FLOW_HIGH 204800u
#define UNET_FLOW_LOW 10239u
// Socket buffers of the tunnel's end of the pair.
#define UNET_PROXY_SOCKBUF 204800
// Bytes from the viewer not yet written to the server: past this the viewer
// loses its tunnel (the server reads, so only a flood gets there).
#define UNET_PROXY_QUEUE_MAX (256u * 1024u)
// Largest read from the server at a time.
#define UNET_PROXY_READ 65536

struct UnetProxy;

// Makes the socket pair, hands one end to the server, starts UnetProxyEntry.
// pPeer only names the tunnel in log lines; pszViewer is "a.b.c.d:port" and
// pViewer the same address for the session. nServiceWakeFd is the service
// thread's eventfd, written when output is queued or the tunnel ends. Returns
// the tunnel, or null (logged) with nothing left behind.
UnetProxy *CreateUnetProxy(const void *pPeer, const char *pszViewer, const struct sockaddr_in *pViewer,
                           int nServiceWakeFd);
// Stops the thread, joins it and frees the tunnel. A null tunnel is ignored.
void UnetProxyRelease(UnetProxy *pProxy);

// A packet the viewer sent. The 4-byte packet 00 00 00 63 ends the tunnel
// once what came before it is written; nothing after it counts. 1 taken, 0
// the queue bound was passed: the tunnel is ending.
int UnetProxyDeliver(UnetProxy *pProxy, const unsigned char *pData, size_t nLen);
// Moves what the server wrote into *pOut (which must be empty; it gets the
// queue's storage in exchange, so steady traffic allocates nothing). Returns
// the byte count.
size_t UnetProxyTakeOutput(UnetProxy *pProxy, std::vector<unsigned char> *pOut);
// The tunnel's bytes that ENet holds and the viewer has not acknowledged.
// Wakes a tunnel that stopped reading once it may read again.
void UnetProxySetInFlight(UnetProxy *pProxy, uint32_t nBytes);
// The viewer disconnected: the thread ends once what it sent before is
// written to the server.
void UnetProxyViewerGone(UnetProxy *pProxy);
// Asks the thread to end now (the service stops, the viewer floods).
void UnetProxyStop(UnetProxy *pProxy);
// 1 once the thread's body has ended (its socket is closed); what it queued
// before can still be taken.
int UnetProxyIsDone(const UnetProxy *pProxy);
// 1 once the viewer's session proved who it is (a DESCRIBE that passed, an
// announcing or subscribing session). Any thread.
int UnetProxyLoggedIn(const UnetProxy *pProxy);
// "a.b.c.d:port" of the viewer.
const char *UnetProxyViewer(const UnetProxy *pProxy);

#endif
