// Local recording and storage mounting.
#ifndef PUSHER_RECORD_H
#define PUSHER_RECORD_H

#include "inifile.h"

// Reads the recording settings and finishes files an earlier run left. 1.
int InitRecord(const ProfileHandle *pHandle);
// Ends the recording module.
void UninitRecord(void);

#endif
