#include "media/viewersend.h"

#include "base/rivolog.h"
#include "media/fanouttick.h"
#include "media/programclock.h"
#include "rtp/rtcp.h"
#include "rtp/rtphelp.h"
#include "server/server.h"
#include "server/sessioninput.h"
#include "sys/process.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/udp.h>
#include <time.h>

OutEntry &EntryAt(OutQueue *pQueue, uint32_t i)
{
    return pQueue->pRing[(pQueue->nHead + i) & (pQueue->nCap - 1)];
}

ProgramViewer *ViewerOf(RtspSession *pSession)
{
    return pSession->pProgram ? pSession->pViewer : nullptr;
}

// Track index of a payload type among the set-up tracks, -1 none.
int TrackOfPayload(const RtspSession *pSession, int nPt)
{
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++)
        if (pSession->aTracks[i].bSetup && pSession->aTracks[i].nPayloadType == nPt)
            return i;
    return -1;
}

const unsigned char *RtpOf(const DataBlock *pBlock, size_t *pnLen)
{
    const unsigned char *p = DataBlockBytes(pBlock);
    size_t nSkip = (pBlock->nLen >= 4 && p[0] == '$') ? 4 : 0;
    *pnLen = pBlock->nLen - nSkip;
    return p + nSkip;
}

uint32_t Be32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// A file program's queued media from entry nFrom on are dropped: the packer
// numbers from the first of them again, so the sequence goes on unbroken.
void FileRewindSeqs(ProgramViewer *pViewer, uint32_t nFrom)
{
    RtspSession *pSession = pViewer->pSession;
    OutQueue *pQueue = &pSession->outq;
    if (nFrom == 0 && pQueue->nItems && EntryAt(pQueue, 0).nSent)
        nFrom = 1; // on the wire: it stays
    for (int k = 0; k < RTP_PACK_TRACKS && k < pSession->nTracks; k++) {
        for (uint32_t i = nFrom; i < pQueue->nItems; i++) {
            const DataBlock *p = EntryAt(pQueue, i).pBlock;
            size_t nRtp;
            const unsigned char *pRtp = RtpOf(p, &nRtp);
            if ((p->uFlags & DB_MEDIA) && nRtp >= RTP_HEADER_SIZE && (pRtp[0] & 0xC0) == 0x80 &&
                (pRtp[1] & 0x7F) == pViewer->packer.aTracks[k].nPayloadType && !(pRtp[1] >= 200 && pRtp[1] <= 204)) {
                pViewer->packer.aTracks[k].uSeq = (uint16_t)(pRtp[2] << 8 | pRtp[3]);
                break;
            }
        }
    }
}

// --- RTCP -----------------------------------------------------------------

// SR + SDES of one track into pOut; its length.
int BuildReport(const ProgramViewer *pViewer, int nTrack, unsigned char *pOut, int nSize)
{
    const RtspSession *pSession = pViewer->pSession;
    const SessionTrack &t = pSession->aTracks[nTrack];
    const ViewerTrack &v = pViewer->aTrack[nTrack];
    const Program *pProgram = pViewer->pProgram;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint32_t uRtp;
    // A live program's report maps what the viewer is at to now: the live
    // edge (the newest packet and when it was due), less the backlog a paced
    // viewer plays behind it.
    uint64_t uNowNs = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    if (pProgram && !pProgram->bLive) {
        // A file program plays its media time in real time from where PLAY
        // started it (a seek, a resume: the reports follow).
        uint32_t uMs = pViewer->uStartMediaTime + (getTickCount() - pViewer->uPlayStartTick);
        uRtp = t.uClockRate == 1000 ? uMs : uMs * (t.uClockRate / 1000);
    } else if (!pProgram || nTrack >= pProgram->nTracks || !ProgramTrackLiveEdge(pProgram, nTrack, uNowNs, pViewer->bPaced ? pViewer->uBehindMs : 0, &uRtp)) {
        uRtp = v.uFirstRtpTs + (ComputeRtpTime(t.uClockRate, &now) - v.uRtpBase);
    }
    int n = RtcpBuildSR(pOut, nSize, t.uSsrc, t.nPacketsSent, (uint32_t)t.nOctetsSent, uRtp, &tv);
    if (n <= 0)
        return 0;
    int m = RtcpBuildSDES(pOut + n, nSize - n, pViewer->pProgram->szAlias, t.uSsrc);
    return m > 0 ? n + m : n;
}

// Sends a compound RTCP packet of a track: as a datagram to the viewer's RTCP
// port, or as an interleaved frame on the odd channel of the track's RTP
// channel, first in the out queue.
int SendTrackRtcp(ProgramViewer *pViewer, int nTrack, const unsigned char *pRtcp, int nLen)
{
    RtspSession *pSession = pViewer->pSession;
    SessionTrack &t = pSession->aTracks[nTrack];
    if (pSession->uFlags & SESSION_INTERLEAVED) {
        unsigned char aFrame[4 + 512];
        if (nLen > 512)
            return 0;
        aFrame[0] = '$';
        aFrame[1] = (unsigned char)(t.nRtpChannel + 1);
        aFrame[2] = (unsigned char)(nLen >> 8);
        aFrame[3] = (unsigned char)nLen;
        memcpy(aFrame + 4, pRtcp, (size_t)nLen);
        DataBlock *pBlock = MakeDataBlock2(aFrame, (size_t)nLen + 4, DB_MEDIA);
        if (!pBlock)
            return 0;
        if (!OutQueueInsertAfter(&pSession->outq, nullptr, pBlock)) {
            DataBlockRelease(pBlock);
            return 0;
        }
        return 1;
    }
    if (!t.pRtcpPort)
        return 0;
    ssize_t n = sendto(t.pRtcpPort->nSocket, pRtcp, (size_t)nLen, MSG_DONTWAIT,
                       reinterpret_cast<const struct sockaddr *>(&t.pRtcpPort->remote), sizeof t.pRtcpPort->remote);
    return n == nLen;
}

uint32_t FileDueMediaMs(const ProgramViewer *pViewer)
{
    return pViewer->uStartMediaTime + (getTickCount() - pViewer->uPlayStartTick) + FILE_LEAD_MS;
}

namespace {

void SendFirstRtcpReport(ProgramViewer *pViewer, int nTrack)
{
    unsigned char aPkt[RTCP_SR_LENGTH + RTCP_MAX_TEXT_PACKET];
    int n = BuildReport(pViewer, nTrack, aPkt, (int)sizeof aPkt);
    if (n > 0 && SendTrackRtcp(pViewer, nTrack, aPkt, n)) {
        LogPrintf("SendFirstRtcpReport():\r\n");
        if (!LogIsDaemon()) // console lines only
            RtcpDump(aPkt, n, (int)pViewer->pSession->aTracks[nTrack].uClockRate);
        pViewer->nLastRtcp = getElapsedTime();
    }
}

// The track of the payload type seen last, for the packets of one write:
// a run holds one or two payload types.
struct TrackMemo {
    int nPt;     // -1 none yet
    int nTrack;
};

int MemoTrackOf(const RtspSession *pSession, TrackMemo *pMemo, int nPt)
{
    if (pMemo->nPt != nPt) {
        pMemo->nPt = nPt;
        pMemo->nTrack = TrackOfPayload(pSession, nPt);
    }
    return pMemo->nTrack;
}

// A media block of the viewer went out completely.
void OnMediaSent(ProgramViewer *pViewer, const DataBlock *pBlock, int *pnFirstReports, TrackMemo *pMemo)
{
    RtspSession *pSession = pViewer->pSession;
    size_t nRtp;
    const unsigned char *pRtp = RtpOf(pBlock, &nRtp);
    // RTCP frames of ours (packet types 200..204) are no media.
    if (nRtp < RTP_HEADER_SIZE || (pRtp[0] & 0xC0) != 0x80 || (pRtp[1] >= 200 && pRtp[1] <= 204))
        return;
    int nTrack = MemoTrackOf(pSession, pMemo, pRtp[1] & 0x7F);
    pViewer->uLastMediaTime = pBlock->uMediaTime;
    pViewer->bMediaSent = 1;
    if (pBlock->uFlags & DB_VIDEO) {
        pViewer->bMidFrame = (pRtp[1] & 0x80) == 0;
        pViewer->bVideoSent = 1;
        pViewer->uLastVideoTime = pBlock->uMediaTime;
    }
    if (nTrack < 0)
        return;
    SessionTrack &t = pSession->aTracks[nTrack];
    t.nPacketsSent++;
    t.nOctetsSent += nRtp - RTP_HEADER_SIZE;
    ViewerTrack &v = pViewer->aTrack[nTrack];
    v.bSent = 1;
    v.uLastSentTime = pBlock->uMediaTime;
    if (!v.bFirstSent) {
        v.bFirstSent = 1;
        v.uFirstRtpTs = Be32(pRtp + 4);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        v.uRtpBase = ComputeRtpTime(t.uClockRate, &now);
        if (pSession->uFlags & SESSION_RTCP)
            *pnFirstReports |= 1 << nTrack;
    }
}

// Seconds since boot for the report check that every flush makes (per viewer
// and frame): getElapsedTime is a system call, so it is read again only when
// 200 ms passed on the cheap tick. A report is at most that much late.
int FlushElapsed()
{
    static unsigned int s_uTick;
    static int s_nElapsed;
    static int s_bRead;
    unsigned int uNow = FanoutTick();
    if (!s_bRead || uNow - s_uTick >= 200) {
        s_nElapsed = getElapsedTime();
        s_uTick = uNow;
        s_bRead = 1;
    }
    return s_nElapsed;
}

// Up to where a viewer's queued media may go out, read once per write (the
// writers ask for every queued packet): a file program's up to FILE_LEAD_MS
// ahead of real time, a paced live viewer's once the pushed stream is that
// far on (our RTCP frames never wait), any other live viewer's at once.
struct DueLimit {
    int bAll;        // everything is due
    int bFile;       // a file program: RTCP frames wait like media
    uint32_t uUpTo;  // the newest media time due
};

DueLimit DueLimitOf(const ProgramViewer *pViewer)
{
    DueLimit d;
    d.bFile = pViewer->pProgram && !pViewer->pProgram->bLive;
    d.bAll = !d.bFile && (!pViewer->pProgram || !pViewer->bPaced);
    if (d.bFile)
        d.uUpTo = FileDueMediaMs(pViewer);
    else
        d.uUpTo = d.bAll ? 0 : ViewerPaceMs(pViewer);
    return d;
}

int EntryDue(const DueLimit &d, const OutEntry &e)
{
    if (d.bAll || (!d.bFile && (e.uFlags & OUT_NEVER_WAITS)))
        return 1;
    return (int32_t)(e.uMediaTime - d.uUpTo) <= 0;
}

// --- batched writes ---------------------------------------------------------

// Result of one write attempt.
// WRITE_PARTIAL: the socket took some of the run and is full now.
enum { WRITE_DONE = 1, WRITE_BLOCKED = 0, WRITE_FAILED = -1, WRITE_PACED = 2, WRITE_PARTIAL = 3 };

// Consecutive entries for one TCP port, from the front: all of them on an
// interleaved session, the replies only otherwise.
int WriteTcpRun(ProgramViewer *pViewer, RtspPort *pTo, int bAll, int *pnFirstReports)
{
    RtspSession *pSession = pViewer->pSession;
    OutQueue *pQueue = &pSession->outq;
    DueLimit due = DueLimitOf(pViewer);
    struct iovec aIov[VIEWER_BATCH];
    int nIov = 0;
    size_t nTotal = 0;
    for (uint32_t i = 0; i < pQueue->nItems && nIov < VIEWER_BATCH; i++) {
        OutEntry &e = EntryAt(pQueue, i);
        int bMedia = (e.uFlags & DB_MEDIA) != 0;
        if (bMedia && !bAll)
            break;
        if (bMedia && !EntryDue(due, e))
            break;
        aIov[nIov].iov_base = DataBlockBytes(e.pBlock) + e.nSent;
        aIov[nIov].iov_len = e.nLen - e.nSent;
        nTotal += aIov[nIov].iov_len;
        nIov++;
    }
    if (nIov == 0)
        return WRITE_PACED;
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = aIov;
    msg.msg_iovlen = (size_t)nIov;
    ssize_t n;
    do {
        n = sendmsg(pTo->nSocket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return WRITE_BLOCKED;
        LogPrintf("SendDataEx(socket=0x%x) failed(errcode=%d)!\r\n", pTo->nSocket, errno);
        return WRITE_FAILED;
    }
    size_t nLeft = (size_t)n;
    TrackMemo memo = {-1, -1};
    while (nLeft > 0 && pQueue->nItems) {
        OutEntry *pFront = OutQueueFront(pQueue);
        size_t nRest = pFront->nLen - pFront->nSent;
        if (nLeft < nRest) {
            pFront->nSent += (uint32_t)nLeft;
            break;
        }
        nLeft -= nRest;
        if (pFront->uFlags & DB_MEDIA)
            OnMediaSent(pViewer, pFront->pBlock, pnFirstReports, &memo);
        OutQueuePop(pQueue);
    }
    return (size_t)n < nTotal ? WRITE_PARTIAL : WRITE_DONE;
}

// Equal-sized datagrams in a row (the fragments of a frame) leave as one
// segmented send when the kernel can (UDP_SEGMENT): one trip through the
// stack for the lot. A socket that refuses it (no segmentation offload, a
// route whose MTU is below the segment size) sends one datagram each from
// then on; the other viewers keep segmenting.
// What one segmented send may carry.
const size_t UDP_SEGMENT_MAX_BYTES = 60000;
const int UDP_SEGMENT_MAX_COUNT = 64;

// Consecutive datagrams for one UDP socket, from the front.
int WriteUdpRun(ProgramViewer *pViewer, int *pnFirstReports)
{
    RtspSession *pSession = pViewer->pSession;
    OutQueue *pQueue = &pSession->outq;
    DueLimit due = DueLimitOf(pViewer);
    struct mmsghdr aMsg[VIEWER_BATCH];
    struct iovec aIov[VIEWER_BATCH];
    int anEntries[VIEWER_BATCH]; // queue entries of each message
    union {
        char aBuf[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } aCtl[VIEWER_BATCH];
    RtspPort *pTo = nullptr;
    int nMsg = 0, nIov = 0;
    size_t nSegLen = 0, nMsgBytes = 0; // the open message's segment size and bytes
    TrackMemo memo = {-1, -1};
    for (uint32_t i = 0; i < pQueue->nItems && nIov < VIEWER_BATCH; i++) {
        OutEntry &e = EntryAt(pQueue, i);
        if (!(e.uFlags & DB_MEDIA))
            break;
        if (!EntryDue(due, e))
            break;
        size_t nRtp;
        const unsigned char *pRtp = RtpOf(e.pBlock, &nRtp);
        int nTrack = nRtp >= 2 ? MemoTrackOf(pSession, &memo, pRtp[1] & 0x7F) : -1;
        RtspPort *pPort = nTrack >= 0 ? pSession->aTracks[nTrack].pRtpPort : nullptr;
        if (!pPort) {
            if (i == 0) { // nowhere to go: dropped
                OutQueuePop(pQueue);
                return WRITE_DONE;
            }
            break;
        }
        if (pTo && pPort != pTo)
            break;
        pTo = pPort;
        aIov[nIov].iov_base = const_cast<unsigned char *>(pRtp);
        aIov[nIov].iov_len = nRtp;
        // Joins the open message when it continues a run of nSegLen-byte
        // segments (a shorter one ends the run).
        struct msghdr *pOpen = nMsg ? &aMsg[nMsg - 1].msg_hdr : nullptr;
        if (!(pPort->uFlags & PORT_NO_SEGMENT) && pOpen && nRtp <= nSegLen && aIov[nIov - 1].iov_len == nSegLen &&
            anEntries[nMsg - 1] < UDP_SEGMENT_MAX_COUNT && nMsgBytes + nRtp <= UDP_SEGMENT_MAX_BYTES) {
            pOpen->msg_iovlen++;
            anEntries[nMsg - 1]++;
            nMsgBytes += nRtp;
            if (anEntries[nMsg - 1] == 2) {
                pOpen->msg_control = aCtl[nMsg - 1].aBuf;
                pOpen->msg_controllen = sizeof aCtl[nMsg - 1].aBuf;
                struct cmsghdr *pCm = CMSG_FIRSTHDR(pOpen);
                pCm->cmsg_level = SOL_UDP;
                pCm->cmsg_type = UDP_SEGMENT;
                pCm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                uint16_t uSeg = (uint16_t)nSegLen;
                memcpy(CMSG_DATA(pCm), &uSeg, sizeof uSeg);
            }
        } else {
            memset(&aMsg[nMsg], 0, sizeof aMsg[nMsg]);
            aMsg[nMsg].msg_hdr.msg_name = &pPort->remote;
            aMsg[nMsg].msg_hdr.msg_namelen = sizeof pPort->remote;
            aMsg[nMsg].msg_hdr.msg_iov = &aIov[nIov];
            aMsg[nMsg].msg_hdr.msg_iovlen = 1;
            anEntries[nMsg] = 1;
            nSegLen = nMsgBytes = nRtp;
            nMsg++;
        }
        nIov++;
    }
    if (nMsg == 0)
        return WRITE_PACED;
    int n;
    do {
        n = sendmmsg(pTo->nSocket, aMsg, (unsigned int)nMsg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && anEntries[0] > 1 &&
        (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EMSGSIZE)) {
        LogPrintf("WriteUdpRun(socket=0x%x): no segmented sends (errcode=%d); one datagram each.\r\n", pTo->nSocket,
                  errno);
        pTo->uFlags |= PORT_NO_SEGMENT;
        return WRITE_DONE; // nothing left the queue: the caller goes on
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return WRITE_BLOCKED;
        // A datagram the network refuses is lost, not the session.
        OutQueuePop(pQueue);
        return WRITE_DONE;
    }
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < anEntries[i]; k++) {
            OnMediaSent(pViewer, OutQueueFront(pQueue)->pBlock, pnFirstReports, &memo);
            OutQueuePop(pQueue);
        }
    }
    return WRITE_DONE;
}

} // namespace

uint32_t ComputeRtpTime(uint32_t uClockRate, const struct timespec *pNow)
{
    uint32_t uSec = (uint32_t)pNow->tv_sec;
    uint32_t uMs = (uint32_t)(pNow->tv_nsec / 1000000);
    return uClockRate * uSec + uMs * (uClockRate / 1000);
}

void ViewerSkipAhead(ProgramViewer *pViewer, int bToKey)
{
    RtspSession *pSession = pViewer->pSession;
    OutQueue *pQueue = &pSession->outq;
    // The frame on the wire is completed (a cut frame is a broken picture);
    // the media after it go.
    uint32_t nKeep = 0;
    if (pQueue->nItems && (pViewer->bMidFrame || EntryAt(pQueue, 0).nSent)) {
        for (uint32_t i = 0; i < pQueue->nItems; i++) {
            const DataBlock *p = EntryAt(pQueue, i).pBlock;
            if ((p->uFlags & DB_MEDIA) && (p->uFlags & DB_VIDEO) && FrameMarker(p)) {
                nKeep = i + 1;
                break;
            }
        }
    }
    if (pViewer->pProgram && !pViewer->pProgram->bLive)
        FileRewindSeqs(pViewer, nKeep);
    OutQueuePurgeMediaFrom(pQueue, nKeep);
    if (bToKey && pViewer->pProgram && pViewer->pProgram->nVideoTrack >= 0)
        pViewer->bSkipToKey = 1;
}

int ViewerFlush(ProgramViewer *pViewer, int bFilling)
{
    RtspSession *pSession = pViewer->pSession;
    int nFirstReports = 0;
    int nResult = 1;
    // Whether it takes anything: the queue's front before and after.
    uint32_t nItemsBefore = pSession->outq.nItems;
    const DataBlock *pFrontBefore = nItemsBefore ? OutQueueFront(&pSession->outq)->pBlock : nullptr;
    uint32_t nSentBefore = nItemsBefore ? OutQueueFront(&pSession->outq)->nSent : 0;
    for (;;) {
        OutEntry *pFront = OutQueueFront(&pSession->outq);
        if (!pFront)
            break;
        int bMedia = (pFront->pBlock->uFlags & DB_MEDIA) != 0;
        int bInterleaved = (pSession->uFlags & SESSION_INTERLEAVED) != 0;
        int nWrite;
        if (bInterleaved || !bMedia) {
            RtspPort *pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
            if (!pTo) {
                OutQueuePop(&pSession->outq);
                continue;
            }
            nWrite = WriteTcpRun(pViewer, pTo, bInterleaved, &nFirstReports);
        } else {
            nWrite = WriteUdpRun(pViewer, &nFirstReports);
        }
        if (nWrite == WRITE_DONE) {
            pSession->nBlocked = 0;
            continue;
        }
        // A viewer that takes bytes is not blocked, however little it takes.
        if (nWrite == WRITE_PARTIAL) {
            pSession->nBlocked = 0;
            break;
        }
        if (nWrite == WRITE_FAILED)
            nResult = 0;
        else if (nWrite == WRITE_BLOCKED && bFilling && g_Server.bAutoDrop && pViewer->pProgram &&
                 pViewer->pProgram->bLive && ++pSession->nBlocked == SESSION_CROWDED_BLOCKS) {
            ViewerSkipAhead(pViewer, 1);
            RtspPort *pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
            LogPrintf("SendDataEx(socket=0x%x) blocked count=%u!\r\n", pTo ? pTo->nSocket : -1, pSession->nBlocked);
        }
        break;
    }
    {
        const OutEntry *pFront = OutQueueFront(&pSession->outq);
        if (!pFront || pFront->pBlock != pFrontBefore || pFront->nSent != nSentBefore ||
            pSession->outq.nItems < nItemsBefore)
            pViewer->uLastTakenTick = FanoutTick();
    }
    for (int i = 0; nResult && i < SESSION_MAX_TRACKS; i++)
        if (nFirstReports & (1 << i))
            SendFirstRtcpReport(pViewer, i);
    if (nFirstReports && (pSession->uFlags & SESSION_INTERLEAVED) && nResult) {
        // The reports were put first in the queue: send them now.
        RtspPort *pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
        int nIgnored = 0;
        if (pTo && WriteTcpRun(pViewer, pTo, 1, &nIgnored) == WRITE_FAILED)
            nResult = 0;
    }
    if (nResult && (pSession->uFlags & SESSION_RTCP) &&
        (!pViewer->nLastRtcp || FlushElapsed() - pViewer->nLastRtcp >= RTCP_REPORT_SEC))
        SendRtcpReport(pViewer);
    return nResult;
}

int SendRtcpReport(ProgramViewer *pViewer)
{
    RtspSession *pSession = pViewer->pSession;
    if (!(pSession->uFlags & SESSION_RTCP))
        return 0;
    int nNow = getElapsedTime();
    if (pViewer->nLastRtcp && nNow - pViewer->nLastRtcp < RTCP_REPORT_SEC)
        return 0;
    int bSent = 0;
    // What the viewer reported meanwhile is taken along: its RTCP sockets
    // keep a few reports, not a growing pile.
    if (!(pSession->uFlags & SESSION_INTERLEAVED))
        SessionReadReports(pSession);
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        if (!pSession->aTracks[i].bSetup || !pViewer->aTrack[i].bFirstSent)
            continue;
        unsigned char aPkt[RTCP_SR_LENGTH + RTCP_MAX_TEXT_PACKET];
        int n = BuildReport(pViewer, i, aPkt, (int)sizeof aPkt);
        if (n > 0 && SendTrackRtcp(pViewer, i, aPkt, n)) {
            if (!bSent)
                LogPrintf("SendRtcpReport():\r\n");
            bSent = 1;
        }
    }
    if (bSent)
        pViewer->nLastRtcp = nNow;
    return bSent;
}

int PlaybackMaySend(RtspSession *pSession, const OutEntry *pEntry)
{
    ProgramViewer *pViewer = ViewerOf(pSession);
    return !pViewer || EntryDue(DueLimitOf(pViewer), *pEntry);
}

void PlaybackSent(RtspSession *pSession, const DataBlock *pBlock)
{
    if (!(pBlock->uFlags & DB_MEDIA))
        return;
    ProgramViewer *pViewer = ViewerOf(pSession);
    if (!pViewer)
        return;
    pViewer->uLastTakenTick = getTickCount();
    int nFirstReports = 0;
    TrackMemo memo = {-1, -1};
    OnMediaSent(pViewer, pBlock, &nFirstReports, &memo);
    // The block is still first in the queue (written whole): an interleaved
    // report goes right behind it.
    for (int i = 0; i < SESSION_MAX_TRACKS; i++)
        if (nFirstReports & (1 << i))
            SendFirstRtcpReport(pViewer, i);
}

// The last words of a viewer's stream (RFC 3550 BYE, in a compound with a
// sender report and SDES) on every track it got media on: behind the queued
// media (interleaved), or at once to the track's RTCP port.
void SendGoodbyeReports(ProgramViewer *pViewer, const char *pszReason)
{
    RtspSession *pSession = pViewer->pSession;
    if (!(pSession->uFlags & SESSION_RTCP))
        return;
    for (int i = 0; i < pSession->nTracks && i < SESSION_MAX_TRACKS; i++) {
        if (!pSession->aTracks[i].bSetup || !pViewer->aTrack[i].bFirstSent)
            continue;
        unsigned char aPkt[RTCP_SR_LENGTH + 2 * RTCP_MAX_TEXT_PACKET];
        int n = BuildReport(pViewer, i, aPkt, (int)sizeof aPkt);
        if (n <= 0)
            continue;
        int m = RtcpBuildBYE(aPkt + n, (int)sizeof aPkt - n, pSession->aTracks[i].uSsrc, pszReason);
        if (m > 0)
            n += m;
        // Behind the last media: appended, not first.
        if (pSession->uFlags & SESSION_INTERLEAVED) {
            unsigned char aFrame[4 + sizeof aPkt];
            aFrame[0] = '$';
            aFrame[1] = (unsigned char)(pSession->aTracks[i].nRtpChannel + 1);
            aFrame[2] = (unsigned char)(n >> 8);
            aFrame[3] = (unsigned char)n;
            memcpy(aFrame + 4, aPkt, (size_t)n);
            DataBlock *pBlock = MakeDataBlock2(aFrame, (size_t)n + 4, DB_MEDIA);
            if (pBlock) {
                pBlock->uMediaTime = pViewer->uLastMediaTime;
                if (!OutQueuePush(&pSession->outq, pBlock))
                    DataBlockRelease(pBlock);
            }
        } else {
            SendTrackRtcp(pViewer, i, aPkt, n);
        }
    }
}
