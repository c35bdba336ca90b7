// The camera-control command set (see camcontrol.h).
#include "control/camcontrol.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "alarms/alarm.h"
#include "base/pathconfine.h"
#include "camera/camaction.h"
#include "camera/devclock.h"
#include "camera/ptzcmd.h"
#include "config/cfgschema.h"
#include "control/swupdate.h"
#include "hw/rtc.h"
#include "ini/inifile.h"
#include "link/camreq.h"
#include "link/msgqueue.h"
#include "link/pushlink.h"
#include "link/respond.h"
#include "media/encoders.h"
#include "media/record.h"
#include "media/talkback.h"
#include "merge/cfgchange.h"
#include "net/cgimsg.h"
#include "sys/process.h"

namespace {

const int kChangesPathMax = 127;   // a changes path must fit the merge's name field
const char kDefaultFtpRoot[] = "/ftproot/";
const char kDefaultSnapPath[] = "/snapshot";

// Stays at this default until CamControlInit replaces it. The handlers below read their settings
// from this path.
char g_szCfgPath[256] = "/opt/app/cfg/radazed.cfg";

// Guards g_nSlowThreads. g_cvSlow is signalled under it whenever the count drops, which is what
// CamControlWaitIdle waits for.
std::mutex g_mtxSlow;
std::condition_variable g_cvSlow;
int g_nSlowThreads;

unsigned int Tid() { return (unsigned int)gettid(); }

// RESPOND by result: 600 with the first text, 601 with the second.
int Answer(ProgRecord *pProg, uint32_t ClientSsId, int bOk, const char *pszOk, const char *pszFailed)
{
    // The result comes back as 1 or 0 so that a handler can answer and return in one statement.
    // Callers that can only fail or only succeed pass an empty string for the other text.
    SendRespond(pProg, ClientSsId, bOk ? RESPOND_OK : RESPOND_FAILED, bOk ? pszOk : pszFailed);
    return bOk ? 1 : 0;
}

// Copies the bytes, so the item stays valid after the caller's buffer is gone. The data need not
// end in NUL: one is added here, and nLength does not count it. A finished item is released with
// FreeReqItem.
REQ_ITEM *NewItem(uint32_t nCmdId, ProgRecord *pProg, const char *pData, size_t nLen, uint32_t ClientSsId)
{
    REQ_ITEM *pItem = (REQ_ITEM *)calloc(1, sizeof *pItem);
    char *pszText = (char *)malloc(nLen + 1);
    // Either allocation may have failed alone. free() accepts null, so both can be released
    // without asking which.
    if (!pItem || !pszText) {
        free(pItem);
        free(pszText);
        return nullptr;
    }
    memcpy(pszText, pData, nLen);
    pszText[nLen] = 0;
    pItem->nCmdId = nCmdId;
    pItem->pProg = pProg;
    pItem->pszText = pszText;
    pItem->nLength = (uint32_t)nLen;
    pItem->ClientSsId = ClientSsId;
    return pItem;
}

// "%d,%d,%d" and nothing else.
bool ParseThreeInts(const char *psz, int *pnA, int *pnB, int *pnC)
{
    int n = 0;
    // %n stores how many characters were read and is not part of the count of 3. For "1,2,3" n is
    // 5 and psz[5] is the end; for "1,2,3x" psz[5] is 'x' and the text is refused.
    return psz && sscanf(psz, "%d,%d,%d%n", pnA, pnB, pnC, &n) == 3 && psz[n] == 0;
}

// A decimal number of seconds (0 .. INT_MAX) and nothing else.
bool ParseSeconds(const char *psz, int *pnOut)
{
    long long n = 0;
    if (!psz || !*psz)
        return false;
    for (const char *p = psz; *p; p++) {
        // The limit is tested after each digit, so the long long cannot overflow however long the
        // text is. 2147483647 passes and 2147483648 is refused. Signs and blanks fail as well, and
        // *pnOut is then left alone.
        if (*p < '0' || *p > '9' || (n = n * 10 + (*p - '0')) > INT_MAX)
            return false;
    }
    *pnOut = (int)n;
    return true;
}

std::vector<std::string> TempDirs()
{
    // Changes files live in the temporary directory; either name counts.
    return {"/mnt/ramdisk0", "/tmp"};
}

// Runs detached and owns pItem. The answer is sent and the item freed before the count drops, so a
// waiter that sees 0 knows that both are done.
void *TimeConsumingCmdHandler(void *pArg)
{
    REQ_ITEM *pItem = (REQ_ITEM *)pArg;
    trace_print("TimeConsumingCmdHandler(tid=%u) process cmd=%d...\n", Tid(), (int)pItem->nCmdId);
    if (pItem->nCmdId == REQ_CMD_SERIAL) {
        // Only a negative result is a failure; 0 still answers OK.
        const int r = send_SerialData(pItem->pszText);
        Answer(pItem->pProg, pItem->ClientSsId, r >= 0, "Send data to serial OK", "Send data to serial Failed");
    }
    FreeReqItem(pItem);
    trace_print("TimeConsumingCmdHandler(tid=%u) Exit()\n", Tid());
    std::lock_guard<std::mutex> lk(g_mtxSlow);
    g_nSlowThreads--;
    // Under the lock: once the waiter sees 0, this thread touches nothing more.
    g_cvSlow.notify_all();
    return nullptr;
}

// The program a snapshot is taken of: the given one when it plays, else the
// first playing program with a snapshot channel.
ProgRecord *SnapProgram(ProgRecord *pProg)
{
    // A program that was given but is not ready yields nullptr. The search below is not tried, so
    // the caller never gets a picture of a different program.
    if (pProg)
        return PushSessionIsReady(pProg) ? pProg : nullptr;
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        ProgEnc enc;
        if (p && PushSessionIsReady(p) && GetProgEnc(p, &enc) && enc.nSnapChn >= 0)
            return p;
    }
    return nullptr;
}

int DoSnapFile(ProgRecord *pProg, const char *pszParam, uint32_t ClientSsId)
{
    ProgRecord *pTarget = SnapProgram(pProg);
    std::string strPath;
    if (pTarget && pszParam) {
        // The directory belongs to the program the picture is taken of, which may differ from
        // pProg when none was named. An empty setting falls back to the default.
        const char *pszDir = pTarget->szSnapPath[0] ? pTarget->szSnapPath : kDefaultSnapPath;
        if (!PathConfineNewFile(pszParam, {pszDir}, &strPath)) {
            trace_print("doCamControl(snapfile): path %s refused\n", pszParam);
            return Answer(pProg, ClientSsId, 0, "", "Invalid path");
        }
    }
    // Without a parameter a null path is passed on and no confinement is needed. SnapFileCmd looks
    // the program up again, but as pTarget is not null this only repeats the ready test.
    int r = pTarget ? SnapFileCmd(pTarget, pszParam ? strPath.c_str() : nullptr) : 0;
    return Answer(pProg, ClientSsId, r, "Snap file OK", "Snap file failed");
}

int DoConfigPath(ProgRecord *pProg, const char *pszParam, int bAuto, uint32_t ClientSsId)
{
    std::string strPath;
    // The length is measured on the path as received: 127 characters pass, 128 are refused.
    // Short-circuit order matters, since strlen must not see a null parameter.
    if (!pszParam || strlen(pszParam) > (size_t)kChangesPathMax || !PathConfineChangesFile(pszParam, &strPath)) {
        trace_print("doCamControl(%s): changes file %s refused\n", bAuto ? "cfgauto" : "cfgfile",
                    pszParam ? pszParam : "(none)");
        return Answer(pProg, ClientSsId, 0, "", "Camera config failed");
    }
    return doConfig(pProg, strPath.c_str(), 0, bAuto, ClientSsId); // it answers
}

int DoUpdateFile(ProgRecord *pProg, const char *pszParam, uint32_t ClientSsId)
{
    char szFtpRoot[128];
    // Read at each request, so the root set in the configuration at that moment applies. It joins
    // the temporary directories as a place a package may lie in.
    read_profile_string(CFG_SEC_MAIN, CFG_KEY_FTPROOT, szFtpRoot, sizeof szFtpRoot, kDefaultFtpRoot,
                        g_szCfgPath);
    std::vector<std::string> dirs = TempDirs();
    dirs.push_back(szFtpRoot);
    std::string strPath;
    if (!pszParam || !PathConfineFile(pszParam, dirs, &strPath)) {
        trace_print("doCamControl(doupdate): package %s refused\n", pszParam ? pszParam : "(none)");
        return Answer(pProg, ClientSsId, 0, "", "Invalid path");
    }
    // The answer goes out after ApplyUpdateFile has returned, because its result picks the text.
    return Answer(pProg, ClientSsId, ApplyUpdateFile(strPath.c_str()), "Update file OK and reboot",
                  "Update file failed");
}

int DoSyncTime(ProgRecord *pProg, const char *pszParam, uint32_t ClientSsId)
{
    struct tm tmLocal;
    // Every field is checked before anything is set.
    if (!CamParseSyncTime(pszParam, &tmLocal)) {
        trace_print("doCamControl(synctime): bad time %s\n", pszParam ? pszParam : "(none)");
        return Answer(pProg, ClientSsId, 0, "", "Syntime failed");
    }
    // The received fields are local time, so the zone from the configuration is needed to turn
    // them into a time_t.
    const int nTimezone =
        read_profile_int(CFG_SEC_MAIN, CFG_KEY_TIMEZONE, CAMCTL_DEFAULT_TIMEZONE, g_szCfgPath);
    const time_t tNew = CamSyncTimeValue(&tmLocal, nTimezone);
    // A value of -1 means the fields gave no usable time. It is tested first, so the clock is not
    // touched in that case.
    if (tNew == (time_t)-1 || !DevClockSet(tNew))
        return Answer(pProg, ClientSsId, 0, "", "Syntime failed");
    // The system clock is already set at this point, so a failure of the RTC is only traced and
    // the request still answers OK.
    if (SyncRtcFromSystem() != 0)
        trace_print("doCamControl(synctime): the RTC was not set\n");
    return Answer(pProg, ClientSsId, 1, "Syntime OK", "");
}

int DoConfigText(ProgRecord *pProg, const char *pBody, int nBodyLen, uint32_t ClientSsId)
{
    if (!pBody || nBodyLen <= 0)
        return Answer(pProg, ClientSsId, 0, "", "Camera config failed");
    // The body is copied by length into an item of its own, because the merge runs later, when the
    // caller's buffer may be gone.
    REQ_ITEM *pItem = NewItem(REQ_CMD_CONFIG, pProg, pBody, (size_t)nBodyLen, ClientSsId);
    if (!pItem)
        return Answer(pProg, ClientSsId, 0, "", "Camera config failed");
    // After a successful push the item belongs to the queue and must not be touched here. When the
    // push fails it is still ours and has to be freed.
    if (!CmdQueuePush(pItem)) {
        trace_print("pusher: CmdQ is full!\n");
        FreeReqItem(pItem);
        return Answer(pProg, ClientSsId, 0, "", "Camera config failed");
    }
    return 1; // the main loop's merge answers
}

int DoToSerial(ProgRecord *pProg, const char *pszParam, uint32_t ClientSsId)
{
    // A missing parameter gives a null item, which then takes the same failure path as a lack of
    // memory.
    REQ_ITEM *pItem = pszParam ? NewItem(REQ_CMD_SERIAL, pProg, pszParam, strlen(pszParam), ClientSsId)
                               : nullptr;
    // Ownership moves to the thread only when the call returns 1. On 0 no thread has the item, so
    // it is freed and answered here.
    if (!pItem || !HandleCmdWithNewThread(pItem)) {
        FreeReqItem(pItem);
        return Answer(pProg, ClientSsId, 0, "", "Send data to serial Failed");
    }
    return 1; // the thread answers
}

// ---- the message queue

// A request names its program by its URI ("PROG_CHN1", "ch1-s2"), or none.
ProgRecord *NamedProgram(const std::string &strUri)
{
    char aszNames[CFG_MAX_PROG_CHNS][CFG_URL_SIZE];
    // Programs that are missing or have no URL keep a null entry instead of being left out. The
    // index found below therefore fits g_pProgChns directly.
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

// A merge's lines go between the Result line and the empty line that ends
// the reply (CfgReportFit: counted, the important ones first).
int AddMergeReport(char *pszReply, int nReply, int nSize, const std::string &strReport)
{
    // A reply shorter than two characters has no closing "\r\n" to take off, and the subtraction
    // below would wrap around.
    if (strReport.empty() || nReply < 2)
        return nReply;
    std::string s(pszReply, (size_t)nReply - 2); // without the closing "\r\n"
    // The 3 bytes are the closing "\r\n" and the NUL. With nSize 100 and nReply 42, s holds 40
    // characters and the report may take 57: 40 + 57 + 3 is exactly 100.
    if (s.size() + 3 >= (size_t)nSize)
        return nReply;
    s += CfgReportFit(strReport, (size_t)nSize - 3 - s.size());
    s += "\r\n";
    if (s.size() + 1 > (size_t)nSize)
        return nReply; // no room even for the counts: the reply as it was
    // The NUL is copied along, but the returned length leaves it out.
    memcpy(pszReply, s.c_str(), s.size() + 1);
    return (int)s.size();
}

// Parses one request, runs it and sends one reply under nTag. A request without a name or of an
// unknown kind gets no reply. The handlers are called with ClientSsId 0, as the queue's own reply
// carries the result.
void ServeQueueRequest(uint32_t nTag, const char *pText, int nLen, int *pnWaitLeftMs)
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
        // The word "none" stands for no parameter when the action runs, while the reply below
        // still repeats the parameter as it was received.
        const bool bParam = req.bParam && req.strParam != "none";
        doConfigTakeReport(); // what an earlier request left
        // A queue request carries no body, so the null and 0 here make doconfig fail; changes come
        // in through the file actions instead.
        int r = doCamControl(NamedProgram(req.strUri), req.strName.c_str(),
                             bParam ? req.strParam.c_str() : nullptr, nullptr, 0, 0);
        // Only a result of exactly 1 is reported as success.
        nReply = CamFormatControlReply(szReply, sizeof szReply, req.strName.c_str(),
                                       req.bParam ? req.strParam.c_str() : nullptr, r == 1);
        // The report was emptied before the action ran, so what is taken now comes from this
        // request. Taking it also leaves nothing for the next one.
        nReply = AddMergeReport(szReply, nReply, sizeof szReply, doConfigTakeReport());
    } else if (nKind == CAMREQ_GETCAMINFO) {
        if (!req.bName) {
            trace_print("GETCAMINFO cmd(%.*s) error!\r\n", nLen, pText);
            return;
        }
        // Starts empty so that a failed query formats an empty answer. Passing a buffer makes
        // doGetCamInfo write its text there instead of sending it as a RESPOND.
        char szAnswer[CGI_QUEUE_TEXT_MAX + 1] = "";
        int r = doGetCamInfo(NamedProgram(req.strUri), req.strName.c_str(), 0, szAnswer,
                             sizeof szAnswer);
        nReply = CamFormatInfoReply(szReply, sizeof szReply, req.strName.c_str(), r == 1, szAnswer);
    } else {
        return; // not a request of the queue
    }
    MsgQueueSendReply(nTag, szReply, nReply, pnWaitLeftMs);
}

} // namespace

void CamControlInit(const char *pszCfgPath)
{
    // A null path, or one of 256 characters or more, is ignored and the current path stays. The
    // length test is what makes the strcpy fit.
    if (pszCfgPath && strlen(pszCfgPath) < sizeof g_szCfgPath)
        strcpy(g_szCfgPath, pszCfgPath);
}

int CamControlWaitIdle(int nMs)
{
    std::unique_lock<std::mutex> lk(g_mtxSlow);
    // The count is tested before the first wait, so an idle state returns 1 at once. After nMs
    // with threads still running the result is 0.
    return g_cvSlow.wait_for(lk, std::chrono::milliseconds(nMs), [] { return g_nSlowThreads == 0; }) ? 1 : 0;
}

int CamControlSlowThreads(void)
{
    std::lock_guard<std::mutex> lk(g_mtxSlow);
    return g_nSlowThreads;
}

// Starts a detached thread for a slow command. A return of 1 means the thread now owns pItem and
// will free it; on 0 the caller still owns it.
int HandleCmdWithNewThread(REQ_ITEM *pItem)
{
    if (!pItem)
        return 0;
    {
        std::lock_guard<std::mutex> lk(g_mtxSlow);
        // Test and increment happen under one lock, so two callers cannot both take the last
        // place. The place is taken before the thread exists, because the thread may finish and
        // give it back before pthread_create returns.
        if (g_nSlowThreads >= CAMCTL_MAX_SLOW_THREADS)
            return 0;
        g_nSlowThreads++;
    }
    pthread_attr_t attr;
    pthread_t tid;
    int nErr = pthread_attr_init(&attr);
    if (nErr == 0) {
        // Nobody joins these threads, so they must release their own resources. The counter is the
        // only record of them.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        nErr = pthread_create(&tid, &attr, TimeConsumingCmdHandler, pItem);
        pthread_attr_destroy(&attr);
    }
    // No thread will lower the count in this case, so the place is given back here and a waiter is
    // woken.
    if (nErr != 0) {
        trace_print("HandleCmdWithNewThread() failed!");
        std::lock_guard<std::mutex> lk(g_mtxSlow);
        g_nSlowThreads--;
        g_cvSlow.notify_all();
        return 0;
    }
    return 1;
}

int SnapFileCmd(ProgRecord *pProg, const char *pszPath)
{
    ProgRecord *pTarget = SnapProgram(pProg);
    return pTarget ? SnapProgPicture(pTarget, pszPath) : 0;
}

// Runs one named action for both the message queue and the RTSP connection. Each action that gets
// past the null test is answered here or by the function it is handed to. A return of 1 can mean
// merely started or queued, as with toserial and doconfig.
int doCamControl(ProgRecord *pProg, const char *pszAction, const char *pszParam, const char *pBody,
                 int nBodyLen, uint32_t ClientSsId)
{
    if (!pszAction)
        return 0;
    if (pszParam)
        trace_print("***doCamControl(%s, %s)***\r\n", pszAction, pszParam);
    else
        trace_print("***doCamControl(%s)***\r\n", pszAction);
    // One name rule for every road here: the action table's (camaction.h).
    const CamActionDef *pDef = CamActionFind(pszAction);
    // A name the table does not know becomes the empty string, matches no branch and ends in the
    // answer at the bottom. The comparisons use the table's spelling, not the caller's.
    const std::string a = pDef ? pDef->pszName : "";
    const uint32_t id = ClientSsId;

    if (a == "toserial")
        return DoToSerial(pProg, pszParam, id);
    if (a == "setiostate") {
        int nGroup, nBit, nLevel;
        // The levels are read only when all three numbers were parsed, so the unset variables are
        // never used. "1,2,0" sets bit 2 of group 1 to level 0.
        int r = ParseThreeInts(pszParam, &nGroup, &nBit, &nLevel) && SetGpioLevel(nGroup, nBit, nLevel);
        return Answer(pProg, id, r, "Set GPIO State OK", "Set GPIO State Failed");
    }
    if (a == "insertidr") {
        // Unlike a snapshot, this action does not search for a program when none was given.
        if (!pProg) {
            trace_print("Invalid doCamControl(insertidr) parameter!\n");
            return Answer(pProg, id, 0, "", "Insert IDR failed");
        }
        return Answer(pProg, id, RequestProgIdr(pProg), "Insert IDR OK", "Insert IDR failed");
    }
    if (a == "reboot") {
        // The program, the session id and the text are handed over, so there is no Answer here and
        // a second one must not be added.
        RebootOrRestart(RESTART_REBOOT, pProg, id, "Remote reboot OK\r\n");
        return 1;
    }
    if (a == "restart") {
        RebootOrRestart(RESTART_APPS, pProg, id, "Remote restart OK\r\n");
        return 1;
    }
    if (a == "synctime")
        return DoSyncTime(pProg, pszParam, id);
    if (a == "reset") {
        int r = doReset(pProg, id); // answers itself when it reboots
        return r ? 1 : Answer(pProg, id, 0, "", "Reset config failed");
    }
    if (a == "restore") {
        // A nonzero result means doRestore has taken care of the answer; only its failure is
        // answered here.
        int r = doRestore(pProg, id);
        return r ? 1 : Answer(pProg, id, 0, "", "Restore config failed");
    }
    // The result tells whether the check was started, not whether an update was found.
    if (a == "checkupdate")
        return Answer(pProg, id, StartUpdateTread(pProg, id), "Check update started", "Check update failed");
    if (a == "doconfig")
        return DoConfigText(pProg, pBody, nBodyLen, id);
    if (a == "cfgauto" || a == "cfgfile")
        return DoConfigPath(pProg, pszParam, a == "cfgauto", id);
    if (a == "doupdate")
        return DoUpdateFile(pProg, pszParam, id);
    if (a == "snapfile")
        return DoSnapFile(pProg, pszParam, id);
    if (a == "beginrecord") {
        // Without a parameter the limit stays 0. A parameter that is not a plain number of seconds
        // stops the action before StartRecord is called.
        int nLimit = 0;
        int r = pProg && (!pszParam || ParseSeconds(pszParam, &nLimit)) &&
                StartRecord(pProg, RECORD_TYPE_MANUAL, nLimit);
        return Answer(pProg, id, r, "Begin record OK", "Begin record failed");
    }
    if (a == "endrecord")
        return Answer(pProg, id, pProg && StopRecord(pProg, RECORD_TYPE_MANUAL), "End record OK",
                      "End record failed");
    // Also reached by an action that is in the table but has no branch above.
    trace_print("Unknown CamControl Cmd: %s!\r\n", pszAction);
    return Answer(pProg, id, 0, "", "Unknown CamControl Cmd");
}

// Has two ways out: with a buffer the text of a successful query is written there, without one it
// is sent as a RESPOND to ClientSsId. Failures found in this function are sent as a RESPOND either
// way.
int doGetCamInfo(ProgRecord *pProg, const char *pszType, uint32_t ClientSsId, char *pszAnswer, int nSize)
{
    if (!pszType)
        return 0;
    trace_print("***doGetCamInfo(%s)***\r\n", pszType);
    const std::string t = pszType;
    if (t == "getcamtime") {
        struct tm tm;
        char szText[96];
        if (!DevClockLocal(&tm)) {
            SendRespond(pProg, ClientSsId, RESPOND_FAILED, "No camera time");
            return 0;
        }
        // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000 and 01.
        snprintf(szText, sizeof szText, "The camera's time: %4d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (pszAnswer && nSize > 0)
            snprintf(pszAnswer, (size_t)nSize, "%s", szText);
        else
            SendRespond(pProg, ClientSsId, RESPOND_CAMTIME, szText);
        return 1;
    }
    if (t == "getalarmlist") {
        // The result of GetAlarmList is passed on as it is, and the queue caller takes only 1 as
        // success.
        if (pszAnswer && nSize > 0)
            return GetAlarmList(pszAnswer, nSize);
        // A list of lines does not fit a status line: the queue carries it.
        SendRespond(pProg, ClientSsId, RESPOND_FAILED, "Alarm list only through the queue");
        return 0;
    }
    trace_print("Unknown CamInfoType: %s!\r\n", pszType);
    SendRespond(pProg, ClientSsId, RESPOND_FAILED, "Unknown CamInfoType");
    return 0;
}

// Takes at most one message from the queue per call and serves the requests in it in order. It
// returns 1 after serving a message, otherwise what the take returned.
int ProcessCgiMsg(void)
{
    CgiQueueMsg msg;
    int nText = 0;
    const int r = MsgQueueTakeRequest(&msg, &nText);
    if (r <= 0 || nText == 0)
        return r;
    // One waiting budget for the whole message. It goes down by pointer to each reply, so a
    // message with many requests does not get a fresh allowance for each of them.
    int nWaitLeftMs = MSGQ_REPLY_ROOM_WAIT_MS;
    // Each pair is an offset into msg.text and a length. The pieces are not copied, so msg must
    // stay unchanged during the loop.
    for (const auto &req : CamSplitQueueText(msg.text, nText, CGI_QUEUE_MAX_REQUESTS))
        ServeQueueRequest(msg.tag, msg.text + req.first, req.second, &nWaitLeftMs);
    return 1;
}

// Sorts one RTSP extension message by kind. A return of 1 means the kind was recognised, even if
// the command failed or was dropped; 0 means a null message or a kind not handled here.
int RtspExtCmdHandlerProc(uintptr_t nUser, const char *pszMsg, int nContentLen)
{
    ProgRecord *pProg = (ProgRecord *)nUser;
    if (!pszMsg)
        return 0;
    // The connection hands over whole messages: the head, then the content.
    const char *pHeadEnd = strstr(pszMsg, "\r\n\r\n");
    // With the blank line at offset 40 and a content of 10 bytes the length is 40 + 4 + 10 = 54. A
    // negative content length counts as 0. Without a blank line the whole text is taken as head.
    const int nLen = pHeadEnd ? (int)(pHeadEnd - pszMsg) + 4 + (nContentLen > 0 ? nContentLen : 0)
                              : (int)strlen(pszMsg);
    // Used for the traces, so that they print the head without the body, which may be binary.
    const int nHead = pHeadEnd ? (int)(pHeadEnd - pszMsg) : nLen;
    CamRequest req;
    switch (CamParseRtsp(pszMsg, nLen, nContentLen, &req)) {
    case CAMREQ_SLEEP:
        trace_print("RtspExtCmdHandlerProc(SLEEP)\n");
        PushSessionRequestSleep(pProg, PUSH_REQ_SLEEP);
        return 1;
    case CAMREQ_WAKE:
        trace_print("RtspExtCmdHandlerProc(WAKE)\n");
        PushSessionRequestSleep(pProg, PUSH_REQ_WAKE);
        return 1;
    case CAMREQ_CAMCONTROL: {
        // A control command without a session id still runs, with id 0. The two kinds below stop
        // in that case.
        const uint32_t id = req.bSsId ? req.nClientSsId : 0;
        if (!req.bName) {
            trace_print("CAMCONTROL cmd(%.*s) error!\r\n", nHead, pszMsg);
            SendRespond(pProg, id, RESPOND_FAILED, "Unknown CamControl Cmd");
            return 1;
        }
        const bool bParam = req.bParam && req.strParam != "none";
        // The result is not needed, since doCamControl sees to the answer.
        doCamControl(pProg, req.strName.c_str(), bParam ? req.strParam.c_str() : nullptr, req.pBody,
                     req.nBodyLen, id);
        return 1;
    }
    case CAMREQ_GETCAMINFO:
        if (!req.bSsId)
            return 1; // nobody to answer
        if (!req.bName) {
            trace_print("GETCAMINFO cmd(%.*s) error!\r\n", nHead, pszMsg);
            SendRespond(pProg, req.nClientSsId, RESPOND_FAILED, "Unknown CamInfoType");
            return 1;
        }
        // The null buffer makes the answer go out as a RESPOND to this session.
        doGetCamInfo(pProg, req.strName.c_str(), req.nClientSsId, nullptr, 0);
        return 1;
    case CAMREQ_PUTVOICE:
        // Voice data without a session id is dropped unplayed, with no answer.
        if (!req.bSsId)
            return 1;
        if (req.nBodyLen <= 0) {
            SendRespond(pProg, req.nClientSsId, RESPOND_FAILED, "Invalid voice data");
            return 1;
        }
        doVoicePlay(pProg, (const unsigned char *)req.pBody, req.nBodyLen, req.nClientSsId);
        return 1;
    default:
        return 0;
    }
}
