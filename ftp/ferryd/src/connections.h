// ferryd's listener: one process accepts connections and forks one client
// process per connection, up to the client limit.
#ifndef FERRYD_CONNECTIONS_H
#define FERRYD_CONNECTIONS_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the listener gives back, the program's exit status.
enum FtpListenResult {
    FTP_LISTEN_FAILED = -1,     // the root, bind, listen or accept failed
    FTP_LISTEN_NO_SOCKET = 1,   // the listening socket could not be made
    FTP_LISTEN_NO_ADDRESS = 11, // the server address does not resolve
};

// The listener: changes to the root, makes the listening socket and serves
// connections for ever. Returns only when it cannot go on, with an
// FtpListenResult; exits with 1 when a port up to 1024 is asked for without
// root.
int create_socket(const FtpOptions *pOpts);

#ifdef __cplusplus
}
#endif

#endif
