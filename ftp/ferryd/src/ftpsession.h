// One FTP control connection, served by its own process: greeting, login,
// the command loop and every command's replies.
#ifndef FERRYD_FTPSESSION_H
#define FERRYD_FTPSESSION_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

// Serves the connection until QUIT, a failure, the idle time-out, the login
// time-out (LoginTimeout without a login) or too many failed logins, then
// closes the socket and ends the process (status 0). With bOverLimit the
// client is only told to try again later. Once the client has logged in, one
// byte 'L' is written to nLoginFd (the listener's pipe; -1: none) and it is
// closed. SIGTERM (the listener makes room for a new login) ends the session
// with "421 Service not available, closing control connection.". Never returns.
void FtpSession(int nSock, const FtpOptions *pOpts, int bOverLimit, int nLoginFd) __attribute__((noreturn));

// Gives up root for good: no supplementary groups, the user's primary group
// (the id itself without a passwd entry), the user; then makes sure root
// cannot be taken back. 1 done, 0 any step failed.
int FtpDropPrivileges(int nUid);

#ifdef __cplusplus
}
#endif

#endif
