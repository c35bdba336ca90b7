/*
 * Converts the header, key-frame index, record heads and SDP text of a recording between host form
 * and file bytes. Packers write field by field through small helpers that return the advanced
 * pointer, so neither host byte order nor structure padding reaches the file, and each unpacker
 * has to mirror its packer. The SDP functions depend on one another: the block size leaves spare
 * bytes behind the text, and inserting the range line uses them up. Nothing is kept between calls,
 * and the caller owns and sizes the buffers.
 */
#include "recording/rvformat.h"

#include <stdio.h>
#include <string.h>

namespace {

inline unsigned char *Put16(unsigned char *p, unsigned n)
{
    p[0] = (unsigned char)(n >> 8);
    p[1] = (unsigned char)n;
    return p + 2;
}

inline unsigned char *Put32(unsigned char *p, uint32_t n)
{
    p[0] = (unsigned char)(n >> 24);
    p[1] = (unsigned char)(n >> 16);
    p[2] = (unsigned char)(n >> 8);
    p[3] = (unsigned char)n;
    return p + 4;
}

inline uint16_t Get16(const unsigned char *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

inline uint32_t Get32(const unsigned char *p)
{
    // Each shifted byte is widened to uint32_t first; as a promoted int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline unsigned char *PutBytes(unsigned char *p, const void *pSrc, size_t n)
{
    memcpy(p, pSrc, n);
    return p + n;
}

// "a=range:" or "a=Range:" at p.
bool IsRangeLine(const char *p)
{
    return strncmp(p, "a=range:", 8) == 0 || strncmp(p, "a=Range:", 8) == 0;
}

} // namespace

void RVFHeaderInit(RVFileHeader *pH)
{
    memset(pH, 0, sizeof *pH);
    // Four bytes only, because the terminating NUL of the literal has no place in the field.
    memcpy(pH->szMagic, RVF_MAGIC, 4);
    pH->nHeaderSize = RVF_HEADER_SIZE;
    pH->nVersion = RVF_VERSION;
    pH->nIdxSize = RVF_INDEX_SIZE;
    pH->nIdxInterval = 1;
}

void RVFHeaderPack(const RVFileHeader *pH, unsigned char *pOut)
{
    // The order of these calls is the file layout, so a field added or resized here shifts the
    // fixed offsets in RVFHeaderUnpack. The event type, for example, lands at 4 + 6 * 2 + 4 + 16 =
    // 36.
    unsigned char *p = pOut;
    p = PutBytes(p, pH->szMagic, 4);
    p = Put16(p, pH->nHeaderSize);
    p = Put16(p, pH->nVersion);
    p = Put16(p, pH->nIdxSize);
    p = Put16(p, pH->nSdpSize);
    p = Put16(p, pH->nAppDataSize);
    p = Put16(p, pH->nReserved1);
    p = Put32(p, pH->uReserved2);
    p = PutBytes(p, pH->szStartTime, 16);
    p = Put16(p, pH->nEventType);
    p = Put16(p, pH->nReserved3);
    p = Put32(p, pH->uDuration);
    p = Put32(p, pH->uVideoCount);
    p = Put32(p, pH->uReservedCount);
    p = Put32(p, pH->uTextCount);
    p = Put32(p, pH->uUserCount);
    p = PutBytes(p, pH->szDeviceId, 32);
    p = PutBytes(p, pH->abReserved4, 36);
    p = Put32(p, pH->uKeyFrames);
    p = Put16(p, pH->nIdxInterval);
    p = Put16(p, pH->nFileSeq);
    PutBytes(p, pH->abReserved5, 32);
}

int RVFHeaderUnpack(const unsigned char *p, size_t n, RVFileHeader *pH)
{
    memset(pH, 0, sizeof *pH);
    if (!p || n < RVF_HEADER_SIZE)
        return 0;
    memcpy(pH->szMagic, p, 4);
    pH->nHeaderSize = Get16(p + 4);
    pH->nVersion = Get16(p + 6);
    pH->nIdxSize = Get16(p + 8);
    pH->nSdpSize = Get16(p + 10);
    pH->nAppDataSize = Get16(p + 12);
    pH->nReserved1 = Get16(p + 14);
    pH->uReserved2 = Get32(p + 16);
    memcpy(pH->szStartTime, p + 20, 16);
    pH->nEventType = Get16(p + 36);
    pH->nReserved3 = Get16(p + 38);
    pH->uDuration = Get32(p + 40);
    pH->uVideoCount = Get32(p + 44);
    pH->uReservedCount = Get32(p + 48);
    pH->uTextCount = Get32(p + 52);
    pH->uUserCount = Get32(p + 56);
    memcpy(pH->szDeviceId, p + 60, 32);
    memcpy(pH->abReserved4, p + 92, 36);
    pH->uKeyFrames = Get32(p + 128);
    pH->nIdxInterval = Get16(p + 132);
    pH->nFileSeq = Get16(p + 134);
    memcpy(pH->abReserved5, p + 136, 32);
    // Only the magic decides the result; the sizes and the version are passed on as the file has
    // them, for the caller to judge.
    return memcmp(pH->szMagic, RVF_MAGIC, 4) == 0;
}

void RVFIndexPack(const RVFIndexEntry *pIdx, int nCount, int nSlots, unsigned char *pOut)
{
    unsigned char *p = pOut;
    for (int i = 0; i < nSlots; i++) {
        if (i < nCount) {
            p = Put32(p, pIdx[i].uOffset);
            p = Put32(p, pIdx[i].uTime);
        } else {
            memset(p, 0, 8);
            p += 8;
        }
    }
}

void RVFIndexUnpack(const unsigned char *p, int nSlots, RVFIndexEntry *pIdx)
{
    for (int i = 0; i < nSlots; i++, p += 8) {
        pIdx[i].uOffset = Get32(p);
        pIdx[i].uTime = Get32(p + 4);
    }
}

int RVFIndexThin(RVFIndexEntry *pIdx, int nCount, uint16_t *pnInterval)
{
    // Works in place because nKept never runs ahead of i. With 200 entries, numbers 0, 2, ... 198
    // move to slots 0 to 99, the rest are cleared and an interval of 1 becomes 2.
    int nKept = 0;
    for (int i = 0; i < nCount; i += 2)
        pIdx[nKept++] = pIdx[i];
    for (int i = nKept; i < nCount; i++)
        pIdx[i].uOffset = pIdx[i].uTime = 0;
    // The interval is 16 bits; at its top it stays (entries then grow sparser
    // only by thinning, which never happens again in a file that large).
    if (*pnInterval < 0x8000)
        *pnInterval = (uint16_t)(*pnInterval * 2);
    return nKept;
}

void RVFSampleHeaderPack(uint32_t nLength, char cChannel, unsigned char bFlags, uint32_t uTime,
                         unsigned char *pOut)
{
    Put16(pOut, nLength & 0xFFFF);
    pOut[2] = (unsigned char)cChannel;
    // The top four length bits share this byte with the flags: a key record of 70000 bytes
    // (0x11170) stores 0x1170 in the first two bytes and 0x41 here.
    pOut[3] = (unsigned char)((bFlags & 0xF0) | ((nLength >> 16) & 0x0F));
    Put32(pOut + 4, uTime);
}

void RVFSampleHeaderUnpack(const unsigned char *p, RVFSampleHeader *pS)
{
    pS->nLength = (uint32_t)Get16(p) | ((uint32_t)(p[3] & 0x0F) << 16);
    pS->cChannel = (char)p[2];
    pS->bFlags = (unsigned char)(p[3] & 0xF0);
    pS->uTime = Get32(p + 4);
}

size_t RVFSdpBlockSize(size_t nTextLen, int bRangeRemoved)
{
    // Leaves 33 to 40 bytes behind the text, or 17 to 24 when a range line was removed: 100 bytes
    // give 104 + 32 = 136, or 120.
    size_t n = (nTextLen / 8 + 1) * 8 + (bRangeRemoved ? 16 : 32);
    return n > 0xFFF8 ? 0 : n;
}

size_t RVFSdpStripRange(const char *pszSdp, char *pOut, size_t nOutSize, int *pbRemoved)
{
    size_t nOut = 0;
    int bRemoved = 0;
    if (!pOut || nOutSize == 0) {
        if (pbRemoved)
            *pbRemoved = 0;
        return 0;
    }
    const char *p = pszSdp ? pszSdp : "";
    while (*p) {
        const char *pEnd = strchr(p, '\n');
        size_t nLine = pEnd ? (size_t)(pEnd - p) + 1 : strlen(p);
        if (IsRangeLine(p)) {
            bRemoved = 1;
        } else {
            size_t nCopy = nLine;
            // nOut never passes nOutSize - 1, so the subtraction cannot wrap and the NUL keeps its
            // place. Once the buffer is full the loop still runs on, so a later range line is
            // still reported.
            if (nOut + nCopy >= nOutSize)
                nCopy = nOutSize - 1 - nOut;
            memcpy(pOut + nOut, p, nCopy);
            nOut += nCopy;
        }
        p += nLine;
    }
    pOut[nOut] = '\0';
    if (pbRemoved)
        *pbRemoved = bRemoved;
    return nOut;
}

int RVFRangeLine(uint32_t uDurationMs, char *pszOut, size_t nSize)
{
    int n = snprintf(pszOut, nSize, "a=range:npt=0-%u.%03u\r\n", uDurationMs / 1000, uDurationMs % 1000);
    return n < 0 || (size_t)n >= nSize ? 0 : n;
}

int RVFSdpInsertRange(char *pBlock, size_t nBlock, uint32_t uDurationMs)
{
    if (!pBlock || nBlock == 0)
        return 0;
    char szLine[48];
    size_t nLine = (size_t)RVFRangeLine(uDurationMs, szLine, sizeof szLine);
    size_t nText = strnlen(pBlock, nBlock);
    if (nLine == 0 || nText + nLine + 1 > nBlock)
        return 0;
    size_t nAt = 0;
    for (;;) {
        // nAt is at a line start on each pass, so an "m=" in the middle of a line is not taken for
        // a media line.
        if (nAt + 1 < nText && pBlock[nAt] == 'm' && pBlock[nAt + 1] == '=')
            break;
        const char *pNl = (const char *)memchr(pBlock + nAt, '\n', nText - nAt);
        if (!pNl)
            return 0;
        nAt = (size_t)(pNl - pBlock) + 1;
    }
    // The tail moves up before the line is copied into the gap, and memmove is needed because the
    // two ranges overlap. The old NUL may be overwritten, so a new one follows; the room check
    // above counted it.
    memmove(pBlock + nAt + nLine, pBlock + nAt, nText - nAt);
    memcpy(pBlock + nAt, szLine, nLine);
    pBlock[nText + nLine] = '\0';
    return 1;
}
