// netscry-cli search and set: the search records over UDP broadcast, on the
// core's device list, dialog rules and log.
#ifndef NETSCRY_CLISEARCH_H
#define NETSCRY_CLISEARCH_H

#include "cliopts.h"

// Exit statuses: 0 done, 1 failed (no result, refused), 2 usage.
int CliSearch(const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0);
int CliSet(const CliOptions &opt, const NetscrySettings &settings, const char *pszArgv0);

#endif
