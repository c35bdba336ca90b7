// Alarms. Placeholder until they land: no alarm is ever raised.
#include "alarm.h"

#include "process.h"

int InitAlarm(const ProfileHandle *)
{
    trace_print("InitAlarm(): no alarms in this build\n");
    return 1;
}

void UninitAlarm(void) {}
