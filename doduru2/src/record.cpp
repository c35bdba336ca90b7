// Local recording. Placeholder until it lands: nothing is recorded.
#include "record.h"

#include "process.h"

int InitRecord(const ProfileHandle *)
{
    trace_print("InitRecord(): no recording in this build\n");
    return 1;
}

void UninitRecord(void) {}
