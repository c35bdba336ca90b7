// Local recording. Placeholder until it lands: nothing is recorded.
#include "record.h"

#include "process.h"

// Reports success without reading the profile, so a caller can go on with its start-up. The start,
// stop and snapshot calls each print one line and return 0, meaning nothing was started, ended or
// written.
int InitRecord(const ProfileHandle *)
{
    trace_print("InitRecord(): no recording in this build\n");
    return 1;
}

void UninitRecord(void) {}

int StartRecord(ProgRecord *, int, int)
{
    trace_print("StartRecord(): no recording in this build\n");
    return 0;
}

int StopRecord(ProgRecord *, int)
{
    trace_print("StopRecord(): no recording in this build\n");
    return 0;
}

int SnapProgPicture(ProgRecord *, const char *)
{
    trace_print("SnapProgPicture(): no snapshots in this build\n");
    return 0;
}
