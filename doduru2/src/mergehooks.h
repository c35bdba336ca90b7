// Entry points of other modules that a configuration merge calls for its
// "at once" effects. The modules that own them (alarms, recording, motion
// detection and OSD, input switching) replace these stand-ins when they land:
// until then each call only logs that the running device keeps its values.
#ifndef PUSHER_MERGEHOOKS_H
#define PUSHER_MERGEHOOKS_H

// Overlay items, motion areas of one program, motion areas of all programs.
int OSDChnUpdate(const char *pszCfgPath, int nProg);
int MDChnUpdate(const char *pszCfgPath, int nProg);
int UpdateMd(const char *pszCfgPath);
// The alarm accounts, running alarm settings and input switching: alarm.h, gpio.h.
#include "alarm.h"
#include "gpio.h"
#endif
