// Search responder (see responder.h).
#include "responder.h"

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

// Values pass through sz, so one longer than 255 characters cannot come back whole. Nothing is
// kept in the Responder; each call looks the key up again.
std::string Read(const Responder *pR, const char *pszSection, const char *pszKey, const char *pszDefault)
{
    char sz[256];
    read_profile_string(pszSection, pszKey, sz, sizeof(sz), pszDefault, pR->strCfg.c_str());
    return sz;
}

// Cuts s to nSize - 1 characters and terminates the field. The "%s" matters: a percent sign in a
// configured value is copied, not read as a format.
void Put(char *pszField, size_t nSize, const std::string &s) { snprintf(pszField, nSize, "%s", s.c_str()); }

bool SameMac(const char *a, const std::string &b)
{
    // Equal lengths are settled first, so the loop can index a by the size of b. Letter case is
    // ignored, separators are not: "0a:1B" matches "0A:1b" but not "0A-1B".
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
    char sz[SR_UPDATESTATUS + 1] = "";
    int fd = DevOpen(SEARCHD_UPDATE_STATUS_FILE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    // One byte of sz stays free for the terminator. If read fails, n is -1, the loop below does
    // not run and the status is empty.
    ssize_t n = read(fd, sz, sizeof(sz) - 1);
    close(fd);
    std::string s;
    for (ssize_t i = 0; i < n && sz[i] != '\n'; i++)
        if (sz[i] >= 0x20 && sz[i] < 0x7F)
            s += sz[i];
    return s;
}

} // namespace

void ResponderLoadState(Responder *pR)
{
    const char *pszState = pR->strState.c_str();
    // Anything but 2 becomes 1, so the rest of the code sees just these two values.
    pR->nSoftwareType = read_profile_int("SEARCHD", "SoftwareType", 1, pszState) == 2 ? 2 : 1;
    int nAllow = read_profile_int("SEARCHD", "AllowSettings", 1, pszState);
    pR->bAllowSettings = nAllow != 0;
    int nWindow = read_profile_int("SEARCHD", "SettingsWindow", SEARCHD_SETTINGS_WINDOW_S, pszState);
    // A negative window falls back to the default, but 0 is kept and means that the window is
    // closed from the start.
    pR->nWindowS = nWindow < 0 ? SEARCHD_SETTINGS_WINDOW_S : nWindow;
}

int ResponderWindowOpen(const Responder *pR, uint32_t uNowMs)
{
    // The unsigned difference stays right when the tick counter wraps: a start at 4294967000 and a
    // now of 704 give 1000 ms. Widening to 64 bits comes after the subtraction, or the wrap would
    // be lost.
    int64_t nRunMs = pR->nStartedS * 1000 + (int64_t)(uint32_t)(uNowMs - pR->uStartMs);
    // With nStartedS 30 and nWindowS 600, the window closes 570 s after uStartMs. The 64-bit
    // product keeps large windows from overflowing an int.
    return nRunMs < (int64_t)pR->nWindowS * 1000;
}

// The first check that fails gives the reason, so their order decides what is reported. *pstrWhy
// is left alone when the result is 1. The MAC is not looked at here; that is the part of
// ResponderNamesUs.
int ResponderSettingsAllowed(const Responder *pR, const ResponderIf &itf, const SearchRecord &req, uint32_t uNowMs,
                             std::string *pstrWhy)
{
    char sz[160];
    if (req.nCommand == SEARCH_CMD_SET_CAMERA) {
        *pstrWhy = "command 2 is not taken";
        return 0;
    }
    // The addresses are compared as text, so the request must spell the IP just as strIp does.
    if (itf.strIp != req.szIp) {
        snprintf(sz, sizeof(sz), "it names IP %s, but this device is %s on %s", req.szIp, itf.strIp.c_str(),
                 itf.strName.c_str());
        *pstrWhy = sz;
        return 0;
    }
    if (!pR->bAllowSettings) {
        *pstrWhy = "settings records are off (SEARCHD AllowSettings=0)";
        return 0;
    }
    if (!ResponderWindowOpen(pR, uNowMs)) {
        snprintf(sz, sizeof(sz), "outside the settings window (the first %d s after the device starts)", pR->nWindowS);
        *pstrWhy = sz;
        return 0;
    }
    return 1;
}

int ResponderListensOn(const Responder *pR, const ResponderIf &itf)
{
    std::string strListen = Read(pR, "SERVER", "ListenIp", "0.0.0.0");
    return strListen.empty() || strListen == "0.0.0.0" || strListen == itf.strIp;
}

// Address and mask come from the interface the request arrived on, the other settings from strCfg.
// The result depends on the MAC and IP alone: a record with no gateway, ports or version still
// returns 1.
int ResponderAnswer(const Responder *pR, const ResponderIf &itf, int nCommand, int nStatus, SearchRecord *pRec)
{
    SearchRecordInit(pRec, nCommand);
    pRec->nStatus = nStatus;
    Put(pRec->szVersion, sizeof(pRec->szVersion), Read(pR, "MAIN", "Version", ""));
    Put(pRec->szName, sizeof(pRec->szName), Read(pR, "NETWORK", "HostName", ""));
    Put(pRec->szInterface, sizeof(pRec->szInterface), itf.strName);
    Put(pRec->szMac, sizeof(pRec->szMac), Read(pR, "NETWORK", "MacAddr", ""));
    pRec->uAutoFetchIp = read_profile_int("NETWORK", "AutoFetchIp", 0, pR->strCfg.c_str()) ? 1 : 0;
    Put(pRec->szIp, sizeof(pRec->szIp), itf.strIp);
    Put(pRec->szNetMask, sizeof(pRec->szNetMask), itf.strMask);
    // A gateway or port that does not parse is not copied, and its field stays as SearchRecordInit
    // left it.
    std::string strGw = Read(pR, "NETWORK", "Gateway", "");
    if (NetIsIPv4(strGw.c_str()))
        Put(pRec->szGateWay, sizeof(pRec->szGateWay), strGw);
    std::string strPort = Read(pR, "SERVER", "ListenPort", "554");
    if (SearchIsPort(strPort.c_str()))
        Put(pRec->szDataPort, sizeof(pRec->szDataPort), strPort);
    std::string strHttp = Read(pR, "MAIN", "HttpPort", "80");
    if (SearchIsPort(strHttp.c_str()))
        Put(pRec->szHttpPort, sizeof(pRec->szHttpPort), strHttp);
    pRec->nSoftwareType = (uint8_t)(pR->nSoftwareType == 2 ? 2 : 1);
    pRec->nInsideVersion = 4;
    pRec->nAudioInType = read_profile_int("MAIN", "AudioInType", 0, pR->strCfg.c_str()) ? 1 : 0;
    int nVol = read_profile_int("MAIN", "AudioInVol", 0, pR->strCfg.c_str());
    // The clamp must come before the cast: 300 cast directly to uint8_t would turn into 44.
    pRec->nAudioInVol = (uint8_t)(nVol < 0 ? 0 : nVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : nVol);
    int nType = read_profile_int("VI_CHN_CFG0", "SensorType", 0, pR->strCfg.c_str());
    // Keeps the index inside s_apszProductTypes; the 4 must follow the table when a name is added.
    if (nType >= 0 && nType < 4)
        Put(pRec->szVideoDecoder, sizeof(pRec->szVideoDecoder), s_apszProductTypes[nType]);
    std::string strVender = Read(pR, "MAIN", "Vender", "");
    // Both spellings of the key are accepted; Vender wins when it is not empty.
    Put(pRec->szVender, sizeof(pRec->szVender), strVender.empty() ? Read(pR, "MAIN", "Vendor", "") : strVender);
    Put(pRec->szUpdateStatus, sizeof(pRec->szUpdateStatus), UpdateStatus());
    return SearchIsMac(pRec->szMac, ':') && NetIsIPv4(pRec->szIp);
}

int ResponderNamesUs(const Responder *pR, const SearchRecord &req)
{
    return SameMac(req.szTargetMac, Read(pR, "NETWORK", "MacAddr", ""));
}

// These are the two commands for which ResponderChanges writes [NETWORK] keys.
int ResponderNeedsReboot(int nCommand)
{
    return nCommand == SEARCH_CMD_SET_MAC || nCommand == SEARCH_CMD_SET_IP;
}

std::string ResponderChanges(const SearchRecord &req)
{
    char sz[512];
    switch (req.nCommand) {
    case SEARCH_CMD_SET_AUDIO:
        // Same limits as in ResponderAnswer: a nonzero type counts as 1 and the volume stops at
        // SEARCH_VOLUME_MAX.
        snprintf(sz, sizeof(sz), "[MAIN]\nAudioInType=%d\nAudioInVol=%d\n", req.nAudioInType ? 1 : 0,
                 req.nAudioInVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : req.nAudioInVol);
        break;
    case SEARCH_CMD_SET_MAC:
        snprintf(sz, sizeof(sz), "[NETWORK]\nMacAddr=%s\n", req.szMac);
        break;
    case SEARCH_CMD_SET_IP:
        snprintf(sz, sizeof(sz), "[NETWORK]\nAutoFetchIp=0\nIpAddr=%s\nNetmask=%s\nGateway=%s\n", req.szNewIp,
                 req.szNewNetMask, req.szNewGateWay);
        break;
    default:
        return "";
    }
    // The record was checked field by field; no value holds a line end.
    return sz;
}

int ResponderWriteChanges(const std::string &strText, std::string *pstrPath)
{
    struct stat st;
    // st is read only after DevStat succeeded, since it is not filled otherwise.
    const char *pszDir = DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
    for (int nTry = 0; nTry < 8; nTry++) {
        char szPath[96];
        snprintf(szPath, sizeof(szPath), "%s/tmp%u-%d.cfg", pszDir, getTickCount(), rand());
        // O_EXCL makes the open fail if the name is taken, so an existing file is never
        // overwritten; the next try draws a new rand(). Other open errors also use up tries, and
        // after eight the result is 0.
        int fd = DevOpen(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        bool bOk = write(fd, strText.data(), strText.size()) == (ssize_t)strText.size();
        // close stands left of && so that it runs even after a failed write, and its own error
        // counts as a failure too.
        bOk = close(fd) == 0 && bOk;
        if (!bOk) {
            // A partly written changes file must not stay behind; *pstrPath is set only for a
            // complete one.
            DevUnlink(szPath);
            return 0;
        }
        *pstrPath = szPath;
        return 1;
    }
    return 0;
}
