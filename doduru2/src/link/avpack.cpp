// RTP packers and small pure rules of the push pump (see avpack.h).
#include "link/avpack.h"

#include <stdio.h>
#include <string.h>

#include "auth/base64.h"
#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"

namespace {

// Together with the RTP header this puts each payload 16 bytes after the start of its packet.
const int kPrefix = 4;     // '$', channel, 16-bit length
const int kRtpHeader = 12;

const uint8_t kNalTypeMask = 0x1F;
const uint8_t kNalStapA = 24;
const uint8_t kNalFuA = 28;
const uint8_t kNalSps = 7;
const uint8_t kNalPps = 8;

inline void Put16(unsigned char *p, unsigned int n) {
    p[0] = (unsigned char)(n >> 8);
    p[1] = (unsigned char)n;
}

// Packets of one call on one track, gathered in the packer's buffer.
struct Writer {
    // nFill counts bytes waiting in the buffer and nSent those the callback took. bRefused is
    // never cleared, so one refusal ends the whole call.
    AvPacker *pPacker;
    int nTrack;
    int nFill;
    int nSent;
    bool bRefused;
};

// An empty buffer counts as success unless a block was refused earlier. A refusal drops the
// waiting bytes and makes each later Begin return null, which is what stops the packers' loops.
bool Flush(Writer &w) {
    if (w.nFill == 0 || w.bRefused) return !w.bRefused;
    AvPacker *p = w.pPacker;
    if (!p->pfnBlock(p->pUser, w.nTrack, p->pBuf, w.nFill)) {
        w.bRefused = true;
        w.nFill = 0;
        return false;
    }
    w.nSent += w.nFill;
    w.nFill = 0;
    return true;
}

// Room for a packet of nPayload bytes: its payload place, or null once a
// block was refused.
unsigned char *Begin(Writer &w, int nPayload) {
    if (w.bRefused) return nullptr;
    // With a buffer of AVPACK_BUF_SIZE this flush is not reached: End leaves at most 16384 bytes,
    // and 16384 + 1476 = 17860 fits in 18432. Smaller buffers depend on it. nFill moves only in
    // End, so each Begin needs its End, with the same nPayload, before the next Begin.
    if (w.nFill + kPrefix + kRtpHeader + nPayload > w.pPacker->nBufSize && !Flush(w)) return nullptr;
    return w.pPacker->pBuf + w.nFill + kPrefix + kRtpHeader;
}

// Closes the packet whose payload Begin gave out.
bool End(Writer &w, int nPayload, uint32_t nTimestamp, int bMarker) {
    AvPacker *p = w.pPacker;
    unsigned char *pPkt = p->pBuf + w.nFill;
    pPkt[0] = '$';
    // Interleaved RTP uses the even channels, leaving the odd ones to RTCP: track 1 goes out on
    // channel 2.
    pPkt[1] = (unsigned char)(2 * w.nTrack);
    // The length leaves out the 4-byte prefix: a 1460-byte payload gives 1472.
    Put16(pPkt + 2, (unsigned int)(kRtpHeader + nPayload));
    // Called once for each finished packet, in sending order, so a sequence counter kept behind
    // the callback advances without gaps inside a call.
    p->pfnHeader(p->pUser, pPkt + kPrefix, w.nTrack, nTimestamp, bMarker);
    w.nFill += kPrefix + kRtpHeader + nPayload;
    if (w.nFill > AVPACK_BLOCK_BYTES) return Flush(w);
    return true;
}

// Hands over the remainder. A refusal at any point overrides the count, so bytes taken before it
// are not reported.
int Finish(Writer &w) {
    Flush(w);
    if (w.bRefused) return AVPACK_REFUSED;
    return w.nSent;
}

// The minimum buffer size guarantees that the largest packet fits once the buffer has been
// flushed, so Begin needs no further check.
bool UsablePacker(const AvPacker *p, int nTrack) {
    return p && p->pfnHeader && p->pfnBlock && p->pBuf && p->nBufSize >= AVPACK_MAX_PACKET &&
           nTrack >= 0 && nTrack <= 3;
}

// Sends units [nFirst, nEnd) of the frame as one single-NAL or STAP-A packet.
bool SendGroup(Writer &w, const AvNal *pNals, int nFirst, int nEnd, uint32_t nTs, int bMarker) {
    int nPayload = 0;
    int nUnits = 0;
    unsigned char bNri = 0, bForbidden = 0;
    for (int i = nFirst; i < nEnd; i++) {
        if (pNals[i].nLen == 0) continue;
        // Each unit costs its bytes plus a 2-byte size field; the one aggregate header byte is
        // added later. Units of 30 and 8 bytes make 1 + 32 + 10 = 43.
        nPayload += 2 + (int)pNals[i].nLen;
        // NRI sits in bits 5 and 6, so the masked values can be compared without shifting.
        bNri = (unsigned char)((pNals[i].pData[0] & 0x60) > bNri ? (pNals[i].pData[0] & 0x60) : bNri);
        bForbidden |= (unsigned char)(pNals[i].pData[0] & 0x80);
        nUnits++;
    }
    if (nUnits == 0) return true;
    if (nUnits == 1) {
        // Empty units may precede the only real one. It goes out without a size field, its own
        // first byte serving as the payload header.
        int i = nFirst;
        while (pNals[i].nLen == 0) i++;
        unsigned char *pOut = Begin(w, (int)pNals[i].nLen);
        if (!pOut) return false;
        memcpy(pOut, pNals[i].pData, pNals[i].nLen);
        return End(w, (int)pNals[i].nLen, nTs, bMarker);
    }
    nPayload += 1;
    unsigned char *pOut = Begin(w, nPayload);
    if (!pOut) return false;
    // RFC 6184: the aggregate's F and NRI are the OR and the highest of its units'.
    *pOut++ = (unsigned char)(bForbidden | bNri | kNalStapA);
    for (int i = nFirst; i < nEnd; i++) {
        if (pNals[i].nLen == 0) continue;
        Put16(pOut, pNals[i].nLen);
        memcpy(pOut + 2, pNals[i].pData, pNals[i].nLen);
        pOut += 2 + pNals[i].nLen;
    }
    return End(w, nPayload, nTs, bMarker);
}

// The unit's header byte is not sent as such: its top three bits go into the first byte of every
// fragment and its type into the second, so the data starts at the second byte of the unit. A
// 3000-byte unit has 2999 bytes to send, in fragments of 1458, 1458 and 83.
bool SendFragments(Writer &w, const AvNal &nal, uint32_t nTs, int bMarker) {
    const unsigned char bHeader = nal.pData[0];
    const unsigned char *pRest = nal.pData + 1;
    uint32_t nRest = nal.nLen - 1;
    bool bFirst = true;
    while (nRest > 0) {
        int nChunk = nRest > AVPACK_FU_PAYLOAD ? AVPACK_FU_PAYLOAD : (int)nRest;
        bool bLast = (uint32_t)nChunk == nRest;
        unsigned char *pOut = Begin(w, 2 + nChunk);
        if (!pOut) return false;
        pOut[0] = (unsigned char)((bHeader & 0xE0) | kNalFuA);
        // 0x80 marks the first fragment and 0x40 the last. A unit starting with 0x65 gives 0x7C as
        // first byte throughout, then 0x85, 0x05 for the middle ones and 0x45 at the end.
        pOut[1] = (unsigned char)((bHeader & kNalTypeMask) | (bFirst ? 0x80 : 0) | (bLast ? 0x40 : 0));
        memcpy(pOut + 2, pRest, (size_t)nChunk);
        // Only the final fragment may carry the marker, since receivers take it as the end of the
        // picture.
        if (!End(w, 2 + nChunk, nTs, bLast && bMarker)) return false;
        pRest += nChunk;
        nRest -= (uint32_t)nChunk;
        bFirst = false;
    }
    return true;
}

// Indexed by frame type 0 to 8. Type 7 takes 32 bytes: the header and 31 bytes of speech.
const int kAmrNbSizes[9] = {13, 14, 16, 18, 20, 21, 27, 32, 6}; // header byte included

// A CR or LF inside a name would end its SDP line early and start another. Null counts as having
// none.
bool HasLineBreak(const char *psz) {
    return psz && strpbrk(psz, "\r\n") != nullptr;
}

// snprintf that reports a cut (or an error) as failure.
template <typename... Args>
bool Format(char *pszOut, int nSize, const char *pszFormat, Args... args) {
    // snprintf returns the full length without the terminating zero, so n equal to nSize already
    // means a cut.
    int n = snprintf(pszOut, (size_t)nSize, pszFormat, args...);
    return n >= 0 && n < nSize;
}

} // namespace

extern "C" {

void AvPackerForClient(AvPacker *pPacker, RtspClient *pClient, unsigned char *pBuf, int nBufSize) {
    if (!pPacker) return;
    memset(pPacker, 0, sizeof *pPacker);
    // Lambdas without captures convert to plain function pointers; the client reaches them through
    // pUser.
    pPacker->pfnHeader = [](void *pUser, unsigned char *pHeader, int nTrack, uint32_t nTs,
                            int bMarker) { SetRtpHeader((RtspClient *)pUser, pHeader, nTrack, nTs, bMarker); };
    pPacker->pfnBlock = [](void *pUser, int nTrack, const unsigned char *pBlock, int nLen) {
        return SendRtpMediaData((RtspClient *)pUser, nTrack, pBlock, nLen);
    };
    pPacker->pUser = pClient;
    pPacker->pBuf = pBuf;
    pPacker->nBufSize = nBufSize;
}

int AvPackH264(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const AvNal *pNals, int nNals) {
    if (!UsablePacker(pPacker, nTrack) || nNals < 0 || (nNals > 0 && !pNals)) return AVPACK_INVALID;
    // Finds the last non-empty unit first, because its packet carries the marker and trailing
    // empty units must not take that role. The same pass rejects a null unit before anything is
    // sent.
    int nLast = -1;
    for (int i = 0; i < nNals; i++) {
        if (pNals[i].nLen > 0 && !pNals[i].pData) return AVPACK_INVALID;
        if (pNals[i].nLen > 0) nLast = i;
    }
    if (nLast < 0) return 0;

    Writer w{pPacker, nTrack, 0, 0, false};
    // Units of 10, 8 and 2000 bytes: the group grows from 1 to 13 to 23, the third does not fit,
    // so the first two leave as one STAP-A. The third follows as fragments of 1458 and 541 bytes,
    // the second with the marker.
    int nGroupStart = 0;
    int nGroupUnits = 0;
    uint32_t nGroupStap = 0; // the group's payload as a STAP-A
    for (int i = 0; i <= nLast && !w.bRefused; i++) {
        const AvNal &nal = pNals[i];
        if (nal.nLen == 0) continue;
        // A unit joins the group while the aggregate still fits one packet.
        if (nGroupUnits > 0 && nGroupStap + 2 + nal.nLen > AVPACK_MAX_PAYLOAD) {
            // The end index is exclusive: unit i is not part of this group. It is still to be
            // sent, so the marker stays 0.
            if (!SendGroup(w, pNals, nGroupStart, i, nTimestamp, 0)) break;
            nGroupUnits = 0;
        }
        if (nal.nLen + 4 > AVPACK_BIG_NAL) pPacker->nBigNals++;
        if (nal.nLen > AVPACK_MAX_PAYLOAD) {
            if (!SendFragments(w, nal, nTimestamp, i == nLast)) break;
            // No group is open here: a unit over the limit also fails the fit test above, so
            // earlier units have already gone out and order is kept.
            nGroupStart = i + 1;
            continue;
        }
        if (nGroupUnits == 0) {
            nGroupStart = i;
            // Starts at 1 for the aggregate's header byte. A lone unit of 1460 bytes makes this
            // 1463, over the limit, yet it still leaves as a single-NAL packet of 1460; the next
            // unit then closes the group.
            nGroupStap = 1;
        }
        nGroupUnits++;
        nGroupStap += 2 + nal.nLen;
        // No later unit will push the last group out, so it is sent here, with the marker.
        if (i == nLast && !SendGroup(w, pNals, nGroupStart, i + 1, nTimestamp, 1)) break;
    }
    return Finish(w);
}

int ParseAmrFrames(int nKind, const unsigned char *pData, int nLen, AmrFrames *pOut) {
    if (!pOut) return 0;
    // Cleared before any check, so a caller can read the fields after every return. The running
    // counts stay in locals and are stored only on success.
    pOut->nFrames = pOut->nUsed = pOut->nSpeech = pOut->nFrameSize = 0;
    pOut->nBadType = pOut->nBadSize = pOut->nBadAt = 0;
    if (nKind != 0 || !pData || nLen <= 0) return 0;
    int nFrames = 0, nUsed = 0, nSpeech = 0;
    while (nFrames < AVPACK_AMR_MAX_FRAMES && nUsed < nLen) {
        unsigned char bHeader = pData[nUsed];
        // The type is in bits 3 to 6: header 0x3C gives 7, a 32-byte frame.
        int nType = (bHeader >> 3) & 0x0F;
        // Type 15 gets size 1 only for the error report; the next test rejects it with the other
        // types above 8.
        int nSize = nType <= 8 ? kAmrNbSizes[nType] : (nType == 15 ? 1 : 0);
        if (nType > 8 || nSize < 2 || nUsed + nSize > nLen) {
            pOut->nBadType = nType;
            pOut->nBadSize = nSize;
            pOut->nBadAt = nUsed;
            return 0;
        }
        // Builds a table-of-contents entry: 0x80 says another entry follows, 0x78 keeps the type,
        // and 0x04 sets the quality bit whatever the input had. Header 0x3C becomes 0xBC.
        pOut->aToc[nFrames] = (unsigned char)(0x80 | (bHeader & 0x78) | 0x04);
        memcpy(pOut->aSpeech + nSpeech, pData + nUsed + 1, (size_t)(nSize - 1));
        if (nFrames == 0) pOut->nFrameSize = nSize;
        nSpeech += nSize - 1;
        nUsed += nSize;
        nFrames++;
    }
    // The last entry has no follower, so its top bit is cleared. There is at least one frame here,
    // since nLen is positive and a bad frame has already returned.
    pOut->aToc[nFrames - 1] &= 0x7F;
    pOut->nFrames = nFrames;
    pOut->nUsed = nUsed;
    pOut->nSpeech = nSpeech;
    return nFrames;
}

int AvPackAmr(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const unsigned char *pData,
              int nLen) {
    if (!UsablePacker(pPacker, nTrack) || nLen < 0 || (nLen > 0 && !pData)) return AVPACK_INVALID;
    Writer w{pPacker, nTrack, 0, 0, false};
    AmrFrames frames;
    int nUsed = 0;
    while (nUsed < nLen) {
        // Takes the data in batches of up to 16 frames. A bad frame anywhere in a batch rejects
        // that whole batch, while packets from earlier batches remain.
        if (ParseAmrFrames(0, pData + nUsed, nLen - nUsed, &frames) == 0) {
            pPacker->nBadAudio++;
            pPacker->nBadType = frames.nBadType;
            pPacker->nBadSize = frames.nBadSize;
            // nBadAt from the parser is relative to the batch, so the batch's offset is added.
            pPacker->nBadAt = nUsed + frames.nBadAt;
            break;
        }
        // One frame a packet: decoders that take a packet for one frame
        // (libavcodec's, under ffmpeg, mpv and GStreamer) drop the others, a
        // gap in the sound wherever frames were gathered after a stall.
        bool bOk = true;
        int nSpeechAt = 0;
        for (int f = 0; f < frames.nFrames && bOk; f++) {
            // Recovers the speech size from the entry's type: type 7 gives 31 bytes of speech and
            // a payload of 33.
            int nSize = kAmrNbSizes[(frames.aToc[f] >> 3) & 0x0F] - 1;
            int nPayload = 2 + nSize;
            unsigned char *pOut = Begin(w, nPayload);
            if (!pOut) {
                bOk = false;
                break;
            }
            pOut[0] = 0xF0;                         // CMR 15: no mode request
            pOut[1] = (unsigned char)(frames.aToc[f] & 0x7F); // the only entry
            memcpy(pOut + 2, frames.aSpeech + nSpeechAt, (size_t)nSize);
            bOk = End(w, nPayload, nTimestamp, 1);
            // Advances the parameter itself, so the next batch continues the timeline: after 16
            // frames it stands 2560 ticks on.
            nTimestamp += AVPACK_AUDIO_FRAME_TICKS;
            nSpeechAt += nSize;
        }
        // The inner loop ends only itself on a refusal, so the outer one has to stop too; Finish
        // then returns AVPACK_REFUSED.
        if (!bOk)
            break;
        nUsed += frames.nUsed;
    }
    return Finish(w);
}

int AvPackG711(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const unsigned char *pData,
               int nLen) {
    if (!UsablePacker(pPacker, nTrack) || nLen < 0 || (nLen > 0 && !pData)) return AVPACK_INVALID;
    Writer w{pPacker, nTrack, 0, 0, false};
    // The condition asks for a full frame: 400 bytes give packets from offsets 0 and 160, and the
    // last 80 are dropped.
    for (int nAt = 0; nAt + AVPACK_G711_FRAME <= nLen; nAt += AVPACK_G711_FRAME) {
        unsigned char *pOut = Begin(w, AVPACK_G711_FRAME);
        if (!pOut) break;
        memcpy(pOut, pData + nAt, AVPACK_G711_FRAME);
        if (!End(w, AVPACK_G711_FRAME, nTimestamp, 1)) break;
        nTimestamp += AVPACK_AUDIO_FRAME_TICKS;
    }
    return Finish(w);
}

int AvPackData(AvPacker *pPacker, int nTrack, uint32_t nTimestamp, const char *pText, int nLen) {
    if (!UsablePacker(pPacker, nTrack) || !pText || nLen <= 0 || nLen > AVPACK_DATA_MAX)
        return AVPACK_INVALID;
    Writer w{pPacker, nTrack, 0, 0, false};
    unsigned char *pOut = Begin(w, nLen);
    if (pOut) {
        memcpy(pOut, pText, (size_t)nLen);
        // The result can be ignored because Finish reads the refusal from the writer.
        End(w, nLen, nTimestamp, 1);
    }
    return Finish(w);
}

// With a null pNals or nMax of 0 it only counts, which lets a caller size its array first.
int AvSplitAnnexB(const unsigned char *pData, uint32_t nLen, AvNal *pNals, int nMax) {
    if (!pData) return 0;
    int nCount = 0;
    uint32_t nStart = 0; // first byte of the current unit, 0 while none
    bool bInUnit = false;
    uint32_t i = 0;
    // Units left empty after trimming are neither stored nor counted. Units beyond nMax are
    // counted without being stored.
    auto close = [&](uint32_t nEnd) {
        while (nEnd > nStart && pData[nEnd - 1] == 0) nEnd--; // trailing zeros / 4-byte codes
        if (nEnd > nStart) {
            if (nCount < nMax && pNals) pNals[nCount] = AvNal{pData + nStart, nEnd - nStart};
            nCount++;
        }
    };
    while (i + 3 <= nLen) {
        // A 4-byte code matches at its second zero, leaving the first to the previous unit, where
        // close trims it. For 00 00 00 01 67 42 00 00 01 68 the matches are at 1 and 6, giving the
        // units 67 42 and 68.
        if (pData[i] == 0 && pData[i + 1] == 0 && pData[i + 2] == 1) {
            if (bInUnit) close(i);
            i += 3;
            nStart = i;
            bInUnit = true;
            continue;
        }
        i++;
    }
    if (bInUnit) close(nLen);
    return nCount;
}

uint32_t AvMaxFrameBytes(int nPayloadType, int nWidth, int nHeight) {
    if (nWidth <= 0 || nHeight <= 0) return 0;
    // Widened before multiplying, since the product of two ints can exceed 32 bits.
    uint64_t n = (uint64_t)nWidth * (uint64_t)nHeight;
    uint64_t nBytes;
    if (nPayloadType == AVPACK_PT_JPEG) nBytes = n * 3 / 4;
    else if (n <= 480000) nBytes = n * 3 / 8;
    else if (n <= 921600) nBytes = n * 3 / 16;
    else nBytes = n / 8;
    // Adding 2047 rounds to the nearest multiple, with an exact half going down. 1280 x 720 in
    // H.264 gives 172800, which becomes 172032, so the result can be below the formula's value.
    nBytes = (nBytes + 2047) & ~(uint64_t)4095;
    // A tiny picture rounds to 0, which callers would read as a bad size.
    if (nBytes == 0) nBytes = 4096;
    return nBytes > 0x7FFFF000u ? 0 : (uint32_t)nBytes;
}

void AvH264ParamsReset(AvH264Params *pParams) {
    if (pParams) memset(pParams, 0, sizeof *pParams);
}

int AvH264ParamsAdd(AvH264Params *p, const unsigned char *pNal, uint32_t nLen) {
    if (!p || !pNal || nLen == 0) return 0;
    int nType = pNal[0] & kNalTypeMask;
    // Base64 of n bytes takes 4 * ceil(n / 3) characters.
    int nNeed = (int)((nLen + 2) / 3 * 4);
    if (nType == kNalSps) {
        // Resetting before the size check means an SPS that is refused also discards the earlier
        // text, and a PPS after it is ignored.
        AvH264ParamsReset(p);
        // Four bytes are the header and the three profile bytes copied below. The extra 1 is room
        // for the terminating zero.
        if (nLen < 4 || nNeed + 1 > (int)sizeof p->szText) return 0;
        memcpy(p->abProfile, pNal + 1, 3);
        // nLen counts characters without the terminating zero, so the comma later lands right
        // after the SPS: a 10-byte unit takes 16 characters and the comma goes to index 16.
        p->nLen = (int)Base64EncodeBinary(p->szText, pNal, nLen) - 1;
        p->bHaveSps = 1;
        return 0;
    }
    // Only the first PPS after an SPS is taken; further ones are ignored until another SPS starts
    // the text over.
    if (nType == kNalPps && p->bHaveSps && !p->bHavePps) {
        // Counts the comma, the Base64 text and the terminating zero. A PPS that is too large
        // changes nothing, so a later one can still complete the text.
        if (p->nLen + 1 + nNeed + 1 > (int)sizeof p->szText) return 0;
        p->szText[p->nLen++] = ',';
        p->nLen += (int)Base64EncodeBinary(p->szText + p->nLen, pNal, nLen) - 1;
        p->bHavePps = 1;
        return 1;
    }
    return 0;
}

int AvAdaptStep(AvAdaptState *s, int bDelayed, int nFps, int nBitrate, int nNow) {
    if (!s) return 0;
    int nFpsCut = s->nFpsCut, nBitrateCut = s->nBitrateCut;
    // Taken from the configured bitrate, not the reduced one, so steps down and up are the same
    // size.
    int nStep = nBitrate / 16;
    if (bDelayed) {
        // The frame-rate cut ends at nFps - 1, leaving one frame per second.
        if (nFpsCut + 1 < nFps) nFpsCut++;
        if (nBitrateCut + 32 < nBitrate) {
            // At 512 kbit/s the step is 32 and the cut stops at 480. The clamp matters when a full
            // step would pass nBitrate - 32.
            nBitrateCut += nStep;
            if (nBitrateCut > nBitrate - 32) nBitrateCut = nBitrate - 32;
        }
    } else {
        // Only recovery waits; cuts apply at once. Each step back renews nLastChange, so the next
        // needs the full wait again.
        if ((nFpsCut == 0 && nBitrateCut == 0) || nNow - s->nLastChange < AVPACK_ADAPT_RECOVER_S)
            return 0;
        nFpsCut = nFpsCut > 0 ? nFpsCut - 1 : 0;
        nBitrateCut = nBitrateCut > nStep ? nBitrateCut - nStep : 0;
    }
    // When both cuts are at their limit the time stays as it was, so the recovery wait runs from
    // the last real change.
    if (nFpsCut == s->nFpsCut && nBitrateCut == s->nBitrateCut) return 0;
    s->nFpsCut = nFpsCut;
    s->nBitrateCut = nBitrateCut;
    s->nLastChange = nNow;
    return 1;
}

int ProgramSdp(const ProgramSdpInfo *pInfo, char *pszSession, int nSize, ProgramSdpAddFn pfnAdd,
               void *pUser, ProgramSdpTracks *pTracks) {
    if (!pInfo || !pszSession || nSize <= 0 || !pfnAdd || !pTracks) return 0;
    // Outputs are emptied before the text checks, so a rejected name leaves no session text and no
    // tracks. A later failure does not take back tracks that pfnAdd has already accepted.
    pszSession[0] = 0;
    pTracks->nCount = 0;
    pTracks->nVideo = pTracks->nAudio = pTracks->nData = -1;
    const char *pszGroup = pInfo->pszGroupName ? pInfo->pszGroupName : "";
    const char *pszNick = pInfo->pszNickName ? pInfo->pszNickName : "";
    if (HasLineBreak(pszGroup) || HasLineBreak(pszNick)) return 0;
    if (!Format(pszSession, nSize,
                "a=DevVer:%s\r\na=GroupName:%s\r\na=NickName:%s\r\na=CfgSection:PROG_CHN%d\r\n"
                "a=voiceout:%d\r\n",
                PROGRAM_SDP_DEVVER, pszGroup, pszNick, pInfo->nProgIndex, pInfo->bVoiceOut ? 1 : 0))
        return 0;

    char szMedia[PROGRAM_SDP_MEDIA_MAX];
    // Offers the text just formatted in szMedia. The count rises only on acceptance, so a refused
    // track's number is used again: with video refused, audio gets index 0 and trackID=1.
    auto add = [&](int nPt, int nClock, int *pnIndex) {
        if (pfnAdd(pUser, szMedia, nPt, nClock)) *pnIndex = pTracks->nCount++;
    };
    if (pInfo->nVideoPt == AVPACK_PT_H264) {
        const char *pszSets = pInfo->pszParamSets ? pInfo->pszParamSets : "";
        // Padding and the separator are let through before the alphabet lookup; any other
        // character fails the whole description.
        for (const char *pc = pszSets; *pc; pc++)
            if (*pc != ',' && *pc != '=' && Base64CharValue(*pc) < 0) return 0;
        // framesize takes width first and cliprect height first, so the two sizes are passed twice
        // in opposite order: 640 x 480 gives 640-480 and 0,0,480,640.
        if (!Format(szMedia, sizeof szMedia,
                    "m=video 0 RTP/AVP 96\r\na=control:trackID=%d\r\na=rtpmap:96 H264/1000\r\n"
                    "a=fmtp:96 profile-level-id=%02X%02X%02X; sprop-parameter-sets=%s; "
                    "packetization-mode=1\r\nb=AS:%d\r\na=framesize:96 %d-%d\r\n"
                    "a=cliprect:0,0,%d,%d\r\na=framerate:%d\r\n",
                    pTracks->nCount + 1, pInfo->abProfile[0], pInfo->abProfile[1],
                    pInfo->abProfile[2], pszSets, pInfo->nBitrate, pInfo->nWidth, pInfo->nHeight,
                    pInfo->nHeight, pInfo->nWidth, pInfo->nFps))
            return 0;
        add(AVPACK_PT_H264, AVPACK_CLOCK_H264, &pTracks->nVideo);
    } else if (pInfo->nVideoPt == AVPACK_PT_JPEG) {
        if (!Format(szMedia, sizeof szMedia,
                    "m=video 0 RTP/AVP 26\r\na=control:trackID=%d\r\na=rtpmap:26 JPEG/90000\r\n"
                    "b=AS:%d\r\na=framesize:26 %d-%d\r\na=cliprect:0,0,%d,%d\r\na=framerate:%d\r\n",
                    pTracks->nCount + 1, pInfo->nBitrate, pInfo->nWidth, pInfo->nHeight,
                    pInfo->nHeight, pInfo->nWidth, pInfo->nFps))
            return 0;
        add(AVPACK_PT_JPEG, AVPACK_CLOCK_JPEG, &pTracks->nVideo);
    }
    // PCMU is payload type 0, so 0 cannot stand for a missing audio track; any value other than
    // these two adds none.
    if (pInfo->nAudioPt == AVPACK_PT_PCMU || pInfo->nAudioPt == AVPACK_PT_AMR) {
        bool bAmr = pInfo->nAudioPt == AVPACK_PT_AMR;
        int nPt = pInfo->nAudioPt;
        // One template serves both codecs. The 64 for PCMU is 8000 samples of 8 bits a second.
        if (!Format(szMedia, sizeof szMedia,
                    "m=audio 0 RTP/AVP %d\r\na=control:trackID=%d\r\na=rtpmap:%d %s/8000/1\r\n"
                    "a=fmtp:%d octet-align=1\r\nb=AS:%d\r\n",
                    nPt, pTracks->nCount + 1, nPt, bAmr ? "AMR" : "PCMU", nPt, bAmr ? 12 : 64))
            return 0;
        add(nPt, AVPACK_CLOCK_AUDIO, &pTracks->nAudio);
    }
    if (pInfo->bDataTrack) {
        // Offered last, so the data track never shifts the numbers of video and audio.
        if (!Format(szMedia, sizeof szMedia,
                    "m=application 0 RTP/AVP %d\r\na=control:trackID=%d\r\na=rtpmap:%d X-PLIM/1000\r\n"
                    "a=fmtp:%d octet-align=1\r\nb=AS:2\r\n",
                    AVPACK_PT_DATA, pTracks->nCount + 1, AVPACK_PT_DATA, AVPACK_PT_DATA))
            return 0;
        add(AVPACK_PT_DATA, AVPACK_CLOCK_DATA, &pTracks->nData);
    }
    return 1;
}

} // extern "C"
