// RTP packetisers for file programs and the key-frame tests of pushed packets.
//
// A file program delivers whole frames; the packers turn one frame into RTP
// packets for one viewer and hand every finished packet to the packer's sink,
// which makes the data block and queues it. Live programs arrive packed
// already; the key-frame tests tell the packet cache and the first-play fill
// where a key frame starts.
//
// Everything here is pure: no socket, no allocation, scheduler thread only.
#ifndef RIVO_RTPHELP_H
#define RIVO_RTPHELP_H

#include <stddef.h>
#include <stdint.h>

// Tracks a packer serves (0..2).
#define RTP_PACK_TRACKS 3
#define RTP_HEADER_SIZE 12
#define RTP_INTERLEAVE_PREFIX 4
// Largest RTP payload chunk of a fragment, and the NAL size from which H.264
// units are fragmented.
#define RTP_FU_CHUNK 1460
#define RTP_H264_FRAGMENT_FROM 1462
// Largest STAP-A payload: many tiny units must not make one oversized packet.
#define RTP_STAP_MAX_PAYLOAD 1480
// Largest RTP packet a JPEG fragment or a data-track block makes.
#define RTP_MAX_PACKET 1460
#define RTP_G711_FRAME 160
// AMR frames per packet: one, as the live stream sends them (ffmpeg's
// decoder, and so ffplay and mpv, plays only the first frame of a packet).
#define RTP_AMR_FRAMES_PER_PACKET 1
// A scratch buffer of this size holds any packet built here, prefix included.
#define RTP_PACK_SCRATCH 2048

// Type words of program tracks (low bits name the codec).
enum {
    TRACK_VIDEO = 0xff,
    TRACK_H264 = 0x01,
    TRACK_JPEG = 0x02,
    TRACK_AUDIO = 0xff00,
    TRACK_AMR_NB = 0x100,
    TRACK_G711 = 0x200,
    TRACK_AMR_WB = 0x400,
    TRACK_TEXT = 0xff0000,
    TRACK_DATA = 0xff000000u
};

// Per-track state of one viewer's packer.
struct RtpPackTrack {
    int nPayloadType;      // 0..127
    uint32_t uSsrc;
    uint16_t uSeq;         // next sequence number; advances and wraps
    uint32_t uClockRate;   // Hz; must be a multiple of 1000 to be served
    uint32_t uType;        // track type word (TRACK_*), picks the AMR table
    int nChannel;          // interleaved RTP channel (normally 2 x index)
    // Audio: where the frames packed so far end. Frames that start before it
    // (stored records that overlap, as a file's first two may) are left out:
    // a track's timestamps never go back. Cleared to start anew (a seek).
    int bHaveEnd;
    uint32_t uEndMs;
};

// Receives one finished packet (interleave prefix included when the packer is
// interleaved), whether it starts a key frame, and the frame time in ms. The
// bytes are valid only during the call. Returns 1 taken, 0 no block could be
// made (the packer stops and reports the packets taken so far).
typedef int (*RtpPackSink)(void *pUser, const unsigned char *pPacket, size_t nLen, int bKey,
                           uint32_t uTimeMs);

struct RtpPacker {
    int bInterleaved;
    RtpPackTrack aTracks[RTP_PACK_TRACKS];
    unsigned char *pScratch;   // at least RTP_PACK_SCRATCH bytes, owned by the caller
    RtpPackSink pfnSink;
    void *pUser;
};

// 12-byte RTP header into pHeader: version 2, marker 0, the track's payload
// type, its sequence number (which then advances), the timestamp converted from
// ms to the track clock, its SSRC. nTrack above 2 is a broken invariant.
// 1 written, 0 for a clock that is not a multiple of 1000 (nothing advances).
int SetRtpHeader(RtpPacker *pPacker, unsigned char *pHeader, int nTrack, uint32_t uTimeMs);

// Packers: each returns the number of packets handed to the sink. Frames that
// break their format's limits give 0 packets (see the .cpp for each rule).
// H.264 frame of units, each preceded by a 16-bit big-endian length counting
// those two bytes: single NAL, STAP-A or FU-A, marker on the last packet.
int Pack2Rtp264Block(RtpPacker *pPacker, const unsigned char *pFrame, size_t nLen, uint32_t uTimeMs,
                     int nTrack);
// Baseline JPEG file (DQT, SOF0, SOS) by RFC 2435, Q 255 with in-band tables:
// type 1 for luma sampled 2x2, 0 for 2x1; other samplings are not sent.
int Pack2RtpJpegBlock(RtpPacker *pPacker, const unsigned char *pFrame, size_t nLen, uint32_t uTimeMs,
                      int nTrack);
// AMR-NB / AMR-WB storage frames (each with its header byte), RFC 4867
// octet-aligned, RTP_AMR_FRAMES_PER_PACKET frames of one type per packet.
int Pack2RtpAmrBlock(RtpPacker *pPacker, const unsigned char *pFrames, size_t nLen, uint32_t uTimeMs,
                     int nTrack);
// G.711: one packet per 160 bytes, 20 ms apart; a length not a multiple of 160
// is not sent.
int Pack2RtpG711Block(RtpPacker *pPacker, const unsigned char *pSamples, size_t nLen,
                      uint32_t uTimeMs, int nTrack);
// Data track: one packet with the marker; above 1460 bytes not sent. 1 / 0.
int Pack2RtpUserBlock(RtpPacker *pPacker, const unsigned char *pData, size_t nLen, uint32_t uTimeMs,
                      int nTrack);

// Key-frame tests on one packet of nLen bytes, plain RTP or with the '$'
// interleave prefix. 1 when it starts a key frame; 0 otherwise and for any
// packet too short to hold what the test looks at.
typedef int (*RtpKeyFrameTest)(const unsigned char *pPacket, size_t nLen);
int IsH264KeyFrameStart(const unsigned char *pPacket, size_t nLen);
int IsJpegFrameStart(const unsigned char *pPacket, size_t nLen);
int IsAnyFrameStart(const unsigned char *pPacket, size_t nLen);
// The test for a video codec (TRACK_H264, TRACK_JPEG, other).
RtpKeyFrameTest KeyFrameTestFor(uint32_t uVideoType);

// The RTP payload of a packet (prefix, CSRCs and extension skipped): its
// offset, or 0 when the packet is shorter than its headers say.
size_t RtpPayloadOffset(const unsigned char *pPacket, size_t nLen);

#endif
