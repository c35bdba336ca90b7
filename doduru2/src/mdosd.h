// Motion detection and on-screen display of the programs.
#ifndef PUSHER_MDOSD_H
#define PUSHER_MDOSD_H

#include "hi_md.h"
#include "inifile.h"

// Motion-detection areas of every program from the open configuration. 0 or -1.
int InitMd(const ProfileHandle *pHandle);
// Overlay items of every program from the open configuration. 0 or -1.
int InitOsd(const ProfileHandle *pHandle);
// Ends motion detection and removes every overlay item. 0.
int UninitMdOsd(void);

// The process's motion-detection context: its running flag and one channel
// record per program slot (chn_num 0 until InitMd fills them). Never NULL;
// the records stay valid until UninitMdOsd.
MD_CTX_S *MdGetContext(void);

#endif
