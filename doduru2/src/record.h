// Local recording and storage mounting.
#ifndef PUSHER_RECORD_H
#define PUSHER_RECORD_H

#include "cfgmodel.h"
#include "inifile.h"

#define RECORD_TYPE_MANUAL 3 // recordings asked for by a viewer

// Reads the recording settings and finishes files an earlier run left. 1.
int InitRecord(const ProfileHandle *pHandle);
// Ends the recording module.
void UninitRecord(void);
// Starts a recording of the program of type nType (RECORD_TYPE_*), ending
// after nLimitS seconds (0: no limit). 1 started, 0 not.
int StartRecord(ProgRecord *pProg, int nType, int nLimitS);
// Ends the program's recording of type nType. 1, or 0 when none ran.
int StopRecord(ProgRecord *pProg, int nType);
// Writes one JPEG picture of the program's snapshot channel to pszPath (a
// device path), or to a file named after the time in its snapshot path when
// pszPath is NULL. 1 written, 0 not.
int SnapProgPicture(ProgRecord *pProg, const char *pszPath);

#endif
