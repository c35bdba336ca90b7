/*
 * Turns motion reports and GPIO input edges into alarm items and carries out the actions
 * configured for them. A raiser (PostMdAlarm or PostGpioAlarm) fills an item and queues it on the
 * task scheduler, where HandleAlarmTask numbers it, keeps it in the list of recent alarms and then
 * records, takes pictures, notifies viewers, mails, uploads or drives outputs. Slow or delayed
 * work goes back to the same scheduler as further tasks. InitAlarm has to run first, because it
 * reads the settings and creates the list and the scheduler; UninitAlarm takes them down in the
 * reverse order. The accounts, the list, the motion times and the scheduler's life each have their
 * own mutex, while settings that change at run time are atomics.
 */
#include "alarms/alarm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "alarms/evtask.h"
#include "base/pushstate.h"
#include "config/cfgschema.h"
#include "hw/gpio.h"
#include "link/datatrack.h"
#include "link/pushlink.h"
#include "media/encoders.h"
#include "media/mdosd.h"
#include "media/record.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"
#include "sys/thread.h"

namespace {

// Indexed by the item kind once FormatAlarmMsg has mapped unknown values to 0. A new kind needs a
// name here in the order of the ALARM_KIND values, and the upper bound in FormatAlarmMsg has to
// move with it.
const char *const kKindNames[] = {"unknown", "md", "gpio", "fault"};

// Fixed arrays and no pointers, so one assignment under s_mtxAccounts copies the whole account and
// the copy can be used after the lock is released.
struct SmtpAccount {
    char szServer[ALARM_ACCOUNT_SIZE];
    char szUser[ALARM_ACCOUNT_SIZE];
    char szPass[ALARM_ACCOUNT_SIZE];
    char szSender[ALARM_ACCOUNT_SIZE];
    char szReceiver[ALARM_ACCOUNT_SIZE];
};

struct FtpAccount {
    int nPort;
    char szServer[ALARM_ACCOUNT_SIZE];
    char szUser[ALARM_ACCOUNT_SIZE];
    char szPass[ALARM_ACCOUNT_SIZE];
    char szRemotePath[ALARM_ACCOUNT_SIZE];
};

// Written at start only (the counts and lines); the values the merge changes
// are atomics.
std::atomic<int> s_bEnable{0};
// Bit masks of ALARM_ACTION values, tested bit by bit in HandleAlarmTask.
std::atomic<int> s_nMdActions{0};
std::atomic<int> s_nFaultActions{0};
// Seconds between two alarms of the same motion area; zero or less lets each report through.
std::atomic<int> s_nMdInterval{30};
// Length of an alarm recording. It also sets how long the upload of that recording is put off.
std::atomic<int> s_nRecordSeconds{30};
// Seconds until an output raised by an alarm goes back to idle; with zero or less no return is
// scheduled and the output stays as it is.
std::atomic<int> s_nGPOutInterval{15};
// Number of slots in use, not the highest configured number: with only GPIn0 and GPIn2 present
// this is 2.
int s_nNumGPIns = 0;
int s_nNumGPOuts = 0;
AlarmIoItem s_aInputs[ALARM_MAX_IOS];
AlarmIoItem s_aOutputs[ALARM_MAX_IOS];
// Parallel to s_aInputs by slot, not by input number. AlarmSetLive changes the values here, so the
// nActions inside s_aInputs is only the one read at start.
std::atomic<int> s_anInputActions[ALARM_MAX_IOS];

// Guards both accounts. It is held just long enough to copy one, so a reload does not wait for a
// mail or an upload.
std::mutex s_mtxAccounts;
SmtpAccount s_smtp;
FtpAccount s_ftp;

// s_bLive says the scheduler exists; raisers schedule under s_mtxLife so that
// UninitAlarm cannot destroy it under them.
std::mutex s_mtxLife;
// Read and written under s_mtxLife only.
bool s_bLive = false;
TaskScheduler s_sched;

std::mutex s_mtxList; // the recent alarms
List s_list;
// Raised before use, so the first alarm handled after InitAlarm carries number 1.
std::atomic<uint32_t> s_nAlarmSeq{0};

// Time of the last motion alarm per (encoder channel, area id).
std::mutex s_mtxMdLast;
// A time is entered only after an item was made for the area, so a report dropped earlier does not
// start a new interval.
std::map<std::pair<int, int>, unsigned int> s_mapMdLast;

// Release procedure of s_list. Items come from calloc in NewItem, hence free and not delete.
void FreeItemData(uintptr_t, uintptr_t uData) { free(reinterpret_cast<AlarmItem *>(uData)); }

// Copies what fits and terminates it; a null source gives an empty text.
void CopyText(char *pszDst, size_t nSize, const char *pszSrc)
{
    snprintf(pszDst, nSize, "%s", pszSrc ? pszSrc : "");
}

// Fills a local account first and swaps it in under the lock, so SendAlarmMail sees either the old
// account or the new one and does not wait for the profile reads. A key that is absent becomes an
// empty string, it does not keep its former value.
void ReadSmtp(const ProfileHandle *h)
{
    SmtpAccount a;
    memset(&a, 0, sizeof a);
    ProfileGetStr(CFG_SEC_SMTP, CFG_KEY_SMTPSERVER, a.szServer, sizeof a.szServer, "", h);
    ProfileGetStr(CFG_SEC_SMTP, CFG_KEY_USERNAME, a.szUser, sizeof a.szUser, "", h);
    ProfileGetStr(CFG_SEC_SMTP, CFG_KEY_PASSWORD, a.szPass, sizeof a.szPass, "", h);
    ProfileGetStr(CFG_SEC_SMTP, CFG_KEY_SENDER, a.szSender, sizeof a.szSender, "", h);
    ProfileGetStr(CFG_SEC_SMTP, CFG_KEY_RECEIVER, a.szReceiver, sizeof a.szReceiver, "", h);
    std::lock_guard<std::mutex> lk(s_mtxAccounts);
    s_smtp = a;
}

// Works like ReadSmtp, with port 21 and the remote folder "./" as defaults.
void ReadSend2Ftp(const ProfileHandle *h)
{
    FtpAccount a;
    memset(&a, 0, sizeof a);
    a.nPort = ProfileGetInt(CFG_SEC_SEND2FTP, CFG_KEY_FTPPORT, 21, h);
    ProfileGetStr(CFG_SEC_SEND2FTP, CFG_KEY_FTPSERVER, a.szServer, sizeof a.szServer, "", h);
    ProfileGetStr(CFG_SEC_SEND2FTP, CFG_KEY_USERNAME, a.szUser, sizeof a.szUser, "", h);
    ProfileGetStr(CFG_SEC_SEND2FTP, CFG_KEY_PASSWORD, a.szPass, sizeof a.szPass, "", h);
    ProfileGetStr(CFG_SEC_SEND2FTP, CFG_KEY_REMOTEPATH, a.szRemotePath, sizeof a.szRemotePath, "./", h);
    std::lock_guard<std::mutex> lk(s_mtxAccounts);
    s_ftp = a;
}

// Reads "GPIn%d" / "GPOut%d" for the numbers 0..count-1; the present ones are
// packed from the first slot. The number of items kept.
int ReadIoItems(const ProfileHandle *h, const char *pszFmt, int nCount, int bOutput, AlarmIoItem *pItems)
{
    int n = 0;
    for (int i = 0; i < nCount; i++) {
        char szKey[32], szText[64];
        snprintf(szKey, sizeof szKey, pszFmt, i);
        ProfileGetStr(CFG_SEC_ALARM, szKey, szText, sizeof szText, "", h);
        AlarmIoItem it;
        // An absent key is passed over silently; one that is present but cannot be parsed is
        // logged as well.
        if (!szText[0] || !ParseAlarmIoItem(szText, bOutput, &it)) {
            if (szText[0])
                trace_print("ReadAlarmConfigs(): %s=%s ignored\n", szKey, szText);
            continue;
        }
        // The configured number is kept because the slot may differ: with GPIn0 and GPIn2 present,
        // number 2 lands in slot 1. Lookups by input number compare this field.
        it.nNumber = i;
        // The actions of an input have a key of their own; outputs have none, and their nActions
        // stays 0 from the parser.
        if (!bOutput) {
            snprintf(szKey, sizeof szKey, CFG_KEY_GPIN_ACTIONS_FMT, i);
            it.nActions = ProfileGetInt(CFG_SEC_ALARM, szKey, 0, h);
        }
        pItems[n++] = it;
    }
    return n;
}

void ReadAlarmConfigs(const ProfileHandle *h)
{
    const char *S = CFG_SEC_ALARM;
    s_bEnable = ProfileGetInt(S, CFG_KEY_ALARMENABLE, 0, h);
    trace_print("AlarmEnable=%d\n", s_bEnable.load());
    int nIns = ProfileGetInt(S, CFG_KEY_NUMGPINS, 0, h);
    int nOuts = ProfileGetInt(S, CFG_KEY_NUMGPOUTS, 0, h);
    // The counts come from the settings and bound the writes into the fixed arrays, so they are
    // forced into 0..ALARM_MAX_IOS before ReadIoItems runs.
    nIns = nIns < 0 ? 0 : nIns > ALARM_MAX_IOS ? ALARM_MAX_IOS : nIns;
    nOuts = nOuts < 0 ? 0 : nOuts > ALARM_MAX_IOS ? ALARM_MAX_IOS : nOuts;
    s_nNumGPIns = ReadIoItems(h, CFG_KEY_GPIN_FMT, nIns, 0, s_aInputs);
    for (int i = 0; i < s_nNumGPIns; i++)
        s_anInputActions[i] = s_aInputs[i].nActions;
    s_nNumGPOuts = ReadIoItems(h, CFG_KEY_GPOUT_FMT, nOuts, 1, s_aOutputs);
    s_nMdActions = ProfileGetInt(S, CFG_KEY_MDACTIONS, 0, h);
    s_nFaultActions = ProfileGetInt(S, CFG_KEY_FAULTACTIONS, 0, h);
    s_nMdInterval = ProfileGetInt(S, CFG_KEY_MDALARMINTERVAL, 30, h);
    s_nRecordSeconds = ProfileGetInt(S, CFG_KEY_RECORDINSECONDS, 30, h);
    s_nGPOutInterval = ProfileGetInt(S, CFG_KEY_GPOUTINTERVAL, 15, h);
}

// ---------------------------------------------------------------- programs

bool ProgReady(const ProgRecord *p) { return p && PushSessionIsReady(p); }

// Finds the first ready program whose encoder channel is nKey, or null. This is how a motion alarm
// gets back from the channel number in its item to a program.
ProgRecord *FindProgramByEncChn(int nKey)
{
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        ProgEnc e;
        if (ProgReady(p) && GetProgEnc(p, &e) && e.nVeChn == nKey)
            return p;
    }
    return nullptr;
}

// Finds the first ready program that has a snapshot channel; a negative nSnapChn means it has
// none.
ProgRecord *FindSnapProgram(void)
{
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        ProgEnc e;
        if (ProgReady(p) && GetProgEnc(p, &e) && e.nSnapChn >= 0)
            return p;
    }
    return nullptr;
}

// The program's slot in g_pProgChns doubles as the index into the detection context, so it is
// checked against chn_num first.
bool ProgHasMd(int nSlot)
{
    MD_CTX_S *pCtx = MdGetContext();
    return pCtx && pCtx->chn_info && nSlot < pCtx->chn_num && pCtx->chn_info[nSlot].enabled;
}

// Picks a program to record when the alarm itself names none. One single ready program with motion
// detection is the clear choice; with none or several, the snapshot program is taken, then the
// first ready one. Null when no program is ready.
ProgRecord *FindAlarmRecordProgram(void)
{
    ProgRecord *pMd = nullptr, *pFirst = nullptr;
    int nMd = 0;
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (!ProgReady(p))
            continue;
        if (!pFirst)
            pFirst = p;
        if (ProgHasMd(i)) {
            pMd = p;
            nMd++;
        }
    }
    if (nMd == 1)
        return pMd;
    ProgRecord *pSnap = FindSnapProgram();
    return pSnap ? pSnap : pFirst;
}

// A null program is accepted and gives 0, so the caller can pass on a search result unchecked.
// StartAlarmRecord gets pszFile for the name of the recording.
int StartProgAlarmRecord(ProgRecord *pProg, char *pszFile, int nSeconds)
{
    if (!ProgReady(pProg))
        return 0;
    return StartAlarmRecord(pProg, pszFile, nSeconds);
}

// Sends the motion text to its program and, rescaled, to every other one.
void PushMdAlarmMsg2AllProgs(ProgRecord *pProg, const char *pszText)
{
    // The terminating zero is sent along with the text.
    const int nLen = (int)strlen(pszText) + 1;
    SendDataToProgs(pProg, pszText, nLen);
    VeRecord stFrom, stTo;
    // With a single started program, or without the source picture size, there is nothing to
    // rescale to or from.
    if (PusherStartedPrograms() == 1 || !CfgModelCopyVe(pProg, &stFrom))
        return;
    const unsigned int nW = (unsigned int)stFrom.nWidth, nH = (unsigned int)stFrom.nHeight;
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (!p || p == pProg || !CfgModelCopyVe(p, &stTo) || !nW || !nH)
            continue;
        // The 32 spare bytes are for the area numbers, which can gain digits when the target
        // picture is larger.
        char szCopy[ALARM_TEXT_MAX + 32];
        // A text whose area cannot be read or rescaled is not sent to this program.
        if (RescaleAlarmArea(pszText, nW, nH, (unsigned int)stTo.nWidth, (unsigned int)stTo.nHeight,
                             szCopy, sizeof szCopy))
            SendDataToProgs(p, szCopy, (int)strlen(szCopy) + 1);
    }
}

// The snapshot file for the program at tWhen: "<SnapPath>/<name>-<date>-<time>.jpg",
// made empty and exclusively (a taken name gets "-1", "-2", ...) so that two
// alarms in one second never share a file. 1 with the path, 0 without.
int MakeSnapFile(ProgRecord *pProg, time_t tWhen, char *pszOut, int nSize)
{
    char szUrl[CFG_URL_SIZE + 64] = "";
    PushSessionGetUrl(pProg, szUrl, sizeof szUrl);
    char szName[CFG_ACCOUNT_SIZE];
    // The nickname comes first, then the stream name from the URL; AlarmSafeName strips both of
    // characters that would change the path.
    AlarmSafeName(pProg->szNickName, PushStreamName(szUrl), szName, sizeof szName);
    const char *pszDir = pProg->szSnapPath[0] ? pProg->szSnapPath : "/snapshot";
    // A folder that is already there is the normal case and not an error.
    if (DevMkdir(pszDir, 0755) != 0 && errno != EEXIST) {
        trace_print("HandleAlarmTask(): snapshot folder %s: %s\n", pszDir, strerror(errno));
        return 0;
    }
    struct tm tmLocal;
    localtime_r(&tWhen, &tmLocal);
    char szBase[ALARM_TEXT_MAX];
    snprintf(szBase, sizeof szBase, "%s/%s-%04d%02d%02d-%02d%02d%02d", pszDir, szName,
             tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday, tmLocal.tm_hour,
             tmLocal.tm_min, tmLocal.tm_sec);
    // Tries the plain name and then "-1" to "-99", 100 names in all.
    for (int n = 0; n < 100; n++) {
        int nLen = n ? snprintf(pszOut, nSize, "%s-%d.jpg", szBase, n)
                     : snprintf(pszOut, nSize, "%s.jpg", szBase);
        // A shortened path would name a different file, so it is refused before anything is
        // created.
        if (nLen < 0 || nLen >= nSize)
            return 0;
        // O_EXCL makes the test for a taken name and the creation one step, so the name is
        // reserved the moment the call succeeds.
        int fd = DevOpen(pszOut, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            close(fd);
            return 1;
        }
        // Only a taken name is worth another try; a full disk or a missing folder would fail the
        // same way for each name.
        if (errno != EEXIST)
            break;
    }
    trace_print("HandleAlarmTask(): no snapshot file under %s: %s\n", pszDir, strerror(errno));
    return 0;
}

// Gives a queued task a path of its own, since the caller's buffer is on the stack and gone when
// the task runs. FreeTaskData releases it.
char *CopyPath(const char *psz)
{
    return psz ? strdup(psz) : nullptr;
}

// The result of the upload is not used, so a failed one is not tried again.
int FtpUploadTask(Task *pTask)
{
    FtpPutFile(reinterpret_cast<const char *>(EvtTaskData(pTask)));
    return -1; // the path goes with the task
}

// Second half of AlarmOut: puts the output back to the idle level that ParseAlarmIoItem stored in
// nOther.
int HandleGPOutStopTask(Task *pTask)
{
    const int nIndex = (int)EvtTaskData(pTask);
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    if (nIndex < 0 || nIndex >= n) {
        trace_print("GPIO Alarm Out Index is invalid!\n");
        return -1;
    }
    SetAlarmOutLevel(nIndex, aOut[nIndex].nOther);
    return -1;
}

// Data words of the alarm tasks: items and paths are malloc'ed, an output
// index is a number.
void FreeTaskData(EvtTaskProc pfnProc, uintptr_t uData)
{
    // An output index such as 1 is not an address and must not reach free. A further task whose
    // data is a plain number has to be exempted here too.
    if (pfnProc != HandleGPOutStopTask)
        free(reinterpret_cast<void *>(uData));
}

// Takes no lock itself. It is called from HandleAlarmTask and AlarmOut, which run as tasks of
// s_sched, so the scheduler has been created by then. Raisers on other threads go through
// ScheduleAlarm instead.
void ScheduleLocked(EvtTaskProc pfn, unsigned int nDelayMs, uintptr_t uData)
{
    EvtTaskSchedule(&s_sched, pfn, nDelayMs, uData);
}

void AlarmOut(int nIndex)
{
    SetAlarmOut(nIndex);
    // Read once, because AlarmSetLive may change the value between the test and the
    // multiplication. An interval of 15 gives a delay of 15000 ms.
    const int nInterval = s_nGPOutInterval;
    if (nInterval > 0)
        ScheduleLocked(HandleGPOutStopTask, (unsigned int)nInterval * 1000u, (uintptr_t)nIndex);
}

int HandleAlarmTask(Task *pTask)
{
    // Tested again although the raisers test it too: alarms may have been switched off while the
    // item was queued.
    if (!s_bEnable)
        return -1; // the item goes with the task
    // Taking the data moves ownership away from the task. Without this FreeTaskData would free an
    // item that the list still holds.
    AlarmItem *pItem = reinterpret_cast<AlarmItem *>(EvtTaskTake(pTask));
    // Looked up now and not when the alarm was raised, so a change made by AlarmSetLive in between
    // already counts.
    const int nActions = GetAlarmActions(pItem->nKind, pItem->nId);
    // Numbers are given in the order of handling, and an alarm dropped above uses none.
    pItem->nSeq = ++s_nAlarmSeq;
    // Key -1 marks an alarm without an encoder channel, as PostGpioAlarm makes them.
    ProgRecord *pProg = pItem->nKey != -1 ? FindProgramByEncChn(pItem->nKey) : nullptr;

    {
        std::lock_guard<std::mutex> lk(s_mtxList);
        // Old items are cleared out only when a new alarm arrives. Items are appended as they are
        // handled, so the loop works from the head and stops at the first one still within
        // ALARM_RECENT_S.
        if (ListCount(&s_list) > 0) {
            trace_print("AlarmItem Count:%d\r\n", ListCount(&s_list));
            const time_t tNow = time(nullptr);
            AlarmItem *pOld;
            while ((pOld = reinterpret_cast<AlarmItem *>(ListFirst(&s_list, 0))) &&
                   (time_t)pOld->nTime + ALARM_RECENT_S < tNow)
                ListFirst(&s_list, LIST_RELEASE);
        }
        ListAppend(&s_list, reinterpret_cast<uintptr_t>(pItem));
    }
    // pItem belongs to the list now; what the steps below need is copied.
    AlarmItem item = *pItem;

    char szSnap[ALARM_TEXT_MAX] = "";
    ProgRecord *pSnapProg = nullptr;
    // Mail and FTP need a picture even when the snapshot action itself is not set. The file is
    // reserved before the text is formatted so that the text can name it; the picture is taken
    // only after the message has gone out.
    if (nActions & (ALARM_ACTION_SNAPSHOT | ALARM_ACTION_MAIL | ALARM_ACTION_FTP_SNAPSHOT)) {
        pSnapProg = FindSnapProgram();
        if (pSnapProg && !MakeSnapFile(pSnapProg, time(nullptr), szSnap, sizeof szSnap))
            szSnap[0] = 0;
    }
    char szRec[RECORD_FILENAME_SIZE] = "";
    // Uploading a recording implies making one. The program that saw the motion is preferred, and
    // FindAlarmRecordProgram decides for the rest.
    if (nActions & (ALARM_ACTION_RECORD | ALARM_ACTION_FTP_RECORD)) {
        ProgRecord *pRec = pProg ? pProg : FindAlarmRecordProgram();
        if (!StartProgAlarmRecord(pRec, szRec, s_nRecordSeconds))
            szRec[0] = 0;
    }

    char szText[ALARM_TEXT_MAX];
    FormatAlarmMsg(&item, szRec, szSnap, szText, sizeof szText);
    // Only a motion text carries an area that depends on the picture size. Other texts, and motion
    // whose program is no longer found, go out unchanged.
    if (nActions & ALARM_ACTION_DATA_TRACK) {
        if (item.nKind == ALARM_KIND_MD && pProg)
            PushMdAlarmMsg2AllProgs(pProg, szText);
        else
            SendDataToProgs(nullptr, szText, (int)strlen(szText) + 1);
    }

    bool bSnap = false;
    if (szSnap[0]) {
        bSnap = SnapProgPicture(pSnapProg, szSnap) != 0;
        if (!bSnap)
            DevUnlink(szSnap); // the empty placeholder
    }
    // Mail takes precedence: with both bits set the picture is mailed and not uploaded. Neither
    // happens without a picture.
    if ((nActions & ALARM_ACTION_MAIL) && bSnap) {
        SendAlarmMail(szText, szSnap);
    } else if ((nActions & ALARM_ACTION_FTP_SNAPSHOT) && bSnap) {
        char *pszCopy = CopyPath(szSnap);
        if (pszCopy)
            ScheduleLocked(FtpUploadTask, 0, reinterpret_cast<uintptr_t>(pszCopy));
    }
    // The upload waits until the recording should be complete, plus five seconds: 30 seconds of
    // recording give 30 * 1000 + 5000 = 35000 ms.
    if ((nActions & ALARM_ACTION_FTP_RECORD) && szRec[0]) {
        char *pszCopy = CopyPath(szRec);
        if (pszCopy)
            ScheduleLocked(FtpUploadTask, (unsigned int)s_nRecordSeconds * 1000u + 5000u,
                           reinterpret_cast<uintptr_t>(pszCopy));
    }
    if (nActions & ALARM_ACTION_OUT0)
        AlarmOut(0);
    if (nActions & ALARM_ACTION_OUT1)
        AlarmOut(1);
    return -1;
}

// Hands a new item to the executor. The item is freed when the module is gone.
void ScheduleAlarm(AlarmItem *pItem)
{
    // Held across the scheduling call, so UninitAlarm cannot clear s_bLive and start destroying
    // the scheduler halfway through. The item is given away in either case, and the caller must
    // not touch it afterwards.
    std::lock_guard<std::mutex> lk(s_mtxLife);
    if (!s_bLive) {
        free(pItem);
        return;
    }
    EvtTaskSchedule(&s_sched, HandleAlarmTask, 0, reinterpret_cast<uintptr_t>(pItem));
}

// Zeroed memory leaves the sequence number 0 and the description empty until they are filled in.
// Null when memory is short; the raisers then drop the alarm.
AlarmItem *NewItem(int nKind, int nId, int nKey)
{
    AlarmItem *p = static_cast<AlarmItem *>(calloc(1, sizeof(AlarmItem)));
    if (!p)
        return nullptr;
    p->nKind = nKind;
    p->nId = nId;
    p->nKey = nKey;
    p->nTime = (uint32_t)time(nullptr);
    return p;
}

// ---------------------------------------------------------------- inputs and outputs

// The alarm inputs' watch thread (a GPIO signal thread, gpio.h).
void GpioWatchThread(ThreadRecord *pThread)
{
    trace_print("GpioWatchThread(tid=%u) Begin...\n", (unsigned)gettid());
    // The thread works on copies taken once at its start. The nOther fields of aIn serve as its
    // private memory of the last level seen.
    AlarmIoItem aIn[ALARM_MAX_IOS], aOut[ALARM_MAX_IOS];
    const int nIns = AlarmGetInputs(aIn, ALARM_MAX_IOS);
    const int nOuts = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    for (int i = 0; i < nIns; i++) {
        GpioSetDir(aIn[i].nGroup, aIn[i].nBit, 0);
        trace_print("Set GPIO %d,%d for Input\n", aIn[i].nGroup, aIn[i].nBit);
        // The last level starts as 0. An input with alarm level 1 that is already high therefore
        // raises an alarm on the first pass, while one with alarm level 0 has to go high first.
        aIn[i].nOther = 0;
    }
    for (int i = 0; i < nOuts; i++) {
        GpioSetDir(aOut[i].nGroup, aOut[i].nBit, 1);
        trace_print("Set GPIO %d,%d for Output\n", aOut[i].nGroup, aOut[i].nBit);
        // For an output nOther is the idle level, so the outputs start out quiet.
        GpioSetBit(aOut[i].nGroup, aOut[i].nBit, aOut[i].nOther);
    }
    while (GpioThreadGoesOn(pThread)) {
        // While alarms are off the inputs are not read and the remembered levels stay put. A line
        // that reached its alarm level in that time is reported after alarms are switched on
        // again, if it is still there.
        for (int i = 0; i < nIns && AlarmIsEnabled(); i++) {
            int nLevel = 0;
            // A failed read leaves the remembered level alone, so it can neither fake an edge nor
            // hide one.
            if (GpioGetBit(aIn[i].nGroup, aIn[i].nBit, &nLevel) != 0)
                continue;
            if (GpioInputEdge(&aIn[i], nLevel)) {
                trace_print("Group=%d, Bit=%d, Val=%d\n", aIn[i].nGroup, aIn[i].nBit, nLevel);
                // The configured number is passed, not the slot, because GetAlarmActions searches
                // by number.
                PostGpioAlarm(aIn[i].nNumber, aIn[i].nGroup, aIn[i].nBit, nLevel);
            }
        }
        // Sets the sampling period: a pulse shorter than ALARM_WATCH_MS can fall between two
        // reads.
        ThreadPause(pThread, ALARM_WATCH_MS);
    }
}

// An allow list: the relay line, or a configured output that matches in both group and bit.
int GpioMayDrive(int nGroup, int nBit)
{
    if (nGroup == GPIO_RELAY_GROUP && nBit == GPIO_RELAY_BIT)
        return 1;
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    for (int i = 0; i < n; i++)
        if (aOut[i].nGroup == nGroup && aOut[i].nBit == nBit)
            return 1;
    return 0;
}

} // namespace

// ---------------------------------------------------------------- module

int InitAlarm(const ProfileHandle *pHandle)
{
    // State from an earlier run is cleared first, so the module can be started again after
    // UninitAlarm. Alarms stay off until the settings have been read.
    s_nAlarmSeq = 0;
    s_bEnable = 0;
    {
        std::lock_guard<std::mutex> lk(s_mtxMdLast);
        s_mapMdLast.clear();
    }
    s_nNumGPIns = s_nNumGPOuts = 0;
    memset(s_aInputs, 0, sizeof s_aInputs);
    memset(s_aOutputs, 0, sizeof s_aOutputs);
    ReadAlarmConfigs(pHandle);
    ReadSmtp(pHandle);
    ReadSend2Ftp(pHandle);
    {
        std::lock_guard<std::mutex> lk(s_mtxList);
        // The list has to be ready before the scheduler exists, since HandleAlarmTask appends to
        // it.
        ListInit(&s_list, 0);
        ListUsedDefMap(&s_list, 0);
        ListSetProcs(&s_list, FreeItemData, nullptr);
    }
    std::lock_guard<std::mutex> lk(s_mtxLife);
    // On failure s_bLive stays false, and ScheduleAlarm then frees whatever is raised.
    if (!EvtSchedulerCreate(&s_sched, nullptr, FreeTaskData)) {
        trace_print("InitAlarm(): the alarm task scheduler cannot be started\n");
        return 0;
    }
    s_bLive = true;
    return 1;
}

void UninitAlarm(void)
{
    {
        std::lock_guard<std::mutex> lk(s_mtxLife);
        // Makes a second call, or a call after a failed InitAlarm, do nothing.
        if (!s_bLive)
            return;
        s_bLive = false;
    }
    // No raiser can reach the scheduler now; its queued tasks are freed unrun.
    if (!EvtSchedulerDestroy(&s_sched))
        trace_print("UninitAlarm(): the event task thread did not stop\n");
    // The list goes after the scheduler because a running HandleAlarmTask still uses it.
    std::lock_guard<std::mutex> lk(s_mtxList);
    ListDestroy(&s_list);
}

// When the profile cannot be opened the account in use stays as it is and the result is 0.
// Otherwise the whole account is replaced, and the next mail uses it.
int ReloadSmtpConfigs(const char *pszCfgPath)
{
    ProfileHandle *h = ProfileInit(pszCfgPath);
    if (!h)
        return 0;
    ReadSmtp(h);
    ProfileUninit(h);
    return 1;
}

int ReloadSend2FtpConfigs(const char *pszCfgPath)
{
    ProfileHandle *h = ProfileInit(pszCfgPath);
    if (!h)
        return 0;
    ReadSend2Ftp(h);
    ProfileUninit(h);
    return 1;
}

// Applies one changed setting without a restart, by storing into the atomics. nIndex matters only
// for the actions of an input; unknown keys are ignored.
void AlarmSetLive(const char *pszKey, int nIndex, int nValue)
{
    if (!pszKey)
        return;
    if (!strcmp(pszKey, CFG_KEY_ALARMENABLE))
        s_bEnable = nValue;
    else if (!strcmp(pszKey, CFG_KEY_MDACTIONS))
        s_nMdActions = nValue;
    else if (!strcmp(pszKey, CFG_KEY_FAULTACTIONS))
        s_nFaultActions = nValue;
    else if (!strcmp(pszKey, CFG_KEY_MDALARMINTERVAL))
        s_nMdInterval = nValue;
    else if (!strcmp(pszKey, CFG_KEY_RECORDINSECONDS))
        s_nRecordSeconds = nValue;
    else if (!strcmp(pszKey, CFG_KEY_GPOUTINTERVAL))
        s_nGPOutInterval = nValue;
    else {
        int nNumber = -1, nEnd = 0;
        // The whole key has to match. "GPIn2_Actions" gives number 2 and nEnd 13, where the text
        // ends. For "GPIn2" alone sscanf also returns 1, but nEnd stays 0 and the test finds 'G'
        // instead of the end.
        if (sscanf(pszKey, "GPIn%d_Actions%n", &nNumber, &nEnd) == 1 && pszKey[nEnd] == 0) {
            if (nIndex < 0)
                nIndex = nNumber;
            // The number is searched for because slots are packed; one that is not configured
            // changes nothing.
            for (int i = 0; i < s_nNumGPIns; i++)
                if (s_aInputs[i].nNumber == nIndex)
                    s_anInputActions[i] = nValue;
        }
    }
}

int AlarmIsEnabled(void) { return s_bEnable != 0; }

// Any kind other than motion and fault is looked up as an input, with nId as its configured
// number. An unknown input gives 0, which means no action.
int GetAlarmActions(int nKind, int nId)
{
    if (nKind == ALARM_KIND_MD)
        return s_nMdActions;
    if (nKind == ALARM_KIND_FAULT)
        return s_nFaultActions;
    for (int i = 0; i < s_nNumGPIns; i++)
        if (s_aInputs[i].nNumber == nId)
            return s_anInputActions[i];
    return 0;
}

// Copies at most nMax inputs and puts the current actions over the ones read at start.
int AlarmGetInputs(AlarmIoItem *pOut, int nMax)
{
    int n = 0;
    for (; n < s_nNumGPIns && n < nMax; n++) {
        pOut[n] = s_aInputs[n];
        pOut[n].nActions = s_anInputActions[n];
    }
    return n;
}

int AlarmGetOutputs(AlarmIoItem *pOut, int nMax)
{
    int n = 0;
    for (; n < s_nNumGPOuts && n < nMax; n++)
        pOut[n] = s_aOutputs[n];
    return n;
}

void PostMdAlarm(int nEncChn, MD_AREA_S *pArea)
{
    if (!s_bEnable || !pArea)
        return;
    const unsigned int uNow = (unsigned int)time(nullptr);
    // The library reports a copy of the area: the last alarm of each area is
    // kept here as well, so the interval holds whatever the copy carries.
    const std::pair<int, int> key(nEncChn, pArea->area_id);
    {
        std::lock_guard<std::mutex> lk(s_mtxMdLast);
        auto it = s_mapMdLast.find(key);
        // An area not yet seen here falls back on the time carried in the library's own record.
        const unsigned int uLast = it != s_mapMdLast.end() ? it->second : pArea->last_alarm;
        if (!MdAlarmDue(uLast, uNow, s_nMdInterval))
            return;
    }
    // Without a ready program the report is dropped and no time is stored, so the next report of
    // the area gets its chance at once.
    ProgRecord *pProg = FindProgramByEncChn(nEncChn);
    if (!pProg)
        return;
    AlarmItem *pItem = NewItem(ALARM_KIND_MD, pArea->area_id, nEncChn);
    if (!pItem)
        return;
    const int nChn = pProg->pViChn ? pProg->pViChn->nViChn : 0;
    // RescaleAlarmArea searches for "Area={" and reads four numbers up to the brace, so this
    // format and that parser have to change together.
    snprintf(pItem->szDesc, sizeof pItem->szDesc, "Channel=%d,Stream=%d,AreaId=%d,Area={%d,%d,%d,%d}",
             nChn, pProg->nChnStreamIndex, pArea->area_id, pArea->x, pArea->y, pArea->width,
             pArea->height);
    // The item gets the same time as the interval check and not a second reading of the clock.
    pItem->nTime = uNow;
    ScheduleAlarm(pItem);
    pArea->last_alarm = uNow;
    std::lock_guard<std::mutex> lk(s_mtxMdLast);
    s_mapMdLast[key] = uNow;
}

void PostGpioAlarm(int nInput, int nGroup, int nBit, int nLevel)
{
    if (!s_bEnable)
        return;
    // An input belongs to no encoder channel, hence the key -1.
    AlarmItem *pItem = NewItem(ALARM_KIND_GPIO, nInput, -1);
    if (!pItem)
        return;
    snprintf(pItem->szDesc, sizeof pItem->szDesc, "InputId=%d,Group=%d,Bit=%d,Signal=%d", nInput,
             nGroup, nBit, nLevel);
    ScheduleAlarm(pItem);
}

int StartGpioWatchThread(void)
{
    AlarmIoItem a[ALARM_MAX_IOS];
    // With neither inputs nor outputs there is nothing to watch or set up. The array only receives
    // the copies, and just the counts matter.
    if (AlarmGetInputs(a, ALARM_MAX_IOS) == 0 && AlarmGetOutputs(a, ALARM_MAX_IOS) == 0)
        return 0;
    // A thread that already runs counts as success, and no second one is started.
    if (GpioThreadStarted(GPIO_THREAD_WATCH))
        return 1;
    if (!GpioStartThread(GPIO_THREAD_WATCH, GpioWatchThread)) {
        trace_print("StartGpioWatchThread() failed!\n");
        return 0;
    }
    return 1;
}

// Drives the output to its configured alarm level; AlarmOut adds the timed return to idle.
void SetAlarmOut(int nIndex)
{
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    if (nIndex < 0 || nIndex >= n) {
        trace_print("GPIO Alarm Out Index is invalid!\n");
        return;
    }
    GpioSetBit(aOut[nIndex].nGroup, aOut[nIndex].nBit, aOut[nIndex].nLevel);
}

int SetAlarmOutLevel(int nIndex, int nLevel)
{
    AlarmIoItem aOut[ALARM_MAX_IOS];
    const int n = AlarmGetOutputs(aOut, ALARM_MAX_IOS);
    if (nIndex < 0 || nIndex >= n) {
        trace_print("GPIO Alarm Out Index is invalid!\n");
        return 0;
    }
    GpioSetBit(aOut[nIndex].nGroup, aOut[nIndex].nBit, nLevel);
    return 1;
}

int SetGpioLevel(int nGroup, int nBit, int nLevel)
{
    // SECURITY: a viewer drives only the relay and the configured alarm
    // outputs, never an input, the reset line or the LED.
    if (!GpioMayDrive(nGroup, nBit) || (nLevel != 0 && nLevel != 1)) {
        trace_print("SetGpioLevel(%d, %d, %d): not an output line\n", nGroup, nBit, nLevel);
        return 0;
    }
    // The line may not have been switched to output yet, so the direction is set first. If that
    // fails the level is left alone.
    if (GpioSetDir(nGroup, nBit, 1) != 0 || GpioSetBit(nGroup, nBit, nLevel) != 0)
        return 0;
    return 1;
}

int GetAlarmList(char *pszOut, int nSize)
{
    if (!pszOut || nSize <= 0)
        return 0;
    pszOut[0] = 0;
    std::string strText;
    {
        // Without a running module the answer is an empty list and still 1. This lock is released
        // before the list's lock is taken, so the two are not held together here.
        std::lock_guard<std::mutex> lk(s_mtxLife);
        if (!s_bLive)
            return 1;
    }
    std::lock_guard<std::mutex> lk(s_mtxList);
    for (uintptr_t u = ListFirst(&s_list, 0); u; u = ListNext(&s_list, u, 0)) {
        char szBlock[ALARM_TEXT_MAX];
        int n = FormatAlarmMsg(reinterpret_cast<const AlarmItem *>(u), nullptr, nullptr, szBlock,
                               sizeof szBlock);
        // Only whole alarms are added. The first block that does not fit ends the text, and the
        // alarms after it are left out.
        if (strText.size() + (size_t)n > ALARM_LIST_TEXT_MAX - 1)
            break;
        strText += szBlock;
    }
    CopyText(pszOut, (size_t)nSize, strText.c_str());
    return 1;
}

int SendAlarmMail(const char *pszText, const char *pszAttach)
{
    SmtpAccount a;
    {
        std::lock_guard<std::mutex> lk(s_mtxAccounts);
        a = s_smtp;
    }
    // At most 21 arguments and the closing null are stored, 19 of them without an attachment.
    // Adding options means checking this size.
    const char *argv[24];
    int n = 0;
    argv[n++] = ALARM_MAIL_PROGRAM;
    argv[n++] = "-t";
    argv[n++] = a.szReceiver;
    argv[n++] = "-f";
    argv[n++] = a.szSender;
    argv[n++] = "-smtp";
    argv[n++] = a.szServer;
    argv[n++] = "-auth";
    argv[n++] = "-user";
    argv[n++] = a.szUser;
    argv[n++] = "-pass";
    argv[n++] = a.szPass;
    argv[n++] = "-sub";
    argv[n++] = ALARM_MAIL_SUBJECT;
    argv[n++] = "-M";
    argv[n++] = pszText ? pszText : "";
    argv[n++] = "+bc";
    argv[n++] = "+cc";
    argv[n++] = "-ehlo";
    // The programs open the files themselves: they get the host path.
    const std::string strAttach = pszAttach && *pszAttach ? DevPath(pszAttach) : std::string();
    // argv holds pointers into strAttach and the local account copy, so both have to live until
    // SpawnDetached has returned.
    if (!strAttach.empty()) {
        argv[n++] = "-attach";
        argv[n++] = strAttach.c_str();
    }
    argv[n] = nullptr;
    // The command line holds the password: only the attachment is logged.
    trace_print("SendAlarmMail(): mail to %s, attachment %s\n", a.szReceiver,
                pszAttach && *pszAttach ? pszAttach : "(none)");
    // A result of 1 means that the mail program was started, not that the mail was delivered.
    if (!SpawnDetached(argv)) {
        trace_print("SendAlarmMail(): %s not started\n", ALARM_MAIL_PROGRAM);
        return 0;
    }
    return 1;
}

int FtpPutFile(const char *pszLocalPath)
{
    if (!pszLocalPath || !*pszLocalPath)
        return 0;
    FtpAccount a;
    {
        std::lock_guard<std::mutex> lk(s_mtxAccounts);
        a = s_ftp;
    }
    char szRemote[ALARM_TEXT_MAX];
    if (!FtpRemoteName(a.szRemotePath, pszLocalPath, szRemote, sizeof szRemote)) {
        trace_print("FtpPutFile(%s): remote name too long\n", pszLocalPath);
        return 0;
    }
    // Gives a file that is still being created time to appear, 100 ms per try, and goes on even
    // when it does not. The caller is held up meanwhile, and for FtpUploadTask that is the
    // scheduler.
    for (int i = 0; i < ALARM_FILE_WAIT_TRIES; i++) {
        struct stat st;
        if (DevStat(pszLocalPath, &st) == 0)
            break;
        usleep(100 * 1000);
    }
    char szPort[16];
    snprintf(szPort, sizeof szPort, "%d", a.nPort);
    const std::string strLocal = DevPath(pszLocalPath);
    const char *argv[] = {ALARM_FTP_PROGRAM, "-u", a.szUser, "-p", a.szPass, "-P", szPort, a.szServer,
                          szRemote, strLocal.c_str(), nullptr};
    trace_print("FtpPutFile(): %s to %s:%d %s\n", pszLocalPath, a.szServer, a.nPort, szRemote);
    if (!SpawnDetached(argv)) {
        trace_print("FtpPutFile(): %s not started\n", ALARM_FTP_PROGRAM);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- pure parts

int FormatAlarmMsg(const AlarmItem *pItem, const char *pszRecFile, const char *pszSnapFile,
                   char *pszOut, int nSize)
{
    if (!pszOut || nSize <= 0)
        return 0;
    pszOut[0] = 0;
    if (!pItem)
        return 0;
    // Kinds outside the table become 0, "unknown", so the index stays within kKindNames.
    const int nKind = pItem->nKind >= 0 && pItem->nKind <= ALARM_KIND_FAULT ? pItem->nKind : 0;
    std::string s;
    char szLine[ALARM_TEXT_MAX + 32];
    // The precision stops the copy after ALARM_DESC_SIZE - 1 characters even if the description
    // has no terminating zero.
    snprintf(szLine, sizeof szLine, "ALARM: %u\r\nType: %s\r\nTime: %u\r\nDescribe: %.*s\r\n",
             pItem->nSeq, kKindNames[nKind], pItem->nTime, ALARM_DESC_SIZE - 1, pItem->szDesc);
    s = szLine;
    if (pszRecFile && *pszRecFile)
        s.append("RecFile: ").append(pszRecFile).append("\r\n");
    if (pszSnapFile && *pszSnapFile)
        s.append("SnapFile: ").append(pszSnapFile).append("\r\n");
    // The empty line closes the block, which keeps the alarms apart when GetAlarmList strings them
    // together.
    s += "\r\n";
    if (s.size() > ALARM_TEXT_MAX - 1)
        s.resize(ALARM_TEXT_MAX - 1);
    CopyText(pszOut, (size_t)nSize, s.c_str());
    // The number of characters really in pszOut, without the zero: a text of 50 in a buffer of 10
    // returns 9.
    const size_t nKept = s.size() < (size_t)nSize - 1 ? s.size() : (size_t)nSize - 1;
    return (int)nKept;
}

int RescaleAlarmArea(const char *pszText, unsigned int nW, unsigned int nH, unsigned int nW2,
                     unsigned int nH2, char *pszOut, int nSize)
{
    if (!pszText || !pszOut || nSize <= 0)
        return 0;
    // The unchanged text is put out first, so an early return with 0 still leaves something usable
    // in pszOut.
    CopyText(pszOut, (size_t)nSize, pszText);
    const char *p = strstr(pszText, "Area={");
    if (!p || !nW || !nH)
        return 0;
    const char *pNums = p + 6;
    unsigned int l, t, w, h;
    int nEnd = 0;
    // %n is stored only after the closing brace has matched. Four numbers without a brace leave
    // nEnd at 0 and are refused.
    if (sscanf(pNums, "%u,%u,%u,%u}%n", &l, &t, &w, &h, &nEnd) != 4 || nEnd == 0)
        return 0;
    // Multiplying before dividing keeps the precision that integer division would lose. From
    // 1920x1080 to 640x360, the area 960,540,480,270 becomes 320,180,160,90.
    unsigned int l2 = nW2 * l / nW, t2 = nH2 * t / nH, w2 = nW2 * w / nW, h2 = nH2 * h / nH;
    if (l2 > nW2) // an area outside the picture stays at its edge
        l2 = nW2;
    if (t2 > nH2)
        t2 = nH2;
    // The position is kept and the size gives way: at width 640, a left edge of 600 with width 100
    // is cut to 40.
    if (l2 + w2 > nW2)
        w2 = nW2 - l2;
    if (t2 + h2 > nH2)
        h2 = nH2 - t2;
    // What stands before and after the area is carried over unchanged.
    int n = snprintf(pszOut, (size_t)nSize, "%.*sArea={%u,%u,%u,%u}%s", (int)(p - pszText), pszText, l2,
                     t2, w2, h2, pNums + nEnd);
    // A cut result could end in the middle of the area, so the original text is put back.
    if (n < 0 || n >= nSize) {
        CopyText(pszOut, (size_t)nSize, pszText);
        return 0;
    }
    return 1;
}

int FtpRemoteName(const char *pszRemotePath, const char *pszLocalPath, char *pszOut, int nSize)
{
    if (!pszOut || nSize <= 0 || !pszLocalPath)
        return 0;
    const char *pszRemote = pszRemotePath ? pszRemotePath : "";
    const char *pszBase = strrchr(pszLocalPath, '/');
    pszBase = pszBase ? pszBase + 1 : pszLocalPath;
    const size_t nLen = strlen(pszRemote);
    // Adds a slash only where one is needed: "./" with "/snapshot/a.jpg" gives "./a.jpg", and "up"
    // gives "up/a.jpg".
    const char *pszSep = nLen == 0 || pszRemote[nLen - 1] == '/' ? "" : "/";
    int n = snprintf(pszOut, (size_t)nSize, "%s%s%s", pszRemote, pszSep, pszBase);
    return n >= 0 && n < nSize;
}

int ParseAlarmIoItem(const char *pszText, int bOutput, AlarmIoItem *pItem)
{
    if (!pszText || !pItem)
        return 0;
    memset(pItem, 0, sizeof *pItem);
    int a[3] = {0, 0, 0};
    int n = sscanf(pszText, "%d,%d,%d", &a[0], &a[1], &a[2]);
    // Only the first number is required; a missing bit or level stays 0. Negative groups and bits
    // are refused.
    if (n < 1 || a[0] < 0 || a[1] < 0)
        return 0;
    pItem->nGroup = a[0];
    pItem->nBit = a[1];
    pItem->nLevel = a[2];
    // The idle level is the opposite of the alarm level, so 1 idles at 0 and 0 at 1; any other
    // level idles at 0. For an input nOther stays 0 and later holds the last level seen.
    if (bOutput)
        pItem->nOther = (a[2] == 0 || a[2] == 1) ? 1 - a[2] : 0; // idle level
    return 1;
}

void AlarmSafeName(const char *pszNick, const char *pszFallback, char *pszOut, int nSize)
{
    if (!pszOut || nSize <= 0)
        return;
    std::string s;
    for (const char *p = pszNick ? pszNick : ""; *p; p++) {
        const unsigned char c = (unsigned char)*p;
        // Separators and control characters are dropped, so the name cannot point into another
        // folder.
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            continue;
        // Dots are dropped only at the start: "../cam" becomes "cam", while "cam.1" stays as it
        // is.
        if (s.empty() && c == '.')
            continue;
        s += (char)c;
    }
    // The fallback is cleaned by the same rules. That call passes no fallback of its own, so it
    // goes only one level deep.
    if (s.empty() && pszFallback && pszNick != pszFallback)
        return AlarmSafeName(pszFallback, nullptr, pszOut, nSize);
    if (s.empty())
        s = "snapshot";
    CopyText(pszOut, (size_t)nSize, s.c_str());
}

// The unsigned difference also copes with a clock that was set back. With an interval of 30, an
// alarm at 100 blocks 129 and lets 130 through; a time of 90 wraps to a huge difference and is due
// as well.
int MdAlarmDue(unsigned int uLast, unsigned int uNow, int nInterval)
{
    return nInterval <= 0 || uNow - uLast >= (unsigned int)nInterval;
}

// Reports only the change to the alarm level, not the level being held. With alarm level 1 and a
// remembered 0, the readings 0, 1, 1, 0, 1 give alarms at the second and the fifth. The comparison
// has to come before the new level is stored.
int GpioInputEdge(AlarmIoItem *pInput, int nLevel)
{
    const int bAlarm = nLevel == pInput->nLevel && nLevel != pInput->nOther;
    pInput->nOther = nLevel;
    return bAlarm;
}
