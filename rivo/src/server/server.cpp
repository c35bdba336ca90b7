/*
 * Reads the settings, starts and stops the server, and runs the console and daemon loops, all
 * around the one global state g_Server. ServerCreate fills that state in order (settings, lists,
 * authentication, monitor, scheduler, listener, components), and ServerDestroy takes down whatever
 * part of it exists, guided by the bLists, bMonitor and bScheduler flags. The session and program
 * lists are walked without a lock, so a status request from a console or daemon loop is handed to
 * the scheduler thread through ServerCallOnScheduler, and the caller waits for the result.
 * Components must be added before ServerCreate, which is where they are started.
 */
#include "server/server.h"

#include "base/rivolog.h"
#include "base/sockutil.h"
#include "base/timetext.h"
#include "rtp/datablock.h"
#include "ini/inifile.h"
#include "recording/storage.h"
#include "server/rtspmsg.h"
#include "server/session.h"
#include "server/sessionaccept.h"
#include "server/sessionevents.h"
#include "sys/devpath.h"
#include "sys/process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

const int MAX_COMPONENTS = 8;
ServerComponent g_aComponents[MAX_COMPONENTS];
// Set per slot once pfnStart succeeded, so that ServerDestroy after a half-finished start stops
// just the components that run.
int g_abStarted[MAX_COMPONENTS];
int g_nComponents;

// A start-up failure must be seen also in daemon mode, where the console log
// is silent.
void StartupError(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The text is formed once and cut at 511 characters. It is then printed through "%s", so a '%'
// inside a path or a setting is not taken for a format.
void StartupError(const char *pszFormat, ...)
{
    char szText[512];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(szText, sizeof szText, pszFormat, ap);
    va_end(ap);
    if (LogIsDaemon())
        fprintf(stderr, "%s", szText);
    else
        LogPrintf("%s", szText);
}

// Reads from g_Server.szCfgPath, not from a state passed in, so ServerCreate must have stored the
// path before the first call.
int ReadInt(const char *pszSection, const char *pszKey, int nDefault)
{
    return IniReadInt(&g_IniRivo, pszSection, pszKey, nDefault, g_Server.szCfgPath);
}

// Reads a text setting; 0 (after the message) when it is longer than nMax.
int ReadText(const char *pszSection, const char *pszKey, const char *pszDefault, char *pszOut,
             size_t nMax, const char *pszFile)
{
    char szValue[1024];
    IniReadString(&g_IniRivo, pszSection, pszKey, szValue, sizeof szValue, pszDefault, pszFile);
    if (strlen(szValue) > nMax) {
        StartupError("Invalid %s %s: longer than %u characters!\r\n", pszSection, pszKey, (unsigned)nMax);
        return 0;
    }
    memcpy(pszOut, szValue, strlen(szValue) + 1);
    return 1;
}

// The map keys are addresses of strings held as integers. Comparing the text behind them makes two
// spellings that differ only in case the same program name.
int CompareNameCaseless(uintptr_t a, uintptr_t b)
{
    return strcasecmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

// Most numbers out of range are pulled to the nearest limit and the start goes on; an unusable
// listen address or port, or a text that is too long, returns 0 and stops it. Fields of a feature
// that is switched off keep the zeros ServerCreate wrote.
int ReadSettings(ServerState *s)
{
    int nAuth = ReadInt("SERVER", "AuthType", 1);
    if (nAuth == 3) {
        // "Custom" has no challenge and no check: keep viewers authenticated.
        LogPrintf("AuthType=3 has no checks; Basic authentication is used.\r\n");
        nAuth = 1;
    }
    // Any other unknown type also falls back to 1, for example 7 or -1. Type 0 passes, and
    // ServerCreate then accepts that no authentication object exists.
    if (nAuth < 0 || nAuth > 3)
        nAuth = 1;
    s->nAuthType = nAuth;
    s->nConnectLimit = ReadInt("SERVER", "ConnectLimit", 100);
    if (s->nConnectLimit < 5)
        s->nConnectLimit = 5;
    s->bAutoDrop = ReadInt("SERVER", "AutoDropDataWhenCrowded", 0);
    LogPrintf("AutoDropDataWhenCrowded=%d.\r\n", s->bAutoDrop);
    s->bAnonymous = ReadInt("SERVER", "EnableAnonymousViewer", 0);
    s->bRtcp = ReadInt("SERVER", "EnableRtcp", 0);
    s->bLowEnergy = ReadInt("SERVER", "EnableLowEnergy", 0);
    s->bControlUsers = ReadInt("SERVER", "ControlUsers", 0);
    s->bFilePrg = ReadInt("SERVER", "EnableFilePrg", 0);
    s->bHttpProxy = ReadInt("SERVER", "EnableHttpProxy", 0);
    if (s->bHttpProxy) {
        if (!ReadText("SERVER", "HttpProxyTargetIp", "127.0.0.1", s->szProxyTargetIp, 18, s->szCfgPath))
            return 0;
        // Only the low 16 bits are kept, so the result lies in 0 to 65535; 65616 would become 80.
        s->nProxyTargetPort = ReadInt("SERVER", "HttpProxyTargetPort", 8080) & 0xffff;
        s->nProxyListenPort = ReadInt("SERVER", "HttpProxyListenPort", 80) & 0xffff;
    }
    s->bUnet = ReadInt("SERVER", "EnableUnet", 0);
    s->bTunlo = ReadInt("TUNLO", "TunloEnable", 0);
    if (s->bTunlo) {
        // No built-in registration server: an empty address disables it.
        if (!ReadText("TUNLO", "TunloServerAddr", "", s->szTunloServer, 62, s->szCfgPath) ||
            !ReadText("MAIN", "DeviceGuid", "", s->szDeviceGuid, 62, s->szCfgPath))
            return 0;
        s->nTunloPort = ReadInt("TUNLO", "TunloServerPort", 6323);
    }
    s->nSessionBufSize = ReadInt("SERVER", "SessionBufSize", 16384);
    s->nCacheLimit = ReadInt("SERVER", "CacheLimit", 10);
    if (s->nCacheLimit < 5)
        s->nCacheLimit = 5;
    if (s->nCacheLimit > 60)
        s->nCacheLimit = 60;
    s->nLiveTime = ReadInt("SERVER", "LiveTime", 10);
    if (s->nLiveTime < 1)
        s->nLiveTime = 1;
    if (s->nLiveTime > 120)
        s->nLiveTime = 120;
    s->nIdleTimeout = ReadInt("SERVER", "IdleTimeout", 30);
    // The lower limit matters beyond this function: the value goes to RtspSetSessionTimeout, where
    // 0 would mean that replies tell no timeout at all.
    if (s->nIdleTimeout < 1)
        s->nIdleTimeout = 1;
    if (s->nIdleTimeout > 3600)
        s->nIdleTimeout = 3600;
    s->nUdpStartPort = ReadInt("SERVER", "UdpStartPort", 50000);
    s->nUdpEndPort = ReadInt("SERVER", "UdpEndPort", 52000);
    s->nListenPort = ReadInt("SERVER", "ListenPort", 554);
    // Zero counts as "not set" and selects 554, while a negative port or one above 65535 stops the
    // start.
    if (s->nListenPort == 0)
        s->nListenPort = 554;
    if (s->nListenPort < 1 || s->nListenPort > 65535) {
        StartupError("Invalid ListenPort: %d!\r\n", s->nListenPort);
        return 0;
    }
    if (!ReadText("SERVER", "ListenIp", "0.0.0.0", s->szListenIp, 15, s->szCfgPath))
        return 0;
    struct in_addr ia;
    // Only a dotted IPv4 address passes; a host name is refused here, before any socket is made.
    if (inet_pton(AF_INET, s->szListenIp, &ia) != 1) {
        StartupError("Invalid ListenIp: %s!\r\n", s->szListenIp);
        return 0;
    }
    s->nPlayTimerMs = SERVER_PLAY_TIMER_MS;
    return 1;
}

// Both ends must be in range and the start strictly below the end, so 50000 to 50000 is refused.
// Passing this check is also what lets ServerCreate cast both ports to unsigned short without
// losing bits.
int CheckUdpRange(const ServerState *s)
{
    if (s->nUdpStartPort < 1000 || s->nUdpStartPort > 65530) {
        StartupError("Invalid UdpStartPort: %d!\r\n", s->nUdpStartPort);
        return 0;
    }
    if (s->nUdpEndPort < 1001 || s->nUdpEndPort > 65534) {
        StartupError("Invalid UdpEndPort: %d!\r\n", s->nUdpEndPort);
        return 0;
    }
    if (s->nUdpStartPort >= s->nUdpEndPort) {
        StartupError("Invalid UdpPort Range: from %d to %d!\r\n", s->nUdpStartPort, s->nUdpEndPort);
        return 0;
    }
    return 1;
}

// --- calls on the scheduler thread ---------------------------------------------

struct SchedCall {
    std::mutex mutex;
    std::condition_variable cond;
    int nState = 0; // 0 queued, 1 running, 2 done, 3 abandoned by the caller
    void (*pfn)(void *) = nullptr;
    void *pArg = nullptr;
    // One reference belongs to the waiting caller and one to the queued task. Either may finish
    // first, since the caller can give up while the task is still queued.
    std::atomic<int> nRef{2};
};

void ReleaseCall(SchedCall *pCall)
{
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last
    // holder.
    if (pCall->nRef.fetch_sub(1) == 1)
        delete pCall;
}

int SchedCallTask(Task *pTask, int, unsigned int, unsigned int)
{
    SchedCall *pCall = reinterpret_cast<SchedCall *>(pTask->uData);
    {
        std::lock_guard<std::mutex> lock(pCall->mutex);
        if (pCall->nState == 3) {
            ReleaseCall(pCall);
            return -1;
        }
        pCall->nState = 1;
    }
    // The function runs with the mutex free, so a caller whose timeout expires meanwhile can take
    // the lock, see state 1 and go on waiting.
    pCall->pfn(pCall->pArg);
    {
        std::lock_guard<std::mutex> lock(pCall->mutex);
        pCall->nState = 2;
        // State 2 is set and announced under the lock, so the caller cannot check the state and
        // then miss the wake-up between the check and its wait.
        pCall->cond.notify_all();
    }
    ReleaseCall(pCall);
    return -1;
}

struct Counts {
    int nLives;
    int nClients;
};

// Meant for the scheduler thread: both counts come from lists that are walked without a lock.
// ServerStatusCounts brings it there.
void ReadCounts(void *pArg)
{
    Counts *p = static_cast<Counts *>(pArg);
    p->nLives = GetLiveProgramCount();
    p->nClients = GetClientCount();
}

void PrintStatusTask(void *) { PrintServerStatus(); }

// Memory that a burst of input made (junk pushed as media, a crowd that
// left) goes back to the system: the block pools give back what sat unused
// since the last look, and the heap gives back its free pages once that was
// much. Every MEMORY_CHECK_MS on the scheduler, never on the media path.
const int MEMORY_CHECK_MS = 5000;
const size_t MEMORY_TRIM_BYTES = 256u << 10;

int OnMemoryTask(Task *, int, unsigned int, unsigned int)
{
    size_t nFreed = DataBlockPoolShrink();
    // Only a pass that freed 262144 bytes or more trims the heap and writes a log line; smaller
    // amounts pass silently.
    if (nFreed >= MEMORY_TRIM_BYTES) {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        LogPrintf("OnMemoryTask(): %u KB of idle media buffers given back.\r\n", (unsigned int)(nFreed >> 10));
    }
    return MEMORY_CHECK_MS;
}

// These two adapters give the scheduler its wait and wake calls. The integer is the address of the
// monitor that ServerCreate hands to SchedulerSetWait, so the monitor must outlive the scheduler.
void WaitForEvents(uintptr_t uMonitor, int nMs) { MonitorWait(reinterpret_cast<Monitor *>(uMonitor), nMs); }
void WakeFromEvents(uintptr_t uMonitor) { MonitorWake(reinterpret_cast<Monitor *>(uMonitor)); }

// 1500 ms becomes 1 s and 500000000 ns, which keeps tv_nsec below one second as nanosleep demands.
// A signal ends the sleep early and the rest is not slept, so the loops get back to their stop
// flag sooner.
void SleepMs(int nMs)
{
    struct timespec ts;
    ts.tv_sec = nMs / 1000;
    ts.tv_nsec = (long)(nMs % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

} // namespace

int ServerAddComponent(const ServerComponent *pComponent)
{
    // The entry is copied, so the caller's structure may go, but the name it points to must stay
    // valid. pfnStart is called unchecked and must be set; pfnStop may be null. A ninth component
    // is refused with 0.
    if (!pComponent || g_nComponents >= MAX_COMPONENTS)
        return 0;
    g_aComponents[g_nComponents++] = *pComponent;
    return 1;
}

// Fills the recording settings and returns whether recording is enabled. Neither an overlong path
// nor a root that cannot be made stops the server: the first falls back to the program's
// directory, the second is only logged.
int LoadStorageConfig(ServerState *s)
{
    s->bRecord = ReadInt("STORAGE", "RecordEnable", 0);
    char szPath[128];
    if (!ReadText("STORAGE", "RecordPath", "", szPath, 127, s->szCfgPath))
        szPath[0] = '\0';
    char szExeDir[256] = "";
    // The program's directory is needed for an empty path and for one that starts with '.'. With
    // the directory D, "./rec" loses its first two characters and gives "D/rec", while "." gives
    // "D/".
    if (szPath[0] == '\0' || szPath[0] == '.')
        GetProcessPath(szExeDir, sizeof szExeDir);
    if (szPath[0] == '\0')
        snprintf(s->szRecordRoot, sizeof s->szRecordRoot, "%s/", szExeDir);
    else if (szPath[0] == '.')
        snprintf(s->szRecordRoot, sizeof s->szRecordRoot, "%s/%s", szExeDir,
                 strlen(szPath) > 2 ? szPath + 2 : "");
    else
        snprintf(s->szRecordRoot, sizeof s->szRecordRoot, "%s", szPath);
    size_t n = strlen(s->szRecordRoot);
    // The root always gets its closing '/' when there is room for it and the NUL, so "/data/rec"
    // becomes "/data/rec/" and a root that already ends in '/' stays as it is.
    if (n + 1 < sizeof s->szRecordRoot && (n == 0 || s->szRecordRoot[n - 1] != '/')) {
        s->szRecordRoot[n] = '/';
        s->szRecordRoot[n + 1] = '\0';
    }
    s->nPreRecordLen = ReadInt("STORAGE", "PreRecordLen", 3);
    if (s->nPreRecordLen > 10)
        s->nPreRecordLen = 10;
    s->nMinutePerFile = ReadInt("STORAGE", "MinutePerFile", 5);
    if (s->nMinutePerFile > 60)
        s->nMinutePerFile = 60;
    s->bAutoDelOldFile = ReadInt("STORAGE", "AutoDelOldFile", 1);
    // Recordings a power loss left unfinished (those no writer holds), then the root.
    if (IsDirExisted(s->szRecordRoot))
        HandleTempFilesRecursively(s->szRecordRoot);
    if (!CheckDir(s->szRecordRoot))
        LogPrintf("LoadStorageConfig(): cannot make %s (errno=%d)\r\n", s->szRecordRoot, errno);
    return s->bRecord ? 1 : 0;
}

// Opens the listener for a nonzero bStart and closes it for 0. Repeating either call changes
// nothing and returns 1, because nListenSocket tells which state holds. The monitor must exist
// before opening.
int CreateListener(int bStart)
{
    ServerState *s = &g_Server;
    if (!bStart) {
        if (s->nListenSocket >= 0) {
            // The socket leaves the monitor while it is still open; once closed, its number could
            // already belong to another connection.
            if (s->bMonitor)
                MonitorRemove(&s->monitor, s->nListenSocket);
            close(s->nListenSocket);
            s->nListenSocket = -1;
        }
        return 1;
    }
    if (s->nListenSocket >= 0)
        return 1;
    struct sockaddr_in addr;
    if (!SockMakeAddr(&addr, s->szListenIp, s->nListenPort)) {
        StartupError("Listen error %d\n", EINVAL);
        return 0;
    }
    int nSocket = SockListen(&addr);
    if (nSocket < 0) {
        // errno is saved first, because printing the first message may change it before strerror
        // needs it.
        int nErr = errno;
        StartupError("Listen error %d\n", nErr);
        StartupError("Cannot listen on %s:%d: %s\r\n", s->szListenIp, s->nListenPort, strerror(nErr));
        return 0;
    }
    char szAddr[SOCK_ADDR_TEXT_SIZE];
    LogPrintf("socket 0x%x listen on %s %s\n", nSocket, "TCP", SockAddrText(&addr, szAddr, sizeof szAddr));
    if (!MonitorAddListen(&s->monitor, nSocket)) {
        // A listener that reports nothing serves nobody.
        StartupError("warning: can't monitor event\n");
        close(nSocket);
        return 0;
    }
    // Stored only after the monitor accepted the socket, so a failed start leaves -1 here and
    // nothing to close later.
    s->nListenSocket = nSocket;
    return 1;
}

// Returns 1 with everything running, or 0 after a message. Failures up to the port pairs just
// return, as no lists or threads exist yet; later ones go through ServerDestroy. It wipes g_Server
// first, so it must not be called while a server runs.
int ServerCreate(const char *pszCfgPath)
{
    ServerState *s = &g_Server;
    memset(s, 0, sizeof *s);
    // Zero is a valid descriptor, and CreateListener takes any value from 0 up as an open
    // listener, so the cleared state needs -1.
    s->nListenSocket = -1;
    if (!pszCfgPath || !*pszCfgPath || strlen(pszCfgPath) > SERVER_CFG_PATH_MAX) {
        StartupError("Invalid configuration path \"%s\"!\r\n", pszCfgPath ? pszCfgPath : "");
        return 0;
    }
    // Built-in defaults would listen on every address with no working account:
    // a configuration that cannot be used stops the start-up instead.
    char szWhy[160];
    if (!IniFileUsable(&g_IniRivo, pszCfgPath, "SERVER", szWhy, sizeof szWhy)) {
        StartupError("Cannot use the configuration %s: it %s\r\n", pszCfgPath, szWhy);
        return 0;
    }
    snprintf(s->szCfgPath, sizeof s->szCfgPath, "%s", pszCfgPath);
    // The GUID file sits beside the configuration: "/etc/x/a.ini" gives "/etc/x/guid.dat". Without
    // a slash the precision is 0, nothing is copied from the path, and the name is plain
    // "guid.dat".
    const char *pSlash = strrchr(s->szCfgPath, '/');
    snprintf(s->szGuidPath, sizeof s->szGuidPath, "%.*sguid.dat",
             pSlash ? (int)(pSlash + 1 - s->szCfgPath) : 0, s->szCfgPath);
    s->nMaxRegisterId = IniReadInt(&g_IniRivo, "GUID", "MaxRegisterId", 1001, s->szGuidPath);

    if (!ReadSettings(s) || !CheckUdpRange(s))
        return 0;
    if (!PortMgrInit(&s->portMgr, (unsigned short)s->nUdpStartPort, (unsigned short)s->nUdpEndPort)) {
        StartupError("Cannot set up the UDP port pairs %d-%d!\r\n", s->nUdpStartPort, s->nUdpEndPort);
        return 0;
    }
    LoadStorageConfig(s);

    ListInit(&s->sessions, 0);
    ListUsedDefMap(&s->sessions, 0);
    ListSetProcs(&s->sessions, OnFreeSession, nullptr);
    ListInit(&s->programs, 0);
    ListUsedDefMap(&s->programs, 0);
    ListSetProcs(&s->programs, SessionGetProgramOps()->pfnFreeProgram, nullptr);
    AvlInit(&s->portMap, OnFreePortNode);
    AvlInit(&s->sessionMap, nullptr);
    AvlInit(&s->programMap, nullptr);
    s->programMap.compare = CompareNameCaseless;
    // From here on the counting functions may walk the lists and ServerDestroy must clear them;
    // before this they would touch lists that were never set up.
    s->bLists = 1;
    RtspSetSessionTimeout(s->nIdleTimeout); // what a UDP viewer's keep-alives must beat

    const ServerAuthOps *pAuthOps = ServerGetAuthOps();
    if (pAuthOps->pfnCreate) {
        s->pAuth = pAuthOps->pfnCreate(s->nAuthType, "RIVO", s);
        // A missing object is accepted only for type 0. For any other type the server would run
        // without the check that was configured, so the start stops.
        if (!s->pAuth && s->nAuthType != 0) {
            StartupError("Cannot create the authentication (AuthType=%d)!\r\n", s->nAuthType);
            ServerDestroy();
            return 0;
        }
    }

    // The monitor first: it reports nothing before the listener is added, and
    // starting the scheduler thread afterwards publishes every setting above
    // to it. The scheduler's thread takes the monitor's events while no task
    // is due: a pushed packet is read where it is fanned out, without a
    // hand-over between two threads.
    if (!MonitorCreateEx(&s->monitor, OnMonitorEvent, 0, MONITOR_NO_THREAD)) {
        StartupError("Cannot start the event monitor!\r\n");
        ServerDestroy();
        return 0;
    }
    s->bMonitor = 1;
    if (!SchedulerCreate(&s->scheduler)) {
        StartupError("Cannot start the timer scheduler!\r\n");
        ServerDestroy();
        return 0;
    }
    s->bScheduler = 1;
    SchedulerSetWait(&s->scheduler, WaitForEvents, WakeFromEvents, reinterpret_cast<uintptr_t>(&s->monitor));
    TaskSchedule(&s->scheduler, OnMemoryTask, MEMORY_CHECK_MS, 0, 0);
    // The event log's "Begin" is written here, before the listener takes a
    // connection: written after the start, a viewer that came at once was
    // logged ahead of it. A start that fails from here on ends the entry.
    WriteEventLog("Begin");
    if (!CreateListener(1)) {
        ServerDestroy();
        WriteEventLog("End");
        return 0;
    }
    for (int i = 0; i < g_nComponents; ++i) {
        // Components start in the order they were added, after the listener is open. One failure
        // undoes the whole start, including the components already running.
        if (!g_aComponents[i].pfnStart(s)) {
            StartupError("Cannot start %s!\r\n", g_aComponents[i].pszName);
            ServerDestroy();
            WriteEventLog("End");
            return 0;
        }
        g_abStarted[i] = 1;
    }
    s->bStarted = 1;
    return 1;
}

// Stops the threads first and frees afterwards. If the monitor or the scheduler will not stop, it
// returns with the state still in place, because a live thread may still be using it.
void ServerDestroy(void)
{
    ServerState *s = &g_Server;
    // Components stop in the reverse of their starting order, so a later one can still rely on an
    // earlier one while it shuts down.
    for (int i = g_nComponents; i-- > 0;) {
        if (g_abStarted[i] && g_aComponents[i].pfnStop)
            g_aComponents[i].pfnStop(s);
        g_abStarted[i] = 0;
    }
    // No report after this; queued event tasks still check their generation.
    if (s->bMonitor && !MonitorStop(&s->monitor)) {
        LogPrintf("ServerDestroy(): the monitor did not stop; nothing is freed.\r\n");
        return;
    }
    if (s->bScheduler) {
        if (!SchedulerDestroy(&s->scheduler)) {
            LogPrintf("ServerDestroy(): the scheduler did not stop; nothing is freed.\r\n");
            return;
        }
        s->bScheduler = 0;
    }
    SessionDropHandovers();
    if (s->bLists) {
        // Sessions are freed before programs because a session holds a pointer to its program
        // (pProgram).
        AvlClear(&s->sessionMap);
        ListDestroy(&s->sessions);
        ListDestroy(&s->programs);
        AvlClear(&s->programMap);
        AvlClear(&s->portMap);
    }
    if (s->bMonitor) {
        // This must wait until the scheduler is gone, since the scheduler's thread waits in this
        // monitor. The -1 below then keeps the already closed listener from being closed a second
        // time.
        MonitorDestroy(&s->monitor); // closes the listener
        s->bMonitor = 0;
        s->nListenSocket = -1;
    }
    if (s->nListenSocket >= 0)
        close(s->nListenSocket);
    PortMgrUninit(&s->portMgr);
    if (s->pAuth && ServerGetAuthOps()->pfnRelease)
        ServerGetAuthOps()->pfnRelease(s->pAuth);
    memset(s, 0, sizeof *s);
    s->nListenSocket = -1;
}

int GetLiveProgramCount(void)
{
    const SessionProgramOps *pOps = SessionGetProgramOps();
    if (!pOps->pfnIsLive || !g_Server.bLists)
        return 0;
    int n = 0;
    for (uintptr_t u = ListFirst(&g_Server.programs, 0); u; u = ListNext(&g_Server.programs, u, 0))
        n += pOps->pfnIsLive(reinterpret_cast<const Program *>(u)) ? 1 : 0;
    return n;
}

// A session flagged SESSION_ANNOUNCE is not a client: three sessions with one announcing count as
// 2.
int GetClientCount(void)
{
    if (!g_Server.bLists)
        return 0;
    int n = 0;
    for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u; u = ListNext(&g_Server.sessions, u, 0))
        n += (reinterpret_cast<RtspSession *>(u)->uFlags & SESSION_ANNOUNCE) ? 0 : 1;
    return n;
}

// Copies up to nMax sessions into pRows and returns how many were written. The texts are copied
// too, so the rows stay usable after their sessions have gone.
int GetSessionSnapshot(SessionRow *pRows, int nMax)
{
    if (!g_Server.bLists)
        return 0;
    const SessionProgramOps *pOps = SessionGetProgramOps();
    int n = 0;
    for (uintptr_t u = ListFirst(&g_Server.sessions, 0); u && n < nMax; u = ListNext(&g_Server.sessions, u, 0)) {
        RtspSession *p = reinterpret_cast<RtspSession *>(u);
        SessionRow &r = pRows[n++];
        memset(&r, 0, sizeof r);
        // The address comes from the command port, or from the reply port when there is none. With
        // neither, the cleared row keeps an empty address.
        RtspPort *pPort = p->pCmdPort ? p->pCmdPort : p->pReplyPort;
        if (pPort)
            snprintf(r.szRemote, sizeof r.szRemote, "%s", pPort->szRemote);
        r.tCreated = (uint32_t)p->tCreated;
        if (p->pProgram && pOps->pfnName)
            snprintf(r.szProgram, sizeof r.szProgram, "%s", pOps->pfnName(p->pProgram));
        r.bAnnounce = (p->uFlags & SESSION_ANNOUNCE) ? 1 : 0;
    }
    return n;
}

void PrintServerStatus(void)
{
    LogPrintf("TaskNum=%d, Lives=%d, Clients=%d, Monitors=%d.\r\n",
              g_Server.bScheduler ? SchedulerTaskCount(&g_Server.scheduler) : 0, GetLiveProgramCount(),
              GetClientCount(), g_Server.bMonitor ? MonitorCount(&g_Server.monitor) : 0);
    // The row buffer is sized from the list count, and the same number limits the snapshot.
    // Without memory the table is left out and the summary line above still stands.
    int nSessions = g_Server.bLists ? ListCount(&g_Server.sessions) : 0;
    if (nSessions <= 0)
        return;
    SessionRow *pRows = static_cast<SessionRow *>(calloc((size_t)nSessions, sizeof(SessionRow)));
    if (!pRows)
        return;
    int n = GetSessionSnapshot(pRows, nSessions);
    for (int i = 0; i < n; ++i) {
        char szTime[LOCAL_TIME_TEXT_SIZE];
        GetLocalTimeText((time_t)pRows[i].tCreated, szTime, sizeof szTime);
        LogPrintf("%d: %s\t%s\t%s\t%d\r\n", i, pRows[i].szProgram, pRows[i].szRemote, szTime,
                  pRows[i].bAnnounce);
    }
    free(pRows);
}

void OnMonitorEvent(uintptr_t, int nSocket, int nEvent, unsigned int uGen)
{
    // The generation is passed on with the socket number, since a number can be reused by a later
    // connection while an event for the earlier one is still queued.
    SessionOnEvent(nSocket, nEvent, uGen);
}

// Runs pfn on the scheduler thread and returns 1 once it has finished, or 0 if it never ran. The
// timeout limits only the wait for the start: with 1000 ms, a call that starts after 900 ms and
// takes 300 ms still returns 1, after about 1200 ms. After a 0, pfn will not run later, so pArg
// may live on the caller's stack.
int ServerCallOnScheduler(void (*pfn)(void *pArg), void *pArg, int nTimeoutMs)
{
    if (!g_Server.bScheduler || !pfn)
        return 0;
    // On the scheduler's own thread the call is made directly; queuing it and waiting would block
    // the very thread that has to run it.
    if (pthread_equal(pthread_self(), g_Server.scheduler.thread.tid)) {
        pfn(pArg);
        return 1;
    }
    SchedCall *pCall = new (std::nothrow) SchedCall();
    if (!pCall)
        return 0;
    pCall->pfn = pfn;
    pCall->pArg = pArg;
    TaskSchedule(&g_Server.scheduler, SchedCallTask, 0, reinterpret_cast<uintptr_t>(pCall), 0);
    int nResult = 1;
    {
        std::unique_lock<std::mutex> lock(pCall->mutex);
        // Nothing is announced when the state becomes 1. The condition is checked once more when
        // the time is up, and that check is what tells a running call from one still queued.
        if (!pCall->cond.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                  [pCall] { return pCall->nState != 0; })) {
            pCall->nState = 3;
            nResult = 0;
        } else {
            // Once started it is short: wait for its end, pArg is in use.
            pCall->cond.wait(lock, [pCall] { return pCall->nState == 2; });
        }
    }
    ReleaseCall(pCall);
    return nResult;
}

// On failure both outputs keep their old values, because the counts are gathered in a local
// structure and copied only after the call has finished.
int ServerStatusCounts(int *pnLives, int *pnClients, int nTimeoutMs)
{
    Counts c = {0, 0};
    if (!ServerCallOnScheduler(ReadCounts, &c, nTimeoutMs))
        return 0;
    *pnLives = c.nLives;
    *pnClients = c.nClients;
    return 1;
}

int ServerPrintStatus(int nTimeoutMs) { return ServerCallOnScheduler(PrintStatusTask, nullptr, nTimeoutMs); }

int WriteServerStatusFile(void)
{
    int nLives = 0, nClients = 0;
    const char *pszPath = LogStatusPath();
    // The counts are fetched before the file is opened, so a server that does not answer within a
    // second leaves the old file as it was.
    if (!pszPath || !*pszPath || !ServerStatusCounts(&nLives, &nClients, 1000))
        return 0;
    char szTime[24];
    snprintf(szTime, sizeof szTime, "%lld", (long long)time(nullptr));
    // One store for the three keys: a reader never sees the file half-written.
    IniBatch *pBatch = IniBatchOpen(&g_IniRivo, pszPath);
    if (!pBatch)
        return 0;
    int bOk = IniBatchSet(pBatch, "MAIN", "CurTime", szTime);
    bOk &= IniBatchSetInt(pBatch, "MAIN", "CurLives", nLives);
    bOk &= IniBatchSetInt(pBatch, "MAIN", "CurClients", nClients);
    // The commit happens only if all three keys were set, while the batch is released either way.
    bOk = bOk && IniBatchCommit(pBatch);
    IniBatchRelease(pBatch);
    // Owner only, like the log (a new file is made 0600; an older one may be more open).
    struct stat st;
    // Group and other bits are removed and the owner's bits kept: 0644 becomes 0600. A failed
    // change of mode does not alter the result.
    if (bOk && DevStat(pszPath, &st) == 0 && (st.st_mode & 077) != 0)
        DevChmod(pszPath, st.st_mode & 0700);
    return bOk;
}

namespace {

// One console command; 1 when it asks to leave the loop.
int RunCommand(char *pszLine)
{
    size_t n = strlen(pszLine);
    // Removes all trailing CR and LF characters, so "quit\r" from a terminal that sends CR LF
    // still matches. "quit" and "q" match in either case, "stat" only in lower case, and any other
    // line does nothing.
    while (n && (pszLine[n - 1] == '\r' || pszLine[n - 1] == '\n'))
        pszLine[--n] = '\0';
    if (strcasecmp(pszLine, "quit") == 0 || strcasecmp(pszLine, "q") == 0)
        return 1;
    if (strcmp(pszLine, "stat") == 0 && !ServerPrintStatus(2000))
        LogPrintf("stat: the server does not answer.\r\n");
    SleepMs(100);
    return 0;
}

} // namespace

void ServerRunConsole(volatile int *pbStop)
{
    LogPrintf("Server started, commands:\nQuit\n\nEnter command: \r\n");
    // Lines are read from the descriptor itself (no stdio buffer that poll
    // cannot see); a line is at most 255 characters, the rest is dropped.
    char szLine[256];
    size_t nLine = 0;
    int bCut = 0, bEof = 0;
    while (!*pbStop) {
        // At the end of input poll reports the descriptor ready at once each time, so without this
        // sleep the loop would spin. Only the stop flag ends it now.
        if (bEof) {
            SleepMs(100);
            continue;
        }
        struct pollfd pfd;
        pfd.fd = STDIN_FILENO;
        pfd.events = POLLIN;
        pfd.revents = 0;
        // The 100 ms limit is also how long a raised stop flag can go unnoticed while nobody
        // types.
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        char aBuf[512];
        ssize_t nRead = read(STDIN_FILENO, aBuf, sizeof aBuf);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0) {
            bEof = 1; // nothing more to read: a signal ends the server
            // A last line without a newline is still carried out, as when "quit" is piped in
            // without one.
            if (nLine) {
                szLine[nLine] = '\0';
                if (RunCommand(szLine))
                    return;
            }
            continue;
        }
        // One read may hold several lines or part of one; szLine and nLine carry an unfinished
        // line over to the next read. A quit command returns at once and the rest of the buffer is
        // dropped.
        for (ssize_t i = 0; i < nRead; ++i) {
            char ch = aBuf[i];
            if (ch == '\n') {
                szLine[nLine] = '\0';
                nLine = 0;
                bCut = 0;
                if (RunCommand(szLine))
                    return;
            } else if (!bCut) {
                // One byte stays free for the NUL. Of a line of 300 characters the first 255 are
                // kept; the 256th sets bCut, and everything up to the newline is skipped.
                if (nLine < sizeof szLine - 1)
                    szLine[nLine++] = ch;
                else
                    bCut = 1;
            }
        }
    }
}

void ServerRunDaemon(volatile int *pbStop)
{
    int nCount = 0;
    while (!*pbStop) {
        SleepMs(100);
        // The counter advances only while the event log is on. The 51st pass writes the file, so
        // about 5.1 s lie between two writes, plus the time a write takes.
        if (LogIsEventLog() && ++nCount > 50) {
            WriteServerStatusFile(); // a failure is retried 5 s later
            nCount = 0;
        }
    }
}
