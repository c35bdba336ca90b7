// rivo.exe's side of the login damping against password guessing: the rule
// and its table are libmoru's (auth/logindamp.h), shared with every other
// face of the device.
//
// A request that carries credentials (Authorization, UserAuth) is a login
// attempt of its source address: it waits for the address's turn on a timer
// (the caller's; never by blocking the thread), then its handler runs, and a
// login the handler refused (LoginGuardFailed) counts against the address.
// An attempt that gets no turn within the hold is refused unchecked.
// Refusals are logged once per address and minute (with the count since the
// last line), never with what was sent.
//
// Scheduler thread only.
#ifndef RIVO_LOGINGUARD_H
#define RIVO_LOGINGUARD_H

#include <netinet/in.h>

#include "auth/logindamp.h"

// Starts an attempt of the address (pTurn then goes with the request until
// its handler has run).
void LoginGuardBegin(LoginDampTurn *pTurn, const struct sockaddr_in *pRemote);
// LOGINDAMP_GO: run the handler between LoginGuardEnter and LoginGuardLeave;
// a number of ms above 0: ask again after that long; LOGINDAMP_REFUSE: refuse
// without checking (logged here). pszWhat names the request for the log.
int LoginGuardAsk(LoginDampTurn *pTurn, const char *pszWhat);
// The handler of an attempt that got its turn runs between these two: what
// it refuses meanwhile is the attempt's failure, and anything else passes.
void LoginGuardEnter(LoginDampTurn *pTurn);
void LoginGuardLeave(void);
// An attempt that ends before its turn (its session went).
void LoginGuardCancel(LoginDampTurn *pTurn);

// A login was refused: pszWhat names what ("DESCRIBE", "ANNOUNCE", ...),
// pszWhy the reason (may be null). Counts against the attempt being handled,
// or against the address alone outside one.
void LoginGuardFailed(const struct sockaddr_in *pRemote, const char *pszWhat, const char *pszWhy);

#endif
