// Software update. See swupdate.h.
#include "control/swupdate.h"

#include <ctype.h>
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "auth/md5.h"
#include "base/pathconfine.h"
#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "merge/cfgchange.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"

namespace {

// Stays true after a check has ended, so a later request is turned away; it goes back to false
// only when the task or its thread could not be created.
std::atomic<bool> g_bStarted{false};

// Handed from StartUpdateTread to UpdateThread, which frees it. pProg is borrowed and is not freed
// with the task.
struct UpdateTask {
    ProgRecord *pProg;
    char *pszText;
    uint32_t ClientSsId;
};

const char *DownloadLog(void)
{
    // The folder is opened just to learn whether it exists; without it the log goes to /tmp.
    DIR *d = DevOpendir("/mnt/ramdisk0");
    if (d) {
        closedir(d);
        return "/mnt/ramdisk0/update.txt";
    }
    return "/tmp/update.txt";
}

// fget.exe in the staging folder: 1 when it ended with 0 and said "received".
bool Fetch(const std::string &strUrl, int nWaitMs, const char *pszLog)
{
    const std::string strTool = UpdateAppFolder() + "/bin/fget.exe";
    const char *argv[] = {strTool.c_str(), strUrl.c_str(), nullptr};
    std::vector<char> out(4096);
    size_t nLen = 0;
    int nExit = -1;
    const int bRan = SpawnCaptureIn(argv, UpdateFolder().c_str(), nWaitMs, out.data(), out.size(), &nLen, &nExit);
    trace_print("system(%s %s) return %d.\r\n", strTool.c_str(), strUrl.c_str(), bRan ? nExit : -1);
    // The log is written before the result is judged, so a failed fetch leaves its output there
    // too.
    if (pszLog) {
        FILE *f = DevFopen(pszLog, "wb");
        if (f) {
            fwrite(out.data(), 1, nLen, f);
            fclose(f);
        }
    }
    if (!bRan || nExit != 0)
        return false;
    // strstr needs a terminated text, and the cut at 1023 bytes means that "received" has to
    // appear within that first part of the output.
    out[nLen < 1023 ? nLen : 1023] = 0;
    return strstr(out.data(), "received") != nullptr;
}

// The image's size and streamed digest against the descriptor.
bool ImageOk(const std::string &strPath, const char *pszName, long long nSize, const char *pszMd5)
{
    FILE *f = DevFopen(strPath.c_str(), "rb");
    if (!f)
        return false;
    moru::MD5Context ctx;
    moru::MD5_Init(&ctx);
    std::vector<unsigned char> buf(UPDATE_MD5_PIECE);
    long long nTotal = 0;
    size_t n;
    // Reading in pieces keeps memory at UPDATE_MD5_PIECE whatever the size of the image. fread
    // returns 0 at the end and on an error alike, hence the ferror test, which has to come before
    // fclose.
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
        moru::MD5_Update(&ctx, buf.data(), n);
        nTotal += (long long)n;
    }
    const bool bErr = ferror(f) != 0;
    fclose(f);
    unsigned char digest[16];
    moru::MD5_Final(digest, &ctx);
    // A descriptor without FileSize gives 0 here, which no image with content matches.
    if (bErr || nTotal != nSize) {
        trace_print("The size of file(%s) is incorrect!\n", pszName);
        return false;
    }
    // 32 hex digits and the terminator. Each snprintf writes two digits and a NUL, and the next
    // pair overwrites that NUL.
    char szHex[33];
    for (int i = 0; i < 16; i++)
        snprintf(szHex + 2 * i, 3, "%02x", digest[i]);
    // The length is tested first because strncasecmp looks at 32 characters only: a longer digest
    // with the right beginning would pass without it.
    if (strlen(pszMd5) != 32 || strncasecmp(szHex, pszMd5, 32) != 0) {
        trace_print("The checksum of file(%s) is incorrect!\n", pszName);
        return false;
    }
    return true;
}

// Runs the whole check in order: settings, descriptor, version, image, digest, then UpdateFile and
// the reboot. Every return before the write leaves the stored UpdateFile as it was.
void RunCheck(UpdateTask *pTask)
{
    const char *pszCfg = CfgChangePath();
    char szServer[64] = "", szBoard[64] = "";
    read_profile_string(CFG_SEC_UPDATE, CFG_KEY_UPDATESERVER, szServer, sizeof szServer, "", pszCfg);
    if (!szServer[0]) {
        trace_print("Could not find UpdateServer within %s!\n", pszCfg);
        return;
    }
    read_profile_string(CFG_SEC_MAIN, CFG_KEY_BOARDTYPE, szBoard, sizeof szBoard, "hi3512", pszCfg);
    // Both values become part of the URL, and the board type also part of a path, so they are
    // checked before either is built. Board type hi3512 asks for hi3512-up.ini.
    if (!UpdateServerOk(szServer) || !UpdateNameOk(szBoard)) {
        trace_print("UpdateThread(): UpdateServer or BoardType refused\n");
        return;
    }
    const std::string strDir = UpdateFolder();
    // The result is not looked at, since the folder may exist from an earlier check.
    DevMkdir(strDir.c_str(), 0755);
    const std::string strIndex = std::string(szBoard) + "-up.ini";
    if (!Fetch("ftp://" + std::string(szServer) + "/" + strIndex, UPDATE_INDEX_WAIT_MS, DownloadLog()))
        return;

    const std::string strIndexPath = strDir + "/" + strIndex;
    // szFile holds 31 characters, the limit of UpdateNameOk. szMd5 has room for more than 32, so
    // an overlong digest still shows as such in ImageOk.
    char szCurrent[16] = "", szVersion[16] = "", szFile[32] = "", szMd5[36] = "";
    read_profile_string(CFG_SEC_MAIN, CFG_KEY_VERSION, szCurrent, sizeof szCurrent, "", pszCfg);
    read_profile_string("MAIN", "Version", szVersion, sizeof szVersion, "", strIndexPath.c_str());
    read_profile_string("MAIN", "FileName", szFile, sizeof szFile, "", strIndexPath.c_str());
    const long long nSize = read_profile_int("MAIN", "FileSize", 0, strIndexPath.c_str());
    read_profile_string("MAIN", "FileMd5", szMd5, sizeof szMd5, "", strIndexPath.c_str());
    // All values are in local buffers by now, so the descriptor is removed whatever the check
    // decides.
    DevUnlink(strIndexPath.c_str());

    if (!UpdateVersionNewer(szVersion, szCurrent)) {
        trace_print("Current Version does not need to update.\n");
        return;
    }
    // The name comes from the downloaded descriptor. Without a slash or a leading dot it can only
    // name a file directly in the staging folder.
    if (!UpdateNameOk(szFile)) {
        trace_print("Download file(%s) failed!\r\n", szFile);
        return;
    }
    if (!Fetch("ftp://" + std::string(szServer) + "/" + szFile, UPDATE_IMAGE_WAIT_MS, nullptr)) {
        trace_print("Download file(%s) failed!\r\n", szFile);
        return;
    }
    const std::string strImage = strDir + "/" + szFile;
    if (!ImageOk(strImage, szFile, nSize, szMd5)) {
        DevUnlink(strImage.c_str());
        return;
    }
    // Stored only after size and digest matched, and before the reboot, because the next boot
    // finds the image through this key.
    if (!write_profile_string(CFG_SEC_UPDATE, CFG_KEY_UPDATEFILE, strImage.c_str(), pszCfg)) {
        trace_print("UpdateThread(): UpdateFile not stored\n");
        DevUnlink(strImage.c_str());
        return;
    }
    trace_print("System needs to reboot for update=%s ...\n", strImage.c_str());
    RebootOrRestart(RESTART_REBOOT, pTask->pProg, pTask->ClientSsId, "Update download OK and reboot");
}

// Detached because nobody joins it. The task is freed after RunCheck, which still needs pProg and
// ClientSsId for the reboot.
void *UpdateThread(void *pArg)
{
    UpdateTask *pTask = (UpdateTask *)pArg;
    pthread_detach(pthread_self());
    trace_print("UpdateThread(tid=%u) Begin...\n", (unsigned int)gettid());
    RunCheck(pTask);
    free(pTask->pszText);
    free(pTask);
    return nullptr;
}

// Dotted parts as numbers; 1 newer, 0 not.
int CompareDotted(const char *a, const char *b)
{
    // Runs until both texts are used up. An ended text stays at its terminator and yields 0 for
    // each further part: 2.3 equals 2.3.0 but is older than 2.3.0.1.
    while (*a || *b) {
        unsigned long long x = 0, y = 0;
        while (isdigit((unsigned char)*a))
            x = x * 10 + (unsigned long long)(*a++ - '0');
        while (isdigit((unsigned char)*b))
            y = y * 10 + (unsigned long long)(*b++ - '0');
        if (x != y)
            return x > y ? 1 : -1;
        // Anything but a dot ends the numeric part: compare the rest as text.
        if ((*a && *a != '.') || (*b && *b != '.')) {
            // With 1.2b against 1.2a the parts 1 and 2 are equal, and the rests "b" and "a"
            // decide: newer.
            int c = strcmp(a, b);
            return c > 0 ? 1 : (c < 0 ? -1 : 0);
        }
        // Each side steps over its own dot, since one text may have ended already.
        if (*a)
            a++;
        if (*b)
            b++;
    }
    return 0;
}

} // namespace

int UpdateVersionNewer(const char *pszOffered, const char *pszCurrent)
{
    // Tested before the current version, so an empty offer is not newer even when the current
    // version is empty too.
    if (!pszOffered || !*pszOffered)
        return 0;
    if (!pszCurrent || !*pszCurrent)
        return 1;
    return CompareDotted(pszOffered, pszCurrent) > 0;
}

int UpdateNameOk(const char *pszName)
{
    // Refusing a leading dot also rules out "." and "..".
    if (!pszName || !*pszName || pszName[0] == '.' || strlen(pszName) > 31)
        return 0;
    for (const char *p = pszName; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '.' && *p != '_' && *p != '-')
            return 0;
    return 1;
}

int UpdateServerOk(const char *pszServer)
{
    if (!pszServer || !*pszServer || pszServer[0] == '-' || pszServer[0] == ':')
        return 0;
    // Everything before the first colon is the host; a second colon fails later as a non-digit in
    // the port.
    const char *pColon = strchr(pszServer, ':');
    const size_t nHost = pColon ? (size_t)(pColon - pszServer) : strlen(pszServer);
    if (nHost > 63)
        return 0;
    for (size_t i = 0; i < nHost; i++)
        if (!isalnum((unsigned char)pszServer[i]) && pszServer[i] != '.' && pszServer[i] != '-')
            return 0;
    if (!pColon)
        return 1;
    long nPort = 0;
    const char *p = pColon + 1;
    if (!*p)
        return 0;
    // The limit is tested after each digit, so nPort cannot overflow however long the text is:
    // 99999 is refused at its fifth digit.
    for (; *p; p++) {
        if (!isdigit((unsigned char)*p) || (nPort = nPort * 10 + (*p - '0')) > 65535)
            return 0;
    }
    return nPort >= 1;
}

int StartUpdateTread(ProgRecord *pProg, uint32_t ClientSsId)
{
    bool bNo = false;
    // Test and set are one atomic step, so of two callers at the same moment only one goes on.
    if (!g_bStarted.compare_exchange_strong(bNo, true)) {
        trace_print("StartUpdateTread(): an update check already ran\n");
        return 0;
    }
    UpdateTask *pTask = (UpdateTask *)calloc(1, sizeof *pTask);
    if (!pTask) {
        g_bStarted = false;
        return 0;
    }
    pTask->pProg = pProg;
    pTask->ClientSsId = ClientSsId;
    pthread_t tid;
    // Once the thread exists the task belongs to it and must not be touched here. On failure the
    // task is freed and the flag cleared, so a later call can try again.
    if (pthread_create(&tid, nullptr, UpdateThread, pTask) != 0) {
        trace_print("StartUpdateTread() failed!");
        free(pTask);
        g_bStarted = false;
        return 0;
    }
    return 1;
}

int ApplyUpdateFile(const char *pszPath)
{
    struct stat st;
    if (!pszPath || DevStat(pszPath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    // Opened only to prove that the file can be read before its path is stored; the file itself
    // stays where it is.
    FILE *f = DevFopen(pszPath, "rb");
    if (!f)
        return 0;
    fclose(f);
    if (!write_profile_string(CFG_SEC_UPDATE, CFG_KEY_UPDATEFILE, pszPath, CfgChangePath()))
        return 0;
    trace_print("System needs to reboot for update=%s ...\n", pszPath);
    RebootOrRestart(RESTART_REBOOT, nullptr, 0, "reboot to update software");
    return 1;
}
