// RTP sending: header writer, RTP/JPEG packer (RFC 2435) and the per-track
// packer path of RtspSend.
#include "rtsp/rtp.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "rtsp/jpegstd.h"
#include "rtsp/rtsp_priv.h"
#include "sys/process.h"

namespace {

constexpr int JPEG_MAX_SIDE = 2040;       // 8 bits of 8-pixel units
constexpr int JPEG_MAX_SCAN = 0xFFFFFF;   // 24-bit fragment offsets
constexpr int JPEG_TABLES_LEN = 128;      // two 8-bit tables

// Result of ParseJpeg. The pointers refer into the caller's frame, nothing is copied, so the frame
// must stay unchanged in memory until its last fragment has been built.
struct JpegInfo {
    const unsigned char *pLumaQt;
    const unsigned char *pChromaQt;
    int nWidth;
    int nHeight;
    int nType;   // RFC 2435: 0 for 4:2:2, 1 for 4:2:0
    const unsigned char *pScan;
    int nScanLen;
};

inline int Be16(const unsigned char *p)
{
    return p[0] << 8 | p[1];
}

inline void PutBe16(unsigned char *p, unsigned n)
{
    p[0] = (unsigned char)(n >> 8);
    p[1] = (unsigned char)n;
}

inline void PutBe32(unsigned char *p, uint32_t n)
{
    p[0] = (unsigned char)(n >> 24);
    p[1] = (unsigned char)(n >> 16);
    p[2] = (unsigned char)(n >> 8);
    p[3] = (unsigned char)n;
}

// Walks the frame's segments up to the scan. 1 with pInfo filled; 0 with the
// reason in *ppszWhy when the frame cannot be sent as RTP/JPEG type 0 or 1.
int ParseJpeg(const unsigned char *p, int n, JpegInfo *pInfo, const char **ppszWhy)
{
    const unsigned char *pTables[4] = {nullptr, nullptr, nullptr, nullptr};
    int bSof = 0;
    int nLumaTq = 0, nChromaTq = 0;
    memset(pInfo, 0, sizeof(*pInfo));
    *ppszWhy = "not a JPEG frame";
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return 0;
    // Each pass handles one segment at nPos. Tables are only remembered here and matched to
    // components after the loop, so DQT may come before or after the frame header, but both must
    // precede the scan, where the walk ends.
    int nPos = 2;
    for (;;) {
        if (nPos + 4 > n) {
            *ppszWhy = "no scan";
            return 0;
        }
        if (p[nPos] != 0xFF) {
            *ppszWhy = "bad segment";
            return 0;
        }
        int m = p[nPos + 1];
        // Step one byte only: in FF FF DB the second FF is the one that starts the marker.
        if (m == 0xFF) {  // fill byte
            nPos++;
            continue;
        }
        // These markers stand alone with no length field, so reading one would take the following
        // bytes for a size.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            nPos += 2;
            continue;
        }
        if (m == 0xD9) {
            *ppszWhy = "no scan";
            return 0;
        }
        // The length counts its own two bytes but not the marker. A DQT with one table has 67:
        // nBody is 65 and nPos moves on by 69.
        int nSegLen = Be16(p + nPos + 2);
        if (nSegLen < 2 || nPos + 2 + nSegLen > n) {
            *ppszWhy = "truncated segment";
            return 0;
        }
        const unsigned char *pSeg = p + nPos + 4;
        int nBody = nSegLen - 2;
        if (m == 0xDB) {  // DQT: one or more tables
            // A table takes 65 bytes, one for precision and id and 64 for values, so a segment
            // with nBody 130 holds two, at k = 0 and 65. A repeated id replaces the earlier table.
            for (int k = 0; k < nBody;) {
                int nPq = pSeg[k] >> 4, nTq = pSeg[k] & 15;
                if (nPq != 0) {
                    *ppszWhy = "16-bit quantization tables";
                    return 0;
                }
                if (nTq > 3 || k + 65 > nBody) {
                    *ppszWhy = "bad quantization table";
                    return 0;
                }
                pTables[nTq] = pSeg + k + 1;
                k += 65;
            }
        } else if (m == 0xC0) {  // baseline frame header
            if (nBody < 6 + 9 || pSeg[0] != 8 || pSeg[5] != 3 || nBody < 6 + 3 * pSeg[5]) {
                *ppszWhy = "not a three-component 8-bit frame";
                return 0;
            }
            pInfo->nHeight = Be16(pSeg + 1);
            pInfo->nWidth = Be16(pSeg + 3);
            // Component entries are three bytes (id, sampling, table) from pSeg[6] on, which puts
            // the sampling bytes at 7, 10 and 13. Luma 0x22 is twice the chroma resolution both
            // ways (4:2:0), 0x21 only horizontally (4:2:2).
            int nY = pSeg[7], nCb = pSeg[10], nCr = pSeg[13];
            if (nCb != 0x11 || nCr != 0x11 || (nY != 0x22 && nY != 0x21)) {
                *ppszWhy = "sampling other than 4:2:0 or 4:2:2";
                return 0;
            }
            pInfo->nType = nY == 0x22 ? 1 : 0;
            nLumaTq = pSeg[8] & 3;
            nChromaTq = pSeg[11] & 3;
            // The payload has room for one luma and one chroma table, so Cb and Cr must share
            // theirs. The checks against 3 catch ids that the masking hid: 4 would otherwise pass
            // as 0.
            if ((pSeg[14] & 3) != nChromaTq || pSeg[8] > 3 || pSeg[11] > 3 || pSeg[14] > 3) {
                *ppszWhy = "chroma components with different tables";
                return 0;
            }
            bSof = 1;
        } else if (m == 0xC4) {  // DHT: one or more tables
            // A table is a class and id byte, 16 counts and then as many symbols as the counts add
            // up to. The standard luma DC table has 12 symbols and so takes 29 bytes. RTP/JPEG
            // sends no Huffman tables and receivers rebuild the standard ones, hence any other
            // table is refused. A frame without DHT passes.
            for (int k = 0; k < nBody;) {
                if (k + 17 > nBody) {
                    *ppszWhy = "bad Huffman table";
                    return 0;
                }
                int nCount = 0;
                for (int b = 1; b <= 16; b++)
                    nCount += pSeg[k + b];
                if (k + 17 + nCount > nBody) {
                    *ppszWhy = "bad Huffman table";
                    return 0;
                }
                if (!JpegStandardHuffman(pSeg[k], pSeg + k + 1, 16 + nCount)) {
                    *ppszWhy = "Huffman tables other than the standard ones";
                    return 0;
                }
                k += 17 + nCount;
            }
        } else if ((m >= 0xC1 && m <= 0xCF) && m != 0xC8 && m != 0xCC) {
            *ppszWhy = "not a baseline frame";
            return 0;
        } else if (m == 0xDD) {  // DRI
            // An interval of 0 means restart markers are off, so such a segment is harmless and is
            // skipped.
            if (nBody >= 2 && Be16(pSeg) != 0) {
                *ppszWhy = "restart markers";
                return 0;
            }
        } else if (m == 0xDA) {  // SOS: the entropy-coded data follow its header
            if (nBody < 7 || pSeg[0] != 3) {
                *ppszWhy = "not one interleaved scan";
                return 0;
            }
            // Luma with tables 0, chroma with tables 1, as receivers assume.
            if (pSeg[2] != 0x00 || pSeg[4] != 0x11 || pSeg[6] != 0x11) {
                *ppszWhy = "Huffman table selection receivers cannot follow";
                return 0;
            }
            // The scan is taken to run to the end of the buffer, so nLen decides where it stops
            // and an end-of-image marker is sent along with it.
            pInfo->pScan = pSeg + nBody;
            pInfo->nScanLen = n - (int)(pInfo->pScan - p);
            break;
        }
        nPos += 2 + nSegLen;
    }
    if (!bSof) {
        *ppszWhy = "no baseline frame header";
        return 0;
    }
    pInfo->pLumaQt = pTables[nLumaTq];
    pInfo->pChromaQt = pTables[nChromaTq];
    if (!pInfo->pLumaQt || !pInfo->pChromaQt) {
        *ppszWhy = "no quantization tables";
        return 0;
    }
    // Width and height travel as one byte each in units of 8 pixels: 1920 becomes 240 and 2040 the
    // largest value, 255. A height of 1082 is no multiple of 8 and is refused.
    if (pInfo->nWidth <= 0 || pInfo->nHeight <= 0 || pInfo->nWidth > JPEG_MAX_SIDE ||
        pInfo->nHeight > JPEG_MAX_SIDE || pInfo->nWidth % 8 || pInfo->nHeight % 8) {
        *ppszWhy = "a size RTP/JPEG cannot carry";
        return 0;
    }
    if (pInfo->nScanLen <= 0 || pInfo->nScanLen > JPEG_MAX_SCAN) {
        *ppszWhy = "empty or oversized scan";
        return 0;
    }
    return 1;
}

// Used when a track has no packer of its own. It copies as much payload as fits behind the 12
// header bytes, which it leaves to SendRtpData, and returns the number of bytes taken.
int DefaultPacker(uintptr_t nUser, const unsigned char *pData, int nLen, unsigned char *pPacket)
{
    (void)nUser;
    int n = nLen + 12 > RTP_MAX_PACKET ? RTP_MAX_PACKET - 12 : nLen;
    memcpy(pPacket + 12, pData, (size_t)n);
    return n;
}

}  // namespace

// Fills the 12 bytes at pHeader and uses up one sequence number of the track per call, so call it
// exactly once for each packet. With asserts compiled out, a bad track id leaves the header
// unwritten.
void SetRtpHeader(RtspClient *pC, unsigned char *pHeader, int nTrackId, uint32_t nTimestamp, int bMarker)
{
    assert(nTrackId >= 0 && nTrackId < 4);
    if (!pC || !pHeader || nTrackId < 0 || nTrackId >= RTSP_MAX_TRACKS)
        return;
    RtspTrack *pT = &pC->tracks[nTrackId];
    // The atomic step gives concurrent callers different numbers. Only the low 16 bits go out, so
    // 65535 is followed by 0.
    uint32_t nSeq = pT->nSeq.fetch_add(1, std::memory_order_relaxed);
    pHeader[0] = 0x80;
    // The marker shares its byte with the payload type: type 26 gives 0x1A, or 0x9A with the
    // marker. Only bit 0 of bMarker counts.
    pHeader[1] = (unsigned char)(((bMarker & 1) << 7) | (pT->nPayloadType & 0x7F));
    PutBe16(pHeader + 2, nSeq & 0xFFFF);
    PutBe32(pHeader + 4, nTimestamp);
    PutBe32(pHeader + 8, pT->nSsrc.load(std::memory_order_relaxed));
}

// Cuts the scan into RTP/JPEG packets, gathers them in pWork and queues them in blocks. Returns
// the bytes queued, prefixes included, or 0. pWork needs RTP_JPEG_BLOCK + 4 + RTP_MAX_PACKET
// bytes, because a block is handed over only once it has grown past RTP_JPEG_BLOCK.
int RtspSendJpegFrame(RtspClient *pC, const unsigned char *pFrame, int nLen, uint32_t nTimestamp, int nTrackId,
                      unsigned char *pWork)
{
    if (!pC || !pFrame || !pWork || nLen <= 0 || nTrackId < 0 || nTrackId >= RTSP_MAX_TRACKS)
        return 0;
    JpegInfo info;
    const char *pszWhy = nullptr;
    if (!ParseJpeg(pFrame, nLen, &info, &pszWhy)) {
        // Once per client: a bad encoder setting would otherwise log every frame.
        if (!pC->bJpegComplained.exchange(1))
            trace_print("RtspSendJpegFrame(): frame refused: %s\r\n", pszWhy);
        return 0;
    }
    int nTotal = 0;
    int nFill = 0;
    int nOffset = 0;
    while (nOffset < info.nScanLen) {
        unsigned char *pPkt = pWork + nFill;
        unsigned char *pRtp = pPkt + 4;
        unsigned char *pJh = pRtp + 12;
        pPkt[0] = '$';
        pPkt[1] = (unsigned char)(2 * nTrackId);
        pJh[0] = 0;
        // Position of this fragment within the scan, in 24 bits; ParseJpeg has capped the scan
        // length to fit.
        pJh[1] = (unsigned char)(nOffset >> 16);
        pJh[2] = (unsigned char)(nOffset >> 8);
        pJh[3] = (unsigned char)nOffset;
        pJh[4] = (unsigned char)info.nType;
        pJh[5] = 255;
        // A Q of 255 announces that the quantization tables come in the stream and may change from
        // frame to frame.
        pJh[6] = (unsigned char)(info.nWidth / 8);
        pJh[7] = (unsigned char)(info.nHeight / 8);
        int nHdr = 8;
        // Only the fragment at offset 0 carries the tables: 4 bytes of table header (precision 0
        // for 8-bit values, length 128), then luma and chroma. nHdr is 140 there and 8 in later
        // packets.
        if (nOffset == 0) {
            pJh[8] = 0;
            pJh[9] = 0;
            PutBe16(pJh + 10, JPEG_TABLES_LEN);
            memcpy(pJh + 12, info.pLumaQt, 64);
            memcpy(pJh + 76, info.pChromaQt, 64);
            nHdr += 4 + JPEG_TABLES_LEN;
        }
        // RTP_MAX_PACKET includes the 12-byte RTP header but not the 4-byte interleaving prefix.
        int nChunk = RTP_MAX_PACKET - 12 - nHdr;
        if (nChunk > info.nScanLen - nOffset)
            nChunk = info.nScanLen - nOffset;
        memcpy(pJh + nHdr, info.pScan + nOffset, (size_t)nChunk);
        nOffset += nChunk;
        int bLast = nOffset == info.nScanLen;
        // The marker is set on the frame's last fragment only, and all fragments share nTimestamp,
        // which is how a receiver finds the frame's end.
        SetRtpHeader(pC, pRtp, nTrackId, nTimestamp, bLast);
        int nRtpLen = 12 + nHdr + nChunk;
        PutBe16(pPkt + 2, (unsigned)nRtpLen);
        nFill += 4 + nRtpLen;
        if (nFill > RTP_JPEG_BLOCK || bLast) {
            // SendRtpMediaData copies the block, so pWork can be refilled at once. When it drops a
            // block the rest of the frame is given up; blocks queued earlier stay queued, and the
            // sequence numbers already taken show up as a gap.
            if (!SendRtpMediaData(pC, nTrackId, pWork, nFill))
                return 0;
            nTotal += nFill;
            nFill = 0;
        }
    }
    return nTotal;
}

// Runs the same check as RtspSendJpegFrame without sending or logging, so a caller can test an
// encoder setting beforehand. The reason is a string literal, empty for a usable frame, and
// ppszWhy may be null.
int RtspJpegFrameUsable(const unsigned char *pFrame, int nLen, const char **ppszWhy)
{
    JpegInfo info;
    const char *pszWhy = "no frame";
    int bOk = pFrame && nLen > 0 && ParseJpeg(pFrame, nLen, &info, &pszWhy);
    if (ppszWhy)
        *ppszWhy = bOk ? "" : pszWhy;
    return bOk;
}

int RtspSend(RtspClient *pC, int nTrackRef, unsigned char *pBlock, int nLen)
{
    if (!pC || !pBlock || nLen <= 0)
        return 0;
    int nTrack = RtspTrackIndex(pC, nTrackRef);
    if (nTrack < 0)
        return 0;
    // The track index serves as the packet kind, which marks the block as raw payload still to go
    // through a packer. Only the address is passed on; no bytes are copied here.
    return RtspQueuePacket(pC, (uintptr_t)pBlock, (uintptr_t)nLen, (uintptr_t)nTrack);
}

void RtspSetPacker(RtspClient *pC, int nTrackId, RtspPacker pfnPacker, uintptr_t nUser)
{
    // Only tracks 0 and 1 accept a packer. Passing null brings DefaultPacker back, since
    // SendRtpData falls back to it.
    if (!pC || nTrackId < 0 || nTrackId > 1)
        return;
    pC->tracks[nTrackId].pfnPacker = pfnPacker;
    pC->tracks[nTrackId].nPackerUser = nUser;
}

int SendRtpData(RtspClient *pC, const unsigned char *pData, int nLen, int nTrackId)
{
    if (!pC || !pData || nTrackId < 0 || nTrackId >= RTSP_MAX_TRACKS)
        return 0;
    RtspTrack *pT = &pC->tracks[nTrackId];
    RtspPacker pfnPacker = pT->pfnPacker ? pT->pfnPacker : DefaultPacker;
    int bOk = 1;
    {
        // Held for the whole payload: szReq serves as the packet buffer, and the lock keeps other
        // writers from getting in between this payload's packets.
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        unsigned char *pPacket = (unsigned char *)pC->szReq;
        while (nLen > 0) {
            int n = pfnPacker(pT->nPackerUser, pData, nLen, pPacket);
            // The packer returns how many input bytes it consumed, which must also be the number
            // it wrote behind the header. Anything outside 1..nLen ends the loop; bOk turns 0 only
            // on a failed write.
            if (n <= 0 || n > nLen || n > RTSP_REQ_SIZE - 12)
                break;
            memset(pPacket, 0, 12);
            pPacket[0] = 0x80;
            // The marker goes on the packet that uses up the remaining payload, where n equals
            // nLen.
            pPacket[1] = (unsigned char)(((n == nLen) << 7) | (pT->nPayloadType & 0x7F));
            struct iovec iov = {pPacket, (size_t)(12 + n)};
            if (!RtspWriteMedia(pC, &iov, 1)) {
                DoClose(pC, 0);
                bOk = 0;
                break;
            }
            pData += n;
            nLen -= n;
        }
    }
    // Raised only after the lock is released: the event callback may send an extended request,
    // which takes the same write lock and would deadlock.
    if (!bOk)
        RtspRaiseError(pC, RTSP_ERR_SEND, "send RTP data error");
    return bOk;
}
