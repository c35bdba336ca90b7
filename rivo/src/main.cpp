// rivo.exe: the streaming server. Wires the modules: signals, command line,
// logging, the server's start-up, the console or daemon loop, shutdown.
#include "cmdline.h"
#include "playback.h"
#include "process.h"
#include "rivo_ini.h"
#include "rivolog.h"
#include "rtspmsg.h"
#include "server.h"
#include "thread.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

volatile int g_bStop;

// SIGTERM (the start script's kill, a test's stop) ends the server cleanly;
// SIGINT only logs, as OnSignal does.
void OnTerm(int) { g_bStop = 1; }

} // namespace

int main(int argc, char *argv[])
{
    InstallSignalHandlers();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);

    printf("%s\nversion %s built on %s %s\n\n", "RIVO streaming server", RIVO_VERSION, __DATE__, __TIME__);
    printf("Usage:%s [-c cfgfile] [-daemond].\r\n", argv[0]);
    fflush(stdout);

    char szCfg[SERVER_CFG_PATH_MAX + 2];
    int nFlag = GetCfgPath(argc, argv, RIVO_DEFAULT_CFG, szCfg, sizeof szCfg);
    if (nFlag < 0 || !LogInitPaths()) {
        printf("failed to get process path's parent dir!\n");
        return 1;
    }
    if (nFlag == 1)
        LogSetDaemon(1);
    ThreadSetLog(LogPrintf);
    LogPrintf("Main(tid=0x%x) begin...\r\n", (unsigned)gettid());
    LogSetEventLog(rivo::read_profile_int("SERVER", "LogFile", 0, szCfg));

    PlaybackInstall();
    if (!ServerCreate(szCfg)) {
        fprintf(stderr, "rivo.exe: the server could not start (configuration %s).\n", szCfg);
        return 1;
    }
    WriteEventLog("Begin");
    if (nFlag == 1)
        ServerRunDaemon(&g_bStop);
    else
        ServerRunConsole(&g_bStop);
    ServerDestroy();
    WriteEventLog("End");
    LogPrintf("main() exit OK.\n");
    return 0;
}
