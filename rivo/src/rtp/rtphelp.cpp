// RTP packetisers for file programs and key-frame tests.
#include "rtp/rtphelp.h"

#include "base/invariant.h"
#include "base/rivolog.h"

#include <stdio.h>
#include <string.h>

namespace {

void Put16(unsigned char *p, unsigned int v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

void Put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

unsigned int Get16(const unsigned char *p)
{
    return ((unsigned int)p[0] << 8) | p[1];
}

// One packet being built in the scratch buffer: [prefix][RTP header][payload].
struct PacketBuild {
    RtpPacker *pPacker;
    int nTrack;
    unsigned char *pStart;   // prefix or RTP header
    unsigned char *pRtp;     // RTP header
    unsigned char *pPayload;
};

// Starts a packet; 0 when the track's clock cannot be served.
int BeginPacket(RtpPacker *pPacker, int nTrack, uint32_t uTimeMs, PacketBuild *pBuild)
{
    pBuild->pPacker = pPacker;
    pBuild->nTrack = nTrack;
    // All packets are built in the same scratch buffer, one at a time. The next packet overwrites
    // these bytes, so a sink that needs them later has to copy them.
    pBuild->pStart = pPacker->pScratch;
    pBuild->pRtp = pPacker->pScratch + (pPacker->bInterleaved ? RTP_INTERLEAVE_PREFIX : 0);
    pBuild->pPayload = pBuild->pRtp + RTP_HEADER_SIZE;
    return SetRtpHeader(pPacker, pBuild->pRtp, nTrack, uTimeMs);
}

// Frames and hands over a packet of nPayload bytes. 1 taken, 0 not.
int EmitPacket(PacketBuild *pBuild, size_t nPayload, int bMarker, int bKey, uint32_t uTimeMs)
{
    RtpPacker *pPacker = pBuild->pPacker;
    size_t nRtp = RTP_HEADER_SIZE + nPayload;
    // SetRtpHeader leaves the marker bit clear, so it is only ever added here.
    if (bMarker)
        pBuild->pRtp[1] |= 0x80;
    if (pPacker->bInterleaved) {
        pBuild->pStart[0] = '$';
        pBuild->pStart[1] = (unsigned char)pPacker->aTracks[pBuild->nTrack].nChannel;
        // The prefix length counts the RTP header and payload but not the prefix's own bytes.
        Put16(pBuild->pStart + 2, (unsigned int)nRtp);
    }
    size_t nTotal = nRtp + (size_t)(pBuild->pRtp - pBuild->pStart);
    // A negative bKey means the caller leaves the decision to the packet's contents. The test gets
    // the packet with its prefix, which RtpPayloadOffset steps over.
    if (bKey < 0)
        bKey = IsH264KeyFrameStart(pBuild->pStart, nTotal);
    return pPacker->pfnSink(pPacker->pUser, pBuild->pStart, nTotal, bKey, uTimeMs);
}

int TrackUsable(const RtpPacker *pPacker, int nTrack)
{
    RIVO_CHECK(nTrack >= 0 && nTrack <= 2, "nTrackId <= 2");
    uint32_t uRate = pPacker->aTracks[nTrack].uClockRate;
    // Timestamps are milliseconds times uClockRate / 1000, so a rate with a remainder would drift:
    // 44100 would count as 44000. Such tracks are refused before anything is built.
    return uRate != 0 && uRate % 1000 == 0;
}

// Frame sizes (header byte included) by frame type.
const unsigned char g_aAmrNbSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
// Entries of 0 or 1 leave no data after the header byte; Pack2RtpAmrBlock stops at frames of such
// types.
const unsigned char g_aAmrWbSize[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 6, 0, 0, 0, 1, 1};

// The i-th 8-bit quantisation table (id 0 or 1) of a JPEG file, from any mix of
// one DQT segment holding both tables or one segment per table.
struct JpegParts {
    // Both tables and the scan point into the caller's frame and are not copied, so they are valid
    // only as long as the frame is. An entry stays null when the file has no 8-bit table with that
    // id.
    const unsigned char *apTable[2];
    const unsigned char *pScan;
    size_t nScan;
    unsigned int nWidth;
    unsigned int nHeight;
    int nType;      // RFC 2435 type from SOF0: 1 (4:2:0), 0 (4:2:2); -1 before SOF0
};

// Walks the marker segments from the start-of-image marker and succeeds only on reaching the scan.
// It does not insist on tables or a frame header having come before; Pack2RtpJpegBlock checks
// apTable and nType for that.
int FindJpegParts(const unsigned char *pFrame, size_t nLen, JpegParts *pParts)
{
    memset(pParts, 0, sizeof(*pParts));
    pParts->nType = -1;
    if (nLen < 4 || pFrame[0] != 0xFF || pFrame[1] != 0xD8)
        return 0;
    size_t nPos = 2;
    while (nPos + 4 <= nLen) {
        if (pFrame[nPos] != 0xFF)
            return 0;
        unsigned int nMarker = pFrame[nPos + 1];
        if (nMarker == 0xFF) { // fill byte
            nPos++;
            continue;
        }
        size_t nSeg = Get16(pFrame + nPos + 2); // counts its own two bytes
        if (nSeg < 2 || nPos + 2 + nSeg > nLen)
            return 0;
        const unsigned char *pSeg = pFrame + nPos + 4;
        size_t nBody = nSeg - 2;
        if (nMarker == 0xDB) {
            size_t i = 0;
            // Each table is one byte of precision and id, then 64 or 128 bytes. Two 8-bit tables
            // in one segment move i from 0 to 65 to 130. Tables with 16-bit entries or other ids
            // are stepped over, and a repeated id replaces the earlier table.
            while (i < nBody) {
                unsigned int nPq = pSeg[i] >> 4, nTq = pSeg[i] & 0x0F;
                size_t nTable = nPq ? 128 : 64;
                if (i + 1 + nTable > nBody)
                    return 0;
                if (nPq == 0 && nTq < 2)
                    pParts->apTable[nTq] = pSeg + i + 1;
                i += 1 + nTable;
            }
        } else if (nMarker == 0xC0) {
            // Three components, luma 2x2 (type 1) or 2x1 (type 0), chroma 1x1:
            // the only samplings RFC 2435 carries.
            if (nBody < 15 || pSeg[5] != 3 || pSeg[10] != 0x11 || pSeg[13] != 0x11)
                return 0;
            // The body has precision, height, width and component count in bytes 0 to 5, then id,
            // sampling and table number for each component. Three components end at byte 15, with
            // their sampling bytes at 7, 10 and 13.
            if (pSeg[7] == 0x22)
                pParts->nType = 1;
            else if (pSeg[7] == 0x21)
                pParts->nType = 0;
            else
                return 0;
            pParts->nHeight = Get16(pSeg + 1);
            pParts->nWidth = Get16(pSeg + 3);
        } else if (nMarker >= 0xC1 && nMarker <= 0xCF && nMarker != 0xC4 && nMarker != 0xC8 &&
                   nMarker != 0xCC) {
            return 0; // progressive, lossless or arithmetic: RFC 2435 carries baseline only
        } else if (nMarker == 0xDD) {
            // Restart intervals need the restart header of another JPEG type.
            if (nBody < 2 || Get16(pSeg) != 0)
                return 0;
        } else if (nMarker == 0xDA) {
            // The compressed data starts right behind the scan header and is taken to run to the
            // end of the frame. It may be empty here; the caller refuses that.
            pParts->pScan = pSeg + nBody;
            pParts->nScan = nLen - (nPos + 2 + nSeg);
            // The receiver adds the end-of-image marker itself.
            if (pParts->nScan >= 2 && pParts->pScan[pParts->nScan - 2] == 0xFF &&
                pParts->pScan[pParts->nScan - 1] == 0xD9)
                pParts->nScan -= 2;
            return 1;
        }
        // Two marker bytes plus nSeg, which includes the length field, lead to the next marker.
        nPos += 2 + nSeg;
    }
    return 0;
}

} // namespace

int SetRtpHeader(RtpPacker *pPacker, unsigned char *pHeader, int nTrack, uint32_t uTimeMs)
{
    if (!TrackUsable(pPacker, nTrack))
        return 0;
    RtpPackTrack *pTrack = &pPacker->aTracks[nTrack];
    // The product wraps at 32 bits, as RTP timestamps do. At 90000 Hz, 40 ms gives 3600, and
    // 47721859 ms has wrapped round to 14.
    uint32_t uTs = pTrack->uClockRate == 1000 ? uTimeMs : uTimeMs * (pTrack->uClockRate / 1000);
    pHeader[0] = 0x80;
    pHeader[1] = (unsigned char)(pTrack->nPayloadType & 0x7F);
    Put16(pHeader + 2, pTrack->uSeq);
    // The number is used up when the header is written, not when the sink takes the packet. A
    // refused packet therefore leaves a gap that a receiver sees as a loss. The cast wraps 65535
    // to 0.
    pTrack->uSeq = (uint16_t)(pTrack->uSeq + 1);
    Put32(pHeader + 4, uTs);
    Put32(pHeader + 8, pTrack->uSsrc);
    return 1;
}

// Sends one H.264 frame stored as units, each behind a 16-bit length that includes its own two
// bytes: a length of 12 means a 10-byte unit. Small neighbours share a packet, a lone one travels
// as it is, and a large one is fragmented. The result is the number of packets the sink took; a
// refusal ends the call there, without the rest of the frame.
int Pack2Rtp264Block(RtpPacker *pPacker, const unsigned char *pFrame, size_t nLen, uint32_t uTimeMs,
                     int nTrack)
{
    if (!TrackUsable(pPacker, nTrack))
        return 0;
    // Check the whole frame first: a broken unit length anywhere means a broken
    // record, and a frame is sent whole or not at all.
    size_t nUnits = 0;
    for (size_t nPos = 0; nPos < nLen;) {
        if (nLen - nPos < 3)
            return 0;
        size_t nUnit = Get16(pFrame + nPos);
        // A length of 2 would be a unit without even its header byte, which the code below reads.
        // Passing this loop is what lets the later loops use the lengths without checking them
        // again.
        if (nUnit < 3 || nUnit > nLen - nPos)
            return 0;
        nPos += nUnit;
        nUnits++;
    }
    if (nUnits == 0)
        return 0;

    int nCount = 0;
    size_t nPos = 0;
    while (nPos < nLen) {
        // Gather units while their sizes stay below the fragmentation size and
        // the aggregate stays one packet.
        size_t nGroupEnd = nPos, nSizes = 0, nAggregate = 1, nInGroup = 0;
        while (nGroupEnd < nLen) {
            size_t nSize = Get16(pFrame + nGroupEnd) - 2;
            // A unit that reaches the limit on its own leaves the group empty, which selects
            // fragmentation below. When it follows smaller units, the group ends and the unit
            // starts the next round.
            if (nSizes + nSize >= RTP_H264_FRAGMENT_FROM)
                break;
            // nAggregate starts at 1 for the aggregate's header octet and grows by 2 + nSize per
            // unit: units of 10 and 20 bytes make 1 + 12 + 22 = 35. The first unit skips this test
            // because alone it needs no aggregate.
            if (nInGroup > 0 && nAggregate + 2 + nSize > RTP_STAP_MAX_PAYLOAD)
                break;
            nSizes += nSize;
            nAggregate += 2 + nSize;
            nGroupEnd += nSize + 2;
            nInGroup++;
        }
        PacketBuild build;
        if (nInGroup == 1) {
            const unsigned char *pNal = pFrame + nPos + 2;
            if (!BeginPacket(pPacker, nTrack, uTimeMs, &build))
                return nCount;
            memcpy(build.pPayload, pNal, nSizes);
            // The marker goes on the packet that ends the frame, hence the comparison with nLen.
            // Both other branches follow the same rule.
            if (!EmitPacket(&build, nSizes, nGroupEnd == nLen, -1, uTimeMs))
                return nCount;
            nCount++;
            nPos = nGroupEnd;
        } else if (nInGroup > 1) {
            if (!BeginPacket(pPacker, nTrack, uTimeMs, &build))
                return nCount;
            unsigned char *pOut = build.pPayload;
            *pOut++ = 24;
            // The stored length counts itself; STAP-A sizes count the unit only.
            for (size_t i = nPos; i < nGroupEnd;) {
                size_t nSize = Get16(pFrame + i) - 2;
                Put16(pOut, (unsigned int)nSize);
                memcpy(pOut + 2, pFrame + i + 2, nSize);
                pOut += 2 + nSize;
                i += nSize + 2;
            }
            if (!EmitPacket(&build, (size_t)(pOut - build.pPayload), nGroupEnd == nLen, -1, uTimeMs))
                return nCount;
            nCount++;
            nPos = nGroupEnd;
        } else {
            // One unit too large for a packet: FU-A.
            size_t nSize = Get16(pFrame + nPos) - 2;
            const unsigned char *pNal = pFrame + nPos + 2;
            size_t nEnd = nPos + 2 + nSize;
            unsigned char cHeader = pNal[0];
            // The unit's header byte is not copied, because its bits travel in the two fragment
            // bytes and the receiver rebuilds it from them.
            size_t nDone = 1;
            while (nDone < nSize) {
                size_t nChunk = nSize - nDone;
                if (nChunk > RTP_FU_CHUNK)
                    nChunk = RTP_FU_CHUNK;
                int bFirst = nDone == 1, bLast = nDone + nChunk == nSize;
                if (!BeginPacket(pPacker, nTrack, uTimeMs, &build))
                    return nCount;
                // The first byte keeps the unit's top three bits with type 28; the second carries
                // its own type with the start and end bits. For a header of 0x65 the first is
                // 0x7C, and the second is 0x85 at the start, 0x05 in between and 0x45 at the end.
                build.pPayload[0] = (unsigned char)((cHeader & 0xE0) | 28);
                build.pPayload[1] =
                    (unsigned char)((cHeader & 0x1F) | (bFirst ? 0x80 : 0) | (bLast ? 0x40 : 0));
                memcpy(build.pPayload + 2, pNal + nDone, nChunk);
                if (!EmitPacket(&build, nChunk + 2, bLast && nEnd == nLen, -1, uTimeMs))
                    return nCount;
                nCount++;
                nDone += nChunk;
            }
            nPos = nEnd;
        }
    }
    return nCount;
}

// Sends one JPEG file as RFC 2435 packets. The file's own headers are dropped: dimensions and type
// go into every packet, the quantisation tables into the first, and the scan data is cut to fit.
// Nothing is sent unless both tables, a supported frame header and scan data were found.
int Pack2RtpJpegBlock(RtpPacker *pPacker, const unsigned char *pFrame, size_t nLen, uint32_t uTimeMs,
                      int nTrack)
{
    if (!TrackUsable(pPacker, nTrack))
        return 0;
    JpegParts parts;
    if (!FindJpegParts(pFrame, nLen, &parts) || !parts.apTable[0] || !parts.apTable[1] ||
        parts.nScan == 0 || parts.nType < 0)
        return 0;
    // Sizes in 8-pixel units travel in one byte each.
    if (parts.nWidth > 2040 || parts.nHeight > 2040 || parts.nScan > 0xFFFFFF)
        return 0;
    int nCount = 0;
    size_t nOffset = 0;
    while (nOffset < parts.nScan) {
        PacketBuild build;
        if (!BeginPacket(pPacker, nTrack, uTimeMs, &build))
            return nCount;
        unsigned char *p = build.pPayload;
        p[0] = 0; // type-specific
        // The 24-bit offset of this piece within the scan data, which is why longer scans were
        // refused. IsJpegFrameStart recognises a first packet by its being 0.
        p[1] = (unsigned char)(nOffset >> 16);
        p[2] = (unsigned char)(nOffset >> 8);
        p[3] = (unsigned char)nOffset;
        p[4] = (unsigned char)parts.nType;
        p[5] = 255; // tables in band
        // 640 by 480 becomes 80 and 60; the limit of 2040 is 255 * 8.
        p[6] = (unsigned char)(parts.nWidth / 8);
        p[7] = (unsigned char)(parts.nHeight / 8);
        p += 8;
        if (nOffset == 0) {
            p[0] = 0; // MBZ
            p[1] = 0; // 8-bit precision
            // Length of the two 64-byte tables that follow. With the 4 bytes of this header they
            // take the 132 bytes p moves on.
            Put16(p + 2, 128);
            memcpy(p + 4, parts.apTable[0], 64);
            memcpy(p + 68, parts.apTable[1], 64);
            p += 132;
        }
        // Counted from the RTP header, so the interleave prefix is not part of the limit. The
        // first packet holds 132 bytes less scan data because of its tables.
        size_t nRoom = RTP_MAX_PACKET - (size_t)(p - build.pRtp);
        size_t nChunk = parts.nScan - nOffset;
        if (nChunk > nRoom)
            nChunk = nRoom;
        memcpy(p, parts.pScan + nOffset, nChunk);
        p += nChunk;
        int bLast = nOffset + nChunk == parts.nScan;
        if (!EmitPacket(&build, (size_t)(p - build.pPayload), bLast, nOffset == 0, uTimeMs))
            return nCount;
        nCount++;
        nOffset += nChunk;
    }
    return nCount;
}

namespace {

// An audio frame at uTimeMs would start before the end of what was packed.
int AudioOverlaps(const RtpPackTrack *pTrack, uint32_t uTimeMs)
{
    // The signed difference still orders times after the millisecond count wraps. With an end of
    // 100, a frame at 80 overlaps and one at 100 does not. Until something has been packed, any
    // time is accepted.
    return pTrack->bHaveEnd && (int32_t)(uTimeMs - pTrack->uEndMs) < 0;
}

// Called only after the sink took the packet, so refused audio does not move the end and may be
// offered again.
void AudioPacked(RtpPackTrack *pTrack, uint32_t uEndMs)
{
    pTrack->bHaveEnd = 1;
    pTrack->uEndMs = uEndMs;
}

} // namespace

// Repacks stored AMR frames, each a header byte with the type in bits 3 to 6 followed by its data,
// into packets of consecutive frames of one type. Each frame lasts 20 ms, and uTime follows the
// frames rather than the packets sent.
int Pack2RtpAmrBlock(RtpPacker *pPacker, const unsigned char *pFrames, size_t nLen, uint32_t uTimeMs,
                     int nTrack)
{
    if (!TrackUsable(pPacker, nTrack))
        return 0;
    const unsigned char *pSizes;
    uint32_t uType = pPacker->aTracks[nTrack].uType;
    if (uType == TRACK_AMR_NB) {
        pSizes = g_aAmrNbSize;
    } else if (uType == TRACK_AMR_WB) {
        pSizes = g_aAmrWbSize;
    } else {
        printf("unknown AudioType!\n");
        return 0;
    }
    int nCount = 0;
    size_t nPos = 0;
    uint32_t uTime = uTimeMs;
    while (nPos < nLen) {
        // Frames of one type form one packet.
        unsigned int nType = (pFrames[nPos] >> 3) & 0x0F;
        size_t nSize = pSizes[nType];
        size_t nFrames = 0;
        while (nFrames < RTP_AMR_FRAMES_PER_PACKET && nPos + nFrames * nSize < nLen) {
            size_t nAt = nPos + nFrames * nSize;
            unsigned int nThis = (pFrames[nAt] >> 3) & 0x0F;
            if (nThis != nType)
                break;
            // Refusing sizes 0 and 1 also guarantees progress, since a size of 0 would never move
            // nPos. An unusable or cut-off frame ends the call, and frames gathered with it for
            // this packet are not sent.
            if (nSize < 2 || nAt + nSize > nLen) {
                LogPrintf("AMR audio data error! mode=%d,size=%d,pass_len=%u\n", (int)nType,
                          (int)nSize, (unsigned int)nAt);
                return nCount;
            }
            nFrames++;
        }
        if (nFrames == 0) {
            // The type changed to one whose size is broken at the very start.
            LogPrintf("AMR audio data error! mode=%d,size=%d,pass_len=%u\n", (int)nType, (int)nSize,
                      (unsigned int)nPos);
            return nCount;
        }
        // Only the group's start is compared, and the whole group is dropped. Time still advances,
        // so the frames after it keep their proper timestamps.
        if (AudioOverlaps(&pPacker->aTracks[nTrack], uTime)) {
            nPos += nFrames * nSize;
            uTime += (uint32_t)(20 * nFrames);
            continue;
        }
        PacketBuild build;
        if (!BeginPacket(pPacker, nTrack, uTime, &build))
            return nCount;
        // Octet-aligned layout of RFC 4867: one byte asking for no particular mode, one table byte
        // per frame, then the data of all frames in the same order.
        unsigned char *p = build.pPayload;
        *p++ = 0xF0;
        for (size_t i = 0; i < nFrames; i++) {
            // The top bit says another entry follows, so the last one clears it. The type is kept
            // and the quality bit is set whatever was stored: a header of 0x3C becomes 0xBC, or
            // 0x3C in last place.
            unsigned char cToc = (unsigned char)(0x80 | (pFrames[nPos + i * nSize] & 0x78) | 0x04);
            if (i + 1 == nFrames)
                cToc &= 0x7F;
            *p++ = cToc;
        }
        for (size_t i = 0; i < nFrames; i++) {
            // The stored header byte is left out, as its type is already in the table.
            memcpy(p, pFrames + nPos + i * nSize + 1, nSize - 1);
            p += nSize - 1;
        }
        if (!EmitPacket(&build, (size_t)(p - build.pPayload), 1, 1, uTime))
            return nCount;
        nCount++;
        nPos += nFrames * nSize;
        uTime += (uint32_t)(20 * nFrames);
        AudioPacked(&pPacker->aTracks[nTrack], uTime);
    }
    return nCount;
}

int Pack2RtpG711Block(RtpPacker *pPacker, const unsigned char *pSamples, size_t nLen,
                      uint32_t uTimeMs, int nTrack)
{
    // Only whole frames are accepted; a block with a remainder is refused before any packet goes
    // out.
    if (!TrackUsable(pPacker, nTrack) || nLen == 0 || nLen % RTP_G711_FRAME != 0)
        return 0;
    int nCount = 0;
    uint32_t uTime = uTimeMs;
    for (size_t nPos = 0; nPos < nLen; nPos += RTP_G711_FRAME, uTime += 20) {
        // Each frame is tested by itself, so a block may be sent in part. With a recorded end of
        // 100, a block starting at 80 loses its first frame and goes on with the one at 100. The
        // loop header still advances position and time.
        if (AudioOverlaps(&pPacker->aTracks[nTrack], uTime))
            continue;
        PacketBuild build;
        if (!BeginPacket(pPacker, nTrack, uTime, &build))
            return nCount;
        memcpy(build.pPayload, pSamples + nPos, RTP_G711_FRAME);
        if (!EmitPacket(&build, RTP_G711_FRAME, 1, 1, uTime))
            return nCount;
        nCount++;
        AudioPacked(&pPacker->aTracks[nTrack], uTime + 20);
    }
    return nCount;
}

int Pack2RtpUserBlock(RtpPacker *pPacker, const unsigned char *pData, size_t nLen, uint32_t uTimeMs,
                      int nTrack)
{
    // User data is not split, so it has to fit one packet. An empty block is allowed and gives a
    // packet of headers alone.
    if (!TrackUsable(pPacker, nTrack) || nLen > RTP_MAX_PACKET)
        return 0;
    PacketBuild build;
    if (!BeginPacket(pPacker, nTrack, uTimeMs, &build))
        return 0;
    if (nLen > 0)
        memcpy(build.pPayload, pData, nLen);
    if (!EmitPacket(&build, nLen, 1, 0, uTimeMs)) {
        LogPrintf("Pack2RtpUserBlock()=>MakeDataBlock() failed!\r\n");
        return 0;
    }
    return 1;
}

// Finds where the payload starts, with or without the interleave prefix. 0 means the bytes are no
// usable RTP packet and cannot be mistaken for an offset, as a payload lies behind at least a
// header. The result may equal nLen when the payload is empty, so callers check before reading.
size_t RtpPayloadOffset(const unsigned char *pPacket, size_t nLen)
{
    size_t nAt = 0;
    // '$' is 0x24, while a version 2 packet starts with 0x80 to 0xBF, so the two forms cannot be
    // confused.
    if (nLen > 0 && pPacket[0] == '$')
        nAt = RTP_INTERLEAVE_PREFIX;
    if (nLen < nAt + RTP_HEADER_SIZE)
        return 0;
    const unsigned char *pRtp = pPacket + nAt;
    if ((pRtp[0] & 0xC0) != 0x80)
        return 0;
    size_t nOffset = nAt + RTP_HEADER_SIZE + 4u * (pRtp[0] & 0x0F);
    if (pRtp[0] & 0x10) { // header extension
        if (nLen < nOffset + 4)
            return 0;
        // The extension's second 16 bits count the 32-bit words after its own 4 bytes: a count of
        // 2 adds 12.
        nOffset += 4 + 4u * Get16(pPacket + nOffset + 2);
    }
    if (nOffset > nLen)
        return 0;
    return nOffset;
}

// A key frame is recognised by a sequence parameter set (type 7) at the front of the packet, since
// a decoder needs it to start. A key picture's slice without one does not count.
int IsH264KeyFrameStart(const unsigned char *pPacket, size_t nLen)
{
    size_t nAt = RtpPayloadOffset(pPacket, nLen);
    if (nAt == 0 || nAt >= nLen)
        return 0;
    const unsigned char *p = pPacket + nAt;
    size_t nPayload = nLen - nAt;
    switch (p[0] & 0x1F) {
    case 7:
        return 1;
    case 24:
        // In an aggregate, byte 0 is its header and bytes 1 and 2 the first unit's size, so byte 3
        // is that unit's header. Later units are not looked at.
        return nPayload >= 4 && (p[3] & 0x1F) == 7;
    case 28:
        // The real type is in the second byte, and only the fragment with the start bit begins the
        // unit.
        return nPayload >= 2 && (p[1] & 0x1F) == 7 && (p[1] & 0x80) != 0;
    default:
        return 0;
    }
}

int IsJpegFrameStart(const unsigned char *pPacket, size_t nLen)
{
    size_t nAt = RtpPayloadOffset(pPacket, nLen);
    // RtpPayloadOffset never returns more than nLen, so the subtraction cannot wrap.
    if (nAt == 0 || nLen - nAt < 4)
        return 0;
    const unsigned char *p = pPacket + nAt;
    return p[1] == 0 && p[2] == 0 && p[3] == 0;
}

// For tracks without a frame test, every packet counts as a place to start.
int IsAnyFrameStart(const unsigned char *, size_t)
{
    return 1;
}

RtpKeyFrameTest KeyFrameTestFor(uint32_t uVideoType)
{
    // Only the low byte of the type word selects the test; its higher bits are ignored.
    switch (uVideoType & 0xFF) {
    case TRACK_H264:
        return IsH264KeyFrameStart;
    case TRACK_JPEG:
        return IsJpegFrameStart;
    default:
        return IsAnyFrameStart;
    }
}
