// Message queue (see msgqueue.h).
#include "msgqueue.h"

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
#include <string>
#include <vector>

#include "camcontrol.h"
#include "camreq.h"
#include "cfgchange.h"
#include "cfgmodel.h"
#include "cgimsg.h"
#include "devpath.h"
#include "process.h"
#include "pushlink.h"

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

// A request names its program by its URI ("PROG_CHN1", "ch1-s2"), or none.
ProgRecord *NamedProgram(const std::string &strUri)
{
    char aszNames[CFG_MAX_PROG_CHNS][CFG_URL_SIZE];
    const char *apszNames[CFG_MAX_PROG_CHNS] = {};
    const int nProgs = g_nNumProgChns < CFG_MAX_PROG_CHNS ? g_nNumProgChns : CFG_MAX_PROG_CHNS;
    for (int i = 0; i < nProgs; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (!p || !PushSessionGetUrl(p, aszNames[i], sizeof aszNames[i]))
            continue;
        apszNames[i] = PushStreamName(aszNames[i]);
    }
    int n = CamProgramOfUri(strUri, apszNames, nProgs);
    return n >= 0 ? g_pProgChns[n] : nullptr;
}

// A full queue (its byte limit holds about 15 whole messages) is given this
// long per request message to make room, so that a client reading its
// replies gets all 20; a client that does not read loses the rest.
const int kReplyRoomWaitMs = 2000;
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

// A merge's lines go between the Result line and the empty line that ends
// the reply, whole lines only; "More: n" says how many had no room.
int AddMergeReport(char *pszReply, int nReply, int nSize, const std::string &strReport)
{
    if (strReport.empty() || nReply < 2)
        return nReply;
    std::string s(pszReply, (size_t)nReply - 2); // without the closing "\r\n"
    const size_t nRoom = (size_t)nSize - 1 - 2 - 16; // the end, "More: nnnn\r\n"
    size_t p = 0;
    int nLeft = 0;
    while (p < strReport.size()) {
        size_t e = strReport.find('\n', p);
        const size_t n = (e == std::string::npos ? strReport.size() : e + 1) - p;
        if (nLeft == 0 && s.size() + n <= nRoom)
            s.append(strReport, p, n);
        else
            nLeft++;
        p += n;
    }
    if (nLeft > 0)
        s += "More: " + std::to_string(nLeft) + "\r\n";
    s += "\r\n";
    memcpy(pszReply, s.c_str(), s.size() + 1);
    return (int)s.size();
}

void ServeRequest(int nId, uint32_t nTag, const char *pText, int nLen, int *pnWaitLeftMs)
{
    CamRequest req;
    const int nKind = CamParseQueue(pText, nLen, &req);
    char szReply[CGI_QUEUE_TEXT_SIZE];
    int nReply = 0;
    if (nKind == CAMREQ_CAMCONTROL) {
        if (!req.bName) {
            trace_print("Invalid CAMCONTROL cmd(%.*s)!\r\n", nLen, pText);
            return;
        }
        const bool bParam = req.bParam && req.strParam != "none";
        doConfigTakeReport(); // what an earlier request left
        int r = doCamControl(NamedProgram(req.strUri), req.strName.c_str(),
                             bParam ? req.strParam.c_str() : nullptr, nullptr, 0, 0);
        nReply = CamFormatControlReply(szReply, sizeof szReply, req.strName.c_str(),
                                       req.bParam ? req.strParam.c_str() : nullptr, r == 1);
        nReply = AddMergeReport(szReply, nReply, sizeof szReply, doConfigTakeReport());
    } else if (nKind == CAMREQ_GETCAMINFO) {
        if (!req.bName) {
            trace_print("GETCAMINFO cmd(%.*s) error!\r\n", nLen, pText);
            return;
        }
        char szAnswer[CGI_QUEUE_TEXT_MAX + 1] = "";
        int r = doGetCamInfo(NamedProgram(req.strUri), req.strName.c_str(), 0, szAnswer,
                             sizeof szAnswer);
        nReply = CamFormatInfoReply(szReply, sizeof szReply, req.strName.c_str(), r == 1, szAnswer);
    } else {
        return; // not a request of the queue
    }
    SendReply(nId, nTag, szReply, nReply, pnWaitLeftMs);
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

int ProcessCgiMsg(void)
{
    const int nId = g_nQueueId.load();
    if (nId < 0)
        return -1;
    CgiQueueMsg msg;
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
    if (nText == 0)
        return 1;
    int nWaitLeftMs = kReplyRoomWaitMs;
    for (const auto &r : CamSplitQueueText(msg.text, nText, CGI_QUEUE_MAX_REQUESTS))
        ServeRequest(nId, msg.tag, msg.text + r.first, r.second, &nWaitLeftMs);
    return 1;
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
