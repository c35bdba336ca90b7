// Stand-ins for effects whose modules have not landed yet. See mergehooks.h.
#include "mergehooks.h"

#include "process.h"

int OSDChnUpdate(const char *, int nProg)
{
    trace_print("OSDChnUpdate(%d): kept for the next start\n", nProg);
    return 0;
}

int MDChnUpdate(const char *, int nProg)
{
    trace_print("MDChnUpdate(%d): kept for the next start\n", nProg);
    return 0;
}

int UpdateMd(const char *)
{
    trace_print("UpdateMd(): kept for the next start\n");
    return 0;
}
