#include "server/loginguard.h"

#include "base/rivolog.h"

#include <string.h>

namespace {

const unsigned int LOG_PERIOD_MS = 60000;

struct GuardEntry {
    int bUsed;
    uint32_t uAddr;
    int nFailures;          // counted since the last quiet minute
    unsigned int uLastFail; // getTickCount() of the last failure
    int bLogged;
    unsigned int uLastLog;  // of the last log line
    int nUnlogged;          // refusals since that line
    int bTurn;
    unsigned int uNextTurn; // where the next waiting attempt starts its delay
};

GuardEntry g_aEntries[LOGIN_GUARD_SLOTS];

int Elapsed(unsigned int uNow, unsigned int uThen) { return (int)(uNow - uThen); }

// Forgets the failures of an entry after a quiet minute.
void Decay(GuardEntry &e, unsigned int uNow)
{
    if (e.nFailures && Elapsed(uNow, e.uLastFail) >= LOGIN_FORGET_MS)
        e.nFailures = 0;
}

GuardEntry *Find(uint32_t uAddr)
{
    for (GuardEntry &e : g_aEntries)
        if (e.bUsed && e.uAddr == uAddr)
            return &e;
    return nullptr;
}

GuardEntry *FindOrAdd(uint32_t uAddr, unsigned int uNow)
{
    GuardEntry *pFound = Find(uAddr);
    if (pFound)
        return pFound;
    GuardEntry *pVictim = nullptr;
    for (GuardEntry &e : g_aEntries) {
        if (!e.bUsed) {
            pVictim = &e;
            break;
        }
        Decay(e, uNow);
        if (!e.nFailures && !(e.bTurn && Elapsed(e.uNextTurn, uNow) > 0)) {
            pVictim = &e;
            break;
        }
        if (!pVictim || Elapsed(pVictim->uLastFail, e.uLastFail) > 0)
            pVictim = &e;
    }
    memset(pVictim, 0, sizeof *pVictim);
    pVictim->bUsed = 1;
    pVictim->uAddr = uAddr;
    return pVictim;
}

} // namespace

void LoginGuardReset(void) { memset(g_aEntries, 0, sizeof g_aEntries); }

void LoginGuardFailed(uint32_t uAddr, const char *pszAddr, const char *pszWhat, const char *pszWhy,
                      unsigned int uNow)
{
    GuardEntry *e = FindOrAdd(uAddr, uNow);
    Decay(*e, uNow);
    e->nFailures++;
    e->uLastFail = uNow;
    e->nUnlogged++;
    if (e->bLogged && Elapsed(uNow, e->uLastLog) < (int)LOG_PERIOD_MS)
        return;
    // SECURITY: the address and what was refused, never the credentials.
    LogPrintf("Login refused from %s: %s (%s); %d refused since the last line, %d counted.\r\n",
              pszAddr ? pszAddr : "?", pszWhat ? pszWhat : "?", pszWhy ? pszWhy : "wrong credentials",
              e->nUnlogged, e->nFailures);
    WriteEventLog("Login refused from %s: %s (%s); %d refused since the last line, %d counted",
                  pszAddr ? pszAddr : "?", pszWhat ? pszWhat : "?", pszWhy ? pszWhy : "wrong credentials",
                  e->nUnlogged, e->nFailures);
    e->bLogged = 1;
    e->uLastLog = uNow;
    e->nUnlogged = 0;
}

int LoginGuardReserve(uint32_t uAddr, unsigned int uNow)
{
    GuardEntry *e = Find(uAddr);
    if (!e)
        return 0;
    Decay(*e, uNow);
    if (e->nFailures < LOGIN_FREE_FAILURES)
        return 0;
    int nSteps = e->nFailures - LOGIN_FREE_FAILURES;
    int nDelay = LOGIN_DELAY_FIRST_MS;
    while (nSteps-- > 0 && nDelay < LOGIN_DELAY_MAX_MS)
        nDelay *= 2;
    if (nDelay > LOGIN_DELAY_MAX_MS)
        nDelay = LOGIN_DELAY_MAX_MS;
    unsigned int uStart = e->bTurn && Elapsed(e->uNextTurn, uNow) > 0 ? e->uNextTurn : uNow;
    int nWait = Elapsed(uStart, uNow) + nDelay;
    if (nWait > LOGIN_HOLD_MAX_MS)
        return -1;
    e->uNextTurn = uStart + (unsigned int)nDelay;
    e->bTurn = 1;
    return nWait;
}

int LoginGuardFailures(uint32_t uAddr, unsigned int uNow)
{
    GuardEntry *e = Find(uAddr);
    if (!e)
        return 0;
    Decay(*e, uNow);
    return e->nFailures;
}
