// Talk-back audio output. Placeholder until the player lands: nothing is set up.
#include "talkback.h"

#include "process.h"

int CreateAoChnDec(ProgRecord *pProg)
{
    trace_print("CreateAoChnDec(nAoDev=%d, nAoChn=%d)\n", pProg ? pProg->nAoDev : -1,
                pProg ? pProg->nAoChn : -1);
    return -1;
}

void DestroyAoChnDec(ProgRecord *) {}
