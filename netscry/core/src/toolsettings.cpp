// Tool settings (see toolsettings.h).
#include "toolsettings.h"

#include <stdlib.h>
#include <ctype.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "netshim.h"
#include "searchrecord.h"

namespace {

// Reads the tool's INI file over settings the caller has already filled with defaults. The whole
// file is loaded as one text, and each key is then searched for from the top, so the order of
// sections does not matter. A value that is absent or fails its check leaves the field as it was.
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool SameNoCase(const std::string &a, const char *b)
{
    if (a.size() != strlen(b))
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// The text must pass SearchIsPort before atoi converts it; otherwise *pnPort is not written.
void ReadPort(const std::string &strText, const char *pszKey, unsigned short *pnPort)
{
    std::string v;
    if (IniTextValue(strText, "Search", pszKey, &v) && SearchIsPort(v.c_str()))
        *pnPort = (unsigned short)atoi(v.c_str());
}

} // namespace

// Section and key match without regard to case, and the first match wins. Only whole lines
// starting with ";" are comments, so a ";" after a value belongs to it. *pstrValue is untouched
// when nothing is found.
bool IniTextValue(const std::string &strText, const char *pszSection, const char *pszKey, std::string *pstrValue)
{
    std::istringstream in(strText);
    std::string strLine, strSection;
    while (std::getline(in, strLine)) {
        std::string t = Trim(strLine);
        if (t.empty() || t[0] == ';')
            continue;
        if (t[0] == '[') {
            size_t e = t.find(']');
            // A header without "]" clears the section, so keys below it are not credited to the
            // previous one.
            strSection = e == std::string::npos ? "" : t.substr(1, e - 1);
            continue;
        }
        size_t nEq = t.find('=');
        if (nEq == std::string::npos || !SameNoCase(strSection, pszSection))
            continue;
        if (SameNoCase(Trim(t.substr(0, nEq)), pszKey)) {
            *pstrValue = Trim(t.substr(nEq + 1));
            return true;
        }
    }
    return false;
}

int LoadNetscrySettings(const char *pszPath, NetscrySettings *pSettings)
{
    std::ifstream f(pszPath ? pszPath : "", std::ios::binary);
    if (!f)
        return 0;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string strText = ss.str();
    std::string v;
    if (IniTextValue(strText, "Search", "BroadcastAddr", &v) && NetIsIPv4(v.c_str()))
        pSettings->strBroadcastAddr = v;
    ReadPort(strText, "DevicePort", &pSettings->nDevicePort);
    ReadPort(strText, "ToolPort", &pSettings->nToolPort);
    // An empty value is accepted and replaces the default.
    if (IniTextValue(strText, "Login", "DefaultLogin", &v) && v.size() <= 63)
        pSettings->strDefaultLogin = v;
    return 1;
}
