// The records of the streaming server's connections and the table that
// finds them: every TCP connection (viewer, pusher, Windows tool,
// RTSP-over-HTTP half) is one RtspSession with one or two RtspPorts, found
// by socket. This module makes and ends ports and sessions (and gives out
// their identifiers), and tells the program registry and other modules when
// one ends. Scheduler thread only.
#ifndef RIVO_SESSIONTABLE_H
#define RIVO_SESSIONTABLE_H

#include "auth/logindamp.h"
#include "base/avl.h"
#include "containers/linkedlist.h"
#include "rtp/datablock.h"
#include "server/auth.h"
#include "server/rtspmsg.h"
#include "server/sessionlogin.h"
#include "sys/task.h"

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct Program;       // the program registry's record; opaque here
struct ProgramViewer; // a session's playback state in its program; opaque here
struct RtspSession;

// --- Ports and sessions --------------------------------------------------
enum {
    PORT_TCP = 1,
    PORT_UDP = 2
};
enum {
    PORT_TUNNEL_POST = 0x20000, // the POST half of an RTSP-over-HTTP tunnel
    PORT_CONNECTED = 0x40000,   // a connect completed
    // Reached the server through a relay (Tunlo, the HTTP proxy): never
    // treated as local and never served over UDP, whatever the socket's peer
    // address says.
    PORT_EXTERNAL = 0x80000,
    // This UDP socket refused a segmented send (UDP_SEGMENT): its datagrams
    // leave one each.
    PORT_NO_SEGMENT = 0x100000
};

struct RtspPort {
    int nSocket;
    uint8_t nKind;             // PORT_TCP / PORT_UDP
    uint32_t uFlags;           // PORT_*
    uint64_t uSerial;          // unique per port: timers check it before they act
    int bMonitored;            // registered with the monitor (removed when freed)
    struct sockaddr_in local;
    struct sockaddr_in remote;
    char szRemote[24];         // "%d.%d.%d.%d:%d"
    RtspMessage msg;           // the request being assembled on this port
    RtspSession *pOwner;       // UDP RTCP port read for receiver reports: its session
    // The input of this port while its session's buffer holds the other
    // port's (a tunnel's GET and POST connections are read apart); owned.
    char *pParkedIn;
    uint32_t nParkedLen, nParkedScanned, nParkedPending;
};

enum {
    SESSION_ANNOUNCE = 0x1,    // a pusher that announced a program
    SESSION_INTERLEAVED = 0x4, // media travel on the TCP connection
    SESSION_HTTP_GET = 0x8,    // GET half waiting for its POST half
    SESSION_PLAY_TIMER = 0x10, // play timer running
    SESSION_RTCP = 0x400,      // RTCP on
    SESSION_SUBSCRIBER = 0x800
};
enum {
    STATE_INIT = 0,
    STATE_DESCRIBED = 1, // or announced
    STATE_SETUP = 2,
    STATE_PAUSED = 3,
    STATE_PLAYING = 4,
    STATE_FINISHED = 5
};
#define SESSION_MAX_TRACKS 4
#define SESSION_BUF_MIN 4096
#define SESSION_BUF_MAX 65536
// Consecutive blocked sends after which a crowded viewer's media are dropped.
#define SESSION_CROWDED_BLOCKS 20

struct SessionTrack {
    int bSetup;
    int nTrackId;
    uint32_t uSsrc;
    uint32_t uFirstSeq;
    int nPayloadType;
    int nRtpChannel;
    int nRtcpChannel;
    uint32_t uType;            // type and codec word of the program track
    uint32_t uClockRate;
    uint32_t nPacketsSent;
    uint64_t nOctetsSent;
    int nPairPort;             // even UDP port from the port manager; 0 none
    RtspPort *pRtpPort;        // UDP ports of the track, or null
    RtspPort *pRtcpPort;
};

struct RtspSession {
    ListNode node;             // the server's session list (identity map)
    uint32_t uFlags;           // SESSION_*
    int nState;                // STATE_*
    int nSetupTracks;
    uint32_t uReplySeq;        // CSeq of the next reply (or server request)
    uint32_t uReqSeq;          // last request CSeq; 0 before the first
    uint32_t nRequests;        // requests dispatched so far
    RtspPort *pCmdPort;        // requests arrive here
    RtspPort *pReplyPort;      // replies go out here
    OutQueue outq;
    char *pInBuf;
    uint32_t nInSize;          // one byte is always kept for a NUL
    uint32_t nInLen;
    uint32_t nScanned;         // bytes at the buffer's start already searched for a head's end
    uint32_t nTunnelPending;   // decoded tunnel bytes not yet consumed
    uint64_t uInPort;          // serial of the port whose input the buffer holds; 0 none yet
    uint32_t nInPos;           // while a handler runs: where the input after its request starts
    char *pszCookie;           // x-sessioncookie of a waiting GET half
    uint32_t nRecvBytes;
    int nLastInput;            // getElapsedTime() of the last input
    unsigned int uCreatedTick; // getTickCount() at the connect
    unsigned int uLastRequest; // getTickCount() of the last complete request
    unsigned int uLastReport;  // getTickCount() of the last RTCP receiver report (UDP); 0 none
    unsigned int uHeadStart;   // getTickCount() since a request is incomplete; 0 none
    int bHeadTimer;            // the completion check of a request is scheduled
    int bHeld;                 // a login request waits for its turn (nothing else is read)
    LoginDampTurn loginTurn;   // that request's place (loginguard)
    int bCloseGently;          // the session ends after an answer: close without a reset
    int bAwaitMedia;           // woken pusher: the sleeping silence limit until media come
    uint32_t nReadCount;
    Program *pProgram;
    ProgramViewer *pViewer;    // this session's record in pProgram (set by the registry), or null
    int nTracks;
    SessionTrack aTracks[SESSION_MAX_TRACKS];
    uint32_t uMediaMask;
    uint32_t nBlocked;         // consecutive sends that would have blocked
    int bDelaySend;            // OnSessionDelaySendTimer is scheduled
    unsigned int uRtcpLogTick; // last RTCP dump (at most one a second)
    time_t tCreated;
    char szDate[RTSP_DATE_SIZE];
    unsigned char *pFileBuf;   // 64 KB scratch of a file-program viewer
    int nUserLevel;            // 3 until authenticated
    int bAuthed;               // 1 once DESCRIBE / QUICKPLAY passed; level 3 alone says nothing
    char szUser[64];
    void *pAuthState;          // the authentication module's state of this session
    AuthState pushAuth;        // Digest challenge of a pusher that is not local
    int nBandwidth;
    uint32_t uId;              // the Session header value, random, unique among live sessions
    int bGoodbye;              // its last words (RTCP BYE) went out
    SessionLogin *pLogin;      // told once the session proved who it is; or null
};

// What the program registry provides to this module. Every entry may be null
// (a server without programs); set once at start-up.
struct SessionProgramOps {
    // An RTP frame (prefix included, nLen >= 16) on the announcing session of
    // its program. Must not keep pFrame. 1 goes on, 0 ends the session.
    int (*pfnPushFrame)(RtspSession *pSession, const unsigned char *pFrame, unsigned int nLen);
    // Clock rate of a track by index, 0 when unknown (RTCP dumps).
    uint32_t (*pfnClockRate)(const Program *pProgram, int nTrack);
    // The session lets go of its program (the registry drops its reference).
    void (*pfnRelease)(RtspSession *pSession, Program *pProgram);
    const char *(*pfnName)(const Program *pProgram); // "/ch1-s1"
    int (*pfnIsLive)(const Program *pProgram);
    // Sending (file programs, counters, RTCP of the playback module):
    // refill an empty out queue of a playing viewer (a filling SendDataEx);
    // 1 when the media block may go now, 0 too early (SendDataEx stops, 1);
    // a block was written completely.
    void (*pfnRefill)(RtspSession *pSession);
    int (*pfnMaySend)(RtspSession *pSession, const OutEntry *pEntry);
    void (*pfnSent)(RtspSession *pSession, const DataBlock *pBlock);
    // Free routine of the server's program list (installed by ServerCreate;
    // programs begin with their list node).
    void (*pfnFreeProgram)(uintptr_t uUser, uintptr_t uProgram);
    // Writes out what the playing viewers of the program have queued, once
    // more than nMinItems blocks wait (batched writes), and ends those whose
    // connection failed. Called between reads of the program's pusher.
    void (*pfnFlushViewers)(Program *pProgram, uint32_t nMinItems);
    // A viewer is about to be ended because its live program's pusher left:
    // its last words go out first (RTCP BYE). Must not end the session.
    void (*pfnProgramEnding)(RtspSession *pViewer);
    // A playing viewer's session ends for any other reason (its connection
    // closed, its idle time ran out, a failure): a UDP viewer, whose media
    // outlive no connection, is told by an RTCP BYE on every track. Must not
    // end the session.
    void (*pfnViewerEnding)(RtspSession *pViewer);
};
// Set before ServerCreate.
void SessionSetProgramOps(const SessionProgramOps *pOps);
const SessionProgramOps *SessionGetProgramOps(void);

// Told to a module that keeps state per session (the camera-control bridge):
// pfnPusherLeaving when an announcing session lets go of its program, before
// the program's viewers are ended; pfnFreed when any session is freed. Neither
// may end a session. Either entry may be null; set once at start-up.
struct SessionEndHooks {
    void (*pfnPusherLeaving)(RtspSession *pPusher);
    void (*pfnFreed)(RtspSession *pSession);
};
void SessionSetEndHooks(const SessionEndHooks *pHooks);

// --- Lookups, creation, ending ----------------------------------------------
RtspPort *CreateTcpPort(int nSocket);
RtspSession *CreateSession(RtspPort *pPort);
// 1 when the session was ended, 0 when it lives on with its other port.
int ClosePort(RtspSession *pSession, RtspPort *pPort);
void DestroySession(RtspSession *pSession);
void DestroyPort(RtspPort *pPort);
// 1 when the session proved who it is: a viewer that passed DESCRIBE or
// QUICKPLAY, a subscriber, an announcing pusher.
int SessionIsAuthenticated(const RtspSession *pSession);
// Back to the initial state on the same connection (TEARDOWN): the program is
// released, the tracks, their UDP ports and the queued media are dropped.
void SessionResetPlayback(RtspSession *pSession);

// Free routines of the server's session list and socket -> port map.
void OnFreeSession(uintptr_t uUser, uintptr_t uData);
int OnFreePortNode(AvlNode *pNode);

// The port or session of a socket, or null.
RtspPort *FindPort(int nSocket);
RtspSession *FindSession(int nSocket);

// The port a timer was scheduled for (SessionScheduleForPort), or null when
// it is gone or its socket number now belongs to another port.
RtspPort *SessionTimerPort(Task *pTask);
// Schedules pfnProc for the port on the server's scheduler after nDelayMs
// (uData = socket, node.uData = the port's serial).
Task *SessionScheduleForPort(TaskProc pfnProc, RtspPort *pPort, unsigned int nDelayMs);
// A session input buffer size: SERVER SessionBufSize kept within
// SESSION_BUF_MIN..SESSION_BUF_MAX.
uint32_t SessionClampBufSize(int n);

#endif
