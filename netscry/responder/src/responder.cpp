// Search responder (see responder.h).
#include "responder.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devpath.h"
#include "inifile.h"
#include "netshim.h"
#include "process.h"

namespace {

// Product type names by VI_CHN_CFG0 SensorType.
const char *const s_apszProductTypes[] = {"CCD-5150", "CMOS-QOND", "CMOS-9D131", "CCD-2815"};

std::string Read(const Responder *pR, const char *pszSection, const char *pszKey, const char *pszDefault)
{
    char sz[256];
    read_profile_string(pszSection, pszKey, sz, sizeof(sz), pszDefault, pR->strCfg.c_str());
    return sz;
}

void Put(char *pszField, size_t nSize, const std::string &s) { snprintf(pszField, nSize, "%s", s.c_str()); }

bool SameMac(const char *a, const std::string &b)
{
    if (strlen(a) != b.size())
        return false;
    for (size_t i = 0; i < b.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// A host name: letters, digits, "-" and ".", not starting with "-".
bool HostNameOk(const char *p)
{
    if (!*p || *p == '-' || strlen(p) > 63)
        return false;
    for (; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '-' && *p != '.')
            return false;
    return true;
}

} // namespace

int ResponderListensOn(const Responder *pR, const ResponderIf &itf)
{
    std::string strListen = Read(pR, "SERVER", "ListenIp", "0.0.0.0");
    return strListen.empty() || strListen == "0.0.0.0" || strListen == itf.strIp;
}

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
    pRec->nAudioInVol = (uint8_t)(nVol < 0 ? 0 : nVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : nVol);
    int nType = read_profile_int("VI_CHN_CFG0", "SensorType", 0, pR->strCfg.c_str());
    if (nType >= 0 && nType < 4)
        Put(pRec->szVideoDecoder, sizeof(pRec->szVideoDecoder), s_apszProductTypes[nType]);
    std::string strVender = Read(pR, "MAIN", "Vender", "");
    Put(pRec->szVender, sizeof(pRec->szVender), strVender.empty() ? Read(pR, "MAIN", "Vendor", "") : strVender);
    return SearchIsMac(pRec->szMac, ':') && NetIsIPv4(pRec->szIp);
}

int ResponderIsTarget(const Responder *pR, const ResponderIf &itf, const SearchRecord &req)
{
    return SameMac(req.szTargetMac, Read(pR, "NETWORK", "MacAddr", "")) && itf.strIp == req.szIp;
}

int ResponderNeedsReboot(int nCommand)
{
    return nCommand == SEARCH_CMD_SET_CAMERA || nCommand == SEARCH_CMD_SET_MAC || nCommand == SEARCH_CMD_SET_IP;
}

int ResponderChanges(const SearchRecord &req, std::string *pstrText, std::string *pstrWhy)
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
        snprintf(sz, sizeof(sz), "[NETWORK]\nAutoFetchIp=0\nIpAddr=%s\nNetmask=%s\nGateway=%s\n", req.szNewIp,
                 req.szNewNetMask, req.szNewGateWay);
        break;
    case SEARCH_CMD_SET_CAMERA:
        if (!HostNameOk(req.szName)) {
            *pstrWhy = "the name is no host name";
            return 0;
        }
        snprintf(sz, sizeof(sz),
                 "[NETWORK]\nHostName=%s\nMacAddr=%s\nAutoFetchIp=%u\nIpAddr=%s\nNetmask=%s\nGateway=%s\n"
                 "[SERVER]\nListenPort=%s\n[MAIN]\nHttpPort=%s\n",
                 req.szName, req.szMac, req.uAutoFetchIp ? 1u : 0u, req.szNewIp, req.szNewNetMask, req.szNewGateWay,
                 req.szDataPort, req.szHttpPort);
        break;
    default:
        pstrText->clear();
        return 1;
    }
    // The record was checked field by field; no value holds a line end.
    *pstrText = sz;
    return 1;
}

int ResponderWriteChanges(const std::string &strText, std::string *pstrPath)
{
    struct stat st;
    const char *pszDir = DevStat("/mnt/ramdisk0", &st) == 0 && S_ISDIR(st.st_mode) ? "/mnt/ramdisk0" : "/tmp";
    for (int nTry = 0; nTry < 8; nTry++) {
        char szPath[96];
        snprintf(szPath, sizeof(szPath), "%s/tmp%u-%d.cfg", pszDir, getTickCount(), rand());
        int fd = DevOpen(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        bool bOk = write(fd, strText.data(), strText.size()) == (ssize_t)strText.size();
        bOk = close(fd) == 0 && bOk;
        if (!bOk) {
            DevUnlink(szPath);
            return 0;
        }
        *pstrPath = szPath;
        return 1;
    }
    return 0;
}
