// The input side of a session: reads its connection, cuts the input into
// interleaved frames and request heads (with their bodies), decodes an
// RTSP-over-HTTP tunnel's POST half, applies the CSeq rules, the login turn
// and the time limits of input, and dispatches requests to the method
// table. Also reads the receiver reports of UDP viewers. Scheduler thread
// only.
#ifndef RIVO_SESSIONINPUT_H
#define RIVO_SESSIONINPUT_H

#include "server/sessiontable.h"

// Decoder of the POST half of an RTSP-over-HTTP tunnel (set by the tunnel
// module): decodes the Base64 input that follows the nTunnelPending decoded
// bytes at the start of the session's buffer, in place, and returns the new
// count of decoded bytes there (the bytes framed as requests), or -1 to end
// the session. Without a decoder such input ends the session.
typedef long (*SessionTunnelDecoder)(RtspSession *pSession, RtspPort *pPort);
void SessionSetTunnelDecoder(SessionTunnelDecoder pfnDecoder);

// Makes the session's input buffer hold pPort's input (a session with two TCP
// ports keeps the other's parked in its port). 1, or 0 out of memory.
int SessionSelectInput(RtspSession *pSession, RtspPort *pPort);

// 0 handled (or nothing to do), -1 the connection was closed here.
int OnRead(int nSocket);
// 1 keep, 0 the session was ended.
int HandleInput(RtspSession *pSession, RtspPort *pPort);
// Idle limits, SERVER IdleTimeout (I) seconds, checked by one timer per
// session (the first check 5 s, or I when shorter, after the connect: a
// connection that sent nothing by then is closed):
// - not authenticated and without a program: I after the connect, whatever it sends;
// - attached to a program but not playing, or authenticated without one: I
//   after its last request;
// - playing over UDP: I (the Session timeout it is told) after its last
//   request or RTCP receiver report;
// - playing interleaved, subscribers: no limit (they read; a dead connection
//   ends through sending); announcing sessions: the pusher's liveness check.
void ScheduleIdleCheck(RtspSession *pSession, unsigned int nDelayMs);
// The RTCP port of a UDP track of the session takes receiver reports from
// now on: those from the viewer's address keep the session alive. They are
// read by SessionReadReports (when the session's own sender report goes
// out, and before its idle time is taken as up), dated by their arrival.
void SessionWatchRtcp(RtspSession *pSession, RtspPort *pRtcpPort);
void SessionReadReports(RtspSession *pSession);

#endif
