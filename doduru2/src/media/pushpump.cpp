// Media pump of the push sessions (see pushpump.h).
#include "media/pushpump.h"

#include <string.h>
#include <unistd.h>

#include <new>

#include "media/encoders.h"
#include "rtsp/rtp.h"
#include "sys/process.h"

namespace {

// Turns the encoder group's output into RTP traffic for one program and hands copies to the
// recorders. A pump step fetches one batch, sends its video frames and then its gathered audio,
// and gives the batch back. Both media share one clock, set from a video frame or a parameter set,
// so audio waits until it exists. A refused packet marks the session as backed up; frames are then
// skipped until the backlog is gone, and H.264 resumes at a key frame. These changes also drive
// the rate adaptation of remote pushes.
const uint32_t kRecordNalLimit = 65520; // a recorded unit's length field must hold it

// Byte nAt of a pack whose data may wrap into its second piece (0 past the end).
unsigned char PackByte(const VENC_PACK_S &p, uint32_t nAt) {
    // A pack is read as one run of bytes over two pieces: with pieces of 10 and 6 bytes, offset 12
    // is byte 2 of the second.
    if (nAt < p.u32Len[0]) return p.pu8Addr[0][nAt];
    nAt -= p.u32Len[0];
    return nAt < p.u32Len[1] ? p.pu8Addr[1][nAt] : 0;
}

uint32_t PackLen(const VENC_PACK_S &p) { return p.u32Len[0] + p.u32Len[1]; }

// Bytes of start code at the head of a pack.
uint32_t StartCodeLen(const VENC_PACK_S &p) {
    uint32_t n = PackLen(p);
    // Read through PackByte because the start code itself may straddle the two pieces. The
    // four-byte form needs its own test: its third byte is 0, so the three-byte test would not
    // match it.
    if (n >= 4 && PackByte(p, 0) == 0 && PackByte(p, 1) == 0 && PackByte(p, 2) == 0 && PackByte(p, 3) == 1)
        return 4;
    if (n >= 3 && PackByte(p, 0) == 0 && PackByte(p, 1) == 0 && PackByte(p, 2) == 1) return 3;
    return 0;
}

// Copies nLen bytes from offset nAt of a pack (both pieces).
void CopyPack(const VENC_PACK_S &p, uint32_t nAt, unsigned char *pDst, uint32_t nLen) {
    // The range must lie within the pack, as nothing is checked here. With pieces of 10 and 6
    // bytes, offset 4 and length 12 copy 6 bytes from the first piece, then nAt becomes 10 and the
    // other 6 come from the start of the second.
    if (nAt < p.u32Len[0]) {
        uint32_t n = p.u32Len[0] - nAt < nLen ? p.u32Len[0] - nAt : nLen;
        memcpy(pDst, p.pu8Addr[0] + nAt, n);
        pDst += n;
        nLen -= n;
        nAt = p.u32Len[0];
    }
    if (nLen > 0) memcpy(pDst, p.pu8Addr[1] + (nAt - p.u32Len[0]), nLen);
}

uint32_t FrameLen(const VENC_STREAM_S &f) {
    // Summed in 64 bits so that many packs cannot wrap the total, then capped at the largest int
    // because the length is later passed on as one.
    uint64_t n = 0;
    for (uint32_t i = 0; i < f.u32PackCount; i++) n += PackLen(f.pstPack[i]);
    return n > 0x7FFFFFFFu ? 0x7FFFFFFFu : (uint32_t)n;
}

// Stream time in ms of an encoder time stamp; earlier stamps give 0.
uint32_t StreamMs(const PushSession &s, uint64_t nTs) {
    // Encoder stamps are in microseconds. The test comes before the subtraction, which is unsigned
    // and would turn an earlier stamp into a huge time.
    return nTs > s.nBeginTs ? (uint32_t)((nTs - s.nBeginTs) / 1000) : 0;
}

void RefuseBlock(PushSession &s) {
    // The exchange tells a new back-up from one already known, so bStepRefused marks the change of
    // state and CheckPush makes one adaptation step for it.
    if (!s.bDelayed.exchange(1)) s.bStepRefused = true;
}

void LogCounters(PushSession &s) {
    unsigned int n;
    // The packer's count is compared with the count last logged. When the limiter holds a line
    // back, the logged count stays as it is, so the next permitted line covers everything since.
    if (s.packer.nBigNals != s.nBigNalsLogged && s.logBigNal.Allow(&n)) {
        trace_print("Tool big nal=%u!\r\n", (unsigned int)(s.packer.nBigNals - s.nBigNalsLogged));
        s.nBigNalsLogged = s.packer.nBigNals;
    }
    if (s.packer.nBadAudio != s.nBadAudioLogged && s.logBadAmr.Allow(&n)) {
        trace_print("AMR audio data error! mode=%d,size=%d,pass_len=%u\n", s.packer.nBadType,
                    s.packer.nBadSize, (unsigned int)s.packer.nBadAt);
        s.nBadAudioLogged = s.packer.nBadAudio;
    }
}

// Frames to wait for a key frame before asking again: one GOP.
uint32_t KeyWaitFrames(const ProgRecord *pProg) {
    VeRecord stVe;
    const bool bVe = CfgModelCopyVe(pProg, &stVe) != 0;
    // The configured GOP is used when there is one, otherwise two seconds of frames: 25 frames per
    // second give 50. Without a usable record it is 50 as well, so the wait is never zero.
    if (bVe && stVe.nGop > 0) return (uint32_t)stVe.nGop;
    return bVe && stVe.nFps > 0 ? 2u * (uint32_t)stVe.nFps : 50u;
}

void FlushAudio(ProgRecord *pProg, PushSession &s) {
    if (s.nAudioLen > 0) {
        // The whole gathering goes out under the time of its first frame.
        if (pProg->nAudioCodec == CFG_ACODEC_AMR) AmrPushProc(pProg, s.nAudioTime, s.pAudioBuff, s.nAudioLen);
        else if (pProg->nAudioCodec == CFG_ACODEC_G711)
            G711PushProc(pProg, s.nAudioTime, s.pAudioBuff, s.nAudioLen);
        s.nLastAudioMs = s.nAudioTime;
    }
    // Emptied whatever the push returned: a refused or held-back gathering is dropped, not sent
    // again later.
    s.nAudioLen = 0;
    s.nAudioFrames = 0;
}

void PumpVideo(ProgRecord *pProg, PushSession &s, const VENC_STREAM_S &f) {
    if (f.u32PackCount == 0 || !f.pstPack) return;
    uint64_t nTs = f.pstPack[0].u64PTS;
    // GetH264Param may have set the begin time already; otherwise the first frame after a clock
    // reset becomes time 0.
    if (!s.bBeginSet) {
        s.bBeginSet = true;
        s.nBeginTs = nTs;
        trace_print("Reset1 nBeginTimeStamp=%llu\n", (unsigned long long)nTs);
    }
    uint32_t nPrev = s.nLastVideoMs;
    uint32_t nMs = StreamMs(s, nTs);
    // Soon after a start the encoder's clock may leap. The begin time is then moved so that this
    // frame follows the last by 20 ms and later frames continue from there. With the last frame at
    // 400 ms and this one computed as 5400, it becomes 420 and nBeginTs is its stamp minus 420000.
    // The guard counts sent frames, so skipped ones do not use it up.
    if (s.nFramesSent < PUMP_EARLY_FRAMES && (int32_t)(nMs - nPrev) > PUMP_EARLY_JUMP_MS) {
        nMs = nPrev + 20;
        s.nBeginTs = nTs - (uint64_t)nMs * 1000;
        trace_print("Reset2 nBeginTimeStamp=%llu\n", (unsigned long long)s.nBeginTs);
    }
    // Stored before the push, so the clock moves on even for a frame that is then skipped.
    s.nLastVideoMs = nMs;
    if (pProg->nVideoPayloadType == CFG_PT_H264) H264PushProc(pProg, nMs, &f);
    else if (pProg->nVideoPayloadType == CFG_PT_JPEG) JpegPushProc(pProg, nMs, &f);
}

void PumpAudio(ProgRecord *pProg, PushSession &s, const AVENC_STREAM_S &st) {
    // Without a begin time there is nothing to measure audio against, so sound ahead of the first
    // video frame is dropped.
    if (!s.bBeginSet || !s.pAudioBuff || pProg->nAudioCodec == CFG_ACODEC_NONE) return;
    const uint32_t nPrevAudio = s.nLastAudioMs;
    const int nHeader = pProg->nAudioCodec == CFG_ACODEC_G711 ? PUMP_G711_HEADER : 0;
    for (uint32_t j = 0; j < st.u32AudioFrames && j < AVENC_MAX_AUDIO_FRAMES; j++) {
        const AUDIO_STREAM_S &a = st.astAudio[j];
        // A frame with nothing behind its platform header carries no sound. This test also keeps
        // the subtraction below from wrapping.
        if (!a.pStream || a.u32Len <= (uint32_t)nHeader) continue;
        int nLen = (int)(a.u32Len - (uint32_t)nHeader);
        if (nLen > PUSH_AUDIO_BUFF) continue; // no frame is that large: not audio of ours
        // Makes room before the copy. As a single frame is at most the buffer's size, it fits once
        // the gathering is empty.
        if (s.nAudioLen + nLen > PUSH_AUDIO_BUFF) FlushAudio(pProg, s);
        // The first frame of a gathering gives its time; frames appended later do not change it.
        if (s.nAudioLen == 0) {
            if (a.u64TimeStamp < s.nBeginTs) break; // older than the stream: the rest too
            uint32_t nMs = StreamMs(s, a.u64TimeStamp);
            unsigned int nRep;
            if (s.nFramesSent < PUMP_EARLY_FRAMES && (int32_t)(nMs - nPrevAudio) > PUMP_EARLY_JUMP_MS) {
                if (s.logAudioJump.Allow(&nRep))
                    trace_print("Too large audio TimeStamp offset=%lu\n", (unsigned long)(nMs - nPrevAudio));
                // Unlike the video guard this leaves nBeginTs alone, because video runs on the
                // same clock; just this gathering's time is corrected. With the previous one at
                // 100 ms, a computed 3100 becomes 120.
                nMs = nPrevAudio + 20;
            }
            s.nAudioTime = nMs;
        }
        memcpy(s.pAudioBuff + s.nAudioLen, a.pStream + nHeader, (size_t)nLen);
        s.nAudioLen += nLen;
        s.nAudioFrames++;
        // The batch's last frame flushes too, so that sound does not wait for a later batch to
        // fill the gathering.
        bool bLast = j + 1 == st.u32AudioFrames;
        if (bLast || s.nAudioFrames >= PUMP_AUDIO_FRAMES || s.nAudioLen > PUMP_AUDIO_FLUSH) FlushAudio(pProg, s);
    }
}

} // namespace

// Must run before GetH264Param, which sets the begin time again. Clearing nFramesSent arms the
// early-jump guard anew, and gathered sound not yet sent is dropped.
void PumpResetClock(PushSession *pS) {
    pS->bBeginSet = false;
    pS->nBeginTs = 0;
    pS->nFramesSent = 0;
    pS->nLastVideoMs = 0;
    pS->nLastAudioMs = 0;
    pS->nAudioLen = 0;
    pS->nAudioFrames = 0;
}

void PumpAwaitKeyFrame(ProgRecord *pProg, PushSession *pS) {
    // JPEG must not get the flag: its packer does not clear it, and AudioPush would hold the sound
    // back for good.
    if (pProg->nVideoPayloadType != CFG_PT_H264) return;
    pS->bAwaitKey = true;
    pS->nAwaitFrames = 0;
    pS->nKeyWaitFrames = KeyWaitFrames(pProg); // taken once: no lock per frame
    RequestProgIdr(pProg);
}

// The old contents are not carried over, and pointers into the old buffer die when it grows.
// Callers therefore reserve the full size before they fill it.
int ReallocVideoFrameBuffer(ProgRecord *pProg, uint32_t nBytes) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS) return -1;
    if (nBytes <= pS->nFrameBufSize && pS->pFrameBuf) return 0;
    // Rounded up to whole 4096-byte blocks, so slightly larger frames do not reallocate again:
    // 5000 bytes give 8192. The sum is done in 64 bits so that rounding cannot wrap.
    uint64_t nNew = ((uint64_t)nBytes + 4095) & ~(uint64_t)4095;
    unsigned char *p = nNew <= 0x7FFFF000u ? new (std::nothrow) unsigned char[nNew] : nullptr;
    if (!p) {
        trace_print("ReallocVideoFrameBuffer from %u to %u failed!.\n", pS->nFrameBufSize, (unsigned int)nNew);
        return -1;
    }
    trace_print("ReallocVideoFrameBuffer from %u to %u OK.\n", pS->nFrameBufSize, (unsigned int)nNew);
    // Freed after the new buffer is in hand, which keeps the old one usable when allocation fails.
    delete[] pS->pFrameBuf;
    pS->pFrameBuf = p;
    pS->nFrameBufSize = (uint32_t)nNew;
    return 1;
}

int H264PushProc(ProgRecord *pProg, uint32_t nTimeMs, const VENC_STREAM_S *pFrame) {
    PushSession &s = *PushSessionOf(pProg);
    const PushHooks *pH = PushHooksGet();
    const VENC_STREAM_S &f = *pFrame;
    uint32_t nPacks = f.u32PackCount < VENC_MAX_PACKS_PER_FRAME ? f.u32PackCount : VENC_MAX_PACKS_PER_FRAME;
    if (nPacks == 0) return 0;
    // Comes before every skip below, so motion detection also gets frames the connection does not
    // take.
    if (pH->pfnMdFrame) pH->pfnMdFrame(pProg);
    // The low five bits of the byte after the start code are the H.264 unit type; 7 is a sequence
    // parameter set, which marks a key frame here.
    const int nFirstType = PackByte(f.pstPack[0], StartCodeLen(f.pstPack[0])) & 0x1F;

    // Recording copy: units with 16-bit lengths that count themselves.
    if (pH->pfnIsRecording && pH->pfnRecordSample && pH->pfnIsRecording(pProg)) {
        uint64_t nNeed = 0;
        // Counts two length bytes per unit and includes units the loop below skips, so the buffer
        // is large enough in either case.
        for (uint32_t i = 0; i < nPacks; i++) nNeed += PackLen(f.pstPack[i]) - StartCodeLen(f.pstPack[i]) + 2;
        if (nNeed <= 0x7FFFFFFFu && ReallocVideoFrameBuffer(pProg, (uint32_t)nNeed) >= 0) {
            uint32_t nAt = 0;
            for (uint32_t i = 0; i < nPacks; i++) {
                const VENC_PACK_S &p = f.pstPack[i];
                uint32_t nSc = StartCodeLen(p), nNal = PackLen(p) - nSc;
                unsigned int nRep;
                if (nNal >= kRecordNalLimit) {
                    if (s.logSkipNal.Allow(&nRep)) trace_print("Skip NalSize=%u!.\n", nNal);
                    continue;
                }
                // High byte first, and the length includes its own two bytes: a unit of 1000 bytes
                // is stored as 1002, that is 0x03 0xEA.
                s.pFrameBuf[nAt] = (unsigned char)((nNal + 2) >> 8);
                s.pFrameBuf[nAt + 1] = (unsigned char)(nNal + 2);
                CopyPack(p, nSc, s.pFrameBuf + nAt + 2, nNal);
                nAt += nNal + 2;
            }
            // Recording happens ahead of the back-up and key-frame tests, so recordings keep
            // frames the connection misses. The buffer is used again below for wrapped packs, so
            // these bytes do not last beyond this call.
            pH->pfnRecordSample(pProg, s.pFrameBuf, (int)nAt, nTimeMs,
                                nFirstType == 7 ? PUMP_REC_H264_KEY : PUMP_REC_H264);
        }
    }

    // Backed up: once the backlog is gone, video goes on at a key frame.
    const bool bKey = nFirstType == 7;
    if (s.bDelayed) {
        if (RtspIsBuffDelay(s.pClient) != 0) return 0;
        s.bDelayed = 0;
        s.bStepCleared = true;
        // If the frame that finds the backlog gone is itself a key frame, it is sent at once.
        // Otherwise the wait starts here and this frame already counts as its first.
        if (!bKey) PumpAwaitKeyFrame(pProg, &s);
    }
    // No viewer and no recording of the server starts on a P frame: the
    // first frame after a connect, a wake-up or a back-up is a key frame, by
    // rule, whatever the encoder had queued before the request took effect.
    if (s.bAwaitKey) {
        if (!bKey) {
            // The request is repeated even when the log line is held back. With a wait of 50, the
            // 50th frame without a key frame asks again and the count restarts.
            if (++s.nAwaitFrames >= s.nKeyWaitFrames) {
                unsigned int nRep;
                if (s.logAwaitKey.Allow(&nRep))
                    trace_print("H264PushProc(): no key frame within %u frames, asking again\n", s.nAwaitFrames);
                RequestProgIdr(pProg);
                s.nAwaitFrames = 0;
            }
            return 0;
        }
        s.bAwaitKey = false;
    }

    // Units as pointers; wrapped packs are made contiguous in the frame buffer.
    uint32_t nWrapped = 0;
    for (uint32_t i = 0; i < nPacks; i++)
        if (f.pstPack[i].u32Len[1] > 0) nWrapped += PackLen(f.pstPack[i]);
    // Reserved once for all wrapped packs before any pointer is taken. Growing the buffer inside
    // the loop would leave earlier entries of aNals pointing at freed memory.
    if (nWrapped > 0 && ReallocVideoFrameBuffer(pProg, nWrapped) < 0) return 0;
    uint32_t nAt = 0;
    for (uint32_t i = 0; i < nPacks; i++) {
        const VENC_PACK_S &p = f.pstPack[i];
        uint32_t nSc = StartCodeLen(p);
        if (p.u32Len[1] == 0) {
            // Points straight into the encoder's memory without a copy, so the batch must not be
            // released before the packer is done; CheckPush releases it after all pushes.
            s.aNals[i] = AvNal{p.pu8Addr[0] + nSc, p.u32Len[0] - nSc};
        } else {
            uint32_t nNal = PackLen(p) - nSc;
            CopyPack(p, nSc, s.pFrameBuf + nAt, nNal);
            s.aNals[i] = AvNal{s.pFrameBuf + nAt, nNal};
            nAt += nNal;
        }
    }
    int r = s.nVideoTrack >= 0 ? AvPackH264(&s.packer, s.nVideoTrack, nTimeMs, s.aNals, (int)nPacks) : 0;
    LogCounters(s);
    // Tested ahead of the general failure case: a refusal backs the session up, whereas other
    // results of 0 or less just skip the frame.
    if (r == AVPACK_REFUSED) {
        RefuseBlock(s);
        return 0;
    }
    if (r <= 0) return 0;
    s.nFramesSent++;
    s.nBytesSent += (uint64_t)r;
    return 1;
}

int JpegPushProc(ProgRecord *pProg, uint32_t nTimeMs, const VENC_STREAM_S *pFrame) {
    PushSession &s = *PushSessionOf(pProg);
    const PushHooks *pH = PushHooksGet();
    const VENC_STREAM_S &f = *pFrame;
    uint32_t nPacks = f.u32PackCount < VENC_MAX_PACKS_PER_FRAME ? f.u32PackCount : VENC_MAX_PACKS_PER_FRAME;
    // Without a video track this returns before motion detection is fed, unlike the H.264 path.
    if (nPacks == 0 || s.nVideoTrack < 0) return 0;
    if (pH->pfnMdFrame) pH->pfnMdFrame(pProg);
    uint32_t nLen = FrameLen(f);
    if (nLen == 0 || ReallocVideoFrameBuffer(pProg, nLen) < 0) return 0;
    unsigned int nRep;
    if (s.bDelayed) {
        if (RtspIsBuffDelay(s.pClient)) {
            if (s.logFull.Allow(&nRep)) trace_print("Rtsp Buffer is Full\n");
            return 0;
        }
        // No wait for a key frame is needed, so the frame at hand goes out at once.
        s.bDelayed = 0;
        s.bStepCleared = true;
    }
    uint32_t nAt = 0;
    for (uint32_t i = 0; i < nPacks; i++) {
        // Copied from offset 0, as JPEG data has no start code to strip. The frame must be
        // contiguous for the check and the packer below.
        CopyPack(f.pstPack[i], 0, s.pFrameBuf + nAt, PackLen(f.pstPack[i]));
        nAt += PackLen(f.pstPack[i]);
    }
    // Only a refusal of the connection backs the session up (rate and
    // bitrate cuts follow it); a frame the packer cannot describe is skipped
    // and counted, and the log tells of it once in a while.
    const char *pszWhy = "";
    if (!RtspJpegFrameUsable(s.pFrameBuf, (int)nLen, &pszWhy)) {
        s.nJpegRefused++;
        if (s.logBadJpeg.Allow(&nRep))
            trace_print("JpegPushProc(): frame skipped, the packer refuses it (%s): %u so far\n", pszWhy,
                        s.nJpegRefused);
        return 0;
    }
    // RTP video time runs at 90 kHz, 90 ticks per millisecond: 100 ms is 9000.
    int r = RtspSendJpegFrame(s.pClient, s.pFrameBuf, (int)nLen, nTimeMs * 90, s.nVideoTrack, s.pPacketBuf);
    if (r <= 0) {
        RefuseBlock(s);
        return 0;
    }
    s.nFramesSent++;
    s.nBytesSent += (uint64_t)r;
    return 1;
}

namespace {

int AudioPush(ProgRecord *pProg, uint32_t nTimeMs, const unsigned char *pData, int nLen, bool bAmr) {
    PushSession &s = *PushSessionOf(pProg);
    const PushHooks *pH = PushHooksGet();
    // Recorders get the sound before the connection's state is looked at, so a back-up leaves no
    // gap in a recording.
    if (pH->pfnIsRecording && pH->pfnRecordSample && pH->pfnIsRecording(pProg))
        pH->pfnRecordSample(pProg, pData, nLen, nTimeMs, PUMP_REC_AUDIO);
    // Sound is held back together with the picture while a key frame is awaited, so it does not
    // run ahead of the video.
    if (s.bDelayed || s.bAwaitKey || s.nAudioTrack < 0) return 0;
    uint32_t nTs = nTimeMs * 8; // 8000 Hz; wraps with the millisecond clock
    int r = bAmr ? AvPackAmr(&s.packer, s.nAudioTrack, nTs, pData, nLen)
                 : AvPackG711(&s.packer, s.nAudioTrack, nTs, pData, nLen);
    LogCounters(s);
    if (r == AVPACK_REFUSED) {
        RefuseBlock(s);
        return 0;
    }
    if (r <= 0) return 0;
    // Audio adds to the bytes but not to nFramesSent, which the early-jump guards read as a count
    // of video frames.
    s.nBytesSent += (uint64_t)r;
    return 1;
}

} // namespace

int AmrPushProc(ProgRecord *pProg, uint32_t nTimeMs, const unsigned char *pData, int nLen) {
    return AudioPush(pProg, nTimeMs, pData, nLen, true);
}

int G711PushProc(ProgRecord *pProg, uint32_t nTimeMs, const unsigned char *pData, int nLen) {
    return AudioPush(pProg, nTimeMs, pData, nLen, false);
}

void AdaptProgBitrate(ProgRecord *pProg, int bDelayed) {
    PushSession *pS = PushSessionOf(pProg);
    VeRecord stVe;
    if (!pS || !CfgModelCopyVe(pProg, &stVe)) return;
    int nFps = stVe.nFps, nBitrate = stVe.nBitrate;
    // The cuts are kept in adapt and taken from the configured values every time, so they do not
    // compound: 25 frames per second with a cut of 5 give 20. A step that changes nothing leaves
    // the encoder alone.
    if (!AvAdaptStep(&pS->adapt, bDelayed, nFps, nBitrate, getElapsedTime())) return;
    AdjustProgBitrate(pProg, nFps - pS->adapt.nFpsCut, nBitrate - pS->adapt.nBitrateCut);
}

void CheckPush(ProgRecord *pProg) {
    PushSession &s = *PushSessionOf(pProg);
    const PushHooks *pH = PushHooksGet();
    int nNow = getElapsedTime();
    // Done before waiting for output, so recording schedules are followed even when the encoder
    // delivers nothing.
    if (pH->pfnCheckSchedules && pProg->nNumRecSchedules > 0 &&
        nNow - s.nLastScheduleCheck >= PUMP_SCHEDULE_CHECK_S) {
        s.nLastScheduleCheck = nNow;
        pH->pfnCheckSchedules(pProg);
    }

    AVENC_STREAM_S st;
    memset(&st, 0, sizeof st);
    int r = GetProgStream(pProg, &st, PUMP_WAIT_MS);
    // No output within the wait is normal, and there is nothing to release.
    if (r == HI_ERR_AVENC_BUF_EMPTY) return;
    if (r != HI_SUCCESS) {
        unsigned int nRep;
        if (s.logGet.Allow(&nRep)) trace_print("HI_MPI_AVENC_GetStream(err=0x%X) failed!\n", (unsigned int)r);
        usleep(PUMP_WAIT_MS * 1000); // a lasting failure must not spin
        return;
    }
    // The flags describe this step alone; the pushes below set them and the end of the function
    // reads them.
    s.bStepRefused = s.bStepCleared = false;
    // Video goes first because its first frame may set the clock that the audio of the same batch
    // is measured against.
    for (uint32_t i = 0; i < st.u32VideoFrames && i < AVENC_MAX_VIDEO_FRAMES; i++) PumpVideo(pProg, s, st.astVideo[i]);
    PumpAudio(pProg, s, st);
    // Must follow all pushes, since unit pointers and audio data refer to the batch's own memory.
    ReleaseProgStream(pProg, &st);

    if (!pProg->bLocalServer) {
        // A refusal wins when a step both cleared an old back-up and met a new one. Programs
        // pushed to the local server are not adapted.
        if (s.bStepRefused) AdaptProgBitrate(pProg, 1);
        else if (s.bStepCleared) AdaptProgBitrate(pProg, 0);
    }
}

void PumpDiscard(ProgRecord *pProg, int nWaitMs) {
    AVENC_STREAM_S st;
    memset(&st, 0, sizeof st);
    int r = GetProgStream(pProg, &st, nWaitMs);
    // A batch is released only after a successful get; its contents are not looked at.
    if (r == HI_SUCCESS) ReleaseProgStream(pProg, &st);
    else if (r != HI_ERR_AVENC_BUF_EMPTY) usleep((useconds_t)nWaitMs * 1000); // a lasting failure must not spin
}

int GetH264Param(ProgRecord *pProg, AvH264Params *pParams) {
    PushSession *pS = PushSessionOf(pProg);
    if (!pS || !pParams) return 0;
    AvH264ParamsReset(pParams);
    unsigned int nStart = getTickCount();
    unsigned char aUnit[512];
    // The unsigned difference of the tick counts stays right when the counter wraps.
    while ((int)(getTickCount() - nStart) < PUMP_H264_PARAM_WAIT_MS) {
        AVENC_STREAM_S st;
        memset(&st, 0, sizeof st);
        int r = GetProgStream(pProg, &st, PUMP_WAIT_MS);
        if (r == HI_ERR_AVENC_BUF_EMPTY) continue;
        if (r != HI_SUCCESS) {
            trace_print("can't get stream, err=0x%X\n", (unsigned int)r);
            return 0;
        }
        bool bDone = false;
        for (uint32_t i = 0; i < st.u32VideoFrames && i < AVENC_MAX_VIDEO_FRAMES && !bDone; i++) {
            const VENC_STREAM_S &f = st.astVideo[i];
            for (uint32_t k = 0; k < f.u32PackCount && !bDone; k++) {
                const VENC_PACK_S &p = f.pstPack[k];
                uint32_t nSc = StartCodeLen(p), nNal = PackLen(p) - nSc;
                int nType = PackByte(p, nSc) & 0x1F;
                // Types 7 and 8 are the sequence and picture parameter sets. Units that are empty
                // or longer than aUnit are passed over, which keeps the copy below within its 512
                // bytes.
                if ((nType != 7 && nType != 8) || nNal == 0 || nNal > sizeof aUnit) continue;
                CopyPack(p, nSc, aUnit, nNal);
                if (AvH264ParamsAdd(pParams, aUnit, nNal)) {
                    // The stamp of the unit that completes the sets becomes time 0. As bBeginSet
                    // is now true, PumpVideo measures its first frame from here instead of
                    // starting its own clock.
                    pS->nBeginTs = p.u64PTS;
                    pS->bBeginSet = true;
                    trace_print("BeginTimeStamp=%llu\n", (unsigned long long)p.u64PTS);
                    bDone = true;
                }
            }
        }
        // Released on both paths before the result is returned, so the encoder gets its memory
        // back even on the batch that completes the sets.
        ReleaseProgStream(pProg, &st);
        if (bDone) return 1;
    }
    trace_print("can't get stream, err=0x%X\n", (unsigned int)HI_ERR_AVENC_BUF_EMPTY);
    return 0;
}
