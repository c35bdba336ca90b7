// Liveness checks of pushers and low-energy mode.
#include "media/lowenergy.h"

#include "ini/inifile.h"
#include "base/rivolog.h"
#include "media/program.h"
#include "server/server.h"
#include "server/session.h"
#include "server/sessioninput.h"
#include "sys/process.h"

#include <stdio.h>
#include <sys/socket.h>

namespace {

int g_nKeepAliveSec = LOWENERGY_KEEPALIVE_DEFAULT;

// A request the server writes on the pusher's connection; 1 queued or sent.
int SendServerRequest(RtspSession *pSession, const char *pszMethod)
{
    char szText[128];
    int n = snprintf(szText, sizeof szText, "%s RTSP/1.0\r\n" RTSP_SERVER_LINE "CSeq: %u\r\n\r\n", pszMethod,
                     pSession->uReplySeq);
    pSession->uReplySeq++;
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    return SendReply(pSession, pPort, szText, (size_t)n);
}

} // namespace

void LowEnergyLoadSettings(const char *pszCfgPath)
{
    int n = IniReadInt(&g_IniRivo, "SERVER", "PusherKeepAlive", LOWENERGY_KEEPALIVE_DEFAULT, pszCfgPath);
    g_nKeepAliveSec = n < 1 ? 1 : (n > 600 ? 600 : n);
}

int PusherSilenceLimit(const Program *pProgram)
{
    int nLimit = g_Server.nLiveTime;
    // A woken pusher sends nothing new until its encoders deliver: it keeps
    // the sleeping limit until its first media packet.
    int bQuiet = pProgram && (pProgram->bSleeping || (pProgram->pPusher && pProgram->pPusher->bAwaitMedia));
    if (bQuiet && nLimit < 3 * g_nKeepAliveSec)
        nLimit = 3 * g_nKeepAliveSec;
    return nLimit;
}

void LowEnergyWatch(RtspSession *pSession)
{
    RtspPort *pPort = pSession->pCmdPort;
    if (!pPort)
        return;
    TaskSchedule(&g_Server.scheduler, CheckLivePusher, (unsigned int)g_Server.nLiveTime * 1000u,
                 (uintptr_t)pPort->nSocket, (uintptr_t)pPort->uSerial);
}

int CheckLivePusher(Task *pTask, int, unsigned int, unsigned int)
{
    int nSocket = (int)pTask->uData;
    RtspPort *pPort = FindPort(nSocket);
    if (!pPort || pPort->uSerial != (uint64_t)pTask->node.uData)
        return -1;
    RtspSession *pSession = FindSession(nSocket);
    if (!pSession || !pSession->pProgram || !(pSession->uFlags & SESSION_ANNOUNCE))
        return -1;
    Program *pProgram = pSession->pProgram;

    // Silence is judged here, with the sleeping program's longer limit; the
    // read below only takes what is there (its own limit is the shorter one).
    // What waits in the socket was sent: after a stall of this server (a
    // busy or stopped process runs its timers before it reads) the pusher
    // was not silent, it is read.
    int nQuiet = getElapsedTime() - pSession->nLastInput;
    char c;
    const bool bWaiting = recv(nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0; // data, or its end
    if (nQuiet > PusherSilenceLimit(pProgram) && !bWaiting) {
        LogPrintf("OnRead(fd=0x%x) TimeOut! The network will be closed.\r\n", nSocket);
        LogPrintf("Live Program Client(socket=0x%x) is broken!\r\n", nSocket);
        ClosePort(pSession, pPort);
        return -1;
    }
    if ((nQuiet <= g_Server.nLiveTime || bWaiting) && OnRead(nSocket) < 0) {
        LogPrintf("Live Program Client(socket=0x%x) is broken!\r\n", nSocket);
        return -1;
    }
    pPort = FindPort(nSocket);
    pSession = pPort && pPort->uSerial == (uint64_t)pTask->node.uData ? FindSession(nSocket) : nullptr;
    if (!pSession || pSession->pProgram != pProgram)
        return -1;

    if (g_Server.bLowEnergy && pProgram->nRef < 2 && pProgram->nIdleSince && !pProgram->bSleeping &&
        getElapsedTime() - pProgram->nIdleSince >= g_ProgramSettings.nSleepIdleSec) {
        if (!SendServerRequest(pSession, "SLEEP")) {
            DestroySession(pSession);
            return -1;
        }
        LogPrintf("Prog(%s) enter sleeping state...\r\n", pProgram->pszName);
        pProgram->bSleeping = 1;
    }
    if (pProgram->bSleeping) {
        int nMs = PusherSilenceLimit(pProgram) * 1000;
        return nMs < LOWENERGY_SLEEP_CHECK_MS ? nMs : LOWENERGY_SLEEP_CHECK_MS;
    }
    return g_Server.nLiveTime * 1000;
}

int WakeProgram(Program *pProgram)
{
    if (!pProgram || !pProgram->bSleeping)
        return 0;
    RtspSession *pPusher = pProgram->pPusher;
    if (pPusher && !SendServerRequest(pPusher, "WAKE"))
        LogPrintf("WakeProgram(%s): WAKE could not be sent.\r\n", pProgram->pszName);
    if (pPusher)
        pPusher->bAwaitMedia = 1;
    ProgramClearCache(pProgram);
    pProgram->bSleeping = 0;
    pProgram->nIdleSince = 0;
    LogPrintf("Prog(%s) end sleeping state.\r\n", pProgram->pszName);
    return 1;
}
