// The message queue itself (see msgqueue.h).
#include "link/msgqueue.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "net/cgimsg.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

std::atomic<int> g_nQueueId{-1};

const char *ErrnoName(int nErr)
{
    switch (nErr) {
    case EACCES: return "EACCES";
    case ENOENT: return "ENOENT";
    case ENOMEM: return "ENOMEM";
    case EEXIST: return "EEXIST";
    case ENOSPC: return "ENOSPC";
    default: return "Unknown error";
    }
}

const int kReplyRoomPollMs = 10;
// Replies never take the last messages' room: live requesters can always
// send (the byte limit of an unprivileged queue cannot be raised).
const int kRequestRoomMsgs = 4;
// No client waits longer for a reply than this (the pages wait 10 s from
// their send): a reply still unread after it is dropped.
const int kReplyLifeMs = 10000;
const size_t kMaxRequesters = 64;
// A requester whose replies are needed for room has had this long to read.
const int kReplyGraceMs = 1000;

void SleepMs(int nMs);

// Requesters with replies that may still wait in the queue: their process id
// and when the last reply went out. Main thread and the restart's wait.
struct Requester {
    uint32_t nPid;
    unsigned int nSentMs;
};
std::mutex g_mtxRequesters;
std::vector<Requester> g_requesters;

bool ProcessGone(uint32_t nPid) { return kill((pid_t)nPid, 0) != 0 && errno == ESRCH; }

// Drops every message typed nPid. The number dropped.
int DropRepliesOf(int nId, uint32_t nPid)
{
    CgiQueueMsg msg;
    int n = 0;
    while (n < 64 && msgrcv(nId, &msg, CGI_QUEUE_MSG_SIZE, (long)nPid, IPC_NOWAIT | MSG_NOERROR) >= 0)
        n++;
    return n;
}

// Removes the replies of requesters that are gone or never read them.
void ReapReplies(int nId)
{
    std::lock_guard<std::mutex> lk(g_mtxRequesters);
    const unsigned int nNow = getTickCount();
    for (size_t i = 0; i < g_requesters.size();) {
        const Requester &r = g_requesters[i];
        const bool bGone = ProcessGone(r.nPid);
        if (!bGone && (int)(nNow - r.nSentMs) < kReplyLifeMs) {
            i++;
            continue;
        }
        const int n = DropRepliesOf(nId, r.nPid);
        if (n > 0)
            trace_print("ProcessCgiMsg(): %d repl%s to %u dropped: %s\n", n, n == 1 ? "y" : "ies", r.nPid,
                        bGone ? "the requester is gone" : "not read in time");
        g_requesters.erase(g_requesters.begin() + (long)i);
    }
}

// Needing room for a reply to nPid: the replies of the requester that has
// left its replies unread the longest (at least kReplyGraceMs) go. true when
// some went.
bool DropStalest(int nId, uint32_t nPid)
{
    std::lock_guard<std::mutex> lk(g_mtxRequesters);
    const unsigned int nNow = getTickCount();
    size_t nBest = g_requesters.size();
    for (size_t i = 0; i < g_requesters.size(); i++) {
        const Requester &r = g_requesters[i];
        if (r.nPid == nPid || (int)(nNow - r.nSentMs) < kReplyGraceMs)
            continue;
        if (nBest == g_requesters.size() || (int)(g_requesters[nBest].nSentMs - r.nSentMs) > 0)
            nBest = i;
    }
    if (nBest == g_requesters.size())
        return false;
    const uint32_t nOld = g_requesters[nBest].nPid;
    g_requesters.erase(g_requesters.begin() + (long)nBest);
    const int n = DropRepliesOf(nId, nOld);
    if (n > 0)
        trace_print("ProcessCgiMsg(): %d unread repl%s to %u dropped for newer requests\n", n, n == 1 ? "y" : "ies",
                    nOld);
    return n > 0;
}

void NoteReply(uint32_t nPid)
{
    std::lock_guard<std::mutex> lk(g_mtxRequesters);
    for (Requester &r : g_requesters) {
        if (r.nPid == nPid) {
            r.nSentMs = getTickCount();
            return;
        }
    }
    if (g_requesters.size() >= kMaxRequesters)
        g_requesters.erase(g_requesters.begin()); // its replies time out with the queue's next reap
    g_requesters.push_back({nPid, getTickCount()});
}

// Room for one more reply that leaves the requests theirs.
bool ReplyRoom(int nId)
{
    struct msqid_ds ds;
    if (msgctl(nId, IPC_STAT, &ds) != 0)
        return true; // msgsnd says what is wrong
    const size_t nMsg = CGI_QUEUE_MSG_SIZE;
    const size_t nCap = ds.msg_qbytes / nMsg;
    const size_t nReserve = nCap >= 2 * kRequestRoomMsgs ? kRequestRoomMsgs : nCap / 2;
    return ds.msg_cbytes + nMsg + nReserve * nMsg <= ds.msg_qbytes;
}

void SendReply(int nId, uint32_t nTag, const char *pszText, int nLen, int *pnWaitLeftMs)
{
    // Type 1 is the requests' type (and 0 no type at all): such a tag gets no
    // reply, which pusher would otherwise read back as a request.
    if (nTag <= (uint32_t)CGI_QUEUE_REQUEST_TYPE)
        return;
    if (ProcessGone(nTag)) {
        trace_print("ProcessCgiMsg(): no reply: requester %u is gone\n", nTag);
        return;
    }
    CgiQueueMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.mtype = (long)nTag;
    msg.tag = (uint32_t)getpid();
    memcpy(msg.text, pszText, (size_t)nLen);
    for (;;) {
        if (ReplyRoom(nId)) {
            if (msgsnd(nId, &msg, CGI_QUEUE_MSG_SIZE, IPC_NOWAIT) == 0) {
                NoteReply(nTag);
                return;
            }
            if (errno != EAGAIN && errno != EINTR)
                break;
        }
        if (*pnWaitLeftMs <= 0) {
            errno = EAGAIN;
            break;
        }
        ReapReplies(nId);
        if (DropStalest(nId, nTag))
            continue;
        SleepMs(kReplyRoomPollMs);
        *pnWaitLeftMs -= kReplyRoomPollMs;
    }
    trace_print("ProcessCgiMsg(): reply to %u lost: %s\n", nTag, strerror(errno));
}

// ---- who may use the queue

// The web server's group when it runs as another user (MORU_WEB_GROUP, a
// name or a number, set by the start script): -1 when none or pusher's own.
gid_t WebGroup()
{
    const char *psz = getenv("MORU_WEB_GROUP");
    if (!psz || !*psz)
        return (gid_t)-1;
    char *pEnd = nullptr;
    unsigned long n = strtoul(psz, &pEnd, 10);
    gid_t g = (gid_t)-1;
    if (*psz >= '0' && *psz <= '9' && pEnd && !*pEnd) {
        g = (gid_t)n;
    } else {
        struct group gr, *pGr = nullptr;
        char buf[1024];
        if (getgrnam_r(psz, &gr, buf, sizeof buf, &pGr) == 0 && pGr)
            g = pGr->gr_gid;
        else
            trace_print("MsgQueue: MORU_WEB_GROUP %s is no group; the queue stays pusher's\n", psz);
    }
    return g == getegid() ? (gid_t)-1 : g;
}

// The effective user and the groups of a process, from the system's process
// table (never the device tree's). false when it has none (gone).
bool ProcessIds(uint32_t nPid, uid_t *pUid, std::vector<gid_t> *pGroups)
{
    char szPath[48];
    snprintf(szPath, sizeof szPath, "/proc/%u/status", nPid);
    FILE *f = fopen(szPath, "re");
    if (!f)
        return false;
    char szLine[512];
    bool bUid = false;
    while (fgets(szLine, sizeof szLine, f)) {
        unsigned long r, e;
        if (sscanf(szLine, "Uid:%lu%lu", &r, &e) == 2) {
            *pUid = (uid_t)e;
            bUid = true;
        } else if (sscanf(szLine, "Gid:%lu%lu", &r, &e) == 2) {
            pGroups->push_back((gid_t)e);
        } else if (strncmp(szLine, "Groups:", 7) == 0) {
            char *p = szLine + 7;
            for (;;) {
                char *pEnd = nullptr;
                const unsigned long g = strtoul(p, &pEnd, 10);
                if (pEnd == p)
                    break;
                pGroups->push_back((gid_t)g);
                p = pEnd;
            }
        }
    }
    fclose(f);
    return bUid;
}

// SECURITY: a running process of another user (and not of the web server's
// group) never has its request served. A process that is gone passed the
// queue's own permission check when it sent.
bool MayUseQueue(uint32_t nPid, gid_t nWebGroup)
{
    uid_t nUid = 0;
    std::vector<gid_t> groups;
    if (!ProcessIds(nPid, &nUid, &groups))
        return true;
    if (nUid == 0 || nUid == geteuid())
        return true;
    for (gid_t g : groups)
        if (nWebGroup != (gid_t)-1 && g == nWebGroup)
            return true;
    return false;
}

// The sender of the message just received: the process its tag names and,
// when another process sent last, that one too (the tag is the sender's word).
bool SenderAllowed(int nId, uint32_t nTag)
{
    const gid_t nGroup = WebGroup();
    struct msqid_ds ds;
    uint32_t nLast = 0;
    if (msgctl(nId, IPC_STAT, &ds) == 0)
        nLast = (uint32_t)ds.msg_lspid;
    if (nTag > 1 && !MayUseQueue(nTag, nGroup))
        return false;
    if (nLast != 0 && nLast != nTag && nLast != (uint32_t)getpid() && !MayUseQueue(nLast, nGroup))
        return false;
    return true;
}

void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

int CreateMsgQueue(int bCreate)
{
    key_t nKey = DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID);
    if (nKey == (key_t)-1) {
        trace_print("Creat Key for MsgQueue Error:%s\n", strerror(errno));
        return -1;
    }
    const gid_t nGroup = WebGroup();
    const int nMode = nGroup == (gid_t)-1 ? CGI_QUEUE_MODE : CGI_QUEUE_MODE_GROUP;
    int nId = -1;
    if (bCreate) {
        // SECURITY: an existing queue is nobody's to trust (another user may
        // have made it, an earlier pusher left requests and replies in it):
        // it is removed and made anew, exclusively.
        int nOld = msgget(nKey, 0);
        if (nOld >= 0 && msgctl(nOld, IPC_RMID, nullptr) != 0)
            trace_print("MsgQueue(key=%d): the queue there cannot be removed: %s\n", (int)nKey, strerror(errno));
        nId = msgget(nKey, nMode | IPC_CREAT | IPC_EXCL);
    } else {
        nId = msgget(nKey, 0);
    }
    if (nId < 0) {
        int nErr = errno;
        trace_print("Creat MessageQ(key=%d) errno=%d(%s)!\r\n", (int)nKey, nErr, ErrnoName(nErr));
        return -1;
    }
    if (bCreate && nGroup != (gid_t)-1) {
        struct msqid_ds ds;
        if (msgctl(nId, IPC_STAT, &ds) == 0) {
            ds.msg_perm.gid = nGroup;
            ds.msg_perm.mode = (unsigned short)nMode;
            if (msgctl(nId, IPC_SET, &ds) != 0)
                trace_print("MsgQueue: group %u not set: %s\n", (unsigned)nGroup, strerror(errno));
        }
    }
    trace_print("MsgQueueId(key=%d) = %d\r\n", (int)nKey, nId);
    return nId;
}

int InitMsgQueue(void)
{
    int nId = CreateMsgQueue(1);
    if (nId < 0)
        return -1;
    DrainMsgQueue(nId); // what an earlier pusher left goes unanswered
    {
        std::lock_guard<std::mutex> lk(g_mtxRequesters);
        g_requesters.clear();
    }
    g_nQueueId = nId;
    return 0;
}

int MsgQueueTakeRequest(CgiQueueMsg *pMsg, int *pnText)
{
    *pnText = 0;
    const int nId = g_nQueueId.load();
    if (nId < 0)
        return -1;
    CgiQueueMsg &msg = *pMsg;
    memset(&msg, 0, sizeof msg);
    // MSG_NOERROR: a message larger than the layout is cut, not left to block
    // the queue for ever.
    ssize_t n = msgrcv(nId, &msg, CGI_QUEUE_MSG_SIZE, CGI_QUEUE_REQUEST_TYPE, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
        if (errno == EIDRM || errno == EINVAL) {
            trace_print("ProcessCgiMsg(): the queue is gone, making it again\n");
            g_nQueueId = -1;
            InitMsgQueue();
        } else {
            ReapReplies(nId);
        }
        return 0;
    }
    if (!SenderAllowed(nId, msg.tag)) {
        trace_print("ProcessCgiMsg(): request of %u refused: sent by a process of another user\n", msg.tag);
        return 1;
    }
    msg.text[CGI_QUEUE_TEXT_MAX] = 0;
    const int nText = (int)strlen(msg.text);
    trace_print("ReadCgiInput() ret=%d, %s\n", (int)n, msg.text);
    *pnText = nText;
    return 1;
}

void MsgQueueSendReply(uint32_t nTag, const char *pszText, int nLen, int *pnWaitLeftMs)
{
    SendReply(g_nQueueId.load(), nTag, pszText, nLen, pnWaitLeftMs);
}

void DrainMsgQueue(int nId)
{
    if (nId < 0)
        return;
    CgiQueueMsg msg;
    while (msgrcv(nId, &msg, CGI_QUEUE_MSG_SIZE, CGI_QUEUE_REQUEST_TYPE, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

void RemoveMsgQueue(int nId)
{
    if (nId >= 0 && msgctl(nId, IPC_RMID, nullptr) != 0)
        trace_print("client: can't PMIN message queue(id=%d)!\n", nId);
}

void UninitMsgQueue(void)
{
    const int nId = g_nQueueId.exchange(-1);
    if (nId < 0)
        return;
    DrainMsgQueue(nId);
    RemoveMsgQueue(nId);
}

void MsgQueueWaitReplies(int nMs)
{
    const int nId = g_nQueueId.load();
    for (int nWaited = 0; nId >= 0; nWaited += 20) {
        ReapReplies(nId); // replies nobody will take are not waited for
        struct msqid_ds ds;
        if (msgctl(nId, IPC_STAT, &ds) != 0 || ds.msg_qnum == 0 || nWaited >= nMs)
            return;
        SleepMs(20);
    }
}

int MsgQueueId(void) { return g_nQueueId.load(); }
