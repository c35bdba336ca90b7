// Records of the program registry: a Program (a live or file program with
// its cache, media clocks and pushed-frame state), the ProgramViewer of each
// attached session, the recorder and file-reader operations, and the limits
// they work within. Only data and inline reads of it: every program module
// below the registry uses these without the registry's functions.
//
// Everything runs on the scheduler thread.
#ifndef RIVO_PROGRAMTYPES_H
#define RIVO_PROGRAMTYPES_H

#include "containers/linkedlist.h"
#include "rtp/progsdp.h"
#include "rtp/rtphelp.h"
#include "server/session.h"

#include <stddef.h>
#include <stdint.h>

#define PROGRAM_MAX_RECORDERS 4
// Older key frames kept in front of the cache window.
#define PROGRAM_KEPT_KEY_FRAMES 15
// Out-queue lengths of a viewer: above the first it is written at once, above
// the second it skips ahead (see VIEWER_STALL_MS).
#define VIEWER_FLUSH_AT 50
#define VIEWER_DROP_AT 8000
// A viewer also skips ahead once its queue spans more media time than this.
// The queued packets are the cache's own (shared, not copied, and within the
// default cache window): a lagging viewer holds little memory of its own, so
// a player that stalls for seconds (a loaded host, a player that probes its
// streams before it reads on), just after a join burst that started it a GOP
// behind, catches up instead of losing seconds of frames. Well below
// VIEWER_STALL_MS: a viewer that reads nothing skips ahead before it is ended.
#define VIEWER_MAX_LAG_MS 10000
// Viewers are written at frame ends (the RTP marker of a video packet, or of
// any packet without video): one write and one wake-up per frame, never a
// frame held back. While frame ends come, the flush between a pusher's reads is not needed:
// it would only split frames into more writes.
#define VIEWER_FRAME_END_QUIET_MS 500
// A pusher that sends nothing for this long (it stopped without leaving, or
// stalls): its paced viewers go on by the due clock, this far behind it, so
// the tail of what it pushed still goes out. The program's pace timer looks
// every VIEWER_PACE_TIMER_MS.
#define VIEWER_PACE_QUIET_MS 500
#define VIEWER_PACE_TIMER_MS 100
// File-program buffer of a viewer (scratch of the packers).
#define VIEWER_FILE_BUF 65536
// A viewer whose queue passes VIEWER_DROP_AT or VIEWER_MAX_LAG_MS skips ahead
// to the next key frame; it is ended only when it took nothing for this long
// (or its connection failed).
#define VIEWER_STALL_MS 20000
// Bounds of what one pusher can make the server hold: a video frame (the
// packets of one timestamp) above either limit is dropped, and the cache never
// holds more than the cache limits (the oldest blocks go first).
#define PROGRAM_FRAME_MAX_BYTES (4u << 20)
#define PROGRAM_FRAME_MAX_PACKETS 4096
#define PROGRAM_CACHE_MAX_BYTES (32u << 20)
#define PROGRAM_CACHE_MAX_BLOCKS 65536
// A track's first packet whose media time (its timestamp on the pusher's
// common stream clock) lies further than this from the program's live edge
// is placed at the live edge instead (independent timestamp origins).
#define PROGRAM_ALIGN_MS 10000
// The due time of the live edge follows later arrivals by at most this many
// microseconds per second of the stream (the capture clock's drift against
// ours), and at once when they come this much later than due (the stream
// time went back, or the pusher stalled that long).
#define PROGRAM_DUE_SLEW_US_PER_SEC 1000
#define PROGRAM_DUE_RESET_MS 2000

// Recorders (RVF writers) of a program, supplied by the recording module.
struct ProgramRecorderOps {
    // Takes one pushed packet (the interleaved frame: RTP after the 4-byte
    // prefix, with its media time) of channel 'v', 'a' or 'u'; a recorder that
    // keeps the block adds its own reference. 1 taken, 0 recording ended,
    // < 0 failed (the registry then closes the recorder).
    int (*pfnWrite)(void *pRecorder, DataBlock *pBlock, char cChannel);
    void (*pfnClose)(void *pRecorder);
};

// Readers of recordings (RVF files), supplied by the file-program module.
// Without them, file programs do not exist.
struct ProgramFileOps {
    // Opens the file (a device path inside the recording root, resolved) with a
    // buffer of nBufSize bytes; null on failure.
    void *(*pfnOpen)(const char *pszHostPath, size_t nBufSize);
    void (*pfnClose)(void *pReader);
    const char *(*pfnGetSdp)(void *pReader);
    uint32_t (*pfnGetDuration)(void *pReader); // ms, 0 unknown
    // One sample record: 1 with *pcChannel ('v', 'a', other), *puTimeMs, the
    // payload and its length; 0 at the end; < 0 failed.
    int (*pfnRead)(void *pReader, char *pcChannel, uint32_t *puTimeMs, const unsigned char **ppData,
                   size_t *pnLen);
    // Seeks to the key frame at or before uTimeMs: 1 with *puReached, 0 failed.
    int (*pfnSeek)(void *pReader, uint32_t uTimeMs, uint32_t *puReached);
    uint32_t (*pfnPosition)(void *pReader); // ms
};

struct Program;

// Media clock of one pushed track: every pushed timestamp is taken once, in
// arrival order, by the signed difference to the one before (so wraps do not
// matter), into a continuous count of the track's clock; from it come the
// packet's media time in ms (wraps at 2^32 ms, compared by signed difference)
// and the timestamp viewers get on the track's view clock (the pushed one
// itself when both clocks are equal).
struct TrackClock {
    int bSet;                // a packet was mapped
    uint32_t uLastIn;        // last pushed timestamp
    int64_t nCount;          // uLastIn, unwrapped
    int64_t nMsOffset;       // added to the media time (see PROGRAM_ALIGN_MS)
    uint32_t uLastOut;       // viewer timestamp of uLastIn
    uint32_t uLastMs;        // media time of uLastIn
    uint64_t uArrivalNs;     // CLOCK_MONOTONIC when the newest packet arrived
    uint16_t uLastSeq;       // sequence number of the newest packet
};

// Per-track playback state of one attached session.
struct ViewerTrack {
    int bFirstSent;          // the first packet went out (RTCP base taken)
    uint32_t uFirstMediaTime;
    uint32_t uFirstRtpTs;    // RTP timestamp of the first packet sent
    uint32_t uRtpBase;       // ComputeRtpTime when it was sent
    int bHaveFirst;          // uFirstMediaTime / the session's uFirstSeq are set
    int bSent;               // a packet went out since PLAY began (uLastSentTime)
    uint32_t uLastSentTime;  // media time of the last packet sent
};

// One session attached to a program: a viewer, a subscriber or the pusher.
struct ProgramViewer {
    RtspSession *pSession;
    Program *pProgram;
    unsigned int uPlayStartTick;
    uint32_t uStartMediaTime;   // media time at PLAY
    uint32_t uLastMediaTime;    // last media time sent
    int bMediaSent;             // any media went out since PLAY
    int nLastRtcp;              // getElapsedTime() of the last report, 0 none
    unsigned int uGrowLogTick;  // last "Outq.nItems" line (one a second at most)
    ViewerTrack aTrack[SESSION_MAX_TRACKS];
    RtpPacker packer;           // file programs
    int bEnded;                 // file program: reader at its end (1), its reports sent too (2)
    // Live viewers that lost frames (a full queue, PAUSE, a dropped frame)
    // take nothing until the next key frame starts.
    int bSkipToKey;
    int bMidFrame;              // the last video packet sent did not end its frame
    int bVideoSent;             // uLastVideoTime is set
    uint32_t uLastVideoTime;    // media time of the last video packet sent
    unsigned int uLastTakenTick; // getTickCount() when it last took bytes (or had none queued)
    unsigned int uSkipLogTick;  // last skip-ahead line (one a second at most)
    // File programs: the end PLAY's Range asked for, and the records a PLAY
    // that resumes after PAUSE passes over (sent before it), by kind: video,
    // audio, data.
    int bHaveEnd;
    uint32_t uEndMs;
    int abResumeSkip[3];
    uint32_t auResumeUpTo[3];
    // Live viewers that started on a backlog (a join, a resume at a cached
    // key frame) take it at the pace of the pushed stream, this far behind
    // its newest packet: a burst would be a fast-forward to players that
    // time media by their arrival (GStreamer).
    int bPaced;
    uint32_t uBehindMs;
};

struct Program {
    ListNode node;              // g_Server.programs (identity map)
    int nRef;                   // sessions attached
    uint32_t uCacheWindowMs;    // SERVER CacheLimit x 1000
    int bLive;
    uint32_t uSsrc;             // of the first pushed packet; 0 until then
    uint32_t nPackets;          // packets cached (live) or packed (file)
    char szAlias[16];           // RTCP CNAME
    void *apRecorders[PROGRAM_MAX_RECORDERS];
    int nRecorders;
    void *pReader;              // file programs
    char *pszSdp;
    char *pszName;              // begins with '/'
    char *pszConfig;            // configuration text uploaded by the pusher, or null
    char *pszUsers;             // its [USERS] section, or null
    int nTracks;
    int nVideoTrack;            // index, -1 none
    int nAudioTrack;
    int nDataTrack;
    uint32_t uDurationMs;       // file programs
    ProgramTrack aTracks[PROGRAM_MAX_TRACKS];
    uint32_t auTrackSsrc[PROGRAM_MAX_TRACKS]; // of each track's first pushed packet
    List cache;                 // DataBlocks, oldest first
    DataBlock *pCacheStart;     // first block of the current window, or null
    int nKeptKeyFrames;
    int nIdleSince;             // getElapsedTime(); 0 cleared
    int bSleeping;
    RtpKeyFrameTest pfnKeyTest; // null without a video track
    RtspSession *pPusher;       // the announcing session, or null
    ProgramViewer **ppViewers;  // attached sessions other than the pusher
    int nViewers;
    int nViewerCap;
    uint32_t uPusherIp;         // IPv4 of the announcing connection (network order)
    // Frame-end writes to the viewers (see VIEWER_FRAME_END_QUIET_MS).
    int bHaveFrameEnd;          // uFrameEndTick is set
    unsigned int uFrameEndTick; // getTickCount() of the last frame end
    char *pszViewSdp;           // the SDP viewers get (SdpBuildViewerSdp), or null
    TrackClock aClock[PROGRAM_MAX_TRACKS];
    // The newest pushed packet of any track: its media time and arrival.
    int bHaveEdge;
    uint32_t uEdgeMs;
    uint64_t uEdgeNs;
    // When uEdgeMs was due: the arrival of the least-delayed pushed packet,
    // carried forward on the stream clock. Reports map now from it, so a
    // late delivery does not move them (see PROGRAM_DUE_*).
    uint64_t uEdgeDueNs;
    // How far paced viewers went on past uEdgeMs while the pusher is quiet
    // (0 once it pushes again).
    uint32_t uCoastMs;
    // The program's pace timer runs for its paced viewers (see
    // VIEWER_PACE_QUIET_MS): the serial it was started with, 0 none.
    uint64_t uPaceTimerSerial;
    // Cache size (see PROGRAM_CACHE_MAX_*).
    uint64_t uCacheBytes;
    uint32_t nCacheBlocks;
    unsigned int uCapLogTick;   // last "cache above its limit" line
    unsigned int uNoKeyLogTick; // last "Could NOT find the next KeyFrame" line (one a second at most)
    // The video frame being pushed (see PROGRAM_FRAME_MAX_*).
    int bFrameOpen;
    uint32_t uFrameTs;          // its pushed timestamp
    uint32_t uFrameOutTs;       // its viewer timestamp
    uint32_t nFramePackets;
    uint32_t uFrameBytes;
    int bFrameDropped;          // the rest of it is dropped
};

// The media time a paced viewer is at (the live edge without pacing).
inline uint32_t ViewerPaceMs(const ProgramViewer *pViewer)
{
    const Program *pProgram = pViewer->pProgram;
    return pViewer->bPaced ? pProgram->uEdgeMs + pProgram->uCoastMs - pViewer->uBehindMs : pProgram->uEdgeMs;
}
// 1 when a queued block of a live viewer may go out now: always, unless the
// viewer is paced and the block's media time is still ahead of its place
// behind the live edge (our RTCP frames never wait). Inline: the writers ask
// it for every queued packet.
inline int ViewerPaceDue(const ProgramViewer *pViewer, const OutEntry *pEntry)
{
    if (!pViewer->bPaced || (pEntry->uFlags & OUT_NEVER_WAITS))
        return 1;
    return (int32_t)(pEntry->uMediaTime - ViewerPaceMs(pViewer)) <= 0;
}

// Helpers on interleaved frames ('$', channel, length, RTP).
inline int FrameMarker(const DataBlock *pBlock)
{
    return pBlock->nLen >= 16 && (DataBlockBytes(pBlock)[5] & 0x80) != 0;
}
inline int FramePayloadType(const DataBlock *pBlock)
{
    const unsigned char *p = DataBlockBytes(pBlock);
    return pBlock->nLen >= 16 && p[0] == '$' ? (p[5] & 0x7F) : (pBlock->nLen >= 12 ? p[1] & 0x7F : -1);
}

#endif
