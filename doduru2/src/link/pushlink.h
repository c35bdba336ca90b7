// The push sessions' shared side: one session record per program slot,
// living for the life of the process (like the program records), the hooks
// other modules lend the sessions, and what threads other than a program's
// push thread do with its session. It sits below the encoders: the push
// thread (pushsession.h) and its media pump (pushpump.h) are above them and
// use this, and so do the data track, the RESPOND and NOTIFY texts, the
// recorders, motion detection, the alarms and the configuration changes.
//
// State: the push thread owns the session fields; the client's worker writes
// only the ready flag (PLAY answered); the camera-control handler only posts
// sleep and wake requests (PushSessionRequestSleep); the main thread's merge
// only asks for a restart on a new picture size (PushSessionRestartResized).
//
// Other threads (data-track texts, RESPOND, configuration uploads, recording
// requests) borrow the live client with PushSessionAcquire and give it back
// with PushSessionRelease; the push thread takes the client away (so new
// borrowers get none), waits until every borrower gave it back, and only then
// releases it. No lock is held across a call into the client.
#ifndef PUSHER_PUSHLINK_H
#define PUSHER_PUSHLINK_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "config/cfgmodel.h"
#include "hi_mpp.h"
#include "link/avpack.h"
#include "rtsp/librtsp.h"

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

// Record flags of the local recording copy.
#define PUMP_REC_H264_KEY 0x7640
#define PUMP_REC_H264 0x7600
#define PUMP_REC_AUDIO 0x6100
#define PUMP_REC_DATA 0x7500

#define PUMP_LOG_EVERY_S 10 // repeated pump complaints, at most one per this

// A complaint of the pump, printed at most once per PUMP_LOG_EVERY_S with the
// number of repeats in between.
struct PumpLogLimit {
    int nLast = -PUMP_LOG_EVERY_S;
    unsigned int nSuppressed = 0;
    // 1 when the line may be printed now (then *pnSuppressed has the repeats).
    bool Allow(unsigned int *pnSuppressed);
};

// One program's session. The fields down to "Push thread only" are shared
// (atomics, or under their lock); the rest belongs to the push thread and its
// pump.
struct PushSession {
    ProgRecord *pProg = nullptr;

    // The live client and its borrowers (other threads).
    std::mutex mtxClient;
    std::condition_variable cvClient;
    RtspClient *pClient = nullptr;
    int nBorrowers = 0;

    std::atomic<int> bReady{0};
    std::atomic<int> nSleepOrWake{0}; // PUSH_REQ_*, posted by the command handler
    std::atomic<int> bSleeping{0};
    std::atomic<int> bDelayed{0};
    // The encoder's picture size changed: the connection is rebuilt on
    // encoders made anew (PushSessionRestartResized).
    std::atomic<int> bRestart{0};
    std::atomic<int> nDataTrack{-1};
    std::atomic<uint32_t> nLastVideoMs{0};
    std::atomic<uint32_t> nLastAudioMs{0};
    std::atomic<uint64_t> nBytesSent{0};
    std::mutex mtxData;               // one data-track text at a time

    std::mutex mtxUrl;
    char szUrl[CFG_URL_SIZE] = "";    // push URL in use

    // Push thread only.
    int nVideoTrack = -1;
    int nAudioTrack = -1;
    int nConnectedSince = 0;
    int nLastKeepAlive = 0;
    int nLastScheduleCheck = 0;
    int nConnectFails = 0;
    unsigned char *pPacketBuf = nullptr; // AVPACK_BUF_SIZE
    unsigned char *pFrameBuf = nullptr;
    uint32_t nFrameBufSize = 0;
    uint32_t nMaxFrameBytes = 0;
    unsigned char *pAudioBuff = nullptr; // PUSH_AUDIO_BUFF, with an audio encoder
    int nAudioLen = 0;
    int nAudioFrames = 0;
    uint32_t nAudioTime = 0;
    bool bBeginSet = false;
    uint64_t nBeginTs = 0;
    uint32_t nFramesSent = 0;
    AvPacker packer{};
    AvAdaptState adapt{};
    bool bStepRefused = false;  // a media block was refused in this pump step
    bool bStepCleared = false;  // the back-up ended in this pump step
    // H.264: nothing is sent until a key frame comes (after a connect, a
    // wake-up or a back-up); the key frame is asked for again after every
    // GOP of frames without one.
    bool bAwaitKey = false;
    uint32_t nAwaitFrames = 0;  // frames skipped since the key frame was asked for
    uint32_t nKeyWaitFrames = 50; // frames to wait before asking again (one GOP)
    uint32_t nJpegRefused = 0;  // frames the JPEG packer cannot describe, skipped
    AvNal aNals[VENC_MAX_PACKS_PER_FRAME];
    uint32_t nBigNalsLogged = 0;
    uint32_t nBadAudioLogged = 0;
    PumpLogLimit logGet, logFull, logBadJpeg, logSkipNal, logAudioJump, logBigNal, logBadAmr, logAwaitKey;
};

// ---------------------------------------------------------------- the table

// The session of a program (by its slot), or null outside the table.
PushSession *PushSessionOf(const ProgRecord *pProg);
// The hooks in force (never null; members may be).
const PushHooks *PushHooksGet(void);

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
