// pusher's start-up, main loop and shutdown. See pusher.h.
#include "pusher.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "alarms/alarm.h"
#include "config/cfgschema.h"
#include "control/camcontrol.h"
#include "control/pushcli.h"
#include "control/resetbutton.h"
#include "hw/gpio.h"
#include "ini/inifile.h"
#include "link/msgqueue.h"
#include "media/encoders.h"
#include "media/mdosd.h"
#include "media/pushsession.h"
#include "media/record.h"
#include "merge/cfgchange.h"
#include "merge/ferrystep.h"
#include "sys/cmdline.h"
#include "sys/process.h"
#include "moru_version.h"

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes these");

std::atomic<int> s_nSigInts{0};
std::atomic<int> s_nSigTerms{0};

// Push threads still running; shutdown waits for them before the teardown.
std::mutex s_mtxThreads;
std::condition_variable s_cvThreads;
int s_nPushThreads;

struct IrSwitch {
    int nGroup = -1, nBit = -1, nLevel = 1;
};

// What start-up brought up, so that a failure or the shutdown takes back
// exactly that, in the shutdown's order.
struct Started {
    bool bRecord = false, bAlarm = false, bMpp = false, bMdOsd = false, bMsgQ = false;
    bool bGpio = false, bUpnp = false;
};

unsigned int Tid() { return (unsigned int)gettid(); }

// ---------------------------------------------------------------- signals

// Async-signal-safe output: write(2) of a fixed text.
// "-daemond" quiets the console. The debug console's log copy still works: it
// redirects standard output itself and puts this back when it ends.
int SilenceConsole(void)
{
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    fflush(stdout);
    const int bOk = dup2(fd, STDOUT_FILENO) >= 0;
    close(fd);
    return bOk;
}

void SigWrite(const char *psz)
{
    size_t n = 0;
    while (psz[n])
        n++;
    while (n > 0) {
        ssize_t r = write(STDOUT_FILENO, psz, n);
        if (r <= 0)
            return;
        psz += r;
        n -= (size_t)r;
    }
}

// "Catch(tid=%u): SIGSEGV\r\n" without printf.
void SigWriteSegv(void)
{
    char szNum[16];
    int nLen = 0;
    unsigned int uTid = (unsigned int)gettid();
    do {
        szNum[nLen++] = (char)('0' + uTid % 10);
        uTid /= 10;
    } while (uTid && nLen < (int)sizeof szNum);
    char szLine[64] = "Catch(tid=";
    size_t nPos = 10;
    while (nLen > 0)
        szLine[nPos++] = szNum[--nLen];
    const char *pszTail = "): SIGSEGV\r\n";
    while (*pszTail)
        szLine[nPos++] = *pszTail++;
    szLine[nPos] = 0;
    SigWrite(szLine);
}

// Only flags and write(2): the main loop does the stopping.
void OnSignal(int nSig)
{
    const int nSavedErrno = errno;
    switch (nSig) {
    case SIGINT: {
        SigWrite("Catch: SIGINT\r\n");
        // A second interrupt while the orderly stop hangs ends the process.
        if (s_nSigInts.fetch_add(1) > 0)
            _exit(PUSHER_EXIT_SIGINT);
        PusherStop(PUSHER_EXIT_SIGINT);
        break;
    }
    case SIGTERM: {
        // The start script's stop: the same orderly stop, never a hurried one
        // (the script follows up with SIGKILL itself). It signals the process
        // and its group, more than once: one line says it.
        if (s_nSigTerms.fetch_add(1) == 0)
            SigWrite("Catch: SIGTERM\r\n");
        PusherStop(PUSHER_EXIT_SIGINT);
        break;
    }
    case SIGSEGV:
        SigWriteSegv();
        _exit(PUSHER_EXIT_FAILURE);
    case SIGCHLD:
        // Children are reaped by the spawner that started them; an ended
        // child is no event worth a line.
        break;
    case SIGPIPE:
        SigWrite("Catch: SIGPIPE\r\n");
        break;
    default:
        break;
    }
    errno = nSavedErrno;
}

void InstallSignals(void)
{
    const int anSigs[] = {SIGINT, SIGTERM, SIGSEGV, SIGCHLD, SIGPIPE};
    for (int nSig : anSigs) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = nSig == SIGSEGV ? 0 : SA_RESTART;
        if (nSig == SIGCHLD)
            sa.sa_flags |= SA_NOCLDSTOP;
        sigaction(nSig, &sa, NULL);
    }
}

// ---------------------------------------------------------------- small helpers

void SleepMs(int nMs)
{
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    nanosleep(&ts, NULL); // a signal may cut it short; callers only pace themselves
}

// Sleeps nMs in loop-sized steps, ending early when the run flag drops.
void SleepWhileRunning(int nMs)
{
    for (int n = 0; n < nMs && PusherIsRunning(); n += PUSHER_LOOP_MS)
        SleepMs(nMs - n < PUSHER_LOOP_MS ? nMs - n : PUSHER_LOOP_MS);
}

// Network device and its address: the Wi-Fi device when configured, else
// eth0; the configured address when the device has none.
void ReadLocalIp(const ProfileHandle *h)
{
    char szDev[32] = "";
    if (ProfileGetInt(CFG_SEC_WIFI, CFG_KEY_USEWIRELESSLAN, 0, h) != 0)
        ProfileGetStr(CFG_SEC_WIFI, CFG_KEY_DEVNAME, szDev, sizeof szDev, "", h);
    if (!szDev[0])
        snprintf(szDev, sizeof szDev, "eth0");
    memset(g_szLocalIp, 0, sizeof g_szLocalIp);
    if (!GetIpAddr(szDev, g_szLocalIp))
        ProfileGetStr(CFG_SEC_NETWORK, CFG_KEY_IPADDR, g_szLocalIp, sizeof g_szLocalIp, "", h);
    trace_print("LocalIp=%s\n", g_szLocalIp);
}

void StartGpio(const ProfileHandle *h, Started *pSt, IrSwitch *pIr)
{
    if (GpioOpen() != 0) {
        trace_print("Open GPIO dev failed!\n");
        return;
    }
    pSt->bGpio = true;
    GpioEnable(7);
    GpioEnable(9);
    StartGpioWatchThread();

    char szText[64];
    ProfileGetStr(CFG_SEC_ALARM, CFG_KEY_HWRESETIO, szText, sizeof szText, "", h);
    int nGroup = -1, nBit = -1;
    if (szText[0] && sscanf(szText, "%d,%d", &nGroup, &nBit) == 2)
        StartHWResetThread(nGroup, nBit);

    ProfileGetStr(CFG_SEC_ALARM, CFG_KEY_IREDSWITCHIO, szText, sizeof szText, "", h);
    if (szText[0])
        sscanf(szText, "%d,%d,%d", &pIr->nGroup, &pIr->nBit, &pIr->nLevel);

    ProfileGetStr(CFG_SEC_ALARM, CFG_KEY_WORKSIGNALOUT, szText, sizeof szText, "", h);
    if (szText[0]) {
        WorkSignalCfg stCfg;
        memset(&stCfg, 0, sizeof stCfg);
        sscanf(szText, "%d,%d,%d", &stCfg.nGroup, &stCfg.nBit, &stCfg.nBlinkMode);
        stCfg.bDualInput = ProfileGetInt(CFG_SEC_VIPUBLIC, CFG_KEY_DUALINPUT, 0, h);
        stCfg.bAutoSwitch = ProfileGetInt(CFG_SEC_VIPUBLIC, CFG_KEY_AUTOSWITCH, 0, h);
        stCfg.nSwitchTime = ProfileGetInt(CFG_SEC_VIPUBLIC, CFG_KEY_SWITCHTIME, 10, h);
        stCfg.nVideoInput = ProfileGetInt(CFG_SEC_VIPUBLIC, CFG_KEY_DEFVIDEOINPUT, 0, h);
        StartWorkSignalTread(&stCfg);
    }
}

// ---------------------------------------------------------------- push threads

void *PushThreadMain(void *pArg)
{
    ProgramThreadProc(pArg);
    std::lock_guard<std::mutex> lk(s_mtxThreads);
    s_nPushThreads--;
    // Under the lock: once the waiter sees 0, this thread touches nothing more.
    s_cvThreads.notify_all();
    return NULL;
}

bool StartPushThread(ProgRecord *pProg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    {
        std::lock_guard<std::mutex> lk(s_mtxThreads);
        s_nPushThreads++;
    }
    pthread_t tid;
    const int nErr = pthread_create(&tid, &attr, PushThreadMain, pProg);
    pthread_attr_destroy(&attr);
    if (nErr != 0) {
        trace_print("main(): push thread of PROG_CHN%d not created: %s\n", pProg->nIndex,
                    strerror(nErr));
        std::lock_guard<std::mutex> lk(s_mtxThreads);
        s_nPushThreads--;
        return false;
    }
    return true;
}

// 1 when every push thread ended within nMs.
bool WaitPushThreads(int nMs)
{
    std::unique_lock<std::mutex> lk(s_mtxThreads);
    return s_cvThreads.wait_for(lk, std::chrono::milliseconds(nMs),
                                [] { return s_nPushThreads == 0; });
}

int RunningPushThreads(void)
{
    std::lock_guard<std::mutex> lk(s_mtxThreads);
    return s_nPushThreads;
}

// ---------------------------------------------------------------- shutdown

// Takes back what start-up brought up, in the shutdown's order.
void Teardown(const Started &st, const char *pszCfgPath)
{
    StopCli(); // the console's commands and the mapping refresh end first
    if (st.bUpnp && read_profile_int(CFG_SEC_UPNP, CFG_KEY_UPNPENABLE, 0, pszCfgPath) != 0) {
        ProfileHandle *h = ProfileInit(pszCfgPath);
        if (h) {
            UnmapUpnpPorts(h);
            ProfileUninit(h);
        }
    }
    if (st.bAlarm)
        UninitAlarm();
    if (st.bRecord)
        UninitRecord();
    CmdQueueRelease(); // the requests left go with it
    // The cover-region tables live inside the video-input records: nothing to free.
    if (st.bGpio) {
        GpioEnable(8);
        GpioEnable(10);
        GpioClose();
    }
    if (st.bMsgQ)
        UninitMsgQueue();
    if (st.bMdOsd)
        UninitMdOsd();
    if (st.bMpp)
        UninitMpp();
}

// ---------------------------------------------------------------- main loop

void MainLoop(const char *pszCfgPath, const IrSwitch &ir)
{
    unsigned int nCycles = 0, nLastIrPoll = 0;
    int nLastUpnp = getElapsedTime();
    while (PusherIsRunning()) {
        uintptr_t nId = 0, p2 = 0, p3 = 0;
        if (EasyQueuePop(g_hCmdQ, &nId, &p2, &p3)) {
            REQ_ITEM *pItem = (REQ_ITEM *)p2;
            trace_print("Main Thread process cmd=%u...\n", (unsigned int)nId);
            if (pItem && nId == REQ_CMD_CONFIG)
                doConfig(pItem->pProg, pItem->pszText, (int)pItem->nLength, 1, pItem->ClientSsId);
            trace_print("Main Thread process cmd=%u end.\n", (unsigned int)nId);
            FreeReqItem(pItem);
        }

        ProcessCgiMsg();
        // After the replies: a restart never overtakes the answer that announced it.
        RunPendingRestart();

        const int nNow = getElapsedTime();
        if (nNow - nLastUpnp > PUSHER_UPNP_REFRESH_S) {
            ProfileHandle *h = ProfileInit(pszCfgPath);
            if (h) {
                MapUpnpPorts(h, pszCfgPath, 0);
                ProfileUninit(h);
            }
            nLastUpnp = nNow;
        }

        if (ir.nGroup != -1 && (int)(nCycles - nLastIrPoll) > PUSHER_IR_POLL_CYCLES) {
            CheckInfraredSwitch(ir.nGroup, ir.nBit, ir.nLevel);
            nLastIrPoll = nCycles;
        }

        SleepMs(PUSHER_LOOP_MS);
        nCycles++;
    }
}

// The media platform did not come up: serve only the message queue, so that
// its commands (reboot above all) still work, until pusher is stopped.
int QueueOnly(const Started &st, const char *pszCfgPath)
{
    trace_print("Error: doInitMpp() failed!\n");
    Started stQ = st;
    stQ.bMsgQ = true;
    InitMsgQueue();
    while (PusherIsRunning()) {
        ProcessCgiMsg();
        RunPendingRestart();
        SleepMs(PUSHER_LOOP_MS);
    }
    Teardown(stQ, pszCfgPath);
    trace_print("main(tid=%u) exit\n", Tid());
    return PusherExitStatus();
}

} // namespace

// ---------------------------------------------------------------- start-up

int PusherMain(int argc, char *argv[])
{
    // Logs reach a pipe line by line, also around the signal handler's writes.
    setvbuf(stdout, NULL, _IOLBF, 0);

    // 1. Signals and banner.
    InstallSignals();
    trace_print("%s\nversion %s built on %s\n\n", PUSHER_NAME, MORU_VERSION,
                __DATE__ " " __TIME__);
    if (argc == 2 && strcasecmp(argv[1], "-v") == 0)
        return PUSHER_EXIT_OK;

    // 2. Usage (for a command line it does not understand) and thread id.
    if (CmdLineHasUnknown(argc, argv, 1))
        trace_print("Usage:%s [-c cfgfile] [-daemond].\r\n", argc > 0 ? argv[0] : "pusher");
    trace_print("main(tid=%u)...\n", Tid());

    // 3. Configuration path and daemon mode.
    char szCfgPath[256] = "";
    const int nCmd = GetCfgPath(argc, argv, PUSHER_DEFAULT_CFG, szCfgPath, sizeof szCfgPath);
    if (nCmd == 1 && !SilenceConsole())
        trace_print("SilenceConsole() failed!\n");
    if (nCmd < 0 || !szCfgPath[0])
        return PUSHER_EXIT_FAILURE;
    // The push sessions upload this file's text with their announcement.
    PushSessionSetCfgPath(szCfgPath);
    // The camera-control command set answers the server's requests.
    CamControlInit(szCfgPath);
    CfgChangeInit(szCfgPath);
    {
        PushHooks hooks;
        memset(&hooks, 0, sizeof hooks);
        hooks.pfnExtCmd = RtspExtCmdHandlerProc;
        PushSessionSetHooks(&hooks);
    }
    // Motion reports raise alarms.
    MdSetReportSink(PostMdAlarm);

    // 4. The media model starts empty; the configuration must open.
    CfgModelReset();
    ProfileHandle *h = ProfileInit(szCfgPath);
    if (!h)
        return PUSHER_EXIT_FAILURE;
    FerrydRestart(szCfgPath); // FTP (firmware upload) even when the media platform fails

    Started st;
    IrSwitch ir;
    int nEncoded = 0;
    long long nMaxWidth = 0, nMaxHeight = 0;
    int nAudioInType, nAudioInVol;

    // 5. The device's address.
    ReadLocalIp(h);

    // 6. Media model.
    if (GetConfigs(h) < 0)
        goto fail;

    // 7. Product type.
    {
        char szSec[32];
        snprintf(szSec, sizeof szSec, CFG_SEC_VI_CHN_CFG_FMT, 0);
        g_nProductType = ProfileGetInt(szSec, CFG_KEY_SENSORTYPE, 0, h);
    }
    if (g_nProductType < 0 || g_nProductType >= PUSHER_PRODUCT_TYPES) {
        trace_print("Invalid ProductType=%d!\n", g_nProductType);
        goto fail;
    }
    trace_print("ProductType=%d[%s]\n", g_nProductType, g_apszProductNames[g_nProductType]);

    // 8. Recording, then alarms.
    InitRecord(h);
    st.bRecord = true;
    if (!InitAlarm(h))
        trace_print("main(): alarms not started!\n");
    st.bAlarm = true;

    // 9. Audio input settings.
    nAudioInType = ProfileGetInt(CFG_SEC_MAIN, CFG_KEY_AUDIOINTYPE, 0, h);
    nAudioInVol = ProfileGetInt(CFG_SEC_MAIN, CFG_KEY_AUDIOINVOL, 40, h);

    // 10. Largest input picture and the frame-rate caps it asks for.
    CfgModelLargestInput(&nMaxWidth, &nMaxHeight);
    CfgModelCapFpsFor(nMaxWidth * nMaxHeight);

    // 11. Media platform; without it only the message queue is served.
    if (doInitMpp(nAudioInType, nAudioInVol, (int)nMaxWidth, (int)nMaxHeight) != 0) {
        ProfileUninit(h);
        return QueueOnly(st, szCfgPath);
    }
    st.bMpp = true;

    // 12. The main thread's command queue.
    if (!CmdQueueCreate()) {
        trace_print("main(): command queue not created!\n");
        goto fail;
    }

    // 13. Encoders of every enabled program.
    for (int i = 0; i < g_nNumProgChns; i++) {
        ProgRecord *p = g_pProgChns[i];
        if (!p || !p->bProgEnable)
            continue;
        trace_print("url=%s;name=%s\n", p->szTargetURL, p->szNickName);
        if (InitProgramEncoders(p))
            nEncoded++;
    }
    if (nEncoded == 0) {
        trace_print("main(): no program could be started!\n");
        goto fail;
    }
    PusherSetStartedPrograms(nEncoded);

    // 14. Motion detection and OSD.
    st.bMdOsd = true;
    if (InitMd(h) != 0) {
        trace_print("Read MD cfg failure, %s:%d\n", __FILE__, __LINE__);
        goto fail;
    }
    if (InitOsd(h) != 0) {
        trace_print("Read OSD cfg failure, %s:%d\n", __FILE__, __LINE__);
        goto fail;
    }

    // 15. Message queue.
    st.bMsgQ = true;
    InitMsgQueue();

    // 16. GPIO and its threads.
    StartGpio(h, &st, &ir);

    // 17. One push thread per program with an encoder group, 1.5 s apart.
    {
        bool bFirst = true;
        for (int i = 0; i < g_nNumProgChns && PusherIsRunning(); i++) {
            ProgRecord *p = g_pProgChns[i];
            if (!p || ProgEncGroup(p) < 0)
                continue;
            if (!bFirst)
                SleepWhileRunning(PUSHER_THREAD_GAP_MS);
            bFirst = false;
            StartPushThread(p);
        }
    }

    // 18. Router mappings and the remote console.
    MapUpnpPorts(h, szCfgPath, 1);
    st.bUpnp = true;
    StartCli(szCfgPath, g_szLocalIp);

    // 19. Serving.
    ProfileUninit(h);
    h = NULL;
    trace_print("Pusher is OK for service(tid=%u)...\n", Tid());

    MainLoop(szCfgPath, ir);

    // The push threads let go of their encoders before the platform goes.
    if (!WaitPushThreads(PUSHER_THREAD_WAIT_MS)) {
        trace_print("main(): %d push thread(s) still running, leaving without teardown!\n",
                    RunningPushThreads());
        UninitMsgQueue();
        fflush(NULL);
        _exit(PusherExitStatus());
    }
    // Serial texts end in bounded time; their answers go out first.
    if (!CamControlWaitIdle(CAMCTL_SLOW_WAIT_MS))
        trace_print("main(): %d slow command(s) still running\n", CamControlSlowThreads());
    Teardown(st, szCfgPath);
    trace_print("main(tid=%u) exit\n", Tid());
    return PusherExitStatus();

fail:
    Teardown(st, szCfgPath);
    if (h)
        ProfileUninit(h);
    return PUSHER_EXIT_FAILURE;
}
