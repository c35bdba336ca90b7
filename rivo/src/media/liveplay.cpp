#include "media/liveplay.h"

#include "base/rivolog.h"
#include "media/viewersend.h"
#include "rtp/rtphelp.h"

#include <stdio.h>
#include <string.h>

// The last video packet of the cache that starts a key frame, or null.
DataBlock *LastCachedKeyFrame(Program *pProgram)
{
    for (uintptr_t u = ListLast(&pProgram->cache, 0); u; u = ListPrev(&pProgram->cache, u, 0)) {
        DataBlock *p = reinterpret_cast<DataBlock *>(u);
        if ((p->uFlags & DB_VIDEO) && (p->uFlags & DB_KEY))
            return p;
    }
    return nullptr;
}

// Queues the cache from pStart to its end; the count queued. Sound and data
// cached after the key frame pStart but older than it are left out: queued
// behind the key frame, they would go out late in one burst, and players
// that time media by arrival would put the sound that much early.
int FillFromCache(ProgramViewer *pViewer, DataBlock *pStart)
{
    RtspSession *pSession = pViewer->pSession;
    Program *pProgram = pViewer->pProgram;
    int nOut = 0;
    for (uintptr_t u = reinterpret_cast<uintptr_t>(pStart); u; u = ListNext(&pProgram->cache, u, 0)) {
        DataBlock *p = reinterpret_cast<DataBlock *>(u);
        int nTrack = TrackOfPayload(pSession, FramePayloadType(p));
        if (nTrack < 0)
            continue;
        if (!(p->uFlags & DB_VIDEO) && (int32_t)(p->uMediaTime - pStart->uMediaTime) < 0)
            continue;
        if (pSession->nBlocked >= SESSION_CROWDED_BLOCKS && !(p->uFlags & DB_VIDEO))
            continue;
        // Shared with the cache; UDP viewers send what follows the prefix.
        DataBlockAddRef(p);
        if (!OutQueuePush(&pSession->outq, p)) {
            DataBlockRelease(p);
            LogPrintf("MakeDataBlock() failed!\r\n");
            break;
        }
        nOut++;
        ViewerTrack &v = pViewer->aTrack[nTrack];
        if (!v.bHaveFirst && p->nLen >= 16) {
            const unsigned char *pRtp = DataBlockBytes(p) + 4;
            pSession->aTracks[nTrack].uFirstSeq = ((unsigned)pRtp[2] << 8) | pRtp[3];
            v.uFirstMediaTime = p->uMediaTime;
            v.uFirstRtpTs = Be32(pRtp + 4);
            v.bHaveFirst = 1;
        }
    }
    return nOut;
}

namespace {

// The earliest media time of the first packets queued for the viewer's
// tracks: 1 with *puMs, 0 none was queued.
int StartMediaTime(const ProgramViewer *pViewer, uint32_t *puMs)
{
    const RtspSession *pSession = pViewer->pSession;
    int bStart = 0;
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        const ViewerTrack &v = pViewer->aTrack[i];
        if (pSession->aTracks[i].bSetup && v.bHaveFirst && (!bStart || (int32_t)(v.uFirstMediaTime - *puMs) < 0)) {
            *puMs = v.uFirstMediaTime;
            bStart = 1;
        }
    }
    return bStart;
}

// Where a live viewer's track starts: its first packet queued.
struct TrackStart {
    int bHave;
    uint32_t uSeq;
    uint32_t uTs;
    uint32_t uMs;
};

// RTP-Info of a live viewer's PLAY from where its tracks start: per track the
// first packet queued (seq) and, on every track, the RTP time of one instant,
// the earliest queued packet, so that players line the tracks up from the
// first packet on. Without queued packets the items carry the URL only.
void PrintLiveRtpInfo(const ProgramViewer *pViewer, const TrackStart *aStart, const char *pszUrl, char *pszOut,
                      size_t nSize)
{
    const RtspSession *pSession = pViewer->pSession;
    const Program *pProgram = pViewer->pProgram;
    uint32_t uStart = 0;
    int bStart = 0;
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++)
        if (pSession->aTracks[i].bSetup && aStart[i].bHave && (!bStart || (int32_t)(aStart[i].uMs - uStart) < 0)) {
            uStart = aStart[i].uMs;
            bStart = 1;
        }
    size_t nPos = 0;
    pszOut[0] = '\0';
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS && i < pProgram->nTracks; i++) {
        const SessionTrack &t = pSession->aTracks[i];
        const TrackStart &a = aStart[i];
        if (!t.bSetup)
            continue;
        int n;
        if (!bStart)
            n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d,", pszUrl, t.nTrackId);
        else if (a.bHave)
            n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d;seq=%u;rtptime=%u,", pszUrl, t.nTrackId,
                         (unsigned)a.uSeq,
                         (unsigned)(a.uTs + ProgramTrackTsAtMs(pProgram, i, uStart) -
                                    ProgramTrackTsAtMs(pProgram, i, a.uMs)));
        else
            n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d;rtptime=%u,", pszUrl, t.nTrackId,
                         (unsigned)ProgramTrackTsAtMs(pProgram, i, uStart));
        if (n < 0 || (size_t)n >= nSize - nPos)
            break;
        nPos += (size_t)n;
    }
    if (nPos > 0 && pszOut[nPos - 1] == ',')
        pszOut[--nPos] = '\0';
}

} // namespace

// RTP-Info of a live viewer's first PLAY: its first packets.
void BuildLiveRtpInfo(const ProgramViewer *pViewer, const char *pszUrl, char *pszOut, size_t nSize)
{
    const RtspSession *pSession = pViewer->pSession;
    TrackStart aStart[SESSION_MAX_TRACKS] = {};
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        const ViewerTrack &v = pViewer->aTrack[i];
        aStart[i] = {v.bHaveFirst, pSession->aTracks[i].uFirstSeq, v.uFirstRtpTs, v.uFirstMediaTime};
    }
    PrintLiveRtpInfo(pViewer, aStart, pszUrl, pszOut, nSize);
}

// RTP-Info of a resumed live viewer: the first packets queued behind pAfter
// (the cached key frame on). Waiting for the next key frame it has none: the
// RTP time of the live edge then, where it goes on, without a seq (what comes
// before the key frame is left out).
void BuildResumeRtpInfo(ProgramViewer *pViewer, const DataBlock *pAfter, const char *pszUrl, char *pszOut,
                        size_t nSize)
{
    RtspSession *pSession = pViewer->pSession;
    OutQueue *pQueue = &pSession->outq;
    TrackStart aStart[SESSION_MAX_TRACKS] = {};
    uint32_t i = 0;
    if (pAfter) {
        while (i < pQueue->nItems && EntryAt(pQueue, i).pBlock != pAfter)
            i++;
        i++;
    }
    int bAny = 0;
    for (; i < pQueue->nItems; i++) {
        const DataBlock *p = EntryAt(pQueue, i).pBlock;
        const unsigned char *pFrame = DataBlockBytes(p);
        if (!(p->uFlags & DB_MEDIA) || p->nLen < 16 || pFrame[0] != '$' || (pFrame[5] >= 200 && pFrame[5] <= 204))
            continue;
        int nTrack = TrackOfPayload(pSession, FramePayloadType(p));
        if (nTrack < 0 || aStart[nTrack].bHave)
            continue;
        aStart[nTrack] = {1, ((uint32_t)pFrame[6] << 8) | pFrame[7], Be32(pFrame + 8), p->uMediaTime};
        bAny = 1;
    }
    if (bAny) {
        PrintLiveRtpInfo(pViewer, aStart, pszUrl, pszOut, nSize);
        return;
    }
    const Program *pProgram = pViewer->pProgram;
    uint64_t uNowNs = ProgramNowNs();
    size_t nPos = 0;
    pszOut[0] = '\0';
    for (int k = 0; k < pSession->nTracks && k < SESSION_MAX_TRACKS; k++) {
        const SessionTrack &t = pSession->aTracks[k];
        if (!t.bSetup)
            continue;
        uint32_t uTs = 0;
        int n = k < pProgram->nTracks && ProgramTrackLiveEdge(pProgram, k, uNowNs, 0, &uTs)
                    ? snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d;rtptime=%u,", pszUrl, t.nTrackId,
                               (unsigned)uTs)
                    : snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d,", pszUrl, t.nTrackId);
        if (n < 0 || (size_t)n >= nSize - nPos)
            break;
        nPos += (size_t)n;
    }
    if (nPos > 0 && pszOut[nPos - 1] == ',')
        pszOut[--nPos] = '\0';
}

// A data track may stay silent for hours, and a player that sets up every
// track waits for packets on each before it plays (GStreamer's playbin, whose
// sessions take a new source after two packets in sequence). A viewer of the
// data track that got none from the cache gets two packets without payload at
// its start: the track's SSRC, sequence numbers up to the one the pusher used
// last (its next packet follows on), the RTP time of uMs, where the viewer
// starts, queued after pAfter (in front of the backlog): players that time
// media by their arrival see the data track start with the others.
void QueueDataTrackStart(ProgramViewer *pViewer, uint32_t uMs, const DataBlock *pAfter)
{
    RtspSession *pSession = pViewer->pSession;
    Program *pProgram = pViewer->pProgram;
    int nTrack = pProgram->nDataTrack;
    if (nTrack < 0 || nTrack >= pSession->nTracks || nTrack >= SESSION_MAX_TRACKS ||
        !pSession->aTracks[nTrack].bSetup || pViewer->aTrack[nTrack].bHaveFirst)
        return;
    const SessionTrack &t = pSession->aTracks[nTrack];
    const TrackClock &c = pProgram->aClock[nTrack];
    uint16_t uLast = c.bSet ? c.uLastSeq : 0xFFFF;
    uint32_t uTs = ProgramTrackTsAtMs(pProgram, nTrack, uMs);
    uint32_t uSsrc = t.uSsrc ? t.uSsrc : pProgram->uSsrc;
    for (int k = 1; k >= 0; k--) {
        uint16_t uSeq = (uint16_t)(uLast - k);
        unsigned char a[4 + RTP_HEADER_SIZE] = {'$', (unsigned char)t.nRtpChannel, 0, RTP_HEADER_SIZE, 0x80,
                                                (unsigned char)(0x80 | (t.nPayloadType & 0x7F)),
                                                (unsigned char)(uSeq >> 8), (unsigned char)uSeq,
                                                (unsigned char)(uTs >> 24), (unsigned char)(uTs >> 16),
                                                (unsigned char)(uTs >> 8), (unsigned char)uTs,
                                                (unsigned char)(uSsrc >> 24), (unsigned char)(uSsrc >> 16),
                                                (unsigned char)(uSsrc >> 8), (unsigned char)uSsrc};
        DataBlock *pBlock = MakeDataBlock(a, sizeof a, 1, 0, 0);
        if (!pBlock)
            return;
        pBlock->uMediaTime = uMs;
        if (!OutQueueInsertAfter(&pSession->outq, pAfter, pBlock)) {
            DataBlockRelease(pBlock);
            return;
        }
        pAfter = pBlock;
        ViewerTrack &v = pViewer->aTrack[nTrack];
        if (!v.bHaveFirst) {
            pSession->aTracks[nTrack].uFirstSeq = uSeq;
            v.uFirstMediaTime = uMs;
            v.uFirstRtpTs = uTs;
            v.bHaveFirst = 1;
        }
    }
}

int FillBufferAtFirstPlay(ProgramViewer *pViewer)
{
    Program *pProgram = pViewer->pProgram;
    int nIn = ListCount(&pProgram->cache), nOut = 0;
    if (nIn == 0) {
        LogPrintf("FillBufferAtFirstPlay(Cache Packets:In=%d, Out=%d)\r\n", nIn, nOut);
        return 0;
    }
    DataBlock *pStart = LastCachedKeyFrame(pProgram);
    if (!pStart)
        LogPrintf("FillBufferAtFirstPlay() did not find the next KeyFrame to fill packet!\r\n");
    else
        nOut = FillFromCache(pViewer, pStart);
    LogPrintf("FillBufferAtFirstPlay(Cache Packets:In=%d, Out=%d)\r\n", nIn, nOut);
    uint32_t uFirst = 0;
    if (nOut > 0 && StartMediaTime(pViewer, &uFirst))
        ViewerStartPaced(pViewer, uFirst);
    return nOut > 0;
}
