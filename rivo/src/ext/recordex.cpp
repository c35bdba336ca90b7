// Recording on request. See recordex.h.
#include "ext/recordex.h"

#include "ini/inifile.h"
#include "base/rivolog.h"
#include "ext/recwriter.h"
#include "media/program.h"
#include "recording/rvfile.h"
#include "recording/rvfrtp.h"
#include "recording/storage.h"
#include "server/rtspmethods.h"
#include "server/server.h"
#include "sys/devpath.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Where and how the answer goes when the file work is done.
struct ReplyTo {
    int nSocket;
    // Socket numbers are reused by the system, so the port serial and the session id are kept
    // beside the number to tell the asker from a later connection on the same socket.
    uint64_t uPortSerial;
    uint32_t uSessionId;
    uint32_t uCSeq;
};

// Holds all that the writer thread needs, gathered on the scheduler thread beforehand, so that
// DoStart reads neither the program, the session nor g_Server.
struct StartJob {
    ReplyTo reply;
    // Filled in after RecorderCreate and handed on to the Completion in StartProc. The destructor
    // does not release it.
    Recorder *pRecorder;       // the completion's reference
    std::string strRoot;       // ends in '/'
    std::string strName;       // program name without its '/'
    std::string strFileName;   // empty: a dated name
    std::string strSdp;
    std::string strDeviceId;
    int nEventType = 3;
    int nLimitLen = 0;
    int nMinutePerFile = 5;
    int bAutoDel = 1;
    int nPreSeconds = 0;
    std::vector<std::pair<DataBlock *, char>> pre; // references of ours
    ~StartJob()
    {
        // Runs for a finished job as well as for a discarded one, so the cached blocks are given
        // back on both paths.
        for (auto &p : pre)
            DataBlockRelease(p.first);
    }
};

// Brings the result of DoStart back to the scheduler thread. Whichever of OnCompletion and
// OnCompletionDropped gets it releases the recorder and deletes it.
struct Completion {
    ReplyTo reply;
    const char *pszStatus;
    Recorder *pRecorder;       // one reference
};

// Looks the asker up again from its numbers, because the session may have ended while the file
// work ran. Runs on the scheduler thread.
void SendAnswer(const ReplyTo &to, const char *pszStatus)
{
    RtspPort *pPort = FindPort(to.nSocket);
    RtspSession *pSession = pPort && pPort->uSerial == to.uPortSerial ? FindSession(to.nSocket) : nullptr;
    if (!pSession || pSession->uId != to.uSessionId)
        return; // the asker is gone
    char szReply[256];
    size_t n = RtspFormatReply(szReply, sizeof szReply, pszStatus, 0, to.uCSeq, nullptr, 0, nullptr, nullptr);
    // A reply that cannot be queued ends the session, so pSession must not be used after this
    // call.
    if (n && !SessionQueueReply(pSession, pPort, szReply, n, 0, nullptr))
        DestroySession(pSession);
}

// Takes a recorder out of its program's array and closes it (scheduler thread).
void DropRecorder(Recorder *pRecorder)
{
    // A null program means the recorder was closed already, for instance by a stop that came while
    // its start was still queued. Closing it again would release the same reference twice.
    Program *pProgram = pRecorder->pProgram;
    if (!pProgram)
        return;
    for (int i = 0; i < pProgram->nRecorders; i++) {
        if (pProgram->apRecorders[i] != pRecorder)
            continue;
        // The last entry fills the gap, so the array stays dense but its order changes. With A, B,
        // C and B dropped it becomes A, C.
        pProgram->apRecorders[i] = pProgram->apRecorders[--pProgram->nRecorders];
        pProgram->apRecorders[pProgram->nRecorders] = nullptr;
        RecorderClose(pRecorder);
        return;
    }
}

// Second half of a start, on the scheduler thread. A failed start is taken out of the program
// before its answer is queued; a successful one stays there until it is closed.
void OnCompletion(void *pArg)
{
    Completion *pC = static_cast<Completion *>(pArg);
    if (strcmp(pC->pszStatus, RTSP_200) != 0)
        DropRecorder(pC->pRecorder);
    SendAnswer(pC->reply, pC->pszStatus);
    // Released last: after DropRecorder the writer thread may already have given up the other
    // reference, and this one keeps the recorder alive up to here.
    RecorderRelease(pC->pRecorder);
    delete pC;
}

// Used when the scheduler will not run the completion any more. It may be called on the writer
// thread, so it leaves programs and sessions alone and sends no answer.
void OnCompletionDropped(void *pArg)
{
    Completion *pC = static_cast<Completion *>(pArg);
    RecorderRelease(pC->pRecorder);
    delete pC;
}

// The file work of a start (writer thread). The status line of the answer;
// *ppWriter the started writer on success.
const char *DoStart(StartJob &j, RVFWriter **ppWriter)
{
    *ppWriter = nullptr;
    std::string strSpaceRoot = j.strRoot, strSpaceName = j.strName;
    int bDated = 1;
    if (!j.strFileName.empty()) {
        char szWhy[160];
        if (!RecordPrepareFileName(j.strRoot.c_str(), j.strFileName.c_str(), szWhy, sizeof szWhy)) {
            LogPrintf("StartRecord(%s): %s\r\n", j.strFileName.c_str(), szWhy);
            return RTSP_400_BAD_FILENAME;
        }
        // Space is kept flat in the file's own folder.
        std::string strDir = j.strFileName.substr(0, j.strFileName.rfind('/'));
        // Splits the folder once more into parent and name: "/rec/a/b/x.rvf" gives the folder
        // "/rec/a/b", hence the space root "/rec/a/" and the space name "b".
        size_t nSlash = strDir.rfind('/');
        strSpaceRoot = strDir.substr(0, nSlash + 1);
        strSpaceName = strDir.substr(nSlash + 1);
        bDated = 0;
    }
    // Space is checked before the writer is created, so a full storage is reported without opening
    // a file.
    if (!CheckPathReserveSpace(strSpaceRoot.c_str(), strSpaceName.c_str(), bDated, RECORDEX_RESERVE_MIB, j.bAutoDel)) {
        LogPrintf("NOT enough storage space to record!!!\n");
        return RTSP_500_NO_SPACE;
    }
    RVFWriter *pW = j.strFileName.empty()
                        ? RVFWriterCreateEx(j.strRoot.c_str(), j.strName.c_str(), j.nEventType, nullptr)
                        : RVFWriterCreate(j.strFileName.c_str(), j.nEventType, nullptr);
    // The name the writer really took is read back, to be compared with the requested one and to
    // appear in the log.
    char szFile[STORAGE_PATH_MAX] = "";
    if (pW)
        RVFWriterGetFinalFileName(pW, szFile, sizeof szFile);
    if (!pW || (!j.strFileName.empty() && j.strFileName != szFile)) {
        // Another file took the name meanwhile: never a second name.
        LogPrintf("Create record file(%s) failed!\r\n", j.strFileName.empty() ? j.strName.c_str()
                                                                            : j.strFileName.c_str());
        if (pW)
            RVFWriterClose(pW); // no SDP yet: nothing is left
        return pW ? RTSP_400_BAD_FILENAME : RTSP_500_NO_SPACE;
    }
    LogPrintf("StartRecord(%s) Limited=%dseconds, PreRecord=%dseconds\r\n", szFile, j.nLimitLen, j.nPreSeconds);
    // Still ahead of the SDP, so a plain close is enough here; the failures further down use
    // RVFWriterAbandon instead.
    if (!RVFWriterSetReserveMinSpace(pW, RECORDEX_RESERVE_MIB, j.bAutoDel)) {
        LogPrintf("NOT enough storage space to record!!!\n");
        RVFWriterClose(pW);
        return RTSP_500_NO_SPACE;
    }
    if (!j.strDeviceId.empty())
        RVFWriterSetDeviceId(pW, j.strDeviceId.c_str());
    // The order is SDP, durations, start. Minutes become seconds on the way: 5 minutes per file
    // are passed as 300.
    if (!RVFWriterSetSdp(pW, j.strSdp.c_str()) ||
        !RVFWriterSetMaxDuration(pW, (unsigned)j.nMinutePerFile * 60u, (unsigned)j.nLimitLen) ||
        !RVFWriterStart(pW)) {
        RVFWriterAbandon(pW);
        return RTSP_500_NO_SPACE;
    }
    // The pre-record is written within the start itself. Live packets of this recorder are queued
    // behind its start item, so they follow the cached ones in the file without a gap or a swap.
    for (const auto &p : j.pre) {
        const DataBlock *b = p.first;
        // The first 4 bytes of a block are the interleaved prefix, whose second byte is the
        // channel; the RTP packet begins behind them.
        if (RVFWriterWriteRtpSample(pW, DataBlockBytes(b) + 4, b->nLen - 4, p.second, b->uMediaTime) < 0) {
            LogPrintf("StartRecord(%s): the pre-record cannot be written!\r\n", szFile);
            RVFWriterAbandon(pW);
            return RTSP_500_NO_SPACE;
        }
    }
    *ppWriter = pW;
    return RTSP_200;
}

// The recorder's start procedure, which takes ownership of the job. With bRun 0 it just deletes
// the job and leaves the completion's reference to the caller. With bRun 1 it does the file work,
// passes that reference on and returns the writer, which the recorder then owns.
RVFWriter *StartProc(void *pvJob, int bRun)
{
    StartJob *pJob = static_cast<StartJob *>(pvJob);
    RVFWriter *pW = nullptr;
    if (bRun) {
        Completion *pC = new (std::nothrow) Completion;
        const char *pszStatus = DoStart(*pJob, &pW);
        if (pC) {
            *pC = {pJob->reply, pszStatus, pJob->pRecorder};
            RecorderPostToScheduler(OnCompletion, OnCompletionDropped, pC);
        } else {
            // Without a Completion nobody can be answered, but the reference must still be given
            // back or the recorder would leak.
            RecorderRelease(pJob->pRecorder);
        }
        pJob->pRecorder = nullptr;
    }
    delete pJob;
    return pW;
}

int Answer(RtspSession *pSession, RtspPort *pPort, const char *pszStatus)
{
    return SessionReply(pSession, pPort, pszStatus, 0, nullptr, nullptr);
}

// The audio, video or data letter of a cached frame, as the fan-out gives it.
char ChannelOf(const Program *pProgram, const DataBlock *pBlock)
{
    // Video is known by its flag. Other blocks are told apart by the channel number in their
    // prefix: the audio track's channel gives 'a', the rest 'u'.
    if (pBlock->uFlags & DB_VIDEO)
        return 'v';
    int nChannel = DataBlockBytes(pBlock)[1];
    if (pProgram->nAudioTrack >= 0 && nChannel == pProgram->aTracks[pProgram->nAudioTrack].nRtpChannel)
        return 'a';
    return 'u';
}

DataBlock *CacheNextBlock(Program *pProgram, DataBlock *pBlock)
{
    return reinterpret_cast<DataBlock *>(ListNext(&pProgram->cache, reinterpret_cast<uintptr_t>(pBlock), 0));
}

// The manual recording of a stop: the first recorder of event type 3.
int StopManual(Program *pProgram)
{
    // Stops one recorder at most, and recorders of other event types go on. The removal is the
    // same swap with the last entry as in DropRecorder.
    for (int i = 0; i < pProgram->nRecorders; i++) {
        Recorder *pRecorder = static_cast<Recorder *>(pProgram->apRecorders[i]);
        if (pRecorder->nEventType != RVF_EVENT_MANUAL)
            continue;
        pProgram->apRecorders[i] = pProgram->apRecorders[--pProgram->nRecorders];
        pProgram->apRecorders[pProgram->nRecorders] = nullptr;
        RecorderClose(pRecorder);
        return 1;
    }
    return 0;
}

// A clamped setting read again from the configuration file.
int ReadStorage(const char *pszKey, int nDefault, int nMax)
{
    int n = IniReadInt(&g_IniRivo, "STORAGE", pszKey, nDefault, g_Server.szCfgPath);
    // With a maximum of 60, a configured -1 becomes 0 and 99 becomes 60.
    return n < 0 ? 0 : (n > nMax ? nMax : n);
}

// First half of a start, on the scheduler thread: it collects the job, registers the recorder with
// the program and queues the start. Failures found here are answered at once; otherwise
// OnCompletion answers later.
int StartRecord(RtspSession *pSession, RtspPort *pPort, Program *pProgram, const RecordExParams &params)
{
    if (pProgram->nRecorders >= PROGRAM_MAX_RECORDERS)
        return Answer(pSession, pPort, RTSP_200);
    // Without bControlUsers the three settings are refreshed before each new recording, so a
    // changed configuration file counts from the next start on.
    if (!g_Server.bControlUsers) {
        g_Server.bAutoDelOldFile = IniReadInt(&g_IniRivo, "STORAGE", "AutoDelOldFile", 1, g_Server.szCfgPath);
        g_Server.nPreRecordLen = ReadStorage("PreRecordLen", 3, 10);
        g_Server.nMinutePerFile = ReadStorage("MinutePerFile", 5, 60);
    }
    StartJob *pJob = new (std::nothrow) StartJob;
    if (!pJob)
        return Answer(pSession, pPort, RTSP_500_NO_SPACE);
    // Numbers are stored instead of pointers, since port and session may be gone by the time of
    // the answer. The sequence number is saved now because later requests may change the
    // session's.
    pJob->reply = {pPort->nSocket, pPort->uSerial, pSession->uId, pSession->uReplySeq};
    pJob->strRoot = g_Server.szRecordRoot;
    // Skips the leading '/' of the program name.
    pJob->strName = pProgram->pszName + 1;
    pJob->strFileName = params.szFileName;
    // The packets carry the viewers' clocks (H.264 at 90 kHz): so does the
    // file's SDP, without what viewers may not see.
    pJob->strSdp = pProgram->pszViewSdp ? pProgram->pszViewSdp
                                        : std::string(pProgram->pszSdp, SdpServedLength(pProgram->pszSdp));
    char szNick[64];
    if (SdpGetSessionAttr(pProgram->pszSdp, "NickName", szNick, 32))
        pJob->strDeviceId = szNick;
    pJob->nEventType = params.nEventType;
    pJob->nLimitLen = params.nLimitLen;
    pJob->nMinutePerFile = g_Server.nMinutePerFile;
    pJob->bAutoDel = g_Server.bAutoDelOldFile;
    // Seconds of pre-record are asked for by alarm recordings alone, and they cannot exceed the
    // cache window in whole seconds: a window of 2500 ms cuts a setting of 3 down to 2.
    int nPre = params.nEventType == RVF_EVENT_ALARM ? g_Server.nPreRecordLen : 0;
    int nWindow = (int)(pProgram->uCacheWindowMs / 1000);
    pJob->nPreSeconds = nPre > nWindow ? nWindow : nPre;
    for (DataBlock *b = PreRecordStart(pProgram, pJob->nPreSeconds); b; b = CacheNextBlock(pProgram, b)) {
        // The reference keeps the block alive until the job is deleted, even if the cache lets go
        // of it before the writer thread gets there.
        DataBlockAddRef(b);
        pJob->pre.push_back({b, ChannelOf(pProgram, b)});
    }
    // When this fails the job is already deleted, because RecorderCreate calls StartProc with bRun
    // 0. It must not be deleted or read afterwards.
    Recorder *pRecorder = RecorderCreate(params.nEventType, StartProc, pJob);
    if (!pRecorder)
        return Answer(pSession, pPort, RTSP_500_NO_SPACE);
    // Must be set before RecorderQueueStart, as the writer thread may run and delete the job right
    // after that call.
    pJob->pRecorder = pRecorder;
    ProgramAddRecorder(pProgram, pRecorder);
    // DropRecorder finds the array through this pointer, so it has to be set before the first path
    // that may drop the recorder.
    pRecorder->pProgram = pProgram;
    if (!RecorderQueueStart(pRecorder)) {
        // Closing a recorder whose start was not queued also discards its job, through CloseNow.
        DropRecorder(pRecorder);
        RecorderRelease(pRecorder); // the completion's reference: there is none
        return Answer(pSession, pPort, RTSP_500_NO_SPACE);
    }
    return 1; // answered when the file work is done
}

bool Digits(const char *p, size_t n, long nMax, long *pn)
{
    // At most nine digits, so the sum cannot overflow even a 32-bit long: the largest value is
    // 999999999. An empty value is refused, leading zeros are accepted.
    if (n == 0 || n > 9)
        return false;
    long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (!isdigit((unsigned char)p[i]))
            return false;
        v = v * 10 + (p[i] - '0');
    }
    if (v > nMax)
        return false;
    *pn = v;
    return true;
}

} // namespace

int ParseRecordExParam(const char *pszParam, RecordExParams *p)
{
    // Defaults come first, so parameters without any known item mean a manual recording with no
    // limit and no file name.
    memset(p, 0, sizeof *p);
    p->nEventType = RVF_EVENT_MANUAL;
    if (!pszParam)
        return 0;
    for (const char *s = pszParam; *s;) {
        const char *e = strchr(s, '&');
        size_t n = e ? (size_t)(e - s) : strlen(s);
        // The search ends with the item, so an '=' of the next item is not taken for this one's.
        const char *pEq = (const char *)memchr(s, '=', n);
        long v = 0;
        if (n == 8 && strncmp(s, "Cmd=stop", 8) == 0) {
            p->bStop = 1;
        } else if (pEq && pEq - s == 9 && strncmp(s, "EventType", 9) == 0) {
            // The value's length is the item's length less name and '='. "EventType=2" has 11
            // characters, which leaves 1 digit. The range up to 3 is checked by Digits, the lower
            // bound here.
            if (!Digits(pEq + 1, n - 10, 3, &v) || v < 1)
                return 0;
            p->nEventType = (int)v;
        } else if (pEq && pEq - s == 8 && strncmp(s, "LimitLen", 8) == 0) {
            if (!Digits(pEq + 1, n - 9, RECORDEX_MAX_LIMIT, &v))
                return 0;
            p->nLimitLen = (int)v;
        } else if (pEq && pEq - s == 8 && strncmp(s, "FileName", 8) == 0) {
            size_t nName = n - 9;
            // Checked before the copy; the buffer has one byte more than this maximum, for the
            // terminator.
            if (nName > RECORDEX_FILENAME_MAX)
                return 0;
            memcpy(p->szFileName, pEq + 1, nName);
            p->szFileName[nName] = '\0';
        }
        // An item given twice overwrites the earlier value, and empty items between two '&' are
        // stepped over.
        s += n;
        if (*s == '&')
            s++;
    }
    return 1;
}

int RecordFileNameAcceptable(const char *pszRoot, const char *pszName)
{
    size_t nRoot = strlen(pszRoot), n = strlen(pszName);
    // At least one character must stand between the root and ".rvf": below "/rec/" (5 characters)
    // a name needs 10 or more, as "/rec/a.rvf" has.
    if (nRoot == 0 || pszRoot[nRoot - 1] != '/' || n <= nRoot + 4 || n > RECORDEX_FILENAME_MAX ||
        strncmp(pszName, pszRoot, nRoot) != 0 || strcasecmp(pszName + n - 4, ".rvf") != 0)
        return 0;
    if (strstr(pszName, "..") || strstr(pszName, "//") || pszName[nRoot] == '/')
        return 0;
    for (size_t i = nRoot; i < n; i++) {
        unsigned char c = (unsigned char)pszName[i];
        if (!isalnum(c) && c != '.' && c != '_' && c != '-' && c != '/')
            return 0;
    }
    // Refuses a bare ".rvf" in a subfolder, which the length test above lets through.
    return pszName[n - 5] != '/';
}

// Runs on the writer thread, repeats the text rules and then walks the folders from the root down,
// since a folder can be made only when its parent exists.
int RecordPrepareFileName(const char *pszRoot, const char *pszName, char *pszWhy, size_t nWhy)
{
    if (!RecordFileNameAcceptable(pszRoot, pszName)) {
        snprintf(pszWhy, nWhy, "not a name of an .rvf file below %s", pszRoot);
        return 0;
    }
    // SECURITY: every folder below the root is a real folder of the tree
    // (made here when missing, never a link), and the last one resolves inside
    // the root.
    std::string strName = pszName;
    std::string strPath(pszRoot, strlen(pszRoot) - 1);
    size_t nAt = strlen(pszRoot);
    for (size_t nSlash; (nSlash = strName.find('/', nAt)) != std::string::npos; nAt = nSlash + 1) {
        strPath = strName.substr(0, nSlash);
        struct stat st;
        if (DevLstat(strPath.c_str(), &st) != 0) {
            // EEXIST is accepted because someone else may make the folder between the two calls.
            // The second lstat then tells what really stands there.
            if (errno != ENOENT || (DevMkdir(strPath.c_str(), 0755) != 0 && errno != EEXIST) ||
                DevLstat(strPath.c_str(), &st) != 0) {
                snprintf(pszWhy, nWhy, "folder %s cannot be made", strPath.c_str());
                return 0;
            }
        }
        // lstat does not follow links, so a link to a folder fails this test too.
        if (!S_ISDIR(st.st_mode)) {
            snprintf(pszWhy, nWhy, "%s is not a folder", strPath.c_str());
            return 0;
        }
    }
    char szRoot[PATH_MAX], szDir[PATH_MAX];
    std::string strDir = strName.substr(0, strName.rfind('/'));
    if (!DevRealpath(pszRoot, szRoot) || !DevRealpath(strDir.c_str(), szDir)) {
        snprintf(pszWhy, nWhy, "folder %s cannot be resolved", strDir.c_str());
        return 0;
    }
    size_t nReal = strlen(szRoot);
    // A common prefix is not enough: with the root "/mnt/rec", the folder "/mnt/rec2" matches 8
    // characters but goes on with '2' and is refused. The root "/" already ends in its slash, so
    // the next character is not tested there.
    if (strncmp(szDir, szRoot, nReal) != 0 || (szDir[nReal] != '/' && szDir[nReal] != '\0' && nReal > 1)) {
        snprintf(pszWhy, nWhy, "folder %s lies outside the recording root", strDir.c_str());
        return 0;
    }
    std::string strTemp = strName + RVF_TEMP_SUFFIX;
    struct stat st;
    if (DevLstat(pszName, &st) == 0 || DevLstat(strTemp.c_str(), &st) == 0) {
        snprintf(pszWhy, nWhy, "the file exists");
        return 0;
    }
    return 1;
}

DataBlock *PreRecordStart(Program *pProgram, int nSeconds)
{
    DataBlock *pNewest = reinterpret_cast<DataBlock *>(ListLast(&pProgram->cache, 0));
    if (!pNewest)
        return nullptr;
    // The cache window starts at pCacheStart: the key frames kept before it
    // alone are no continuous media.
    DataBlock *pLow = pProgram->pCacheStart ? pProgram->pCacheStart
                                            : reinterpret_cast<DataBlock *>(ListFirst(&pProgram->cache, 0));
    DataBlock *pFrom = pLow;
    if (nSeconds > 0) {
        // Media times are in milliseconds. The signed difference below stays right when the 32-bit
        // clock wraps between the two blocks.
        int32_t nBack = nSeconds * 1000;
        for (DataBlock *b = pNewest; b; b = reinterpret_cast<DataBlock *>(
                                            ListPrev(&pProgram->cache, reinterpret_cast<uintptr_t>(b), 0))) {
            // With the newest block at 10000 and 3 seconds asked for, the walk back stops at the
            // first block of time 7000 or less. If it meets pLow first, pFrom remains the start of
            // the window.
            if ((int32_t)(pNewest->uMediaTime - b->uMediaTime) >= nBack) {
                pFrom = b;
                break;
            }
            if (b == pLow)
                break;
        }
    }
    // From there the search goes forward to a key frame, as decoding cannot begin in the middle of
    // a picture group. The pre-record may thus be shorter than asked.
    for (DataBlock *b = pFrom; b; b = CacheNextBlock(pProgram, b))
        if ((b->uFlags & (DB_VIDEO | DB_KEY)) == (DB_VIDEO | DB_KEY))
            return b;
    return nullptr;
}

int HandleRecordEx(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg)
{
    if (!g_Server.bRecord)
        return Answer(pSession, pPort, RTSP_405);
    Program *pProgram = pSession->pProgram;
    if (!pProgram || !pProgram->bLive || !pProgram->pszSdp)
        return Answer(pSession, pPort, RTSP_400_NO_RECORDEX);
    // SECURITY: only the program's pusher, or a viewer of it that logged in
    // with control rights (level 0 or 1), records or stops.
    int bPusher = GetPusherSession(pProgram) == pSession;
    int bViewer = pSession->bAuthed && pSession->nUserLevel <= 1 && FindViewer(pProgram, pSession);
    if (!bPusher && !bViewer) {
        LogPrintf("RECORDEX(%s) of session %u (level %d) refused.\r\n", pProgram->pszName, pSession->uId,
                  pSession->nUserLevel);
        return Answer(pSession, pPort, RTSP_403);
    }
    const char *pszParam = GetHeaderValue(pMsg, "ActionParam");
    if (!pszParam)
        return Answer(pSession, pPort, RTSP_400_NO_ACTIONPARAM);
    RecordExParams params;
    if (!ParseRecordExParam(pszParam, &params))
        return Answer(pSession, pPort, RTSP_400_BAD_ACTIONPARAM);
    // A stop is answered 200 whether or not a manual recording was running, and the other
    // parameters are ignored.
    if (params.bStop) {
        StopManual(pProgram);
        return Answer(pSession, pPort, RTSP_200);
    }
    // The text rules need no file access, so a bad name is refused here without occupying the
    // writer thread.
    if (params.szFileName[0] && !RecordFileNameAcceptable(g_Server.szRecordRoot, params.szFileName))
        return Answer(pSession, pPort, RTSP_400_BAD_FILENAME);
    return StartRecord(pSession, pPort, pProgram, params);
}

void RecordExInstall(void)
{
    RecorderInstall();
    RtspSetMethodHandler("RECORDEX", HandleRecordEx);
}
