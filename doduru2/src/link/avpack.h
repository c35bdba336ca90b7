// RTP packing of a program's media for the push connection, as pure
// functions: H.264 (single NAL unit, STAP-A aggregation, FU-A fragments),
// AMR-NB in octet-aligned mode, G.711 and data-track texts, plus the pushed
// session description and the small rules of the pump (frame buffer size,
// parameter-set text, bitrate adaptation).
//
// Packets are written interleaved ('$', channel 2 x track index, 16-bit
// big-endian length, RTP header, payload) into the caller's packet buffer and
// handed over in blocks of one track: a block leaves whenever the buffer holds
// more than AVPACK_BLOCK_BYTES, and at the end of every call. The RTP header
// comes from the packer's header callback (SetRtpHeader's form, so the RTSP
// client keeps each track's sequence numbering); the blocks go to its block
// callback (SendRtpMediaData's form). Nothing here allocates, logs or keeps
// state between calls other than the AvPacker counters.
//
// Results of the packers: the bytes handed over (> 0), 0 when there was
// nothing to send, AVPACK_REFUSED when the block callback refused a block (the
// rest of that call is lost; what was handed before stays sent),
// AVPACK_INVALID for unusable arguments (nothing sent).
#ifndef PUSHER_AVPACK_H
#define PUSHER_AVPACK_H

#include <stdint.h>

#define AVPACK_BUF_SIZE 18432   // a program's packet buffer
#define AVPACK_BLOCK_BYTES 16384 // a block is handed over once it holds more
// Every RTP packet (header included) fits one UDP datagram of a viewer on a
// 1500-byte Ethernet MTU: 1500 - 20 (IPv4) - 8 (UDP). The server forwards
// the packets as they are.
#define AVPACK_MAX_RTP 1472
#define AVPACK_MAX_PAYLOAD (AVPACK_MAX_RTP - 12) // single NAL unit or STAP-A payload
#define AVPACK_FU_PAYLOAD (AVPACK_MAX_PAYLOAD - 2) // unit bytes in one FU-A fragment
#define AVPACK_BIG_NAL 65520    // larger NAL units are still sent, but counted
#define AVPACK_MAX_PACKET (4 + AVPACK_MAX_RTP) // largest interleaved packet, prefix included
#define AVPACK_AUDIO_FRAME_MS 20
#define AVPACK_AUDIO_FRAME_TICKS 160 // 20 ms at 8000 Hz
#define AVPACK_G711_FRAME 160   // mu-law bytes of one frame
#define AVPACK_AMR_MAX_FRAMES 16 // frames in one AMR packet
#define AVPACK_AMR_MAX_SPEECH 31 // speech bytes of the largest AMR-NB frame
#define AVPACK_DATA_MAX AVPACK_MAX_PAYLOAD // data-track text with its terminating zero

#define AVPACK_REFUSED (-1)
#define AVPACK_INVALID (-2)

// Payload types and clocks of the pushed tracks.
#define AVPACK_PT_H264 96
#define AVPACK_PT_JPEG 26
#define AVPACK_PT_PCMU 0
#define AVPACK_PT_AMR 97
#define AVPACK_PT_DATA 98
#define AVPACK_CLOCK_H264 1000
#define AVPACK_CLOCK_JPEG 90000
#define AVPACK_CLOCK_AUDIO 8000
#define AVPACK_CLOCK_DATA 1000

#ifdef __cplusplus
extern "C" {
#endif

// Writes the 12-byte RTP header of track nTrack at pHeader (any alignment).
typedef void (*AvRtpHeaderFn)(void *pUser, unsigned char *pHeader, int nTrack,
                              uint32_t nTimestamp, int bMarker);
// Takes a block of interleaved packets of track nTrack (the callee copies what
// it keeps): 1 taken, 0 refused.
typedef int (*AvBlockFn)(void *pUser, int nTrack, const unsigned char *pBlock, int nLen);

typedef struct AvPacker {
    AvRtpHeaderFn pfnHeader;
    AvBlockFn pfnBlock;
    void *pUser;          // given to both callbacks
    unsigned char *pBuf;  // the caller's packet buffer
    int nBufSize;         // at least AVPACK_MAX_PACKET; AVPACK_BUF_SIZE is usual
    // Counters the packers raise, for the caller's (rate-limited) log lines.
    uint32_t nBigNals;    // NAL units over AVPACK_BIG_NAL bytes sent
    uint32_t nBadAudio;   // audio gatherings cut short by invalid AMR data
    int nBadType;         // the last invalid AMR frame: its type, size and the
    int nBadSize;         // bytes of the call before it
    int nBadAt;
} AvPacker;

typedef struct RtspClient RtspClient;

// Sets pPacker up to pack for a live RTSP client: headers from SetRtpHeader,
// blocks to SendRtpMediaData, packets in pBuf (nBufSize bytes, owned by the
// caller, kept as long as the packer is used). Counters start at 0.
void AvPackerForClient(AvPacker *pPacker, RtspClient *pClient, unsigned char *pBuf, int nBufSize);

// One NAL unit without its start code.
typedef struct AvNal {
    const unsigned char *pData;
    uint32_t nLen;
} AvNal;

// ---------------------------------------------------------------- packers

// One H.264 access unit of nNals units (empty units are skipped), all packets
// with timestamp nTimestamp. Units are grouped while the group's packet
// payload stays within AVPACK_MAX_PAYLOAD: a group of one unit is a
// single-NAL packet (the unit), of several one STAP-A packet (1 byte, then a
// 2-byte size and the unit for each); a unit above the limit goes alone as
// FU-A fragments of AVPACK_FU_PAYLOAD unit bytes. The packet that carries the
// last unit (its last fragment) has the marker bit.
int AvPackH264(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const AvNal *pNals,
               int nNals);

// AMR-NB storage-format frames (each led by its frame header byte), back to
// back, as RFC 4867 octet-aligned packets of one frame each: CMR 0xF0, the
// frame's table-of-contents entry, its speech bytes; marker set. The first
// packet has timestamp nTimestamp (8000 Hz), each further one 160 ticks
// later. Invalid data ends the call (nBadAudio is raised) after
// handing over the packets made before it.
int AvPackAmr(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const unsigned char *pData,
              int nLen);

// Mu-law samples cut into AVPACK_G711_FRAME-byte packets (a shorter rest is
// dropped), marker set, timestamps nTimestamp, + 160, + 320, ...
int AvPackG711(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const unsigned char *pData,
               int nLen);

// One data-track packet holding nLen bytes of pText (the caller counts the
// terminating zero it wants sent), marker set. AVPACK_INVALID above
// AVPACK_DATA_MAX bytes.
int AvPackData(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const char *pText, int nLen);

// ---------------------------------------------------------------- helpers

// Splits an Annex B byte stream (3- or 4-byte start codes) into NAL units
// without start codes or trailing zero bytes; at most nMax units are stored.
// The number of units found (which may exceed nMax). Bytes before the first
// start code are ignored.
int AvSplitAnnexB(const unsigned char *pData, uint32_t nLen, AvNal *pNals, int nMax);


// AMR-NB frames parsed out of storage-format data (ParseAmrFrames).
typedef struct AmrFrames {
    int nFrames;      // frames taken, 0 on invalid data
    int nUsed;        // input bytes they took
    int nSpeech;      // bytes in aSpeech
    int nFrameSize;   // size of the first frame with its header byte
    int nBadType;     // on invalid data: its frame type, size and the bytes before it
    int nBadSize;
    int nBadAt;
    unsigned char aToc[AVPACK_AMR_MAX_FRAMES];
    unsigned char aSpeech[AVPACK_AMR_MAX_FRAMES * AVPACK_AMR_MAX_SPEECH];
} AmrFrames;

// Takes up to AVPACK_AMR_MAX_FRAMES frames from pData (nKind 0: narrowband;
// other kinds take nothing). A frame type above 8, or a frame running past the
// data, makes the whole call take nothing. The number of frames.
int ParseAmrFrames(int nKind, const unsigned char *pData, int nLen, AmrFrames *pOut);

// Frame buffer size for a program's video: JPEG N x 3 / 4, H.264 N x 3 / 8 up
// to 480,000 pixels, N x 3 / 16 up to 921,600 and N / 8 above (N = width x
// height), rounded to the nearest multiple of 4,096. 0 for bad sizes.
uint32_t AvMaxFrameBytes(int nPayloadType, int nWidth, int nHeight);

// The H.264 parameter sets for the SDP, built from the NAL units of an
// encoder's first output: a sequence parameter set starts the text over
// (Base64 of the unit) and gives the profile bytes; a picture parameter set
// after it adds "," and its Base64.
typedef struct AvH264Params {
    unsigned char abProfile[3]; // profile, constraint flags, level
    int bHaveSps;
    int bHavePps;
    int nLen;                   // characters in szText
    char szText[512];           // "<SPS>,<PPS>"
} AvH264Params;

void AvH264ParamsReset(AvH264Params *pParams);
// Feeds one unit (without start code). 1 when it was a picture parameter set
// that completed the text, 0 otherwise (also for units too large for the text).
int AvH264ParamsAdd(AvH264Params *pParams, const unsigned char *pNal, uint32_t nLen);

// Frame-rate and bitrate reductions of a remote push while its connection
// backs up.
typedef struct AvAdaptState {
    int nFpsCut;      // frames per second taken off the configured value
    int nBitrateCut;  // kbit/s taken off
    int nLastChange;  // seconds clock of the last change
} AvAdaptState;

#define AVPACK_ADAPT_RECOVER_S 180 // a recovery step needs this long since the last change

// One adaptation step after the delayed flag changed to bDelayed, with the
// configured nFps and nBitrate and the seconds clock nNow. Backed up: one
// frame per second less while that stays below nFps (and above 0), a
// sixteenth of the bitrate less while the cut stays below nBitrate - 32.
// Recovered: after AVPACK_ADAPT_RECOVER_S since the last change, one step
// back each. 1 when a cut changed (nLastChange is then nNow), else 0.
int AvAdaptStep(AvAdaptState *pState, int bDelayed, int nFps, int nBitrate, int nNow);

// ---------------------------------------------------------------- pushed SDP

// What the pushed session description tells of a program.
typedef struct ProgramSdpInfo {
    int nProgIndex;              // PROG_CHN number, 0..3
    const char *pszGroupName;
    const char *pszNickName;
    int bVoiceOut;               // a talk-back output exists
    int nVideoPt;                // AVPACK_PT_H264 or AVPACK_PT_JPEG; other: no video track
    int nWidth, nHeight;         // encoder picture
    int nBitrate;                // kbit/s
    int nFps;
    unsigned char abProfile[3];  // H.264 only
    const char *pszParamSets;    // H.264 only: Base64 SPS "," Base64 PPS
    int nAudioPt;                // AVPACK_PT_PCMU, AVPACK_PT_AMR, or -1: no audio track
    int bDataTrack;
} ProgramSdpInfo;

// Adds one track: media text (ends in CR LF), payload type, RTP clock. 1 added,
// 0 refused (then the track does not count).
typedef int (*ProgramSdpAddFn)(void *pUser, const char *pszMedia, int nPayloadType, int nClock);

// Track indexes of what was added, -1 for a missing track.
typedef struct ProgramSdpTracks {
    int nCount;
    int nVideo;
    int nAudio;
    int nData;
} ProgramSdpTracks;

#define PROGRAM_SDP_DEVVER "doduru2"
#define PROGRAM_SDP_SESSION_MAX 512  // session-level text
#define PROGRAM_SDP_MEDIA_MAX 1024   // one track's media text

// Writes the session-level text into pszSession (nSize bytes) and offers the
// media blocks, video, audio, data, to pfnAdd; trackID runs 1, 2, 3 over the
// tracks it accepted. 1 done (pTracks filled), 0 when a text holds CR, LF or
// (parameter sets) anything but Base64 and ',', or does not fit.
int ProgramSdp(const ProgramSdpInfo *pInfo, char *pszSession, int nSize, ProgramSdpAddFn pfnAdd,
               void *pUser, ProgramSdpTracks *pTracks);

#ifdef __cplusplus
}
#endif

#endif
