// The remote console's "push" command set and the UPnP port mapping of the
// device's service ports.
#ifndef PUSHER_PUSHCLI_H
#define PUSHER_PUSHCLI_H

#include "inifile.h"

// Starts the console when RMASSIST RmAssistEnable is set. 0, or -1 when it
// cannot listen.
int StartCli(const char *pszCfgPath, const char *pszLocalIp);
// Maps the RTSP, HTTP and FTP ports on the router (bStart: at start-up) and
// writes the mapped ports to the configuration. 0, or -1 without router.
int MapUpnpPorts(const ProfileHandle *pHandle, const char *pszCfgPath, int bStart);
// Removes the device's mappings. The number removed, or -1 without router.
int UnmapUpnpPorts(const ProfileHandle *pHandle);

#endif
