// Inside of the RTSP client, shared by librtsp.cpp (handle, worker, queues, drop
// rule), rtsp_conn.cpp (connection, requests, answers, authentication),
// rtsp_tunnel.cpp (RTSP over HTTP), rtsp_pull.cpp (pull mode: session
// description, received media), rtsp_ext.cpp (REGISTER, extended requests)
// and rtp.cpp (packers).
//
// Locks:
// - mtxWrite, the write lock: every write on the connection, connecting and closing,
//   and the texts requests are built from (URL, credentials, CSeq, Session,
//   challenge, session description). Held across the write itself, so two texts
//   never interleave; never taken by media producers.
// - mtxQueue, the queue lock: every push into and pop from both queues, queue
//   resets, and the producers' drop bookkeeping. Never held across a blocking call.
// - mtxSock: only around assigning, closing and shutting down the socket numbers,
//   so RtspRelease can shut a connection down while a writer holds mtxWrite.
// Order: mtxWrite before mtxSock; mtxQueue is never held with another.
//
// Waking the worker: before it blocks, the worker looks at both queues under
// mtxQueue and, finding nothing to do, sets bWaiting in the same hold. A producer
// that pushes under mtxQueue and finds bWaiting set clears it and, after
// unlocking, signals nWakeFd (an eventfd in the worker's poll set). So a push can
// never slip between the worker's look and its wait, and a busy worker costs its
// producers no system call.
#ifndef MORU_RTSP_PRIV_H
#define MORU_RTSP_PRIV_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <mutex>
#include <string>

#include "containers/easyqueue.h"
#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"

enum {
    RTSP_MAX_TRACKS = 4,
    RTSP_URL_MAX = 127,
    RTSP_CRED_MAX = 63,
    // A '$' frame of 65535 bytes with its prefix fits whole, with room for the
    // start of the next unit.
    RTSP_RECV_SIZE = 65536 + 1024,
    RTSP_REQ_SIZE = 4096,
    RTSP_EXT_HEAD_MAX = 1024,
    RTSP_SESSION_MAX = 255,
    RTSP_CHALLENGE_MAX = 255,
    RTSP_PACKET_SLOTS = 256,
    RTSP_COMMAND_SLOTS = 16,
    RTSP_MEDIA_RESERVE = 9,      // media is refused with this many free slots or fewer
    RTSP_SEND_TIMEOUT_MS = 15000,
    RTSP_CONNECT_SECONDS = 3,
    RTSP_IDLE_WAIT_MS = 1000,    // longest block of an idle worker
    RTSP_WATCH_WAIT_MS = 200,    // ... while an OPTIONS answer is awaited
    RTSP_OPTIONS_WATCHDOG_S = 5,
    RTSP_EXT_PENDING = 16,       // extended requests whose answer may still come
    RTSP_EXT_METHOD_MAX = 32,
    RTSP_COOKIE_BYTES = 15,      // random bytes of an x-sessioncookie (20 Base64 characters)
    RTSP_SDP_CLOCK_MAX = 10000000,
    RTSP_SDP_CHANNELS_MAX = 8,
    RTSP_SDP_SIZE_MAX = 8192
};

// Tunnel steps (RTSP over HTTP).
enum { RTSP_TUNNEL_NONE = 0, RTSP_TUNNEL_GET = 1, RTSP_TUNNEL_POST = 2 };

// Request numbers (index into g_aszRtspVerbs).
enum {
    RTSP_VERB_NONE = 0,
    RTSP_VERB_GET = 1,
    RTSP_VERB_POST = 2,
    RTSP_VERB_DESCRIBE = 3,
    RTSP_VERB_ANNOUNCE = 4,
    RTSP_VERB_SETUP = 5,  // + track index
    RTSP_VERB_OPTIONS = 13,
    RTSP_VERB_PLAY = 14,
    RTSP_VERB_PAUSE = 15,
    RTSP_VERB_TEARDOWN = 16
};

// Command numbers (p1 of the command queue).
enum {
    RTSP_CMD_DESCRIBE = 1,
    RTSP_CMD_ANNOUNCE = 2,
    RTSP_CMD_PLAY = 3,
    RTSP_CMD_PAUSE = 4,
    RTSP_CMD_OPTIONS = 5,
    RTSP_CMD_SEEK = 6,
    RTSP_CMD_RESUME = 7,
    RTSP_CMD_STOP = 8
};

// Packet kinds (p3 of the packet queue).
enum { RTSP_PKT_MEDIA = -1, RTSP_PKT_TEXT = -2 };

// Session states.
enum { RTSP_SESSION_CLOSED = 0, RTSP_SESSION_PAUSED = 3, RTSP_SESSION_PLAYING = 4 };

// An extended request written (or queued) and not answered yet. Servers leave
// some unanswered (PUTCAMCFG on success), so the oldest is forgotten when the
// ring is full.
struct RtspPendingExt {
    uint32_t nCSeq;              // 0: free
    char szMethod[RTSP_EXT_METHOD_MAX + 1];
};

// An error found under a lock, raised once the lock is released.
struct RtspErr {
    int nCode = 0;
    std::string strText;
    void Set(int nErrCode, const char *pszText)
    {
        nCode = nErrCode;
        strText = pszText;
    }
};

struct RtspTrack {
    int bFirstPacket;
    std::atomic<int> bEnabled;
    int nTrackId;
    int nPayloadType;
    std::atomic<uint32_t> nSeq;  // low 16 bits are the next sequence number
    uint32_t nBaseTs;
    int64_t nPosMs;
    int nStartOffsetMs;
    // Pull mode (worker): the RTP channel the server sends this track on (its
    // SETUP answer; -1 until known: 2 x index), and the timestamp unwrapped to
    // 64 bits from the base, with the last step (one packet's duration).
    int nChannel;
    uint32_t nLastTs;
    uint64_t nExtTs;
    uint32_t nTsStep;
    int nTimescale;
    std::atomic<uint32_t> nSsrc;
    RtspTrackFormat fmt;
    std::string strSdp;          // push track when not empty
    RtspPacker pfnPacker;
    uintptr_t nPackerUser;

    // Backlog bookkeeping in this track's own RTP clock, so wrapping clocks and
    // tracks whose clocks wrapped at different times never meet in one comparison.
    // Producer side (under mtxQueue):
    uint32_t nQueued;            // media blocks pushed for this track
    int bBuffValid;
    uint32_t nBuffPacketTimeStamp;   // newest timestamp queued
    int bFloorValid;
    uint32_t nFloorTs;           // first timestamp queued after the track ran empty
    uint32_t nFloorIdx;          // its block number (nQueued before the push)
    uint32_t nDropDataPoint;     // newest timestamp queued when dropping began
    // Worker side (atomics read by the producers):
    std::atomic<uint32_t> nSendPacketTimeStamp;  // timestamp of the last block written
    std::atomic<uint32_t> nDone;                 // blocks written or discarded
};

struct RtspClient {
    // Write-lock state.
    std::mutex mtxWrite;
    uint32_t nCSeq;
    char szUrl[RTSP_URL_MAX + 1];
    char szUser[RTSP_CRED_MAX + 1];
    char szPassword[RTSP_CRED_MAX + 1];
    std::string strSession;      // empty until learnt
    std::string strSdp;          // session description
    int bSdpValid;
    // The challenge of the last 401 (armed until a 200 answer or a close); each
    // request gets its own Authorization header from it.
    int nAuthScheme;             // 0 none, 1 Basic, 2 Digest
    int bDigestOnly;             // a Basic challenge is not answered (RtspSetDigestOnly)
    std::string strRealm, strNonce, strOpaque;
    char szDate[64];
    char szReq[RTSP_REQ_SIZE];
    // Answers are matched to requests by CSeq: the outstanding request's, and
    // the extended requests' (which never hold up the queued commands).
    uint32_t nOutstandingCSeq;
    RtspPendingExt aPendingExt[RTSP_EXT_PENDING];
    int nPendingExtNext;

    std::mutex mtxSock;
    std::atomic<int> nSock;      // connection, -1 closed
    std::atomic<int> nSendSock;  // tunnel's sending connection, -1 none

    std::atomic<int> nState;     // RTSP_SESSION_*
    std::atomic<int> nOutstanding;
    std::atomic<int> bPlaying;
    std::atomic<int> bStop;
    int bTcp;
    int bTunnel;
    int nTunnelStep;             // RTSP_TUNNEL_* (write lock)
    int nTunnelVerb;             // the DESCRIBE or ANNOUNCE that opened the tunnel
    std::atomic<int> bSetupDone;
    std::atomic<int> bStarted;
    std::atomic<int> bRunning;
    int bThread;
    pthread_t thread;
    uint32_t nServerIp;          // host byte order
    int nServerPort;
    std::atomic<int> nPlayStartMs;
    std::atomic<int> nRangeEndMs;
    int bFinished;               // "media transfer is finished" raised (worker)
    int bPlayedOnce;             // PLAY answered 200 on this connection (worker)

    // Receive side (worker only).
    char *pRecv;
    int nRecvFill;
    uint32_t nRecvSkip;          // rest of an interleaved frame too large to keep

    uintptr_t nUser;
    RtspEventCallback pfnEvent;
    std::atomic<RtspExtCmdHandler> pfnExtCmd;

    std::mutex mtxQueue;
    EasyQueue *pCmdQueue;
    EasyQueue *pPktQueue;
    int nWakeFd;                 // eventfd, -1 before creation
    std::atomic<int> bWaiting;   // set under mtxQueue by the worker about to block

    char szCookie[24];
    std::atomic<int> nTrackCount;
    RtspTrack tracks[RTSP_MAX_TRACKS];

    int bProxy;
    uint32_t nProxyIp;           // host byte order
    int nProxyPort;

    std::atomic<int> bBroken;
    char szUserAgent[96];

    // Drop rule (under mtxQueue).
    int nHighMs;
    int nLowMs;
    std::atomic<int> bDropping;

    std::atomic<int> nLastActivity;  // seconds since boot
    std::atomic<int> bJpegComplained;
};

// ---- librtsp.cpp ----
// Signals the worker's wake-up descriptor (never blocks).
void RtspWake(RtspClient *pC);
// Under mtxQueue after a successful push: 1 when the worker is blocked or about
// to block and must be woken (with RtspWake, once the lock is released).
inline int RtspTakeWaiter(RtspClient *pC)
{
    return pC->bWaiting.load(std::memory_order_relaxed) && pC->bWaiting.exchange(0);
}
// Pushes one item into the packet queue under mtxQueue and wakes the worker when
// it waits. 1 queued; 0 queue full (the block stays the caller's).
int RtspQueuePacket(RtspClient *pC, uintptr_t p1, uintptr_t p2, uintptr_t p3);
void RtspRaise(RtspClient *pC, int nKind, int nCode, int nTrack, const char *pszText, uint32_t nExtra);
void RtspRaiseError(RtspClient *pC, int nCode, const char *pszText);
void RtspRaiseErr(RtspClient *pC, const RtspErr &err);
// Track by reference (-1..-4, 'v', 'a', 't'); its index or -1.
int RtspTrackIndex(RtspClient *pC, int nTrackRef);
// Hands one received interleaved frame on while playing: a pulled track's RTP
// with its position (the timestamp field rewritten), and "media transfer is
// finished" once the range end is reached; RTCP is only logged. The packet is
// the receive buffer's and may be rewritten.
void RtspHandleMedia(RtspClient *pC, int nChannel, unsigned char *pData, int nLen);
// Pull mode: resets the first-packet bookkeeping of every track (DESCRIBE,
// seek) with the play start position as the start offset.
void RtspResetPositions(RtspClient *pC, int nStartOffsetMs);

// ---- rtsp_conn.cpp ----
// URL check and storage (write lock held). 1 ok; 0 with err set (1 or 12).
int RtspCheckUrl(RtspClient *pC, const char *pszUrl, RtspErr *pErr);
// Opens the connection for the stored URL (write lock held; does nothing when one
// is open). 1 open; 0 with err set, or with err.nCode 0 for a refused CONNECT.
int RtspOpenConnection(RtspClient *pC, RtspErr *pErr);
// Opens a TCP connection to the server (through the CONNECT proxy when one is
// set) with the connection's socket options (write lock held). bReceiving:
// bytes behind the proxy's answer go to the receive buffer. The socket, or -1
// with err set (err.nCode 0 for a refused CONNECT).
int OpenTcpSocket(RtspClient *pC, RtspErr *pErr, int bReceiving);
// Closes the connection and resets the connection state. bOwnerStop: the owner
// asked for it, so losing a playing connection is not a break.
void DoClose(RtspClient *pC, int bOwnerStop);
// DoClose under the write lock.
void RtspClose(RtspClient *pC, int bOwnerStop);
// Writes all of the vector within one deadline. 1 or 0.
int TcpSendV(int nSock, struct iovec *pIov, int nIov, int nTimeoutMs);
int TcpSend(int nSock, const void *pData, int nLen);
// Writes a request (worker). nTrack: the track index for SETUP (-1: first enabled
// of the first two). Raises its own errors. 1 written.
int RtspWriteRequest(RtspClient *pC, int nVerb, int nTrack);
// Writes a request or answer text (write lock held): as it stands on the
// connection, or in tunnel mode Base64-encoded as a whole on the sending
// connection. 1 or 0.
int RtspWriteRaw(RtspClient *pC, struct iovec *pIov, int nIov);
// Writes interleaved media as they stand on the connection (in tunnel mode the
// receiving one) (write lock held). 1 or 0.
int RtspWriteMedia(RtspClient *pC, struct iovec *pIov, int nIov);
// RTSP over HTTP (worker): writes the GET that opens the tunnel in place of
// the DESCRIBE or ANNOUNCE nVerb, which follows once the GET is answered.
// Raises its own error. 1 written.
int RtspTunnelWriteGet(RtspClient *pC, int nVerb);
// RTSP over HTTP (worker): the answer head to the GET. Opens the sending
// connection and writes the waiting request, or raises error 7 or 8 and closes.
void RtspTunnelAnswer(RtspClient *pC, const char *pszHead, int nHeadLen);
// RTSP over HTTP (worker): opens the sending connection again when the server
// closed it. 1 open; 0 the connection was closed (an event raised when one
// applies).
int RtspTunnelReopen(RtspClient *pC);
// Pull mode: the session description of a DESCRIBE answer into the tracks
// (at most 4) and the range end. 1 taken; 0 refused (logged: "bad SDP: ..."),
// with the complete tracks before the fault kept.
int ParseRtspSdp(RtspClient *pC, const char *pSdp, int nLen);
// Interprets one complete text message (worker).
void InterpretResponse(RtspClient *pC, char *pszMsg, int nMsgLen, int nBodyLen);
// Prepares the challenge from a 401 answer; 1 when it can be answered.
int GenerateAuthString(RtspClient *pC, const char *pszAnswer, int nVerb);
// Appends the Authorization line for a request (write lock held).
void RtspAppendAuth(RtspClient *pC, const char *pszMethod, const char *pszUri, std::string *pOut);
// Rebuilds and returns the handle's Date header line.
const char *DateHeader(RtspClient *pC);
// Case-insensitive header lookup in a message head (up to nHeadLen): the value
// (leading blanks skipped) and its length up to the line end. 1 found.
int RtspFindHeader(const char *pszHead, int nHeadLen, const char *pszName, const char **ppValue,
                   int *pnValueLen);
// Frames the receive buffer: length of the first complete unit (0 incomplete,
// -1 malformed: a bad Content-Length); *pnBody gets a message's body length.
int RtspFrameUnit(const char *pBuf, int nLen, int *pnBody, int *pnHeadLen);
// Extended requests awaiting an answer (write lock held): noted with their
// CSeq; taken back by CSeq (1 with the method copied out); all forgotten.
void RtspNoteExt(RtspClient *pC, uint32_t nCSeq, const char *pszMethod);
int RtspTakeExt(RtspClient *pC, uint32_t nCSeq, char *pszMethod, size_t nSize);
void RtspForgetExt(RtspClient *pC);
// The CSeq header of a message head: 1 with the number, 0 when it has none
// (or not a number).
int RtspAnswerCSeq(const char *pszHead, int nHeadLen, uint32_t *pnCSeq);
// Copies a text for a log line, replacing the values of Authorization and UserAuth.
std::string RtspRedact(const char *pszText, int nLen);
// Draws a new x-sessioncookie: 20 Base64 characters of 15 random bytes. 1, or
// 0 when no random bytes could be had (the cookie is left as it was).
int RtspNewCookie(RtspClient *pC);
// The 2xx check of a proxy's CONNECT answer head.
int RtspProxyAnswerOk(const char *pszHead, int nLen);

// ---- rtsp_ext.cpp ----
// Registration record of one REGISTER exchange.
struct RegisterRecord {
    char szHost[64];
    unsigned short nPort;
    char szProxy[64];
    char szToken[17];
    char szGuid[64];
    char *pszName;
    int nNameSize;
    int nNameLen;
};
int CreateConnection(RegisterRecord *pRec);
int GetServerRegisterName(RegisterRecord *pRec);
// Checks a REGISTER answer; 1 complete (result in *pnResult: 1 with the name copied,
// else the status), 0 needs more bytes.
int RegisterParseReply(const char *pBuf, int nLen, RegisterRecord *pRec, int *pnResult);

#endif
