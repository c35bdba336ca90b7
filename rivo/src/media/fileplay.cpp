#include "media/fileplay.h"

#include "base/rivolog.h"
#include "media/viewersend.h"
#include "recording/rvformat.h"
#include "rtp/rtcp.h"
#include "rtp/rtphelp.h"
#include "server/server.h"
#include "sys/process.h"

#include <stdio.h>
#include <string.h>

namespace {

int FileSink(void *pUser, const unsigned char *pPacket, size_t nLen, int bKey, uint32_t uTimeMs)
{
    ProgramViewer *pViewer = static_cast<ProgramViewer *>(pUser);
    // Video packets are marked as a live program's are (frame ends, PAUSE).
    size_t nSkip = pViewer->packer.bInterleaved ? RTP_INTERLEAVE_PREFIX : 0;
    int nVideo = pViewer->pProgram->nVideoTrack;
    int bVideo = nVideo >= 0 && nVideo < RTP_PACK_TRACKS && nLen > nSkip + 1 &&
                 (pPacket[nSkip + 1] & 0x7F) == pViewer->packer.aTracks[nVideo].nPayloadType;
    DataBlock *pBlock = MakeDataBlock(pPacket, nLen, 1, bVideo, bKey);
    if (!pBlock)
        return 0;
    pBlock->uMediaTime = uTimeMs;
    if (!OutQueuePush(&pViewer->pSession->outq, pBlock)) {
        DataBlockRelease(pBlock);
        return 0;
    }
    return 1;
}

void SendEndOfFileReports(ProgramViewer *pViewer)
{
    SendGoodbyeReports(pViewer, "completed");
}

// RTP time of a media time on a track's clock, as SetRtpHeader stamps it.
uint32_t FileRtpTime(const SessionTrack &t, uint32_t uMs)
{
    return t.uClockRate == 1000 ? uMs : uMs * (t.uClockRate / 1000);
}

// Sequence number of the next packet of a track that goes out: the first one
// queued, else the packer's next.
uint16_t FileNextSeq(ProgramViewer *pViewer, int nTrack)
{
    RtspSession *pSession = pViewer->pSession;
    int nPt = pSession->aTracks[nTrack].nPayloadType;
    for (uint32_t i = 0; i < pSession->outq.nItems; i++) {
        const DataBlock *p = EntryAt(&pSession->outq, i).pBlock;
        size_t nRtp;
        const unsigned char *pRtp = RtpOf(p, &nRtp);
        if ((p->uFlags & DB_MEDIA) && nRtp >= RTP_HEADER_SIZE && (pRtp[1] & 0x7F) == nPt &&
            !(pRtp[1] >= 200 && pRtp[1] <= 204))
            return (uint16_t)(pRtp[2] << 8 | pRtp[3]);
    }
    return nTrack < RTP_PACK_TRACKS ? pViewer->packer.aTracks[nTrack].uSeq : (uint16_t)pSession->aTracks[nTrack].uFirstSeq;
}

} // namespace

void SetUpPacker(ProgramViewer *pViewer)
{
    RtspSession *pSession = pViewer->pSession;
    RtpPacker &k = pViewer->packer;
    memset(&k, 0, sizeof k);
    k.bInterleaved = (pSession->uFlags & SESSION_INTERLEAVED) != 0;
    k.pScratch = pSession->pFileBuf;
    k.pfnSink = FileSink;
    k.pUser = pViewer;
    for (int i = 0; i < RTP_PACK_TRACKS && i < pSession->nTracks; i++) {
        const SessionTrack &t = pSession->aTracks[i];
        k.aTracks[i].nPayloadType = t.nPayloadType;
        k.aTracks[i].uSsrc = t.uSsrc;
        k.aTracks[i].uSeq = (uint16_t)t.uFirstSeq;
        k.aTracks[i].uClockRate = t.uClockRate;
        k.aTracks[i].uType = t.uType;
        k.aTracks[i].nChannel = t.nRtpChannel;
    }
}

// Refills an empty out queue of a file-program viewer from the reader.
void FillBufferFromFile(ProgramViewer *pViewer)
{
    RtspSession *pSession = pViewer->pSession;
    Program *pProgram = pViewer->pProgram;
    const ProgramFileOps *pOps = ProgramGetFileOps();
    if (pViewer->bEnded || pSession->nState != STATE_PLAYING || pSession->outq.nItems || !pProgram->pReader ||
        !pOps->pfnRead || !pSession->pFileBuf)
        return;
    for (int nRead = 0; nRead < FILE_SAMPLES_PER_REFILL;) {
        char cChannel = 0;
        uint32_t uTime = 0;
        const unsigned char *pData = nullptr;
        size_t nLen = 0;
        int r = pOps->pfnRead(pProgram->pReader, &cChannel, &uTime, &pData, &nLen);
        if (r <= 0 || (pViewer->bHaveEnd && (int32_t)(uTime - pViewer->uEndMs) > 0)) {
            // The end of the file or of PLAY's range. The reports (BYE)
            // follow the last media out (OnSessionSendTimer): a viewer ends
            // on the BYE.
            pViewer->bEnded = 1;
            pSession->nState = STATE_FINISHED;
            return;
        }
        int nKind = cChannel == 'v' ? 0 : cChannel == 'a' ? 1 : 2;
        if (pViewer->abResumeSkip[nKind]) {
            if ((int32_t)(uTime - pViewer->auResumeUpTo[nKind]) <= 0)
                continue; // went out before the PAUSE (not counted: a GOP may pass)
            pViewer->abResumeSkip[nKind] = 0;
        }
        nRead++;
        int nPackets = 0;
        uint32_t uMask = pSession->uMediaMask;
        if (cChannel == 'v') {
            int nTrack = pProgram->nVideoTrack;
            if (!(uMask & TRACK_VIDEO) || nTrack < 0 || nTrack >= RTP_PACK_TRACKS)
                continue;
            uint32_t uType = pProgram->aTracks[nTrack].uType;
            if (uType == TRACK_H264)
                nPackets = Pack2Rtp264Block(&pViewer->packer, pData, nLen, uTime, nTrack);
            else if (uType == TRACK_JPEG)
                nPackets = Pack2RtpJpegBlock(&pViewer->packer, pData, nLen, uTime, nTrack);
            else
                LogPrintf("Unsupported video media type!\r\n");
        } else if (cChannel == 'a') {
            int nTrack = pProgram->nAudioTrack;
            if (!(uMask & TRACK_AUDIO) || nTrack < 0 || nTrack >= RTP_PACK_TRACKS)
                continue;
            uint32_t uType = pProgram->aTracks[nTrack].uType;
            if (uType == TRACK_AMR_NB || uType == TRACK_AMR_WB)
                nPackets = Pack2RtpAmrBlock(&pViewer->packer, pData, nLen, uTime, nTrack);
            else if (uType == TRACK_G711)
                nPackets = Pack2RtpG711Block(&pViewer->packer, pData, nLen, uTime, nTrack);
        } else {
            int nTrack = pProgram->nDataTrack;
            if (!(uMask & TRACK_DATA) || nTrack < 0 || nTrack >= RTP_PACK_TRACKS)
                continue;
            nPackets = Pack2RtpUserBlock(&pViewer->packer, pData, nLen, uTime, nTrack);
        }
        pProgram->nPackets += (uint32_t)nPackets;
    }
}

// RTP-Info of a file program's PLAY: per track the next packet's sequence
// number and the RTP time of uPos, the npt start of the answer.
void BuildFileRtpInfo(ProgramViewer *pViewer, const char *pszUrl, uint32_t uPos, char *pszOut, size_t nSize)
{
    const RtspSession *pSession = pViewer->pSession;
    size_t nPos = 0;
    pszOut[0] = '\0';
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        const SessionTrack &t = pSession->aTracks[i];
        if (!t.bSetup)
            continue;
        int n = snprintf(pszOut + nPos, nSize - nPos, "url=%s/trackID=%d;seq=%u;rtptime=%u,", pszUrl, t.nTrackId,
                         (unsigned)FileNextSeq(pViewer, i), (unsigned)FileRtpTime(t, uPos));
        if (n < 0 || (size_t)n >= nSize - nPos)
            break;
        nPos += (size_t)n;
    }
    if (nPos > 0 && pszOut[nPos - 1] == ',')
        pszOut[--nPos] = '\0';
}

// A viewer of the data track gets two packets without payload where playing
// starts (as a live viewer does), after every seek too: players that wait for
// every track (GStreamer's playbin) play then, whether the recording holds
// texts or not, and sync the data track with the others.
void QueueFileDataStart(ProgramViewer *pViewer, uint32_t uMs)
{
    RtspSession *pSession = pViewer->pSession;
    int nTrack = pViewer->pProgram->nDataTrack;
    if (nTrack < 0 || nTrack >= pSession->nTracks || nTrack >= RTP_PACK_TRACKS || !pSession->aTracks[nTrack].bSetup ||
        pViewer->aTrack[nTrack].bHaveFirst)
        return;
    pViewer->aTrack[nTrack].bHaveFirst = 1;
    for (int k = 0; k < 2; k++)
        Pack2RtpUserBlock(&pViewer->packer, nullptr, 0, uMs, nTrack);
}

// Playing goes on from uPos now: pacing and sender reports start there (each
// track reports again after its next packet).
void FileRestartAt(ProgramViewer *pViewer, uint32_t uPos)
{
    pViewer->uStartMediaTime = uPos;
    pViewer->uPlayStartTick = getTickCount();
    // What went out is counted from here (a PAUSE resumes after it).
    pViewer->bMediaSent = 0;
    pViewer->bVideoSent = 0;
    for (ViewerTrack &v : pViewer->aTrack)
        v.bFirstSent = v.bSent = 0;
    int nData = pViewer->pProgram->nDataTrack;
    if (nData >= 0 && nData < SESSION_MAX_TRACKS)
        pViewer->aTrack[nData].bHaveFirst = 0; // it starts again here
    for (RtpPackTrack &k : pViewer->packer.aTracks)
        k.bHaveEnd = 0;
}

void FileClearResume(ProgramViewer *pViewer)
{
    for (int &b : pViewer->abResumeSkip)
        b = 0;
}

// PLAY without Range after PAUSE: PAUSE dropped what was queued, so the reader
// goes back to the key frame before the last video sent and passes over
// every record that went out. 1 with *puPos; 0 when nothing was sent.
int FileResume(ProgramViewer *pViewer, uint32_t *puPos)
{
    const ProgramFileOps *pOps = ProgramGetFileOps();
    Program *pProgram = pViewer->pProgram;
    if (!pViewer->bMediaSent)
        return 0;
    FileClearResume(pViewer);
    *puPos = pViewer->uLastMediaTime;
    uint32_t uReached = 0;
    uint32_t uFrom = pViewer->bVideoSent ? pViewer->uLastVideoTime + 1 : pViewer->uLastMediaTime;
    if (!pOps->pfnSeek || !pOps->pfnSeek(pProgram->pReader, uFrom, &uReached))
        return 1; // at the end of the file: nothing is read again
    const int anTrack[3] = {pProgram->nVideoTrack, pProgram->nAudioTrack, pProgram->nDataTrack};
    for (int k = 0; k < 3; k++) {
        int nTrack = anTrack[k];
        if (nTrack >= 0 && nTrack < SESSION_MAX_TRACKS && pViewer->aTrack[nTrack].bSent) {
            pViewer->abResumeSkip[k] = 1;
            pViewer->auResumeUpTo[k] = pViewer->aTrack[nTrack].uLastSentTime;
        }
    }
    return 1;
}

namespace {

// When the play timer runs next: at the time of the front media, so that
// every packet leaves when it is due, the first of each track too (players
// that time media by arrival take the first ones as their base: a base late
// by a timer step puts that track off until a later report moves it back).
// A front that is due already waits for the socket: the timer's period.
int NextFileDueMs(const ProgramViewer *pViewer)
{
    int nPeriod = g_Server.nPlayTimerMs > 0 ? g_Server.nPlayTimerMs : SERVER_PLAY_TIMER_MS;
    const OutEntry *pFront = OutQueueFront(&pViewer->pSession->outq);
    if (!pFront || !(pFront->uFlags & DB_MEDIA))
        return nPeriod;
    int32_t nWait = (int32_t)(pFront->uMediaTime - FileDueMediaMs(pViewer));
    return nWait <= 0 ? nPeriod : nWait < nPeriod ? (int)nWait : nPeriod;
}

} // namespace

int OnSessionSendTimer(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = FindPort(nSocket);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData) {
        LogPrintf("Player Client(stocket=0x%x) is broken!\r\n", nSocket);
        return -1;
    }
    RtspSession *pSession = FindSession(nSocket);
    ProgramViewer *pViewer = pSession ? ViewerOf(pSession) : nullptr;
    // At the end of the file what is queued still goes out, paced, then the reports.
    int bDraining = pSession && pViewer && pSession->nState == STATE_FINISHED && pViewer->bEnded == 1;
    if (!pSession || !pViewer || (pSession->nState != STATE_PLAYING && !bDraining) || pViewer->pProgram->bLive) {
        if (pSession)
            pSession->uFlags &= ~SESSION_PLAY_TIMER;
        return -1;
    }
    FillBufferFromFile(pViewer);
    if (!ViewerFlush(pViewer, 1)) {
        LogPrintf("Player Client(stocket=0x%x) is broken!\r\n", nSocket);
        pSession->uFlags &= ~SESSION_PLAY_TIMER;
        ClosePort(pSession, pPort);
        return -1;
    }
    // Keep the queue topped up while the socket takes it.
    while (pSession->nState == STATE_PLAYING && pSession->outq.nItems == 0 && !pViewer->bEnded) {
        FillBufferFromFile(pViewer);
        if (pSession->outq.nItems == 0)
            break;
        if (!ViewerFlush(pViewer, 1)) {
            pSession->uFlags &= ~SESSION_PLAY_TIMER;
            ClosePort(pSession, pPort);
            return -1;
        }
    }
    // The BYE once the last media is due to be played (over UDP a while
    // later, the media and the report take separate ways): a viewer ends on
    // it and drops what it still holds.
    int32_t nByeAfter = (pSession->uFlags & SESSION_INTERLEAVED) ? 0 : FILE_UDP_BYE_AFTER_MS;
    if (pViewer->bEnded == 1 && pSession->outq.nItems == 0 &&
        (int32_t)(pViewer->uLastMediaTime - pViewer->uStartMediaTime) + nByeAfter <=
            (int32_t)(getTickCount() - pViewer->uPlayStartTick)) {
        pViewer->bEnded = 2; // reports sent
        SendEndOfFileReports(pViewer);
        if (pSession->outq.nItems && !ViewerFlush(pViewer, 1)) {
            pSession->uFlags &= ~SESSION_PLAY_TIMER;
            ClosePort(pSession, pPort);
            return -1;
        }
    }
    if (pSession->nState != STATE_PLAYING && pSession->outq.nItems == 0 && pViewer->bEnded != 1) {
        pSession->uFlags &= ~SESSION_PLAY_TIMER;
        return -1;
    }
    return NextFileDueMs(pViewer);
}
