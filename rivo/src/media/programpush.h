// The push side of the program registry: ANNOUNCE (a pusher's live program),
// REGISTER (stable pusher names in guid.dat) and SUBSCRIBE (data-track
// subscribers), the pusher's login, and the pushed frames (checked, mapped to
// the media clocks and fanned out).
#ifndef RIVO_PROGRAMPUSH_H
#define RIVO_PROGRAMPUSH_H

#include "server/session.h"

// Installs ANNOUNCE, REGISTER and SUBSCRIBE, and the start-up component that
// reads ProgramSettings. The session's program operations are installed by
// playback, which owns the sending steps among them.
void ProgramRegistryInstall(void);

// A pushed interleaved frame: checked, mapped to the media clocks and fanned
// out; 0 only when it could not be kept (no memory).
int ProgramPushFrame(RtspSession *pSession, const unsigned char *pFrame, unsigned int nLen);

// 1 when the connection really comes from this host's loopback (127.0.0.1)
// and was not handed over by a relay.
int IsLocalConnection(const RtspSession *pSession, const RtspPort *pPort);
// Push requests (ANNOUNCE, REGISTER): 1 allowed (an announcing session that
// authenticated, or valid credentials in this request: a Digest
// Authorization, or for REGISTER the UserAuth token, of MAIN
// AnnounceUser/AnnouncePwd or the super user), from this host as from any
// other. Otherwise the answer is sent here: *pbKeep = 1 after a 401
// challenge, 0 after a 403.
int PushRequestAllowed(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, int *pbKeep);

int HandleAnnounce(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleRegister(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleSubscribe(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

#endif
