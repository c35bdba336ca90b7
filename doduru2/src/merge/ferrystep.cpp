// Starting ferryd. See ferrystep.h.
#include "merge/ferrystep.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "config/cfgschema.h"
#include "ini/inifile.h"
#include "sys/devpath.h"
#include "sys/process.h"
#include "sys/spawner.h"

namespace {

// SECURITY: the root from the configuration is an absolute path that climbs
// nowhere; it is created here and served to FTP clients.
bool RootOk(const std::string &strRoot)
{
    if (strRoot.empty() || strRoot[0] != '/')
        return false;
    // The added slashes make ".." match only as a whole path element: "/a/.." becomes "//a/../"
    // and is refused, while "/a..b" passes.
    return ("/" + strRoot + "/").find("/../") == std::string::npos;
}

// mkdir -p of a device path.
bool MakeFolders(const std::string &strPath)
{
    // Each prefix that ends before a slash, and then the whole path, is checked in turn, so
    // parents exist before their children. For "/ftproot/" that is "/ftproot" at i = 8 and
    // "/ftproot/" at i = 9. Starting at 1 skips the empty part before the leading slash.
    for (size_t i = 1; i <= strPath.size(); ++i) {
        if (i < strPath.size() && strPath[i] != '/')
            continue;
        const std::string strPart = strPath.substr(0, i);
        struct stat st;
        if (DevStat(strPart.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return false;
            continue;
        }
        // EEXIST counts as success because another process may create the folder between the stat
        // and this call.
        if (DevMkdir(strPart.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The killed server's listening socket goes when its process is gone: wait
// (bounded) until the port can be bound again.
void WaitPortFree(int nPort)
{
    // With 3000 ms and steps of 50 this makes at most 60 tries; only the sleeps are counted.
    for (int nWaited = 0; nWaited < FERRYD_PORT_WAIT_MS; nWaited += 50) {
        int nSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nSock < 0)
            return;
        int nOn = 1;
        // With this option, old connections in TIME_WAIT do not block the bind, but a socket still
        // listening on the port does, and that is the one to wait for.
        setsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((unsigned short)nPort);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        const int r = bind(nSock, (struct sockaddr *)&sa, sizeof sa);
        // Saved before close(), which may change errno.
        const int nErr = errno;
        close(nSock);
        // Only EADDRINUSE can pass with time; after another error, waiting gains nothing.
        if (r == 0 || nErr != EADDRINUSE)
            return;
        struct timespec ts = {0, 50 * 1000000L};
        nanosleep(&ts, NULL);
    }
    trace_print("FerrydRestart(): port %d is still taken\n", nPort);
}

// 1 when the USER section of ferryd.cfg holds exactly one key line, pszUser's.
int OnlyAccount(const char *pszUser)
{
    FILE *f = DevFopen(FERRYD_ACCOUNTS, "r");
    if (!f)
        return 0;
    int nKeys = 0, bMine = 0, bIn = 0;
    char szLine[512];
    while (fgets(szLine, sizeof szLine, f)) {
        szLine[strcspn(szLine, "\r\n")] = 0;
        if (szLine[0] == '[') {
            bIn = strcmp(szLine, "[" FERRYD_ACCOUNT_SECTION "]") == 0;
            continue;
        }
        if (!bIn || !szLine[0] || szLine[0] == ';' || !strchr(szLine, '='))
            continue;
        nKeys++;
        const size_t n = strlen(pszUser);
        // The "=" must follow the name directly, so user "admin" does not match "admin2=x". Each
        // key line overwrites bMine, so it has meaning only together with nKeys == 1.
        bMine = strncmp(szLine, pszUser, n) == 0 && szLine[n] == '=';
    }
    fclose(f);
    return nKeys == 1 && bMine;
}

void WriteAccount(const char *pszCfgPath)
{
    char szUser[64] = "", szPwd[128] = "", szOld[256] = "";
    read_profile_string(CFG_SEC_USERS, CFG_KEY_SUPERUSER, szUser, sizeof szUser, "", pszCfgPath);
    read_profile_string(CFG_SEC_USERS, CFG_KEY_SUPERPWD, szPwd, sizeof szPwd, "", pszCfgPath);
    // Without a super user the accounts file keeps both its content and its mode.
    if (!szUser[0]) {
        trace_print("FerrydRestart(): no super user; %s left as it is\n", FERRYD_ACCOUNTS);
        return;
    }
    // Only the current super account may log in: older accounts go.
    const int bSame = read_profile_string(FERRYD_ACCOUNT_SECTION, szUser, szOld, sizeof szOld, NULL, FERRYD_ACCOUNTS) &&
                      strcmp(szOld, szPwd) == 0 && OnlyAccount(szUser);
    // The file is rewritten only when the name, the password or the number of accounts differs.
    if (!bSame) {
        IniBatch *pBatch = IniBatchOpen(&g_IniMoru, FERRYD_ACCOUNTS);
        int bOk = pBatch != NULL;
        if (bOk) {
            // Repeats until no section of that name is left, since a file may hold it more than
            // once.
            while (IniBatchRemoveSection(pBatch, FERRYD_ACCOUNT_SECTION))
                ;
            // The removals and the new account share one batch, committed only if the account
            // could be set.
            bOk = IniBatchSet(pBatch, FERRYD_ACCOUNT_SECTION, szUser, szPwd) && IniBatchCommit(pBatch);
        }
        IniBatchRelease(pBatch);
        if (!bOk)
            trace_print("FerrydRestart(): the super account was not written to %s!\n", FERRYD_ACCOUNTS);
    }
    // Also done when the account was unchanged, so a loosened mode is tightened again.
    DevChmod(FERRYD_ACCOUNTS, 0600);
    memset(szPwd, 0, sizeof szPwd);
    memset(szOld, 0, sizeof szOld);
}

} // namespace

// The old server is ended first and the account written before the new one starts. A return of 0
// therefore leaves no ferryd started in its place.
int FerrydRestart(const char *pszCfgPath)
{
    static const char *const s_aKill[] = {"killall", "-9", "ferryd", NULL};
    // Starts as a failure, so a run that yields no exit code is not taken for a kill.
    int nExit = 1;
    // None running is no failure (killall then exits 1 and says so: not logged).
    const bool bKilled = SpawnRunQuiet(s_aKill, 5000, &nExit, 1) && nExit == 0;

    WriteAccount(pszCfgPath);

    const int nPort = read_profile_int(CFG_SEC_MAIN, CFG_KEY_FTPPORT, 21, pszCfgPath);
    char szRoot[64] = "";
    read_profile_string(CFG_SEC_MAIN, CFG_KEY_FTPROOT, szRoot, sizeof szRoot, "", pszCfgPath);
    const std::string strRoot = szRoot[0] ? szRoot : FERRYD_DEFAULT_ROOT;
    if (!RootOk(strRoot)) {
        trace_print("FerrydRestart(): FtpRoot \"%s\" is no absolute path without \"..\"; ferryd not started!\n",
                    strRoot.c_str());
        return 0;
    }
    if (!MakeFolders(strRoot))
        trace_print("FerrydRestart(): cannot create %s: %s\n", strRoot.c_str(), strerror(errno));
    char szProgram[1024];
    // Checked before the port wait, so a program that cannot be resolved costs no delay.
    if (!SpawnResolve(FERRYD_PROGRAM, szProgram, sizeof szProgram))
        return 0;
    // Without a kill there is no old socket to wait for. The range check protects the cast to 16
    // bits in WaitPortFree, where 65536 would turn into 0.
    if (bKilled && nPort > 0 && nPort <= 65535)
        WaitPortFree(nPort);

    char szPort[16];
    snprintf(szPort, sizeof szPort, "%d", nPort);
    const char *const argv[] = {FERRYD_PROGRAM, "-p", szPort, "-c", strRoot.c_str(), "-d", NULL};
    trace_print("FerrydRestart(): %s -p %s -c %s -d\n", FERRYD_PROGRAM, szPort, strRoot.c_str());
    if (!SpawnDetached(argv)) {
        trace_print("FerrydRestart(): %s not started!\n", FERRYD_PROGRAM);
        return 0;
    }
    return 1;
}
