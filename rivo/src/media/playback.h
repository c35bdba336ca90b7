// Viewer playback: DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN and QUICKPLAY on the
// server, the first-play fill from a live program's cache, the file-program
// refill with its pacing and play timer, the batched writes of a viewer's out
// queue, and RTCP sender reports. Scheduler thread only.
#ifndef RIVO_PLAYBACK_H
#define RIVO_PLAYBACK_H

#include "media/program.h"
#include "media/viewersend.h"
#include "server/session.h"
#include "sys/task.h"

#include <netinet/in.h>
#include <stdint.h>

// Over UDP the end-of-file BYE goes this long after the last media was due:
// players read a pending report before pending media (ffmpeg) and drop what
// they have not read once every stream said goodbye.
#define FILE_UDP_BYE_AFTER_MS 500
// Sample records read per refill of a file program.
#define FILE_SAMPLES_PER_REFILL 4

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
// The play timer of a file-program viewer (every 200 ms).
int OnSessionSendTimer(Task *pTask, int nRemain, unsigned int uNow, unsigned int uDue);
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
