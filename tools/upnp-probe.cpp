// upnp-probe: libmoru's UPnP client from the command line. Every run first
// finds the router (upnp_init), then does one operation.
//
//   upnp-probe [-s FILTER] init                       the router's URLs
//   upnp-probe [-s FILTER] add TCP|UDP WANPORT LOCALPORT [CLIENT [TAG]]
//   upnp-probe [-s FILTER] del TCP|UDP WANPORT
//   upnp-probe [-s FILTER] list                       one mapping a line
//   upnp-probe [-s FILTER] find TCP|UDP WANPORT       exit 0 found, 3 not
//   upnp-probe [-s FILTER] delip ADDRESS              removes its mappings
//
// Exit status: 0 done, 1 the router or the request failed, 2 bad usage.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "upnp/upnp.h"

namespace {

int Usage(void)
{
    fprintf(stderr,
            "usage: upnp-probe [-s FILTER] init | add TCP|UDP WANPORT LOCALPORT [CLIENT [TAG]] |\n"
            "       del TCP|UDP WANPORT | list | find TCP|UDP WANPORT | delip ADDRESS\n");
    return 2;
}

bool Port(const char *psz, unsigned short *pn)
{
    char *pEnd = nullptr;
    const long n = strtol(psz, &pEnd, 10);
    if (!*psz || *pEnd || n < 1 || n > 65535)
        return false;
    *pn = (unsigned short)n;
    return true;
}

bool Proto(const char *psz) { return strcmp(psz, "TCP") == 0 || strcmp(psz, "UDP") == 0; }

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    const char *pszFilter = nullptr;
    if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
        pszFilter = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        return Usage();
    const char *pszOp = argv[i++];
    const int nArgs = argc - i;
    char **ppArg = argv + i;
    unsigned short nWan = 0, nLocal = 0;
    if (strcmp(pszOp, "init") == 0 || strcmp(pszOp, "list") == 0) {
        if (nArgs != 0)
            return Usage();
    } else if (strcmp(pszOp, "add") == 0) {
        if (nArgs < 3 || nArgs > 5 || !Proto(ppArg[0]) || !Port(ppArg[1], &nWan) || !Port(ppArg[2], &nLocal))
            return Usage();
    } else if (strcmp(pszOp, "del") == 0 || strcmp(pszOp, "find") == 0) {
        if (nArgs != 2 || !Proto(ppArg[0]) || !Port(ppArg[1], &nWan))
            return Usage();
    } else if (strcmp(pszOp, "delip") == 0) {
        if (nArgs != 1)
            return Usage();
    } else {
        return Usage();
    }

    const int nInit = upnp_init(pszFilter);
    if (nInit != 0) {
        fprintf(stderr, "upnp-probe: no router (upnp_init %d)\n", nInit);
        return 1;
    }
    if (strcmp(pszOp, "init") == 0) {
        printf("location %s\nservice %s\ncontrol %s\npath %s\n", g_szUpnpDescribeUrl, g_szUpnpServiceType, g_szUpnpControlUrl,
               g_szUpnpControlPath);
        return 0;
    }
    if (strcmp(pszOp, "add") == 0) {
        const int r = upnp_add_portmap(ppArg[0], nArgs > 3 ? ppArg[3] : nullptr, nArgs > 4 ? ppArg[4] : nullptr,
                                       nLocal, nWan);
        printf("add %d\n", r);
        return r == 0 ? 0 : 1;
    }
    if (strcmp(pszOp, "del") == 0) {
        const int r = upnp_del_portmap(ppArg[0], nWan);
        printf("del %d\n", r);
        return r == 0 ? 0 : 1;
    }
    if (strcmp(pszOp, "find") == 0) {
        const int r = upnp_find_portmap(ppArg[0], nWan);
        printf("find %d\n", r);
        return r == 0 ? 0 : r == -2 ? 3 : 1;
    }
    if (strcmp(pszOp, "delip") == 0) {
        const int r = upnp_del_ip(ppArg[0]);
        printf("delip %d\n", r);
        return 0;
    }
    unsigned short *pProto, *pLocal, *pWanPorts;
    uint32_t *pAddr;
    const int n = upnp_query_portmap(&pProto, &pLocal, &pWanPorts, &pAddr);
    for (int k = 0; k < n; k++) {
        char szIp[INET_ADDRSTRLEN] = "";
        struct in_addr ia;
        ia.s_addr = pAddr[k];
        inet_ntop(AF_INET, &ia, szIp, sizeof szIp);
        printf("%d %s %u->%s:%u\n", k, pProto[k] == 1 ? "TCP" : "UDP", (unsigned int)pWanPorts[k], szIp,
               (unsigned int)pLocal[k]);
    }
    return n < 0 ? 1 : 0;
}
