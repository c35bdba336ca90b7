// RTP sending over an RTSP client: the header writer that keeps each track's
// sequence numbering, the RTP/JPEG packer (RFC 2435) and the per-track packer path.
#ifndef MORU_RTP_H
#define MORU_RTP_H

#include <stdint.h>

#include "rtsp/librtsp.h"

#ifdef __cplusplus
extern "C" {
#endif

// Largest RTP packet the packers write (header included).
#define RTP_MAX_PACKET 1460
// Media bytes gathered before the JPEG packer queues a block.
#define RTP_JPEG_BLOCK 16384
// Size of the work buffer RtspSendJpegFrame needs: one block plus one packet.
#define RTP_JPEG_WORKBUF (RTP_JPEG_BLOCK + 4 + RTP_MAX_PACKET)

// (user word, payload, payload length, packet buffer) -> payload bytes placed at
// pPacket + 12 (after the RTP header), at most RTP_MAX_PACKET - 12; 0 ends packing.
typedef int (*RtspPacker)(uintptr_t nUser, const unsigned char *pData, int nLen,
                          unsigned char *pPacket);

// Writes a 12-byte RTP header at pHeader (any alignment): version 2, marker bit 0 of
// bMarker, the track's payload type, next sequence number (then advanced, wrapping
// at 16 bits), nTimestamp, the track's SSRC. Track index 0..3; others do nothing.
void SetRtpHeader(RtspClient *pClient, unsigned char *pHeader, int nTrackId,
                  uint32_t nTimestamp, int bMarker);

// Packs a baseline JPEG frame (8-bit tables, 4:2:0 or 4:2:2 with three components,
// width and height multiples of 8 up to 2040, no restart interval) as RTP/JPEG
// (type 1 or 0, Q 255, tables in the first packet) into interleaved packets of track
// nTrackId, gathering about 16 KB per block in pWork (RTP_JPEG_WORKBUF bytes), and
// queues the blocks with SendRtpMediaData. Returns the bytes queued; 0 when the frame
// is refused (it cannot be described) or a block was refused (the rest is not sent).
int RtspSendJpegFrame(RtspClient *pClient, const unsigned char *pFrame, int nLen,
                      uint32_t nTimestamp, int nTrackId, unsigned char *pWork);

// 1 when RtspSendJpegFrame can describe the frame (the same checks); 0 with
// the reason in *ppszWhy (may be null). Lets a caller tell a frame that can
// never be sent from a block the connection refused.
int RtspJpegFrameUsable(const unsigned char *pFrame, int nLen, const char **ppszWhy);

// Queues a heap payload (malloc) for the track's packer (track reference as in
// RtspEnableTrack). 1: the queue owns it; 0 unknown track or full queue (the
// block stays the caller's).
int RtspSend(RtspClient *pClient, int nTrackRef, unsigned char *pBlock, int nLen);
// Sets the packer of track 0 or 1 (null restores the default); others are ignored.
void RtspSetPacker(RtspClient *pClient, int nTrackId, RtspPacker pfnPacker, uintptr_t nUser);
// Worker step for a queued payload: packs it with the track's packer and writes bare
// RTP packets. 1, or 0 after a failed write (error 5 "send RTP data error", closed).
int SendRtpData(RtspClient *pClient, const unsigned char *pData, int nLen, int nTrackId);

#ifdef __cplusplus
}
#endif

#endif
