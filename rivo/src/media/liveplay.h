// The live viewer side of playback: a joining viewer takes the program's
// cache from its most recent key frame, the data track gets its start, and
// the RTP-Info of a live PLAY tells where each track begins. Scheduler thread
// only.
#ifndef RIVO_LIVEPLAY_H
#define RIVO_LIVEPLAY_H

#include "media/program.h"

#include <stddef.h>
#include <stdint.h>

// Queues the cached packets from the most recent key frame on. 1 when blocks
// were queued.
int FillBufferAtFirstPlay(ProgramViewer *pViewer);
// The last video packet of the cache that starts a key frame, or null.
DataBlock *LastCachedKeyFrame(Program *pProgram);
// Queues the cache from pStart to its end; the count queued.
int FillFromCache(ProgramViewer *pViewer, DataBlock *pStart);
// RTP-Info of a live viewer's first PLAY: its first packets.
void BuildLiveRtpInfo(const ProgramViewer *pViewer, const char *pszUrl, char *pszOut, size_t nSize);
// RTP-Info of a resumed live viewer: the first packets queued behind pAfter
// (the cached key frame on). Waiting for the next key frame it has none: the
// RTP time of the live edge then, where it goes on, without a seq (what comes
// before the key frame is left out).
void BuildResumeRtpInfo(ProgramViewer *pViewer, const DataBlock *pAfter, const char *pszUrl, char *pszOut,
                        size_t nSize);
// A data track may stay silent for hours, and a player that sets up every
// track waits for packets on each before it plays (GStreamer's playbin, whose
// sessions take a new source after two packets in sequence). A viewer of the
// data track that got none from the cache gets two packets without payload at
// its start: the track's SSRC, sequence numbers up to the one the pusher used
// last (its next packet follows on), the RTP time of uMs, where the viewer
// starts, queued after pAfter (in front of the backlog): players that time
// media by their arrival see the data track start with the others.
void QueueDataTrackStart(ProgramViewer *pViewer, uint32_t uMs, const DataBlock *pAfter);

#endif
