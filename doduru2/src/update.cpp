// Software update. Placeholder until it lands: nothing is staged.
#include "update.h"

#include "process.h"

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
