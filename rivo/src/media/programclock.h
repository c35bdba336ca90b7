// Media clocks of a live program: each pushed track's timestamps taken into
// a continuous count (TrackClock), their media time and viewer timestamp, and
// the live edge with the time it was due, which reports and paced viewers
// follow.
#ifndef RIVO_PROGRAMCLOCK_H
#define RIVO_PROGRAMCLOCK_H

#include "media/programtypes.h"

#include <stdint.h>

// CLOCK_MONOTONIC in ns.
uint64_t ProgramNowNs(void);
// Takes a pushed timestamp of track nTrack that arrived at uNowNs into the
// track's clock: *puOut its viewer timestamp, *puMs its media time.
void ProgramMapTimestamp(Program *pProgram, int nTrack, uint32_t uTsIn, uint64_t uNowNs, uint32_t *puOut,
                         uint32_t *puMs);
// The viewer timestamp of media time uMs on track nTrack (from the track's
// newest packet; a track without packets has the pusher's common stream
// clock: uMs x rate / 1000).
uint32_t ProgramTrackTsAtMs(const Program *pProgram, int nTrack, uint32_t uMs);
// The live edge at uNowNs on track nTrack's view clock: the media time of
// the program's newest video packet (any track's without video) advanced by
// the time since it was due (uEdgeDueNs), less uBehindMs, as a timestamp of
// this track.
// 1 with *puTs; 0 when nothing was pushed yet.
int ProgramTrackLiveEdge(const Program *pProgram, int nTrack, uint64_t uNowNs, uint32_t uBehindMs,
                         uint32_t *puTs);
// The same live edge as a media time in ms. 1 with *puMs; 0 when nothing was
// pushed yet.
int ProgramLiveEdgeMs(const Program *pProgram, uint64_t uNowNs, uint32_t *puMs);
// A pusher quiet for VIEWER_PACE_QUIET_MS at uNowNs: its paced viewers' place
// goes on by the due clock, that much behind (uCoastMs). 1 when it moved.
int ProgramCoast(Program *pProgram, uint64_t uNowNs);

#endif
