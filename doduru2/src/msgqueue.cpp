// Message queue. Placeholder until the queue lands: there is no queue.
#include "msgqueue.h"

#include "process.h"

int InitMsgQueue(void)
{
    trace_print("InitMsgQueue(): no message queue in this build\n");
    return -1;
}

int ProcessCgiMsg(void) { return -1; }

void UninitMsgQueue(void) {}
