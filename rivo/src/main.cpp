// rivo.exe: the streaming server. Wires the modules: signals, command line,
// logging, the server's start-up, the console or daemon loop, shutdown.
#include "ini/inifile.h"
#include "moru_version.h"
#include "base/rivolog.h"
#include "ext/camctlbridge.h"
#include "ext/cfgxfer.h"
#include "ext/httpproxy.h"
#include "ext/httptunnel.h"
#include "ext/recordex.h"
#include "ext/unet.h"
#include "media/fileprog.h"
#include "media/playback.h"
#include "server/rtspmsg.h"
#include "server/server.h"
#include "sys/cmdline.h"
#include "sys/process.h"
#include "sys/thread.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "server/auth.h"

namespace {

// The server's authentication table over the auth module.
void *AuthCreateForServer(int nKind, const char *pszRealm, ServerState *pServer)
{
    // The two configuration switches become option bits; with both off nOptions is 0.
    int nOptions = (pServer->bControlUsers ? AUTH_OPT_CONTROL_USERS : 0) |
                   (pServer->bAnonymous ? AUTH_OPT_ANONYMOUS : 0);
    return AuthCreate(nKind, pszRealm, pServer->szCfgPath, nOptions, nullptr);
}

void AuthReleaseForServer(void *pAuth) { AuthRelease(static_cast<Auth *>(pAuth)); }

// Checks one request. The state in *ppState is made at the first request and used again by later
// ones; AuthFreeState deletes it. *pnLevel and pszUser are written only on a pass, so the caller
// must not read them after another result.
int AuthCheckForServer(void *pAuth, void **ppState, const RtspMessage *pMsg, const char *pszProgram,
                       const char *pszUsersText, char *pszOut, size_t nOutSize, int *pnLevel, char *pszUser,
                       size_t nUserSize)
{
    AuthState *pState = static_cast<AuthState *>(*ppState);
    if (!pState) {
        pState = new (std::nothrow) AuthState;
        if (!pState)
            return AUTH_RESULT_ERROR;
        AuthStateInit(pState);
        *ppState = pState;
    }
    // Zeroed first, so a field not filled in below is 0 or null.
    AuthRequest req = {};
    req.pszMethod = StrText(&pMsg->strMethod);
    req.pszUri = StrText(&pMsg->strUri);
    req.pszAuthorization = GetHeaderValue(pMsg, "Authorization");
    req.pszProgram = pszProgram;
    req.pszUsersText = pszUsersText;
    int nResult = AuthCheckRequest(static_cast<const Auth *>(pAuth), &req, pState, pszOut, nOutSize);
    switch (nResult) {
    case AUTH_PASS:
        *pnLevel = pState->nUserLevel;
        snprintf(pszUser, nUserSize, "%s", pState->szUserName);
        return AUTH_RESULT_PASS;
    case AUTH_CHALLENGE:
        return AUTH_RESULT_CHALLENGE;
    case AUTH_REFUSED:
        return AUTH_RESULT_REFUSED;
    // Any other value counts as an error, so an unexpected result is not taken for a pass.
    default:
        return AUTH_RESULT_ERROR;
    }
}

// The cast back gives delete the real type; a null state is harmless.
void AuthFreeState(void *pState) { delete static_cast<AuthState *>(pState); }

const ServerAuthOps g_authOps = {AuthCreateForServer, AuthReleaseForServer, AuthCheckForServer, AuthFreeState};

// Written by the signal handler and watched by the run loops through its address, hence volatile.
volatile int g_bStop;

// SIGTERM (the start script's kill, a test's stop) ends the server cleanly;
// SIGINT only logs, as OnSignal does.
void OnTerm(int) { g_bStop = 1; }

} // namespace

// Order matters here: signals and log paths first, then the auth table and the components, then
// ServerCreate, which relies on them.
int main(int argc, char *argv[])
{
    InstallSignalHandlers();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    // Installed after InstallSignalHandlers, so OnTerm is what SIGTERM runs, whatever that call
    // set up. The flags are 0, without SA_RESTART, so a wait the signal interrupts can return
    // early.
    sigaction(SIGTERM, &sa, nullptr);

    printf("%s\nversion %s built on %s %s\n\n", "RIVO streaming server", MORU_VERSION, __DATE__, __TIME__);
    // An unknown argument only prints the usage; the start goes on.
    if (CmdLineHasUnknown(argc, argv, 1))
        printf("Usage:%s [-c cfgfile] [-daemond].\r\n", argv[0]);
    fflush(stdout);

    char szCfg[SERVER_CFG_PATH_MAX + 2];
    // Negative is a failure, 1 asks for the daemon, anything else runs on the console.
    int nFlag = GetCfgPath(argc, argv, RIVO_DEFAULT_CFG, szCfg, sizeof szCfg);
    if (nFlag < 0 || !LogInitPaths()) {
        printf("failed to get process path's parent dir!\n");
        return 1;
    }
    if (nFlag == 1)
        LogSetDaemon(1);
    ThreadSetLog(LogPrintf);
    ServerSetAuthOps(&g_authOps);
    LogPrintf("Main(tid=0x%x) begin...\r\n", (unsigned)gettid());
    LogSetEventLog(IniReadInt(&g_IniRivo, "SERVER", "LogFile", 0, szCfg));

    // The modules register before ServerCreate; HttpProxyInstall, for one, requires that order.
    PlaybackInstall();
    FileProgramInstall();
    RecordExInstall();
    HttpTunnelInstall();
    HttpProxyInstall();
    CamControlInstall();
    CfgTransferInstall();
    UnetInstall();
    if (!ServerCreate(szCfg)) {
        fprintf(stderr, "rivo.exe: the server could not start (configuration %s).\n", szCfg);
        return 1;
    }
    // ServerCreate wrote the event log's "Begin".
    if (nFlag == 1)
        ServerRunDaemon(&g_bStop);
    else
        ServerRunConsole(&g_bStop);
    // Reached once the run loop returns; the event log's end is written after the server is down.
    ServerDestroy();
    WriteEventLog("End");
    LogPrintf("main() exit OK.\n");
    return 0;
}
