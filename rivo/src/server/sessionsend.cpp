/*
 * Drains a session's out queue to its sockets and places replies in that queue. SendReply and
 * SendReply2 go through SessionQueueReply, which queues the text and runs SendDataEx at once.
 * SendDataEx works from the front until the queue is empty, a media block is not due, or a socket
 * is full or fails. The entry's nSent and the session's nBlocked and bDelaySend carry progress
 * from one call to the next. Only the delay timer closes a port on a 0 result; other callers must
 * act on it themselves.
 */
#include "server/sessionsend.h"

#include "base/rivolog.h"
#include "server/serverstate.h"
#include "server/sessiontable.h"

#include <errno.h>
#include <sys/socket.h>

namespace {

// Media blocks of UDP viewers are the shared interleaved frames: the datagram
// is the RTP packet behind the 4-byte prefix.
size_t UdpSkip(const DataBlock *pBlock)
{
    return pBlock->nLen >= 4 && DataBlockBytes(pBlock)[0] == '$' ? 4 : 0;
}

RtspPort *UdpPortFor(RtspSession *pSession, const DataBlock *pBlock)
{
    size_t nSkip = UdpSkip(pBlock);
    if (pBlock->nLen < nSkip + 2)
        return nullptr;
    // The top bit of this byte is the RTP marker, so it is masked off: 0xE0 gives payload type
    // 0x60, 96.
    int nType = DataBlockBytes(pBlock)[nSkip + 1] & 0x7f;
    for (SessionTrack &t : pSession->aTracks) {
        if (t.bSetup && t.nPayloadType == nType)
            return t.pRtpPort;
    }
    return nullptr;
}

} // namespace

// A null pPort lets each block choose its own socket; a given pPort takes every block this call
// sends.
int SendDataEx(RtspSession *pSession, RtspPort *pPort, int bFilling)
{
    const SessionProgramOps &ops = *SessionGetProgramOps();
    int bRefilled = 0; // once per call: the refill is paced by its caller's timer
    for (;;) {
        if (bFilling && !bRefilled && !pSession->outq.nItems && pSession->nState == STATE_PLAYING &&
            ops.pfnRefill) {
            bRefilled = 1;
            ops.pfnRefill(pSession);
        }
        OutEntry *pEntry = OutQueueFront(&pSession->outq);
        if (!pEntry)
            return 1;
        DataBlock *pBlock = pEntry->pBlock;
        // Replies are not paced, only media; without the callback media go at once.
        if ((pBlock->uFlags & DB_MEDIA) && ops.pfnMaySend && !ops.pfnMaySend(pSession, pEntry))
            return 1;
        RtspPort *pTo = pPort;
        if (!pTo) {
            if (!(pBlock->uFlags & DB_MEDIA) || (pSession->uFlags & SESSION_INTERLEAVED))
                pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
            else
                pTo = UdpPortFor(pSession, pBlock);
        }
        // A block with no destination, such as media of a track not set up, is dropped without
        // pfnSent so that it cannot hold up the queue.
        if (!pTo) {
            OutQueuePop(&pSession->outq);
            continue;
        }
        const unsigned char *pBytes = DataBlockBytes(pBlock);
        ssize_t n;
        if (pTo->nKind == PORT_UDP)
            n = sendto(pTo->nSocket, pBytes + UdpSkip(pBlock), pBlock->nLen - UdpSkip(pBlock), MSG_DONTWAIT,
                       reinterpret_cast<const struct sockaddr *>(&pTo->remote), sizeof pTo->remote);
        else
            n = send(pTo->nSocket, pBytes + pEntry->nSent, pBlock->nLen - pEntry->nSent,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!bFilling)
                    SessionSendLater(pSession, pTo);
                // The count rises only when all the tests before it pass. Equality makes the purge
                // happen once, on the 20th block in a row; the 21st does nothing, and a successful
                // send starts the count again.
                if (bFilling && pSession->pProgram && g_Server.bAutoDrop &&
                    (!ops.pfnIsLive || ops.pfnIsLive(pSession->pProgram)) &&
                    ++pSession->nBlocked == SESSION_CROWDED_BLOCKS) {
                    OutQueuePurgeMedia(&pSession->outq);
                    LogPrintf("SendDataEx(socket=0x%x) blocked count=%u!\r\n", pTo->nSocket,
                              pSession->nBlocked);
                }
                return 1;
            }
            LogPrintf("SendDataEx(socket=0x%x) failed(errcode=%d)!\r\n", pTo->nSocket, errno);
            return 0;
        }
        pSession->nBlocked = 0;
        if (pTo->nKind == PORT_UDP)
            pEntry->nSent = pBlock->nLen;
        else
            pEntry->nSent += (uint32_t)n;
        if (pEntry->nSent >= pBlock->nLen) {
            // The callback gets the block while the queue still holds it.
            if (ops.pfnSent)
                ops.pfnSent(pSession, pBlock);
            OutQueuePop(&pSession->outq);
        }
    }
}

int SessionQueueReply(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen,
                      int bInsert, const DataBlock *pAfter)
{
    DataBlock *pBlock = MakeDataBlock2(pText, nLen, 0);
    if (!pBlock)
        return 0;
    // A reply never waits for queued media (paced ones may wait for seconds).
    if (!bInsert && pSession->outq.nItems) {
        bInsert = 1;
        pAfter = OutQueueReplyPoint(&pSession->outq);
    }
    int bOk = bInsert ? OutQueueInsertAfter(&pSession->outq, pAfter, pBlock)
                      : OutQueuePush(&pSession->outq, pBlock);
    // The block belongs to the queue only once it was accepted; until then it is released here.
    if (!bOk) {
        LogPrintf("SendReply(): out queue full (%u blocks)!\r\n", pSession->outq.nItems);
        DataBlockRelease(pBlock);
        return 0;
    }
    // Left null for a UDP session past STATE_INIT, so that media queued beside the reply still
    // reach their own ports.
    RtspPort *pTo = nullptr;
    if (pPort && (pPort->uFlags & PORT_TUNNEL_POST))
        pTo = pSession->pReplyPort ? pSession->pReplyPort : pPort;
    else if ((pSession->uFlags & SESSION_INTERLEAVED) || pSession->nState == STATE_INIT)
        pTo = pPort;
    return SendDataEx(pSession, pTo, 0);
}

int SessionReply(RtspSession *pSession, RtspPort *pPort, const char *pszStatus, unsigned int uFlags,
                 const char *pszBefore, const char *pszAfter)
{
    char szReply[2048];
    if (uFlags & REPLY_DATE)
        MakeDateText(pSession->szDate, sizeof pSession->szDate);
    size_t n = RtspFormatReply(szReply, sizeof szReply, pszStatus, uFlags, pSession->uReplySeq,
                               pszBefore, pSession->uId, pSession->szDate, pszAfter);
    if (!n) {
        LogPrintf("SessionReply(%s): reply too long!\r\n", pszStatus);
        return 0;
    }
    int nResult = SendReply(pSession, pPort, szReply, n);
    // Advances even when the send failed, but not when the text did not fit.
    ++pSession->uReplySeq;
    return nResult;
}

int SendReply(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen)
{
    return SessionQueueReply(pSession, pPort, pText, nLen, 0, nullptr);
}

int SendReply2(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen,
               const DataBlock *pAfter)
{
    return SessionQueueReply(pSession, pPort, pText, nLen, 1, pAfter);
}

namespace {

const unsigned int DELAY_SEND_MS = 200;

int OnSessionDelaySendTimer(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = SessionTimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    LogPrintf("OnSessionDelaySendTimer(stocket=0x%x)\r\n", pPort->nSocket);
    pSession->bDelaySend = 0;
    // ClosePort frees the port and may end the session, so neither is touched afterwards.
    if (!SendDataEx(pSession, pPort, 0)) {
        ClosePort(pSession, pPort);
        return -1;
    }
    if (pSession->nState != STATE_PLAYING && pSession->outq.nItems) {
        pSession->bDelaySend = 1;
        return (int)DELAY_SEND_MS;
    }
    return -1;
}

} // namespace

void SessionSendLater(RtspSession *pSession, RtspPort *pPort)
{
    if (!(pSession->uFlags & SESSION_PLAY_TIMER) && !pSession->bDelaySend) {
        pSession->bDelaySend = 1;
        // The task holds the socket number and serial, not the pointer, so a port freed within the
        // 200 ms is noticed.
        SessionScheduleForPort(OnSessionDelaySendTimer, pPort, DELAY_SEND_MS);
    }
}
