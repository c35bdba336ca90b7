// The merge's value rules. See cfgcheck.h.
#include "merge/cfgcheck.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <set>
#include <utility>

#include "config/cfgschema.h"
#include "media/mdosd.h"

namespace {

// Judges configuration values and gives, for a refused one, a reason that names the broken rule.
// CfgValueOk is the way in for one key: it looks for control characters, finds the section in the
// schema and hands the value to the check for that key. The checks build on each other, as mail
// lists on addresses and addresses on names, and pass up the first reason found. CfgNetCheck
// weighs address, netmask and gateway together and returns the field at fault. CfgScanChanges
// works on a whole changes text instead, where NUL bytes, broken headers and repeated keys can
// still be seen.
bool Is(const char *a, const char *b) { return strcmp(a, b) == 0; }

// Gives back 0, so that a check can store its reason and fail in one return statement. pWhy may be
// NULL; a value that passes leaves *pWhy as it was.
int No(std::string *pWhy, const std::string &strWhy)
{
    if (pWhy)
        *pWhy = strWhy;
    return 0;
}

// How a reason names one character.
std::string CharName(unsigned char c)
{
    if (c == ' ')
        return "a blank";
    char sz[16];
    // Bytes that do not print are written as hex, so a tab reads "byte 0x09" and the reason stays
    // plain text.
    if (c > 0x20 && c < 0x7f)
        snprintf(sz, sizeof sz, "'%c'", c);
    else
        snprintf(sz, sizeof sz, "byte 0x%02x", c);
    return sz;
}

bool Ipv4(const char *psz, unsigned int *pu)
{
    struct in_addr a;
    if (!psz || inet_pton(AF_INET, psz, &a) != 1)
        return false;
    if (pu)
        *pu = ntohl(a.s_addr);
    return true;
}

std::string Dotted(unsigned int u)
{
    char sz[20];
    snprintf(sz, sizeof sz, "%u.%u.%u.%u", u >> 24, (u >> 16) & 0xFF, (u >> 8) & 0xFF, u & 0xFF);
    return sz;
}

// The two ends are handled apart because a shift by 32 or by a negative count is undefined. A
// prefix of 24 gives 0xFFFFFFFF >> 24 = 0xFF, inverted 0xFFFFFF00.
unsigned int MaskBits(int nPrefix) { return nPrefix <= 0 ? 0 : (nPrefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> nPrefix)); }

// A name of labels (host, domain or server name); pszWhat names it in reasons.
int NameOk(const char *psz, size_t nMax, const char *pszWhat, std::string *pWhy)
{
    const std::string w = pszWhat;
    const size_t n = strlen(psz);
    if (n == 0)
        return No(pWhy, "empty: a " + w + " has letters, digits and '-'");
    if (n > nMax)
        return No(pWhy, "too long: a " + w + " has at most " + std::to_string(nMax) + " characters");
    // Length of the label so far. It is 0 at the start and right after a dot, which is how an
    // empty label and a leading '-' are noticed.
    size_t nLabel = 0;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)psz[i];
        if (c == '.') {
            if (nLabel == 0)
                return No(pWhy, i == 0 ? "starts with a dot: a " + w + " is labels joined by single dots"
                                       : "has two dots in a row: a " + w + " is labels joined by single dots");
            // nLabel is above 0 here, so there is a character before the dot to look at.
            if (psz[i - 1] == '-')
                return No(pWhy, "a part of the " + w + " ends with '-'");
            nLabel = 0;
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
            return No(pWhy, CharName(c) + " is not allowed: a " + w + " has letters, digits and '-' only");
        if (c == '-' && nLabel == 0)
            return No(pWhy, "a part of the " + w + " starts with '-'");
        // This matters when nMax is above 63; with a limit of 63 or less the length test has
        // already refused so long a name.
        if (++nLabel > 63)
            return No(pWhy, "a part of the " + w + " between dots is longer than 63 characters");
    }
    // The loop checks the end of a label when it meets a dot, so the last label needs these two
    // tests of its own.
    if (psz[n - 1] == '.')
        return No(pWhy, "ends with a dot: a " + w + " is labels joined by single dots");
    if (psz[n - 1] == '-')
        return No(pWhy, "a part of the " + w + " ends with '-'");
    return 1;
}

// A server named by host name or dotted address (empty: none).
int ServerOk(const char *psz, std::string *pWhy)
{
    if (!*psz)
        return 1;
    // Text of digits and dots alone has to be a full IPv4 address. Without this test "192.168.1"
    // would pass as a name of three labels.
    if (strspn(psz, "0123456789.") == strlen(psz))
        return CfgNetHostOk(psz, pWhy);
    return NameOk(psz, 63, "server name", pWhy);
}

// "host" or "host:port".
int ServerPortOk(const char *psz, std::string *pWhy)
{
    const char *pColon = strchr(psz, ':');
    if (!pColon)
        return ServerOk(psz, pWhy);
    int nPort = 0;
    // The port is everything after the first ':', so a second colon fails as a number. CfgIntText
    // takes a minus sign, and the lower bound of 1 turns that away.
    if (!CfgIntText(pColon + 1, &nPort) || nPort < 1 || nPort > 65535)
        return No(pWhy, "the port after ':' is not a port (1 to 65535)");
    const std::string strHost(psz, (size_t)(pColon - psz));
    // ServerOk takes an empty text as "no server" and passes it, so ":25" has to be refused before
    // that call.
    if (strHost.empty())
        return No(pWhy, "no server before ':'");
    return ServerOk(strHost.c_str(), pWhy);
}

// One e-mail address "local@domain"; the mail program takes it as an argument.
int MailOk(const std::string &s, std::string *pWhy)
{
    const size_t nAt = s.find('@');
    // The three tests catch a missing '@', nothing in front of it, and a second one.
    if (nAt == std::string::npos || nAt == 0 || s.find('@', nAt + 1) != std::string::npos)
        return No(pWhy, "not an e-mail address (name@domain)");
    for (size_t i = 0; i < nAt; i++) {
        const unsigned char c = (unsigned char)s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("._%+-", c)))
            return No(pWhy, CharName(c) + " is not allowed before the '@' of an e-mail address");
    }
    // A '-' is fine inside the name, but in front the mail program could read the address as an
    // option.
    if (s[0] == '-')
        return No(pWhy, "an e-mail address may not start with '-'");
    return NameOk(s.c_str() + nAt + 1, 63, "mail domain", pWhy);
}

// A list of addresses joined by commas.
int MailListOk(const char *psz, std::string *pWhy)
{
    std::string s = psz;
    size_t p = 0;
    for (;;) {
        const size_t c = s.find(',', p);
        std::string one = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
        // Blanks after a comma are dropped for the check. A blank behind an address stays and is
        // refused with the domain.
        while (!one.empty() && one[0] == ' ')
            one.erase(0, 1);
        // Two commas in a row or a comma at the end give an empty entry, which fails here for want
        // of an '@'.
        if (!MailOk(one, pWhy))
            return 0;
        if (c == std::string::npos)
            return 1;
        p = c + 1;
    }
}

// The super user's name is also the key of its FTP account in ferryd.cfg.
int SuperUserOk(const char *psz, std::string *pWhy)
{
    if (!*psz)
        return No(pWhy, "empty: the super user needs a name");
    if (strchr(psz, '='))
        return No(pWhy, "'=' is not allowed in the super user's name (it names the FTP account too)");
    // '[' or ';' at the start of the account's line would turn it into a section header or a
    // comment.
    if (psz[0] == '[' || psz[0] == ';' || psz[0] == ' ')
        return No(pWhy, "the super user's name may not start with " + CharName((unsigned char)psz[0]));
    return 1;
}

// A name the pages, the stream descriptions and the play list show as text.
int DisplayTextOk(const char *psz, bool bPlayList, std::string *pWhy)
{
    for (const unsigned char *p = (const unsigned char *)psz; *p; p++) {
        if (*p == '<' || *p == '>')
            return No(pWhy, CharName(*p) + " is not allowed: names are plain text, without markup");
        // CfgValueOk sets bPlayList for a program's nickname and group name; the names of encoders
        // and channels may hold a '|'.
        if (bPlayList && *p == '|')
            return No(pWhy, "'|' is not allowed: the play list separates its fields with it");
    }
    return 1;
}

int MacOk(const char *psz, std::string *pWhy)
{
    unsigned int a[6];
    char cEnd = 0;
    const char *pszForm = "not a MAC address: six two-digit hexadecimal numbers joined by ':', as 00:11:22:33:44:55";
    if (strlen(psz) != 17)
        return No(pWhy, pszForm);
    for (int i = 0; i < 17; i++) {
        const char c = psz[i];
        // Positions 2, 5, 8, 11 and 14 must be ':' and the others hex digits. This is stricter
        // than the sscanf below, whose %2x would also take a single digit or leading blanks.
        if (i % 3 == 2 ? c != ':' : !strchr("0123456789abcdefABCDEF", c))
            return No(pWhy, pszForm);
    }
    if (sscanf(psz, "%2x:%2x:%2x:%2x:%2x:%2x%c", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &cEnd) != 6)
        return No(pWhy, pszForm);
    // The lowest bit of the first number marks a group address: a first number of 01 is refused,
    // 02 passes.
    if (a[0] & 1)
        return No(pWhy, "a group (multicast) address cannot be a device's own: the first number must be even");
    if ((a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0)
        return No(pWhy, "00:00:00:00:00:00 is no device's address");
    return 1;
}

// strWhat ends both reasons, so it has to name the allowed values by itself.
int IntIn(const char *v, long lo, long hi, const std::string &strWhat, std::string *pWhy)
{
    int n = 0;
    if (!CfgIntText(v, &n))
        return No(pWhy, "not a number: " + strWhat);
    if (n < lo || n > hi)
        return No(pWhy, "out of range: " + strWhat);
    return 1;
}

std::string Range(long lo, long hi) { return std::to_string(lo) + " to " + std::to_string(hi); }

// Four numbers joined by commas (no blanks).
bool Numbers(const char *psz, int n, int *pa)
{
    // Reads exactly n numbers: "127,0,86400,1" gives 127, 0, 86400 and 1. On false, pa may already
    // hold the numbers before the fault, so a caller may use it only after true.
    const char *p = psz;
    for (int i = 0; i < n; i++) {
        if (i > 0 && *p++ != ',')
            return false;
        const char *q = p;
        if (*q == '-')
            q++;
        if (*q < '0' || *q > '9')
            return false;
        long v = 0;
        while (*q >= '0' && *q <= '9') {
            v = v * 10 + (*q - '0');
            if (v > INT_MAX)
                return false;
            q++;
        }
        // p still stands at the first character of the number, so it tells the sign.
        pa[i] = (int)(*p == '-' ? -v : v);
        p = q;
    }
    // Anything left over, such as one number too many or a blank at the end, makes the whole text
    // invalid.
    return *p == 0;
}

} // namespace

// Takes digits with an optional minus and nothing else: "+5", " 5" and "5 " fail, while "007" is
// read as 7. *pn is written on success alone.
int CfgIntText(const char *psz, int *pn)
{
    if (!psz || !*psz)
        return 0;
    const char *p = psz;
    if (*p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return 0;
    long long v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + (*p - '0');
        // One above INT_MAX is let through until the sign is applied, because -2147483648 needs
        // it; without the minus the range test below refuses it. Stopping this early also keeps v
        // from overflowing, however many digits follow.
        if (v > (long long)INT_MAX + 1)
            return 0;
    }
    if (psz[0] == '-')
        v = -v;
    if (v < INT_MIN || v > INT_MAX)
        return 0;
    if (pn)
        *pn = (int)v;
    return 1;
}

int CfgNetHostOk(const char *pszAddr, std::string *pWhy)
{
    unsigned int u = 0;
    if (!pszAddr || !*pszAddr)
        return No(pWhy, "empty: an address is four numbers 0 to 255 joined by dots, as 192.168.1.20");
    if (!Ipv4(pszAddr, &u))
        return No(pWhy, "not an IPv4 address: four numbers 0 to 255 joined by dots, as 192.168.1.20");
    const unsigned int uFirst = u >> 24;
    if (uFirst == 0)
        return No(pWhy, "an address 0.x.x.x names no host");
    if (uFirst == 127)
        return No(pWhy, "a loopback address (127.x.x.x) is not reachable from the network");
    if (uFirst >= 224 && uFirst <= 239)
        return No(pWhy, "a multicast address (224.x.x.x to 239.x.x.x) is no host's address");
    // Has to come before the test for 240 and above, which would catch this address with a less
    // exact reason.
    if (u == 0xFFFFFFFFu)
        return No(pWhy, "255.255.255.255 is the broadcast address, no host's address");
    if (uFirst >= 240)
        return No(pWhy, "a reserved address (240.x.x.x and above) is no host's address");
    return 1;
}

int CfgNetMaskOk(const char *pszMask, int *pnPrefix, std::string *pWhy)
{
    unsigned int u = 0;
    if (!pszMask || !*pszMask)
        return No(pWhy, "empty: a netmask is four numbers joined by dots, as 255.255.255.0");
    if (!Ipv4(pszMask, &u))
        return No(pWhy, "not a netmask: four numbers 0 to 255 joined by dots, as 255.255.255.0");
    int n = 0;
    while (n < 32 && (u & (0x80000000u >> n)))
        n++;
    if (u != MaskBits(n))
        return No(pWhy, "not a netmask: its one bits must all come first, as in 255.255.255.0 or 255.255.0.0");
    if (n == 0)
        return No(pWhy, "0.0.0.0 is no netmask of a subnet");
    // 30 bits still leave two host addresses, one for the device and one for the gateway.
    if (n > 30)
        return No(pWhy, "a netmask of more than 30 bits leaves no address for a gateway");
    if (pnPrefix)
        *pnPrefix = n;
    return 1;
}

std::string CfgNetSubnet(const char *pszIp, const char *pszMask)
{
    unsigned int uIp = 0;
    int nPrefix = 0;
    if (!Ipv4(pszIp, &uIp) || !CfgNetMaskOk(pszMask, &nPrefix, nullptr))
        return "";
    return Dotted(uIp & MaskBits(nPrefix)) + "/" + std::to_string(nPrefix);
}

// Address and mask are first judged alone, since the subnet tests need both to be sound. The first
// fault ends the check, so one field is reported at a time, and 0 means that none is at fault.
int CfgNetCheck(const char *pszIp, const char *pszMask, const char *pszGateway, std::string *pWhy)
{
    unsigned int uIp = 0, uGw = 0;
    int nPrefix = 0;
    if (!CfgNetHostOk(pszIp, pWhy))
        return CFG_NET_IP;
    if (!CfgNetMaskOk(pszMask, &nPrefix, pWhy))
        return CFG_NET_MASK;
    Ipv4(pszIp, &uIp);
    const unsigned int uHost = ~MaskBits(nPrefix);
    const std::string strNet = CfgNetSubnet(pszIp, pszMask);
    if ((uIp & uHost) == 0) {
        No(pWhy, "the subnet's own address (" + strNet + "): a device needs a host address of it");
        return CFG_NET_IP;
    }
    if ((uIp & uHost) == uHost) {
        No(pWhy, "the broadcast address of the subnet " + strNet + ": a device needs a host address of it");
        return CFG_NET_IP;
    }
    // A gateway may be left out; the tests from here on concern it alone.
    if (!pszGateway || !*pszGateway)
        return 0;
    if (!CfgNetHostOk(pszGateway, pWhy))
        return CFG_NET_GATEWAY;
    Ipv4(pszGateway, &uGw);
    if ((uGw & ~uHost) != (uIp & ~uHost)) {
        No(pWhy, "outside the device's subnet " + strNet + ": the gateway must be on it");
        return CFG_NET_GATEWAY;
    }
    if (uGw == uIp) {
        No(pWhy, "the device's own address cannot be its gateway");
        return CFG_NET_GATEWAY;
    }
    // The gateway shares the device's subnet by now, so the same host bits tell whether it is one
    // of the two reserved ends.
    if ((uGw & uHost) == 0 || (uGw & uHost) == uHost) {
        No(pWhy, "the subnet's own or broadcast address cannot be a gateway");
        return CFG_NET_GATEWAY;
    }
    return 0;
}

// An empty name is refused here, so a caller that allows no name has to test for that first, as
// CfgValueOk does.
int CfgHostNameOk(const char *psz, size_t nMax, std::string *pWhy)
{
    return psz ? NameOk(psz, nMax, "host name", pWhy) : No(pWhy, "missing");
}

int CfgScheduleOk(const char *psz, std::string *pWhy)
{
    int a[4];
    // "62,28800,64800,1" passes: Monday to Friday (2+4+8+16+32), from 8:00 to 18:00, switched on.
    if (!psz || !Numbers(psz, 4, a))
        return No(pWhy, "not a schedule: weekdays,start,end,on as four numbers, as 127,0,86400,1 (every day)");
    if (a[0] < 0 || a[0] > 127)
        return No(pWhy, "the weekdays are a mask 0 to 127 (1 Sunday, 2 Monday, ... 64 Saturday)");
    // 86400 is the end of the day. As a start it passes here but fails the next test, since no end
    // can be greater.
    if (a[1] < 0 || a[1] > 86400 || a[2] < 0 || a[2] > 86400)
        return No(pWhy, "start and end are seconds of the day, 0 to 86400");
    // Equal times are refused too. A span over midnight, such as 79200 to 21600, does not fit into
    // one schedule.
    if (a[1] >= a[2])
        return No(pWhy, "the start must come before the end");
    if (a[3] != 0 && a[3] != 1)
        return No(pWhy, "the last number is 1 (on) or 0 (off)");
    return 1;
}

int CfgAreaOk(const char *psz, int nPicWidth, int nPicHeight, std::string *pWhy)
{
    int a[4];
    if (!psz || !Numbers(psz, 4, a))
        return No(pWhy, "not an area: x,y,width,height as four numbers, as 0,0,176,144");
    if (a[0] < 0 || a[1] < 0)
        return No(pWhy, "x and y start at 0 (the picture's top left corner)");
    if (a[2] < 1 || a[3] < 1)
        return No(pWhy, "the width and height of an area are at least 1");
    // A picture size of 0 leaves the bounds out. The sums are made in long long because two large
    // int values would overflow. In a picture of 176x144 the area 100,0,100,144 would end at 200,
    // past 176, and is refused.
    if (nPicWidth > 0 && nPicHeight > 0 &&
        ((long long)a[0] + a[2] > nPicWidth || (long long)a[1] + a[3] > nPicHeight))
        return No(pWhy, "reaches past the picture of " + std::to_string(nPicWidth) + "x" + std::to_string(nPicHeight));
    return 1;
}

// Gives 1 for a section or key without a rule, so 1 does not say that the key exists.
int CfgValueOk(const char *pszSection, const char *pszKey, const char *pszValue, std::string *pWhy)
{
    if (!pszSection || !pszKey || !pszValue)
        return No(pWhy, "missing");
    // Runs before the schema is asked, so it holds for keys without a rule too. A line feed in a
    // value would end its line in the file and make the rest a line of its own. Bytes 0x80 to 0xfe
    // pass, so names may hold other than ASCII letters.
    for (const unsigned char *p = (const unsigned char *)pszValue; *p; p++)
        if (*p < 0x20 || *p == 0x7f || *p == 0xff)
            return No(pWhy, "holds a control character (" + CharName(*p) + ")");
    const CfgSecDef *pSec = CfgSchemaFindSection(pszSection, nullptr);
    if (!pSec)
        return 1;
    // S is the section's name in the schema, not the one given, so that numbered sections can be
    // compared by their form.
    const char *S = pSec->pszName, *K = pszKey, *v = pszValue;
    int nIndex = -1;
    auto Numbered = [K, &nIndex](const char *pszForm) { return CfgSchemaMatch(pszForm, K, 0, 99, &nIndex) != 0; };
    if (Is(S, CFG_SEC_NETWORK)) {
        // Where "!*v ||" stands, an empty value passes before a check that would refuse it.
        // CFG_KEY_IPADDR, CFG_KEY_NETMASK and CFG_KEY_MACADDR go without it, so they cannot be
        // emptied.
        if (Is(K, CFG_KEY_HOSTNAME))
            return !*v || CfgHostNameOk(v, 63, pWhy);
        if (Is(K, CFG_KEY_DOMAINNAME))
            return !*v || NameOk(v, 63, "domain name", pWhy);
        if (Is(K, CFG_KEY_IPADDR))
            return CfgNetHostOk(v, pWhy);
        if (Is(K, CFG_KEY_NETMASK))
            return CfgNetMaskOk(v, nullptr, pWhy);
        if (Is(K, CFG_KEY_GATEWAY) || Is(K, CFG_KEY_DNSSERVER) || Is(K, CFG_KEY_DNSSERVER2))
            return !*v || CfgNetHostOk(v, pWhy);
        if (Is(K, CFG_KEY_MACADDR))
            return MacOk(v, pWhy);
        if (Is(K, CFG_KEY_AUTOFETCHIP))
            return IntIn(v, 0, 1, "1 (by DHCP) or 0 (fixed)", pWhy);
    } else if (Is(S, CFG_SEC_MAIN)) {
        if (Is(K, CFG_KEY_NTPSERVERADDR) || Is(K, CFG_KEY_NTPSERVERADDR2))
            return ServerOk(v, pWhy);
        if (Is(K, CFG_KEY_HTTPPORT))
            return IntIn(v, 1, 65535, "a port is 1 to 65535", pWhy);
        // The same key has another range in CFG_SEC_SEND2FTP, where ports up to 65535 are taken.
        if (Is(K, CFG_KEY_FTPPORT))
            return IntIn(v, 1, 9999, "the FTP port has at most four digits (1 to 9999)", pWhy);
        // 1439 minutes are one less than a full day.
        if (Is(K, CFG_KEY_TIMEZONE))
            return IntIn(v, -1439, 1439, "minutes east of UTC, " + Range(-1439, 1439), pWhy);
    } else if (Is(S, CFG_SEC_PPPOE)) {
        if (Is(K, CFG_KEY_PPPUSER) || Is(K, CFG_KEY_PPPPWD)) {
            const char *p = strpbrk(v, " \"'\\");
            if (p)
                return No(pWhy, CharName((unsigned char)*p) + " is not allowed (no blanks, quotes or backslashes)");
        }
        // An empty number passes, since both lengths are then 0.
        if (Is(K, CFG_KEY_PPPNUM) && strspn(v, "0123456789*#+,") != strlen(v))
            return No(pWhy, "not a dial number: digits and * # + , only");
        if (Is(K, CFG_KEY_PPPAPN) && strchr(v, ' '))
            return No(pWhy, "a blank is not allowed in an access point name");
    } else if (Is(S, CFG_SEC_USERS)) {
        if (Is(K, CFG_KEY_NUMUSERS))
            return IntIn(v, 0, CFG_MAX_USERS, Range(0, CFG_MAX_USERS) + " accounts", pWhy);
        if (Is(K, CFG_KEY_SUPERUSER))
            return SuperUserOk(v, pWhy);
        // Every login refuses an empty password: it would lock the super
        // account out until a factory reset.
        if (Is(K, CFG_KEY_SUPERPWD) && !*v)
            return No(pWhy, "empty: the super user needs a password");
    } else if (Is(S, CFG_SEC_SEND2FTP)) {
        if (Is(K, CFG_KEY_FTPPORT))
            return IntIn(v, 1, 65535, "a port is 1 to 65535", pWhy);
        if (Is(K, CFG_KEY_FTPSERVER))
            return ServerOk(v, pWhy);
    } else if (Is(S, CFG_SEC_SMTP)) {
        if (Is(K, CFG_KEY_SMTPSERVER))
            return !*v || ServerPortOk(v, pWhy);
        if (Is(K, CFG_KEY_SENDER))
            return !*v || MailOk(v, pWhy);
        if (Is(K, CFG_KEY_RECEIVER))
            return !*v || MailListOk(v, pWhy);
    } else if (Is(S, CFG_SEC_TUNLO)) {
        if (Is(K, CFG_KEY_TUNLOSERVERPORT))
            return IntIn(v, 1, 65535, "a port is 1 to 65535", pWhy);
    } else if (Is(S, CFG_SEC_PROG_CHN_FMT)) {
        if (Is(K, CFG_KEY_NICKNAME) || Is(K, CFG_KEY_GROUPNAME))
            return DisplayTextOk(v, true, pWhy);
        if (Numbered(CFG_KEY_RECSCHEDULE_FMT))
            return !*v || CfgScheduleOk(v, pWhy);
        // One value does not tell the picture size, so the zeros leave open whether the area fits
        // the picture.
        if (Numbered(CFG_KEY_MDAREA_FMT))
            return CfgAreaOk(v, 0, 0, pWhy);
        if (Numbered(CFG_KEY_OSDITEM_FMT)) {
            OSD_ITEM_S it;
            // Each fault that OsdParseItem tells apart gets its own reason; results without a case
            // share the last one.
            switch (OsdParseItem(v, &it)) {
            case OSD_ITEM_OK: return 1;
            case OSD_ITEM_TYPE: return No(pWhy, "the item type is 0 (time), 1 (text) or 2 (picture)");
            case OSD_ITEM_POS: return No(pWhy, "the position is 0 to 5");
            case OSD_ITEM_NOCONTENT: return No(pWhy, "a text or picture item needs its content after the fifth ','");
            default: return No(pWhy, "not an item: type,show,position,alpha,font[,content]");
            }
        }
    } else if (Is(S, CFG_SEC_VE_CFG_FMT)) {
        if (Is(K, CFG_KEY_NAME))
            return DisplayTextOk(v, false, pWhy);
        // Upper and lower case are the same here. An empty value matches no codec and is refused.
        if (Is(K, CFG_KEY_VIDEOENCFORMAT) && strcasecmp(v, "H264") != 0 && strcasecmp(v, "JPEG") != 0 &&
            strcasecmp(v, "MJPEG") != 0)
            return No(pWhy, "not a codec of the device: H264, JPEG or MJPEG");
    } else if (Is(S, CFG_SEC_AE_CFG_FMT)) {
        if (Is(K, CFG_KEY_NAME))
            return DisplayTextOk(v, false, pWhy);
        if (Is(K, CFG_KEY_AUDIOENCFORMAT) && strcasecmp(v, "AMR") != 0 && strcasecmp(v, "G711") != 0)
            return No(pWhy, "not a sound codec of the device: AMR or G711");
    } else if (Is(S, CFG_SEC_VI_CHN_CFG_FMT) || Is(S, CFG_SEC_AI_CHN_CFG_FMT)) {
        if (Is(K, CFG_KEY_NAME))
            return DisplayTextOk(v, false, pWhy);
    }
    // Reached by keys without a rule, and by those whose tests return only on a fault, such as
    // CFG_KEY_PPPUSER.
    return 1;
}

// Goes through the text once, line by line, and fills both outputs, either of which may be NULL.
// *pClean starts empty, while *pRefused is added to and keeps what it held.
void CfgScanChanges(const std::string &strRaw, std::string *pClean, std::vector<CfgChangeLine> *pRefused)
{
    // Section and key together make the entry: the same key in two sections is no repeat, but a
    // section opened a second time still knows its earlier keys.
    std::set<std::pair<std::string, std::string>> seen;
    std::string strSec;
    // False before the first header and below a malformed one. Keys there are not reported unless
    // pszBadHeader is set, but their lines still go into *pClean.
    bool bInSection = false;
    const char *pszBadHeader = nullptr;
    size_t p = 0;
    if (pClean)
        pClean->clear();
    while (p < strRaw.size()) {
        const size_t nStart = p;
        const size_t nLf = strRaw.find('\n', p);
        const size_t nEnd = nLf == std::string::npos ? strRaw.size() : nLf;
        p = nLf == std::string::npos ? strRaw.size() : nLf + 1;
        std::string l = strRaw.substr(nStart, nEnd - nStart);
        // The value of a CR LF line ends before its CR.
        if (nLf != std::string::npos && !l.empty() && l.back() == '\r')
            l.pop_back();
        const bool bNul = l.find('\0') != std::string::npos;
        const bool bBad = bNul || l.find('\xff') != std::string::npos;
        const bool bKey = !l.empty() && l[0] != '[' && l[0] != ';' && l.find('=') != std::string::npos;
        if (!l.empty() && l[0] == '[') {
            const size_t b = l.find(']');
            // Blanks and tabs may follow the ']', other text may not: "[S] x" opens no section.
            const bool bHeader =
                !bBad && b != std::string::npos && l.find_first_not_of(" \t", b + 1) == std::string::npos;
            strSec = bHeader ? l.substr(1, b - 1) : "";
            bInSection = bHeader;
            pszBadHeader = nullptr;
            // The name is cut at the first ']', NUL or 0xff, so "[Ab", a NUL and "c]" give "Ab".
            // The set of characters is built with its length, because a plain C string would end
            // at the NUL.
            if (bBad) {
                // Name the section as far as it can be read.
                strSec = l.substr(1, std::min(l.find_first_of(std::string("]\0\xff", 3), 1), l.size()) - 1);
                pszBadHeader = bNul ? "its section header holds a NUL byte, so the section is not read"
                                    : "its section header holds byte 0xff, so the section is not read";
            }
        }
        // Keys below a bad header are refused for the header's fault until the next line that
        // starts with '['.
        if (bKey && pszBadHeader) {
            std::string strKey = l.substr(0, l.find('='));
            strKey = strKey.substr(0, strKey.find_first_of(std::string("\0\xff", 2)));
            if (pRefused)
                pRefused->push_back({strSec, strKey, pszBadHeader});
        } else if (bKey && bInSection) {
            std::string strKey = l.substr(0, l.find('='));
            strKey = strKey.substr(0, strKey.find('\0'));
            // A key refused for its bytes is not entered in seen, so a good line for the same key
            // further down still counts as the first.
            if (bBad) {
                if (pRefused)
                    pRefused->push_back({strSec, strKey,
                                         bNul ? "holds a NUL byte (the text would end there)"
                                              : "holds byte 0xff (the text would end there)"});
            } else if (!seen.insert({strSec, strKey}).second) {
                // The repeated line is reported but stays in *pClean; it is not turned into a
                // comment.
                if (pRefused)
                    pRefused->push_back({strSec, strKey, "given twice in the file: the first value counts"});
            }
        }
        // A replaced line keeps its line feed, so *pClean has as many lines as the raw text. Other
        // lines are copied unchanged, with their CR.
        if (!pClean)
            continue;
        // A bad line becomes a comment; a bad header still ends the section
        // before it, so that its keys join no other section.
        if (bBad)
            *pClean += std::string(!l.empty() && l[0] == '[' ? "[" : ";") + (nLf != std::string::npos ? "\n" : "");
        else
            pClean->append(strRaw, nStart, p - nStart);
    }
}
