/*
 * Settles whether a DESCRIBE or QUICKPLAY request may go on, and ends sessions after a delay.
 * SessionAuthenticate clears the session's login, then either passes it at once (AuthType 0) or
 * asks the installed authentication table, and turns the verdict into stored rights, a challenge
 * or a refusal. Only a refusal reaches the login guard, through SessionLoginFailed.
 * ScheduleDelayClose hangs its timer on a port, from which the callback finds the session again.
 */
#include "server/session.h"

#include "base/rivolog.h"
#include "server/loginguard.h"
#include "server/serverstate.h"
#include "sys/process.h"

#include <stdio.h>

namespace {

const unsigned int DELAY_CLOSE_MS = 2000;

// --- timers ---------------------------------------------------------------

int OnSessionDelayCloseTimer(Task *pTask, int, unsigned int, unsigned int)
{
    // Port and session may both have gone during the delay, so they are looked up again instead of
    // keeping a session pointer in the task.
    RtspPort *pPort = SessionTimerPort(pTask);
    RtspSession *pSession = pPort ? FindSession(pPort->nSocket) : nullptr;
    if (!pSession)
        return -1;
    LogPrintf("OnSessionDelayCloseTimer()\r\n");
    DestroySession(pSession);
    return -1;
}

} // namespace

void ScheduleDelayClose(RtspSession *pSession)
{
    RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    if (pPort)
        SessionScheduleForPort(OnSessionDelayCloseTimer, pPort, DELAY_CLOSE_MS);
}

int SessionAuthenticate(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg,
                        const char *pszProgram, const char *pszUsersText, int bQuickPlay)
{
    // A check that fails takes back what an earlier one gave.
    pSession->bAuthed = 0;
    pSession->nUserLevel = 3;
    pSession->szUser[0] = '\0';
    if (g_Server.nAuthType == 0) {
        pSession->nUserLevel = 0;
        pSession->bAuthed = 1;
        return 1;
    }
    const ServerAuthOps *pOps = ServerGetAuthOps();
    char szChallenge[160] = "";
    int nLevel = 3;
    char szUser[sizeof pSession->szUser] = "";
    int nResult = AUTH_RESULT_REFUSED;
    // Without a module nResult stays AUTH_RESULT_REFUSED, so a nonzero AuthType lets nobody in.
    if (pOps->pfnCheck && g_Server.pAuth)
        nResult = pOps->pfnCheck(g_Server.pAuth, &pSession->pAuthState, pMsg, pszProgram, pszUsersText,
                                 szChallenge, sizeof szChallenge, &nLevel, szUser, sizeof szUser);
    else
        LogPrintf("SessionAuthenticate(): no authentication for AuthType=%d; refused.\r\n", g_Server.nAuthType);
    if (nResult == AUTH_RESULT_PASS) {
        pSession->nUserLevel = nLevel;
        pSession->bAuthed = 1;
        snprintf(pSession->szUser, sizeof pSession->szUser, "%s", szUser);
        return 1;
    }
    if (nResult == AUTH_RESULT_CHALLENGE) {
        // The challenge does not advance the reply sequence number.
        char szReply[512];
        size_t n = RtspFormatReply(szReply, sizeof szReply, RTSP_401, 0, pSession->uReplySeq, szChallenge, 0,
                                   nullptr, nullptr);
        // A challenge that could not be formatted (n is 0) or sent ends the session instead of
        // leaving the client waiting.
        return n && SendReply(pSession, pPort, szReply, n) ? 0 : -1;
    }
    // An error ends the session without a reply from here and is not counted against the address.
    if (nResult == AUTH_RESULT_ERROR)
        return -1;
    // Refused: the connection ends with the answer, so that every further
    // guess costs a new connection (and its turn, when the address waits).
    SessionLoginFailed(pSession, bQuickPlay ? "QUICKPLAY" : "DESCRIBE");
    SessionReply(pSession, pPort, RTSP_403, REPLY_NO_SERVER, nullptr, nullptr);
    return -1;
}

void SessionLoginFailed(RtspSession *pSession, const char *pszWhat)
{
    const RtspPort *pPort = pSession->pCmdPort ? pSession->pCmdPort : pSession->pReplyPort;
    // Without a port there is no remote address to count the failure against.
    if (!pPort)
        return;
    LoginGuardFailed(&pPort->remote, pszWhat, AuthLastRefusal());
}
