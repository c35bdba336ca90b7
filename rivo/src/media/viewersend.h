// The out queue of a viewer: batched writes (one sendmsg of many entries on
// TCP, sendmmsg of the datagrams on UDP), the pacing of file programs, RTCP
// sender reports, and dropping queued media that have not begun. Scheduler
// thread only.
#ifndef RIVO_VIEWERSEND_H
#define RIVO_VIEWERSEND_H

#include "media/programtypes.h"
#include "server/session.h"

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// Out-queue entries written with one sendmsg / sendmmsg: a join's cached
// frames (a GOP, some hundred packets) leave in a few calls.
#define VIEWER_BATCH 256
// Sender reports go out at most this often per session.
#define RTCP_REPORT_SEC 10
// A file program runs at most this far ahead of real time: not at all.
// Players that time media by their arrival (GStreamer) take packets that come
// early for a sender clock that runs fast: a lead played fast at the start of
// every PLAY and moved the streams against the sender reports and each other.
#define FILE_LEAD_MS 0
// The newest media time of a file program that is due now: where PLAY started
// it, on in real time, plus FILE_LEAD_MS.
uint32_t FileDueMediaMs(const ProgramViewer *pViewer);
// Writes as much of the viewer's out queue as its sockets take, in batches:
// one sendmsg of many entries on TCP, one sendmmsg per run of datagrams to the
// same socket. bFilling: called from the media path (a would-block counts
// towards the crowded rule). File programs are paced. 1 ok or would block,
// 0 failed (the caller ends the session).
int ViewerFlush(ProgramViewer *pViewer, int bFilling);
// Drops the viewer's queued media that have not begun, except the rest of the
// frame on the wire; with bToKey (and a video track) it then takes nothing
// until the next key frame.
void ViewerSkipAhead(ProgramViewer *pViewer, int bToKey);

// Sending steps of the session module's SendDataEx: 1 when a media block may
// go now (file programs are paced); a block went out completely (counters,
// the first RTCP report).
int PlaybackMaySend(RtspSession *pSession, const OutEntry *pEntry);
void PlaybackSent(RtspSession *pSession, const DataBlock *pBlock);

// A sender report (and SDES) for every set-up track that sent, when
// RTCP_REPORT_SEC passed since the last. 1 when a report went out.
int SendRtcpReport(ProgramViewer *pViewer);
// RTP time of "now" on a clock of uClockRate Hz (wraps like RTP timestamps).
uint32_t ComputeRtpTime(uint32_t uClockRate, const struct timespec *pNow);

// SR + SDES of one track into pOut; its length.
int BuildReport(const ProgramViewer *pViewer, int nTrack, unsigned char *pOut, int nSize);
// Sends a compound RTCP packet of a track: as a datagram to the viewer's RTCP
// port, or as an interleaved frame on the odd channel of the track's RTP
// channel, first in the out queue.
int SendTrackRtcp(ProgramViewer *pViewer, int nTrack, const unsigned char *pRtcp, int nLen);

// The last words of a viewer's stream (RFC 3550 BYE, in a compound with a
// sender report and SDES) on every track it got media on: behind the queued
// media (interleaved), or at once to the track's RTCP port.
void SendGoodbyeReports(ProgramViewer *pViewer, const char *pszReason);

// The queue entry i places behind the front.
OutEntry &EntryAt(OutQueue *pQueue, uint32_t i);
// The viewer of a session that plays a program, or null.
ProgramViewer *ViewerOf(RtspSession *pSession);
// Track index of a payload type among the set-up tracks, -1 none.
int TrackOfPayload(const RtspSession *pSession, int nPt);
// The RTP packet of a media block (behind an interleaved prefix) and its length.
const unsigned char *RtpOf(const DataBlock *pBlock, size_t *pnLen);
uint32_t Be32(const unsigned char *p);
// A file program's queued media from entry nFrom on are dropped: the packer
// numbers from the first of them again, so the sequence goes on unbroken.
void FileRewindSeqs(ProgramViewer *pViewer, uint32_t nFrom);

#endif
