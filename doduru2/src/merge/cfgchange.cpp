// Changes files, the merge they ask for, and restarts.
#include "merge/cfgchange.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/pathconfine.h"
#include "base/pushstate.h"
#include "config/cfgschema.h"
#include "config/uploadtext.h"
#include "ini/inifile.h"
#include "link/msgqueue.h"
#include "link/pushlink.h"
#include "link/respond.h"
#include "merge/cfgmerge.h"
#include "rtsp/librtsp.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"

namespace {

// Merges configuration changes, puts the factory configuration back, and carries the restart that
// either one needs from the asking thread to the main thread. doConfig brings the changes into a
// file, merges it under CfgMergeMutex, builds a report and lets RestartAfterConfig turn the
// merge's counters into one restart kind. doReset and doRestore build the new configuration beside
// the old one before they ask for a reboot. These paths meet in RebootOrRestart, which stores the
// kind in g_nPending; RunPendingRestart reads it later and does the stopping. A value of -1 means
// that nothing is asked for.
std::atomic<int> g_nPending{-1};
// One report per thread, so that two threads in doConfig do not mix their lines;
// doConfigTakeReport must run on the thread that did the merge.
thread_local std::string t_strReport;
char g_szCfgPath[256] = "/opt/app/cfg/radazed.cfg";
const int kNameTries = 16;
const size_t kCfgMax = 1024 * 1024;

// Whole seconds and the rest are passed apart because tv_nsec must stay below one billion: 1500 ms
// becomes 1 s and 500000000 ns.
void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A tool that does not run or that fails is logged, and the restart goes on with its next step.
void RunTool(const char *const argv[])
{
    int nExit = 0;
    if (!SpawnRun(argv, RESTART_TOOL_WAIT_MS, &nExit))
        trace_print("RebootOrRestart(): %s did not run\n", argv[0]);
    else if (nExit != 0)
        trace_print("RebootOrRestart(): %s exited with %d\n", argv[0], nExit);
}

// The upload text to every ready program, then NOTIFY "config changed".
void UploadToPrograms(void)
{
    for (int i = 0; i < g_nNumProgChns && i < CFG_MAX_PROG_CHNS; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (!p || !PushSessionIsReady(p))
            continue;
        // The acquire can fail even after the ready test, and the program is then skipped. A
        // client acquired here must go back through PushSessionRelease in the same pass.
        RtspClient *pClient = PushSessionAcquire(p, 1);
        if (!pClient)
            continue;
        int nLen = 0;
        // The text is built anew for each program and freed in the same pass. Its first six bytes
        // are not sent, so a text of six bytes or fewer sends nothing.
        char *pszText = GetCfgFileContent(g_szCfgPath, &nLen);
        if (pszText && nLen > 6)
            RtspSendExtCmd(pClient, "PUTCAMCFG", nullptr, pszText + 6, nLen - 6);
        free(pszText);
        PushSessionRelease(p, pClient);
    }
    PostNotifyMsg(NOTIFY_CONFIG_CHANGED);
}

// On false, *pOut may hold part of the file, so a caller must clear it or give up. An empty file
// is read with success; one above kCfgMax counts as unreadable.
bool ReadWhole(const char *pszPath, std::string *pOut)
{
    FILE *f = DevFopen(pszPath, "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    pOut->clear();
    bool bOk = true;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && bOk) {
        pOut->append(buf, n);
        bOk = pOut->size() <= kCfgMax;
    }
    bOk = bOk && !ferror(f);
    fclose(f);
    return bOk;
}

// Keeps the order of RestartAfterConfig but works on the result of one merge, so the report can
// name the need even when no restart is made. With nReboot 1 and nRerun 2 it gives "reboot", which
// covers the rest.
const char *RestartName(const MergeResult &r)
{
    if (r.nReboot > 0)
        return "reboot";
    if (r.nRestartRivo > 0 && r.nRerun > 0)
        return "apps";
    if (r.nRestartRivo > 0)
        return "rivo";
    // A new picture size alone: the programs of those encoders start again.
    if (r.nRerun > 0 && r.uVeResized && r.nRerun == r.nRerunVeSize)
        return "programs";
    return r.nRerun > 0 ? "pusher" : "none";
}

// The last RestartAfterConfig restarted programs in place (under the merge lock).
bool g_bProgramsRestarted;

// For every key line of the changes text that the merge's lines do not name:
// "Unchanged: [S] K" when the configuration holds that value already (a key
// of the device's own, in a downloaded configuration uploaded again), else
// "Ignored: [S] K".
std::string IgnoredKeys(const std::string &strChanges, const std::string &strReport, const std::string &strCfg)
{
    std::string strOut, strSec;
    size_t p = 0;
    while (p < strChanges.size()) {
        size_t e = strChanges.find('\n', p);
        std::string l = strChanges.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? strChanges.size() : e + 1;
        // A CR at the very end of the text, without a line feed after it, stays part of the value,
        // as in CfgScanChanges.
        if (e != std::string::npos && !l.empty() && l.back() == '\r')
            l.pop_back();
        if (l.empty() || l[0] == ';')
            continue;
        if (l[0] == '[') {
            // A header without ']' gives an empty name, and the keys below it are passed over
            // until the next header.
            strSec = l.substr(1, l.find(']') == std::string::npos ? 0 : l.find(']') - 1);
            continue;
        }
        const size_t eq = l.find('=');
        if (eq == std::string::npos || strSec.empty() || l.find('\0') != std::string::npos)
            continue;
        const std::string strName = "[" + strSec + "] " + l.substr(0, eq);
        // The name is searched together with what follows it, a line end or ": ", so that "[S]
        // Key" is not found in a line about "[S] Key2". The last test keeps a key given twice from
        // being listed twice.
        if (strReport.find(": " + strName + "\r\n") != std::string::npos ||
            strReport.find(": " + strName + ": ") != std::string::npos || strOut.find(strName + "\r\n") != std::string::npos)
            continue;
        std::string strHave;
        // Values are compared as text: "01" against a stored "1" gives "Ignored".
        const bool bSame = IniTextGet(strCfg, strSec.c_str(), l.substr(0, eq).c_str(), &strHave) &&
                           strHave == l.substr(eq + 1);
        strOut += (bSame ? "Unchanged: " : "Ignored: ") + strName + "\r\n";
    }
    return strOut;
}

// Factory text with the kept keys, into the configuration in one rename.
int FactoryReset(const char *pszWho, bool bKeepIp)
{
    std::string strFactory, strText;
    if (!FactoryPath(g_szCfgPath, &strFactory)) {
        trace_print("%s() failed!\r\n", pszWho);
        return 0;
    }
    char szMac[32] = "", szIp[64] = "";
    // The addresses to keep are read before the file is replaced. A key that the old configuration
    // lacks leaves the factory value in place.
    const int bMac = read_profile_string(CFG_SEC_NETWORK, CFG_KEY_MACADDR, szMac, sizeof szMac, NULL, g_szCfgPath);
    const int bIp = read_profile_string(CFG_SEC_NETWORK, CFG_KEY_IPADDR, szIp, sizeof szIp, NULL, g_szCfgPath);
    // An empty factory file is refused like a missing one, so that it cannot replace the
    // configuration.
    if (!ReadWhole(strFactory.c_str(), &strText) || strText.empty()) {
        trace_print("%s(): no factory configuration %s; nothing changed\n", pszWho, strFactory.c_str());
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lk(CfgMergeMutex());
    const std::string strTmp = std::string(g_szCfgPath) + ".new";
    // A leftover of an earlier run has to go first, since O_EXCL refuses to create a file that
    // exists.
    DevUnlink(strTmp.c_str());
    int fd = DevOpen(strTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool bOk = fd >= 0;
    size_t nDone = 0;
    while (bOk && nDone < strText.size()) {
        // write may take fewer bytes than asked, so the loop goes on from nDone until the whole
        // text is written.
        ssize_t n = write(fd, strText.data() + nDone, strText.size() - nDone);
        bOk = n > 0;
        if (bOk)
            nDone += (size_t)n;
    }
    if (fd >= 0 && (fsync(fd) != 0 || close(fd) != 0))
        bOk = false;
    if (bOk) {
        // The kept keys go into the new file while the old configuration is still in place, so a
        // failed open, set or commit leaves the old one untouched.
        IniBatch *pBatch = IniBatchOpen(&g_IniMoru, strTmp.c_str());
        bOk = pBatch != nullptr;
        if (bOk && bMac)
            bOk = IniBatchSet(pBatch, CFG_SEC_NETWORK, CFG_KEY_MACADDR, szMac);
        if (bOk && bKeepIp && bIp)
            bOk = IniBatchSet(pBatch, CFG_SEC_NETWORK, CFG_KEY_IPADDR, szIp);
        if (bOk)
            bOk = IniBatchCommit(pBatch);
        IniBatchRelease(pBatch);
    }
    // The same lock as every writer of the configuration.
    const std::string strLock = DevPath(std::string(g_szCfgPath) + ".lock");
    // The lock sits on a file of its own because the rename puts another file at the
    // configuration's path: a lock on the old file would not hold back a writer that opens the new
    // one.
    int fdLock = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fdLock >= 0)
        flock(fdLock, LOCK_EX);
    if (bOk && DevRename(strTmp.c_str(), g_szCfgPath) != 0)
        bOk = false;
    if (fdLock >= 0)
        close(fdLock);
    if (!bOk) {
        DevUnlink(strTmp.c_str());
        trace_print("%s(): the configuration was not stored; nothing changed\n", pszWho);
        return 0;
    }
    return 1;
}

} // namespace

void CfgChangeInit(const char *pszCfgPath)
{
    // A NULL path, or one of 256 characters or more, leaves the path as it was.
    if (pszCfgPath && strlen(pszCfgPath) < sizeof g_szCfgPath)
        strcpy(g_szCfgPath, pszCfgPath);
}

const char *CfgChangePath(void) { return g_szCfgPath; }

int SaveContentToFile(const char *pContent, int nLength, const char *pszPath)
{
    if (!pContent || !pszPath || !*pszPath || nLength < 0)
        return -1;
    int fd = DevOpen(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int nDone = 0;
    while (nDone < nLength) {
        ssize_t n = write(fd, pContent + nDone, (size_t)(nLength - nDone));
        // A file that could not be written to its end is removed rather than left with half a
        // text.
        if (n <= 0) {
            close(fd);
            DevUnlink(pszPath);
            return -1;
        }
        nDone += (int)n;
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        DevUnlink(pszPath);
        return -1;
    }
    return nDone;
}

int MakeChangesFile(const char *pContent, int nLength, std::string *pPath)
{
    srand((unsigned int)time(nullptr) ^ (unsigned int)getpid());
    for (int i = 0; i < kNameTries; i++) {
        char szPath[128];
        snprintf(szPath, sizeof szPath, "%s/tmp%u-%d.cfg", PusherTempDir(), getTickCount(), rand());
        if (SaveContentToFile(pContent, nLength, szPath) == nLength) {
            if (pPath)
                *pPath = szPath;
            return 1;
        }
        // Another name helps only when this one is taken; on a full disk or a missing directory
        // the next try would fail too.
        if (errno != EEXIST)
            break;
    }
    return 0;
}

int FactoryPath(const char *pszCfgPath, std::string *pOut)
{
    if (!pszCfgPath)
        return 0;
    const char *pDot = strrchr(pszCfgPath, '.');
    const char *pSlash = strrchr(pszCfgPath, '/');
    // The last '.' must lie behind the last '/': /opt/app/cfg/radazed.cfg gives
    // /opt/app/cfg/radazed.ori, while the dot in /opt/app.d/cfg belongs to a directory and the
    // result is 0.
    if (!pDot || (pSlash && pDot < pSlash))
        return 0;
    if (pOut)
        *pOut = std::string(pszCfgPath, (size_t)(pDot - pszCfgPath)) + ".ori";
    return 1;
}

// The changes file is removed after the merge on both ways in, so a caller that names its own file
// loses it. A missing text or a changes file that cannot be written returns 0 before anybody is
// answered.
int doConfig(ProgRecord *pProg, const char *pszText, int nLength, int bAutoRestart, unsigned int ClientSsId)
{
    std::string strPath;
    if (nLength > 0) {
        trace_print("***doConfig(%d bytes)...***\r\n", nLength);
        if (!pszText || !MakeChangesFile(pszText, nLength, &strPath)) {
            trace_print("doConfig(): no changes file written\n");
            return 0;
        }
    } else {
        if (!pszText || !*pszText)
            return 0;
        trace_print("***doConfig(%s)...***\r\n", pszText);
        strPath = pszText;
    }
    // Read before the merge because the file is gone by the time IgnoredKeys needs its text. If it
    // cannot be read, the report has no Ignored or Unchanged lines.
    std::string strChanges;
    if (!ReadWhole(strPath.c_str(), &strChanges))
        strChanges.clear();
    // Held from the merge through RestartAfterConfig, so that no other holder of the lock changes
    // the restart counters in between. The mutex is recursive because RestartAfterConfig locks it
    // again.
    std::unique_lock<std::recursive_mutex> lk(CfgMergeMutex());
    MergeResult res;
    const int nMerged = MergeConfigFileEx(g_szCfgPath, strPath.c_str(), &res);
    DevUnlink(strPath.c_str());
    // Cleared before the outcome is looked at, so that a failed merge leaves no older report to be
    // taken.
    t_strReport.clear();
    if (nMerged < 0) {
        lk.unlock();
        SendRespond(pProg, ClientSsId, RESPOND_FAILED, "Camera config failed");
        return 0;
    }
    const char *pszNeeds = RestartName(res);
    std::string strCfg;
    if (!ReadWhole(g_szCfgPath, &strCfg))
        strCfg.clear();
    t_strReport = res.strReport + IgnoredKeys(strChanges, res.strReport, strCfg) + "Needs: " + pszNeeds + "\r\n";
    // RebootOrRestart has answered already when this succeeds, so this way out sends no second
    // RESPOND and no upload. Programs restarted in place make RestartAfterConfig return 0, and the
    // usual answer below goes out.
    if (bAutoRestart && RestartAfterConfig(pProg, ClientSsId)) {
        t_strReport += std::string("Restart: ") + pszNeeds + "\r\n";
        trace_print("***doConfig() end***\r\n");
        return 1;
    }
    t_strReport += g_bProgramsRestarted ? "Restart: programs\r\n" : "Restart: none\r\n";
    // Cleared while the lock is still held, so that the next report does not name this restart
    // again.
    g_bProgramsRestarted = false;
    lk.unlock();
    SendRespond(pProg, ClientSsId, RESPOND_OK, "Camera config OK");
    UploadToPrograms();
    trace_print("***doConfig() end***\r\n");
    return 1;
}

std::string CfgReportFit(const std::string &strReport, size_t nRoom)
{
    // Lines by what the requester must see first: the restart, what was not
    // taken and why, then what was.
    static const char *const s_apszOrder[] = {"Restart", "Needs", "Refused", "Ignored", "Kept",
                                              "Removed", "Merged", "Unchanged"};
    const size_t nKinds = sizeof s_apszOrder / sizeof s_apszOrder[0];
    // The extra list at the end takes lines that begin with none of the known words; they are
    // written last and are missing from the counts.
    std::vector<std::vector<std::string>> byKind(nKinds + 1);
    size_t p = 0;
    while (p < strReport.size()) {
        size_t e = strReport.find('\n', p);
        std::string l = strReport.substr(p, e == std::string::npos ? std::string::npos : e + 1 - p);
        p = e == std::string::npos ? strReport.size() : e + 1;
        if (l.back() != '\n')
            l += "\r\n";
        size_t k = 0;
        while (k < nKinds && l.compare(0, strlen(s_apszOrder[k]) + 2, std::string(s_apszOrder[k]) + ": ") != 0)
            k++;
        byKind[k].push_back(l);
    }
    auto n = [&byKind](size_t k) { return std::to_string(byKind[k].size()); };
    // The indexes follow s_apszOrder, so a kind moved there must be moved here too. 5 and 6 are
    // Removed and Merged: one removed key and two merged ones read "merged 3".
    std::string s = "Counts: merged " + std::to_string(byKind[5].size() + byKind[6].size()) + ", refused " + n(2) +
                    ", ignored " + n(3) + ", kept " + n(4) + ", unchanged " + n(7) + "\r\n";
    if (s.size() > nRoom)
        return "";
    const size_t nMoreLine = 16; // "More: nnnn\r\n"
    size_t nLeft = 0;
    for (const auto &lines : byKind)
        for (const std::string &l : lines) {
            // Once a line has no room, the later ones are counted as well, even shorter ones, so
            // the lines shown are an unbroken start of the order. Sixteen bytes stay free behind
            // an added line: "More: " and the line end take 8, which leaves 8 digits.
            if (nLeft == 0 && s.size() + l.size() + nMoreLine <= nRoom)
                s += l;
            else
                nLeft++;
        }
    if (nLeft > 0)
        s += "More: " + std::to_string(nLeft) + "\r\n";
    return s;
}

std::string doConfigTakeReport(void)
{
    std::string s;
    s.swap(t_strReport);
    return s;
}

int RestartAfterConfig(ProgRecord *pProg, uint32_t ClientSsId)
{
    std::lock_guard<std::recursive_mutex> lk(CfgMergeMutex());
    if (g_n_reboot > 0) {
        // A reboot covers the other needs, so the counters are cleared together and a later call
        // does not ask again.
        g_n_reboot = g_n_restart_rivo = g_n_rerun = 0;
        RebootOrRestart(RESTART_REBOOT, pProg, ClientSsId, "Do config OK and reboot");
    } else if (g_n_restart_rivo > 0 && g_n_rerun > 0) {
        RebootOrRestart(RESTART_APPS, pProg, ClientSsId, "Do config OK and restart apps");
    } else if (g_n_restart_rivo > 0) {
        RebootOrRestart(RESTART_RIVO, pProg, ClientSsId, "Do config OK and restart rivo");
    } else if (g_n_rerun > 0) {
        // A new picture size alone restarts only the programs of those
        // encoders: the others' viewers stay connected.
        MergeResult r;
        CfgMergeLastResult(&r);
        // The counts agree when new picture sizes are the whole reason; with nRerun 3 and
        // nRerunVeSize 2 all of pusher restarts. It also does when PushSessionRestartResized gives
        // 0.
        if (r.uVeResized && r.nRerun == r.nRerunVeSize && PushSessionRestartResized(r.uVeResized, CfgChangePath())) {
            g_n_rerun = 0;
            g_bProgramsRestarted = true;
            return 0; // answered as a change without restart; the programs restart themselves
        }
        RebootOrRestart(RESTART_PUSHER, pProg, ClientSsId, "Do config OK and restart pusher");
    } else {
        return 0;
    }
    return 1;
}

int doReset(ProgRecord *pProg, uint32_t ClientSsId)
{
    if (!FactoryReset("doReset", false))
        return 0;
    RebootOrRestart(RESTART_REBOOT, pProg, ClientSsId, "Reset config OK and reboot\r\n");
    return 1;
}

int doRestore(ProgRecord *pProg, uint32_t ClientSsId)
{
    if (!FactoryReset("doRestore", true))
        return 0;
    RebootOrRestart(RESTART_REBOOT, pProg, ClientSsId, "Restore config OK and reboot\r\n");
    return 1;
}

void RebootOrRestart(int nKind, ProgRecord *pProg, uint32_t ClientSsId, const char *pszText)
{
    if (nKind < RESTART_REBOOT || nKind > RESTART_PUSHER)
        return;
    // The answer goes out even when another restart is already waiting and this kind is not taken.
    if (pProg && ClientSsId && pszText)
        SendRespond(pProg, ClientSsId, 600, pszText);
    int nNone = -1;
    // The exchange succeeds only from -1. On failure it puts the stored kind into nNone, which the
    // log line then prints.
    if (!g_nPending.compare_exchange_strong(nNone, nKind))
        trace_print("RebootOrRestart(%d): restart %d already asked for\n", nKind, nNone);
}

int PendingRestart(void) { return g_nPending.load(); }

int RunPendingRestart(void)
{
    // Read but not cleared, so that requests arriving while the restart runs still find a kind
    // here and are turned away.
    const int nKind = g_nPending.load();
    if (nKind < 0)
        return 0;
    trace_print("RebootOrRestart(kind=%d)...\n", nKind);
    // The replies of the queue requests go before anything stops.
    MsgQueueWaitReplies(RESTART_REPLY_WAIT_MS);
    if (nKind == RESTART_REBOOT) {
        PostNotifyMsg(NOTIFY_SYSTEM_REBOOT);
        SleepMs(RESTART_REBOOT_PAUSE_MS);
        static const char *const s_argvReboot[] = {"reboot", nullptr};
        RunTool(s_argvReboot);
        // If the system keeps running after the tool, a new restart can be asked for.
        g_nPending = -1; // pusher goes on until the system stops it
        return 1;
    }
    PostNotifyMsg(NOTIFY_APP_RESTART);
    SleepMs(RESTART_APP_PAUSE_MS);
    static const char *const s_argvRivo[] = {"killall", "-9", "rivo.exe", nullptr};
    static const char *const s_argvDiscovery[] = {"killall", "-9", "discovery", nullptr};
    switch (nKind) {
    case RESTART_APPS:
        UninitMsgQueue();
        RunTool(s_argvRivo);
        RunTool(s_argvDiscovery);
        // g_nPending stays set on the ways that end pusher, so no further restart is taken while
        // it stops.
        PusherStop(PUSHER_EXIT_OK);
        break;
    case RESTART_RIVO:
        RunTool(s_argvRivo);
        g_nPending = -1;
        break;
    case RESTART_PUSHER:
        UninitMsgQueue();
        PusherStop(PUSHER_EXIT_OK);
        break;
    }
    return 1;
}
