/*
 * Turns a program's arguments into a configuration path and a daemon flag. GetCfgPath lets
 * CmdLineParse pick the name and the flag, then completes a bare name with the directory above the
 * executable's. CmdLineHasUnknown is a separate, stricter pass over the same arguments. Nothing is
 * stored between calls, so their order is free.
 */
#include "sys/cmdline.h"

#include "sys/process.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

int CmdLineParse(int argc, char *const argv[], const char *pszDefault, const char **ppszName)
{
    const char *pszName = pszDefault;
    int nDaemon = 0;
    for (int i = 1; argv && i < argc; ++i) {
        const char *a = argv[i];
        if (!a)
            break;
        if (a[0] == '-' && a[1] == 'c') {
            if (i + 1 < argc && argv[i + 1])
                pszName = argv[i + 1];
            // The name itself is examined as the next argument.
        } else if (strcasecmp(a, "-daemond") == 0) {
            nDaemon = 1;
        }
    }
    if (ppszName)
        *ppszName = pszName;
    return nDaemon;
}

int CmdLineHasUnknown(int argc, char *const argv[], int bDaemond)
{
    for (int i = 1; argv && i < argc && argv[i]; ++i) {
        const char *a = argv[i];
        // Only an exact "-c" passes here, and its name is stepped over so that it is not judged as
        // an argument. A last "-c" without a name counts as unknown.
        if (strcmp(a, "-c") == 0 && i + 1 < argc)
            ++i; // its name
        else if (!(bDaemond && strcasecmp(a, "-daemond") == 0))
            return 1;
    }
    return 0;
}

int GetCfgPath(int argc, char *const argv[], const char *pszDefault, char *pszOut, size_t nSize)
{
    if (!pszOut || nSize == 0)
        return -1;
    pszOut[0] = '\0';
    const char *pszName = nullptr;
    int nDaemon = CmdLineParse(argc, argv, pszDefault, &pszName);
    char szParent[256];
    if (!GetProcessParentPath(szParent, sizeof szParent)) {
        trace_print("failed to get process path's parent dir!\r\n");
        return -1;
    }
    if (!pszName)
        pszName = "";
    // With /opt/app as the parent, "a.ini" gives /opt/app/cfg/a.ini, while "./a.ini" stays
    // relative to the working directory.
    int n = strchr(pszName, '/') ? snprintf(pszOut, nSize, "%s", pszName)
                                 : snprintf(pszOut, nSize, "%s/cfg/%s", szParent, pszName);
    // snprintf returns the full length without the terminator, so n equal to nSize is already one
    // byte too long.
    if (n < 0 || (size_t)n >= nSize) {
        // A cut path would name another file.
        pszOut[0] = '\0';
        trace_print("cfg path too long!\r\n");
        return -1;
    }
    trace_print("cfg=%s\r\n", pszOut);
    return nDaemon;
}
