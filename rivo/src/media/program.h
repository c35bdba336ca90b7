// Program registry of the streaming server: live programs announced by
// pushers (ANNOUNCE), stable pusher names (REGISTER), file programs, the packet
// cache of a live program and the fan-out of every pushed packet to its
// playing viewers, recorders and subscribers (SUBSCRIBE).
//
// Ownership: a Program is counted by the sessions attached to it (the
// announcing session counts); the last ProgramDetach destroys it. A pushed
// packet is held once, in a reference-counted DataBlock: the cache and every
// viewer's out queue share it (UDP viewers send what follows the interleave
// prefix). Each program keeps the list of its attached sessions
// (ProgramViewer), and each session points at its own record, so fan-out
// never walks the server's session list and sending never looks one up.
//
// Everything runs on the scheduler thread.
#ifndef RIVO_PROGRAM_H
#define RIVO_PROGRAM_H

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
// the tail of what it pushed still goes out. Their timer looks every
// VIEWER_PACE_TIMER_MS.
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
void ProgramSetRecorderOps(const ProgramRecorderOps *pOps);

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
void ProgramSetFileOps(const ProgramFileOps *pOps);
const ProgramFileOps *ProgramGetFileOps(void);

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
    int bPaceTimer;             // its timer runs (see VIEWER_PACE_QUIET_MS)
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

// Settings the registry reads at start-up besides ServerState.
struct ProgramSettings {
    int nSleepIdleSec;          // SERVER LowEnergyIdleTime: idle time before SLEEP (default 60)
    char szAnnounceUser[64];    // MAIN AnnounceUser
    char szAnnouncePwd[64];     // MAIN AnnouncePwd
};
extern ProgramSettings g_ProgramSettings;

// Installs ANNOUNCE, REGISTER and SUBSCRIBE and the program operations of the
// session module (with the playback module's sending steps), and the start-up
// component that reads ProgramSettings.
void ProgramRegistryInstall(void);

// --- lookup and lifetime ---------------------------------------------------
// Live program by name (case-insensitive), with the fallback /chN -> /chN-s1.
Program *FindLiveProgram(const char *pszName);
// The program a request names for this session: the session's own when its
// name matches (or matches with "-s1"); otherwise the session's program is
// released and the name looked up afresh. Does not take a reference.
Program *SessionLookupProgram(RtspSession *pSession, const char *pszName, int *pbOwn);
RtspSession *GetPusherSession(const Program *pProgram);
// Attaches a session (reference + viewer record, unless it has one). The
// viewer record, or null when out of memory (nothing changed).
ProgramViewer *ProgramAttach(Program *pProgram, RtspSession *pSession);
// The record of an attached session, or null.
ProgramViewer *FindViewer(const Program *pProgram, const RtspSession *pSession);
// The session lets go of its program (reference - 1; the last destroys it).
void ReleaseProgram(Program *pProgram);
void ProgramDetach(RtspSession *pSession);

// --- programs --------------------------------------------------------------
// A program record not yet entered anywhere (cache window from SERVER
// CacheLimit); ProgramFree frees one that was never registered.
Program *ProgramNew(const char *pszName, int bLive);
void ProgramFree(Program *pProgram);
// The cache alone: appends a block (taking its reference) / trims the cache
// after pNew was added. CachePacketEx does both around the fan-out.
void ProgramCacheAdd(Program *pProgram, DataBlock *pBlock);
void ProgramCacheTrim(Program *pProgram, const DataBlock *pNew);
// Fills the tracks of pProgram from the SDP; 1 when at least one track.
int ParseProgramSdp(Program *pProgram, const char *pszSdp, int bLive);
// A file program for a name like /2026/a.rvf: only with SERVER EnableFilePrg
// and the file ops; the file must lie inside the recording root (realpath).
// Not entered in the name map; null when it cannot be made.
Program *CreateFileProgram(const char *pszName);
// 1 when the name can be a file program inside the recording root (checked
// before the file is opened); pszHost gets the resolved device path
// (PATH_MAX bytes).
int ResolveFileProgramPath(const char *pszName, char *pszHost, size_t nSize);
int GetGroupAndNickName(const Program *pProgram, char *pszGroup, char *pszNick);
// Empties the cache (WAKE: everything in it is older than the sleep).
void ProgramClearCache(Program *pProgram);
// A recorder (RVF writer, closed with the recorder ops) starts taking the
// program's packets: 1, or 0 when PROGRAM_MAX_RECORDERS run already.
int ProgramAddRecorder(Program *pProgram, void *pRecorder);
// Keeps copies of the configuration text a pusher uploaded and of its
// [USERS] section (either may be null). 1, or 0 when memory runs out
// (nothing changed).
int ProgramSetConfig(Program *pProgram, const char *pszConfig, const char *pszUsers);
// Writes out what every playing viewer of the program with more than
// nMinItems queued blocks has queued (batched writes: sendmsg / sendmmsg) and
// ends the viewers whose connection failed. For the session module's flush
// between a pusher's reads.
void ProgramFlushViewers(Program *pProgram, uint32_t nMinItems);
// The same between reads of the program's pusher, unless frame ends write
// the viewers (then nothing).
void ProgramFlushViewersBetweenReads(Program *pProgram, uint32_t nMinItems);

// --- media clocks ------------------------------------------------------------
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

// --- push side -------------------------------------------------------------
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

// --- cache and fan-out -------------------------------------------------------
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
// The millisecond tick for viewer bookkeeping: while a packet is fanned out
// (or the viewers are flushed), the one read when that began, so a packet
// costs one clock read and not one per viewer.
unsigned int FanoutTick();
// Writes a data-track payload raw to a subscriber. 1 / 0 (end it).
int SendEventMsg2SubscribeClient(ProgramViewer *pViewer, const DataBlock *pBlock);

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
