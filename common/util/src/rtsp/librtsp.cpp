// RTSP client: handle, exported API, worker thread, queues, events and the rule
// that drops media when the connection backs up.
#include "rtsp/librtsp.h"

#include <arpa/inet.h>
#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "rtsp/rtsp_priv.h"
#include "sys/process.h"

namespace {

// Work the worker does per turn before it looks at the connection again.
constexpr int SEND_ITEMS_PER_TURN = 64;
// Both limits are tested before an item is popped, so the last item of a turn may carry the total
// past this value.
constexpr size_t SEND_BYTES_PER_TURN = 512 * 1024;
// Time RtspRelease gives the worker to end by itself before it shuts the sockets down.
constexpr int RELEASE_GRACE_MS = 2000;

// An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only the
// rest. 1500 ms becomes 1 s and 500000000 ns.
void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reads a big-endian 32-bit value byte by byte, so p needs no alignment; the bytes 00 00 01 02
// give 258.
inline uint32_t Be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Track index of a media block from its interleave channel; -1 when it has none.
int BlockTrack(const unsigned char *pBlock, size_t nLen)
{
    // 16 bytes are the 4-byte interleave prefix ('$', channel, length) and the 12-byte RTP header.
    // Callers rely on this check when they read the RTP timestamp at offset 8.
    if (nLen < 16 || pBlock[0] != '$')
        return -1;
    // Each track has two neighbouring channels, so the lowest bit is dropped: channels 4 and 5
    // both belong to track 2.
    int nTrack = pBlock[1] >> 1;
    return nTrack < RTSP_MAX_TRACKS ? nTrack : -1;
}

// Cleaner of the packet queue, set in RtspCreate with the client as nUser. It owns the item it is
// given: p1 is the block, p2 its length, p3 its kind.
int PacketQueueCleaner(uintptr_t nUser, uintptr_t p1, uintptr_t p2, uintptr_t p3)
{
    RtspClient *pC = (RtspClient *)nUser;
    unsigned char *pBlock = (unsigned char *)p1;
    if ((intptr_t)p3 == RTSP_PKT_MEDIA) {
        // A discarded block counts as done, so the backlog sees the track drained.
        int nTrack = BlockTrack(pBlock, (size_t)p2);
        if (nTrack >= 0)
            pC->tracks[nTrack].nDone.fetch_add(1, std::memory_order_release);
    }
    // Whatever is pushed on the packet queue must come from malloc, because this and the worker's
    // send path release it with free.
    free(pBlock);
    return 0;
}

// Backlog of one track in ms: from the oldest block not yet written to the newest
// queued. Under mtxQueue.
uint32_t TrackBacklogMs(const RtspTrack *pT)
{
    // The timescale is the divisor below, and without a newest timestamp and a floor there are no
    // two points to measure between.
    if (!pT->bBuffValid || !pT->bFloorValid || pT->nTimescale <= 0)
        return 0;
    // The acquire pairs with the release in BlockDone: who sees the raised count also sees the
    // timestamp mark stored before it.
    uint32_t nDone = pT->nDone.load(std::memory_order_acquire);
    // The signed difference stays right when the counters wrap: nQueued 2 with nDone 0xFFFFFFFF
    // gives 3 blocks waiting.
    if ((int32_t)(pT->nQueued - nDone) <= 0)
        return 0;
    // Once the worker has written the floor block, its own mark is the newer base.
    uint32_t nBase = (int32_t)(nDone - pT->nFloorIdx) > 0
                         ? pT->nSendPacketTimeStamp.load(std::memory_order_relaxed)
                         : pT->nFloorTs;
    // Timestamps wrap too, so they are subtracted as unsigned and read as signed. At a timescale
    // of 90000, a base of 9000 and a newest of 549000 give 540000 ticks, which is 6000 ms.
    int32_t nTicks = (int32_t)(pT->nBuffPacketTimeStamp - nBase);
    if (nTicks <= 0)
        return 0;
    // Multiplied in 64 bits because ticks times 1000 leaves the 32-bit range above 2147483 ticks,
    // about 24 s at 90000 per second.
    return (uint32_t)((int64_t)nTicks * 1000 / pT->nTimescale);
}

// Takes the largest backlog instead of a sum, so one track that lags is enough to reach the
// threshold. The caller holds mtxQueue.
uint32_t BacklogMs(RtspClient *pC)
{
    uint32_t nMax = 0;
    for (int i = 0; i < RTSP_MAX_TRACKS; i++) {
        uint32_t n = TrackBacklogMs(&pC->tracks[i]);
        if (n > nMax)
            nMax = n;
    }
    return nMax;
}

// Hands a command to the worker and returns at once: 1 means queued, not carried out. The worker
// takes it when no request is outstanding.
int QueueCommand(RtspClient *pC, int nCmd)
{
    int bOk, bWake = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxQueue);
        bOk = EasyQueueEnqueue(pC->pCmdQueue, (uintptr_t)nCmd);
        if (bOk)
            bWake = RtspTakeWaiter(pC);
    }
    // The wake is written after mtxQueue is released, so the worker does not wake up only to block
    // on that lock.
    if (bWake)
        RtspWake(pC);
    return bOk;
}

// 1 when the worker has nothing to do, having set bWaiting so that the next push
// wakes it; 0 when queued work is ready for it.
int ArmWait(RtspClient *pC, int bConnected)
{
    // The look at the queues and the setting of bWaiting happen under the lock producers push
    // with. Otherwise an item pushed between the two would find no waiter to wake and would lie
    // there until the poll times out.
    std::lock_guard<std::mutex> lock(pC->mtxQueue);
    // Packets count as work only with a connection. Without one nothing takes them, and the idle
    // loop would spin instead of sleeping.
    if (bConnected && EasyQueueGetItems(pC->pPktQueue) > 0)
        return 0;
    // Commands count only while no request is outstanding, the same condition under which
    // RtspThreadProc pops them; counting them earlier would make the worker spin until the answer
    // comes.
    if (pC->nOutstanding.load() == 0 && EasyQueueGetItems(pC->pCmdQueue) > 0)
        return 0;
    pC->bWaiting.store(1, std::memory_order_relaxed);
    return 1;
}

// One read sets the eventfd counter back to zero, however many wakes were added. The descriptor is
// non-blocking, so an empty counter ends the loop with EAGAIN.
void DrainWake(RtspClient *pC)
{
    uint64_t nCount;
    while (read(pC->nWakeFd, &nCount, sizeof(nCount)) < 0 && errno == EINTR) {
    }
}

// Blocks a worker without a connection until something is queued or it is told
// to stop (bounded, so the loop still checks its flags).
void WaitIdle(RtspClient *pC)
{
    if (!ArmWait(pC, 0))
        return;
    struct pollfd fd = {pC->nWakeFd, POLLIN, 0};
    int r = poll(&fd, 1, RTSP_IDLE_WAIT_MS);
    // Cleared as soon as the worker is awake, so producers stop writing wakes that nobody needs.
    pC->bWaiting.store(0, std::memory_order_relaxed);
    if (r > 0 && (fd.revents & POLLIN))
        DrainWake(pC);
}

// Before an announcement: the first two tracks start their sequence numbers
// again (the others go on across announcements).
void ResetFirstTracks(RtspClient *pC)
{
    for (int i = 0; i < 2; i++) {
        RtspTrack *pT = &pC->tracks[i];
        pT->bFirstPacket = 1;
        pT->nBaseTs = 0;
        pT->nStartOffsetMs = 0;
        pT->nSeq.store(1);
    }
}

// Runs one queued command on the worker thread. DESCRIBE and ANNOUNCE open a missing connection
// first; SEEK and STOP work without one; the others report a lost connection.
void DoCommand(RtspClient *pC, int nCmd)
{
    if (nCmd == RTSP_CMD_DESCRIBE || nCmd == RTSP_CMD_ANNOUNCE) {
        if (pC->nSock.load() < 0) {
            // The error is collected under mtxWrite and raised after the lock is gone. The event
            // handler runs on this thread and may call functions that take mtxWrite, which is not
            // recursive and would deadlock.
            RtspErr err;
            int bOk;
            {
                std::lock_guard<std::mutex> lock(pC->mtxWrite);
                if (!pC->szUrl[0]) {
                    err.Set(RTSP_ERR_URL, "invalid URL");
                    bOk = 0;
                } else if (!pC->bTcp) {
                    err.Set(RTSP_ERR_UDP, "RTSP over UDP is unsupported currently");
                    bOk = 0;
                } else {
                    bOk = RtspOpenConnection(pC, &err);
                }
            }
            if (!bOk) {
                if (err.nCode)
                    RtspRaiseErr(pC, err);
                return;
            }
        }
    } else if (nCmd != RTSP_CMD_SEEK && nCmd != RTSP_CMD_STOP && pC->nSock.load() < 0) {
        RtspRaiseError(pC, RTSP_ERR_LOST, "connection to peer lost");
        return;
    }

    // A resume before SETUP has finished has nothing to resume. As PLAY it takes the branch below
    // that starts with SETUP.
    if (nCmd == RTSP_CMD_RESUME && !pC->bSetupDone)
        nCmd = RTSP_CMD_PLAY;

    // The server may have closed the tunnel's sending connection after a
    // request: these commands open it again before they write.
    if (pC->bTunnel && (nCmd == RTSP_CMD_PLAY || nCmd == RTSP_CMD_PAUSE || nCmd == RTSP_CMD_RESUME) &&
        !RtspTunnelReopen(pC))
        return;

    // In tunnel mode the first DESCRIBE or ANNOUNCE goes out once the GET is
    // answered.
    int bOpenTunnel = 0;
    if (nCmd == RTSP_CMD_DESCRIBE || nCmd == RTSP_CMD_ANNOUNCE) {
        // Read under mtxWrite because RtspConnect2Server may be opening a connection from another
        // thread under the same lock.
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        bOpenTunnel = pC->bTunnel && pC->nTunnelStep == RTSP_TUNNEL_NONE;
    }

    switch (nCmd) {
    case RTSP_CMD_DESCRIBE:
        RtspResetPositions(pC, pC->nPlayStartMs.load());
        if (bOpenTunnel)
            RtspTunnelWriteGet(pC, RTSP_VERB_DESCRIBE);
        else
            RtspWriteRequest(pC, RTSP_VERB_DESCRIBE, 0);
        break;
    // A seek sends no request. It only applies the start position that RtspSeek stored before
    // queueing the command.
    case RTSP_CMD_SEEK:
        RtspResetPositions(pC, pC->nPlayStartMs.load());
        break;
    case RTSP_CMD_ANNOUNCE: {
        ResetFirstTracks(pC);
        // All tracks of an announcement share one random SSRC. If getrandom fails, the clock
        // stands in; multiplying by an odd number modulo 2^32 keeps different seconds different.
        uint32_t nSsrc = 0;
        if (getrandom(&nSsrc, sizeof(nSsrc), 0) != (ssize_t)sizeof(nSsrc))
            nSsrc = (uint32_t)time(nullptr) * 2654435761u;
        for (int i = 0; i < RTSP_MAX_TRACKS; i++)
            pC->tracks[i].nSsrc.store(nSsrc);
        if (bOpenTunnel)
            RtspTunnelWriteGet(pC, RTSP_VERB_ANNOUNCE);
        else
            RtspWriteRequest(pC, RTSP_VERB_ANNOUNCE, 0);
        break;
    }
    case RTSP_CMD_PLAY:
        if (!pC->bSetupDone)
            RtspWriteRequest(pC, RTSP_VERB_SETUP, -1);
        else
            RtspWriteRequest(pC, RTSP_VERB_PLAY, 0);
        break;
    case RTSP_CMD_PAUSE:
        RtspWriteRequest(pC, RTSP_VERB_PAUSE, 0);
        break;
    case RTSP_CMD_OPTIONS:
        RtspWriteRequest(pC, RTSP_VERB_OPTIONS, 0);
        break;
    case RTSP_CMD_RESUME: {
        // Resumes at track 0's position, or at track 1's when that is earlier and not 0, so
        // neither track misses data. Positions 12000 and 11500 give 11500; 12000 and 0 give 12000,
        // as 0 counts as no position yet.
        int64_t nStart = 0;
        if (pC->tracks[0].bEnabled)
            nStart = pC->tracks[0].nPosMs;
        if (pC->nTrackCount > 1 && pC->tracks[1].bEnabled && pC->tracks[1].nPosMs != 0 &&
            pC->tracks[1].nPosMs < nStart)
            nStart = pC->tracks[1].nPosMs;
        // Positions are 64-bit but nPlayStartMs is an int, so a larger value is capped instead of
        // turning negative.
        pC->nPlayStartMs = nStart > INT32_MAX ? INT32_MAX : (int)nStart;
        RtspWriteRequest(pC, RTSP_VERB_PLAY, 0);
        break;
    }
    case RTSP_CMD_STOP:
        RtspClose(pC, 1);
        break;
    default:
        trace_print("invalid command id %d\n", nCmd);
        assert(!"invalid command id");
        break;
    }
}

// Media bookkeeping after a block of the packet queue was written or given up.
void BlockDone(RtspClient *pC, const unsigned char *pBlock, size_t nLen, int bWritten)
{
    int nTrack = BlockTrack(pBlock, nLen);
    if (nTrack < 0)
        return;
    RtspTrack *pT = &pC->tracks[nTrack];
    if (bWritten) {
        uint32_t nTs = Be32(pBlock + 8);
        uint32_t nOld = pT->nSendPacketTimeStamp.load(std::memory_order_relaxed);
        // The mark only moves forward in wrapping order, so a block with an older timestamp than
        // one already written leaves it alone.
        if (pT->nDone.load(std::memory_order_relaxed) == 0 || (int32_t)(nTs - nOld) > 0)
            pT->nSendPacketTimeStamp.store(nTs, std::memory_order_relaxed);
    }
    // Raised after the mark is stored, with release, so TrackBacklogMs never pairs the new count
    // with a mark from before this block.
    pT->nDone.fetch_add(1, std::memory_order_release);
}

// One popped queue entry: p1 is the malloc'd data, p2 its length in bytes, p3 either
// RTSP_PKT_MEDIA, RTSP_PKT_TEXT or the index of the track whose packer takes the data.
struct PktItem {
    uintptr_t p1, p2, p3;
};

// Writes a run of media and text items in one call. 1, or 0 after a failed write.
int WriteRun(RtspClient *pC, PktItem *pItems, int nCount)
{
    // Sized for one turn: nCount must not exceed SEND_ITEMS_PER_TURN. The entries point into the
    // items' own blocks, which therefore stay allocated until after the write.
    struct iovec iov[SEND_ITEMS_PER_TURN];
    for (int i = 0; i < nCount; i++) {
        iov[i].iov_base = (void *)pItems[i].p1;
        iov[i].iov_len = (size_t)pItems[i].p2;
    }
    int bOk = 1;
    {
        // Held for the whole run, so no request written by another path can land between the bytes
        // of two blocks.
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        if (!pC->bTunnel) {
            bOk = RtspWriteRaw(pC, iov, nCount);
        } else {
            // Media go plain on the receiving connection, texts encoded on the
            // sending one, each run in its turn.
            for (int i = 0; bOk && i < nCount;) {
                // Finds the longest stretch of one kind from i on. Media, media, text, media goes
                // out as three writes of 2, 1 and 1 items, which keeps the queue's order.
                int bMedia = (intptr_t)pItems[i].p3 == RTSP_PKT_MEDIA;
                int j = i + 1;
                while (j < nCount && ((intptr_t)pItems[j].p3 == RTSP_PKT_MEDIA) == bMedia)
                    j++;
                bOk = bMedia ? RtspWriteMedia(pC, iov + i, j - i) : RtspWriteRaw(pC, iov + i, j - i);
                i = j;
            }
        }
    }
    // Items are freed whether or not the write worked. After a failure every media block of the
    // run counts as given up, even if some of its bytes had gone out.
    for (int i = 0; i < nCount; i++) {
        if ((intptr_t)pItems[i].p3 == RTSP_PKT_MEDIA)
            BlockDone(pC, (const unsigned char *)pItems[i].p1, (size_t)pItems[i].p2, bOk);
        free((void *)pItems[i].p1);
    }
    return bOk;
}

// Gives up a run without writing it. The media blocks must still be counted, or nQueued would stay
// ahead of nDone and the track would seem backed up.
void DiscardRun(RtspClient *pC, PktItem *pItems, int nCount)
{
    for (int i = 0; i < nCount; i++) {
        if ((intptr_t)pItems[i].p3 == RTSP_PKT_MEDIA)
            BlockDone(pC, (const unsigned char *)pItems[i].p1, (size_t)pItems[i].p2, 0);
        free((void *)pItems[i].p1);
    }
}

// True for data that is already framed and can be written as it is. Any other p3 is taken as a
// track index.
inline int IsDirect(const PktItem &item)
{
    intptr_t nKind = (intptr_t)item.p3;
    return nKind == RTSP_PKT_MEDIA || nKind == RTSP_PKT_TEXT;
}

// Writes what the packet queue holds, up to a bounded amount, in its order: runs
// of media blocks and texts go out in one gathered write each.
int SendPackets(RtspClient *pC)
{
    // Items are moved to this local array under mtxQueue and written after it is released, so a
    // slow socket does not hold up producers. From here on this function owns the popped items and
    // frees each one, also after an error.
    PktItem items[SEND_ITEMS_PER_TURN];
    int nCount = 0;
    size_t nBytes = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxQueue);
        // With items of 300 KiB the second brings the total to 600 KiB and ends the loop. An item
        // larger than the whole limit still goes out, as the test comes before the pop.
        while (nCount < SEND_ITEMS_PER_TURN && nBytes < SEND_BYTES_PER_TURN &&
               EasyQueuePop(pC->pPktQueue, &items[nCount].p1, &items[nCount].p2, &items[nCount].p3)) {
            nBytes += (size_t)items[nCount].p2;
            nCount++;
        }
    }
    // Once this is 0, nothing more is written in this turn; the remaining items are only counted
    // and freed.
    int bOk = 1;
    int i = 0;
    while (i < nCount) {
        if (IsDirect(items[i])) {
            int j = i;
            while (j < nCount && IsDirect(items[j]))
                j++;
            if (!bOk) {
                DiscardRun(pC, items + i, j - i);
            } else if (!WriteRun(pC, items + i, j - i)) {
                bOk = 0;
                // The connection is closed before the error is raised, so the event handler runs
                // after the closing and not in the middle of it.
                RtspClose(pC, 0);
                RtspRaiseError(pC, RTSP_ERR_SEND, "send data error");
            }
            i = j;
            continue;
        }
        // A payload for the track's packer.
        int nTrack = (int)(intptr_t)items[i].p3;
        // A payload for a disabled or unknown track is dropped silently. SendRtpData only borrows
        // the data, which is freed right after the call.
        if (bOk && nTrack >= 0 && nTrack < RTSP_MAX_TRACKS && pC->tracks[nTrack].bEnabled &&
            !SendRtpData(pC, (const unsigned char *)items[i].p1, (int)items[i].p2, nTrack))
            bOk = 0;
        free((void *)items[i].p1);
        i++;
    }
    return bOk;
}

// Waits for input or a wake and reads once. Returns 0 only when the connection counts as lost;
// *pbGot tells whether bytes arrived, which RecvPackets needs for its watchdog.
int RecvData(RtspClient *pC, int *pbGot)
{
    *pbGot = 0;
    int nSock = pC->nSock.load();
    struct pollfd fds[3];
    int nFds = 2;
    fds[0].fd = nSock;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = pC->nWakeFd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int nSendSock = pC->nSendSock.load();
    if (nSendSock >= 0) {
        fds[2].fd = nSendSock;
        fds[2].events = POLLIN;
        fds[2].revents = 0;
        nFds = 3;
    }
    // Queued work goes out without waiting; otherwise the worker blocks until the
    // peer sends, a producer wakes it, or the OPTIONS watchdog is due a look.
    int nWait = 0;
    // ArmWait must come directly before poll: it sets bWaiting, and a push after that writes to
    // the wake descriptor, which ends the poll. A pending OPTIONS gets its own wait so that
    // RecvPackets can check the deadline in time.
    if (ArmWait(pC, 1))
        nWait = pC->nOutstanding.load() == RTSP_VERB_OPTIONS ? RTSP_WATCH_WAIT_MS : RTSP_IDLE_WAIT_MS;
    int r = poll(fds, (nfds_t)nFds, nWait);
    pC->bWaiting.store(0, std::memory_order_relaxed);
    if (r > 0 && (fds[1].revents & POLLIN))
        DrainWake(pC);
    if (r < 0) {
        if (errno == EINTR)
            return 1;
        trace_print("RecvData() select < 0, socket error occurs!\r\n");
        return 0;
    }
    if (r == 0)
        return 1;
    if (nFds == 3 && fds[2].revents) {
        // The tunnel's sending side is reopened by the next command that needs it.
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        std::lock_guard<std::mutex> lockSock(pC->mtxSock);
        int nOld = pC->nSendSock.exchange(-1);
        if (nOld >= 0)
            close(nOld);
    }
    if (!fds[0].revents)
        return 1;
    // One byte is kept back for the terminating zero written after the data, so nRecvFill is at
    // most RTSP_RECV_SIZE - 1.
    int nSpace = RTSP_RECV_SIZE - 1 - pC->nRecvFill;
    if (nSpace <= 0)
        return 1;
    // MSG_DONTWAIT keeps the worker from blocking if poll reported data that is no longer there.
    ssize_t n = recv(nSock, pC->pRecv + pC->nRecvFill, (size_t)nSpace, MSG_DONTWAIT);
    if (n > 0) {
        pC->nRecvFill += (int)n;
        pC->pRecv[pC->nRecvFill] = 0;
        // Any input counts as a sign of life, media included, and pushes back the OPTIONS
        // deadline.
        pC->nLastActivity = getElapsedTime();
        *pbGot = 1;
        return 1;
    }
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
        trace_print("recv()==EWOULDBLOCK\r\n");
        return 1;
    }
    if (n < 0 && errno == ENOBUFS) {
        trace_print("recv()==ENOBUFS\r\n");
        return 1;
    }
    if (n < 0 && errno == EINTR)
        return 1;
    // An orderly close by the peer (n is 0) also ends here and counts as a lost connection; it is
    // logged with errno 0.
    if (n < 0 && errno == ETIMEDOUT)
        trace_print("recv()==ETIMEDOUT\r\n");
    else
        trace_print("!!!recv() errno=%d(0x%X)\r\n", n < 0 ? errno : 0, n < 0 ? errno : 0);
    return 0;
}

// Takes the complete units at the start of the receive buffer. 1, or 0 when the
// connection was closed for malformed input.
int TakeUnits(RtspClient *pC)
{
    int nOff = 0;
    if (pC->nRecvSkip) {
        // Continues passing over an oversized frame from an earlier call. With 5000 bytes to skip
        // and 3000 received, all 3000 are dropped and 2000 remain for the next turn.
        uint32_t nDrop = pC->nRecvSkip < (uint32_t)pC->nRecvFill ? pC->nRecvSkip : (uint32_t)pC->nRecvFill;
        pC->nRecvSkip -= nDrop;
        nOff = (int)nDrop;
    }
    while (nOff < pC->nRecvFill) {
        char *p = pC->pRecv + nOff;
        int nAvail = pC->nRecvFill - nOff;
        if (p[0] == '$') {
            if (nAvail < 4)
                break;
            // The length field is big-endian and does not count the 4-byte prefix: 05 DC is 1500
            // bytes of payload, 1504 in all.
            uint32_t nTotal = 4u + ((uint32_t)(unsigned char)p[2] << 8 | (unsigned char)p[3]);
            if (nTotal > (uint32_t)RTSP_RECV_SIZE - 1) {
                // Too large to keep: pass over it without losing the framing.
                uint32_t nHave = nTotal < (uint32_t)nAvail ? nTotal : (uint32_t)nAvail;
                pC->nRecvSkip = nTotal - nHave;
                nOff += (int)nHave;
                continue;
            }
            // The frame is not complete yet; it stays in the buffer until more input arrives.
            if ((uint32_t)nAvail < nTotal)
                break;
            RtspHandleMedia(pC, (unsigned char)p[1], (unsigned char *)p + 4, (int)nTotal - 4);
            nOff += (int)nTotal;
            continue;
        }
        if (pC->nOutstanding.load() == RTSP_VERB_GET && nAvail >= 5 && memcmp(p, "HTTP/", 5) == 0) {
            // The GET's answer: its head alone; the stream behind it is the
            // tunnel's receiving side.
            const char *pEnd = (const char *)memmem(p, (size_t)nAvail, "\r\n\r\n", 4);
            if (!pEnd) {
                // A full buffer that starts with this head and lacks its end can never complete
                // it. With nOff above 0 the move at the end still makes room, so that case just
                // waits.
                if (nOff == 0 && pC->nRecvFill >= RTSP_RECV_SIZE - 1) {
                    RtspClose(pC, 0);
                    RtspRaiseError(pC, RTSP_ERR_NOT_RTSP, "error in response, NOT RTSP peer?");
                    return 0;
                }
                break;
            }
            int nHead = (int)(pEnd - p) + 4;
            // The byte behind the head may be the first of the next unit. It is replaced by a zero
            // for the call, so that the head reads as a string, and then put back. If the head
            // ends the data, this is the spare byte behind nRecvFill.
            char cSaved = p[nHead];
            p[nHead] = 0;
            RtspTunnelAnswer(pC, p, nHead);
            // The answer may have led to closing the connection. The offsets kept here no longer
            // fit the buffer then, so nothing more is touched.
            if (pC->nSock.load() < 0)
                return 1;
            p[nHead] = cSaved;
            nOff += nHead;
            continue;
        }
        int nBody = 0, nHead = 0;
        // The result is the length of a complete unit, 0 while it is incomplete, and negative for
        // input that is no RTSP message.
        int nUnit = RtspFrameUnit(p, nAvail, &nBody, &nHead);
        if (nUnit < 0 || (nUnit == 0 && nOff == 0 && pC->nRecvFill >= RTSP_RECV_SIZE - 1)) {
            RtspClose(pC, 0);
            RtspRaiseError(pC, RTSP_ERR_NOT_RTSP, "error in response, NOT RTSP peer?");
            return 0;
        }
        if (nUnit == 0)
            break;
        char cSaved = p[nUnit];
        p[nUnit] = 0;
        InterpretResponse(pC, p, nUnit, nBody);
        if (pC->nSock.load() < 0)
            return 1;  // closed while interpreting; DoClose emptied the buffer
        p[nUnit] = cSaved;
        nOff += nUnit;
    }
    if (nOff > 0) {
        // Source and target can overlap, hence memmove. It is done once after the loop instead of
        // per unit, so many small frames cost a single move.
        memmove(pC->pRecv, pC->pRecv + nOff, (size_t)(pC->nRecvFill - nOff));
        pC->nRecvFill -= nOff;
        pC->pRecv[pC->nRecvFill] = 0;
    }
    return 1;
}

// One receive turn: read, then either interpret the input or check the OPTIONS deadline. A return
// of 0 comes after the connection was closed and the error raised, and makes the worker set
// bBroken.
int RecvPackets(RtspClient *pC)
{
    int bGot = 0;
    if (!RecvData(pC, &bGot)) {
        RtspClose(pC, 0);
        RtspRaiseError(pC, RTSP_ERR_LOST, "connection to peer lost");
        return 0;
    }
    if (!bGot) {
        // Looked at only in turns without new bytes, so a busy stream cannot run into the deadline
        // even when the OPTIONS answer is late.
        if (pC->nOutstanding.load() == RTSP_VERB_OPTIONS &&
            getElapsedTime() - pC->nLastActivity.load() > RTSP_OPTIONS_WATCHDOG_S) {
            RtspClose(pC, 0);
            RtspRaiseError(pC, RTSP_ERR_LOST,
                           "Could NOT receive OPTIONS respond within 5 seconds, the connection must be lost");
            return 0;
        }
        return 1;
    }
    // A close inside TakeUnits shows as a negative nSock, which RtspThreadProc tests before it
    // sends.
    TakeUnits(pC);
    return 1;
}

// The worker loop: per turn at most one command, then one receive, then one bounded send, so
// neither a long queue nor a busy peer starves the others. Commands, receiving and queued sends
// all run on this thread.
void *RtspThreadProc(void *pArg)
{
    RtspClient *pC = (RtspClient *)pArg;
    trace_print("RtspThreadProc(tid=%u) Begin...\r\n", (unsigned)syscall(SYS_gettid));
    // bRunning is set before bStarted. RtspCreate waits for bStarted, so when RtspRelease later
    // finds bRunning 0, the worker has ended and is not merely late to start.
    pC->bRunning = 1;
    pC->bStarted = 1;
    while (!pC->bStop.load()) {
        // One request at a time: further commands wait in their queue until the outstanding one is
        // settled.
        if (pC->nOutstanding.load() == 0) {
            uintptr_t nCmd = 0;
            int bGot;
            {
                std::lock_guard<std::mutex> lock(pC->mtxQueue);
                bGot = EasyQueuePop(pC->pCmdQueue, &nCmd, nullptr, nullptr);
            }
            if (bGot)
                DoCommand(pC, (int)nCmd);
        }
        if (pC->nSock.load() >= 0) {
            if (!RecvPackets(pC)) {
                trace_print("RecvPackets() error!\r\n");
                pC->bBroken = 1;
            } else if (pC->nSock.load() >= 0 && !SendPackets(pC)) {
                trace_print("SendPackets() error!\r\n");
                pC->bBroken = 1;
            }
        } else {
            WaitIdle(pC);
        }
    }
    // Sent as a farewell only; the loop is over, so its answer is not read.
    if (pC->nSock.load() >= 0)
        RtspWriteRequest(pC, RTSP_VERB_TEARDOWN, 0);
    // Copied under the lock because another thread may be setting a new URL, and logged without
    // holding it.
    char szUrl[RTSP_URL_MAX + 1];
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        memcpy(szUrl, pC->szUrl, sizeof(szUrl));
    }
    trace_print("RtspThreadProc(tid=%u) URL=%s exit.\r\n", (unsigned)syscall(SYS_gettid), szUrl);
    // The last access to the client on this thread: RtspRelease polls this flag to learn that the
    // loop is over.
    pC->bRunning = 0;
    return nullptr;
}

// Accepts a dotted IPv4 address with an optional ":port", port 80 by default; host names are
// refused. The client's fields are written only after everything has parsed.
int ParseProxy(RtspClient *pC, const char *pszProxy)
{
    char szAddr[32];
    const char *pColon = strchr(pszProxy, ':');
    size_t nAddr = pColon ? (size_t)(pColon - pszProxy) : strlen(pszProxy);
    if (nAddr == 0 || nAddr >= sizeof(szAddr))
        return 0;
    memcpy(szAddr, pszProxy, nAddr);
    szAddr[nAddr] = 0;
    struct in_addr addr;
    if (inet_pton(AF_INET, szAddr, &addr) != 1)
        return 0;
    int nPort = 80;
    if (pColon) {
        char *pEnd = nullptr;
        errno = 0;
        long n = strtol(pColon + 1, &pEnd, 10);
        // Refuses an empty port, trailing characters ("80x"), and values outside 1 to 65535,
        // including those strtol reports as overflow.
        if (errno || pEnd == pColon + 1 || *pEnd || n < 1 || n > 65535)
            return 0;
        nPort = (int)n;
    }
    // Stored in host byte order, so a user of nProxyIp has to convert it back for a socket
    // address.
    pC->nProxyIp = ntohl(addr.s_addr);
    pC->nProxyPort = nPort;
    pC->bProxy = 1;
    return 1;
}

// Used on values that end up in line-based text such as the SDP, where a line break would start a
// new line of its own.
int HasCrLf(const char *psz)
{
    return strpbrk(psz, "\r\n") != nullptr;
}

}  // namespace

// Indexed by verb number. Entries 5 to 12 all read SETUP, OPTIONS is 13 and TEARDOWN 16; an
// inserted or removed entry shifts the text of all numbers behind it.
const char *const g_aszRtspVerbs[17] = {"NONE",  "GET",   "POST",  "DESCRIBE", "ANNOUNCE", "SETUP",
                                  "SETUP", "SETUP", "SETUP", "SETUP",    "SETUP",    "SETUP",
                                  "SETUP", "OPTIONS", "PLAY", "PAUSE",   "TEARDOWN"};

void RtspWake(RtspClient *pC)
{
    uint64_t nOne = 1;
    // EAGAIN means the counter is already far from zero: the worker will wake.
    while (write(pC->nWakeFd, &nOne, sizeof(nOne)) < 0 && errno == EINTR) {
    }
}

// Pushes an item as it is, without copying. It does not raise nQueued, so it is not the way in for
// media blocks, whose count must match nDone.
int RtspQueuePacket(RtspClient *pC, uintptr_t p1, uintptr_t p2, uintptr_t p3)
{
    int bOk, bWake = 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxQueue);
        bOk = EasyQueuePush(pC->pPktQueue, p1, p2, p3);
        if (bOk)
            bWake = RtspTakeWaiter(pC);
    }
    if (bWake)
        RtspWake(pC);
    return bOk;
}

// Calls the handler directly on the current thread. The event lives on this stack and pszText is
// only borrowed, so a handler must copy what it wants to keep.
void RtspRaise(RtspClient *pC, int nKind, int nCode, int nTrack, const char *pszText, uint32_t nExtra)
{
    if (!pC->pfnEvent)
        return;
    RtspEvent ev;
    ev.pClient = pC;
    ev.nCode = nCode;
    ev.nKind = (int16_t)nKind;
    ev.nTrack = (int16_t)nTrack;
    ev.pData = pszText;
    ev.nExtra = nExtra;
    pC->pfnEvent(pC->nUser, &ev, pC);
}

void RtspRaiseError(RtspClient *pC, int nCode, const char *pszText)
{
    trace_print("code: %d, %s\n", nCode, pszText);
    RtspRaise(pC, RTSP_EVENT_ERROR, nCode, -1, pszText, 0);
}

void RtspRaiseErr(RtspClient *pC, const RtspErr &err)
{
    RtspRaiseError(pC, err.nCode, err.strText.c_str());
}

int RtspTrackIndex(RtspClient *pC, int nTrackRef)
{
    // The acquire pairs with the release in RtspAddTrack, so each track below nCount is seen
    // completely filled in.
    int nCount = pC->nTrackCount.load(std::memory_order_acquire);
    // Negative references are positions counted from 1: -1 is index 0 and -2 is index 1. A
    // position beyond the last track gives -1, the same value as not found.
    if (nTrackRef >= -4 && nTrackRef <= -1) {
        int i = -nTrackRef - 1;
        return i < nCount ? i : -1;
    }
    if (nTrackRef == 'v' || nTrackRef == 'a' || nTrackRef == 't') {
        // A letter is looked up among the first two tracks only; later ones can be reached by
        // their negative reference.
        for (int i = 0; i < 2 && i < nCount; i++)
            if (pC->tracks[i].fmt.cMedia == (char)nTrackRef)
                return i;
    }
    return -1;
}

RtspClient *RtspCreate(RtspEventCallback pfnEvent, uintptr_t nUser, const char *pszProxy, int bTcp)
{
    char szOs[32];
    RtspClient *pC = new (std::nothrow) RtspClient();
    if (!pC)
        return nullptr;
    pC->nCSeq = 1;
    // The descriptors are set to -1 before the first jump to fail, because RtspRelease closes
    // every one that is 0 or above.
    pC->nSock = -1;
    pC->nSendSock = -1;
    pC->nWakeFd = -1;
    pC->pfnEvent = pfnEvent;
    pC->nUser = nUser;
    pC->bTcp = bTcp ? 1 : 0;
    pC->pfnExtCmd = nullptr;
    for (int i = 0; i < RTSP_MAX_TRACKS; i++) {
        RtspTrack *pT = &pC->tracks[i];
        pT->bEnabled = 0;
        pT->nSeq = 0;
        pT->nSsrc = 0;
        pT->nSendPacketTimeStamp = 0;
        pT->nDone = 0;
        pT->nChannel = -1;
        pT->pfnPacker = nullptr;  // the default packer
    }
    pC->pPktQueue = EasyQueueCreate(RTSP_PACKET_SLOTS);
    pC->pCmdQueue = EasyQueueCreate(RTSP_COMMAND_SLOTS);
    pC->pRecv = (char *)malloc(RTSP_RECV_SIZE);
    pC->nWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!pC->pPktQueue || !pC->pCmdQueue || !pC->pRecv || pC->nWakeFd < 0)
        goto fail;
    EasyQueueSetCleaner(pC->pPktQueue, PacketQueueCleaner, (uintptr_t)pC);
    pC->pRecv[0] = 0;
    pC->nHighMs = 6000;
    pC->nLowMs = 2000;
    GetOsVersionInfo(szOs, (int)sizeof(szOs));
    snprintf(pC->szUserAgent, sizeof(pC->szUserAgent), "OrvexPusher/1.0 (os=%s)", szOs);
    if (pszProxy && *pszProxy && !ParseProxy(pC, pszProxy)) {
        trace_print("RtspCreate(): bad proxy \"%s\"\r\n", pszProxy);
        goto fail;
    }
    // SECURITY: without a cookie nobody could tell this client's POST from
    // another's.
    if (!RtspNewCookie(pC)) {
        trace_print("RtspCreate(): no x-sessioncookie can be drawn\r\n");
        goto fail;
    }
    // Started last, once all fields are set, as the worker uses them at once. On the failure paths
    // bThread is still 0 and RtspRelease does not try to join.
    if (pthread_create(&pC->thread, nullptr, RtspThreadProc, pC) != 0)
        goto fail;
    pC->bThread = 1;
    while (!pC->bStarted.load())
        SleepMs(5);
    return pC;
fail:
    RtspRelease(pC);
    return nullptr;
}

// Stops and joins the worker, then frees everything; it also clears up a client that RtspCreate
// built only in part. It must not be called from an event handler on the worker thread, which
// would have to wait for its own end, and no other thread may still use the client.
void RtspRelease(RtspClient *pC)
{
    if (!pC)
        return;
    if (pC->bThread) {
        pC->bStop = 1;
        RtspWake(pC);
        for (int nWaited = 0; pC->bRunning.load() && nWaited < RELEASE_GRACE_MS; nWaited += 10)
            SleepMs(10);
        if (pC->bRunning.load()) {
            // Still writing (a dead peer, a full window): make its calls fail now.
            trace_print("RtspRelease(): worker busy, shutting the connection down\r\n");
            // mtxSock keeps the descriptors from being closed and reused between the load and the
            // shutdown. mtxWrite would not do here: the blocked writer may be holding it.
            std::lock_guard<std::mutex> lock(pC->mtxSock);
            if (pC->nSock.load() >= 0)
                shutdown(pC->nSock.load(), SHUT_RDWR);
            if (pC->nSendSock.load() >= 0)
                shutdown(pC->nSendSock.load(), SHUT_RDWR);
        }
        // After the join no other thread of the client is left, so the closing below needs no
        // locks.
        pthread_join(pC->thread, nullptr);
    }
    if (pC->nSock.load() >= 0)
        close(pC->nSock.load());
    if (pC->nSendSock.load() >= 0)
        close(pC->nSendSock.load());
    if (pC->nWakeFd >= 0)
        close(pC->nWakeFd);
    // The queues go before the client, because the packet queue's cleaner counts discarded blocks
    // in the client's tracks.
    EasyQueueRelease(pC->pPktQueue);
    EasyQueueRelease(pC->pCmdQueue);
    free(pC->pRecv);
    delete pC;
}

int RtspSetUserAndPassword(RtspClient *pC, const char *pszUser, const char *pszPassword)
{
    if (!pC || !pszUser || !pszPassword)
        return 0;
    // The length limits are what lets the strcpy calls below go without their own checks. A double
    // quote is refused in the user name but allowed in the password.
    if (strlen(pszUser) > RTSP_CRED_MAX || strlen(pszPassword) > RTSP_CRED_MAX || HasCrLf(pszUser) ||
        HasCrLf(pszPassword) || strchr(pszUser, '"'))
        return 0;
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    strcpy(pC->szUser, pszUser);
    strcpy(pC->szPassword, pszPassword);
    return 1;
}

int RtspSetDigestOnly(RtspClient *pC, int bOn)
{
    if (!pC)
        return 0;
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    pC->bDigestOnly = bOn ? 1 : 0;
    return 1;
}

int RtspSetExtCmdHandler(RtspClient *pC, RtspExtCmdHandler pfnHandler)
{
    if (!pC)
        return 0;
    pC->pfnExtCmd = pfnHandler;
    return 1;
}

int RtspConnect2Server(RtspClient *pC, const char *pszUrl)
{
    if (!pC)
        return 0;
    // With an open connection the call succeeds at once and pszUrl is not looked at, so it does
    // not switch servers.
    if (pC->nSock.load() >= 0)
        return 1;
    if (!pszUrl || !*pszUrl)
        return 0;
    RtspErr err;
    int bOk;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        bOk = RtspCheckUrl(pC, pszUrl, &err) && RtspOpenConnection(pC, &err);
    }
    // Raised after mtxWrite is released, since the handler runs on the caller's thread and may
    // call back into functions that take the lock.
    if (!bOk && err.nCode)
        RtspRaiseErr(pC, err);
    return bOk;
}

int RtspAddTrack(RtspClient *pC, const char *pszSdpMedia, int nPayloadType, int nTimescale)
{
    if (!pC || !pszSdpMedia)
        return 0;
    size_t nLen = strlen(pszSdpMedia);
    // The text must end in CR LF because RtspAnnounce joins the sections without adding anything
    // between them.
    if (nLen < 2 || pszSdpMedia[nLen - 2] != '\r' || pszSdpMedia[nLen - 1] != '\n' || nTimescale <= 0 ||
        nPayloadType < 0 || nPayloadType > 127)
        return 0;
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    int n = pC->nTrackCount.load();
    if (n >= RTSP_MAX_TRACKS)
        return 0;
    RtspTrack *pT = &pC->tracks[n];
    pT->strSdp.assign(pszSdpMedia, nLen);
    pT->nPayloadType = nPayloadType;
    pT->nTimescale = nTimescale;
    pT->nTrackId = n + 1;
    pT->fmt.cMedia = strncmp(pszSdpMedia, "m=video", 7) == 0   ? 'v'
                     : strncmp(pszSdpMedia, "m=audio", 7) == 0 ? 'a'
                                                               : 't';
    pT->bEnabled = 1;
    // Stored last, with release: a thread that sees the new count also sees the finished track.
    pC->nTrackCount.store(n + 1, std::memory_order_release);
    return 1;
}

int RtspAnnounce(RtspClient *pC, const char *pszStreamName, const char *pszSessionSdp)
{
    assert(pC);
    if (!pC)
        return 0;
    int nCount = pC->nTrackCount.load(std::memory_order_acquire);
    if (nCount == 0 || !pszStreamName || HasCrLf(pszStreamName))
        return 0;
    // The same number serves as session id and version in the SDP's o= line.
    unsigned nNow = (unsigned)time(nullptr);
    char szHead[512];
    int n = snprintf(szHead, sizeof(szHead), "v=0\r\no=- %u %u IN IP4 0.0.0.0\r\ns=%s\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n",
                     nNow, nNow, pszStreamName);
    // A stream name that does not fit the buffer is refused; a cut-off head would be an invalid
    // SDP.
    if (n < 0 || n >= (int)sizeof(szHead))
        return 0;
    {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        pC->strSdp.assign(szHead);
        // Session-level lines must stand before the first media section, so they go between the
        // head and the tracks.
        if (pszSessionSdp)
            pC->strSdp += pszSessionSdp;
        for (int i = 0; i < nCount; i++)
            pC->strSdp += pC->tracks[i].strSdp;
        pC->bSdpValid = 1;
    }
    // The worker pops under the same lock, so it never sees a queue mid-reset.
    int bOk, bWake = 0;
    {
        // Both resets and the enqueue share one hold of the lock, so ANNOUNCE is the first command
        // the worker finds. Media and commands still waiting are thrown away.
        std::lock_guard<std::mutex> lock(pC->mtxQueue);
        EasyQueueReset(pC->pPktQueue);
        EasyQueueReset(pC->pCmdQueue);
        bOk = EasyQueueEnqueue(pC->pCmdQueue, RTSP_CMD_ANNOUNCE);
        if (bOk)
            bWake = RtspTakeWaiter(pC);
    }
    if (bWake)
        RtspWake(pC);
    return bOk;
}

int RtspPlay(RtspClient *pC)
{
    return pC ? QueueCommand(pC, RTSP_CMD_PLAY) : 0;
}

int RtspPause(RtspClient *pC)
{
    return pC ? QueueCommand(pC, RTSP_CMD_PAUSE) : 0;
}

int RtspOptions(RtspClient *pC)
{
    return pC ? QueueCommand(pC, RTSP_CMD_OPTIONS) : 0;
}

int RtspResume(RtspClient *pC)
{
    return pC ? QueueCommand(pC, RTSP_CMD_RESUME) : 0;
}

int RtspStop(RtspClient *pC)
{
    if (!pC)
        return 0;
    // Cleared here and not by the worker, so callers see the change at once even while the command
    // still waits.
    pC->bPlaying = 0;
    return QueueCommand(pC, RTSP_CMD_STOP);
}

int RtspSeek(RtspClient *pC, int nPosMs)
{
    if (!pC)
        return 0;
    pC->bPlaying = 0;
    // Stored before the command is queued, as the worker reads it when the command runs. Two quick
    // seeks therefore both use the later position.
    pC->nPlayStartMs = nPosMs;
    return QueueCommand(pC, RTSP_CMD_SEEK);
}

// Without a URL the one already stored is described again, and the call fails if there is none. 1
// means the command was queued.
int RtspDescribe(RtspClient *pC, const char *pszUrl)
{
    if (!pC)
        return 0;
    if (pszUrl && *pszUrl) {
        RtspErr err;
        int bOk;
        {
            std::lock_guard<std::mutex> lock(pC->mtxWrite);
            bOk = RtspCheckUrl(pC, pszUrl, &err);
        }
        if (!bOk) {
            RtspRaiseErr(pC, err);
            return 0;
        }
    } else {
        std::lock_guard<std::mutex> lock(pC->mtxWrite);
        if (!pC->szUrl[0])
            return 0;
    }
    return QueueCommand(pC, RTSP_CMD_DESCRIBE);
}

int RtspIsInBroken(RtspClient *pC)
{
    return pC ? pC->bBroken.load() : 0;
}

int RtspGetTrackCount(RtspClient *pC)
{
    return pC ? pC->nTrackCount.load() : 0;
}

const char *RtspGetSdp(RtspClient *pC)
{
    if (!pC)
        return nullptr;
    std::lock_guard<std::mutex> lock(pC->mtxWrite);
    // The pointer leads into the client's own string. It must not be used after the next
    // RtspAnnounce or RtspRelease; the lock covers only the fetching.
    return pC->bSdpValid ? pC->strSdp.c_str() : nullptr;
}

int RtspEnableTrack(RtspClient *pC, int nTrackRef, int bEnable)
{
    if (!pC)
        return 0;
    int i = RtspTrackIndex(pC, nTrackRef);
    if (i < 0)
        return 0;
    pC->tracks[i].bEnabled = bEnable ? 1 : 0;
    return 1;
}

// The result is a number or, for "format", a pointer to the client's own structure, which must not
// be freed. 0 also stands for an unknown item, a missing track or a disabled one. "tracks" and
// "duration" ignore nTrackRef.
intptr_t RtspQuery(RtspClient *pC, const char *pszItem, int nTrackRef)
{
    if (!pC || !pszItem)
        return 0;
    if (strcasecmp(pszItem, "tracks") == 0)
        return pC->nTrackCount.load();
    if (strcasecmp(pszItem, "duration") == 0)
        return pC->nRangeEndMs.load();
    int i = RtspTrackIndex(pC, nTrackRef);
    if (i < 0)
        return 0;
    RtspTrack *pT = &pC->tracks[i];
    if (strcasecmp(pszItem, "format") == 0)
        return pT->bEnabled ? (intptr_t)&pT->fmt : 0;
    if (strcasecmp(pszItem, "pos") == 0)
        return pT->bEnabled ? (intptr_t)pT->nPosMs : 0;
    if (strcasecmp(pszItem, "enable") == 0)
        return pT->bEnabled.load();
    if (strcasecmp(pszItem, "timescale") == 0)
        return pT->bEnabled ? pT->nTimescale : 0;
    return 0;
}

int RtspSetBufferThreshold(RtspClient *pC, int nHighMs, int nLowMs)
{
    if (!pC)
        return 0;
    if (nHighMs > 60000)
        nHighMs = 60000;
    if (nHighMs < 3000)
        nHighMs = 3000;
    if (nLowMs > 5000)
        nLowMs = 5000;
    if (nLowMs < 500)
        nLowMs = 500;
    // Keeps the upper mark above the lower one, so dropping does not start and stop on every
    // block. An upper mark of 4000 with a lower of 4500 becomes 9000.
    if (nHighMs <= nLowMs)
        nHighMs = 2 * nLowMs;
    std::lock_guard<std::mutex> lock(pC->mtxQueue);
    pC->nHighMs = nHighMs;
    pC->nLowMs = nLowMs;
    return 0;
}

// Tells a producer whether to hold back, and ends the dropping state that SendRtpMediaData starts.
// Producers need to keep asking, since SendRtpMediaData refuses everything until this or
// RtspBufferReset clears the state. With marks of 6000 and 2000, dropping begins at 6000 ms and
// lasts until the backlog is below 2000 ms.
int RtspIsBuffDelay(RtspClient *pC)
{
    if (!pC)
        return 0;
    std::lock_guard<std::mutex> lock(pC->mtxQueue);
    uint32_t nLen = BacklogMs(pC);
    if (!pC->bDropping.load()) {
        if (nLen >= (uint32_t)pC->nHighMs) {
            trace_print("RTP buffer len is %ums.\r\n", nLen);
            trace_print("RTP buffer is delay.\r\n");
            return 1;
        }
        return 0;
    }
    if (nLen < (uint32_t)pC->nLowMs) {
        trace_print("RTP buffer len is %ums.\r\n", nLen);
        trace_print("RTP buffer is NOT delay, drop data end.\r\n");
        pC->bDropping = 0;
        return 0;
    }
    return 1;
}

int RtspBufferReset(RtspClient *pC)
{
    if (!pC)
        return 0;
    std::lock_guard<std::mutex> lock(pC->mtxQueue);
    // nQueued and nDone stay as they are, since blocks still in the queue will be counted when
    // they are written. The backlog reads 0 until the next media block sets a new floor.
    for (int i = 0; i < RTSP_MAX_TRACKS; i++) {
        RtspTrack *pT = &pC->tracks[i];
        pT->bBuffValid = 0;
        pT->bFloorValid = 0;
        pT->nDropDataPoint = 0;
    }
    pC->bDropping = 0;
    return 1;
}

// Queues a copy of one framed RTP block; the caller keeps pData. The return is 0 for bad
// arguments, while media is being dropped, when the queue is too full or when memory runs out.
int SendRtpMediaData(RtspClient *pC, int nTrackId, const unsigned char *pData, int nLen)
{
    if (!pC)
        return 0;
    assert(nTrackId >= 0 && nTrackId < 4);
    // The channel inside the block must agree with nTrackId and be even; the odd channel of each
    // pair is not taken here.
    if (nTrackId < 0 || nTrackId >= RTSP_MAX_TRACKS || !pData || nLen < 16 ||
        nTrackId >= pC->nTrackCount.load(std::memory_order_acquire) || BlockTrack(pData, (size_t)nLen) != nTrackId ||
        (pData[1] & 1))
        return 0;
    uint32_t nTs = Be32(pData + 8);
    std::unique_lock<std::mutex> lock(pC->mtxQueue);
    if (pC->bDropping.load())
        return 0;
    RtspTrack *pT = &pC->tracks[nTrackId];
    // Only a later timestamp moves the newest mark, so blocks that arrive out of timestamp order
    // do not shrink the backlog.
    if (!pT->bBuffValid || (int32_t)(nTs - pT->nBuffPacketTimeStamp) > 0)
        pT->nBuffPacketTimeStamp = nTs;
    pT->bBuffValid = 1;
    // The oldest block waiting on this track is this one when the track ran empty.
    uint32_t nDone = pT->nDone.load(std::memory_order_acquire);
    int bEmpty = (int32_t)(pT->nQueued - nDone) <= 0 || !pT->bFloorValid;
    if (bEmpty) {
        pT->nFloorTs = nTs;
        // nQueued is the index this block is about to get. With a floor at 10, the block has been
        // written once nDone is 11, and only then does TrackBacklogMs change to the worker's mark.
        pT->nFloorIdx = pT->nQueued;
        pT->bFloorValid = 1;
    }
    // Measured with this block's timestamp already included, so the block that reaches the upper
    // mark is itself the first one dropped.
    uint32_t nBacklog = BacklogMs(pC);
    if (nBacklog >= (uint32_t)pC->nHighMs) {
        pT->nDropDataPoint = pT->nBuffPacketTimeStamp;
        trace_print("SendRtpMediaData(TrackId=%d, ts=%u), RTP buffer len is %ums.\r\n", nTrackId, nTs, nBacklog);
        trace_print("RTP buffer is delay, begin drop data(Point=%u)...\r\n", pT->nDropDataPoint);
        // Receivers see a gap in every track.
        for (int i = 0; i < RTSP_MAX_TRACKS; i++)
            pC->tracks[i].nSeq.fetch_add(1);
        pC->bDropping = 1;
        return 0;
    }
    // Leaves some slots to RtspForward and RtspQueuePacket, which do not test for them, so media
    // alone cannot fill the queue.
    if (EasyQueueGetFree(pC->pPktQueue) <= RTSP_MEDIA_RESERVE)
        return 0;
    unsigned char *pCopy = (unsigned char *)malloc((size_t)nLen);
    if (!pCopy)
        return 0;
    memcpy(pCopy, pData, (size_t)nLen);
    if (!EasyQueuePush(pC->pPktQueue, (uintptr_t)pCopy, (uintptr_t)nLen, (uintptr_t)(intptr_t)RTSP_PKT_MEDIA)) {
        free(pCopy);
        return 0;
    }
    // Raised under the same lock as the push. The worker needs that lock to pop, so nDone cannot
    // get ahead of nQueued.
    pT->nQueued++;
    int bWake = RtspTakeWaiter(pC);
    lock.unlock();
    if (bWake)
        RtspWake(pC);
    return 1;
}

// Queues a malloc'd block without copying: after 1 the queue owns it, after 0 the caller still
// does. It neither checks the dropping state nor updates the newest timestamp the backlog is
// measured with.
int RtspForward(RtspClient *pC, unsigned char *pBlock, int nLen, int nKind)
{
    if (!pC)
        return 0;
    if (!pBlock || nLen < 12) {
        trace_print("    RtspForward(): bad args\r\n");
        return 0;
    }
    int bWake;
    {
        std::lock_guard<std::mutex> lock(pC->mtxQueue);
        if (!EasyQueuePush(pC->pPktQueue, (uintptr_t)pBlock, (uintptr_t)nLen, (uintptr_t)(intptr_t)nKind))
            return 0;
        // Media blocks are counted here because BlockDone will count them as done; other kinds
        // take no part in the backlog.
        int nTrack = nKind == RTSP_PKT_MEDIA ? BlockTrack(pBlock, (size_t)nLen) : -1;
        if (nTrack >= 0)
            pC->tracks[nTrack].nQueued++;
        bWake = RtspTakeWaiter(pC);
    }
    if (bWake)
        RtspWake(pC);
    return 1;
}
