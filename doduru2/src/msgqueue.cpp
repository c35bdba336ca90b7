// Message queue (see msgqueue.h).
#include "msgqueue.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "camcontrol.h"
#include "camreq.h"
#include "cfgchange.h"
#include "cgimsg.h"
#include "devpath.h"
#include "process.h"
#include "pushsession.h"
#include "pusher.h"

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

void SleepMs(int nMs);

void SendReply(int nId, uint32_t nTag, const char *pszText, int nLen, int *pnWaitLeftMs)
{
    // Type 1 is the requests' type (and 0 no type at all): such a tag gets no
    // reply, which pusher would otherwise read back as a request.
    if (nTag <= (uint32_t)CGI_QUEUE_REQUEST_TYPE)
        return;
    CgiQueueMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.mtype = (long)nTag;
    msg.tag = (uint32_t)getpid();
    memcpy(msg.text, pszText, (size_t)nLen);
    for (;;) {
        if (msgsnd(nId, &msg, CGI_QUEUE_MSG_SIZE, IPC_NOWAIT) == 0)
            return;
        if ((errno != EAGAIN && errno != EINTR) || *pnWaitLeftMs <= 0)
            break;
        SleepMs(kReplyRoomPollMs);
        *pnWaitLeftMs -= kReplyRoomPollMs;
    }
    trace_print("ProcessCgiMsg(): reply to %u lost: %s\n", nTag, strerror(errno));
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
    int nId = msgget(nKey, CGI_QUEUE_MODE | (bCreate ? IPC_CREAT : 0));
    if (nId < 0) {
        int nErr = errno;
        trace_print("Creat MessageQ(key=%d) errno=%d(%s)!\r\n", (int)nKey, nErr, ErrnoName(nErr));
        return -1;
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
        }
        return 0;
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
        struct msqid_ds ds;
        if (msgctl(nId, IPC_STAT, &ds) != 0 || ds.msg_qnum == 0 || nWaited >= nMs)
            return;
        SleepMs(20);
    }
}

int MsgQueueId(void) { return g_nQueueId.load(); }
