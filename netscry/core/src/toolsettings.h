// The tool's settings, netscry.ini beside the program: [Search]
// BroadcastAddr, DevicePort, ToolPort and [Login] DefaultLogin (the initial
// user name and password of the login edits). A missing file or key keeps
// the default. Typed passwords are never written here.
#ifndef NETSCRY_TOOLSETTINGS_H
#define NETSCRY_TOOLSETTINGS_H

#include <string>

#define NETSCRY_DEFAULT_LOGIN "quorv"

struct NetscrySettings {
    std::string strBroadcastAddr = "255.255.255.255";
    unsigned short nDevicePort = 24678;
    unsigned short nToolPort = 24679;
    std::string strDefaultLogin = NETSCRY_DEFAULT_LOGIN;
};

// Reads the file (UTF-8 path) over the defaults; 1 when it was read, 0 when
// it is missing (the defaults stay). Bad values keep their defaults.
int LoadNetscrySettings(const char *pszPath, NetscrySettings *pSettings);

// Value of [section] key in an INI text, or false.
bool IniTextValue(const std::string &strText, const char *pszSection, const char *pszKey, std::string *pstrValue);

#endif
