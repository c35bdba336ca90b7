// The media platform under pusher: platform set-up and teardown, each
// program's channels (video input, H.264 or MJPEG encoder, audio input and
// AMR or G.711 encoder, the audio/video encoder group that hands their output
// out together, a JPEG snapshot encoder, the talk-back output), their start,
// stop and re-tuning, the stream access of the push threads and snapshots.
//
// Numbers: a video encoder (stream or snapshot) uses one number as both its
// encoder group and its channel; a new one takes the lowest free number, so
// numbers are handed out 0, 1, 2, ... in creation order and a freed number is
// used again. Audio encoders have numbers of their own, handed out alike.
// Video and audio inputs are counted per device and per channel: a channel
// that several programs use stays on until the last of them lets it go, a
// device until its last channel is off.
//
// A program's channels are created together by InitProgramEncoders and go
// together by DestroyProgramEncoders; a creation that fails half way takes
// back what it made, so nothing is left on the platform and no number or
// count changes. Device and channel numbers out of range are refused (-1)
// before any platform call.
//
// Threads: start-up creates the channels on the main thread; afterwards each
// program's push thread starts, stops, reads and destroys its own program's
// channels, while other threads may re-tune them, ask for key frames, take
// snapshots or turn a group grey. One lock guards the bookkeeping; no call
// here waits with it held. Platform failures are logged with their code as
// "0x%x"; results are as each function says.
#ifndef PUSHER_ENCODERS_H
#define PUSHER_ENCODERS_H

#include <stdio.h>

#include "config/cfgmodel.h"
#include "hi_mpp.h"

// Video buffer pools of doInitMpp.
#define AVENC_VB_MAX_POOLS 128
#define AVENC_VB_SMALL_PICTURE 442368 // below it pool 0 has blocks of 884,736 bytes
#define AVENC_VB_POOL0_SMALL 884736
#define AVENC_VB_POOL1_BLOCK 152064   // 352 x 288 x 3 / 2
#define AVENC_VB_POOL2_BLOCK 41472    // 176 x 144 x 3 / 2
#define AVENC_SYS_ALIGN 64

#define AVENC_NALU_MIN_PICTURE 307200 // H.264 pictures this large get the NAL size limit
#define AVENC_NALU_SIZE 64512
#define AVENC_MJPEG_MIN_BITRATE 1024
#define AVENC_AENC_FRAMES 30          // audio encoder buffer, frames
#define AVENC_SNAP_WAIT_MS 2000       // a snapshot picture must come within this
#define AVENC_SOC_REG_QOND 0x9006004CUL // SoC register of the CMOS-QOND input
#define AVENC_SOC_BIT_QOND 0x20000000U

// Group kinds of the audio/video encoder group (AVENC_KIND_E).
#define AVENC_GROUP_AV 0
#define AVENC_GROUP_AUDIO 1
#define AVENC_GROUP_VIDEO 2

// What the platform holds for one program (index = program slot). -1 for
// every channel the program does not have.
typedef struct ProgEnc {
    int nAvGroup;   // audio/video encoder group
    int nGroupKind; // AVENC_GROUP_*, valid while nAvGroup >= 0
    int nVeChn;     // video encoder channel = its encoder group
    int nAeChn;     // audio encoder channel
    int nSnapChn;   // snapshot encoder channel = its encoder group
    int bViOn;      // the program holds its video input channel
    int bAiOn;      // the program holds its audio input channel
    int bAoOn;      // the talk-back output and its decoder were created
} ProgEnc;

// ---------------------------------------------------------------- platform

// Brings the platform up: prints its version as "***%s***\r\n", sets the video
// buffer pools for the largest input picture (nMaxWidth x nMaxHeight) and the
// product type g_nProductType, starts the system, then sets up the board's
// front end (decoder or sensor and audio codec; a failing chip is logged and
// the platform stays up). 0, or the code of the failed platform step, after
// which the platform is shut down again.
int doInitMpp(int nAudioInType, int nAudioInVol, int nMaxWidth, int nMaxHeight);

// Closes the front-end chips of the product type and shuts the platform down
// (system, then video buffers); every channel is gone afterwards and the
// bookkeeping starts again from nothing. Callable when nothing was set up.
void UninitMpp(void);

// Pool 0's block size for a largest input picture of nPixels on a board of
// nProductType (0 leaves the pool unused).
unsigned int AvencPool0Block(int nProductType, unsigned long long nPixels);

// ---------------------------------------------------------------- programs

// Creates the program's channels (nothing for a program that is not enabled
// or has no push URL): video input and encoder (required), audio input and
// encoder (AiEnable; a failure only removes the audio), the audio/video
// encoder group (required), the snapshot encoder (EnableJpegSnap) and the
// talk-back output (AoEnable). 1 when the encoder group exists; 0 otherwise,
// with everything this call made taken back.
int InitProgramEncoders(ProgRecord *pProg);

// Tears down every channel of the program, also its encoder groups, and
// releases its inputs. Nothing for a program without channels.
void DestroyProgramEncoders(ProgRecord *pProg);

// Starts (StartProgramEnc) or stops (StopProgramEnc) the program's encoder
// group with its kind. 1 when the platform accepted, 0 otherwise (also for a
// program without group). Starting a started group succeeds; the first H.264
// picture after a start is an IDR.
int StartProgramEnc(ProgRecord *pProg);
int StopProgramEnc(ProgRecord *pProg);

// A copy of the program's channel numbers; 1, or 0 (all -1) for a program
// outside the table.
int GetProgEnc(const ProgRecord *pProg, ProgEnc *pOut);
// The program's audio/video encoder group, or -1.
int ProgEncGroup(const ProgRecord *pProg);

// ---------------------------------------------------------------- re-tuning

// Re-applies the program's VE_CFG (frame rate, bitrate, rate control, GOP,
// delay, picture level) to its running encoder. 0 or -1.
int SetProgVEncAttributes(ProgRecord *pProg);
// Sets the encoder's target frame rate and bitrate (kbit/s) and the configured
// GOP, as the push session adapts to its connection. 0 or -1.
int AdjustProgBitrate(ProgRecord *pProg, int nFps, int nBitrate);
// Turns the pictures of a video encoder group grey (bGray) or back to colour.
// 0 or -1.
int SetVppGray(int nVeGroup, int bGray);
// Asks the program's video encoder for a key frame (SPS and PPS first) as its
// next picture. 1 asked, 0 without video encoder or when the platform refused.
int RequestProgIdr(ProgRecord *pProg);

// ---------------------------------------------------------------- stream access

// Takes the program group's next output (every ready picture and audio
// frame), waiting at most nWaitMs (0: not at all) for one. HI_SUCCESS, then
// the output must go back with ReleaseProgStream before the next get;
// HI_ERR_AVENC_BUF_EMPTY when nothing came in time; another code on failure
// (HI_ERR_AVENC_UNEXIST without group). Only the program's push thread reads.
int GetProgStream(ProgRecord *pProg, AVENC_STREAM_S *pStream, int nWaitMs);
int ReleaseProgStream(ProgRecord *pProg, const AVENC_STREAM_S *pStream);

// ---------------------------------------------------------------- the steps

// Video input of the program: enables its device (first user) and channel
// (first user), applies the image controls and creates the cover regions.
// 0 or -1.
int EnableViChn(ProgRecord *pProg);
// Lets the program's video input go: the channel goes off with its last user
// (cover regions first), the device with its last channel. 0 or -1.
int DisableViChn(ProgRecord *pProg);
// Cover regions of the program's video input: creates and shows each
// configured region that has no handle yet / hides and destroys each one.
// 0, or -1 when a region could not be made or removed.
int CreateCoverRegions(ProgRecord *pProg);
int DestroyCoverRegions(ProgRecord *pProg);

// Video input, encoder group and channel of the program, bound and
// registered. 0, or -1 with everything made here taken back.
int StartVenc(ProgRecord *pProg);

// Audio input of the program (device and channel as for video). 0, or the
// platform code (-1 for numbers out of range).
int EnableAiChn(ProgRecord *pProg);
int DisableAiChn(ProgRecord *pProg);
// Audio input and AMR (12.2 kbit/s) or G.711 mu-law encoder of the program.
// 0, or the platform code with everything made here taken back.
int StartAenc(ProgRecord *pProg);

// Snapshot encoder on group and channel nGroup / nChn (the next video encoder
// number, which this call takes), fed by video input nViDev / nViChn, for
// pictures of nWidth x nHeight. 0, or -1 with everything made taken back.
int CreateSnapChn(int nGroup, int nChn, int nViDev, int nViChn, int nWidth, int nHeight);
// Unregisters, unbinds and destroys the snapshot channel and its group and
// frees its number. 0, or -1 when a step failed.
int DestroySnapChn(int nGroup, int nChn);
// Takes one JPEG picture (FF D8 ... FF D9) of the snapshot channel and writes
// it to pFile (open for writing; the caller closes it). 0 or -1.
int StartSnap(int nSnapChn, FILE *pFile);
// The picture-taking part of StartSnap, with the channel receiving: 0, or
// the platform code (-1 for a time-out or a failed write).
int SaveSnapPic(int nSnapChn, FILE *pFile);
// Writes FF D8, every pack of the picture (both pieces) and FF D9. 0, or -1
// when a write failed.
int WriteJpegPacks(FILE *pFile, const VENC_STREAM_S *pStream);

#endif
