// Configuration transfer, play lists and the Wi-Fi scan. See cfgxfer.h.
#include "ext/cfgxfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/useracct.h"
#include "ini/inifile.h"
#include "base/rivolog.h"
#include "base/tempfile.h"
#include "media/program.h"
#include "net/cgiqueue.h"
#include "rtsp/librtsp.h"
#include "server/auth.h"
#include "server/rtspmethods.h"
#include "server/rtspmsg.h"
#include "server/server.h"
#include "server/session.h"
#include "server/sessioninput.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"

namespace {

const size_t kAnswerMax = 5120; // head and file of a GETCFGDIRECT answer
// No room for a changes file in the temporary directory (HTTP's code for it).
const char kNoRoom[] = "RTSP/1.0 507 Insufficient Storage";
const unsigned int kIdleAfterMs = 5000;

// A deferred answer: the session by socket and port serial (it may be gone).
struct Pending {
    // The system hands a closed socket's number to a later connection, so the number alone cannot
    // identify the session; uSerial has to match as well.
    int nSocket;
    uint64_t uSerial;
    // Copied when the request is taken, because by the time the answer is sent the session's own
    // uReplySeq may have moved on.
    uint32_t uCSeq;
    // Start tick for the time-out of SETCFGDIRECT; the delayed refusals and the scan waiters do
    // not use it and store 0.
    unsigned int uStart;
    // The changes file of a SETCFGDIRECT, kept so that a failed change can be removed again; empty
    // for the other uses.
    std::string strPath;
    std::string strInfo; // the Authentication-Info line of a Digest login ("" for a token)
};

// Owned here from HandleSetCfgDirect until FinishSet takes and frees it. While it is set, a
// further SETCFGDIRECT is answered with 501.
Pending *g_pSet;          // the SETCFGDIRECT waiting for pusher (one at a time)

std::mutex g_mtxScan;     // the worker and the scheduler thread share the scan
// Set under the lock before the worker starts and cleared by the worker together with its result,
// so at most one iwlist scan runs at a time.
bool g_bScanning;
unsigned int g_uScanTick;
// Tells a tick of 0 from "no scan yet". A failed scan sets it too, so its empty result is also
// reused for CFGXFER_SCAN_KEEP_MS.
bool g_bScanValid;
std::string g_strScan;
// Requests that wait for a result. OnScanDone empties the list in one go, so a waiter is answered
// once even when two such tasks are queued.
std::vector<Pending> g_scanWaiters;

// The result can be null when the session has neither port, so callers test it before they send.
RtspPort *CmdPort(RtspSession *pSession) { return pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort; }

// Gives null when the connection has closed or its socket number now belongs to another one; a
// deferred answer must be dropped then.
RtspSession *SessionOf(const Pending &p)
{
    RtspPort *pPort = FindPort(p.nSocket);
    if (!pPort || pPort->uSerial != p.uSerial)
        return nullptr;
    return FindSession(p.nSocket);
}

// Sends an answer under a CSeq given by the caller, which a deferred answer needs. Gives 0 when no
// head could be formatted, the session has no port or the sending failed.
int Reply(RtspSession *pSession, const char *pszStatus, uint32_t uCSeq, const char *pszAfter = nullptr)
{
    char sz[512];
    size_t n = RtspFormatReply(sz, sizeof sz, pszStatus, 0, uCSeq, nullptr, 0, nullptr, pszAfter);
    RtspPort *pPort = CmdPort(pSession);
    return n && pPort ? SendReply(pSession, pPort, sz, n) : 0;
}

// The answer has left: the connection may send more within 5 s.
void IdleRule(RtspSession *pSession)
{
    // Cleared before the check is scheduled, so that bytes received before the answer do not count
    // as new traffic.
    pSession->nRecvBytes = 0;
    ScheduleIdleCheck(pSession, kIdleAfterMs);
}

// SECURITY: only the super user, and only when it has a name and a password.
bool SuperToken(const char *pszCfg, char *pszToken)
{
    std::string strText;
    UserAccount a;
    // The chain stops at the first step that fails, and pszToken may be used only when the result
    // is true. Both wipes below run on failure too, since the text or the account may be filled in
    // part by then.
    const bool bOk = UserAcctLoad(pszCfg, &strText) && UserAcctRead(strText, USERACCT_SUPER, &a) &&
                     GenSimpleAuthStr(a.szName, a.szPwd, pszToken) > 0;
    UserAcctWipe(&a);
    UserAcctWipeText(&strText);
    return bOk;
}

int OnRefuseLater(Task *pTask, int, unsigned int, unsigned int)
{
    // The task owns the Pending: it is freed below whether or not the session still exists. The
    // session is looked up afresh because it may have ended during the delay.
    Pending *p = reinterpret_cast<Pending *>(pTask->uData);
    RtspSession *pSession = SessionOf(*p);
    if (pSession) {
        Reply(pSession, RTSP_401, p->uCSeq);
        DestroySession(pSession);
    }
    delete p;
    return -1;
}

// A wrong token: counted against the address and answered a second later.
int RefuseToken(RtspSession *pSession, const char *pszWhat)
{
    SessionLoginFailed(pSession, pszWhat);
    RtspPort *pPort = CmdPort(pSession);
    if (!pPort)
        return 0;
    // The answer goes out later, so what identifies the connection and the CSeq are copied instead
    // of keeping a session pointer. Returning 1 tells the caller that the session must stay open
    // until OnRefuseLater answers and destroys it.
    Pending *p = new Pending{pPort->nSocket, pPort->uSerial, pSession->uReplySeq, 0, std::string(), std::string()};
    TaskSchedule(&g_Server.scheduler, OnRefuseLater, CFGXFER_FAIL_DELAY_MS, reinterpret_cast<uintptr_t>(p), 0);
    return 1;
}

// Gives 1 for the right token, 0 to end the session and -1 to keep it because the refusal is sent
// later. HandleGetWifiRouters and CheckSuper rely on these three values.
int CheckToken(RtspSession *pSession, const char *pszWhat, const char *pszAuth)
{
    char szToken[64] = "";
    // Without a usable super account there is nothing to compare with, so the request is refused
    // at once. This is not counted as a failed login, unlike a wrong token.
    if (!SuperToken(g_Server.szCfgPath, szToken)) {
        LogPrintf("%s: no super account, refused.\r\n", pszWhat);
        SessionReply(pSession, CmdPort(pSession), RTSP_401, 0, nullptr, nullptr);
        return 0;
    }
    if (!TokenEqual(szToken, pszAuth)) {
        LogPrintf("%s: wrong UserAuth token.\r\n", pszWhat);
        return RefuseToken(pSession, pszWhat) ? -1 : 0;
    }
    return 1;
}

// ---------------------------------------------------------------- Digest login

// The super user's requests also take a Digest login (qop=auth) to a nonce of
// their own connection, whose answer carries the server's proof (rspauth): a
// tool then never sends its UserAuth token, which opens the configuration to
// whoever holds it, to a host that has not shown it is the device.
struct AuthDeleter {
    void operator()(Auth *p) const { AuthRelease(p); }
};
std::unique_ptr<Auth, AuthDeleter> g_pCfgAuth;

// The nonce a connection was challenged with; used once.
struct CfgNonce {
    int nSocket;
    uint64_t uSerial;
    unsigned int uTick;
    char szNonce[AUTH_NONCE_LEN + 1];
};
// Holds at most one entry per connection, since Challenge drops the old one before it adds
// another. New entries go to the end, so the first is the oldest.
std::vector<CfgNonce> g_nonces;
// Bounds the memory that unanswered challenges can take. A connection whose entry was pushed out
// fails its login and has to ask for a new challenge.
const size_t kNoncesMax = 64;
const unsigned int kNonceMs = 30000;

// Whatever SERVER AuthType says: the configuration is the super user's, by Digest.
const Auth *CfgAuth()
{
    // Created on first use and then kept. If the creation fails the pointer stays null and the
    // next request tries again, so callers must test for null.
    if (!g_pCfgAuth)
        g_pCfgAuth.reset(AuthCreate(AUTH_KIND_DIGEST, "RIVO", g_Server.szCfgPath, 0, nullptr));
    return g_pCfgAuth.get();
}

void DropNonce(const RtspPort *pPort)
{
    for (size_t i = 0; i < g_nonces.size(); i++) {
        if (g_nonces[i].nSocket == pPort->nSocket && g_nonces[i].uSerial == pPort->uSerial) {
            g_nonces.erase(g_nonces.begin() + (long)i);
            return;
        }
    }
}

// The nonce of this connection's last challenge (taken: used once), or false.
bool TakeNonce(const RtspPort *pPort, char *pszNonce)
{
    unsigned int uNow = getTickCount();
    for (size_t i = 0; i < g_nonces.size(); i++) {
        const CfgNonce &n = g_nonces[i];
        if (n.nSocket != pPort->nSocket || n.uSerial != pPort->uSerial)
            continue;
        // The signed difference stays right when the tick counter wraps: a nonce stamped
        // 0xFFFFFFF0 and checked at 0x10 is 32 ms old, not billions.
        bool bFresh = (int)(uNow - n.uTick) < (int)kNonceMs;
        // Copied before the erase, because n refers into the vector and is no longer valid
        // afterwards. The entry goes even when it is too old, so a second try needs a new
        // challenge.
        memcpy(pszNonce, n.szNonce, sizeof n.szNonce);
        g_nonces.erase(g_nonces.begin() + (long)i);
        return bFresh;
    }
    return false;
}

// 401 with the challenge; the connection stays for the answer.
int Challenge(RtspSession *pSession, RtspPort *pPort, const char *pszWhat)
{
    const Auth *pAuth = CfgAuth();
    // Done before anything can fail, so an earlier nonce of this connection does not outlive a new
    // challenge.
    DropNonce(pPort);
    CfgNonce n;
    n.nSocket = pPort->nSocket;
    n.uSerial = pPort->uSerial;
    n.uTick = getTickCount();
    char szLine[AUTH_CHALLENGE_SIZE];
    // Without a nonce or a challenge line the client could not log in on this connection, so it
    // gets a bare 401 and the session ends.
    if (!pAuth || !AuthMakeNonce(n.szNonce) || !DigestMutualChallenge(pAuth, n.szNonce, szLine, sizeof szLine)) {
        LogPrintf("%s: no challenge could be made.\r\n", pszWhat);
        SessionReply(pSession, pPort, RTSP_401, 0, nullptr, nullptr);
        return 0;
    }
    // Stale entries of gone connections go first.
    unsigned int uNow = getTickCount();
    // Runs from the back so that an erase does not shift entries still to be looked at. With i
    // unsigned, testing before the decrement is what stops the loop at 0.
    for (size_t i = g_nonces.size(); i-- > 0;)
        if ((int)(uNow - g_nonces[i].uTick) >= (int)kNonceMs)
            g_nonces.erase(g_nonces.begin() + (long)i);
    if (g_nonces.size() >= kNoncesMax)
        g_nonces.erase(g_nonces.begin());
    g_nonces.push_back(n);
    if (!SessionReply(pSession, pPort, RTSP_401, 0, szLine, nullptr))
        return 0;
    IdleRule(pSession);
    return 1;
}

// SECURITY: the request must name the address it came to. A host that relays
// the tool's requests to the device would otherwise get the device's proof (and
// the configuration) for a login the tool made to the relay.
bool NamesThisAddress(const RtspPort *pPort, const char *pszUri)
{
    const char *p = pszUri && strncasecmp(pszUri, "rtsp://", 7) == 0 ? pszUri + 7 : nullptr;
    if (!p)
        return false;
    // The host part ends at the port or the path. It is compared as text with the dotted local
    // address, so a request that uses a host name is refused even when the name resolves to this
    // device.
    size_t n = strcspn(p, ":/");
    char szLocal[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &pPort->local.sin_addr, szLocal, sizeof szLocal))
        return false;
    // The length has to match too; otherwise an address ending in .1 would be accepted for a local
    // one ending in .10.
    return n == strlen(szLocal) && strncmp(p, szLocal, n) == 0;
}

// The Digest login of a request: 1 the super user (the proof line in
// *pstrInfo), 0 end the session (answered), -1 keep it (answered later).
int CheckDigest(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, const char *pszWhat,
                const char *pszAuthorization, std::string *pstrInfo)
{
    const char *pszUri = StrText(&pMsg->strUri);
    char szNonce[AUTH_NONCE_LEN + 1] = "";
    // Taken before the other checks, so the nonce is spent even when the request is refused for
    // its address.
    const bool bNonce = TakeNonce(pPort, szNonce);
    if (!NamesThisAddress(pPort, pszUri)) {
        LogPrintf("%s: the request from %s names another host than the address it came to; refused.\r\n",
                  pszWhat, pPort->szRemote);
        SessionReply(pSession, pPort, RTSP_403, 0, nullptr, nullptr);
        return 0;
    }
    const Auth *pAuth = CfgAuth();
    AuthRequest req = {};
    req.pszMethod = StrText(&pMsg->strMethod);
    req.pszUri = pszUri;
    req.pszAuthorization = pszAuthorization;
    char szUser[AUTH_USER_MAX + 1] = "", szInfo[AUTH_INFO_SIZE] = "";
    // A missing or expired nonce and a missing Auth object both end as -1 and take the same path
    // as a wrong password.
    const int nLevel = pAuth && bNonce ? DigestValidateMutual(pAuth, &req, szNonce, szUser, szInfo, sizeof szInfo) : -1;
    if (nLevel < 0) {
        LogPrintf("%s: Digest login refused (%s).\r\n", pszWhat, bNonce ? AuthLastRefusal() : "no nonce of this connection");
        // Counted and delayed like a wrong token, so Digest gives no faster way to try passwords.
        return RefuseToken(pSession, pszWhat) ? -1 : 0;
    }
    if (nLevel != USER_LEVEL_SUPER) {
        LogPrintf("%s: the account is not the super user; refused.\r\n", pszWhat);
        // The login itself was right: the proof goes with the refusal, so the
        // tool can say that the account's level (not the address) is the cause.
        SessionReply(pSession, pPort, RTSP_403, 0, szInfo, nullptr);
        return 0;
    }
    *pstrInfo = szInfo;
    return 1;
}

// The super user's login of a configuration request: the UserAuth token, or a
// Digest login; a request with neither is challenged. 1 go on (*pstrInfo: the
// proof line of a Digest login, else ""), 0 end the session, -1 keep it.
int CheckSuper(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg, const char *pszWhat, std::string *pstrInfo)
{
    // Cleared first, so that only a successful Digest login leaves a proof line for the caller to
    // send.
    pstrInfo->clear();
    // The token decides when it is present: with both headers in the request, Authorization is not
    // looked at.
    const char *pszToken = GetHeaderValue(pMsg, "UserAuth");
    if (pszToken)
        return CheckToken(pSession, pszWhat, pszToken);
    const char *pszAuthorization = GetHeaderValue(pMsg, "Authorization");
    // Another scheme, such as Basic, is treated like no login at all and gets the Digest
    // challenge.
    if (pszAuthorization && strncasecmp(pszAuthorization, "Digest", 6) == 0)
        return CheckDigest(pSession, pPort, pMsg, pszWhat, pszAuthorization, pstrInfo);
    return Challenge(pSession, pPort, pszWhat) ? -1 : 0;
}

// ---------------------------------------------------------------- GETCFGDIRECT

int HandleGetCfgDirect(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    std::string strInfo;
    const int r = CheckSuper(pSession, pPort, pMsg, "GETCFGDIRECT", &strInfo);
    // CheckSuper has answered or scheduled the answer by now. Its -1 becomes the handler's 1 (keep
    // the session), and 0 stays 0 (end it).
    if (r <= 0)
        return r < 0 ? 1 : 0;
    int nLen = 0;
    char *pszText = GetCfgFileContent(g_Server.szCfgPath, &nLen);
    if (!pszText) {
        SessionReply(pSession, pPort, RTSP_501, 0, nullptr, nullptr);
        return 0;
    }
    // nLen counts the 6 bytes of "inmem:" that GetCfgFileContent puts in front. A file of 1000
    // bytes gives nLen 1006 and a Content-length of 1000. An empty file gives no text at all, so
    // the subtraction cannot go below 1.
    const size_t nFile = (size_t)nLen - 6;
    char szHead[160 + AUTH_INFO_SIZE];
    snprintf(szHead, sizeof szHead, "Content-Type: text/plain\r\nContent-length: %zu\r\n%s", nFile,
             strInfo.c_str());
    char szReply[256 + AUTH_INFO_SIZE];
    size_t nHead = RtspFormatReply(szReply, sizeof szReply, RTSP_200, 0, pSession->uReplySeq, nullptr, 0, nullptr,
                                   szHead);
    // A file that does not fit the answer buffer is refused rather than cut.
    if (!nHead || nHead + nFile > kAnswerMax) {
        LogPrintf("GETCFGDIRECT: the configuration (%zu bytes) does not fit the answer.\r\n", nFile);
        free(pszText);
        SessionReply(pSession, pPort, RTSP_501, 0, nullptr, nullptr);
        return 0;
    }
    std::string strAnswer(szReply, nHead);
    strAnswer.append(pszText + 6, nFile);
    free(pszText);
    pSession->uReplySeq++;
    if (!SendReply(pSession, pPort, strAnswer.data(), strAnswer.size()))
        return 0;
    IdleRule(pSession);
    return 1;
}

// ---------------------------------------------------------------- SETCFGDIRECT

void FinishSet(bool bOk)
{
    // Must be called with g_pSet set. Clearing the slot here lets the next SETCFGDIRECT in, and p
    // is freed at the end.
    Pending *p = g_pSet;
    g_pSet = nullptr;
    RtspSession *pSession = SessionOf(*p);
    if (bOk) {
        // The answer is sent before the reboot is requested, since afterwards the connection may
        // be gone. The reboot follows even when the client has left, because the change is already
        // merged.
        if (pSession && Reply(pSession, RTSP_200, p->uCSeq, p->strInfo.empty() ? nullptr : p->strInfo.c_str()))
            IdleRule(pSession);
        // pusher takes its messages in order: the merge came first.
        if (SendReboot() != 0)
            LogPrintf("SETCFGDIRECT: reboot not sent.\r\n");
    } else {
        // A pusher that reads the request later (stopped, or restarted over
        // its old queue) finds no file: a change answered as failed is never
        // merged afterwards.
        DevUnlink(p->strPath.c_str());
        if (pSession) {
            Reply(pSession, RTSP_501, p->uCSeq);
            DestroySession(pSession);
        }
    }
    // Pairs with the CgiQueueOpen in HandleSetCfgDirect; the queue stays open for the whole wait.
    CgiQueueClose();
    delete p;
}

// Runs as a repeated task: the return value is the delay until the next run, and -1 ends it.
int OnSetReplyPoll(Task *, int, unsigned int uNow, unsigned int)
{
    if (!g_pSet)
        return -1;
    char szReply[1100];
    while (WaitReplyMsg(0, szReply, sizeof szReply) > 0) {
        if (!strstr(szReply, "CamAction: cfgfile"))
            continue; // a reply to an earlier request
        // Whatever lacks this text counts as failed, so an answer in an unexpected form does not
        // lead to a reboot.
        const bool bOk = strstr(szReply, "Result: OK") != nullptr;
        LogPrintf("SETCFGDIRECT: pusher answered %s.\r\n", bOk ? "OK" : "FAILED");
        FinishSet(bOk);
        return -1;
    }
    // Tested only after the queue was read, so an answer that is already there when the time runs
    // out still counts.
    if ((int)(uNow - g_pSet->uStart) >= CFGXFER_REPLY_MS) {
        LogPrintf("SETCFGDIRECT: no answer from pusher within %d ms.\r\n", CFGXFER_REPLY_MS);
        FinishSet(false);
        return -1;
    }
    return CFGXFER_POLL_MS;
}

int HandleSetCfgDirect(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszAuth = GetHeaderValue(pMsg, "UserAuth");
    const char *pszAuthorization = GetHeaderValue(pMsg, "Authorization");
    // Comes before the body check, so a tool can fetch its challenge with an empty request and
    // send the changes only with the login.
    if (!pszAuth && !pszAuthorization)
        return Challenge(pSession, pPort, "SETCFGDIRECT");
    if (!pMsg->pBody || pMsg->nBodyLen == 0) {
        // This path does not reach CheckDigest, which would have taken the nonce, so it is dropped
        // here.
        DropNonce(pPort);
        SessionReply(pSession, pPort, RTSP_400, 0, nullptr, nullptr);
        return 0;
    }
    std::string strInfo;
    const int r = CheckSuper(pSession, pPort, pMsg, "SETCFGDIRECT", &strInfo);
    if (r <= 0)
        return r < 0 ? 1 : 0;
    // Looked at only after the login, so that a stranger does not learn whether a change is under
    // way.
    if (g_pSet) {
        LogPrintf("SETCFGDIRECT: another change is waiting for pusher.\r\n");
        SessionReply(pSession, pPort, RTSP_501, 0, nullptr, nullptr);
        return 0;
    }
    char szPath[128];
    int fd = MakeTempFileOpen(szPath, sizeof szPath, ".cfg");
    bool bOk = fd >= 0;
    int nErr = bOk ? 0 : errno;
    // One write may take only a part: of 3000 bytes the first may store 1000, and the next then
    // starts at offset 1000 with 2000 left. An interrupted write is repeated without moving on.
    for (uint32_t nDone = 0; bOk && nDone < pMsg->nBodyLen;) {
        ssize_t n = write(fd, pMsg->pBody + nDone, pMsg->nBodyLen - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        bOk = n > 0;
        // A write that stores nothing reports no errno, so it is counted as a full disk; otherwise
        // the loop would not end.
        nErr = bOk ? 0 : (n == 0 ? ENOSPC : errno);
        nDone += bOk ? (uint32_t)n : 0;
    }
    // Some file systems report a full disk only at close. The descriptor is closed in either case,
    // but an error from an earlier write keeps its own code.
    if (fd >= 0 && close(fd) != 0 && bOk) {
        bOk = false;
        nErr = errno;
    }
    // Only a lack of room gets its own status, which tells the client that a retry can work later.
    // Other errors fall through to the 501 below.
    if (!bOk && (nErr == ENOSPC || nErr == EDQUOT)) {
        LogPrintf("SETCFGDIRECT: no room for the changes file in %s.\r\n", szPath[0] ? szPath : "the temporary directory");
        if (fd >= 0)
            DevUnlink(szPath);
        SessionReply(pSession, pPort, kNoRoom, 0, nullptr, nullptr);
        return 0;
    }
    bOk = bOk && CgiQueueOpen() >= 0;
    // Replies left from earlier requests are not this one's.
    char szOld[1100];
    // Must come before SendCfgFile: a late "cfgfile" answer to a request that timed out would
    // otherwise be taken for the result of this one.
    while (bOk && WaitReplyMsg(0, szOld, sizeof szOld) > 0)
        ;
    if (!bOk || SendCfgFile(szPath) != 0) {
        LogPrintf("SETCFGDIRECT: the change could not be handed to pusher.\r\n");
        if (fd >= 0)
            DevUnlink(szPath);
        CgiQueueClose();
        SessionReply(pSession, pPort, RTSP_501, 0, nullptr, nullptr);
        return 0;
    }
    LogPrintf("SETCFGDIRECT: %u bytes handed to pusher as %s.\r\n", pMsg->nBodyLen, szPath);
    // Remembers the CSeq before it is advanced below, so the later answer carries the number of
    // this request.
    g_pSet = new Pending{pPort->nSocket, pPort->uSerial, pSession->uReplySeq, getTickCount(), szPath, strInfo};
    pSession->uReplySeq++;
    TaskSchedule(&g_Server.scheduler, OnSetReplyPoll, CFGXFER_POLL_MS, 0, 0);
    return 1;
}

// ---------------------------------------------------------------- GETWIFIROUTERS

int OnScanDone(Task *, int, unsigned int, unsigned int)
{
    std::vector<Pending> waiters;
    std::string strList;
    {
        // The lock covers only the swap and the copy. Sending happens outside it, so a slow
        // connection holds up neither the worker nor a new request.
        std::lock_guard<std::mutex> lk(g_mtxScan);
        waiters.swap(g_scanWaiters);
        strList = g_strScan;
    }
    // An empty list means that the scan failed or found no cell; the client gets the same text as
    // for a missing device name.
    const std::string strAnswer = strList.empty() ? std::string("NULL\r\n\r\n") : strList;
    for (const Pending &p : waiters) {
        RtspSession *pSession = SessionOf(p);
        RtspPort *pPort = pSession ? CmdPort(pSession) : nullptr;
        if (pPort && SendReply(pSession, pPort, strAnswer.data(), strAnswer.size()))
            IdleRule(pSession);
    }
    return -1;
}

// Runs on its own thread because iwlist can take up to CFGXFER_SCAN_MS. It touches no session and
// passes the result to the scheduler thread. strDev is a copy, as the handler's buffer is gone by
// then.
void ScanWorker(std::string strDev)
{
    std::vector<char> buf(CFGXFER_SCAN_MAX + 1);
    size_t nLen = 0;
    int nExit = -1;
    const char *argv[] = {"iwlist", strDev.c_str(), "scan", nullptr};
    std::string strList;
    if (!SpawnCapture(argv, CFGXFER_SCAN_MS, buf.data(), buf.size(), &nLen, &nExit) || nExit != 0)
        LogPrintf("cmd=iwlist %s scan failed!\n", strDev.c_str());
    else
        strList = ParseWifiScan(buf.data(), nLen);
    {
        // Result, tick and g_bScanning change under one lock, so a handler sees either a scan
        // still running or its finished result.
        std::lock_guard<std::mutex> lk(g_mtxScan);
        g_strScan = strList;
        g_bScanValid = true;
        g_uScanTick = getTickCount();
        g_bScanning = false;
    }
    // Scheduled after the result is stored and the lock released, so OnScanDone finds the new list
    // and does not wait for the lock.
    TaskSchedule(&g_Server.scheduler, OnScanDone, 0, 0, 0);
}

int HandleGetWifiRouters(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    // SECURITY: the scan is a configuration read: the super user's, as
    // GETCFGDIRECT.
    const char *pszAuth = GetHeaderValue(pMsg, "UserAuth");
    if (!pszAuth) {
        SessionReply(pSession, pPort, RTSP_401, 0, nullptr, nullptr);
        return 0;
    }
    const int r = CheckToken(pSession, "GETWIFIROUTERS", pszAuth);
    if (r <= 0)
        return r < 0 ? 1 : 0;
    char szDev[63] = "";
    IniReadString(&g_IniRivo, "WIFI", "DevName", szDev, sizeof szDev, "", g_Server.szCfgPath);
    // SECURITY: the name is one argument of iwlist; an option is none.
    if (!szDev[0] || szDev[0] == '-') {
        LogPrintf("GetWifiRouters() DevName is empty!\n");
        static const char s_szNull[] = "NULL\r\n\r\n";
        if (SendReply(pSession, pPort, s_szNull, sizeof s_szNull - 1))
            IdleRule(pSession);
        return 1;
    }
    // Held to the end of the handler: joining the waiters and deciding about a scan must be one
    // step. If the worker could finish in between, a request might be left with no scan to answer
    // it.
    std::lock_guard<std::mutex> lk(g_mtxScan);
    g_scanWaiters.push_back(Pending{pPort->nSocket, pPort->uSerial, pSession->uReplySeq, 0, std::string(), std::string()});
    // A recent result is reused, but still through OnScanDone, so that cached and fresh answers
    // take the same path.
    if (g_bScanValid && (int)(getTickCount() - g_uScanTick) < CFGXFER_SCAN_KEEP_MS) {
        TaskSchedule(&g_Server.scheduler, OnScanDone, 0, 0, 0);
        return 1;
    }
    // When a scan is already running nothing is started; its result answers this request too.
    if (!g_bScanning) {
        g_bScanning = true;
        std::thread(ScanWorker, std::string(szDev)).detach();
    }
    return 1;
}

// ---------------------------------------------------------------- GETPLAYLIST

const char kPlayList401[] = "RTSP/1.0 401 Unauthorized\r\n" RTSP_SERVER_LINE "CSeq: 1\r\n\r\n";

// The account of pszUser: its password and level, and (ControlUsers) its
// device list, or bAll for the super user. 1 found.
bool PlayListAccount(const char *pszUser, const Program *pFirst, std::string *pPwd, int *pnLevel, bool *pbAll,
                     std::string *pList)
{
    const char *pszCfg = g_Server.szCfgPath;
    *pbAll = true;
    // Without ControlUsers there are no device lists, so *pbAll stays true. The accounts then come
    // from the Auth object and from the users of the first live program.
    if (!g_Server.bControlUsers) {
        char szPwd[64] = "";
        if (!g_Server.pAuth || !GetUserAccount(static_cast<const Auth *>(g_Server.pAuth), nullptr,
                                               pFirst ? pFirst->pszUsers : nullptr, pszUser, szPwd, sizeof szPwd,
                                               pnLevel))
            return false;
        *pPwd = szPwd;
        return true;
    }
    std::string strText;
    UserAccount a;
    bool bFound = UserAcctLoad(pszCfg, &strText) && UserAcctFind(strText, pszUser, USERACCT_SUPER, &a);
    if (bFound) {
        *pPwd = a.szPwd;
        *pnLevel = a.nLevel;
        *pbAll = a.nSlot == USERACCT_SUPER;
        char szKey[32];
        snprintf(szKey, sizeof szKey, "UserDevList%d", a.nSlot);
        // A user without the key gets an empty list, which means no programs rather than all of
        // them. For slot 2 the key is UserDevList2.
        if (!*pbAll && !IniTextGet(strText, "USERCTRL", szKey, pList))
            pList->clear();
    }
    UserAcctWipe(&a);
    UserAcctWipeText(&strText);
    return bFound;
}

// Frame size from "a=framesize:<pt> <w>-<h>", else "a=cliprect:a,b,h,w".
void SdpFrameSize(const char *pszSdp, int *pnW, int *pnH)
{
    *pnW = *pnH = 0;
    // The size stays 0x0 here, which the play list prints as it is and its screen filter lets
    // through.
    if (!pszSdp)
        return;
    const char *p = strstr(pszSdp, "a=framesize:");
    if (p) {
        int nPt, w, h;
        // "96 1280-720" gives payload type 96, width 1280 and height 720.
        if (sscanf(p + 12, "%d %d-%d", &nPt, &w, &h) == 3) {
            *pnW = w;
            *pnH = h;
        } else if (sscanf(p + 12, "%d %d", &nPt, &w) == 2) {
            LogPrintf("bad SDP: invalid frame size line(no height)\n");
        } else {
            LogPrintf("bad SDP: invalid frame size line\n");
        }
        // A bad framesize line leaves 0x0; cliprect is tried only when there is no framesize line.
        return;
    }
    p = strstr(pszSdp, "a=cliprect:");
    int a, b, h, w;
    // Height comes before width here: "0,0,720,1280" is a picture of 1280x720.
    if (p && sscanf(p + 11, "%d,%d,%d,%d", &a, &b, &h, &w) == 4) {
        *pnW = w;
        *pnH = h;
    }
}

int HandleGetPlayList(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    const char *pszUser = GetHeaderValue(pMsg, "UserName");
    const char *pszAuth = GetHeaderValue(pMsg, "UserAuth");
    const char *pszScreen = GetHeaderValue(pMsg, "Screen-Size");
    Program *pFirst = nullptr;
    // Finds the first live program, whose user list PlayListAccount may need; it stays null when
    // nothing is live.
    for (uintptr_t u = ListFirst(&g_Server.programs, 0); u && !pFirst; u = ListNext(&g_Server.programs, u, 0))
        if (reinterpret_cast<Program *>(u)->bLive)
            pFirst = reinterpret_cast<Program *>(u);
    std::string strPwd, strList;
    int nLevel = 3;
    bool bAll = true;
    char szToken[32] = "";
    // The order matters: the account must be found before a token can be made from its password.
    // An unknown user and a wrong token get the same 401, so the answer does not show which names
    // exist.
    if (!pszUser || !pszAuth || !*pszUser || !PlayListAccount(pszUser, pFirst, &strPwd, &nLevel, &bAll, &strList) ||
        GenSimpleAuthStr(pszUser, strPwd.c_str(), szToken) <= 0 || !TokenEqual(szToken, pszAuth)) {
        // A request without a token is not counted as a failed login.
        if (pszAuth)
            SessionLoginFailed(pSession, "GETPLAYLIST");
        if (SendReply(pSession, pPort, kPlayList401, sizeof kPlayList401 - 1))
            IdleRule(pSession);
        return 1;
    }
    pSession->nUserLevel = nLevel;
    snprintf(pSession->szUser, sizeof pSession->szUser, "%s", pszUser);
    int nScreenW = 0, nScreenH = 0;
    // With "1280x" only the width is read, so both values are set back to 0; a half-read size
    // would not describe a screen. Zero turns the filter off.
    if (pszScreen && sscanf(pszScreen, "%dx%d", &nScreenW, &nScreenH) != 2)
        nScreenW = nScreenH = 0;
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char szLine[256];
    snprintf(szLine, sizeof szLine, "PlayList:%4d%02d%02d-%02d%02d\r\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min);
    std::string strText = szLine;
    // A user with an empty device list still gets a valid answer: the heading line and the closing
    // blank line.
    if (bAll || !strList.empty()) {
        for (uintptr_t u = ListFirst(&g_Server.programs, 0); u; u = ListNext(&g_Server.programs, u, 0)) {
            const Program *p = reinterpret_cast<const Program *>(u);
            // Bounds the answer: a line adds at most 255 bytes, so the text ends at no more than
            // 3903 + 255 + 2 = 4160 bytes.
            if (!p->bLive || !p->pszName || strText.size() > 3903)
                continue;
            // Device lists are matched without the leading slash, while the line sent to the
            // client keeps the name as it is.
            const char *pszName = p->pszName[0] == '/' ? p->pszName + 1 : p->pszName;
            if (!bAll && !ProgramListHas(strList.c_str(), pszName))
                continue;
            int w, h;
            SdpFrameSize(p->pszSdp, &w, &h);
            // Compares areas, not sides: a 1280x720 program fits a 720x1280 screen, as both have
            // 921600 pixels. The products are taken as long long because an int could overflow
            // with sizes sent by a client.
            if (nScreenW > 0 && nScreenH > 0 && (long long)w * h > (long long)nScreenW * nScreenH)
                continue;
            char szNick[64] = "";
            GetGroupAndNickName(p, nullptr, szNick);
            snprintf(szLine, sizeof szLine, "%dx%d|%s|%s\r\n", w, h, szNick, p->pszName);
            strText += szLine;
        }
    }
    strText += "\r\n";
    if (SendReply(pSession, pPort, strText.data(), strText.size()))
        IdleRule(pSession);
    return 1;
}

// Stops at CR, LF or pEnd, so the text needs no closing NUL.
std::string Line(const char *p, const char *pEnd)
{
    const char *e = p;
    while (e < pEnd && *e != '\n' && *e != '\r')
        e++;
    return std::string(p, e);
}

} // namespace

// The caller frees the result with free(). *pnLen counts the "inmem:" prefix but not the closing
// NUL. Null comes back for a file that is missing, empty, unreadable or larger than 1 MiB.
char *GetCfgFileContent(const char *pszPath, int *pnLen)
{
    if (pnLen)
        *pnLen = 0;
    FILE *f = pszPath ? DevFopen(pszPath, "rb") : nullptr;
    if (!f) {
        LogPrintf("fopen(%s) failed!\n", pszPath ? pszPath : "");
        return nullptr;
    }
    std::string strText;
    char buf[4096];
    size_t n;
    // Stops once the text has passed 1 MiB, so at most one more block of 4096 bytes is held before
    // the test below refuses the file.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && strText.size() <= 1024 * 1024)
        strText.append(buf, n);
    const bool bErr = ferror(f) != 0;
    fclose(f);
    if (bErr || strText.empty() || strText.size() > 1024 * 1024)
        return nullptr;
    // Six bytes for the prefix and one for the NUL: a file of 100 bytes takes 107, and *pnLen
    // becomes 106.
    char *p = (char *)malloc(strText.size() + 7);
    if (!p) {
        LogPrintf("malloc(%d) failed in GetCfgFileContent(%s)!\n", (int)strText.size() + 7, pszPath);
        return nullptr;
    }
    memcpy(p, "inmem:", 6);
    memcpy(p + 6, strText.data(), strText.size());
    p[6 + strText.size()] = 0;
    if (pnLen)
        *pnLen = (int)strText.size() + 6;
    return p;
}

// Collects the differences over the whole of pszA instead of stopping at the first, so the time
// taken does not show how many leading characters were right. A null on either side is unequal.
int TokenEqual(const char *pszA, const char *pszB)
{
    if (!pszA || !pszB)
        return 0;
    const size_t nA = strlen(pszA), nB = strlen(pszB);
    // Unequal lengths count from the start: the loop covers only pszA, so "abc" against "abcd"
    // would otherwise pass as equal.
    unsigned char d = nA == nB ? 0 : 1;
    for (size_t i = 0; i < nA; i++)
        d |= (unsigned char)(pszA[i] ^ (i < nB ? pszB[i] : 0));
    return d == 0;
}

// A line with "Address: " opens a new cell, and the lines after it fill in that cell until the
// next one. The result has one line per cell and ends with a blank line.
std::string ParseWifiScan(const char *pText, size_t nLen)
{
    struct Cell {
        std::string strAddr, strEssid, strQuality;
        bool bWpa = false, bWpa2 = false, bKey = false, bKeyOn = false;
    };
    std::vector<Cell> cells;
    const char *p = pText, *pEnd = pText + nLen;
    while (p && p < pEnd) {
        std::string s = Line(p, pEnd);
        // Limits only the copy that is searched; the step to the next line works on the full text.
        if (s.size() > 127)
            s.resize(127);
        // Lines are separated at LF although Line also stops at CR, so a CR LF pair does not give
        // an extra empty line.
        const char *q = (const char *)memchr(p, '\n', (size_t)(pEnd - p));
        p = q ? q + 1 : pEnd;
        size_t at;
        if ((at = s.find("Address: ")) != std::string::npos) {
            cells.emplace_back();
            cells.back().strAddr = s.substr(at + 9);
            continue;
        }
        // Heading lines before the first cell belong to no network and are skipped.
        if (cells.empty())
            continue;
        Cell &c = cells.back();
        if ((at = s.find("ESSID:")) != std::string::npos) {
            c.strEssid = s.substr(at + 6);
        } else if ((at = s.find("Quality=")) != std::string::npos) {
            const std::string strQ = s.substr(at + 8, 8);
            // Both forms end in one blank, which separates the quality from the security word:
            // "100/100 " is kept whole, and "57/100  " is cut to "57/100 ". Text of another shape
            // leaves the quality empty.
            if (strQ.size() == 8 && strQ[6] == '0')
                c.strQuality = strQ;
            else if (strQ.size() == 8 && strQ[6] == ' ')
                c.strQuality = strQ.substr(0, strQ.find(' ') + 1);
        } else if (s.find("IE: WPA Version 1") != std::string::npos) {
            c.bWpa = true;
        } else if ((at = s.find("IE: IEEE 802.11i")) != std::string::npos) {
            c.bWpa2 = true;
        } else if ((at = s.find("key:")) != std::string::npos) {
            c.bKey = true;
            c.bKeyOn = s.compare(at + 4, 2, "on") == 0;
        }
    }
    std::string strOut;
    for (const Cell &c : cells) {
        std::string strName = c.strEssid;
        if (!strName.empty() && strName.back() == '"')
            strName.pop_back();
        strOut += strName + " [" + c.strAddr + "] " + c.strQuality;
        // The strongest kind found wins. A cell with its key on but no WPA line is reported as
        // WEP, and one without either as OPEN.
        strOut += c.bWpa2 ? "WPA/WPA2" : c.bWpa ? "WPA" : c.bKeyOn ? "WEP" : "OPEN";
        strOut += "\n";
    }
    // Without cells the text stays empty, with no blank line added, because OnScanDone recognises
    // "nothing found" by that.
    return strOut.empty() ? strOut : strOut + "\r\n\r\n";
}

void CfgTransferInstall(void)
{
    RtspSetMethodHandler("GETCFGDIRECT", HandleGetCfgDirect);
    RtspSetMethodHandler("SETCFGDIRECT", HandleSetCfgDirect);
    RtspSetMethodHandler("GETWIFIROUTERS", HandleGetWifiRouters);
    RtspSetMethodHandler("GETPLAYLIST", HandleGetPlayList);
}
