// Viewer playback: DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN and QUICKPLAY on the
// server, their transports and replies, and the end of a viewer. The live
// side (liveplay), the file-program side (fileplay) and the out queue's
// writes and sender reports (viewersend) are modules of their own. Scheduler
// thread only.
#ifndef RIVO_PLAYBACK_H
#define RIVO_PLAYBACK_H

#include "media/program.h"
#include "media/viewersend.h"
#include "server/session.h"
#include "sys/task.h"

#include <netinet/in.h>
#include <stdint.h>


// Installs every handler of this module and of the program registry. Call
// once before ServerCreate.
void PlaybackInstall(void);

int HandleDescribe(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleQuickPlay(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleSetup(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandlePlay(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandlePause(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleTeardown(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

// "url=<base>/trackID=N[;seq=S][;rtptime=T]" items of the set-up tracks,
// comma-separated, into pszOut. 1 when a track was listed.
int BuildRtpInfo(const RtspSession *pSession, const char *pszUrl, char *pszOut, size_t nSize, int bSeq,
                 int bRtpTime);
// Wraps a bound UDP socket as a port of the socket map, sending to pRemote.
// The port, or null (the socket is closed).
RtspPort *CreateUdpPort(int nSocket, const struct sockaddr_in *pLocal, const struct sockaddr_in *pRemote);
// Sending step of the session module's SendDataEx: refill an empty out queue
// of a file-program viewer.
void PlaybackRefill(RtspSession *pSession);

// A playing viewer of a live program whose pusher left (the session ends
// next): a sender report, SDES and BYE of every track it got media on, behind
// what it has queued, written as far as its sockets take them now; the
// connection is then closed plainly, not reset.
void PlaybackProgramEnding(RtspSession *pSession);
// SessionProgramOps.pfnViewerEnding: a playing UDP viewer's session ends; a
// BYE (behind a sender report) goes to the RTCP port of every track it got
// media on.
void PlaybackViewerEnding(RtspSession *pSession);

#endif
