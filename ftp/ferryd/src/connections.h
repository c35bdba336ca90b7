// ferryd's listener: one process accepts connections and forks one client
// process per connection, up to the client limit.
#ifndef FERRYD_CONNECTIONS_H
#define FERRYD_CONNECTIONS_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prints "ERR, raised an error, code = %d\n" and gives -1. Codes: 2 listen
// failed, 3 accept failed, 4 a send failed, 5 closing the control connection
// failed, 8 bind failed, 15 changing to the root failed or a data socket
// could not be made, 19 a client process could not read its folder, 301 the
// listening socket could not be made.
int RaiseError(int nCode);

// Closes a connection: 0, or -1 when close failed.
int close_connection(int nSock);

// The listener. Returns only when it cannot go on: 1 (no socket), 11 (the
// server address does not resolve), -1 (bind, listen or accept failed);
// exits with 1 when a port up to 1024 is asked for without root.
int create_socket(const FtpOptions *pOpts);

// Gives up root for good: no supplementary groups, the user's primary group
// (the id itself without a passwd entry), the user; then makes sure root
// cannot be taken back. 1 done, 0 any step failed.
int FtpDropPrivileges(int nUid);

#ifdef __cplusplus
}
#endif

#endif
