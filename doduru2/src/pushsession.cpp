// Push session. Placeholder until the session lands: the thread holds the
// program's encoders until pusher stops, then releases them.
#include "pushsession.h"

#include <unistd.h>

#include "avenc.h"
#include "process.h"
#include "pusher.h"

void *ProgramThreadProc(void *pArg)
{
    ProgRecord *pProg = (ProgRecord *)pArg;
    trace_print("Program(tid=%u), push to: %s (no push session in this build)\r\n",
                (unsigned int)gettid(), pProg->szTargetURL);
    while (PusherIsRunning())
        usleep(50 * 1000);
    PusherProgramEnded();
    StopProgramEnc(pProg);
    DestroyProgramEncoders(pProg);
    trace_print("Program(tid=%u) URL=%s exit.\r\n", (unsigned int)gettid(), pProg->szTargetURL);
    return NULL;
}
