// Local recording and storage mounting. See record.h.
#include "media/record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "config/cfgschema.h"
#include "link/pushlink.h"
#include "media/encoders.h"
#include "recording/rvfile.h"
#include "recording/storage.h"
#include "rtsp/librtsp.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"

namespace {

// InitRecord fills these settings. The three atomics can also be changed later through
// SetRecordSetting while other threads read them. The plain fields have no lock, so they may
// change only while nobody is recording.
struct Settings {
    int bEnable = 0;
    int nStorageType = 0;
    char szRecordPath[128] = "/record";
    std::atomic<int> nPreRecordLen{0};
    std::atomic<int> nMinutePerFile{5};
    std::atomic<int> bAutoDelOldFile{1};
} g_set;

// Per program (by its section number).
struct ProgRec {
    // Taken before g_mtxRecord wherever both are needed, and held across the writer calls. A
    // writer picked from the array therefore cannot be closed while a sample is still going into
    // it.
    std::mutex mtxWrite;             // samples and closes of this program's writers
    RVFWriter *apWriters[RECORD_MAX_WRITERS] = {};
    int nWriters = 0;                // under g_mtxRecord
    // Updated together with nWriters. It lets WriteRecordSample and IsProgRecording answer for an
    // idle program without taking a lock.
    std::atomic<int> nActive{0};     // nWriters, read without the lock
    time_t tmScheduleRecEndTime = 0; // local seconds, push thread
    int bRecordEx = 0;               // a RECORDEX was sent (under g_mtxRecord)
    int nLastRecordEx = 0;           // its getElapsedTime()
    std::atomic<int> nScheduleFails{0}; // failed schedule starts in a row (push thread writes)
    int nScheduleRetryAt = 0;           // Elapsed() of the next try after one (push thread)
};

// Shared by all programs, so it is held just long enough to read or change an array. Writers are
// closed after it is released, which keeps slow file work in one program from holding up the
// others.
std::mutex g_mtxRecord; // RecordMutex: the writer arrays
ProgRec g_aProgs[CFG_MAX_PROG_CHNS];
std::atomic<unsigned> g_uJpegScheduleTold{0}; // programs whose schedule was refused (bit per index)
time_t g_tInit = 0;
std::string g_strCfgPath;

// Stays locked while the mount tools run. A second caller waits and then gets the fresh result
// instead of starting another mount.
std::mutex g_mtxStorage; // one storage check at a time; its kept result
int g_bStorageChecked = 0;
int g_nStorageAt = 0;
int g_bStorageOk = 0;

// Replacement clocks set by RecordSetClocks; null means the real one. Time is read through
// Elapsed() and Wall(), so back-off, storage checks and schedules all follow the replacement.
int (*g_pfnElapsed)(void) = nullptr;
time_t (*g_pfnWall)(void) = nullptr;

int Elapsed() { return g_pfnElapsed ? g_pfnElapsed() : getElapsedTime(); }
time_t Wall() { return g_pfnWall ? g_pfnWall() : StorageWallTime(); }

// Null for a missing program or an index outside the array. Callers test for it and treat such a
// program as one that has no recorder.
ProgRec *RecOf(const ProgRecord *pProg)
{
    return pProg && pProg->nIndex >= 0 && pProg->nIndex < CFG_MAX_PROG_CHNS ? &g_aProgs[pProg->nIndex] : nullptr;
}

// The stream name the program is pushed under (at most 63 characters).
std::string ProgName(const ProgRecord *pProg)
{
    char szUrl[CFG_URL_SIZE];
    // Without a push URL from the session, the configured target supplies the name.
    if (!PushSessionGetUrl(pProg, szUrl, sizeof szUrl))
        snprintf(szUrl, sizeof szUrl, "%s", pProg->szTargetURL);
    return std::string(PushStreamName(szUrl)).substr(0, 63);
}

// Takes w out of the program's array (under g_mtxRecord). 1 when it was there.
int RemoveWriter(ProgRec *r, RVFWriter *w)
{
    for (int i = 0; i < r->nWriters; i++) {
        if (r->apWriters[i] != w)
            continue;
        // The last writer moves into the freed slot, so order is not kept: removing A from {A, B,
        // C} leaves {C, B}. Code that walks the array while removing needs its own copy, as
        // WriteRecordSample has.
        r->apWriters[i] = r->apWriters[--r->nWriters];
        r->apWriters[r->nWriters] = nullptr;
        r->nActive.store(r->nWriters);
        return 1;
    }
    return 0;
}

// --- storage ---------------------------------------------------------------

int RunTool(const char *const argv[], const char *pszLog)
{
    int nExit = -1;
    if (!SpawnRun(argv, RECORD_MOUNT_WAIT_MS, &nExit))
        nExit = -1;
    trace_print("%s=%d\n", pszLog, nExit);
    return nExit;
}

// 1 when /proc/mounts lists a mount on pszDir.
int IsMounted(const char *pszDir)
{
    FILE *f = DevFopen("/proc/mounts", "r");
    if (!f)
        return 0;
    char szLine[512];
    int bFound = 0;
    while (!bFound && fgets(szLine, sizeof szLine, f)) {
        char szDev[256], szDir[256];
        if (sscanf(szLine, "%255s %255s", szDev, szDir) == 2 && strcmp(szDir, pszDir) == 0)
            bFound = 1;
    }
    fclose(f);
    return bFound;
}

// Makes and removes a probe file in pszDir: 1, 0 with errno.
int ProbeWrite(const char *pszDir)
{
    char szProbe[300];
    snprintf(szProbe, sizeof szProbe, "%s/.rec-probe-%d", pszDir, (int)getpid());
    // O_EXCL together with the process id in the name means the probe creates a new file and never
    // writes into one that is already there.
    int fd = DevOpen(szProbe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return 0;
    int bOk = write(fd, "x", 1) == 1;
    // Kept because the close and the unlink below may change errno, and CheckStorageNow chooses
    // between remounting and giving up by that value.
    int nErr = errno;
    bOk = close(fd) == 0 && bOk;
    if (!bOk)
        nErr = errno ? errno : nErr;
    DevUnlink(szProbe);
    errno = nErr;
    return bOk;
}

// Finds the partition, mounts it on the parent of RecordPath and proves it writable with a probe
// file, remounting once if it turns out read-only. CheckStorage calls this under g_mtxStorage and
// keeps the answer.
int CheckStorageNow()
{
    int nType = g_set.nStorageType;
    char szDev[96] = "";
    // The first partition node that exists wins and ends the loop. Type 1 looks at the mmc names;
    // any other type that gets here looks at the scsi names.
    for (int i = 0; i < 4 && !szDev[0]; i++) {
        char sz[96];
        if (nType == 1)
            snprintf(sz, sizeof sz, "/dev/mmc/blk%d/part1", i);
        else
            snprintf(sz, sizeof sz, "/dev/scsi/host%d/bus0/target0/lun0/part1", i);
        if (IsFileExisted(sz))
            snprintf(szDev, sizeof szDev, "%s", sz);
    }
    if (!szDev[0])
        return 0;
    // RecordPath names a folder inside the storage: the storage goes on its parent.
    std::string strDir = g_set.szRecordPath;
    // For example "/mnt/sd/record" has its last slash at 7 and gives "/mnt/sd". The default
    // "/record" gives an empty string and is refused below, since the storage would have to go on
    // the root.
    size_t nSlash = strDir.rfind('/');
    strDir = nSlash == std::string::npos ? std::string() : strDir.substr(0, nSlash);
    if (strDir.empty() || strDir == "/") {
        trace_print("CheckStorage(): RecordPath %s leaves no folder to mount the storage on!\n", g_set.szRecordPath);
        return 0;
    }
    const char *const aMount[] = {"mount", "-t", "vfat", szDev, strDir.c_str(), nullptr};
    std::string strLog = std::string("mount -t vfat ") + szDev + " " + strDir;
    // The exit code alone does not decide: after 0 or 255 the folder must also be listed in
    // /proc/mounts, or recordings would land in the bare folder underneath.
    int nExit = RunTool(aMount, strLog.c_str());
    // 255: the storage is mounted already.
    if ((nExit != 0 && nExit != 255) || !IsMounted(strDir.c_str()))
        return 0;
    if (ProbeWrite(strDir.c_str()))
        return 1;
    // Only a read-only file system is worth a remount; any other write error ends the check.
    if (errno != EROFS) {
        trace_print("[write test in %s] failed: %s\n", strDir.c_str(), strerror(errno));
        return 0;
    }
    const char *const aRemount[] = {"mount", "-o", "remount,rw", szDev, strDir.c_str(), nullptr};
    strLog = std::string("mount -o remount,rw ") + szDev + " " + strDir;
    if (RunTool(aRemount, strLog.c_str()) != 0)
        return 0;
    // A remount that reports success is still tested, because a file that can really be written is
    // what the recorder needs.
    if (!ProbeWrite(strDir.c_str())) {
        trace_print("[write test in %s] failed: %s\n", strDir.c_str(), strerror(errno));
        return 0;
    }
    return 1;
}

// --- starting and stopping -------------------------------------------------------

// Starts a recording: 1 with the final file name in pszName (when given).
int StartRecordEx(ProgRecord *pProg, int nType, int nLimitS, char *pszName, size_t nNameSize)
{
    // Cleared first, so that every failing return leaves an empty name.
    if (pszName && nNameSize)
        pszName[0] = '\0';
    ProgRec *r = RecOf(pProg);
    if (!g_set.bEnable || !r)
        return 0;
    {
        // An early refusal that spares the storage work. The lock is not kept during that work, so
        // the count is tested again before the writer is entered.
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        if (r->nWriters >= RECORD_MAX_WRITERS)
            return 0;
    }
    std::string strName = ProgName(pProg);
    trace_print("StartRecord(%s, Type=%d, Limited=%dseconds)\n", strName.c_str(), nType, nLimitS);
    if (!CheckStorage()) {
        trace_print("Storage device(Type=%d) doesn't present or is read-only!\n", g_set.nStorageType);
        return 0;
    }
    int bAutoDel = g_set.bAutoDelOldFile.load();
    if (!CheckPathReserveSpace(g_set.szRecordPath, strName.c_str(), 1, RECORD_RESERVE_START_MIB, bAutoDel)) {
        trace_print("NOT enough storage space in %s to record!!!\n", g_set.szRecordPath);
        return 0;
    }
    // The session description of the push session: without one nothing can be recorded.
    std::string strSdp;
    // The description is copied into strSdp while the client is borrowed, so nothing below depends
    // on the client once it is released.
    RtspClient *pClient = PushSessionAcquire(pProg, 0);
    if (pClient) {
        const char *pszSdp = RtspGetSdp(pClient);
        strSdp = pszSdp ? pszSdp : "";
        PushSessionRelease(pProg, pClient);
    }
    if (strSdp.empty()) {
        trace_print("StartRecord(%s): the program has no session description yet!\n", strName.c_str());
        return 0;
    }
    RVFWriter *pW = RVFWriterCreateEx(g_set.szRecordPath, strName.c_str(), nType, nullptr);
    if (!pW) {
        trace_print("Create record file() failed!\n");
        return 0;
    }
    RVFWriterSetReserveMinSpace(pW, RECORD_RESERVE_MIB, bAutoDel);
    size_t nNick = strSdp.find("a=NickName:");
    if (nNick != std::string::npos) {
        // 11 is the length of "a=NickName:". A line "a=NickName:cam1" yields "cam1"; the name ends
        // at the line break or at the end of the text and is cut to 31 characters.
        nNick += 11;
        size_t nEnd = strSdp.find_first_of("\r\n", nNick);
        std::string strNick = strSdp.substr(nNick, (nEnd == std::string::npos ? strSdp.size() : nEnd) - nNick);
        RVFWriterSetDeviceId(pW, strNick.substr(0, 31).c_str());
    }
    // The description and the limits go in before the start, and the first failing call skips the
    // rest. File length is turned from minutes into seconds, so 5 becomes 300. A writer that fails
    // here was never listed, so it is abandoned directly.
    if (!RVFWriterSetSdp(pW, strSdp.c_str()) ||
        !RVFWriterSetMaxDuration(pW, (unsigned)g_set.nMinutePerFile.load() * 60u, (unsigned)nLimitS) ||
        !RVFWriterStart(pW)) {
        trace_print("StartRecord(%s): the file cannot be started!\n", strName.c_str());
        RVFWriterAbandon(pW);
        return 0;
    }
    // Asked before the writer is entered in the array: from then on the push thread may close it
    // at any sample, and pW must not be used here any more.
    if (pszName && nNameSize)
        RVFWriterGetFinalFileName(pW, pszName, (int)nNameSize);
    {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        if (r->nWriters < RECORD_MAX_WRITERS) {
            r->apWriters[r->nWriters++] = pW;
            r->nActive.store(r->nWriters);
            return 1;
        }
    }
    // Four started meanwhile.
    RVFWriterAbandon(pW);
    // The name belonged to the abandoned file, so the caller must not see it.
    if (pszName && nNameSize)
        pszName[0] = '\0';
    return 0;
}

// Waits for a sample being written, empties the array under g_mtxRecord and then closes the
// writers from a private copy. Since mtxWrite is held to the end, no sample can reach a writer
// that is being closed.
void CloseProgRecorders(ProgRecord *pProg)
{
    ProgRec *r = RecOf(pProg);
    if (!r)
        return;
    std::lock_guard<std::mutex> lkWrite(r->mtxWrite);
    RVFWriter *apWriters[RECORD_MAX_WRITERS];
    int n;
    {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        n = r->nWriters;
        memcpy(apWriters, r->apWriters, sizeof apWriters);
        memset(r->apWriters, 0, sizeof r->apWriters);
        r->nWriters = 0;
        r->nActive.store(0);
    }
    for (int i = 0; i < n; i++)
        RVFWriterClose(apWriters[i]);
}

// --- hooks of the push sessions ----------------------------------------------

int HookIsRecording(ProgRecord *pProg)
{
    return IsProgRecording(pProg);
}

void HookRecordSample(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t nTimeMs, int nFlags)
{
    WriteRecordSample(pProg, pData, nLen, nTimeMs, nFlags);
}

void HookCheckSchedules(ProgRecord *pProg)
{
    if (pProg->bSchedulesChanged) {
        // Cleared before the file is read, so a change flagged during the reading is picked up by
        // the next call instead of being lost.
        pProg->bSchedulesChanged = 0;
        UpdateProgRecordSchdules(pProg, g_strCfgPath.c_str());
    }
    CheckRecordSchedule(pProg);
}

// No schedule holds (any more): the next one starts without a back-off.
void ScheduleRetryReset(ProgRec *r)
{
    r->nScheduleFails = 0;
    r->nScheduleRetryAt = 0;
}

void HookCloseRecorders(ProgRecord *pProg)
{
    CloseProgRecorders(pProg);
}

// The weekday (0 Sunday) of local seconds since 1970 (a Thursday).
int Weekday(time_t tLocal)
{
    // Day 0 gives 4, Thursday. Three days later, at 259200, the sum is 3 + 4 = 7 and the result 0,
    // Sunday.
    return (int)((tLocal / 86400 + 4) % 7);
}

} // namespace

// Gives the moment today's window opens, or 0 when the entry does not apply today or is already
// over. The result may lie in the future, so the caller still has to compare it with the current
// time.
time_t ScheduleStartTime(const RecScheduleCfg *pEntry, time_t tLocal)
{
    // Bit 0 is Sunday. A mask of 62 has bits 1 to 5 set and means Monday to Friday; 127 has all
    // seven set and needs no weekday.
    if (pEntry->nWeekdays != 127 && !(pEntry->nWeekdays & (1 << Weekday(tLocal))))
        return 0;
    // A time within the first day of 1970 comes from a clock that is not set, or from
    // GetLocalSeconds failing with 0, so no schedule holds.
    if (tLocal <= 86400)
        return 0;
    time_t tMidnight = tLocal - tLocal % 86400;
    // nStart and nEnd count seconds from local midnight, and the end is exclusive. With 28800 and
    // 64800, 10:00 returns today's 08:00, while 18:00 already returns 0.
    if (tLocal >= tMidnight + pEntry->nEnd)
        return 0;
    return tMidnight + pEntry->nStart;
}

time_t ScheduleEndTime(const RecScheduleCfg *pEntry, time_t tLocal)
{
    if (pEntry->nWeekdays != 127 && !(pEntry->nWeekdays & (1 << Weekday(tLocal))))
        return 0;
    time_t tMidnight = tLocal <= 86400 ? 0 : tLocal - tLocal % 86400;
    return tMidnight + pEntry->nEnd;
}

int InitRecord(const ProfileHandle *pHandle)
{
    // Defaults go in first, so a null handle leaves recording disabled with known values instead
    // of those of an earlier call.
    g_set.bEnable = 0;
    g_set.nStorageType = 0;
    snprintf(g_set.szRecordPath, sizeof g_set.szRecordPath, "/record");
    g_set.nPreRecordLen = 0;
    g_set.nMinutePerFile = 5;
    g_set.bAutoDelOldFile = 1;
    if (pHandle) {
        g_strCfgPath = pHandle->szFileName;
        g_set.bEnable = ProfileGetInt(CFG_SEC_STORAGE, CFG_KEY_RECORDENABLE, 0, pHandle);
        g_set.nStorageType = ProfileGetInt(CFG_SEC_STORAGE, CFG_KEY_STORAGETYPE, 0, pHandle);
        ProfileGetStr(CFG_SEC_STORAGE, CFG_KEY_RECORDPATH, g_set.szRecordPath, sizeof g_set.szRecordPath, "/record",
                      pHandle);
        g_set.nPreRecordLen = ProfileGetInt(CFG_SEC_STORAGE, CFG_KEY_PRERECORDLEN, 0, pHandle);
        g_set.nMinutePerFile = ProfileGetInt(CFG_SEC_STORAGE, CFG_KEY_MINUTEPERFILE, 5, pHandle);
        g_set.bAutoDelOldFile = ProfileGetInt(CFG_SEC_STORAGE, CFG_KEY_AUTODELOLDFILE, 1, pHandle);
    }
    trace_print("RecordEnable=%d\n", g_set.bEnable);
    {
        // The kept result belongs to the previous storage type and path, so the next CheckStorage
        // has to look again.
        std::lock_guard<std::mutex> lk(g_mtxStorage);
        g_bStorageChecked = 0;
    }
    if (IsDirExisted(g_set.szRecordPath))
        HandleTempFilesRecursively(g_set.szRecordPath);
    g_tInit = Wall();
    g_uJpegScheduleTold = 0;
    for (ProgRec &r : g_aProgs) {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        r.bRecordEx = 0; // no RECORDEX yet: alarms are not held off
        r.tmScheduleRecEndTime = 0;
        ScheduleRetryReset(&r);
    }
    // Starts from a copy of the current hooks, so the ones this module does not provide stay as
    // they were.
    PushHooks hooks = *PushHooksGet();
    hooks.pfnIsRecording = HookIsRecording;
    hooks.pfnRecordSample = HookRecordSample;
    hooks.pfnCheckSchedules = HookCheckSchedules;
    hooks.pfnCloseRecorders = HookCloseRecorders;
    PushSessionSetHooks(&hooks);
    return 1;
}

void UninitRecord(void)
{
    // CloseProgRecorders uses nothing of the record but its index. A zeroed record with the index
    // set thus reaches the writers without the real program records.
    for (int i = 0; i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord rec;
        memset(&rec, 0, sizeof rec);
        rec.nIndex = i;
        CloseProgRecorders(&rec);
        ScheduleRetryReset(&g_aProgs[i]);
    }
}

void SetRecordSetting(int nWhich, int nValue)
{
    // File length and automatic deletion are handed to a writer when it is started, so a new value
    // applies to the next recording. Other numbers are ignored.
    switch (nWhich) {
    case 1: g_set.nPreRecordLen = nValue; break;
    case 2: g_set.nMinutePerFile = nValue; break;
    case 3: g_set.bAutoDelOldFile = nValue; break;
    default: break;
    }
}

int GetStorageType(void)
{
    return g_set.nStorageType;
}

int CheckStorage(void)
{
    // Type 0 means there is no device to mount: RecordPath is used as an ordinary folder and is
    // not probed.
    if (g_set.nStorageType == 0)
        return 1;
    std::lock_guard<std::mutex> lk(g_mtxStorage);
    int nNow = Elapsed();
    // Failures are kept as long as successes, so a missing card does not cause a mount attempt on
    // every start.
    if (g_bStorageChecked && nNow - g_nStorageAt < RECORD_STORAGE_KEEP_S)
        return g_bStorageOk;
    g_bStorageOk = CheckStorageNow();
    g_bStorageChecked = 1;
    g_nStorageAt = nNow;
    return g_bStorageOk;
}

int StartRecord(ProgRecord *pProg, int nType, int nLimitS)
{
    return StartRecordEx(pProg, nType, nLimitS, nullptr, 0);
}

// Closes one writer of the given type; 0 means none was running. With several of the same type,
// the first one in the array goes.
int StopRecord(ProgRecord *pProg, int nType)
{
    ProgRec *r = RecOf(pProg);
    if (!r)
        return 0;
    std::string strName = ProgName(pProg);
    // The log shows the stream name without its last four characters, so "cam1.sdp" appears as
    // "cam1"; a name of four or fewer appears empty.
    trace_print("StopRecord(chn_%s, Type=%d)\n", strName.substr(0, strName.size() > 4 ? strName.size() - 4 : 0).c_str(),
                nType);
    std::lock_guard<std::mutex> lkWrite(r->mtxWrite);
    RVFWriter *pW = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        for (int i = 0; i < r->nWriters && !pW; i++)
            if (RVFWriterGetEventType(r->apWriters[i]) == nType)
                pW = r->apWriters[i];
        if (pW)
            RemoveWriter(r, pW);
    }
    if (!pW)
        return 0;
    // The writer has left the array and mtxWrite is still held, so this thread alone can reach it
    // now.
    RVFWriterClose(pW);
    return 1;
}

void WriteRecordSample(ProgRecord *pProg, const unsigned char *pData, int nLen, uint32_t nTimeMs, int nType)
{
    ProgRec *r = RecOf(pProg);
    // An empty sample passes; a negative length is dropped, because the cast to unsigned below
    // would make it huge.
    if (!r || r->nActive.load() == 0 || !pData || nLen < 0)
        return;
    std::lock_guard<std::mutex> lkWrite(r->mtxWrite);
    // The copy stays valid without g_mtxRecord because closing a listed writer takes mtxWrite,
    // which is held here. A writer entered after the copy gets its first data with the next
    // sample.
    RVFWriter *apWriters[RECORD_MAX_WRITERS];
    int n;
    {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        n = r->nWriters;
        memcpy(apWriters, r->apWriters, sizeof apWriters);
    }
    for (int i = n - 1; i >= 0; i--) {
        int nResult = RVFWriterWriteSample(apWriters[i], pData, (uint32_t)nLen, nTimeMs, (uint16_t)(nType & 0xFFFF));
        // 1 or more means the writer goes on. 0 means it stopped by itself, a negative value that
        // it failed; either way it is taken out and closed, and the remaining writers still get
        // this sample.
        if (nResult >= 1)
            continue;
        trace_print(nResult < 0 ? "RVFWriterWriteSample() failed!\r\n" : "RVFWriterWriteSample() auto stopped().\r\n");
        {
            std::lock_guard<std::mutex> lk(g_mtxRecord);
            RemoveWriter(r, apWriters[i]);
        }
        RVFWriterClose(apWriters[i]);
    }
}

// Records with a writer of its own, or asks the server when that runs on this device. The result
// and the name must be read together: 1 with an empty name means recording is disabled. The name
// buffer must hold RECORD_FILENAME_SIZE bytes.
int StartAlarmRecord(ProgRecord *pProg, char *pszFileName, int nSeconds)
{
    if (pszFileName)
        pszFileName[0] = '\0';
    ProgRec *r = RecOf(pProg);
    if (!r || !pszFileName)
        return 0;
    {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        // Holds off a new alarm until the last requested recording is over, plus 10 s: for
        // nSeconds = 30, calls within 40 s of it return 0. bRecordEx is needed because a zero
        // nLastRecordEx would look like a recent request just after start.
        if (r->bRecordEx && Elapsed() - r->nLastRecordEx < nSeconds + 10)
            return 0;
    }
    if (!g_set.bEnable)
        return 1;
    if (!pProg->bLocalServer)
        return StartRecordEx(pProg, RECORD_TYPE_ALARM, nSeconds, pszFileName, RECORD_FILENAME_SIZE);
    // The server on this device records, from its cache.
    std::string strName = ProgName(pProg);
    if (!CheckStorage()) {
        trace_print("Storage device(Type=%d) doesn't present or is read-only!\n", g_set.nStorageType);
        return 0;
    }
    if (!CheckPathReserveSpace(g_set.szRecordPath, strName.c_str(), 1, RECORD_RESERVE_START_MIB,
                               g_set.bAutoDelOldFile.load())) {
        trace_print("NOT enough storage space in %s to record!!!\n", g_set.szRecordPath);
        return 0;
    }
    char szFile[RECORD_FILENAME_SIZE];
    // The name is chosen on this side and sent along, so the caller learns it without waiting for
    // an answer from the server.
    if (!GetFileName(szFile, g_set.szRecordPath, strName.c_str(), RECORD_TYPE_ALARM))
        return 0;
    char szExtra[RECORD_FILENAME_SIZE + 96];
    snprintf(szExtra, sizeof szExtra, "ActionParam: EventType=%d&FileName=%s&LimitLen=%d\r\n", RECORD_TYPE_ALARM,
             szFile, nSeconds);
    RtspClient *pClient = PushSessionAcquire(pProg, 1);
    int nSent = pClient ? RtspSendExtCmd(pClient, "RECORDEX", szExtra, nullptr, 0) : 0;
    if (pClient)
        PushSessionRelease(pProg, pClient);
    if (nSent <= 0)
        return 0;
    {
        // Noted only after the request went out, so a failed attempt does not hold off the next
        // alarm.
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        r->bRecordEx = 1;
        r->nLastRecordEx = Elapsed();
    }
    snprintf(pszFileName, RECORD_FILENAME_SIZE, "%s", szFile);
    return 1;
}

void UpdateProgRecordSchdules(ProgRecord *pProg, const char *pszCfgPath)
{
    trace_print("UpdateProgRecordSchdules()\n");
    // New schedules (a merge) are tried at once, whatever failed before.
    ProgRec *r = RecOf(pProg);
    // Moves the retry time to now but keeps the failure count: if the next start fails too, the
    // back-off continues from where it was.
    if (r && r->nScheduleFails.load() > 0)
        r->nScheduleRetryAt = Elapsed();
    // When the file cannot be opened, the program keeps the schedules it has.
    ProfileHandle *h = pszCfgPath && *pszCfgPath ? ProfileInit(pszCfgPath) : nullptr;
    if (!h)
        return;
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_PROG_CHN_FMT, pProg->nIndex);
    int nCount = ProfileGetInt(szSec, CFG_KEY_RECSCHEDULECOUNT, 0, h);
    if (nCount > CFG_MAX_REC_SCHEDULES)
        nCount = CFG_MAX_REC_SCHEDULES;
    if (nCount < 0)
        nCount = 0;
    // A longer list is a new one: it starts zero-filled.
    if (nCount == 0 || nCount > pProg->nNumRecSchedules)
        memset(pProg->aRecSchedules, 0, sizeof pProg->aRecSchedules);
    // Going from 2 entries to 3 wipes the old values; going from 3 to 2 does not, so an entry
    // absent from the file still holds what it had.
    pProg->nNumRecSchedules = nCount;
    for (int i = 0; i < nCount; i++) {
        char szKey[32], szText[CFG_URL_SIZE];
        snprintf(szKey, sizeof szKey, CFG_KEY_RECSCHEDULE_FMT, i);
        if (!ProfileGetStr(szSec, szKey, szText, sizeof szText, nullptr, h))
            continue; // an absent entry keeps its values
        // Numbers missing from the text stay 0, so "1,127" gives {1, 127, 0, 0}.
        int an[4] = {0, 0, 0, 0};
        sscanf(szText, "%d,%d,%d,%d", &an[0], &an[1], &an[2], &an[3]);
        pProg->aRecSchedules[i] = {an[0], an[1], an[2], an[3]};
    }
    ProfileUninit(h);
}

// The wait doubles with each failure: the third one waits four times RECORD_RETRY_FIRST_S, unless
// the maximum is smaller. The loop stops at the maximum, so a large count cannot overflow n.
int RecordScheduleRetryS(int nFails)
{
    int n = RECORD_RETRY_FIRST_S;
    for (int i = 1; i < nFails && n < RECORD_RETRY_MAX_S; i++)
        n *= 2;
    return n < RECORD_RETRY_MAX_S ? n : RECORD_RETRY_MAX_S;
}

int RecordScheduleFails(const ProgRecord *pProg)
{
    ProgRec *r = RecOf(pProg);
    return r ? r->nScheduleFails.load() : 0;
}

// Keeps at most one schedule recording per program: a running one is ended when its time is up,
// otherwise the first entry in the list that holds now is started. The end time and the retry time
// have no lock, so the program's push thread has to be the caller.
void CheckRecordSchedule(ProgRecord *pProg)
{
    ProgRec *r = RecOf(pProg);
    if (!r || !g_set.bEnable)
        return;
    // JPEG frames are not recorded: a schedule would open files that never
    // get a record. Said once per program.
    if (pProg->nVideoPayloadType == CFG_PT_JPEG) {
        // fetch_or returns the bits from before the call, so only the first call for a program
        // finds its bit clear and logs.
        unsigned uBit = 1u << (pProg->nIndex & 31);
        if (!(g_uJpegScheduleTold.fetch_or(uBit) & uBit))
            trace_print("CheckRecordSchedule(%s): JPEG frames are not recorded, the schedules of this program "
                        "start no recording.\n",
                        ProgName(pProg).c_str());
        return;
    }
    time_t tNow = GetLocalSeconds();
    // Soon after start the clock may not be set yet (a year before 1910).
    if (Wall() - g_tInit < 600) {
        struct tm tm;
        time_t t = Wall();
        if (!localtime_r(&t, &tm) || tm.tm_year <= 9)
            return;
    }
    int bRunning = 0;
    {
        std::lock_guard<std::mutex> lk(g_mtxRecord);
        for (int i = 0; i < r->nWriters && !bRunning; i++)
            bRunning = RVFWriterGetEventType(r->apWriters[i]) == RECORD_TYPE_SCHEDULE;
    }
    // RecordMutex is not held from here on: StopRecord and StartRecord take it.
    if (bRunning) {
        // The end was fixed at the start, so schedules changed since then do not shorten or extend
        // this recording. After a stop the function returns, and a following entry is started by
        // the next call.
        if (tNow >= r->tmScheduleRecEndTime) {
            StopRecord(pProg, RECORD_TYPE_SCHEDULE);
            r->tmScheduleRecEndTime = 0;
        }
        return;
    }
    for (int i = 0; i < pProg->nNumRecSchedules; i++) {
        const RecScheduleCfg &e = pProg->aRecSchedules[i];
        if (!e.bEnabled)
            continue;
        time_t tStart = ScheduleStartTime(&e, tNow);
        if (tStart == 0 || tNow < tStart)
            continue;
        // The back-off belongs to the program, not to the entry, so while it lasts the later
        // entries are not tried either.
        const int nFails = r->nScheduleFails.load();
        const int nNow = Elapsed();
        if (nFails > 0 && nNow - r->nScheduleRetryAt < 0)
            return; // backing off
        const std::string strName = ProgName(pProg);
        if (!StartRecord(pProg, RECORD_TYPE_SCHEDULE, 0)) {
            const int nWait = RecordScheduleRetryS(nFails + 1);
            r->nScheduleFails = nFails + 1;
            // Counted from before the attempt, so time spent on mounting is part of the wait.
            r->nScheduleRetryAt = nNow + nWait;
            if (nFails == 0)
                trace_print("CheckRecordSchedule(%s): the schedule recording cannot start: stopped, trying "
                            "again while its schedule holds\n", strName.c_str());
            trace_print("CheckRecordSchedule(%s): start %d failed, next try in %d s\n", strName.c_str(), nFails + 1,
                        nWait);
            return;
        }
        if (nFails > 0)
            trace_print("CheckRecordSchedule(%s): the schedule recording resumed after %d failed starts\n",
                        strName.c_str(), nFails);
        ScheduleRetryReset(r);
        // The writer was started with limit 0, so this time is what ends it. Start and end are
        // computed from the same tNow and therefore refer to the same day.
        r->tmScheduleRecEndTime = ScheduleEndTime(&e, tNow);
        return;
    }
    // Reached only when no entry holds at this moment. Forgetting the failures lets the next
    // window begin at once instead of inheriting a long wait.
    if (r->nScheduleFails.load() > 0) {
        trace_print("CheckRecordSchedule(%s): no schedule holds now; %d failed starts forgotten\n",
                    ProgName(pProg).c_str(), r->nScheduleFails.load());
        ScheduleRetryReset(r);
    }
}

// Shifts wall time by the zone offset so that plain division by 86400 finds local midnight and the
// weekday. At UTC+8 the offset is 28800. A failed conversion or a negative result gives 0, which
// ScheduleStartTime rejects.
time_t GetLocalSeconds(void)
{
    time_t t = Wall();
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return 0;
    time_t tLocal = t + tm.tm_gmtoff;
    return tLocal > 0 ? tLocal : 0;
}

int IsProgRecording(const ProgRecord *pProg)
{
    ProgRec *r = RecOf(pProg);
    return r && r->nActive.load() > 0;
}

int SnapSafeName(const char *pszNick, const char *pszFallback, char *pszOut, int nSize)
{
    if (!pszOut || nSize <= 0)
        return 0;
    std::string strName;
    // Separators and control characters are dropped, and so are dots until a first character is
    // kept: "../my/cam" becomes "mycam", while "cam.1" stays as it is.
    for (const char *p = pszNick ? pszNick : ""; *p; p++) {
        const unsigned char c = (unsigned char)*p;
        // SECURITY: the name goes into a path in which old files are deleted.
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (c == '.' && strName.empty()))
            continue;
        strName += (char)c;
    }
    if (strName.empty())
        strName = pszFallback ? pszFallback : "";
    // snprintf reports the full length, so a name that had to be cut returns 0.
    return snprintf(pszOut, (size_t)nSize, "%s", strName.c_str()) < nSize;
}

int SnapProgPath(const ProgRecord *pProg, char *pszOut, int nSize)
{
    if (!pProg || !pszOut || nSize <= 0)
        return 0;
    std::string strStream = ProgName(pProg);
    char szName[CFG_ACCOUNT_SIZE + 64];
    if (!SnapSafeName(pProg->szNickName, strStream.c_str(), szName, sizeof szName))
        return 0;
    std::string strDir = pProg->szSnapPath[0] ? pProg->szSnapPath : "/snapshot";
    // "/pics//" becomes "/pics". A lone "/" is kept here and left out when the path is put
    // together, so neither case puts a double slash before the file name.
    while (strDir.size() > 1 && strDir.back() == '/')
        strDir.pop_back();
    time_t t = Wall();
    struct tm tm;
    // A failed conversion still gives a valid name, stamped 19000100-000000.
    if (!localtime_r(&t, &tm))
        memset(&tm, 0, sizeof tm);
    int n = snprintf(pszOut, (size_t)nSize, "%s/%s-%04d%02d%02d-%02d%02d%02d.jpg", strDir == "/" ? "" : strDir.c_str(),
                     szName, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n > 0 && n < nSize;
}

namespace {

// Creates pszPath for writing: new (the first free of the name, "-1", "-2",
// ... before ".jpg") with bUnique, else replacing a regular file. The stream,
// with the name taken in *pTaken, or null.
FILE *OpenSnapFile(const std::string &strPath, int bUnique, std::string *pTaken)
{
    // With O_EXCL an existing file makes the open fail and the loop tries the next name; with
    // O_TRUNC it is overwritten. O_NOFOLLOW refuses a symbolic link as the last part of the path.
    const int nFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (bUnique ? O_EXCL : O_TRUNC);
    std::string strStem = strPath, strExt;
    size_t nDot = strPath.rfind('.');
    // A dot counts only after the last slash: "/a.b/pic" has no extension, so its second name is
    // "/a.b/pic-1", while "/a/pic.jpg" gives "/a/pic-1.jpg".
    if (nDot != std::string::npos && strPath.find('/', nDot) == std::string::npos) {
        strStem = strPath.substr(0, nDot);
        strExt = strPath.substr(nDot);
    }
    for (int k = 0; k <= (bUnique ? RECORD_SNAP_MAX_SUFFIX : 0); k++) {
        std::string strTry = k == 0 ? strPath : strStem + "-" + std::to_string(k) + strExt;
        int fd = DevOpen(strTry.c_str(), nFlags, 0644);
        if (fd < 0) {
            // Only a taken name is worth another try; a missing folder or a full disk would fail
            // for every suffix.
            if (bUnique && errno == EEXIST)
                continue;
            return nullptr;
        }
        FILE *f = fdopen(fd, "wb");
        if (!f) {
            close(fd);
            DevUnlink(strTry.c_str());
            return nullptr;
        }
        *pTaken = strTry;
        return f;
    }
    errno = EEXIST;
    return nullptr;
}

// Every folder along strDir (a device path).
void MakeFolders(const std::string &strDir)
{
    // Goes from the top down, because a folder needs its parent: for "/a/b/c" it checks "/a", then
    // "/a/b", and the whole path last. Starting at 1 skips the leading slash.
    for (size_t n = strDir.find('/', 1); n != std::string::npos; n = strDir.find('/', n + 1))
        CheckDir(strDir.substr(0, n).c_str());
    CheckDir(strDir.c_str());
}

} // namespace

// Picks the path, makes room in its folder, then opens the file and lets the encoder write into
// it. pszTaken receives the name really used, which can carry a suffix, and stays empty on
// failure.
int SnapProgPictureEx(ProgRecord *pProg, const char *pszPath, int bUnique, char *pszTaken, int nTakenSize)
{
    if (pszTaken && nTakenSize > 0)
        pszTaken[0] = '\0';
    ProgEnc enc;
    if (!pProg || !GetProgEnc(pProg, &enc) || enc.nSnapChn < 0) {
        trace_print("SnapProgPicture(): the program has no snapshot channel!\n");
        return 0;
    }
    char szPath[RECORD_FILENAME_SIZE];
    if (pszPath && *pszPath) {
        // A path that does not fit is refused, since a cut one would name a different file.
        if (snprintf(szPath, sizeof szPath, "%s", pszPath) >= (int)sizeof szPath)
            return 0;
    } else if (!SnapProgPath(pProg, szPath, sizeof szPath)) {
        trace_print("SnapProgPicture(): no snapshot name fits!\n");
        return 0;
    } else {
        bUnique = 1; // a name made here never replaces a picture
    }
    const std::string strPath = szPath;
    const size_t nSlash = strPath.rfind('/');
    if (strPath[0] != '/' || nSlash == std::string::npos || nSlash + 1 == strPath.size()) {
        trace_print("SnapProgPicture(%s): not a file path!\n", szPath);
        return 0;
    }
    const std::string strDir = nSlash == 0 ? "/" : strPath.substr(0, nSlash);

    // Unusable storage does not stop the picture: it is still written to the folder, under the
    // limit meant for plain folders.
    int nKeep = RECORD_SNAP_KEEP;
    if (g_set.nStorageType == 0) {
        nKeep = RECORD_SNAP_KEEP_FOLDER;
    } else if (!CheckStorage()) {
        trace_print("Storage device(Type=%d) doesn't present or is read-only!\n", g_set.nStorageType);
        nKeep = RECORD_SNAP_KEEP_FOLDER;
    }
    if (IsDirExisted(strDir.c_str())) {
        // Each call deletes one file; the folder holds a bounded number of them.
        for (int i = 0; i < 100000 && RemoveTheOldestFileInDirEx(strDir.c_str(), ".jpg", nKeep) == 1; i++) {
        }
    }
    MakeFolders(strDir);

    std::string strTaken;
    FILE *f = OpenSnapFile(strPath, bUnique, &strTaken);
    if (!f) {
        trace_print("fopen(%s) failed!\n", szPath);
        return 0;
    }
    // Buffered data may reach the file only at fclose, so a failing close counts as a failed
    // picture even when StartSnap returned 0.
    int nSnap = StartSnap(enc.nSnapChn, f);
    if (fclose(f) != 0)
        nSnap = -1;
    if (nSnap != 0) {
        trace_print("SnapProgPicture(%s): no picture written!\n", strTaken.c_str());
        DevUnlink(strTaken.c_str()); // a broken picture must not be mailed or uploaded
        return 0;
    }
    if (pszTaken && nTakenSize > 0)
        snprintf(pszTaken, (size_t)nTakenSize, "%s", strTaken.c_str());
    return 1;
}

int SnapProgPicture(ProgRecord *pProg, const char *pszPath)
{
    // A given path is overwritten, but with a null or empty one the name is made up and an
    // existing picture is kept.
    return SnapProgPictureEx(pProg, pszPath, 0, nullptr, 0);
}

// Passing null restores the real clock. The pointers have no lock, so set them before other
// threads use this module, and before InitRecord, which takes its start time from Wall().
void RecordSetClocks(int (*pfnElapsed)(void), time_t (*pfnWallTime)(void))
{
    g_pfnElapsed = pfnElapsed;
    g_pfnWall = pfnWallTime;
}
