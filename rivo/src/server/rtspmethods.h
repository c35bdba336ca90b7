// The method table of the RTSP server: which handler answers which request,
// with the answers of a server without programs; later modules install
// their handlers over these.
#ifndef RIVO_RTSPMETHODS_H
#define RIVO_RTSPMETHODS_H

struct RtspSession;
struct RtspPort;
struct RtspMessage;

// A request handler: 1 keeps the session, 0 ends it after the answer. It
// answers through SendReply / SendReply2 and never ends its own session.
typedef int (*RtspHandler)(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

// Replaces the handler of a method (compared without regard to case) of the
// dispatch table; later modules install theirs at start-up, before the first
// connection. 1 done, 0 for a method not in the table.
int RtspSetMethodHandler(const char *pszMethod, RtspHandler pfnHandler);
RtspHandler RtspGetMethodHandler(const char *pszMethod);

// Default handlers, the answers of a server without programs.
int HandleOptions(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleSetParameter(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleGetParameter(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleUnknown(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

#endif
