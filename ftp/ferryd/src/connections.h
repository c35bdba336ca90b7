// ferryd's listener: one process accepts connections and forks one client
// process per connection, up to the client limit.
#ifndef FERRYD_CONNECTIONS_H
#define FERRYD_CONNECTIONS_H

#include "options.h"

#ifdef __cplusplus
extern "C" {
#endif

// The listener. Returns only when it cannot go on: 1 (no socket), 11 (the
// server address does not resolve), -1 (bind, listen or accept failed);
// exits with 1 when a port up to 1024 is asked for without root.
int create_socket(const FtpOptions *pOpts);

#ifdef __cplusplus
}
#endif

#endif
