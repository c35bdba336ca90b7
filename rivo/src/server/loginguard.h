// Failed logins counted per source address, against password guessing.
//
// Every refused login (a 403, a wrong UserAuth token) counts against the IPv4
// address it came from. Once an address has LOGIN_FREE_FAILURES failures with
// no quiet minute between them, each further login attempt of that address
// (a request that carries credentials) waits before it is handled: 1 s for
// the first, doubling with every further failure up to LOGIN_DELAY_MAX_MS.
// Waiting attempts of one address take turns: each starts its delay where the
// one before ends, so parallel connections do not guess faster. An attempt
// that would wait more than LOGIN_HOLD_MAX_MS is refused at once, unchecked.
// The caller waits with a timer, never by blocking its thread.
//
// Refusals are logged once per address and minute (with the count since the
// last line), never with what was sent. The table holds LOGIN_GUARD_SLOTS
// addresses; the one that failed least recently gives way to a new one.
//
// Scheduler thread only (no lock).
#ifndef RIVO_LOGINGUARD_H
#define RIVO_LOGINGUARD_H

#include <stdint.h>

#define LOGIN_FREE_FAILURES 5
#define LOGIN_FORGET_MS 60000
#define LOGIN_DELAY_FIRST_MS 1000
#define LOGIN_DELAY_MAX_MS 16000
#define LOGIN_HOLD_MAX_MS 30000
#define LOGIN_GUARD_SLOTS 256

// Forgets every address (start-up).
void LoginGuardReset(void);
// A login of uAddr (network order) was refused; pszAddr is its text for the
// log, pszWhat what was refused ("DESCRIBE", "ANNOUNCE", ...), pszWhy the
// reason (may be null). uNow: getTickCount().
void LoginGuardFailed(uint32_t uAddr, const char *pszAddr, const char *pszWhat, const char *pszWhy,
                      unsigned int uNow);
// A login attempt of uAddr arrives: the ms it must wait before it is handled
// (0: at once; the turn is taken), or -1 when it is to be refused unchecked.
int LoginGuardReserve(uint32_t uAddr, unsigned int uNow);
// Failures of uAddr that count now (0 when forgotten).
int LoginGuardFailures(uint32_t uAddr, unsigned int uNow);

#endif
