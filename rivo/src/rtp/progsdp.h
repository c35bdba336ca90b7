// Session descriptions of programs: the SDP a pusher announces (or a file's),
// read into track descriptions, and the small text helpers around program
// names and SDP attributes. Pure functions over texts; no state.
#ifndef RIVO_PROGSDP_H
#define RIVO_PROGSDP_H

#include "rtp/rtphelp.h"

#include <stddef.h>
#include <stdint.h>

#define PROGRAM_MAX_TRACKS 4
// Longest pushed SDP accepted (ANNOUNCE refuses this size or more).
#define PROGRAM_SDP_MAX 4000
#define PROGRAM_ENCODING_MAX 15
// Longest program name kept (the leading '/' included).
#define PROGRAM_NAME_MAX 127

struct ProgramTrack {
    uint32_t uType;         // TRACK_* type word; video/audio become the codec's word
    uint32_t uDurationMs;   // file programs
    char szEncoding[PROGRAM_ENCODING_MAX + 1]; // "H264", "JPEG", "AMR-NB", "AMR-WB", or as given
    int nPayloadType;
    uint32_t uClockRate;    // Hz, never 0: the clock of the described (pushed or stored) packets
    // The clock viewers get: H.264 is served at 90000 Hz whatever it was
    // pushed with (RFC 6184 allows no other), so is the data track (players
    // take an unknown clock for 90 kHz); otherwise uClockRate.
    uint32_t uViewClockRate;
    // Where the clock digits of the track's rtpmap stand in the SDP (offset
    // and length; 0 length: none), so the viewers' copy can say uViewClockRate.
    uint32_t nRtpmapClockAt;
    uint32_t nRtpmapClockLen;
    int nTrackId;           // the N of "a=control:...=N"
    int nRtpChannel;        // interleaved channels: 2i and 2i+1 until a pusher's SETUP
    int nRtcpChannel;
    int nWidth;             // video
    int nHeight;
    int nChannels;          // audio, default 2
    uint32_t uSampleRate;   // audio: the clock rate
    int nKindConst;         // 16 audio, 10000 video
};

struct ProgramSdpInfo {
    int nTracks;
    int nVideoTrack;        // index, -1 none
    int nAudioTrack;
    int nDataTrack;
    uint32_t uDurationMs;   // file programs: 0 when unknown
    ProgramTrack aTracks[PROGRAM_MAX_TRACKS];
};

// Reads the media blocks of an SDP of nLen bytes (need not be NUL-terminated).
// Media "video", "audio", "text", and "data" or "application" (the data
// track). Every attribute is looked for only inside its own media block. A block of an
// unknown media is skipped; a block without a usable rtpmap (a static payload
// type 0, 8 or 26 needs none), with a clock of 0, a bad channel count or a bad
// framesize fails the whole parse. bLive 0 (a file program) also refuses clocks
// that are not a multiple of 1000 Hz and takes the duration from "a=range:"
// when uDurationMs is 0. Returns 1 when at least one track was found (pInfo
// filled), 0 otherwise.
int SdpParseTracks(const char *pszSdp, size_t nLen, int bLive, uint32_t uDurationMs,
                   ProgramSdpInfo *pInfo);

// H.264's RTP clock (RFC 6184).
#define SDP_H264_CLOCK 90000
// The data track's clock for viewers (see SdpParseTracks).
#define SDP_DATA_CLOCK 90000

// The SDP that viewers get: the served part of pszSdp (SdpServedLength) with
// every rtpmap clock of pInfo's tracks replaced by its uViewClockRate, a
// "t=0 0" line where the session part has none, "m=data" named
// "m=application", and the lines of each part in RFC 4566's order ("b="
// before "a=") (what RFC 4566 parsers take). The copy (NUL-terminated)
// goes into pszOut of nSize bytes; its length, or 0 when it does not fit.
size_t SdpBuildViewerSdp(const char *pszSdp, const ProgramSdpInfo *pInfo, char *pszOut, size_t nSize);

// The text after "a=<pszAttr>:" of the session part, up to the end of its line,
// cut to nSize - 1 bytes. 1 found, 0 not (pszOut "").
int SdpGetSessionAttr(const char *pszSdp, const char *pszAttr, char *pszOut, size_t nSize);
// Bytes of the SDP that viewers may see: everything before "a=ProgramAuth".
size_t SdpServedLength(const char *pszSdp);

// The part of a URI from the first '/' after "://" (the '/' kept); the whole
// URI when it has no "://"; "" when the host has no path.
const char *GetProgramName(const char *pszUri);
// A program name a pusher may announce: '/' then 1..PROGRAM_NAME_MAX - 1
// characters of [A-Za-z0-9._-/], no "..", no "//", no "." element. 1 / 0.
int IsValidProgramName(const char *pszName);
// 1 when the name ends in ".rvf" (any case) and is longer than 5 characters.
int IsFileProgramName(const char *pszName);

#endif
