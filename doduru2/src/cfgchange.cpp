// Changes files and restarts. The merge itself is a placeholder until it
// lands: nothing is merged, and the requester is told so.
#include "cfgchange.h"

#include <time.h>

#include <atomic>

#include "camcontrol.h"
#include "datatrack.h"
#include "msgqueue.h"
#include "process.h"
#include "pusher.h"
#include "spawner.h"

namespace {

// Records one restart request at a time and carries it out in a later call. RebootOrRestart puts
// the kind into an atomic slot, where -1 means none; RunPendingRestart waits for replies,
// notifies, pauses, then runs tools or stops pusher. The slot is emptied where pusher goes on
// running and stays taken where it stops, so no further request is accepted on the way down. The
// configuration functions change nothing and return 0.
std::atomic<int> g_nPending{-1};

void SleepMs(int nMs)
{
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more.
    struct timespec ts = {nMs / 1000, (long)(nMs % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

void RunTool(const char *const argv[])
{
    int nExit = 0;
    // Failures are just traced, so the caller's next steps run anyway: killall also exits non-zero
    // when it finds no such process.
    if (!SpawnRun(argv, RESTART_TOOL_WAIT_MS, &nExit))
        trace_print("RebootOrRestart(): %s did not run\n", argv[0]);
    else if (nExit != 0)
        trace_print("RebootOrRestart(): %s exited with %d\n", argv[0], nExit);
}

} // namespace

int doConfig(ProgRecord *pProg, const char *pszText, int nLength, int, unsigned int ClientSsId)
{
    trace_print("***doConfig(%s)...***\r\n", nLength > 0 ? "text" : (pszText ? pszText : ""));
    trace_print("doConfig(): no merge in this build\n");
    SendRespond(pProg, ClientSsId, 601, "Camera config failed");
    return 0;
}

int doReset(ProgRecord *, uint32_t)
{
    trace_print("doReset(): no factory configuration in this build\n");
    return 0;
}

int doRestore(ProgRecord *, uint32_t)
{
    trace_print("doRestore(): no factory configuration in this build\n");
    return 0;
}

void RebootOrRestart(int nKind, ProgRecord *pProg, uint32_t ClientSsId, const char *pszText)
{
    // A negative kind in the slot would read as no request.
    if (nKind < RESTART_REBOOT || nKind > RESTART_PUSHER)
        return;
    if (pProg && ClientSsId && pszText)
        SendRespond(pProg, ClientSsId, 600, pszText);
    // On failure the exchange writes the kind already stored into nNone, which is what the trace
    // then prints as the earlier request.
    int nNone = -1;
    if (!g_nPending.compare_exchange_strong(nNone, nKind))
        trace_print("RebootOrRestart(%d): restart %d already asked for\n", nKind, nNone);
}

int PendingRestart(void) { return g_nPending.load(); }

int RunPendingRestart(void)
{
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
