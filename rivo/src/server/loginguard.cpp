#include "server/loginguard.h"

#include "base/rivolog.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

// The attempt whose handler runs now (one at a time: the scheduler thread).
struct Current {
    LoginDampTurn *pTurn;
    int bFailed;
    const char *pszWhat; // static texts of the handlers
    const char *pszWhy;
} g_Current = {nullptr, 0, nullptr, nullptr};

void AddrText(const struct sockaddr_in *pRemote, char *pszOut)
{
    pszOut[0] = '\0';
    if (pRemote && pRemote->sin_family == AF_INET)
        inet_ntop(AF_INET, &pRemote->sin_addr, pszOut, LOGINDAMP_ADDR_MAX);
}

// SECURITY: the address and what was refused, never the credentials.
void LogRefusal(const char *pszAddr, const char *pszWhat, const char *pszWhy, const LoginDampNote &note)
{
    if (!note.bLog)
        return;
    const char *pszA = pszAddr && *pszAddr ? pszAddr : "?";
    const char *pszW = pszWhat ? pszWhat : "?";
    const char *pszY = pszWhy ? pszWhy : "wrong credentials";
    LogPrintf("Login refused from %s: %s (%s); %d refused since the last line, %d counted, the next attempt "
              "waits %d ms.\r\n",
              pszA, pszW, pszY, note.nRefused, note.nCounted, note.nWaitMs);
    WriteEventLog("Login refused from %s: %s (%s); %d refused since the last line, %d counted, the next attempt "
                  "waits %d ms",
                  pszA, pszW, pszY, note.nRefused, note.nCounted, note.nWaitMs);
}

} // namespace

void LoginGuardBegin(LoginDampTurn *pTurn, const struct sockaddr_in *pRemote)
{
    char szAddr[LOGINDAMP_ADDR_MAX];
    AddrText(pRemote, szAddr);
    LoginDampBegin(pTurn, szAddr);
}

int LoginGuardAsk(LoginDampTurn *pTurn, const char *pszWhat)
{
    LoginDampNote note;
    const int r = LoginDampAsk(pTurn, &note);
    if (r == LOGINDAMP_REFUSE)
        LogRefusal(pTurn->szAddr, pszWhat, "no turn within the hold, not checked", note);
    return r;
}

void LoginGuardEnter(LoginDampTurn *pTurn) { g_Current = {pTurn, 0, nullptr, nullptr}; }

void LoginGuardLeave(void)
{
    Current c = g_Current;
    g_Current = {nullptr, 0, nullptr, nullptr};
    if (!c.pTurn)
        return;
    LoginDampNote note;
    LoginDampDone(c.pTurn, !c.bFailed, &note);
    LogRefusal(c.pTurn->szAddr, c.pszWhat, c.pszWhy, note);
}

void LoginGuardCancel(LoginDampTurn *pTurn) { LoginDampCancel(pTurn); }

void LoginGuardFailed(const struct sockaddr_in *pRemote, const char *pszWhat, const char *pszWhy)
{
    char szAddr[LOGINDAMP_ADDR_MAX];
    AddrText(pRemote, szAddr);
    if (g_Current.pTurn && strcmp(g_Current.pTurn->szAddr, szAddr[0] ? szAddr : "?") == 0) {
        if (!g_Current.bFailed) {
            g_Current.bFailed = 1;
            g_Current.pszWhat = pszWhat;
            g_Current.pszWhy = pszWhy;
        }
        return;
    }
    LoginDampNote note;
    LoginDampFailed(szAddr, &note);
    LogRefusal(szAddr, pszWhat, pszWhy, note);
}
