// The server's state and its authentication table (see serverstate.h).
#include "server/serverstate.h"

#include <string.h>

ServerState g_Server;

namespace {

ServerAuthOps g_authOps;

} // namespace

void ServerSetAuthOps(const ServerAuthOps *pOps)
{
    if (pOps && pOps->pfnCreate && pOps->pfnRelease && pOps->pfnCheck && pOps->pfnFreeState)
        g_authOps = *pOps;
    else
        memset(&g_authOps, 0, sizeof g_authOps);
}

const ServerAuthOps *ServerGetAuthOps(void) { return &g_authOps; }
