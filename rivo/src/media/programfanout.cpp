// Fan-out of pushed packets to a program's viewers, recorders and subscribers.
#include "media/programfanout.h"

#include "base/rivolog.h"
#include "media/programcache.h"
#include "media/programclock.h"
#include "media/viewersend.h"
#include "server/server.h"
#include "sys/process.h"

#include <sys/socket.h>

namespace {

ProgramRecorderOps g_recorderOps;

} // namespace

void ProgramSetRecorderOps(const ProgramRecorderOps *pOps)
{
    g_recorderOps = pOps ? *pOps : ProgramRecorderOps{};
}

const ProgramRecorderOps *ProgramGetRecorderOps(void) { return &g_recorderOps; }

void ProgramFlushViewersBetweenReads(Program *pProgram, uint32_t nMinItems)
{
    if (pProgram->bHaveFrameEnd && (int)(getTickCount() - pProgram->uFrameEndTick) < VIEWER_FRAME_END_QUIET_MS)
        return;
    ProgramFlushViewers(pProgram, nMinItems);
}

void ProgramFlushViewers(Program *pProgram, uint32_t nMinItems)
{
    FanoutScope scope;
    RtspSession *apDrop[16];
    int nDrop = 0;
    for (int i = 0; i < pProgram->nViewers; i++) {
        ProgramViewer *pViewer = pProgram->ppViewers[i];
        RtspSession *pSession = pViewer->pSession;
        if (pSession->nState == STATE_PLAYING && pSession->outq.nItems > nMinItems && !ViewerFlush(pViewer, 1) && nDrop < 16)
            apDrop[nDrop++] = pSession;
    }
    for (int i = 0; i < nDrop; i++)
        DestroySession(apDrop[i]);
}

namespace {

// A viewer that took nothing for VIEWER_STALL_MS: 0, it is ended.
int ViewerStalled(ProgramViewer *pViewer)
{
    LogPrintf("PushPacket2SessionQueue(): session(socket=0x%x) took nothing for %d ms.\r\n",
              pViewer->pSession->pCmdPort ? pViewer->pSession->pCmdPort->nSocket : -1, VIEWER_STALL_MS);
    LogPrintf("PushPacket2SessionQueue()->DestroySession()!\r\n");
    return 0;
}

// How far the viewer's queue lags behind pBlock in media time: from its first
// queued packet of the program (replies and our own RTCP frames carry no
// media time) to pBlock; 0 when none is queued.
int32_t QueueLagMs(const OutQueue *pQueue, const DataBlock *pBlock)
{
    for (uint32_t i = 0; i < pQueue->nItems && i < 8; i++) {
        const OutEntry &e = pQueue->pRing[(pQueue->nHead + i) & (pQueue->nCap - 1)];
        if (!(e.uFlags & DB_MEDIA) || e.nLen < 6 || (e.uFlags & OUT_NEVER_WAITS))
            continue;
        return (int32_t)(pBlock->uMediaTime - e.uMediaTime);
    }
    return 0;
}

// The program of a pace timer, when it still exists and the timer is its
// own: the task holds no pointer it reads before the program is found.
Program *PacedProgramOf(const Task *pTask)
{
    for (uintptr_t u = ListFirst(&g_Server.programs, 0); u; u = ListNext(&g_Server.programs, u, 0)) {
        Program *pProgram = reinterpret_cast<Program *>(u);
        if (u == pTask->uData)
            return pProgram->uPaceTimerSerial == (uint64_t)pTask->node.uData ? pProgram : nullptr;
    }
    return nullptr;
}

// A live program's pace timer: while the pusher is quiet, what is due by the
// due clock goes out to its paced viewers (nothing else writes it then).
// Ends when no viewer is paced any more.
int OnProgramPaceTimer(Task *pTask, int, unsigned int, unsigned int)
{
    Program *pProgram = PacedProgramOf(pTask);
    if (!pProgram)
        return -1;
    // The program's place moves once for all its viewers.
    ProgramCoast(pProgram, ProgramNowNs());
    int nPaced = 0;
    RtspSession *apBroken[16];
    int nBroken = 0;
    {
        FanoutScope scope;
        for (int i = 0; i < pProgram->nViewers; i++) {
            ProgramViewer *pViewer = pProgram->ppViewers[i];
            RtspSession *pSession = pViewer->pSession;
            if (!pViewer->bPaced || pSession->nState != STATE_PLAYING)
                continue;
            nPaced++;
            if (pProgram->uCoastMs && pSession->outq.nItems && !ViewerFlush(pViewer, 1) && nBroken < 16)
                apBroken[nBroken++] = pSession;
        }
    }
    if (!pProgram->bLive || nPaced == nBroken) {
        pProgram->uPaceTimerSerial = 0;
        pTask = nullptr;
    }
    // Closing a port ends its session, which may end the program: it is not
    // looked at after this.
    for (int i = 0; i < nBroken; i++) {
        RtspSession *pSession = apBroken[i];
        RtspPort *pPort = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
        LogPrintf("Player Client(stocket=0x%x) is broken!\r\n", pPort ? pPort->nSocket : -1);
        if (pPort)
            ClosePort(pSession, pPort);
        else
            DestroySession(pSession);
    }
    return pTask ? VIEWER_PACE_TIMER_MS : -1;
}

uint64_t g_uPaceTimerSerial;

} // namespace

void ViewerStartPaced(ProgramViewer *pViewer, uint32_t uFirstMs)
{
    Program *pProgram = pViewer->pProgram;
    // Behind the live edge as it stands now, not its newest frame: the first
    // media wait for a frame end as all that follow do, so each goes out as
    // far after its place as they (players that time media by arrival take
    // the first ones as their base).
    uint32_t uEdgeMs = 0;
    int32_t nBehind = ProgramLiveEdgeMs(pProgram, ProgramNowNs(), &uEdgeMs) ? (int32_t)(uEdgeMs - uFirstMs) : 0;
    pViewer->bPaced = nBehind > 0;
    pViewer->uBehindMs = nBehind > 0 ? (uint32_t)nBehind : 0;
    if (pViewer->bPaced && pProgram->bLive && !pProgram->uPaceTimerSerial) {
        pProgram->uPaceTimerSerial = ++g_uPaceTimerSerial;
        TaskSchedule(&g_Server.scheduler, OnProgramPaceTimer, VIEWER_PACE_TIMER_MS,
                     reinterpret_cast<uintptr_t>(pProgram), (uintptr_t)pProgram->uPaceTimerSerial);
    }
}

int PushPacket2SessionQueue(ProgramViewer *pViewer, DataBlock *pBlock)
{
    RtspSession *pSession = pViewer->pSession;
    int nPt = FramePayloadType(pBlock);
    int bSetup = 0;
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++)
        if (pSession->aTracks[i].bSetup && pSession->aTracks[i].nPayloadType == nPt)
            bSetup = 1;
    if (!bSetup)
        return 1;
    unsigned int uNow = FanoutTick();
    if (pSession->outq.nItems == 0)
        pViewer->uLastTakenTick = uNow; // nothing waits: it keeps up
    if (pViewer->bSkipToKey) {
        if (!(pBlock->uFlags & DB_VIDEO) || !(pBlock->uFlags & DB_KEY))
            return (int)(uNow - pViewer->uLastTakenTick) < VIEWER_STALL_MS ? 1 : ViewerStalled(pViewer);
        pViewer->bSkipToKey = 0;
        pViewer->bPaced = 0; // at the live edge again
        LogPrintf("PushPacket2SessionQueue(): session(socket=0x%x) resumes at a key frame.\r\n",
                  pSession->pCmdPort ? pSession->pCmdPort->nSocket : -1);
    }
    if (pSession->nBlocked >= SESSION_CROWDED_BLOCKS && !(pBlock->uFlags & DB_VIDEO))
        return 1;
    // Every viewer queues the cached frame itself; UDP viewers send what
    // follows its interleave prefix.
    DataBlockAddRef(pBlock);
    int bQueued = OutQueuePush(&pSession->outq, pBlock);
    if (!bQueued)
        DataBlockRelease(pBlock);
    // A paced viewer's queue holds its backlog: it is written when its front
    // is due (at frame ends), not because the queue is long.
    int bWaits = pViewer->bPaced && bQueued && !ViewerPaceDue(pViewer, OutQueueFront(&pSession->outq));
    if (!bQueued || (pSession->outq.nItems > VIEWER_FLUSH_AT && !bWaits)) {
        if ((int)(uNow - pViewer->uGrowLogTick) >= 1000) {
            LogPrintf("PushPacket2SessionQueue(): session->Outq.nItems=%d\r\n", (int)pSession->outq.nItems);
            pViewer->uGrowLogTick = uNow;
        }
        if (!ViewerFlush(pViewer, 1)) {
            LogPrintf("PushPacket2SessionQueue()->DestroySession()!\r\n");
            return 0;
        }
        if (!bQueued || pSession->outq.nItems > VIEWER_DROP_AT ||
            QueueLagMs(&pSession->outq, pBlock) > VIEWER_MAX_LAG_MS) {
            // It cannot keep up (a join burst, a slow link): it loses frames
            // up to the next key frame; only a viewer that takes nothing for
            // long is ended.
            if ((int)(uNow - pViewer->uLastTakenTick) >= VIEWER_STALL_MS)
                return ViewerStalled(pViewer);
            if ((int)(uNow - pViewer->uSkipLogTick) >= 1000) {
                LogPrintf("PushPacket2SessionQueue(socket=0x%x): session->Outq.nItems=%d, "
                          "skips to the next key frame.\r\n",
                          pSession->pCmdPort ? pSession->pCmdPort->nSocket : -1, (int)pSession->outq.nItems);
                pViewer->uSkipLogTick = uNow;
            }
            ViewerSkipAhead(pViewer, 1);
        }
    }
    return 1;
}

int SendEventMsg2SubscribeClient(ProgramViewer *pViewer, const DataBlock *pBlock)
{
    RtspSession *pSession = pViewer->pSession;
    size_t nAt = RtpPayloadOffset(DataBlockBytes(pBlock), pBlock->nLen);
    RtspPort *pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
    if (nAt == 0 || !pTo)
        return pTo != nullptr;
    size_t nLen = pBlock->nLen - nAt;
    if (nLen == 0)
        return 1;
    ssize_t n = send(pTo->nSocket, DataBlockBytes(pBlock) + nAt, nLen, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != (ssize_t)nLen) {
        LogPrintf("SendEventMsg2SubscribeClient()->DestroySession()!\r\n");
        return 0;
    }
    return 1;
}

namespace {

// A frame ended: remembered for the flush between the pusher's reads.
void NoteFrameEnd(Program *pProgram)
{
    pProgram->bHaveFrameEnd = 1;
    pProgram->uFrameEndTick = getTickCount();
}

} // namespace

void CachePacketEx(Program *pProgram, DataBlock *pBlock)
{
    ProgramCacheAdd(pProgram, pBlock);
    const unsigned char *pFrame = DataBlockBytes(pBlock);
    int nChannel = pFrame[1];
    int nDataChannel = pProgram->nDataTrack >= 0 ? pProgram->aTracks[pProgram->nDataTrack].nRtpChannel : -1;

    // Viewers that fail are ended after the walk: ending one changes the list.
    RtspSession *apDrop[16];
    int nDrop = 0;
    FanoutScope scope;
    // A data-track text is a frame of its own: it goes out at once.
    int bFrameEnd = FrameMarker(pBlock) &&
                    ((pBlock->uFlags & DB_VIDEO) || pProgram->nVideoTrack < 0 || nChannel == nDataChannel);
    if (bFrameEnd)
        NoteFrameEnd(pProgram);
    for (int i = 0; i < pProgram->nViewers; i++) {
        ProgramViewer *pViewer = pProgram->ppViewers[i];
        RtspSession *pSession = pViewer->pSession;
        int bOk = 1;
        if (pSession->nState == STATE_PLAYING) {
            bOk = PushPacket2SessionQueue(pViewer, pBlock);
            if (bOk && bFrameEnd)
                bOk = ViewerFlush(pViewer, 1);
        } else if ((pSession->uFlags & SESSION_SUBSCRIBER) && nChannel == nDataChannel) {
            bOk = SendEventMsg2SubscribeClient(pViewer, pBlock);
        }
        if (!bOk && nDrop < 16)
            apDrop[nDrop++] = pSession;
    }

    if (pProgram->nPackets == 0 && pProgram->uSsrc == 0 && pBlock->nLen >= 16) {
        const unsigned char *r = pFrame + 4;
        pProgram->uSsrc = ((uint32_t)r[8] << 24) | ((uint32_t)r[9] << 16) | ((uint32_t)r[10] << 8) | r[11];
        LogPrintf("Program(%s)->ssrc=%u\r\n", pProgram->pszName, pProgram->uSsrc);
    }
    if (pProgram->nRecorders > 0 && g_recorderOps.pfnWrite) {
        char cChannel = (pBlock->uFlags & DB_VIDEO) ? 'v'
                        : (pProgram->nAudioTrack >= 0 &&
                           nChannel == pProgram->aTracks[pProgram->nAudioTrack].nRtpChannel)
                            ? 'a'
                            : 'u';
        for (int i = pProgram->nRecorders - 1; i >= 0; i--) {
            int n = g_recorderOps.pfnWrite(pProgram->apRecorders[i], pBlock, cChannel);
            if (n > 0)
                continue;
            LogPrintf(n == 0 ? "RVFWriterWriteSample() auto stopped().\r\n" : "RVFWriterWriteSample() failed!\r\n");
            if (g_recorderOps.pfnClose)
                g_recorderOps.pfnClose(pProgram->apRecorders[i]);
            pProgram->apRecorders[i] = pProgram->apRecorders[--pProgram->nRecorders];
            pProgram->apRecorders[pProgram->nRecorders] = nullptr;
        }
    }
    pProgram->nPackets++;
    ProgramCacheTrim(pProgram, pBlock);

    for (int i = 0; i < nDrop; i++)
        DestroySession(apDrop[i]);
}
