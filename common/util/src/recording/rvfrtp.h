// RTP input of the RVF writer: the SDP tells the codecs and clocks of the
// recorded program; RTP packets of any announcing peer are turned into samples
// (H.264 access units, whole JPEG images rebuilt from RFC 2435 payloads, AMR-NB
// and AMR-WB storage frames, G.711 codes, "ALARM:" texts) that go through
// RVFWriterWriteSample, so gathering, rotation and limits apply unchanged.
//
// Packets are outside input: a packet or frame that does not make sense is
// dropped (the result stays 1); -1 is left to what ends a recording (no file,
// no memory, I/O errors), 0 to its limits.
#ifndef MORU_RVFRTP_H
#define MORU_RVFRTP_H

#include <stddef.h>
#include <stdint.h>

#include "recording/rvfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// Largest RTP packet taken (an interleaved frame's length field).
#define RVF_RTP_MAX_PACKET 65535

// Codecs of one SDP: names normalised ("H264", "JPEG", "AMR-NB", "AMR-WB",
// "PCMU", "PCMA"; others as given, at most 15 characters), clock rates (0 when
// unknown) and payload types (-1 when the medium is absent).
typedef struct RvfSdpInfo {
    int nMedia;                 // media with a usable description
    char szVideoCodec[16];
    char szAudioCodec[16];
    uint32_t uVideoClock, uAudioClock, uDataClock;
    int nVideoPt, nAudioPt, nDataPt;
} RvfSdpInfo;

// Reads at most four media blocks: each takes the a=rtpmap of its own payload
// type inside its block; static types 0, 8 and 26 without one are PCMU, PCMA
// and JPEG. The first medium of a kind counts. Returns nMedia.
int RvfExamineSdp(const char *pszSdp, RvfSdpInfo *pInfo);
// RvfExamineSdp into the writer's codec names; the number of media.
int ParseRvfSdp(RVFWriter *pW, const char *pszSdp);

// Every record of a recording lands on one time line, whatever origin each
// track's RTP timestamps start at (RFC 3550 senders pick them at random).

// One RTP packet (no interleaved prefix) of channel 'v' (video), 'a' (audio) or
// 'u' / 't' (data track: only texts beginning "ALARM:" are kept), placed at
// uTimeStamp: the caller's media time in ms, on one line for every channel
// (the streaming server's program clock). Result as RVFWriterWriteSample; -1
// for a null writer.
int RVFWriterWriteRtpSample(RVFWriter *pW, const unsigned char *pRtp, size_t nLen, char cChannel,
                            uint32_t uTimeStamp);
// The same for a caller that only knows when the packet arrived (uArrivalMs,
// any monotonic ms): the packet is placed by its own RTP time, mapped to the
// sender's wall clock by the channel's latest sender report
// (RVFWriterWriteRtcp); before the channel's first report relative to its
// first packet at that packet's arrival. A channel whose clock the SDP does
// not give is placed at its arrival.
int RVFWriterWriteRtpArrival(RVFWriter *pW, const unsigned char *pRtp, size_t nLen, char cChannel,
                             uint32_t uArrivalMs);
// A (compound) RTCP packet of the channel's sender: its sender reports are
// taken (those of another SSRC than the channel's packets are not). 1; -1 for
// a null writer.
int RVFWriterWriteRtcp(RVFWriter *pW, const unsigned char *pRtcp, size_t nLen, char cChannel, uint32_t uArrivalMs);

#ifdef __cplusplus
}
#endif

#endif
