// RTCP packets (RFC 3550, version 2, no padding bit) that the server sends to
// viewers, and a readable log of received or sent compound packets. Builders write
// network byte order into the caller's buffer of nSize bytes and return the
// packet's length, or 0 (nothing written) when it does not fit or an argument is
// out of range.
#ifndef RIVO_RTCP_H
#define RIVO_RTCP_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTCP_SR_LENGTH 28
#define RTCP_RR_HEAD_LENGTH 8
#define RTCP_REPORT_BLOCK_LENGTH 24
// Longest SDES or BYE built here (255-byte text).
#define RTCP_MAX_TEXT_PACKET 268
// Seconds from 1900 (NTP) to 1970 (Unix).
#define NTP_UNIX_OFFSET 2208988800u

// Sender report without report blocks for the time of day pNow. Returns 28.
int RtcpBuildSR(uint8_t *pPacket, int nSize, uint32_t nSsrc, uint32_t nPackets, uint32_t nOctets,
                uint32_t nRtpTs, const struct timeval *pNow);
// One SDES chunk with the CNAME item (text of at most 255 bytes), ended by 1 to 4
// zero octets. Returns 4 + ((length + 10) / 4) * 4.
int RtcpBuildSDES(uint8_t *pPacket, int nSize, const char *pszCname, uint32_t nSsrc);
// Goodbye for one SSRC, with an optional reason of at most 255 bytes (null: none).
// Returns 4 + (reason length + 8) rounded down to 4 (12 without a reason).
int RtcpBuildBYE(uint8_t *pPacket, int nSize, uint32_t nSsrc, const char *pszReason);
// Receiver report head for nBlocks (0..31) report blocks; the block area
// (24 * nBlocks bytes after the head) is zeroed, so nSize must hold it too.
// Returns 8; the caller writes the blocks with RtcpBuildReportBlock.
int RtcpBuildRR(uint8_t *pPacket, int nSize, uint32_t nSsrc, int nBlocks);
// One 24-byte report block. nLsrSec/nLsrFrac: NTP time of the last SR received;
// nArrivalTick: getTickCount() at its arrival, or 0 for none (DLSR 0). Returns 24.
int RtcpBuildReportBlock(uint8_t *pBlock, int nSize, uint32_t nSsrc, uint8_t nFractionLost,
                         uint32_t nCumulativeLost, uint32_t nExtHighestSeq, uint32_t nJitter,
                         uint32_t nLsrSec, uint32_t nLsrFrac, unsigned int nArrivalTick);

// UTC text of an NTP time, "%4d-%02d-%02d-%02d:%02d:%02d.%u" (milliseconds last),
// or "ntp_sec=%u, ntp_frac=%u" when the time cannot be converted. Returns pszOut.
char *NtpTimeText(uint32_t nNtpSec, uint32_t nNtpFrac, char *pszOut, size_t nSize);

// Logs a compound RTCP packet in readable form. nClockRate: RTP clock of the track
// (SR timestamps shown in ms), or 0. Every length is checked against the buffer
// before anything is read; a malformed packet ends the walk.
void RtcpDump(const uint8_t *pBuf, int nLen, int nClockRate);
// As RtcpDump, into pszOut (NUL-terminated, cut at nSize - 1). Returns the length.
size_t RtcpDumpText(const uint8_t *pBuf, int nLen, int nClockRate, char *pszOut, size_t nSize);

#ifdef __cplusplus
}
#endif

#endif
