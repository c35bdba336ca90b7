// Alarms and their actions.
#ifndef PUSHER_ALARM_H
#define PUSHER_ALARM_H

#include "hi_md.h"
#include "inifile.h"

// Reads the alarm settings and starts the alarm task scheduler. 1, or 0 when
// the scheduler cannot be created.
int InitAlarm(const ProfileHandle *pHandle);
// Stops the scheduler (queued actions are dropped) and frees the settings.
void UninitAlarm(void);
// The recent alarms as text into pszOut (nSize bytes, zero-terminated). 1,
// or 0 for no buffer.
int GetAlarmList(char *pszOut, int nSize);
// Motion callback handed to md_init: runs on the detection library's thread.
void PostMdAlarm(int nEncChn, MD_AREA_S *pArea);

#endif
