/*
 * Carries RTSP connections from accept to close. A socket becomes a port, the port is joined to a
 * session, and both are found again by socket number through two maps. OnEvent and the timers run
 * on the scheduler; OnRead appends bytes to the session's input buffer, HandleInput cuts them into
 * requests and interleaved frames, and DispatchRequest runs the handler from the method table.
 * Replies and media leave through one queue per session, drained by SendDataEx. When HandleInput
 * or DispatchRequest returns 0 the session has been freed and must not be touched. Sockets from
 * other threads enter through a mutex-guarded list.
 */
#include "session.h"

#include "process.h"
#include "rivolog.h"
#include "rtcp.h"
#include "server.h"
#include "sockutil.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

// OnEvent reads the event kind from the low 32 bits of one word and the generation from the high
// 32. In a 32-bit word the generation would have no room and the shift by 32 would be undefined.
static_assert(sizeof(uintptr_t) >= 8, "event tasks pack kind and generation in one word");

namespace {

// Socket buffers of every connection: room for bursts of a key frame.
const int SEND_BUF_SIZE = 163840;
const int RECV_BUF_SIZE = 131072;
// Upper bound for the first look at a silent connection; FirstIdleCheckMs lowers it when the idle
// timeout is shorter.
const unsigned int FIRST_IDLE_CHECK_MS = 5000;
// Time a last reply gets to leave before the session is destroyed. Sockets are closed with a zero
// linger time, so bytes still unsent at that moment are discarded.
const unsigned int DELAY_CLOSE_MS = 2000;
// Wait before a queue that met a full socket buffer is tried again.
const unsigned int DELAY_SEND_MS = 200;
// Viewers with more queued blocks than this are written between pusher reads.
const uint32_t READ_FLUSH_MIN_ITEMS = 5;

// Zero until SessionSetProgramOps fills it. Any member may be null, so each call is guarded by a
// test of its pointer.
SessionProgramOps g_programOps;
// While this is null, input on a tunnel's POST port counts as undecodable and ends the session.
SessionTunnelDecoder g_pfnTunnelDecoder;
// Tells apart two ports that had the same descriptor number one after the other. Timers and
// deferred input carry it along with the socket.
uint64_t g_uNextPortSerial = 1; // scheduler thread only
// 0 means not seeded yet; see NewSessionId.
uint32_t g_uNextSessionId;      // scheduler thread only

// Connections handed over by other threads, not yet taken up by the scheduler.
struct Handover {
    // Owned by the record until OnHandoverTask takes it up or SessionDropHandovers closes it.
    int nSocket;
    // Of these flags only PORT_EXTERNAL reaches the port.
    uint32_t uPortFlags;
    size_t nCount;
    // First byte of a tail of nCount bytes; the record is allocated with sizeof(Handover) +
    // nCount.
    unsigned char aData[1];
};
std::mutex g_handoverMutex;
// Whoever takes a record out of this list under the mutex owns it and frees it. That decides
// between OnHandoverTask and SessionDropHandovers when both want the same one.
std::vector<Handover *> g_handovers;

int SessionCount() { return ListCount(&g_Server.sessions); }

// Used by CreateSession and by RtspSessionCreate, so that handed-over bytes are cut to the same
// size the input buffer will get.
uint32_t ClampBufSize(int n)
{
    if (n < SESSION_BUF_MIN)
        return SESSION_BUF_MIN;
    if (n > SESSION_BUF_MAX)
        return SESSION_BUF_MAX;
    return (uint32_t)n;
}

// Seeds the counter on first use, from the clock if getrandom fails, then counts up until it meets
// an id that is not 0 and not held by a listed session.
uint32_t NewSessionId()
{
    if (g_uNextSessionId == 0 && getrandom(&g_uNextSessionId, sizeof g_uNextSessionId, 0) < 0)
        g_uNextSessionId = (uint32_t)time(nullptr);
    for (;;) {
        uint32_t uId = ++g_uNextSessionId;
        // After 0xffffffff the counter wraps to 0; the next turn gives 1. Leaving with 0 would
        // also make the next call seed again.
        if (uId == 0)
            continue;
        int bUsed = 0;
        for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u; u = ListNext(&g_Server.sessions, u, 0)) {
            if (reinterpret_cast<RtspSession *>(u)->uId == uId) {
                bUsed = 1;
                break;
            }
        }
        if (!bUsed)
            return uId;
    }
}

// --- method table ---------------------------------------------------------

int HandleNotFound(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleDescribeDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleAnnounceDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleSetupDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandlePlayDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandlePauseDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleTeardownDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);
int HandleSubscribeDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg);

// The set of names is fixed; RtspSetMethodHandler replaces only the handler of an entry.
struct MethodEntry {
    const char *pszName;
    // A result of 0 makes DispatchRequest destroy the session, so a handler that returns 0 must
    // not have destroyed it already. Any other result keeps it.
    RtspHandler pfnHandler;
};
// Every method the server knows, in the order they are compared. Methods whose
// module is not part of this build answer as an unknown method does.
MethodEntry g_aMethods[] = {
    {"QUICKPLAY", HandleDescribeDefault},
    {"ANNOUNCE", HandleAnnounceDefault},
    {"DESCRIBE", HandleDescribeDefault},
    {"SETUP", HandleSetupDefault},
    {"PLAY", HandlePlayDefault},
    {"PAUSE", HandlePauseDefault},
    {"TEARDOWN", HandleTeardownDefault},
    {"GET", HandleUnknown},
    {"POST", HandleUnknown},
    {"OPTIONS", HandleOptions},
    {"SET_PARAMETER", HandleSetParameter},
    {"GETPLAYLIST", HandleUnknown},
    {"CAMCONTROL", HandleUnknown},
    {"PUTVOICE", HandleUnknown},
    {"PUTCAMCFG", HandleUnknown},
    {"GETCAMINFO", HandleUnknown},
    {"RECORDEX", HandleUnknown},
    {"RESPOND", HandleUnknown},
    {"GETCFGDIRECT", HandleUnknown},
    {"SETCFGDIRECT", HandleUnknown},
    {"REGISTER", HandleUnknown},
    {"SUBSCRIBE", HandleSubscribeDefault},
    {"GETWIFIROUTERS", HandleUnknown},
};

// Compares whole names without regard to case, so GET does not match GETPLAYLIST. The result
// points into the table itself, which lets RtspSetMethodHandler write through it.
MethodEntry *FindMethod(const char *pszMethod)
{
    for (MethodEntry &e : g_aMethods) {
        if (strcasecmp(e.pszName, pszMethod) == 0)
            return &e;
    }
    return nullptr;
}

// --- timers ---------------------------------------------------------------

// The port a timer was scheduled for, or null when it is gone or its socket
// number now belongs to another port.
RtspPort *TimerPort(Task *pTask)
{
    RtspPort *pPort = FindPort((int)pTask->uData);
    // Example: a port with serial 7 on socket 12 closes and a new connection gets socket 12 with
    // serial 8. A timer still holding 7 finds the new port, sees the difference and gives null.
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return nullptr;
    return pPort;
}

// Works in two stages. A connection that has never sent a byte is read once directly and closed if
// nothing is there. One that has sent something but has no program is closed when its last request
// is older than the idle timeout. A result of -1 ends the check, a positive one is the
// milliseconds until the next.
int CheckIdleConnection(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(nSocket) : nullptr;
    if (!pSession) {
        LogPrintf("Idle Connection Client(stocket=0x%x) is broken!\r\n", nSocket);
        return -1;
    }
    if (pSession->nRecvBytes == 0) {
        // Bytes may be waiting that no read event has brought in yet. OnRead handles them
        // completely, requests included, so both pointers are looked up again afterwards.
        if (OnRead(nSocket) < 0) {
            LogPrintf("Idle Connection Client(socket=0x%x) is broken!\r\n", nSocket);
            return -1;
        }
        // The read may have ended the session.
        pPort = TimerPort(pTask);
        pSession = pPort ? FindSession(nSocket) : nullptr;
        if (!pSession)
            return -1;
        if (pSession->nRecvBytes == 0) {
            LogPrintf("Force Close Idle Connection on stocket 0x%x\r\n", nSocket);
            ClosePort(pSession, pPort);
            return -1;
        }
    }
    if (pSession->pProgram)
        return -1; // the liveness checks of attached sessions take over
    // A session that never attaches a program must not hold a slot for ever.
    int nLimit = g_Server.nIdleTimeout * 1000;
    // Counted from the last dispatched request, not from the last byte: input that never forms a
    // request does not extend the time.
    int nIdle = (int)(getTickCount() - pSession->uLastRequest);
    if (nIdle >= nLimit) {
        LogPrintf("Force Close Idle Session(socket=0x%x): no program after %d s\r\n", nSocket,
                  g_Server.nIdleTimeout);
        ClosePort(pSession, pPort);
        return -1;
    }
    // With a timeout of 60 s and a last request 45 s ago this gives 60000 - 45000 = 15000, so the
    // next check falls due just when the limit is reached.
    return nLimit - nIdle;
}

// Ends the session after its last reply had time to leave. If the port has closed meanwhile,
// TimerPort gives null and nothing is done.
int OnSessionDelayCloseTimer(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    LogPrintf("OnSessionDelayCloseTimer()\r\n");
    DestroySession(pSession);
    return -1;
}

// Resumes a queue on the port whose socket buffer was full. A send error closes that port, which
// may end the session, so neither pointer is used after it.
int OnSessionDelaySendTimer(Task *pTask, int, unsigned int, unsigned int)
{
    RtspPort *pPort = TimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    LogPrintf("OnSessionDelaySendTimer(stocket=0x%x)\r\n", pPort->nSocket);
    pSession->bDelaySend = 0;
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

// Passes the socket number and serial, not the pointer, because the port may be freed before the
// timer fires. TimerPort checks both.
Task *ScheduleForPort(TaskProc pfnProc, RtspPort *pPort, unsigned int nDelayMs)
{
    return TaskSchedule(&g_Server.scheduler, pfnProc, nDelayMs, (uintptr_t)pPort->nSocket,
                        (uintptr_t)pPort->uSerial);
}

// --- ports ------------------------------------------------------------------

void FreePort(RtspPort *pPort)
{
    // Does not touch portMap. Code that holds a port which may be in the map has to go through
    // DestroyPort, or the map would keep a pointer to freed memory.
    LogPrintf("OnFreePort(fd=0x%x)\r\n", pPort->nSocket);
    RtspMessageReset(&pPort->msg);
    if (pPort->nSocket >= 0) {
        // The monitor must let go of the descriptor before close(): afterwards the number can be
        // given to a new connection at once, and the removal would hit that one.
        if (pPort->bMonitored && g_Server.bMonitor)
            MonitorRemove(&g_Server.monitor, pPort->nSocket);
        close(pPort->nSocket);
    } else {
        LogPrintf("Invalid port socket fd=0x%x!\r\n", pPort->nSocket);
    }
    delete pPort;
}

// With linger on and a time of 0, close() throws away what is still unsent. A reply that has to
// arrive before the end therefore needs ScheduleDelayClose and not an immediate DestroySession.
void SetConnectionOptions(int nSocket)
{
    int nSend = SEND_BUF_SIZE, nRecv = RECV_BUF_SIZE, nOne = 1;
    struct linger lg;
    lg.l_onoff = 1; // closing resets the connection
    lg.l_linger = 0;
    setsockopt(nSocket, SOL_SOCKET, SO_SNDBUF, &nSend, sizeof nSend);
    setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nRecv, sizeof nRecv);
    setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Replies and interleaved packets are written whole: no Nagle delay.
    setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
}

// A new session for an accepted or handed-over socket (already configured).
// Returns the session, or null with the socket closed.
RtspSession *TakeConnection(int nSocket)
{
    if (SessionCount() > g_Server.nConnectLimit) {
        LogPrintf("Exceed the connect-limit! Refuse to accept new client to connect.\r\n");
        close(nSocket);
        return nullptr;
    }
    RtspPort *pPort = CreateTcpPort(nSocket);
    // CreateTcpPort has already closed the socket on each of its failures. A second close here
    // could hit a descriptor reused by another thread.
    if (!pPort)
        return nullptr;
    RtspSession *pSession = CreateSession(pPort);
    if (!pSession) {
        // CreateSession leaves the port alone when it fails; destroying it closes the socket too.
        DestroyPort(pPort);
        return nullptr;
    }
    LogPrintf("Create session(fd=0x%x) from %s\r\n", nSocket, pPort->szRemote);
    WriteEventLog("Create session(fd=0x%x) from %s", nSocket, pPort->szRemote);
    return pSession;
}

// The smaller of the two limits: an idle timeout of 3 s gives 3000, one of 60 s gives 5000.
unsigned int FirstIdleCheckMs()
{
    unsigned int nLimit = (unsigned int)g_Server.nIdleTimeout * 1000u;
    return nLimit < FIRST_IDLE_CHECK_MS ? nLimit : FIRST_IDLE_CHECK_MS;
}

// Takes connections until accept4 has none left, so one event can bring in several. Each gets its
// own session and first idle check; a refused one is already closed by TakeConnection.
void AcceptConnections(int nListen)
{
    for (;;) {
        struct sockaddr_in addr;
        socklen_t nLen = sizeof addr;
        // The socket must not block: OnRead reads until recv reports EAGAIN, and a blocking socket
        // would stop the scheduler thread there.
        int nSocket = accept4(nListen, reinterpret_cast<struct sockaddr *>(&addr), &nLen,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nSocket < 0) {
            // A connection the client gave up before it was accepted says nothing about the ones
            // queued behind it, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LogPrintf("accept(socket=0x%x) err=%d.\r\n", nListen, errno);
            return;
        }
        SetConnectionOptions(nSocket);
        RtspSession *pSession = TakeConnection(nSocket);
        if (pSession)
            ScheduleIdleCheck(pSession, FirstIdleCheckMs());
    }
}

// Scheduler side of RtspSessionCreate: builds the session and then feeds it the bytes that came
// along as if they had just been received.
int OnHandoverTask(Task *pTask, int, unsigned int, unsigned int)
{
    Handover *pHand = reinterpret_cast<Handover *>(pTask->uData);
    {
        std::lock_guard<std::mutex> lock(g_handoverMutex);
        // The pointer is only compared until it is found in the list. SessionDropHandovers may
        // have freed the record while this task was waiting.
        auto it = std::find(g_handovers.begin(), g_handovers.end(), pHand);
        if (it == g_handovers.end())
            return -1;
        g_handovers.erase(it);
    }
    int nSocket = pHand->nSocket;
    // Accepted sockets are non-blocking from accept4; a handed-over one comes in whatever mode its
    // giver used.
    SockSetNonblocking(nSocket, 1);
    SetConnectionOptions(nSocket);
    RtspSession *pSession = TakeConnection(nSocket);
    if (pSession) {
        pSession->pCmdPort->uFlags |= pHand->uPortFlags & PORT_EXTERNAL;
        size_t n = pHand->nCount;
        // Leaves one byte for the terminator. RtspSessionCreate has cut the data by the same rule,
        // so this takes effect only if the buffer size setting changed in between.
        if (n > pSession->nInSize - 1)
            n = pSession->nInSize - 1;
        // The first-bytes check does not apply (input came with it); the
        // idle limit of sessions without a program does.
        ScheduleIdleCheck(pSession, (unsigned int)g_Server.nIdleTimeout * 1000u);
        // Keeps the same books as OnRead does after recv. HandleInput may free the session, which
        // is why the idle check is scheduled before it and nothing follows it here but the release
        // of the record.
        if (n > 0) {
            memcpy(pSession->pInBuf, pHand->aData, n);
            pSession->nInLen = (uint32_t)n;
            pSession->pInBuf[n] = '\0';
            pSession->nRecvBytes += (uint32_t)n;
            pSession->nLastInput = getElapsedTime();
            RtspPort *pPort = pSession->pCmdPort;
            HandleInput(pSession, pPort);
        }
    }
    // Also reached when the connection was refused; TakeConnection has then closed the socket.
    free(pHand);
    return -1;
}

// --- interleaved frames ---------------------------------------------------

int HandleFrame(RtspSession *pSession, const unsigned char *pFrame, uint32_t nLen)
{
    // A frame is '$', the channel, two length bytes and then the packet from byte 4. Even channels
    // carry RTP, odd ones RTCP, and channels 0 to 7 cover four tracks. Frames of no interest still
    // return 1, since 0 makes HandleInput destroy the session.
    int nChannel = pFrame[1];
    if (nChannel >= 8)
        return 1;
    if (nChannel & 1) {
        if (!(pSession->uFlags & SESSION_RTCP))
            return 1;
        // RTCP is logged for diagnosis, at most once a second per session.
        unsigned int uNow = getTickCount();
        // The signed difference stays right when the tick counter wraps between two packets.
        if (pSession->uRtcpLogTick && (int)(uNow - pSession->uRtcpLogTick) < 1000)
            return 1;
        // 0 stands for nothing logged yet, so a tick that happens to be 0 is stored as 1.
        pSession->uRtcpLogTick = uNow ? uNow : 1;
        // Channels 1, 3, 5 and 7 give tracks 0, 1, 2 and 3.
        int nTrack = (nChannel - 1) / 2;
        uint32_t uRate = 0;
        if (pSession->pProgram && g_programOps.pfnClockRate)
            uRate = g_programOps.pfnClockRate(pSession->pProgram, nTrack);
        LogPrintf("Receive RTCP packet on track %d, %d bytes.\n", nTrack, (int)(nLen - 4));
        // Console output like the line above: a daemon formats nothing.
        if (!LogIsDaemon())
            RtcpDump(pFrame + 4, (int)(nLen - 4), (int)uRate);
        return 1;
    }
    // The RTP header (12 bytes) must be there before anything reads it.
    if (nLen < 4 + 12)
        return 1;
    // Media is taken from announcing sessions with a program; RTP sent by a viewer is ignored.
    if ((pSession->uFlags & SESSION_ANNOUNCE) && pSession->pProgram && g_programOps.pfnPushFrame)
        return g_programOps.pfnPushFrame(pSession, pFrame, nLen);
    return 1;
}

// Applies the CSeq rules and runs the handler of the request parsed on the
// port. 1 the session lives on, 0 it was ended here.
int DispatchRequest(RtspSession *pSession, RtspPort *pPort)
{
    int bFirst = pSession->nRequests++ == 0;
    RtspMessage *pMsg = &pPort->msg;
    uint32_t uCSeq = 0;
    if (GetHeaderNumber(pMsg, "CSeq", UINT32_MAX, &uCSeq)) {
        // After a request with CSeq 5, one with 4 is dropped without a reply and the session goes
        // on, while another 5 is still accepted. A stored 0 means there is nothing to compare
        // with.
        if (pSession->uReqSeq != 0 && uCSeq < pSession->uReqSeq) {
            LogPrintf("CmdSeq(%u) < session->nReqSeq(%u)! Drop it!\r\n", uCSeq, pSession->uReqSeq);
            RtspMessageReset(pMsg);
            return 1;
        }
        pSession->uReqSeq = uCSeq;
        // The reply repeats the number of the request. A request without CSeq is answered with the
        // session's own running count, which starts at 1.
        pSession->uReplySeq = uCSeq;
    } else if (!bFirst || pSession->nState != STATE_INIT) {
        // A missing number is accepted on the very first request while the session is in
        // STATE_INIT, as with HTTP requests, which carry no CSeq. Anywhere else it is answered and
        // ends the session.
        static const char s_szNoCSeq[] = RTSP_400_NO_CSEQ "\r\n" RTSP_SERVER_LINE "\r\n";
        SendReply(pSession, pPort, s_szNoCSeq, sizeof s_szNoCSeq - 1);
        LogPrintf("no CSeq!!!\r\n");
        RtspMessageReset(pMsg);
        DestroySession(pSession);
        return 0;
    }
    // Restarts the idle time measured by CheckIdleConnection. Requests dropped above for an old
    // CSeq do not get this far.
    pSession->uLastRequest = getTickCount();

    const char *pszMethod = StrText(&pMsg->strMethod);
    MethodEntry *pEntry = FindMethod(pszMethod);
    int nResult;
    if (pEntry)
        nResult = pEntry->pfnHandler(pSession, pPort, pMsg);
    else
        nResult = HandleUnknown(pSession, pPort, pMsg);
    // The message lives inside the port, so a handler must leave pPort alive even when it returns
    // 0. The reset comes before DestroySession, which frees the port with the session.
    RtspMessageReset(pMsg);
    if (!nResult) {
        DestroySession(pSession);
        return 0;
    }
    return 1;
}

// Frees the session and with it the ports it holds. The caller has to return at once without using
// either pointer.
void EndOnInput(RtspSession *pSession, RtspPort *pPort, const char *pszWhy)
{
    LogPrintf("HandleInput(socket=0x%x): %s, the session is ended.\r\n", pPort->nSocket, pszWhy);
    RtspMessageReset(&pPort->msg);
    DestroySession(pSession);
}

// --- default handlers -------------------------------------------------------

int Refuse455(RtspSession *pSession, RtspPort *pPort)
{
    // The result of the reply does not matter: returning 0 ends the session whether it was sent or
    // not.
    SessionReply(pSession, pPort, RTSP_455, REPLY_LONG, nullptr, nullptr);
    return 0;
}

// DESCRIBE and QUICKPLAY while no program exists: every name is unknown, to
// authenticated viewers only (names are not disclosed to anybody else).
int HandleDescribeDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (pSession->nState != STATE_INIT)
        return Refuse455(pSession, pPort);
    // The POST half of a tunnel only brings input. Its replies belong on the other half, so
    // pReplyPort is left as it is there.
    if (!(pPort->uFlags & PORT_TUNNEL_POST))
        pSession->pReplyPort = pPort;
    int bQuick = strcasecmp(StrText(&pMsg->strMethod), "QUICKPLAY") == 0;
    int nAuth = SessionAuthenticate(pSession, pPort, pMsg, nullptr, bQuick);
    // 0 means the client has been answered and the session must stay, for a new try or the delayed
    // close, so it becomes 1 for DispatchRequest. -1 becomes 0 and ends the session.
    if (nAuth <= 0)
        return nAuth == 0;
    return HandleNotFound(pSession, pPort, nullptr);
}

int HandleNotFound(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    SessionReply(pSession, pPort, RTSP_404, REPLY_LONG, nullptr, nullptr);
    return 0;
}

int HandleAnnounceDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (pSession->nState != STATE_INIT)
        return Refuse455(pSession, pPort);
    const char *pszType = GetHeaderValue(pMsg, "Content-Type");
    // The type has to match exactly, and an empty body counts as no description at all.
    if (!pszType || strcmp(pszType, "application/sdp") != 0 || pMsg->nBodyLen == 0) {
        SessionReply(pSession, pPort, RTSP_400_NO_SDP, REPLY_LONG, nullptr, nullptr);
        return 0;
    }
    // No program registry in this build: the program cannot be made.
    SessionReply(pSession, pPort, RTSP_501, REPLY_LONG, nullptr, nullptr);
    return 0;
}

int HandleSetupDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    int n = pSession->nSetupTracks;
    if ((n == 0 && pSession->nState != STATE_DESCRIBED) || (n != 0 && pSession->nState != STATE_SETUP) ||
        n >= pSession->nTracks || pSession->nTracks > 3)
        return Refuse455(pSession, pPort);
    // Tracks exist only with a program registry.
    return Refuse455(pSession, pPort);
}

int HandlePlayDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    return Refuse455(pSession, pPort);
}

int HandlePauseDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    // Dropped first so that the reply does not wait behind blocks nobody needs any more.
    OutQueueClear(&pSession->outq);
    return Refuse455(pSession, pPort);
}

// Lets go of the program at once but keeps the session until the delayed close, so that the 200
// can reach the client. If the reply cannot be sent there is nothing to wait for and the session
// ends immediately.
int HandleTeardownDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    if (pSession->pProgram) {
        Program *pProgram = pSession->pProgram;
        // Cleared before the release call, otherwise OnFreeSession would release the same program
        // a second time.
        pSession->pProgram = nullptr;
        if (g_programOps.pfnRelease)
            g_programOps.pfnRelease(pSession, pProgram);
    }
    pSession->nState = STATE_FINISHED;
    OutQueueClear(&pSession->outq);
    if (!SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE, nullptr, nullptr))
        return 0;
    ScheduleDelayClose(pSession);
    return 1;
}

int HandleSubscribeDefault(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (!GetHeaderValue(pMsg, "UserName") || !GetHeaderValue(pMsg, "UserAuth")) {
        SessionReply(pSession, pPort, RTSP_401, REPLY_LONG, nullptr, nullptr);
        return 0;
    }
    if (pSession->nState != STATE_INIT)
        return Refuse455(pSession, pPort);
    return HandleNotFound(pSession, pPort, pMsg);
}

} // namespace

// --- module set-up ------------------------------------------------------------

int RtspSetMethodHandler(const char *pszMethod, RtspHandler pfnHandler)
{
    // Only names already in the table can be given a handler. A null handler is refused because
    // DispatchRequest calls the pointer without testing it.
    MethodEntry *pEntry = FindMethod(pszMethod);
    if (!pEntry || !pfnHandler)
        return 0;
    pEntry->pfnHandler = pfnHandler;
    return 1;
}

// Lets a module fetch the present handler before replacing it. Gives null for a name the table
// does not have.
RtspHandler RtspGetMethodHandler(const char *pszMethod)
{
    MethodEntry *pEntry = FindMethod(pszMethod);
    return pEntry ? pEntry->pfnHandler : nullptr;
}

// Copies the table, so the caller's structure need not outlive the call. Passing null clears every
// hook, which is the state at start.
void SessionSetProgramOps(const SessionProgramOps *pOps)
{
    if (pOps)
        g_programOps = *pOps;
    else
        memset(&g_programOps, 0, sizeof g_programOps);
}

const SessionProgramOps *SessionGetProgramOps(void) { return &g_programOps; }

void SessionSetTunnelDecoder(SessionTunnelDecoder pfnDecoder) { g_pfnTunnelDecoder = pfnDecoder; }

// --- lookups, creation, ending --------------------------------------------------

RtspPort *FindPort(int nSocket)
{
    // The cast through intptr_t must be the same wherever this map is used, so that a number leads
    // to the same key on insertion, lookup and removal.
    return reinterpret_cast<RtspPort *>(AvlGet(&g_Server.portMap, (uintptr_t)(intptr_t)nSocket));
}

RtspSession *FindSession(int nSocket)
{
    return reinterpret_cast<RtspSession *>(AvlGet(&g_Server.sessionMap, (uintptr_t)(intptr_t)nSocket));
}

// Takes over the socket: on success the port closes it when freed, on failure it is closed before
// null is returned. Callers must not close it in either case.
RtspPort *CreateTcpPort(int nSocket)
{
    struct sockaddr_in remote, local;
    // This also fails for a connection whose peer has already gone between accept and here.
    if (SockGetPeerAddr(nSocket, &remote) != 0) {
        LogPrintf("WARNING: CreateTcpPort() failed! The socket 0x%x is invalid.\r\n", nSocket);
        close(nSocket);
        return nullptr;
    }
    SockGetLocalAddr(nSocket, &local);
    RtspPort *pPort = new (std::nothrow) RtspPort();
    if (!pPort) {
        LogPrintf("warning: NOT enough memory to CreateTcpPort()!\n");
        close(nSocket);
        return nullptr;
    }
    pPort->nSocket = nSocket;
    pPort->nKind = PORT_TCP;
    pPort->uSerial = g_uNextPortSerial++;
    pPort->remote = remote;
    pPort->local = local;
    SockAddrText(&remote, pPort->szRemote, sizeof pPort->szRemote);
    RtspMessageInit(&pPort->msg);
    // Once inserted, the port belongs to the map and has to be removed through DestroyPort. Up to
    // this point FreePort is the right way out, as in the branch below.
    if (!AvlInsert(&g_Server.portMap, (uintptr_t)(intptr_t)nSocket, reinterpret_cast<uintptr_t>(pPort))) {
        LogPrintf("warning: NOT enough memory to CreateTcpPort()!\n");
        FreePort(pPort);
        return nullptr;
    }
    pPort->bMonitored = 1; // counted by the monitor even when refused
    if (!MonitorAdd(&g_Server.monitor, nSocket, MONITOR_READ | MONITOR_CLOSE)) {
        // A connection without events would hold its slot for ever.
        LogPrintf("warning: can't monitor event\n");
        DestroyPort(pPort);
        return nullptr;
    }
    return pPort;
}

// Makes the session with one port for both input and replies. On failure it frees its own parts
// and leaves the port to the caller.
RtspSession *CreateSession(RtspPort *pPort)
{
    RtspSession *pSession = new (std::nothrow) RtspSession();
    if (pSession) {
        pSession->nInSize = ClampBufSize(g_Server.nSessionBufSize);
        pSession->pInBuf = static_cast<char *>(malloc(pSession->nInSize));
    }
    // The insertion is tried last, so a failed allocation leaves no map entry behind to take out
    // again.
    if (!pSession || !pSession->pInBuf ||
        !AvlInsert(&g_Server.sessionMap, (uintptr_t)(intptr_t)pPort->nSocket,
                   reinterpret_cast<uintptr_t>(pSession))) {
        LogPrintf("warning: NOT enough memory to CreateSession()!\n");
        if (pSession)
            free(pSession->pInBuf);
        delete pSession;
        return nullptr;
    }
    pSession->pInBuf[0] = '\0';
    pSession->uReplySeq = 1;
    // The level of a session that has not authenticated. SessionAuthenticate goes back to it
    // before every check and sets 0 when authentication is off.
    pSession->nUserLevel = 3;
    pSession->bAuthed = 0;
    pSession->nLastInput = getElapsedTime();
    pSession->uLastRequest = getTickCount();
    pSession->tCreated = time(nullptr);
    if (g_Server.bRtcp)
        pSession->uFlags |= SESSION_RTCP;
    pSession->pCmdPort = pPort;
    pSession->pReplyPort = pPort;
    pSession->uId = NewSessionId();
    ListAppend(&g_Server.sessions, reinterpret_cast<uintptr_t>(pSession));
    return pSession;
}

void DestroyPort(RtspPort *pPort)
{
    if (!pPort)
        return;
    uintptr_t uKey = (uintptr_t)(intptr_t)pPort->nSocket;
    // Goes through the map only if the map holds this very port. A different port under the same
    // number must stay, and a port that was never inserted is freed directly.
    if (AvlGet(&g_Server.portMap, uKey) == reinterpret_cast<uintptr_t>(pPort))
        AvlRemove(&g_Server.portMap, uKey, 1); // the map's release frees the port
    else
        FreePort(pPort);
}

// Release procedure of portMap: the map owns its ports, so removing an entry closes the socket and
// frees the port.
int OnFreePortNode(AvlNode *pNode)
{
    FreePort(reinterpret_cast<RtspPort *>(pNode->value));
    return 0;
}

namespace {

void UnmapSocket(int nSocket, RtspSession *pSession)
{
    // Removes the entry only while it still leads to this session, since the socket may have been
    // bound to another one. The session itself must survive the removal: ClosePort and
    // OnFreeSession go on using it.
    uintptr_t uKey = (uintptr_t)(intptr_t)nSocket;
    if (AvlGet(&g_Server.sessionMap, uKey) == reinterpret_cast<uintptr_t>(pSession))
        AvlRemove(&g_Server.sessionMap, uKey, 1);
}

} // namespace

// Release procedure of the session list, reached through ListRemove in DestroySession. It takes
// the sockets out of sessionMap before freeing the ports, then returns track ports, buffers,
// authentication state and program.
void OnFreeSession(uintptr_t, uintptr_t uData)
{
    RtspSession *pSession = reinterpret_cast<RtspSession *>(uData);
    LogPrintf("OnFreeSession().\r\n");
    RtspPort *pCmd = pSession->pCmdPort;
    RtspPort *pReply = pSession->pReplyPort;
    if (pCmd) {
        WriteEventLog("Close  session(fd=0x%x) from %s", pCmd->nSocket, pCmd->szRemote);
        // Needs the socket number from the port, so it has to come before DestroyPort.
        UnmapSocket(pCmd->nSocket, pSession);
        DestroyPort(pCmd);
    }
    // On an ordinary connection both pointers name the same port; freeing it twice would corrupt
    // the heap.
    if (pReply && pReply != pCmd) {
        UnmapSocket(pReply->nSocket, pSession);
        DestroyPort(pReply);
    }
    for (SessionTrack &t : pSession->aTracks) {
        // 0 means no pair was taken. The number stands for two neighbouring ports, n and n + 1.
        if (t.nPairPort) {
            PortMgrFree(&g_Server.portMgr, t.nPairPort);
            LogPrintf("FreePairPort(%d-%d)\r\n", t.nPairPort, t.nPairPort + 1);
        }
        DestroyPort(t.pRtpPort);
        DestroyPort(t.pRtcpPort);
    }
    free(pSession->pInBuf);
    free(pSession->pszCookie);
    if (pSession->pAuthState && ServerGetAuthOps()->pfnFreeState)
        ServerGetAuthOps()->pfnFreeState(pSession->pAuthState);
    // Teardown clears pProgram after releasing it, so each program is released once. The command
    // and reply ports are already freed here, so pfnRelease must not send on the session.
    if (pSession->pProgram && g_programOps.pfnRelease)
        g_programOps.pfnRelease(pSession, pSession->pProgram);
    pSession->pProgram = nullptr;
    OutQueueFree(&pSession->outq);
    free(pSession->pFileBuf);
    delete pSession;
}

// Ending an announcing session first ends the viewers of its program, which would have no source
// any more. The freeing itself happens in OnFreeSession.
void DestroySession(RtspSession *pSession)
{
    if (!pSession)
        return;
    if ((pSession->uFlags & SESSION_ANNOUNCE) && pSession->pProgram) {
        LogPrintf("StopProgramAssociatedSessions().\r\n");
        // Viewers are not announcing sessions, so ending one ends nothing else.
        uintptr_t u = ListFirst(&g_Server.sessions, 0);
        while (u) {
            // Fetched before the viewer is destroyed, because that removes the entry u stands for.
            uintptr_t uNext = ListNext(&g_Server.sessions, u, 0);
            RtspSession *pOther = reinterpret_cast<RtspSession *>(u);
            if (pOther != pSession && pOther->pProgram == pSession->pProgram &&
                !(pOther->uFlags & SESSION_ANNOUNCE))
                DestroySession(pOther);
            u = uNext;
        }
    }
    ListRemove(&g_Server.sessions, reinterpret_cast<uintptr_t>(pSession), 1);
}

// Returns 1 when the session ended with the port and 0 when it lives on with its other one. With
// interleaved media the session depends on its reply port; losing only the command half of a
// tunnel leaves it running.
int ClosePort(RtspSession *pSession, RtspPort *pPort)
{
    UnmapSocket(pPort->nSocket, pSession);
    int bMine = pPort == pSession->pCmdPort || pPort == pSession->pReplyPort;
    int bEnd;
    if (pSession->uFlags & SESSION_INTERLEAVED)
        bEnd = !pSession->pReplyPort || pPort == pSession->pReplyPort;
    else
        bEnd = !bMine;
    if (!bEnd) {
        // The last port ends the session with it, so that the session's end
        // is logged and its port freed with it.
        RtspPort *pOther = pSession->pCmdPort == pPort ? pSession->pReplyPort : pSession->pCmdPort;
        // On an ordinary connection both pointers are pPort, so pOther equals pPort and the
        // session ends. With two different ports the first to close leaves the other in charge.
        bEnd = !pOther || pOther == pPort;
    }
    if (bEnd) {
        if (!bMine)
            DestroyPort(pPort);
        DestroySession(pSession);
        return 1;
    }
    // Both pointers are cleared before the port is freed, so that later code falls back to the
    // remaining one.
    if (pSession->pCmdPort == pPort)
        pSession->pCmdPort = nullptr;
    if (pSession->pReplyPort == pPort)
        pSession->pReplyPort = nullptr;
    DestroyPort(pPort);
    return 0;
}

// --- input --------------------------------------------------------------------

int OnRead(int nSocket)
{
    // Reads until the socket is empty and handles input after each recv. -1 means the port or
    // session was closed or not found. 0 does not prove that the session still exists, as a
    // request may have ended it, so callers look it up again.
    RtspPort *pPort = FindPort(nSocket);
    RtspSession *pSession = FindSession(nSocket);
    if (pPort && pPort->nKind == PORT_UDP)
        return 0; // datagrams of viewers' RTP/RTCP sockets are not read
    if (!pPort || !pSession) {
        LogPrintf("OnRead() failed and CloseSock(fd=0x%x).\r\n", nSocket);
        // Only what is ours is closed: an unknown descriptor may belong to
        // something else by now.
        if (pPort)
            DestroyPort(pPort);
        else if (pSession)
            DestroySession(pSession);
        return -1;
    }
    // Kept because HandleInput may free the port; the serial later shows whether the socket number
    // still means the same connection.
    uint64_t uSerial = pPort->uSerial;
    for (;;) {
        // One byte stays reserved for the terminating zero.
        uint32_t nFree = pSession->nInSize - 1 - pSession->nInLen;
        // recv with a length of 0 would return 0 and look like a close by the client.
        if (nFree == 0) {
            EndOnInput(pSession, pPort, "input buffer full");
            return -1;
        }
        ssize_t n = recv(nSocket, pSession->pInBuf + pSession->nInLen, nFree, 0);
        if (n > 0) {
            pSession->nLastInput = getElapsedTime();
            pSession->nRecvBytes += (uint32_t)n;
            pSession->nInLen += (uint32_t)n;
            pSession->pInBuf[pSession->nInLen] = '\0';
            if (!HandleInput(pSession, pPort)) {
                // The connection may live on in another session (a tunnel
                // half that was bound); then keep reading for that one.
                pPort = FindPort(nSocket);
                pSession = pPort && pPort->uSerial == uSerial ? FindSession(nSocket) : nullptr;
                if (!pSession)
                    return 0;
                continue;
            }
            // Carry queued media out to the viewers between larger batches
            // (a frame's end flushes them anyway): one batched write each.
            if ((pSession->uFlags & SESSION_ANNOUNCE) && pSession->nState == STATE_PLAYING &&
                (++pSession->nReadCount & 1) && pSession->pProgram && g_programOps.pfnFlushViewers)
                g_programOps.pfnFlushViewers(pSession->pProgram, READ_FLUSH_MIN_ITEMS);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // nLastInput is renewed after each successful recv, so this catches a call that found
            // nothing to read on a connection already quiet for longer than nLiveTime.
            int nQuiet = getElapsedTime() - pSession->nLastInput;
            if (nQuiet > g_Server.nLiveTime && nQuiet <= 999) {
                LogPrintf("OnRead(fd=0x%x) TimeOut! The network will be closed.\r\n", nSocket);
                ClosePort(pSession, pPort);
                return -1;
            }
            return 0;
        }
        if (n == 0)
            LogPrintf("Client(socket=0x%x) close.\r\n", nSocket);
        // recv does not set errno when the client closes, so 0 is logged for that case.
        LogPrintf("recv(socket=0x%x)  err=%d.\r\n", nSocket, n == 0 ? 0 : errno);
        ClosePort(pSession, pPort);
        return -1;
    }
}

// Handles every complete unit in the buffer and moves the rest to the front for the next call. A
// request split over several reads is kept partly parsed in pPort->msg. Returns 0 when the session
// is gone, 1 when it lives on with room for more input.
int HandleInput(RtspSession *pSession, RtspPort *pPort)
{
    uint32_t nEnd = pSession->nInLen;
    if (pPort->uFlags & PORT_TUNNEL_POST) {
        // The decoder reports how many bytes at the front of the buffer are ready to parse; what
        // follows waits for later input. A count beyond nInLen would make the walk read past the
        // received data.
        long nDecoded = g_pfnTunnelDecoder ? g_pfnTunnelDecoder(pSession, pPort) : -1;
        if (nDecoded < 0 || (uint64_t)nDecoded > pSession->nInLen) {
            EndOnInput(pSession, pPort, "undecodable tunnel input");
            return 0;
        }
        pSession->nTunnelPending = (uint32_t)nDecoded;
        nEnd = (uint32_t)nDecoded;
    }
    uint32_t nPos = 0;
    // The scan position is kept in the session because this state lives only as long as the call.
    RtspFrameState state = {pSession->nScanned};
    while (nPos < nEnd) {
        char *p = pSession->pInBuf + nPos;
        uint32_t nAvail = nEnd - nPos;
        RtspMessage *pMsg = &pPort->msg;
        if (pMsg->bComplete) {
            // A head parsed by an earlier walk waits for its body.
            if (nAvail < pMsg->nExpectBody)
                break;
            if (!AppendBody(pMsg, p, pMsg->nExpectBody)) {
                EndOnInput(pSession, pPort, "no memory for the body");
                return 0;
            }
            nPos += pMsg->nExpectBody;
        } else {
            uint32_t nUnit = 0;
            const char *pszWhy = "";
            // The limit is the most the buffer can hold, as a longer unit could never become
            // complete in it.
            int nKind = RtspNextUnit(&state, p, nAvail, pSession->nInSize - 1, &nUnit, &pszWhy);
            pSession->nScanned = state.nScanned;
            if (nKind == RTSP_UNIT_MORE)
                break;
            if (nKind == RTSP_UNIT_ERROR) {
                EndOnInput(pSession, pPort, pszWhy);
                return 0;
            }
            if (nKind == RTSP_UNIT_FRAME) {
                if (!HandleFrame(pSession, reinterpret_cast<unsigned char *>(p), nUnit)) {
                    LogPrintf("MakeDataBlock() failed and Destroy the Session!\r\n");
                    DestroySession(pSession);
                    return 0;
                }
                nPos += nUnit;
                // A frame needs no dispatch; the request code below is for RTSP messages.
                continue;
            }
            RtspMessageReset(pMsg);
            if (ParseRtspMessage(pMsg, p, nUnit) != 1) {
                EndOnInput(pSession, pPort, "malformed request head");
                return 0;
            }
            nPos += nUnit;
            uint32_t nBody = 0;
            if (!RtspBodyLength(pMsg, pSession->nInSize - 1, &nBody)) {
                EndOnInput(pSession, pPort, "bad Content-Length");
                return 0;
            }
            pMsg->nExpectBody = nBody;
            if (nBody) {
                // Example: 320 bytes hold a head of 200 and the start of a 300-byte body. nPos is
                // 200, the 120 left are too few, so the head leaves the buffer and the next call
                // enters the bComplete branch above.
                if (nEnd - nPos < nBody)
                    break; // the head stays parsed on the port
                if (!AppendBody(pMsg, pSession->pInBuf + nPos, nBody)) {
                    EndOnInput(pSession, pPort, "no memory for the body");
                    return 0;
                }
                nPos += nBody;
            }
        }
        if (!DispatchRequest(pSession, pPort))
            return 0;
        // Without this the subtractions below would wrap: nPos 200 with an nInLen of 0 would ask
        // memmove for an enormous length.
        if (nPos > pSession->nInLen) {
            // The handler took the input over (a tunnel half was bound).
            nPos = pSession->nInLen = 0;
            break;
        }
        // A handler may have shortened the buffer, and the walk must not go past what is left.
        if (nEnd > pSession->nInLen)
            nEnd = pSession->nInLen;
    }
    if (nPos > 0) {
        // Source and target may overlap, which memcpy does not allow.
        memmove(pSession->pInBuf, pSession->pInBuf + nPos, pSession->nInLen - nPos);
        pSession->nInLen -= nPos;
        // Decoded bytes not yet used are remembered for the next call: of 100 decoded with 60
        // used, 40 stay pending.
        if (pSession->nTunnelPending)
            pSession->nTunnelPending = pSession->nTunnelPending > nPos ? pSession->nTunnelPending - nPos : 0;
    }
    pSession->pInBuf[pSession->nInLen] = '\0';
    // What is left is an incomplete unit with no room to grow, so it could never be finished.
    if (pSession->nInLen >= pSession->nInSize - 1) {
        EndOnInput(pSession, pPort, "input buffer full");
        return 0;
    }
    return 1;
}

// --- output ---------------------------------------------------------------

namespace {

// Media blocks of UDP viewers are the shared interleaved frames: the datagram
// is the RTP packet behind the 4-byte prefix.
size_t UdpSkip(const DataBlock *pBlock)
{
    // An RTP version 2 packet starts with a byte from 0x80 to 0xbf, so a leading '$' (0x24) can
    // only be the interleaving prefix.
    return pBlock->nLen >= 4 && DataBlockBytes(pBlock)[0] == '$' ? 4 : 0;
}

// Finds the track by the payload type in the low 7 bits of the second RTP byte; the top bit is the
// marker. 0xe0 and 0x60 both give 96. With no matching track the result is null and SendDataEx
// drops the block.
RtspPort *UdpPortFor(RtspSession *pSession, const DataBlock *pBlock)
{
    size_t nSkip = UdpSkip(pBlock);
    if (pBlock->nLen < nSkip + 2)
        return nullptr;
    int nType = DataBlockBytes(pBlock)[nSkip + 1] & 0x7f;
    for (SessionTrack &t : pSession->aTracks) {
        if (t.bSetup && t.nPayloadType == nType)
            return t.pRtpPort;
    }
    return nullptr;
}

} // namespace

// Sends from the front of the queue until it is empty, the socket is full or media has to wait;
// all of these return 1. 0 means a send error. With pPort set, everything goes there; with null,
// the destination is chosen for each block.
int SendDataEx(RtspSession *pSession, RtspPort *pPort, int bFilling)
{
    int bRefilled = 0; // once per call: the refill is paced by its caller's timer
    for (;;) {
        if (bFilling && !bRefilled && !pSession->outq.nItems && pSession->nState == STATE_PLAYING &&
            g_programOps.pfnRefill) {
            bRefilled = 1;
            g_programOps.pfnRefill(pSession);
        }
        OutEntry *pEntry = OutQueueFront(&pSession->outq);
        if (!pEntry)
            return 1;
        DataBlock *pBlock = pEntry->pBlock;
        // The queue keeps its order, so a held media block also holds back whatever is queued
        // behind it.
        if ((pBlock->uFlags & DB_MEDIA) && g_programOps.pfnMaySend && !g_programOps.pfnMaySend(pSession, pBlock))
            return 1;
        RtspPort *pTo = pPort;
        if (!pTo) {
            if (!(pBlock->uFlags & DB_MEDIA) || (pSession->uFlags & SESSION_INTERLEAVED))
                pTo = pSession->pReplyPort ? pSession->pReplyPort : pSession->pCmdPort;
            else
                pTo = UdpPortFor(pSession, pBlock);
        }
        if (!pTo) {
            // A block without a destination is dropped, or it would stop the queue for good.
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
                // A filling call is repeated by its caller's timer. Otherwise nothing would come
                // back to the queue, so a retry is scheduled for the port that was full, unless a
                // play timer or an earlier retry covers it.
                if (!bFilling && !(pSession->uFlags & SESSION_PLAY_TIMER) && !pSession->bDelaySend) {
                    pSession->bDelaySend = 1;
                    ScheduleForPort(OnSessionDelaySendTimer, pTo, DELAY_SEND_MS);
                }
                // The test for equality lets the purge happen once per stall: the count runs on
                // past the limit until a successful send sets it back to 0. Without pfnIsLive the
                // program counts as live.
                if (bFilling && pSession->pProgram && g_Server.bAutoDrop &&
                    (!g_programOps.pfnIsLive || g_programOps.pfnIsLive(pSession->pProgram)) &&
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
        // A datagram goes out whole, and its count may leave out the skipped prefix. On TCP a
        // partial send is normal, and nSent marks where the next one resumes.
        if (pTo->nKind == PORT_UDP)
            pEntry->nSent = pBlock->nLen;
        else
            pEntry->nSent += (uint32_t)n;
        if (pEntry->nSent >= pBlock->nLen) {
            // Told before the pop, because the queue then gives up its hold on the block.
            if (g_programOps.pfnSent)
                g_programOps.pfnSent(pSession, pBlock);
            OutQueuePop(&pSession->outq);
        }
    }
}

int SessionQueueReply(RtspSession *pSession, RtspPort *pPort, const char *pText, size_t nLen,
                      int bInsert, const DataBlock *pAfter)
{
    // After a successful insertion the queue owns the block; if the queue refuses it, it is
    // released below.
    DataBlock *pBlock = MakeDataBlock2(pText, nLen, 0);
    if (!pBlock)
        return 0;
    int bOk = bInsert ? OutQueueInsertAfter(&pSession->outq, pAfter, pBlock)
                      : OutQueuePush(&pSession->outq, pBlock);
    if (!bOk) {
        LogPrintf("SendReply(): out queue full (%u blocks)!\r\n", pSession->outq.nItems);
        DataBlockRelease(pBlock);
        return 0;
    }
    // Null leaves the choice to SendDataEx. That matters for UDP viewers, whose queue can hold
    // media too: a fixed port would send those packets down the command connection. Replies to a
    // tunnel's POST half go out on the reply port.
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
    // Advanced after the reply, so that a request without CSeq gets the next number. A request
    // with CSeq overwrites it in DispatchRequest.
    ++pSession->uReplySeq;
    return nResult;
}

// Returns 1 when access is given, 0 when the client was answered and the session must stay for
// now, and -1 when the caller should end it.
int SessionAuthenticate(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg,
                        const char *pszProgram, int bQuickPlay)
{
    // A check that fails takes back what an earlier one gave.
    pSession->bAuthed = 0;
    pSession->nUserLevel = 3;
    pSession->szUser[0] = '\0';
    // Type 0 switches authentication off: everyone passes with level 0.
    if (g_Server.nAuthType == 0) {
        pSession->nUserLevel = 0;
        pSession->bAuthed = 1;
        return 1;
    }
    const ServerAuthOps *pOps = ServerGetAuthOps();
    char szChallenge[160] = "";
    // The check fills local copies, which are stored in the session only on a pass. A refused
    // user's name or level is never kept.
    int nLevel = 3;
    char szUser[sizeof pSession->szUser] = "";
    // Refusal is the starting value, so a missing check procedure leads to 403 and not to access.
    int nResult = AUTH_RESULT_REFUSED;
    if (pOps->pfnCheck && g_Server.pAuth)
        nResult = pOps->pfnCheck(g_Server.pAuth, &pSession->pAuthState, pMsg, pszProgram, szChallenge,
                                 sizeof szChallenge, &nLevel, szUser, sizeof szUser);
    else
        LogPrintf("SessionAuthenticate(): no authentication for AuthType=%d; refused.\r\n", g_Server.nAuthType);
    if (nResult == AUTH_RESULT_PASS) {
        pSession->nUserLevel = nLevel;
        pSession->bAuthed = 1;
        snprintf(pSession->szUser, sizeof pSession->szUser, "%s", szUser);
        return 1;
    }
    if (nResult == AUTH_RESULT_CHALLENGE) {
        // The challenge does not advance the reply sequence number.
        char szReply[512];
        size_t n = RtspFormatReply(szReply, sizeof szReply, RTSP_401, 0, pSession->uReplySeq, szChallenge, 0,
                                   nullptr, nullptr);
        // A challenge that was sent keeps the session for the client's second try. One that could
        // not be sent gives -1.
        return n && SendReply(pSession, pPort, szReply, n) ? 0 : -1;
    }
    if (nResult == AUTH_RESULT_ERROR)
        return -1;
    SessionReply(pSession, pPort, RTSP_403, REPLY_NO_SERVER, nullptr, nullptr);
    // QUICKPLAY ends at once; other requests leave the session to the delayed close, so that the
    // 403 can still go out.
    if (bQuickPlay)
        return -1;
    ScheduleDelayClose(pSession);
    return 0;
}

void ScheduleDelayClose(RtspSession *pSession)
{
    // Either pointer may have been cleared by ClosePort when half of a tunnel went away. If this
    // port closes before the timer fires, the timer does nothing.
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (pPort)
        ScheduleForPort(OnSessionDelayCloseTimer, pPort, DELAY_CLOSE_MS);
}

void ScheduleIdleCheck(RtspSession *pSession, unsigned int nDelayMs)
{
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (pPort)
        ScheduleForPort(CheckIdleConnection, pPort, nDelayMs);
}

// Has OnEvent run HandleInput later on bytes already in the buffer, without a new recv. The low
// half of the word carries the event kind, the high half the low 32 bits of the port's serial.
void ScheduleDeferredInput(RtspPort *pPort, unsigned int nDelayMs)
{
    TaskSchedule(&g_Server.scheduler, OnEvent, nDelayMs, (uintptr_t)pPort->nSocket,
                 (uintptr_t)EVENT_INPUT | ((uintptr_t)(uint32_t)pPort->uSerial << 32));
}

// --- events and hand-over --------------------------------------------------------

int OnEvent(Task *pTask, int, unsigned int, unsigned int)
{
    // For monitor events the high half of the word is the generation of the registration, for
    // EVENT_INPUT it is the port's serial. The two must not be mixed up, so EVENT_INPUT skips the
    // monitor check and is compared with the port in its own case.
    int nSocket = (int)pTask->uData;
    int nEvent = (int)(pTask->node.uData & 0xffffffffu);
    unsigned int uGen = (unsigned int)(pTask->node.uData >> 32);
    // Monitor events of a registration that ended since are dropped: the
    // descriptor may now belong to a new connection.
    if (nEvent != EVENT_INPUT && nEvent != EVENT_CONNECT &&
        (!g_Server.bMonitor || !MonitorCheck(&g_Server.monitor, nSocket, uGen)))
        return -1;
    switch (nEvent) {
    case EVENT_READ:
        OnRead(nSocket);
        break;
    case EVENT_WRITE:
        // Only logged. Blocked queues are resumed by timers, and CreateTcpPort registers for
        // reading and closing alone.
        LogPrintf("OnWrite(0x%x)\r\n", nSocket);
        break;
    case EVENT_ACCEPT: // only listeners report it
        AcceptConnections(nSocket);
        break;
    case EVENT_CONNECT: {
        LogPrintf("OnConnect(0x%x)\r\n", nSocket);
        RtspPort *pPort = FindPort(nSocket);
        if (pPort)
            pPort->uFlags |= PORT_CONNECTED;
        break;
    }
    case EVENT_CLOSE: {
        LogPrintf("OnClose(0x%x)\r\n", nSocket);
        RtspPort *pPort = FindPort(nSocket);
        RtspSession *pSession = FindSession(nSocket);
        // ClosePort decides whether the session survives on its other port. If only one of the two
        // is still known, that one is removed by itself.
        if (pPort && pSession)
            ClosePort(pSession, pPort);
        else if (pPort)
            DestroyPort(pPort);
        else if (pSession)
            DestroySession(pSession);
        break;
    }
    case EVENT_INPUT: {
        RtspPort *pPort = FindPort(nSocket);
        RtspSession *pSession = FindSession(nSocket);
        if (pPort && pSession && (uint32_t)pPort->uSerial == uGen)
            HandleInput(pSession, pPort);
        break;
    }
    default:
        LogPrintf("OnUnknownEvent(0x%x)\r\n", nEvent);
        break;
    }
    // Each event is a task that runs once.
    return -1;
}

// Entry for sockets from other threads; it touches no map or session and leaves that to
// OnHandoverTask. 1 means the socket now belongs to the handover, 0 that the caller still has to
// close it. The first bytes are copied, so the caller's buffer is free afterwards.
int RtspSessionCreate(int nSocket, const void *pFirst, size_t nCount, uint32_t uPortFlags)
{
    if (nSocket < 0 || !g_Server.bScheduler)
        return 0;
    size_t nMax = ClampBufSize(g_Server.nSessionBufSize) - 1;
    if (!pFirst)
        nCount = 0;
    // Bytes beyond what the input buffer can hold are cut off.
    if (nCount > nMax)
        nCount = nMax;
    Handover *pHand = static_cast<Handover *>(malloc(sizeof(Handover) + nCount));
    if (!pHand)
        return 0;
    pHand->nSocket = nSocket;
    pHand->uPortFlags = uPortFlags;
    pHand->nCount = nCount;
    if (nCount)
        memcpy(pHand->aData, pFirst, nCount);
    {
        // The record must be listed before the task is scheduled. The other way round the task
        // could run first, find nothing and leave the socket waiting with no task to take it up.
        std::lock_guard<std::mutex> lock(g_handoverMutex);
        g_handovers.push_back(pHand);
    }
    TaskSchedule(&g_Server.scheduler, OnHandoverTask, 0, reinterpret_cast<uintptr_t>(pHand), 0);
    return 1;
}

// Closes the sockets nobody has taken up. Tasks still scheduled for these records find nothing in
// the list and return without reading the freed memory.
void SessionDropHandovers(void)
{
    std::lock_guard<std::mutex> lock(g_handoverMutex);
    for (Handover *pHand : g_handovers) {
        close(pHand->nSocket);
        free(pHand);
    }
    g_handovers.clear();
}

// --- the two requests answered here ------------------------------------------------

int HandleOptions(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    // The list of methods is fixed text, not built from the method table, so it does not follow
    // changes made there. A failed send returns 0 and ends the session.
    return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE,
                        "Public: DESCRIBE, SETUP, PLAY, TEARDOWN, SET_PARAMETER, GETCAMINFO, CAMCONTROL\r\n",
                        nullptr);
}

int HandleSetParameter(RtspSession *pSession, RtspPort *pPort, RtspMessage *)
{
    // Answers 200 without looking at the parameters. Since every dispatched request renews
    // uLastRequest, a client can use it to keep its session from going idle.
    return SessionReply(pSession, pPort, RTSP_200, REPLY_LONG | REPLY_DATE, nullptr, nullptr);
}

// The reply depends on the protocol in the request line. HTTP and RTSP requests get an error
// status and the session lives on; any other protocol gets no reply and ends it.
int HandleUnknown(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    LogPrintf("HandleUnknown(Cmd=%s)!\r\n", StrText(&pMsg->strMethod));
    const char *pszProto = StrText(&pMsg->strProtocol);
    if (strcmp(pszProto, "HTTP") == 0) {
        SessionReply(pSession, pPort, HTTP_400_MISMATCH, REPLY_NO_CSEQ | REPLY_LONG, nullptr,
                     "Connection: Close\r\n");
        return 1;
    }
    if (strcmp(pszProto, "RTSP") == 0) {
        SessionReply(pSession, pPort, RTSP_500_NOT_IMPLEMENTED, REPLY_LONG, nullptr, nullptr);
        return 1;
    }
    return 0;
}
