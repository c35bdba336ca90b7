// Client side of pusher's message queue.
#include "net/cgiqueue.h"

#include "net/cgimsg.h"
#include "sys/devpath.h"
#include "sys/process.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// One id for the whole process, -1 while no queue is kept. Functions load it once into a local, so
// a CgiQueueClose from elsewhere cannot turn it into -1 between the check and the system call.
std::atomic<int> g_nQueueId{-1};

const int POLL_MS = 50;
// Stale replies dropped before a waiting request, at most (a queue holds few).
const int MAX_STALE = 64;

const char *ErrnoName(int nErr)
{
    switch (nErr) {
    case ENOENT: return "ENOENT";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EEXIST: return "EEXIST";
    case ENOSPC: return "ENOSPC";
    default: return "Unknown error";
    }
}

long long MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int nMs)
{
    // 1050 ms becomes 1 s and 50000000 ns. nanosleep writes the unslept rest back into ts, so
    // after a signal the loop sleeps on for the remainder instead of starting over.
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// SECURITY: values go into header lines of the request text.
bool IsCleanValue(const char *psz) { return !strpbrk(psz, "\r\n"); }

// Sends one request text on the kept queue. 0 or -1.
int SendText(const std::string &strText)
{
    int nId = g_nQueueId.load();
    // The limit of 1023 leaves at least five of the 1028 text bytes zero after the memset below,
    // which is what terminates the text for the reader.
    if (nId < 0 || strText.size() > CGI_QUEUE_TEXT_MAX)
        return -1;
    CgiQueueMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.mtype = CGI_QUEUE_REQUEST_TYPE;
    msg.tag = (uint32_t)getpid();
    memcpy(msg.text, strText.data(), strText.size());
    // The full fixed size is sent whatever the text length, so the zeroed tail goes along.
    // IPC_NOWAIT turns a full queue into an error here instead of blocking the caller.
    int nResult = msgsnd(nId, &msg, CGI_QUEUE_MSG_SIZE, IPC_NOWAIT);
    trace_print("msgsnd(%s) = %d\r\n", strText.c_str(), nResult);
    return nResult == 0 ? 0 : -1;
}

// One reply addressed to this process, without waiting: the bytes received
// (text in msg), or the receive result.
ssize_t ReceiveReply(CgiQueueMsg &msg)
{
    int nId = g_nQueueId.load();
    if (nId < 0)
        return -1;
    memset(&msg, 0, sizeof msg);
    // The process id as message type picks only replies meant for this process and leaves requests
    // and other clients' replies queued. MSG_NOERROR cuts an oversized message; without it the
    // call would fail and the message would stay at the head for this type.
    ssize_t n = msgrcv(nId, &msg, CGI_QUEUE_MSG_SIZE, (long)getpid(), IPC_NOWAIT | MSG_NOERROR);
    // The sender may have filled the array to its last byte, so the text is terminated here before
    // anything treats it as a string.
    msg.text[CGI_QUEUE_TEXT_SIZE - 1] = '\0';
    return n;
}

// Replies of earlier requests that came after their wait ended.
void DropStaleReplies()
{
    CgiQueueMsg msg;
    // The bound ends the loop even if replies keep arriving as fast as they are taken.
    for (int i = 0; i < MAX_STALE && ReceiveReply(msg) > 0; i++)
        trace_print("DropStaleReply=%s", msg.text);
}

// Line nIndex of a reply text (lines end in "\r\n"), or false.
bool ReplyLine(const char *pszText, int nIndex, std::string &strLine)
{
    // Counting starts at 0: for "CAMCONTROL\r\nCamAction: reset\r\n", index 1 skips one line end
    // and yields "CamAction: reset". A last line without "\r\n" counts as absent, so a truncated
    // reply cannot pass a half line off as whole.
    const char *p = pszText;
    for (int i = 0; i < nIndex; i++) {
        p = strstr(p, "\r\n");
        if (!p)
            return false;
        p += 2;
    }
    const char *e = strstr(p, "\r\n");
    if (!e)
        return false;
    strLine.assign(p, (size_t)(e - p));
    return true;
}

// Does the reply answer a request of this kind (method, "CamAction: x" or
// "GetInfoType: x"), and did it succeed?
bool ReplyMatches(const char *pszText, const char *pszMethod, const std::string &strSecond, bool *pbOk)
{
    std::string strLine;
    // The first reply line must be the bare method, without the URI that the request carried. On a
    // mismatch *pbOk is left untouched, and the caller must look at the return value first.
    if (!ReplyLine(pszText, 0, strLine) || strLine != pszMethod || !ReplyLine(pszText, 1, strLine) ||
        strLine != strSecond)
        return false;
    // CAMCONTROL replies carry the ActionParam line before the result.
    int nResultLine = strcmp(pszMethod, "CAMCONTROL") == 0 ? 3 : 2;
    *pbOk = ReplyLine(pszText, nResultLine, strLine) && strLine == "Result: OK";
    return true;
}

// Sends a request and waits for its own reply. 0 when a reply with
// "Result: OK" came, -1 otherwise.
int Ask(const std::string &strText, const char *pszMethod, const std::string &strSecond, char *pszOut,
        size_t nSize, int nWaitMs = CGI_QUEUE_REPLY_WAIT_MS, bool *pbAnswered = nullptr)
{
    if (g_nQueueId.load() < 0)
        return -1;
    // This must come before sending: a late reply to an earlier request of the same kind would
    // match and be taken for the answer to this one.
    DropStaleReplies();
    if (SendText(strText) != 0)
        return -1;
    long long llStart = MonotonicMs();
    for (;;) {
        CgiQueueMsg msg;
        // The waiting time covers the whole exchange, not each message. If an unrelated reply
        // arrives after 120 of 500 ms, the next wait gets 380.
        int nLeft = nWaitMs - (int)(MonotonicMs() - llStart);
        if (nLeft <= 0)
            return -1;
        if (WaitReplyMsg(nLeft, msg.text, sizeof msg.text) <= 0)
            return -1;
        bool bOk = false;
        if (!ReplyMatches(msg.text, pszMethod, strSecond, &bOk))
            continue; // a reply to another request of this process
        // The text is handed over before the result is judged, so the caller can read a reply even
        // when it reports a failure and -1 is returned.
        if (pszOut && nSize) {
            snprintf(pszOut, nSize, "%s", msg.text);
        }
        // Set for a failed result too; this lets the caller tell a refusal from silence, which
        // both return -1.
        if (pbAnswered)
            *pbAnswered = true;
        return bOk ? 0 : -1;
    }
}

// Builds the text without checking it, so callers must have rejected line breaks in the values.
// Action "reset" with null for the rest gives "CAMCONTROL orvex_cif.sdp", "CamAction: reset" and
// "ActionParam: none", then an empty line.
std::string CamControlText(const char *pszAction, const char *pszParam, const char *pszUri)
{
    std::string s = "CAMCONTROL ";
    s += pszUri ? pszUri : CGI_QUEUE_DEFAULT_CAMCONTROL_URI;
    s += "\r\nCamAction: ";
    s += pszAction;
    s += "\r\nActionParam: ";
    s += pszParam ? pszParam : "none";
    s += "\r\n\r\n";
    return s;
}

int AskCamControl(const char *pszAction, const char *pszParam)
{
    // A null parameter is refused here, whereas SendCamControlMsg sends it as "none". The action
    // is not checked because the callers pass literals.
    if (!pszParam || !IsCleanValue(pszParam))
        return -1;
    return Ask(CamControlText(pszAction, pszParam, nullptr), "CAMCONTROL", std::string("CamAction: ") + pszAction,
               nullptr, 0);
}

int AskCamInfo(const char *pszType, char *pszOut, size_t nSize)
{
    std::string s = "GETCAMINFO " CGI_QUEUE_DEFAULT_GETCAMINFO_URI "\r\nGetInfoType: ";
    s += pszType;
    s += "\r\n\r\n";
    // Emptied first so that a timeout or failed send leaves an empty string, not the buffer's
    // former content.
    if (pszOut && nSize)
        pszOut[0] = '\0';
    return Ask(s, "GETCAMINFO", std::string("GetInfoType: ") + pszType, pszOut, nSize);
}

} // namespace

int OpenCgiQueue(int bCreate)
{
    key_t key = DevFtok(CGI_QUEUE_KEY_PATH, CGI_QUEUE_PROJ_ID);
    if (key == (key_t)-1) {
        trace_print("Creat Key for MsgQueue Error:%s\n", strerror(errno));
        return -1;
    }
    // Without IPC_CREAT the call fails when the queue does not exist, so a client cannot bring one
    // into being by opening it.
    int nId = msgget(key, CGI_QUEUE_MODE | (bCreate ? IPC_CREAT : 0));
    if (nId < 0) {
        // errno is saved before trace_print, which could change it.
        int nErr = errno;
        trace_print("Creat MessageQ(key=%d) errno=%d(%s)!\r\n", (int)key, nErr, ErrnoName(nErr));
        return -1;
    }
    trace_print("MsgQueueId(key=%d) = %d\r\n", (int)key, nId);
    return nId;
}

int CgiQueueOpen(void)
{
    int nId = OpenCgiQueue(0);
    // A failed open stores -1 as well, replacing an id kept earlier; sends then fail at once until
    // an open succeeds.
    g_nQueueId.store(nId);
    return nId;
}

void CgiQueueClose(void) { g_nQueueId.store(-1); }

int SendCamControlMsg(const char *pszAction, const char *pszParam, const char *pszUri)
{
    if (!pszAction || !IsCleanValue(pszAction) || (pszParam && !IsCleanValue(pszParam)) ||
        (pszUri && !IsCleanValue(pszUri)))
        return -1;
    return SendText(CamControlText(pszAction, pszParam, pszUri));
}

int SendGetCamInfoMsg(const char *pszInfoType, const char *pszUri)
{
    if (!pszInfoType || !IsCleanValue(pszInfoType) || (pszUri && !IsCleanValue(pszUri)))
        return -1;
    std::string s = "GETCAMINFO ";
    s += pszUri ? pszUri : CGI_QUEUE_DEFAULT_GETCAMINFO_URI;
    s += "\r\nGetInfoType: ";
    s += pszInfoType;
    s += "\r\n\r\n";
    return SendText(s);
}

// The queue is polled at least once, even with a timeout of zero or less. With 120 ms and no
// message it sleeps 50, 50 and 20 ms, polling after each sleep. The returned byte count includes
// the tag in front of the text.
int WaitReplyMsg(int nTimeoutMs, char *pszOut, size_t nSize)
{
    long long llStart = MonotonicMs();
    for (;;) {
        CgiQueueMsg msg;
        ssize_t n = ReceiveReply(msg);
        if (n > 0) {
            if (pszOut && nSize)
                snprintf(pszOut, nSize, "%s", msg.text);
            trace_print("RecvReplyMsg=%s", msg.text);
            return (int)n;
        }
        int nLeft = nTimeoutMs - (int)(MonotonicMs() - llStart);
        // An empty queue and an interrupted call are reasons to try again; other errors, such as a
        // removed queue, end the wait early.
        if (nLeft <= 0 || (n < 0 && errno != ENOMSG && errno != EINTR))
            return (int)n;
        SleepMs(nLeft < POLL_MS ? nLeft : POLL_MS);
    }
}

int SendReboot(void) { return SendCamControlMsg("reboot", nullptr, nullptr); }
int SendReset(void) { return SendCamControlMsg("reset", nullptr, nullptr); }
int SendCheckUpdate(void) { return SendCamControlMsg("checkupdate", nullptr, nullptr); }

int SendToSerial(const char *pszCommand)
{
    // Null is caught here because SendCamControlMsg would turn it into the parameter "none".
    return pszCommand ? SendCamControlMsg("toserial", pszCommand, nullptr) : -1;
}

int SendCfgAuto(const char *pszPath) { return AskCamControl("cfgauto", pszPath); }

int SendCfgFile(const char *pszPath) { return pszPath ? SendCamControlMsg("cfgfile", pszPath, nullptr) : -1; }

int SendCfgFileAndWait(const char *pszPath, int nWaitMs)
{
    if (!pszPath || !IsCleanValue(pszPath))
        return -1;
    bool bAnswered = false;
    int r = Ask(CamControlText("cfgfile", pszPath, nullptr), "CAMCONTROL", "CamAction: cfgfile", nullptr, 0, nWaitMs,
                &bAnswered);
    // Ask returns -1 both for a refusal and for no reply; bAnswered splits them into -2 and -1.
    return r == 0 ? 0 : bAnswered ? -2 : -1;
}

int GetCamTime(char *pszOut, size_t nSize) { return AskCamInfo("getcamtime", pszOut, nSize); }

int QueryAlarmList(char *pszOut, size_t nSize) { return AskCamInfo("getalarmlist", pszOut, nSize); }

int SendSnapFile(const char *pszParam)
{
    // "none" asks for a snapshot at pusher's own place.
    return AskCamControl("snapfile", pszParam ? pszParam : "none");
}

int CgiDaemonize(void)
{
    fflush(nullptr); // nothing buffered is written twice
    // The parent leaves through _exit, which skips exit handlers and stdio flushing, so those do
    // not run in both processes. The child is not a process group leader, which setsid requires.
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    setsid();
    // A failure is only logged: the child then carries on in the inherited directory.
    if (chdir("/") != 0)
        trace_print("CgiDaemonize(): chdir(/) failed: %s\n", strerror(errno));
    umask(0);
    return 0;
}
