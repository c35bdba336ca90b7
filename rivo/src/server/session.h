// What a session does beyond its records (sessiontable), input
// (sessioninput), send side (sessionsend) and method table (rtspmethods):
// the authentication step of its requests, its delayed sends and closes.
// New connections come through sessionaccept, socket events through
// sessionevents.
//
// Everything here runs on the scheduler thread.
#ifndef RIVO_SESSION_H
#define RIVO_SESSION_H

#include "server/auth.h"
#include "server/rtspmsg.h"
#include "server/sessionsend.h"
#include "server/sessiontable.h"

// The authentication step of DESCRIBE and QUICKPLAY for the program
// pszProgram (without its leading '/'; null for none), whose pusher uploaded
// the accounts pszUsersText ([USERS] text, or null for the file's). 1: passed, the level
// and user name are set, go on. 0: answered with a 401 challenge, keep the
// session. -1: refused (403, counted against the address) or failed, end the
// session after the answer. With AuthType 0 everyone passes at level 0; with
// another kind and no authentication module every request is refused.
int SessionAuthenticate(RtspSession *pSession, RtspPort *pPort, RtspMessage *pMsg,
                        const char *pszProgram, const char *pszUsersText, int bQuickPlay);
// Ends the session 2000 ms from now (OnSessionDelayCloseTimer).
void ScheduleDelayClose(RtspSession *pSession);

// A login refused on the session (403, or a wrong UserAuth token): counted
// against its source address (see loginguard.h). pszWhat names the request.
void SessionLoginFailed(RtspSession *pSession, const char *pszWhat);

#endif
