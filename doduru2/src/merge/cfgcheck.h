// What the configuration merge lets into radazed.cfg: the rule of every key
// that has one (host names, addresses, ports, account names, schedules,
// motion areas, display texts), the one rule for the device's interface
// address, and the scan of a changes text for lines the INI reader would
// read wrongly (a NUL byte ends its text; a key given twice keeps its first
// value). Pure functions: every face (pages, uploads, SETCFGDIRECT, ONVIF,
// the tool's records) reaches them through the merge.
//
// Reasons (*pWhy) are short texts in words that say what is wrong and what
// the key takes; they never repeat a value.
#ifndef PUSHER_CFGCHECK_H
#define PUSHER_CFGCHECK_H

#include <string>
#include <vector>

// SECURITY: 1 when pszValue may be written as section/key: no control byte
// (CR, LF, TAB, ...) or 0xFF, and the key's own rule (the merge adds the
// rule of UPDATE UpdateFile, which depends on the target: cfgmerge.h). *pWhy
// gets the reason on 0. Integers are checked as their decimal value.
int CfgValueOk(const char *pszSection, const char *pszKey, const char *pszValue, std::string *pWhy);

// A strict decimal integer: an optional '-' and digits, nothing else, within
// int. 1 with *pn.
int CfgIntText(const char *psz, int *pn);

// ---- the interface address ----

// Which value of an interface setting is at fault.
#define CFG_NET_IP 1
#define CFG_NET_MASK 2
#define CFG_NET_GATEWAY 4

// A dotted IPv4 address that can be a host's: not 0.x.x.x, loopback,
// multicast or reserved (240.0.0.0 and above, the limited broadcast too).
int CfgNetHostOk(const char *pszAddr, std::string *pWhy);
// A dotted netmask whose ones come first, with room for hosts (/1 to /30);
// *pnPrefix (may be null) gets its length.
int CfgNetMaskOk(const char *pszMask, int *pnPrefix, std::string *pWhy);
// The device's interface: the address is a host address that is neither the
// subnet's own nor its broadcast address, the netmask as above, and the
// gateway (empty: none) a host address inside the subnet other than the
// device's own. 0 when usable, else the CFG_NET_* of the first faulty value
// with *pWhy.
int CfgNetCheck(const char *pszIp, const char *pszMask, const char *pszGateway, std::string *pWhy);
// "192.0.2.0/24" for a valid address and netmask, else "".
std::string CfgNetSubnet(const char *pszIp, const char *pszMask);

// ---- other rules, for the merge's own use and its tests ----

// RFC 1123 host name of at most nMax characters (letters, digits and '-' in
// dot-separated labels). 1 passes; *pWhy names what is wrong.
int CfgHostNameOk(const char *psz, size_t nMax, std::string *pWhy);
// "weekdays,start,end,on": weekday mask 0..127 (bit 0 Sunday), seconds of the
// local day 0..86400 with start before end, on 0 or 1.
int CfgScheduleOk(const char *psz, std::string *pWhy);
// "x,y,width,height": four numbers, x and y from 0, width and height from 1.
// With a picture size (both above 0) the area must also lie inside it.
int CfgAreaOk(const char *psz, int nPicWidth, int nPicHeight, std::string *pWhy);

// ---- the changes text ----

// A key line of a changes text the merge must not take, with the reason.
struct CfgChangeLine {
    std::string strSection, strKey, strWhy;
};
// Scans a changes text as the INI reader reads it (headers, key lines,
// comments): *pRefused gets every key line that holds a NUL or 0xFF byte
// (the reader's text would end there) and every later copy of a key given
// twice (the reader takes the first); *pClean the text without the lines
// holding NUL or 0xFF bytes, so that the lines after them are read.
void CfgScanChanges(const std::string &strRaw, std::string *pClean, std::vector<CfgChangeLine> *pRefused);

#endif
