// Software update. Placeholder until it lands: nothing is staged.
#include "update.h"

#include "devpath.h"
#include "process.h"

// Takes the parent path of the process, turns it into a device path and appends the folder name.
// When no parent path can be had, the fixed path /opt/app/update is returned instead.
std::string UpdateFolder(void)
{
    char szApp[512] = "", szDev[512] = "";
    if (!GetProcessParentPath(szApp, sizeof szApp))
        return "/opt/app/" UPDATE_FOLDER;
    DevPathUnmap(szApp, szDev, sizeof szDev);
    return std::string(szDev) + "/" UPDATE_FOLDER;
}

int StartUpdateTread(ProgRecord *, uint32_t)
{
    trace_print("StartUpdateTread(): no update in this build\n");
    return 0;
}

int ApplyUpdateFile(const char *pszPath)
{
    trace_print("ApplyUpdateFile(%s): no update in this build\n", pszPath ? pszPath : "");
    return 0;
}
