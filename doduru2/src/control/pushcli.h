// The remote console's "push" command set and the UPnP port mapping of the
// device's service ports.
#ifndef PUSHER_PUSHCLI_H
#define PUSHER_PUSHCLI_H

#include "ini/inifile.h"

// Starts the console when RMASSIST RmAssistEnable is set, on RMASSIST
// CLI_LocalIp and CLI_LocalPort behind the password whose hash RMASSIST
// CLI_PwdHash holds, and registers the "push" commands. pszLocalIp (the
// device's address) is not where it listens. 0 (also when not enabled), or -1
// with a WARN line when it cannot listen: no or a malformed hash, a port that
// is a service port of the device (SERVER ListenPort, MAIN HttpPort, FtpPort),
// or bind fails.
int StartCli(const char *pszCfgPath, const char *pszLocalIp);
// Stops the console (its threads joined) and waits for a mapping refresh
// under way. Safe when neither runs.
void StopCli(void);

// Maps the RTSP, HTTP and FTP ports on the router when UPNP UpnpEnable or
// TUNLO TunloEnable is set, and writes the WAN ports to UPNP Mapped*Port.
// bStart (at start-up): removes the device's old mappings first and maps
// before returning; 0, or -1 without router. Otherwise (the refresh) hands the
// work to a thread of its own, which keeps the mappings the router still holds
// and adds the missing ones; 0 (a refresh still under way is not doubled).
int MapUpnpPorts(const ProfileHandle *pHandle, const char *pszCfgPath, int bStart);
// When UPNP UpnpEnable is set: removes every mapping of the device's address,
// within about 5 s. The number removed, 0, or -1 without router.
int UnmapUpnpPorts(const ProfileHandle *pHandle);

// Console handlers of the "push" set: (word count, words with the command
// name first, output buffer of CLI_BUF_SIZE bytes). 0; the UPnP ones -1 after
// a failed router request.
int CliGetMdArea(int argc, char **argv, char *pszOut);
int CliSetMdArea(int argc, char **argv, char *pszOut);
int CliAddUpnpMapPort(int argc, char **argv, char *pszOut);
int CliDelUpnpMapPort(int argc, char **argv, char *pszOut);

#endif
