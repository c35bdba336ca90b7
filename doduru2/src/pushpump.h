// The media pump of a push session: takes the encoder group's output, keeps
// the program's stream clock, packs video and audio (avpack.h) for the RTSP
// client and copies them to the local recorders; skips frames while the
// connection is backed up and adapts frame rate and bitrate of remote pushes
// to it; reads the H.264 parameter sets for the announcement.
//
// Internal to the push session (pushsession.cpp): everything here runs on
// the program's push thread, except where a field says otherwise.
#ifndef PUSHER_PUSHPUMP_H
#define PUSHER_PUSHPUMP_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "avpack.h"
#include "cfgmodel.h"
#include "hi_mpp.h"
#include "librtsp.h"
#include "pushsession.h"

#define PUMP_WAIT_MS 100          // one get waits at most this for encoder output
#define PUMP_EARLY_FRAMES 30      // the early-jump guard covers this many frames
#define PUMP_EARLY_JUMP_MS 2000
#define PUMP_AUDIO_FRAMES 10      // frames of one audio gathering
#define PUMP_AUDIO_FLUSH 1460     // a gathering leaves once it holds more bytes
#define PUMP_G711_HEADER 4        // platform header of a G.711 frame
#define PUMP_SCHEDULE_CHECK_S 2
#define PUMP_H264_PARAM_WAIT_MS 5000 // the parameter sets must come within this
#define PUMP_LOG_EVERY_S 10       // repeated pump complaints, at most one per this

// Record flags of the local recording copy.
#define PUMP_REC_H264_KEY 0x7640
#define PUMP_REC_H264 0x7600
#define PUMP_REC_AUDIO 0x6100
#define PUMP_REC_DATA 0x7500

// A complaint of the pump, printed at most once per PUMP_LOG_EVERY_S with the
// number of repeats in between.
struct PumpLogLimit {
    int nLast = -PUMP_LOG_EVERY_S;
    unsigned int nSuppressed = 0;
    // 1 when the line may be printed now (then *pnSuppressed has the repeats).
    bool Allow(unsigned int *pnSuppressed);
};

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
    uint32_t nJpegRefused = 0;  // frames the JPEG packer cannot describe, skipped
    AvNal aNals[VENC_MAX_PACKS_PER_FRAME];
    uint32_t nBigNalsLogged = 0;
    uint32_t nBadAudioLogged = 0;
    PumpLogLimit logGet, logFull, logBadJpeg, logSkipNal, logAudioJump, logBigNal, logBadAmr, logAwaitKey;
};

// The session of a program (by its slot), or null outside the table.
PushSession *PushSessionOf(const ProgRecord *pProg);
// The hooks in force (never null; members may be).
const PushHooks *PushHooksGet(void);

// One pump step: waits at most PUMP_WAIT_MS for the encoder group's next
// output and sends it.
void CheckPush(ProgRecord *pProg);
// Takes the encoder group's output, if any comes within nWaitMs, and lets it
// go unsent: for the time the encoders run but nothing may be sent yet.
void PumpDiscard(ProgRecord *pProg, int nWaitMs);

// Video packers: 1 sent, 0 skipped or refused.
int H264PushProc(ProgRecord *pProg, uint32_t nTimeMs, const VENC_STREAM_S *pFrame);
int JpegPushProc(ProgRecord *pProg, uint32_t nTimeMs, const VENC_STREAM_S *pFrame);
// Audio packers over gathered data: 1 sent, 0 skipped or refused.
int AmrPushProc(ProgRecord *pProg, uint32_t nTimeMs, const unsigned char *pData, int nLen);
int G711PushProc(ProgRecord *pProg, uint32_t nTimeMs, const unsigned char *pData, int nLen);

// Makes sure the frame buffer holds nBytes: 1 grown, 0 large enough, -1 when
// memory ran out (the old buffer stays).
int ReallocVideoFrameBuffer(ProgRecord *pProg, uint32_t nBytes);

// After the delayed flag changed to bDelayed in a pump step of a remote push:
// one adaptation step, applied to the encoder when it changed something.
void AdaptProgBitrate(ProgRecord *pProg, int bDelayed);

// Reads encoder outputs (not sent) until the parameter sets are complete, at
// most PUMP_H264_PARAM_WAIT_MS; the picture parameter set's time becomes the
// begin time. 1, or 0 on a platform failure or time-out.
int GetH264Param(ProgRecord *pProg, AvH264Params *pParams);

// Forgets the stream clock and the gathering (a new session or a wake-up).
void PumpResetClock(PushSession *pS);

// From now on an H.264 program sends nothing (video, audio) until a frame
// that starts with a sequence parameter set: asks the encoder for one now and
// again after every GOP of frames without one. Called when a connection
// starts, after a wake-up and when a back-up ends. Nothing for JPEG, whose
// every frame stands alone.
void PumpAwaitKeyFrame(ProgRecord *pProg, PushSession *pS);

#endif
