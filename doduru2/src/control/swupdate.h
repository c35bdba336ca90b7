// Software update: staging a firmware image for the start script. The image
// lies in the staging folder <application folder>/update (UpdateFolder,
// pathconfine.h; fget.exe's working folder) and UPDATE UpdateFile names it;
// the next boot installs it. The check runs on a thread of its own and
// reboots through RebootOrRestart (cfgchange.h) when it staged an image.
#ifndef PUSHER_SWUPDATE_H
#define PUSHER_SWUPDATE_H

#include <stdint.h>

#include <string>

#include "config/cfgmodel.h"

#define UPDATE_INDEX_WAIT_MS 30000     // fget.exe for the descriptor
#define UPDATE_IMAGE_WAIT_MS 600000    // fget.exe for the image
#define UPDATE_MD5_PIECE (64 * 1024)

// Starts the update check (one per process, also after it ended). 1
// started, 0 not.
int StartUpdateTread(ProgRecord *pProg, uint32_t ClientSsId);
// Stages the firmware package at pszPath (a device path, already confined)
// and reboots. 1 staged, 0 not (missing or empty file).
int ApplyUpdateFile(const char *pszPath);

// 1 when the offered version is newer: dotted numeric parts compared as
// numbers (2.3.1.10 > 2.3.1.9), a missing part counting as 0; an empty
// current version is older than any other.
int UpdateVersionNewer(const char *pszOffered, const char *pszCurrent);
// SECURITY: an image name is [A-Za-z0-9._-]{1,31} not starting with '.'; a
// server is host[:port] (a name of letters, digits, '.' and '-', not
// starting with '-'; port 1..65535); a board type is an image name.
int UpdateNameOk(const char *pszName);
int UpdateServerOk(const char *pszServer);

#endif
