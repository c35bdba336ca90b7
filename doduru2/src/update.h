// Software update: staging a firmware image for the start script.
#ifndef PUSHER_UPDATE_H
#define PUSHER_UPDATE_H

#include <stdint.h>

#include <string>

#include "cfgmodel.h"

#define UPDATE_FOLDER "update" // under the application folder: where images are staged

// Starts the update check (one per process). 1 started, 0 not.
int StartUpdateTread(ProgRecord *pProg, uint32_t ClientSsId);
// Stages the firmware package at pszPath (a device path, already confined)
// and reboots. 1 staged, 0 not.
int ApplyUpdateFile(const char *pszPath);

// The staging folder as a device path (/opt/app/update on the device).
std::string UpdateFolder(void);

#endif
