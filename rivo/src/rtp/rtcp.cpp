/*
 * Builds RTCP packets into caller buffers and turns compound packets into log text, keeping no
 * state between calls. Each packet builder checks its arguments and the room first, then has
 * PutHead write the common header and fills the fields at fixed offsets. A receiver report takes
 * two steps in a fixed order: RtcpBuildRR clears the block area, so RtcpBuildReportBlock must run
 * after it, at offsets 8, 32 and so on. For the log, RtcpDumpText walks from header to header by
 * the length fields and sends every line through DumpOut, which does the cutting; RtcpDump only
 * supplies a buffer and prints.
 */
#include "rtp/rtcp.h"

#include "sys/process.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { RTCP_SR = 200, RTCP_RR = 201, RTCP_SDES = 202, RTCP_BYE = 203, RTCP_APP = 204 };

static inline void Put32(uint8_t *p, uint32_t n)
{
    p[0] = (uint8_t)(n >> 24);
    p[1] = (uint8_t)(n >> 16);
    p[2] = (uint8_t)(n >> 8);
    p[3] = (uint8_t)n;
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would overflow
// when shifted by 24.
static inline uint32_t Get32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Version 2, no padding; the length field counts 32-bit words less one.
static inline void PutHead(uint8_t *p, int nCount, int nType, int nBytes)
{
    p[0] = (uint8_t)(0x80 | (nCount & 0x1f));
    p[1] = (uint8_t)nType;
    // nBytes must be a multiple of 4, since the division drops any rest. A sender report of 28
    // bytes stores 6.
    p[2] = (uint8_t)((nBytes / 4 - 1) >> 8);
    p[3] = (uint8_t)(nBytes / 4 - 1);
}

int RtcpBuildSR(uint8_t *pPacket, int nSize, uint32_t nSsrc, uint32_t nPackets, uint32_t nOctets,
                uint32_t nRtpTs, const struct timeval *pNow)
{
    if (!pPacket || !pNow || nSize < RTCP_SR_LENGTH)
        return 0;
    // The remainder keeps the microseconds below one second, so the fraction computed from them
    // fits 32 bits.
    uint64_t nUsec = (uint64_t)pNow->tv_usec % 1000000u;
    PutHead(pPacket, 0, RTCP_SR, RTCP_SR_LENGTH);
    Put32(pPacket + 4, nSsrc);
    // NTP seconds wrap in 2036; the unsigned sum is the era-1 value RFC 5905 expects.
    Put32(pPacket + 8, (uint32_t)pNow->tv_sec + NTP_UNIX_OFFSET);
    // Scales microseconds to units of 1/2^32 s without floating point: the factor 4294.967 is
    // split into 4294 and 1981/2048. Half a second, 500000, gives 2147000000 + 483642 =
    // 2147483642, just under 2^31; 999999 gives 4294962990, still in range.
    Put32(pPacket + 12, (uint32_t)(nUsec * 4294 + ((nUsec * 1981) >> 11)));
    Put32(pPacket + 16, nRtpTs);
    Put32(pPacket + 20, nPackets);
    Put32(pPacket + 24, nOctets);
    return RTCP_SR_LENGTH;
}

int RtcpBuildSDES(uint8_t *pPacket, int nSize, const char *pszCname, uint32_t nSsrc)
{
    if (!pPacket || !pszCname)
        return 0;
    size_t nText = strlen(pszCname);
    if (nText > 255)
        return 0;
    // SSRC, type, length, text and at least one zero octet, padded to 32 bits; a
    // longer chunk leaves stray octets that receivers reject as a length error.
    int nChunk = (int)((nText + 10) / 4) * 4;
    if (nSize < nChunk + 4)
        return 0;
    // The terminator and padding come from this clearing, so it must precede the writes. A 5-byte
    // name makes a chunk of 12 with one zero octet, a 6-byte name one of 16 with four.
    memset(pPacket, 0, (size_t)nChunk + 4);
    PutHead(pPacket, 1, RTCP_SDES, nChunk + 4);
    Put32(pPacket + 4, nSsrc);
    pPacket[8] = 1;  // CNAME
    pPacket[9] = (uint8_t)nText;
    memcpy(pPacket + 10, pszCname, nText);
    return nChunk + 4;
}

int RtcpBuildBYE(uint8_t *pPacket, int nSize, uint32_t nSsrc, const char *pszReason)
{
    if (!pPacket)
        return 0;
    size_t nText = pszReason ? strlen(pszReason) : 0;
    if (nText > 255)
        return 0;
    // SSRC, reason length octet and text, padded to 32 bits (8 without a reason).
    int nBody = (int)((nText + 8) & ~(size_t)3);
    if (nSize < nBody + 4)
        return 0;
    // Clears the padding before the text goes in: a 4-byte reason fills 9 of 12 body bytes.
    // Without a reason the four bytes after the SSRC stay zero, which reads as an empty reason.
    memset(pPacket, 0, (size_t)nBody + 4);
    PutHead(pPacket, 1, RTCP_BYE, nBody + 4);
    Put32(pPacket + 4, nSsrc);
    if (pszReason) {
        pPacket[8] = (uint8_t)nText;
        memcpy(pPacket + 9, pszReason, nText);
    }
    return nBody + 4;
}

int RtcpBuildRR(uint8_t *pPacket, int nSize, uint32_t nSsrc, int nBlocks)
{
    if (!pPacket || nBlocks < 0 || nBlocks > 31)
        return 0;
    int nTotal = RTCP_RR_HEAD_LENGTH + RTCP_REPORT_BLOCK_LENGTH * nBlocks;
    if (nSize < nTotal)
        return 0;
    memset(pPacket, 0, (size_t)nTotal);
    // The length field already covers the blocks, although only the head's 8 bytes are returned.
    // Two blocks give a total of 56 and a stored length of 13, so the caller has to add 48 to what
    // it sends.
    PutHead(pPacket, nBlocks, RTCP_RR, nTotal);
    Put32(pPacket + 4, nSsrc);
    return RTCP_RR_HEAD_LENGTH;
}

int RtcpBuildReportBlock(uint8_t *pBlock, int nSize, uint32_t nSsrc, uint8_t nFractionLost,
                         uint32_t nCumulativeLost, uint32_t nExtHighestSeq, uint32_t nJitter,
                         uint32_t nLsrSec, uint32_t nLsrFrac, unsigned int nArrivalTick)
{
    if (!pBlock || nSize < RTCP_REPORT_BLOCK_LENGTH)
        return 0;
    uint32_t nDlsr = 0;
    if (nArrivalTick) {
        // Ticks wrap: a report "from the future" counts as just arrived.
        int32_t nElapsed = (int32_t)(getTickCount() - nArrivalTick);
        // DLSR counts 1/65536 s, and 65536/1000 reduces to 8192/125. Whole seconds are split off
        // first to keep the product small: 1500 ms gives 65536 + 32768 = 98304.
        if (nElapsed > 0)
            nDlsr = ((uint32_t)(nElapsed / 1000) << 16) + (uint32_t)(nElapsed % 1000) * 8192 / 125;
    }
    Put32(pBlock, nSsrc);
    // The count has 24 bits; higher bits would run into the fraction byte without the mask.
    Put32(pBlock + 4, (uint32_t)nFractionLost << 24 | (nCumulativeLost & 0xffffff));
    Put32(pBlock + 8, nExtHighestSeq);
    Put32(pBlock + 12, nJitter);
    // LSR is the middle 32 bits of the NTP time: the low half of the seconds, then the high half
    // of the fraction.
    Put32(pBlock + 16, (nLsrSec & 0xffff) << 16 | nLsrFrac >> 16);
    Put32(pBlock + 20, nDlsr);
    return RTCP_REPORT_BLOCK_LENGTH;
}

char *NtpTimeText(uint32_t nNtpSec, uint32_t nNtpFrac, char *pszOut, size_t nSize)
{
    if (!pszOut || !nSize)
        return pszOut;
    // Signed 64-bit subtraction, so seconds below the offset become negative times instead of huge
    // ones.
    time_t t = (time_t)((int64_t)nNtpSec - (int64_t)NTP_UNIX_OFFSET);
    struct tm tm;
    if (gmtime_r(&t, &tm))
        snprintf(pszOut, nSize, "%4d-%02d-%02d-%02d:%02d:%02d.%u", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nNtpFrac / 4295 / 1000);
    else
        snprintf(pszOut, nSize, "ntp_sec=%u, ntp_frac=%u", nNtpSec, nNtpFrac);
    return pszOut;
}

namespace {

// Bounded text output: appends while room remains, always NUL-terminated.
struct DumpOut {
    char *psz;
    size_t nSize;
    size_t nLen;

    void Add(const char *pszFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        // One byte is kept for the terminator. Once only that is left, further calls add nothing.
        if (nLen + 1 >= nSize)
            return;
        va_list ap;
        va_start(ap, pszFormat);
        int n = vsnprintf(psz + nLen, nSize - nLen, pszFormat, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. The clamp keeps nLen on the
        // terminator after a cut, so nLen stays below nSize.
        if (n > 0)
            nLen += (size_t)n < nSize - nLen ? (size_t)n : nSize - nLen - 1;
    }
};

void DumpBlocks(DumpOut &out, const uint8_t *p, int nAvail, int nOffset, int nCount)
{
    // The header's count is only a claim; the walk also ends when a whole block no longer fits in
    // nAvail, which is counted from p.
    for (int i = 0; i < nCount && nOffset + RTCP_REPORT_BLOCK_LENGTH <= nAvail; i++) {
        const uint8_t *b = p + nOffset;
        out.Add("RR[%d] ssrc=%u, fraction=%d, lost=%u, last_seq=%u, jitter=%u, lsr=%u, dlsr=%u\r\n", i,
                Get32(b), b[4], Get32(b + 4) & 0xffffff, Get32(b + 8), Get32(b + 12), Get32(b + 16),
                Get32(b + 20));
        nOffset += RTCP_REPORT_BLOCK_LENGTH;
    }
}

const char *TypeName(int nType)
{
    static const char *const kNames[] = {"SR", "RR", "SDES", "BYE", "APP"};
    // nType must lie in 200..204, as the index is not checked here; RtcpDumpText leaves its loop
    // on other types first.
    return kNames[nType - RTCP_SR];
}

}  // namespace

size_t RtcpDumpText(const uint8_t *pBuf, int nLen, int nClockRate, char *pszOut, size_t nSize)
{
    if (!pszOut || !nSize)
        return 0;
    pszOut[0] = '\0';
    DumpOut out = {pszOut, nSize, 0};
    int nPos = 0;
    while (pBuf && nLen - nPos >= 4) {
        const uint8_t *p = pBuf + nPos;
        int nCount = p[0] & 0x1f, nType = p[1];
        int nPacket = ((p[2] << 8 | p[3]) + 1) * 4;
        out.Add("RTCP head: version=%d, padding=%d, count=%d, type=%d, length=%d\r\n", p[0] >> 6,
                (p[0] >> 5) & 1, nCount, nType, nPacket);
        if (nType < RTCP_SR || nType > RTCP_APP) {
            out.Add("Invalid RTCP packet!\r\n");
            break;
        }
        out.Add("RTCP packet type is %s\r\n", TypeName(nType));
        // SECURITY: read only what both the packet's length and the buffer cover.
        int nAvail = nLen - nPos < nPacket ? nLen - nPos : nPacket;
        if (nType == RTCP_SR && nAvail >= RTCP_SR_LENGTH) {
            char szNtp[64];
            NtpTimeText(Get32(p + 8), Get32(p + 12), szNtp, sizeof szNtp);
            uint32_t nTs = Get32(p + 16);
            // Below 1000 the divisor would be 0, so the raw timestamp is shown. At 90000 it is
            // divided by 90, and 3600 shows as 40 ms.
            if (nClockRate >= 1000)
                out.Add("SR ssrc=%u, ntpTime=%s, rtp_ts=%ums, psent=%u, osent=%u\r\n", Get32(p + 4), szNtp,
                        nTs / (uint32_t)(nClockRate / 1000), Get32(p + 20), Get32(p + 24));
            else
                out.Add("SR ssrc=%u, ntpTime=%s, rtp_ts=%u, psent=%u, osent=%u\r\n", Get32(p + 4), szNtp, nTs,
                        Get32(p + 20), Get32(p + 24));
            DumpBlocks(out, p, nAvail, RTCP_SR_LENGTH, nCount);
        } else if (nType == RTCP_RR && nAvail >= RTCP_RR_HEAD_LENGTH) {
            out.Add("RR sender's ssrc=%u:\r\n", Get32(p + 4));
            DumpBlocks(out, p, nAvail, RTCP_RR_HEAD_LENGTH, nCount);
        } else if (nType == RTCP_SDES && nCount > 0 && nAvail >= 10) {
            // Only the first item of the first chunk is shown. Its length byte is at most 255, so
            // szText has room for the text and terminator.
            int nItem = p[9];
            int nText = nAvail - 10 < nItem ? nAvail - 10 : nItem;
            // The text comes from the peer: no control characters into the log.
            char szText[256];
            for (int i = 0; i < nText; i++)
                szText[i] = p[10 + i] >= 0x20 && p[10 + i] < 0x7f ? (char)p[10 + i] : '.';
            szText[nText] = '\0';
            out.Add("SDes ssrc=%u, type=%d, length=%u, data=%s\r\n", Get32(p + 4), p[8], (unsigned)nItem,
                    szText);
        }
        // A packet cut off by the buffer has been logged as far as it reaches, but no next header
        // can be found after it.
        if (nPacket > nLen - nPos)
            break;
        nPos += nPacket;
    }
    out.Add("\r\n");
    return out.nLen;
}

void RtcpDump(const uint8_t *pBuf, int nLen, int nClockRate)
{
    char szText[8192];
    RtcpDumpText(pBuf, nLen, nClockRate, szText, sizeof szText);
    trace_print("%s", szText);
}
