/*
 * Ties login handlers to the LoginDamp calls: it turns socket addresses into text, tracks which
 * attempt is being handled and logs refusals. LoginGuardEnter pushes the attempt's turn on a small
 * stack, LoginGuardFailed marks the innermost entry when the address matches, and LoginGuardLeave
 * pops it and reports a single pass or failure. A failure outside such a pair, or from another
 * address, is counted at once by address. The stack is unlocked static state, so each Enter needs
 * its Leave on the same thread.
 */
#include "server/loginguard.h"

#include "base/rivolog.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

// The attempts whose handlers run now, innermost last (the scheduler
// thread; a handler may take up the input that came after its request).
struct Current {
    LoginDampTurn *pTurn;
    int bFailed;
    const char *pszWhat; // static texts of the handlers
    const char *pszWhy;
};
const int kDepth = 4;
Current g_aCurrent[kDepth];
int g_nDepth = 0; // may pass kDepth: the deeper ones are not followed

// Leaves "" for a null or non-IPv4 address.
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

void LoginGuardEnter(LoginDampTurn *pTurn)
{
    if (g_nDepth < kDepth)
        g_aCurrent[g_nDepth] = {pTurn, 0, nullptr, nullptr};
    g_nDepth++;
}

void LoginGuardLeave(void)
{
    if (g_nDepth <= 0)
        return;
    // A fifth nested Enter stores nothing but raises the depth to 5; its Leave brings it back to 4
    // and stops here, so the next Leave still finds its own entry in slot 3.
    if (--g_nDepth >= kDepth)
        return; // not followed: its check is forgotten after LOGINDAMP_PENDING_MS
    const Current c = g_aCurrent[g_nDepth];
    LoginDampNote note;
    LoginDampDone(c.pTurn, !c.bFailed, &note);
    LogRefusal(c.pTurn->szAddr, c.pszWhat, c.pszWhy, note);
}

void LoginGuardCancel(LoginDampTurn *pTurn) { LoginDampCancel(pTurn); }

void LoginGuardFailed(const struct sockaddr_in *pRemote, const char *pszWhat, const char *pszWhy)
{
    char szAddr[LOGINDAMP_ADDR_MAX];
    AddrText(pRemote, szAddr);
    if (g_nDepth > 0 && g_nDepth <= kDepth) {
        Current &c = g_aCurrent[g_nDepth - 1];
        // An address without text is compared as "?".
        if (strcmp(c.pTurn->szAddr, szAddr[0] ? szAddr : "?") == 0) {
            // The first refusal gives the logged reason; further ones in the same handler neither
            // replace it nor count again.
            if (!c.bFailed) {
                c.bFailed = 1;
                c.pszWhat = pszWhat;
                c.pszWhy = pszWhy;
            }
            return;
        }
    }
    LoginDampNote note;
    LoginDampFailed(szAddr, &note);
    LogRefusal(szAddr, pszWhat, pszWhy, note);
}
