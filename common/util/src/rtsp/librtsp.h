// RTSP client: one RTSP-over-TCP connection from the device to a server, with a
// worker thread of its own. In push mode the owner adds tracks, announces them,
// asks for PLAY and then hands interleaved RTP blocks over; the server may write
// its own requests back on the same connection (extended-command handler).
//
// Threads: the owner's calls only queue commands and media (under the client's
// queue lock, so several producer threads are fine); the worker writes requests
// and media, reads and interprets what arrives and raises events. Every write on
// the connection, from the worker or a caller, happens under the client's write
// lock, so texts never interleave on the wire. Callbacks run on the worker (and,
// for errors of RtspConnect2Server, on the caller) with no lock held.
//
// Results: 1 success, 0 failure, unless a function says otherwise; a null handle
// gives 0 (or does nothing).
#ifndef MORU_LIBRTSP_H
#define MORU_LIBRTSP_H

#include <stdint.h>
#include "auth/authstr.h" // GenSimpleAuthStr, the UserAuth token

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RtspClient RtspClient;

// Event kinds.
enum { RTSP_EVENT_MEDIA = 0, RTSP_EVENT_STATE = 1, RTSP_EVENT_ERROR = 2 };

// State codes (kind 1), with the texts "start playing", "media transfer is finished",
// "Announce OK".
enum { RTSP_STATE_PLAYING = 4, RTSP_STATE_FINISHED = 5, RTSP_STATE_ANNOUNCED = 7 };

// Error codes (kind 2). Every error is also logged as "code: %d, %s\n".
enum {
    RTSP_ERR_URL = 1,         // "invalid URL"
    RTSP_ERR_ADDRESS = 2,     // "can't resolve peer address", "invalid peer address"
    RTSP_ERR_CONNECT = 3,     // "can't connect to peer"
    RTSP_ERR_LOST = 4,        // "connection to peer lost", OPTIONS watchdog
    RTSP_ERR_SEND = 5,        // "send data error" ... "send data error for PLAY command"
    RTSP_ERR_NOT_RTSP = 7,    // "error in response, NOT RTSP peer?"
    RTSP_ERR_NOT_FOUND = 8,   // "requested file doesn't exists" (tunnel GET)
    RTSP_ERR_ANSWER = 9,      // reason phrase of an error answer; "error in response, no TXT returned"
    RTSP_ERR_TRACK = 10,      // "invalid track id for SETUP command"
    RTSP_ERR_MEMORY = 11,     // "out of memory"
    RTSP_ERR_UDP = 12,        // "RTSP over UDP is unsupported currently"
    RTSP_ERR_SOCKET = 13      // "can't create socket. please ensure you've called WSAStartup()"
};

// What RtspEventCallback gets. pData is the error or state text, or for media the
// RTP packet (nCode bytes); it is valid only during the call.
typedef struct RtspEvent {
    RtspClient *pClient;
    int32_t nCode;      // error code, new state, or media payload length
    int16_t nKind;      // RTSP_EVENT_*
    int16_t nTrack;     // track index, -1 when none
    const char *pData;
    uint32_t nExtra;    // state events: first track's start offset in ms; else 0
} RtspEvent;

// Called on the worker thread (and on the caller's thread for connection errors of
// RtspConnect2Server). Result ignored.
typedef int (*RtspEventCallback)(uintptr_t nUser, const RtspEvent *pEvent, RtspClient *pClient);

// Sees every text message that arrives (server requests and answers alike),
// NUL-terminated, head and body; nBodyLen is its Content-Length (0 without).
// Returns > 0 when it took the message, 0 when not, < 0 when it was malformed
// (error 9, connection closed). Runs on the worker with the event callback's user
// word; it may call RtspSendExtCmd.
typedef int (*RtspExtCmdHandler)(uintptr_t nUser, const char *pszMsg, int nBodyLen);

// Format part of a track, as RtspQuery("format") returns its address.
typedef struct RtspTrackFormat {
    char cMedia;        // 'v', 'a' or 't' (pull mode)
    int nWidth;         // or audio channels
    int nHeight;        // or audio sample rate
    char szCodec[16];
} RtspTrackFormat;

// The request names, numbered as the client numbers its requests (17 texts).
extern const char *const g_aszRtspVerbs[17];

// New client with its worker running. pszProxy: "a.b.c.d" or "a.b.c.d:port" of an
// HTTP CONNECT proxy (port 80 by default), or null. bTcp: RTSP over TCP (the only
// transport supported). Null on failure (bad proxy text, no memory, no thread,
// no random bytes for the x-sessioncookie of RTSP over HTTP).
RtspClient *RtspCreate(RtspEventCallback pfnEvent, uintptr_t nUser, const char *pszProxy, int bTcp);
// Stops the worker (it sends TEARDOWN on an open connection), closes, frees.
// Returns within about 2 s plus the join: a worker still writing to a dead peer
// then has its sockets shut down. Null does nothing.
void RtspRelease(RtspClient *pClient);

// Stores credentials for authentication; 1, or 0 when either is null, longer than
// 63 characters, holds CR or LF, or the user name holds a double quote.
int RtspSetUserAndPassword(RtspClient *pClient, const char *pszUser, const char *pszPassword);
// With bOn, only a Digest challenge is answered: a server that asks for Basic
// (the password in clear) gets no credentials and the request fails with its
// 401 (error 9). For credentials that must never leave in clear. 1.
int RtspSetDigestOnly(RtspClient *pClient, int bOn);
// Stores the extended-command handler (may be null); 1.
int RtspSetExtCmdHandler(RtspClient *pClient, RtspExtCmdHandler pfnHandler);
// 1 when already connected; 0 for an empty URL. Otherwise checks and stores the URL
// ("rtsp://", "rtspt://", "rtspu://" or "http://"; user:password@ taken as
// credentials) and connects on the caller's thread: 1 connected, 0 failed (errors
// 1, 2, 3, 12, 13 raised; a proxy that refuses CONNECT gives 0 without an event).
// "http://" is RTSP over HTTP: this connection receives (the first DESCRIBE or
// ANNOUNCE sends a GET on it), a second one opened with a POST carries the
// requests Base64-encoded; pushed media go on this one. Both go through the
// CONNECT proxy when one is set.
int RtspConnect2Server(RtspClient *pClient, const char *pszUrl);

// Adds a track: its SDP media text (ends in CR LF, copied), payload type and RTP
// clock rate (Hz, > 0). Track ids run 1, 2, 3, 4. 0 when 4 exist or on bad input.
int RtspAddTrack(RtspClient *pClient, const char *pszSdpMedia, int nPayloadType, int nTimescale);
// Builds the session description (stream name as "s=", then pszSessionSdp, then the
// tracks' texts), empties both queues and queues ANNOUNCE (connecting first when
// needed). 0 without tracks, with a name holding CR/LF, or when memory runs out.
// Call it before any media is queued.
int RtspAnnounce(RtspClient *pClient, const char *pszStreamName, const char *pszSessionSdp);
// Queue a command: 1, or 0 when the command queue is full.
int RtspPlay(RtspClient *pClient);      // SETUP of every enabled track, then PLAY
int RtspPause(RtspClient *pClient);
int RtspOptions(RtspClient *pClient);
int RtspResume(RtspClient *pClient);
int RtspStop(RtspClient *pClient);      // closes the connection (not a loss: no broken state)
int RtspSeek(RtspClient *pClient, int nPosMs);
// Pull mode: DESCRIBE of the URL (null or "": the stored one). The answer's
// session description becomes the tracks (at most 4: audio, video, text, each
// with a trackID and the rtpmap of its payload type; a description that has
// none is refused with error 11) and the range end ("duration"). RtspPlay then
// sets up the enabled tracks and plays; while playing, every RTP packet is a
// media event with its track and, in its timestamp field, its position in ms
// (from the track's first packet; timestamps unwrapped). "media transfer is
// finished" (state 5) comes once per play when the range end is reached.
int RtspDescribe(RtspClient *pClient, const char *pszUrl);

// 1 once a turn's receive or write failed, or a connection that had reached PLAY
// closed for any reason but RtspStop; cleared when a PLAY is answered 200. The
// owner then releases the client and builds a new one.
int RtspIsInBroken(RtspClient *pClient);
int RtspGetTrackCount(RtspClient *pClient);
// The announced session description, owned by the client (valid until the next
// RtspAnnounce or RtspRelease); null before one exists.
const char *RtspGetSdp(RtspClient *pClient);
// Track reference: -1 .. -4 for the track with index 0 .. 3, or 'v', 'a', 't'
// (looked up among the first two tracks). 1, or 0 for an unknown track.
int RtspEnableTrack(RtspClient *pClient, int nTrackRef, int bEnable);
// "tracks", "duration" (ms), "format" (address of an enabled track's
// RtspTrackFormat), "pos" (ms), "enable", "timescale" (an enabled track's RTP
// clock in Hz); names without regard to case; 0 otherwise.
intptr_t RtspQuery(RtspClient *pClient, const char *pszItem, int nTrackRef);

// Drop thresholds for the media backlog: high 3000..60000 ms, low 500..5000 ms;
// a high not above low becomes 2 x low. Always 0.
int RtspSetBufferThreshold(RtspClient *pClient, int nHighMs, int nLowMs);
// 1 while media is being dropped or the backlog has reached the high threshold.
// Ends the dropping state once the backlog is below the low threshold.
int RtspIsBuffDelay(RtspClient *pClient);
// Forgets the backlog marks and ends the dropping state; 1.
int RtspBufferReset(RtspClient *pClient);

// Queues a copy of a block of interleaved RTP packets of track nTrackId (0..3;
// every packet with its '$', channel 2 x nTrackId, length prefix; one timestamp).
// 1 queued; 0 dropped (dropping state, backlog reached, 9 or fewer free slots, a
// malformed block, no memory). The caller keeps its block.
int SendRtpMediaData(RtspClient *pClient, int nTrackId, const unsigned char *pData, int nLen);
// Hands a heap block (malloc) to the packet queue unchanged, nKind as the packet
// kind (-1 media, -2 text, 0..3 payload for a packer). 1: the queue owns and frees
// it. 0: "    RtspForward(): bad args\r\n" for a null block or one shorter than 12
// bytes, or a full queue; the block stays the caller's.
int RtspForward(RtspClient *pClient, unsigned char *pBlock, int nLen, int nKind);

// Extended request "<method> <url> RTSP/1.0" with CSeq, pszExtra (header lines each
// ending in CR LF, or null), Date and Authorization, and an optional text/plain
// body. Playing: queued behind the media (1 queued, 0 no slot / no memory).
// Otherwise written at once on the caller's thread (1 written, 0 no connection or a
// failed write, which raises no event). Answers are matched to requests by
// CSeq, so an extended request never holds up or takes another request's
// answer, whether the server answers it late, with an error (logged as
// "<method> answered: <status line>"; no event, the connection stays) or not
// at all. "OPTIONS" with no other answer awaited arms the 5 s answer watchdog.
// 0 for a method or extra lines that could break the request head.
int RtspSendExtCmd(RtspClient *pClient, const char *pszMethod, const char *pszExtra,
                   const char *pBody, int nBodyLen);

// REGISTER exchange on a connection of its own: asks the server at the URL's host
// and port for the device's stream name. pszGuid null sends eth0's MAC address.
// pszName (>= 32 bytes) gets a name of 1..31 characters [A-Za-z0-9._-] without "..".
// 1 name found; -1 the URL cannot be split; 0 no connection, no answer in about
// 2 s, no MAC address; otherwise the status of an answer that gave no usable name.
int RegisterServerGetName(const char *pszUrl, const char *pszUser, const char *pszPassword,
                          const char *pszGuid, char *pszName);

// Copies "Linux 2.6.1.4" (at most nSize bytes including the NUL); its length.
int GetOsVersionInfo(char *pszBuf, int nSize);

// Socket helpers: SO_SNDTIMEO / SO_RCVTIMEO in seconds (1..59, else 20); the
// setsockopt result. SockLastError: errno. SockSetNonblock: 1 or 0.
int SetSendTimeOut(int nSock, int nSeconds);
int SetRecvTimeOut(int nSock, int nSeconds);
int SockLastError(void);
int SockSetNonblock(int nSock, int bNonblock);
struct sockaddr_in;
// Connects nSock to pAddr within nSeconds. 1 connected, 0 refused, failed or
// timed out (errno tells which, ETIMEDOUT for the time limit); either way the
// socket is back in the blocking mode it had before.
int connect_timeout(int nSock, const struct sockaddr_in *pAddr, int nSeconds);

#ifdef __cplusplus
}
#endif

#endif
