// Fan-out of a live program: every pushed packet is cached, queued to each
// playing viewer (shared, not copied) and written to the recorders and
// subscribers; viewers that lag skip ahead, paced viewers take a backlog at
// the stream's pace, and the viewers are written at frame ends or between a
// pusher's reads.
#ifndef RIVO_PROGRAMFANOUT_H
#define RIVO_PROGRAMFANOUT_H

#include "media/fanouttick.h"
#include "media/programtypes.h"

#include <stdint.h>

// The recorders take the pushed packets through these (set by the
// recording module; null clears them).
void ProgramSetRecorderOps(const ProgramRecorderOps *pOps);
const ProgramRecorderOps *ProgramGetRecorderOps(void);
// Writes out what every playing viewer of the program with more than
// nMinItems queued blocks has queued (batched writes: sendmsg / sendmmsg) and
// ends the viewers whose connection failed. For the session module's flush
// between a pusher's reads.
void ProgramFlushViewers(Program *pProgram, uint32_t nMinItems);
// The same between reads of the program's pusher, unless frame ends write
// the viewers (then nothing).
void ProgramFlushViewersBetweenReads(Program *pProgram, uint32_t nMinItems);
// Takes over the block's reference: caches it, queues it to every playing
// viewer and subscriber, writes it to the recorders, trims the cache.
void CachePacketEx(Program *pProgram, DataBlock *pBlock);
// Queues a cached block to one viewer (shared, not copied). A viewer that
// skips ahead takes nothing before the next key frame; a queue that passes
// VIEWER_DROP_AT or lags by VIEWER_MAX_LAG_MS makes it skip ahead. 1 queued or skipped, 0 the viewer must
// be ended (its connection failed, or it took nothing for VIEWER_STALL_MS).
int PushPacket2SessionQueue(ProgramViewer *pViewer, DataBlock *pBlock);
// A paced live viewer starts here: it plays the media queued for it from
// the earliest one on at the pushed stream's pace, as far behind the live
// edge as that is now (its timer started, see VIEWER_PACE_QUIET_MS).
void ViewerStartPaced(ProgramViewer *pViewer, uint32_t uFirstMs);
// Writes a data-track payload raw to a subscriber. 1 / 0 (end it).
int SendEventMsg2SubscribeClient(ProgramViewer *pViewer, const DataBlock *pBlock);

#endif
