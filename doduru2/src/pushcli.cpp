// Console commands and UPnP mapping. Placeholder until they land: no console,
// no mappings.
#include "pushcli.h"

int StartCli(const char *, const char *) { return -1; }

int MapUpnpPorts(const ProfileHandle *, const char *, int) { return 0; }

int UnmapUpnpPorts(const ProfileHandle *) { return 0; }
