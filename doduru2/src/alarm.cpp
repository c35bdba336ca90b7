// Alarms. Placeholder until they land: no alarm is ever raised.
#include "alarm.h"

#include "process.h"

int InitAlarm(const ProfileHandle *)
{
    trace_print("InitAlarm(): no alarms in this build\n");
    return 1;
}

void UninitAlarm(void) {}

int GetAlarmList(char *pszOut, int nSize)
{
    if (!pszOut || nSize <= 0)
        return 0;
    pszOut[0] = 0; // no alarm is ever raised: the list is empty
    return 1;
}

void PostMdAlarm(int, MD_AREA_S *) {}
