// Changes files. Placeholder until the merge lands: nothing is merged.
#include "cfgchange.h"

#include "process.h"

int doConfig(ProgRecord *, const char *, int nLength, int, unsigned int)
{
    trace_print("doConfig(%d bytes): no merge in this build\n", nLength);
    return 0;
}
