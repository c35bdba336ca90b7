// The media pump of a push session: takes the encoder group's output, keeps
// the program's stream clock, packs video and audio (avpack.h) for the RTSP
// client and copies them to the local recorders; skips frames while the
// connection is backed up and adapts frame rate and bitrate of remote pushes
// to it; reads the H.264 parameter sets for the announcement.
//
// Internal to the push session (pushsession.cpp): everything here runs on
// the program's push thread. The session record it works on, with the
// fields other threads share, is pushlink.h.
#ifndef PUSHER_PUSHPUMP_H
#define PUSHER_PUSHPUMP_H

#include <stdint.h>

#include "config/cfgmodel.h"
#include "hi_mpp.h"
#include "link/avpack.h"
#include "link/pushlink.h"

#define PUMP_WAIT_MS 100          // one get waits at most this for encoder output
#define PUMP_EARLY_FRAMES 30      // the early-jump guard covers this many frames
#define PUMP_EARLY_JUMP_MS 2000
#define PUMP_AUDIO_FRAMES 10      // frames of one audio gathering
#define PUMP_AUDIO_FLUSH 1460     // a gathering leaves once it holds more bytes
#define PUSH_AUDIO_BUFF 4096      // the gathering buffer, with an audio encoder
#define PUMP_G711_HEADER 4        // platform header of a G.711 frame
#define PUMP_SCHEDULE_CHECK_S 2
#define PUMP_H264_PARAM_WAIT_MS 5000 // the parameter sets must come within this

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
