// The push session of one program: its thread (ProgramThreadProc) registers
// for a stream name when the target ends in "/getname", connects an RTSP
// client to the streaming server, starts the program's encoders, announces
// the program's session description, uploads the configuration text once the
// announcement is answered, sets every track up, plays and then pumps the
// encoders' output (pushpump.h) until the connection breaks, the server puts
// the program to sleep, or pusher stops. A broken connection, or a PLAY left
// unanswered for 20 s, rebuilds the client after the encoders were stopped.
//
// State: one session per program slot, living for the life of the process
// (like the program records). The push thread owns the session fields; the
// client's worker writes only the ready flag (PLAY answered); the
// camera-control handler only posts sleep and wake requests
// (PushSessionRequestSleep). Only the client's broken mark (a lost
// connection) or a PLAY left unanswered ends a connection: an error answer
// to an extended request (PUTCAMCFG, RESPOND, RECORDEX) is logged by the
// client and the stream goes on.
//
// Other threads (data-track texts, RESPOND, configuration uploads, recording
// requests) borrow the live client with PushSessionAcquire and give it back
// with PushSessionRelease; the push thread takes the client away (so new
// borrowers get none), waits until every borrower gave it back, and only then
// releases it. No lock is held across a call into the client.
#ifndef PUSHER_PUSHSESSION_H
#define PUSHER_PUSHSESSION_H

#include <stdint.h>

#include "cfgmodel.h"
#include "librtsp.h"

#define PUSH_PLAY_WAIT_MS 20000   // PLAY must be answered within this
#define PUSH_RETRY_MS 3000        // after a failed connect or a broken connection
#define PUSH_REGISTER_RETRY_MS 500
#define PUSH_MAX_CONNECT_FAILS 50 // one more in a row stops pusher (status 0)
#define PUSH_KEEPALIVE_S 20       // OPTIONS while sleeping
#define PUSH_AUDIO_BUFF 4096

// Sleep requests (PushSessionRequestSleep).
#define PUSH_REQ_NONE 0
#define PUSH_REQ_SLEEP 1
#define PUSH_REQ_WAKE 2

// What other modules lend the push sessions. Set once at start-up, before the
// push threads start; a null member means "not there" (no recording, no
// motion detection, no work-signal output; without a handler the session
// takes SLEEP and WAKE itself and leaves every other server request).
typedef struct PushHooks {
    // Server requests on the push connection (camera-control command set).
    RtspExtCmdHandler pfnExtCmd;
    // Local recording: whether the program has open recorders; one sample
    // (data, length, stream time in ms, flags); the recording schedules,
    // checked every 2 s (bReload after a merge changed them); the program's
    // recorders closed when its thread ends. The schedule check takes the
    // program's schedules-changed mark itself.
    int (*pfnIsRecording)(ProgRecord *pProg);
    void (*pfnRecordSample)(ProgRecord *pProg, const unsigned char *pData, int nLen,
                            uint32_t nTimeMs, int nFlags);
    void (*pfnCheckSchedules)(ProgRecord *pProg);
    void (*pfnCloseRecorders)(ProgRecord *pProg);
    // Motion detection: 1 when the program has areas (its channel is enabled
    // on connect); fed once per video frame.
    int (*pfnHasMdAreas)(ProgRecord *pProg);
    void (*pfnEnableMd)(ProgRecord *pProg);
    void (*pfnMdFrame)(ProgRecord *pProg);
    // The work-signal output's streaming flag (program 0 only).
    void (*pfnStreaming)(int bOn);
} PushHooks;

// Copies the hooks (NULL clears them).
void PushSessionSetHooks(const PushHooks *pHooks);
// The configuration file (device path) whose upload text follows each
// announcement; "/opt/app/cfg/radazed.cfg" until set. Call before the push
// threads start.
void PushSessionSetCfgPath(const char *pszPath);

// Thread body; the argument is the program record (ProgRecord *). The main
// thread creates it detached (it does not detach itself) and counts it:
// shutdown waits for the body to return before the platform goes. Returns
// when the run flag drops or the session gives up, after its client is
// released, the program's encoders are stopped and destroyed, its recorders
// closed and the started-program count lowered. The record stays; the
// session is marked ended.
void *ProgramThreadProc(void *pProg);

// The client's event callback (worker thread; user word = the ProgRecord *).
int OnRtspState(uintptr_t nUser, const RtspEvent *pEvent, RtspClient *pClient);

// ---------------------------------------------------------------- other threads

// Borrows the program's live client: the client, or NULL when there is none
// (or, with bNeedReady, when PLAY has not been answered). A client returned
// here stays valid until PushSessionRelease.
RtspClient *PushSessionAcquire(const ProgRecord *pProg, int bNeedReady);
void PushSessionRelease(const ProgRecord *pProg, RtspClient *pClient);

// Main thread, after a merge that changed the picture size of the video
// encoders in uVeMask (bit n: VE_CFG n) and nothing else that needs pusher to
// start again: takes their new sizes from the configuration at pszCfgPath
// into the records and has every program on them rebuild its connection on
// encoders made anew (its viewers see its stream end; other programs go on).
// 1 when programs were asked to; 0 when a size does not read or no program
// uses them (the records are then unchanged).
int PushSessionRestartResized(unsigned int uVeMask, const char *pszCfgPath);

// 1 while the program plays (PLAY answered, connection not found broken).
int PushSessionIsReady(const ProgRecord *pProg);
// A sleep (PUSH_REQ_SLEEP) or wake (PUSH_REQ_WAKE) request of the server. A
// sleep while a request is pending or the program sleeps, and a wake while a
// request is pending or the program is awake, are ignored. 1 taken, 0 ignored.
int PushSessionRequestSleep(const ProgRecord *pProg, int nRequest);
// 1 while the program sleeps.
int PushSessionIsSleeping(const ProgRecord *pProg);
// The push URL in use: the configured one, with the registered name in place
// of "getname" once REGISTER answered. Copied into pszOut (nSize bytes); 1,
// or 0 when it does not fit.
int PushSessionGetUrl(const ProgRecord *pProg, char *pszOut, int nSize);

// Session facts the data track needs (datatrack.h).
int PushSessionDataTrack(const ProgRecord *pProg); // track index, -1 when none
// The later of the last audio and last video stream times, in ms (compared
// as wrapping times).
uint32_t PushSessionStreamTime(const ProgRecord *pProg);
int PushSessionIsDelayed(const ProgRecord *pProg);
// A data-track block was refused: the session backs up as after a media refusal.
void PushSessionSetDelayed(const ProgRecord *pProg);
void PushSessionCountBytes(const ProgRecord *pProg, int nBytes);
// Local recording of other data (data-track texts): the hooks' sample call
// when the program records; nothing otherwise.
void PushSessionRecord(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t nTimeMs,
                       int nFlags);

// ---------------------------------------------------------------- pure parts

// 1 when the URL's last path element is exactly "getname".
int PushUrlWantsName(const char *pszUrl);
// Replaces the last path element of pszUrl ("getname") by pszName in pszOut
// (nSize bytes). 1, or 0 when the name is not [A-Za-z0-9._-]{1,31} or the
// result does not fit.
int PushUrlWithName(const char *pszUrl, const char *pszName, char *pszOut, int nSize);
// The stream name announced: the text after the URL's last '/'.
const char *PushStreamName(const char *pszUrl);

#endif
