// Search responder (see searchresponder.h).
#include "searchresponder.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ini/inifile.h"
#include "netshim.h"
#include "sys/devpath.h"
#include "sys/process.h"

namespace {

// Product type names by VI_CHN_CFG0 SensorType.
const char *const s_apszProductTypes[] = {"CCD-5150", "CMOS-QOND", "CMOS-9D131", "CCD-2815"};

// The software this device runs: the tool's "Client" type.
const int DEVICE_SOFTWARE_TYPE = 1;

// The value passes through a 256-byte stack buffer and is returned as a std::string copy, so
// ResponderLoadCfg can keep it after the buffer is gone.
std::string Read(const Responder *pR, const char *pszSection, const char *pszKey, const char *pszDefault)
{
    char sz[256];
    read_profile_string(pszSection, pszKey, sz, sizeof(sz), pszDefault, pR->strCfg.c_str());
    return sz;
}

// Cuts s to nSize - 1 characters and always ends the field with a NUL. The text goes through "%s",
// so a percent sign in a setting is not taken as a format.
void Put(char *pszField, size_t nSize, const std::string &s) { snprintf(pszField, nSize, "%s", s.c_str()); }

// Compares without regard to letter case, because a MAC may be written 5E or 5e. The lengths are
// compared first, so the loop never reads past the end of a; the casts keep negative char values
// out of tolower(), where they are undefined.
bool SameText(const char *a, const std::string &b)
{
    if (strlen(a) != b.size())
        return false;
    for (size_t i = 0; i < b.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// The first line of the status start.sh left (printable ASCII only).
std::string UpdateStatus(void)
{
    // Room for SR_UPDATESTATUS characters; a longer first line is cut there. The file is read
    // again for each answer, and a missing file gives an empty status.
    char sz[SR_UPDATESTATUS + 1] = "";
    int fd = DevOpen(SEARCHD_UPDATE_STATUS_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t n = read(fd, sz, sizeof(sz) - 1);
    close(fd);
    std::string s;
    // A failed read leaves n at -1, so the loop does not run and the status is empty.
    for (ssize_t i = 0; i < n && sz[i] != '\n'; i++)
        if (sz[i] >= 0x20 && sz[i] < 0x7F)
            s += sz[i];
    return s;
}

bool InSubnet(const std::string &strIp, const std::string &strNet, const std::string &strMask)
{
    struct in_addr a, n, m;
    if (inet_pton(AF_INET, strIp.c_str(), &a) != 1 || inet_pton(AF_INET, strNet.c_str(), &n) != 1 ||
        inet_pton(AF_INET, strMask.c_str(), &m) != 1)
        return false;
    return (a.s_addr & m.s_addr) == (n.s_addr & m.s_addr);
}

} // namespace

// Has a side effect on the state file: it removes RecordBoot once read, so a second call in the
// same boot would clear bRecordBoot and could open the window. Call it once per start.
void ResponderLoadState(Responder *pR)
{
    const char *pszState = pR->strState.c_str();
    int nAllow = read_profile_int("SEARCHD", "AllowSettings", 1, pszState);
    pR->bAllowSettings = nAllow != 0;
    int nWindow = read_profile_int("SEARCHD", "SettingsWindow", SEARCHD_SETTINGS_WINDOW_S, pszState);
    // Only a negative value falls back to the default. 0 is kept and means that the window never
    // opens.
    pR->nWindowS = nWindow < 0 ? SEARCHD_SETTINGS_WINDOW_S : nWindow;
    char sz[160] = "";
    read_profile_string("SEARCHD", "RecordBoot", sz, sizeof(sz), "", pszState);
    pR->bRecordBoot = sz[0] != 0;
    pR->strRecordBoot = sz;
    // Taken: the boot after this one opens a window again.
    if (pR->bRecordBoot)
        remove_profile_key("SEARCHD", "RecordBoot", pszState);
}

// strWhat must not be empty: ResponderLoadState recognises the mark by its text, so an empty value
// would not close the next window.
int ResponderMarkRecordBoot(Responder *pR, const std::string &strWhat)
{
    std::string s;
    // Without this, a CR or LF in the text could start a key or section of its own in the state
    // file.
    for (char c : strWhat)
        s += (c >= 0x20 && c < 0x7F) ? c : ' '; // one INI line
    return write_profile_string("SEARCHD", "RecordBoot", s.c_str(), pR->strState.c_str());
}

void ResponderLoadCfg(Responder *pR)
{
    ResponderCfg &c = pR->cfg;
    const char *pszCfg = pR->strCfg.c_str();
    c.strVersion = Read(pR, "MAIN", "Version", "");
    c.strName = Read(pR, "NETWORK", "HostName", "");
    c.strMac = Read(pR, "NETWORK", "MacAddr", "");
    c.strGateway = Read(pR, "NETWORK", "Gateway", "");
    c.strIpAddr = Read(pR, "NETWORK", "IpAddr", "");
    c.strNetmask = Read(pR, "NETWORK", "Netmask", "");
    // Reduced to 0 or 1 because ResponderUnchanged compares these flags by value, and a stored 2
    // would otherwise differ from a requested 1.
    c.nAutoFetchIp = read_profile_int("NETWORK", "AutoFetchIp", 0, pszCfg) ? 1 : 0;
    c.strDataPort = Read(pR, "SERVER", "ListenPort", "554");
    c.strHttpPort = Read(pR, "MAIN", "HttpPort", "80");
    c.strListenIp = Read(pR, "SERVER", "ListenIp", "0.0.0.0");
    c.nAudioInType = read_profile_int("MAIN", "AudioInType", 0, pszCfg) ? 1 : 0;
    int nVol = read_profile_int("MAIN", "AudioInVol", 0, pszCfg);
    // Clamped to 0..SEARCH_VOLUME_MAX, the same upper limit that ResponderUnchanged and
    // ResponderChanges put on a requested volume, so equal settings compare equal.
    c.nAudioInVol = nVol < 0 ? 0 : nVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : nVol;
    int nType = read_profile_int("VI_CHN_CFG0", "SensorType", 0, pszCfg);
    // The range check guards the four-entry table; a type of -1 or 4 gives an empty name.
    c.strVideoDecoder = nType >= 0 && nType < 4 ? s_apszProductTypes[nType] : "";
    c.strVender = Read(pR, "MAIN", "Vender", "");
    if (c.strVender.empty())
        c.strVender = Read(pR, "MAIN", "Vendor", "");
}

int ResponderWindowOpen(const Responder *pR, uint32_t uNowMs)
{
    if (pR->bRecordBoot)
        return 0;
    // Milliseconds run before searchd started plus those since. If the device had run 600 s and
    // searchd 1 s more, 601000 is not below 600 * 1000 and the window is closed.
    int64_t nRunMs = pR->nStartedS * 1000 + (int64_t)(uint32_t)(uNowMs - pR->uStartMs);
    return nRunMs < (int64_t)pR->nWindowS * 1000;
}

// Tests what is wrong with the record first, then what the device's state forbids, and stops at
// the first reason. *pnRefusal is set ahead of each group of checks, so moving a check also
// changes the kind of refusal it reports. It does not look at the target MAC, which is
// ResponderNamesUs's part, and on success it leaves *pstrWhy as it was.
int ResponderSettingsAllowed(const Responder *pR, const ResponderIf &itf, const SearchRecord &req, uint32_t uNowMs,
                             std::string *pstrWhy, int *pnRefusal)
{
    char sz[SR_REASON + 1];
    *pnRefusal = SEARCH_REFUSED_VALUE;
    if (req.nCommand == SEARCH_CMD_SET_CAMERA) {
        *pstrWhy = "command 2 is not taken";
        return 0;
    }
    // Compared with the address of the interface the record came in on, not with IpAddr of the
    // configuration, which can differ under DHCP.
    if (itf.strIp != req.szIp) {
        snprintf(sz, sizeof(sz), "it names IP %s, but this device is %s on %s", req.szIp, itf.strIp.c_str(),
                 itf.strName.c_str());
        *pstrWhy = sz;
        return 0;
    }
    if (req.nCommand == SEARCH_CMD_SET_SOFTWARE_TYPE && req.nSoftwareType != DEVICE_SOFTWARE_TYPE) {
        *pstrWhy = "this device runs Client software (type 1) only";
        return 0;
    }
    *pnRefusal = SEARCH_REFUSED_WINDOW;
    if (!pR->bAllowSettings) {
        *pstrWhy = "settings records are off (SEARCHD AllowSettings=0)";
        return 0;
    }
    if (pR->bRecordBoot) {
        *pstrWhy = "no settings window: this boot was asked for by a settings record";
        return 0;
    }
    if (!ResponderWindowOpen(pR, uNowMs)) {
        snprintf(sz, sizeof(sz), "outside the settings window (the first %d s after the device starts)", pR->nWindowS);
        *pstrWhy = sz;
        return 0;
    }
    // Tested last, so "still starting" is said only of a record that would otherwise be taken.
    if (!pR->bReady) {
        *pnRefusal = SEARCH_REFUSED_STARTING;
        *pstrWhy = "the device is still starting";
        return 0;
    }
    *pnRefusal = SEARCH_REFUSED_NONE;
    return 1;
}

// Compares with pR->cfg, so ResponderLoadCfg must have run since the file last changed. Unknown
// commands count as a change.
int ResponderUnchanged(const Responder *pR, const SearchRecord &req)
{
    const ResponderCfg &c = pR->cfg;
    switch (req.nCommand) {
    case SEARCH_CMD_SET_SOFTWARE_TYPE:
        return req.nSoftwareType == DEVICE_SOFTWARE_TYPE;
    case SEARCH_CMD_SET_MAC:
        return SameText(req.szMac, c.strMac);
    case SEARCH_CMD_SET_IP:
        // The record always sets a fixed address, so a device with AutoFetchIp=1 is changed even
        // when all three addresses match.
        return c.nAutoFetchIp == 0 && c.strIpAddr == req.szNewIp && c.strNetmask == req.szNewNetMask &&
               c.strGateway == req.szNewGateWay;
    case SEARCH_CMD_SET_AUDIO:
        return (req.nAudioInType ? 1 : 0) == c.nAudioInType &&
               (req.nAudioInVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : req.nAudioInVol) == c.nAudioInVol;
    default:
        return 0;
    }
}

int ResponderListensOn(const Responder *pR, const ResponderIf &itf)
{
    const std::string &strListen = pR->cfg.strListenIp;
    return strListen.empty() || strListen == "0.0.0.0" || strListen == itf.strIp;
}

// The loopback interface is excluded. An address that does not parse counts as outside the subnet,
// so a broadcast request from it is answered by broadcast.
int ResponderAnswerByBroadcast(const ResponderIf &itf, const char *pszFrom, bool bBroadcast)
{
    return bBroadcast && !itf.bLoopback && !InSubnet(pszFrom, itf.strIp, itf.strMask);
}

// Address and mask come from the interface, as in use now, while the MAC, gateway and ports come
// from the configuration. The return value is judged at the end, so *pRec is written even when 0
// is returned.
int ResponderAnswer(const Responder *pR, const ResponderIf &itf, int nCommand, int nStatus, SearchRecord *pRec)
{
    const ResponderCfg &c = pR->cfg;
    SearchRecordInit(pRec, nCommand);
    pRec->nStatus = nStatus;
    Put(pRec->szVersion, sizeof(pRec->szVersion), c.strVersion);
    Put(pRec->szName, sizeof(pRec->szName), c.strName);
    Put(pRec->szInterface, sizeof(pRec->szInterface), itf.strName);
    Put(pRec->szMac, sizeof(pRec->szMac), c.strMac);
    pRec->uAutoFetchIp = (uint32_t)c.nAutoFetchIp;
    Put(pRec->szIp, sizeof(pRec->szIp), itf.strIp);
    Put(pRec->szNetMask, sizeof(pRec->szNetMask), itf.strMask);
    // A gateway or port that fails its check is not copied; the field stays as SearchRecordInit
    // left it.
    if (NetIsIPv4(c.strGateway.c_str()))
        Put(pRec->szGateWay, sizeof(pRec->szGateWay), c.strGateway);
    if (SearchIsPort(c.strDataPort.c_str()))
        Put(pRec->szDataPort, sizeof(pRec->szDataPort), c.strDataPort);
    if (SearchIsPort(c.strHttpPort.c_str()))
        Put(pRec->szHttpPort, sizeof(pRec->szHttpPort), c.strHttpPort);
    pRec->nSoftwareType = (uint8_t)DEVICE_SOFTWARE_TYPE;
    pRec->nInsideVersion = 4;
    pRec->nAudioInType = (uint8_t)c.nAudioInType;
    pRec->nAudioInVol = (uint8_t)c.nAudioInVol;
    Put(pRec->szVideoDecoder, sizeof(pRec->szVideoDecoder), c.strVideoDecoder);
    Put(pRec->szVender, sizeof(pRec->szVender), c.strVender);
    Put(pRec->szUpdateStatus, sizeof(pRec->szUpdateStatus), UpdateStatus());
    // An answer needs a colon-separated MAC and a valid IPv4 address, so a device with no MacAddr
    // configured gives 0 here.
    return SearchIsMac(pRec->szMac, ':') && NetIsIPv4(pRec->szIp);
}

// Any nonzero nRefusal selects the refused status. The request's command is echoed.
int ResponderResult(const Responder *pR, const ResponderIf &itf, const SearchRecord &req, int nRefusal,
                    const char *pszReason, SearchRecord *pRec)
{
    if (!ResponderAnswer(pR, itf, req.nCommand, nRefusal ? SEARCH_STATUS_REFUSED : SEARCH_STATUS_ANSWER, pRec))
        return 0;
    // The row the tool holds is the one the request named (a new MAC gets a new one).
    Put(pRec->szTargetMac, sizeof(pRec->szTargetMac), req.szTargetMac);
    pRec->nRefusal = (uint8_t)nRefusal;
    Put(pRec->szReason, sizeof(pRec->szReason), pszReason ? pszReason : "");
    return 1;
}

int ResponderNamesUs(const Responder *pR, const SearchRecord &req)
{
    return SameText(req.szTargetMac, pR->cfg.strMac);
}

int ResponderNeedsReboot(int nCommand)
{
    return nCommand == SEARCH_CMD_SET_MAC || nCommand == SEARCH_CMD_SET_IP;
}

// Writes the same normalised values that ResponderUnchanged compares: an audio type of 5 becomes
// 1, and a volume above the limit becomes the limit.
std::string ResponderChanges(const SearchRecord &req)
{
    char sz[512];
    switch (req.nCommand) {
    case SEARCH_CMD_SET_AUDIO:
        snprintf(sz, sizeof(sz), "[MAIN]\nAudioInType=%d\nAudioInVol=%d\n", req.nAudioInType ? 1 : 0,
                 req.nAudioInVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : req.nAudioInVol);
        break;
    case SEARCH_CMD_SET_MAC:
        snprintf(sz, sizeof(sz), "[NETWORK]\nMacAddr=%s\n", req.szMac);
        break;
    case SEARCH_CMD_SET_IP:
        // AutoFetchIp=0 goes with the addresses; if it stayed 1, ResponderUnchanged would see the
        // same record as a change every time.
        snprintf(sz, sizeof(sz), "[NETWORK]\nAutoFetchIp=0\nIpAddr=%s\nNetmask=%s\nGateway=%s\n", req.szNewIp,
                 req.szNewNetMask, req.szNewGateWay);
        break;
    default:
        return "";
    }
    // The record was checked field by field; no value holds a line end.
    return sz;
}

// On success the file stays and belongs to the caller; on failure *pstrPath is untouched.
int ResponderWriteChanges(const std::string &strText, std::string *pstrPath)
{
    struct stat st;
    const char *pszDir = DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
    for (int nTry = 0; nTry < 8; nTry++) {
        char szPath[96];
        snprintf(szPath, sizeof(szPath), "%s/tmp%u-%d.cfg", pszDir, getTickCount(), rand());
        // O_EXCL refuses a name that exists already, even a symbolic link, and the loop then tries
        // another, eight in all.
        int fd = DevOpen(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        bool bOk = write(fd, strText.data(), strText.size()) == (ssize_t)strText.size();
        // close() stands first in the expression so that the descriptor is closed even after a
        // failed write.
        bOk = close(fd) == 0 && bOk;
        if (!bOk) {
            // A partial file is removed, so no half-written changes are left to merge.
            DevUnlink(szPath);
            return 0;
        }
        *pstrPath = szPath;
        return 1;
    }
    return 0;
}
