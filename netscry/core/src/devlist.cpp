// Device list (see devlist.h).
#include "devlist.h"

#include <stdio.h>
#include <stdlib.h>

#include <ctype.h>

#include <algorithm>

#include "netshim.h"

namespace {

const int BOOT_REPEAT_SECONDS = 3;
const int RESULT_REPEAT_MS = 1000;
const size_t DEV_STATUS_KEPT = 1024;

std::string Cut(const char *psz, size_t nWidth)
{
    std::string s = psz ? psz : "";
    if (s.size() > nWidth)
        s.resize(nWidth);
    return s;
}

const char *ResultVerb(int nCommand)
{
    switch (nCommand) {
    case SEARCH_CMD_SET_CAMERA: return "update config";
    case SEARCH_CMD_SET_SOFTWARE_TYPE: return "change SOFTWARE";
    case SEARCH_CMD_SET_MAC: return "update MAC";
    case SEARCH_CMD_SET_IP: return "update IP";
    case SEARCH_CMD_SET_AUDIO: return "setting AUDIO";
    default: return "";
    }
}

void FillRow(DeviceRow *pRow, const SearchRecord &rec, const std::string &strKey)
{
    pRow->MAC = Cut(strKey.c_str(), IPT_MAC);
    pRow->IP = Cut(rec.szIp, IPT_IP);
    pRow->DataPort = Cut(rec.szDataPort, IPT_PORT);
    pRow->HttpPort = Cut(rec.szHttpPort, IPT_PORT);
    pRow->NetMask = Cut(rec.szNetMask, IPT_NETMASK);
    pRow->GateWay = Cut(rec.szGateWay, IPT_GATEWAY);
    pRow->Name = Cut(rec.szName, IPT_NAME);
    pRow->IPValue = DevIpValue(pRow->IP);
    pRow->Version = Cut(rec.szVersion, IPT_VERSION);
    pRow->WebVersion = Cut(rec.szWebVersion, IPT_WEBVERSION);
    pRow->Interface = Cut(rec.szInterface, IPT_INTERFACE);
    pRow->AutoFetchIp = (uint16_t)rec.uAutoFetchIp;
    pRow->InsideVersion = rec.nInsideVersion;
    pRow->SoftwareType = rec.nSoftwareType;
    pRow->VideoDecoder = Cut(rec.szVideoDecoder, IPT_VIDEODECODER);
    pRow->Vender = Cut(rec.szVender, IPT_VENDER);
    pRow->SoftwareName = rec.nSoftwareType == 2 ? "Platform" : "Client";
    if (rec.nInsideVersion > 2) {
        pRow->AudioInType = rec.nAudioInType;
        pRow->AudioInVol = rec.nAudioInVol;
    }
}

} // namespace

int64_t DevIpValue(const std::string &strIp)
{
    std::string s = strIp.substr(0, strIp.find(':'));
    int64_t nValue = 0;
    size_t nStart = 0;
    for (;;) {
        size_t nDot = s.find('.', nStart);
        std::string strPart = s.substr(nStart, nDot == std::string::npos ? std::string::npos : nDot - nStart);
        int64_t nPart = 0;
        bool bNumber = !strPart.empty() && strPart.size() <= 9;
        for (char c : strPart)
            bNumber = bNumber && c >= '0' && c <= '9';
        if (bNumber)
            nPart = atol(strPart.c_str());
        nValue = nValue * 256 + nPart;
        if (nDot == std::string::npos)
            break;
        nStart = nDot + 1;
    }
    return nValue;
}

std::string DevMacKey(const char *pszMac)
{
    std::string s = pszMac ? pszMac : "";
    std::replace(s.begin(), s.end(), ':', '-');
    return s;
}

std::string DevRecordMac(const std::string &strKey)
{
    std::string s = strKey;
    std::replace(s.begin(), s.end(), '-', ':');
    return s;
}

int DevListHandleDatagram(DeviceList *pList, const uint8_t *pData, size_t nLen, uint32_t uTick, int nSecondsToday,
                          std::vector<std::string> *pLogs, SearchRecord *pRecOut, const char **ppszWhy)
{
    SearchRecord rec;
    if (!SearchRecordDecodeAnswer(pData, nLen, &rec, ppszWhy)) {
        pList->uIgnored++;
        return DEV_IGNORED;
    }
    if (pRecOut)
        *pRecOut = rec;
    std::string strKey = DevMacKey(rec.szMac);
    char szText[160];
    int nKind = DEV_ANSWER;
    if (rec.nStatus == SEARCH_STATUS_BOOT) {
        nKind = DEV_BOOT;
        snprintf(szText, sizeof(szText), "IPCAM IP[%s], MAC[%s] BOOT SUCCESS", rec.szIp, strKey.c_str());
        std::string strIp = Cut(rec.szIp, IPT_IP);
        bool bFound = false;
        for (BootRow &b : pList->boots) {
            if (b.MAC == strKey && b.IP == strIp) {
                bFound = true;
                if (abs(nSecondsToday - b.BootTime) >= BOOT_REPEAT_SECONDS) {
                    b.BootTime = nSecondsToday;
                    pLogs->push_back(szText);
                }
                break;
            }
        }
        if (!bFound) {
            BootRow b;
            b.MAC = strKey;
            b.IP = strIp;
            b.BootTime = nSecondsToday;
            pList->boots.push_back(b);
            pLogs->push_back(szText);
        }
    }
    if (SearchIsSettingsCommand(rec.nCommand)) {
        snprintf(szText, sizeof(szText), "IPCAM IP[%s], MAC[%s] %s %s", rec.szIp, strKey.c_str(),
                 ResultVerb(rec.nCommand), "");
        bool bRepeat = pList->bHaveLastResult && pList->strLastResult == szText &&
                       NetTickDiff(uTick, pList->uLastResultTick) < RESULT_REPEAT_MS;
        if (!bRepeat) {
            pLogs->push_back(szText);
            pList->strLastResult = szText;
            pList->uLastResultTick = uTick;
            pList->bHaveLastResult = true;
        }
        return DEV_RESULT;
    }
    if (rec.szUpdateStatus[0]) {
        if (pList->updateStatus.size() >= DEV_STATUS_KEPT && !pList->updateStatus.count(strKey))
            pList->updateStatus.clear(); // a flood of MACs: at worst a status is logged again
        std::string &strSeen = pList->updateStatus[strKey];
        if (strSeen != rec.szUpdateStatus) {
            strSeen = rec.szUpdateStatus;
            pLogs->push_back(std::string("IPCAM IP[") + rec.szIp + "], MAC[" + strKey + "] " + rec.szUpdateStatus);
        }
    }
    for (DeviceRow &r : pList->rows) {
        if (r.MAC == strKey) {
            FillRow(&r, rec, strKey);
            return nKind;
        }
    }
    DeviceRow r;
    r.RecNo = pList->nNextRecNo++;
    FillRow(&r, rec, strKey);
    pList->rows.push_back(r);
    return nKind;
}

void DevListClear(DeviceList *pList)
{
    pList->rows.clear();
    for (int &m : pList->anMarkers)
        m = SORT_NONE;
}

void DevListClickTitle(DeviceList *pList, int nColumn)
{
    if (nColumn < 0 || nColumn >= SORT_COLS)
        return;
    int nNext = (pList->anMarkers[nColumn] + 1) % 3;
    for (int &m : pList->anMarkers)
        m = SORT_NONE;
    pList->anMarkers[nColumn] = nNext;
}

std::string DevListQueryText(const DeviceList *pList)
{
    static const char *const s_apszFields[SORT_COLS] = {"Name", "MAC", "IPValue"};
    std::string s = "select * from IPTable ";
    for (int i = 0; i < SORT_COLS; i++) {
        if (pList->anMarkers[i] == SORT_DOWN)
            s += std::string("order by ") + s_apszFields[i];
        else if (pList->anMarkers[i] == SORT_UP)
            s += std::string("order by ") + s_apszFields[i] + " desc";
    }
    return s;
}

std::vector<const DeviceRow *> DevListView(const DeviceList *pList)
{
    std::vector<const DeviceRow *> v;
    for (const DeviceRow &r : pList->rows)
        v.push_back(&r);
    for (int i = 0; i < SORT_COLS; i++) {
        int m = pList->anMarkers[i];
        if (m == SORT_NONE)
            continue;
        auto less = [i](const DeviceRow *a, const DeviceRow *b) {
            if (i == SORT_COL_NAME)
                return a->Name < b->Name;
            if (i == SORT_COL_MAC)
                return a->MAC < b->MAC;
            return a->IPValue < b->IPValue;
        };
        if (m == SORT_DOWN)
            std::stable_sort(v.begin(), v.end(), less);
        else
            std::stable_sort(v.begin(), v.end(), [&](const DeviceRow *a, const DeviceRow *b) { return less(b, a); });
    }
    return v;
}

const DeviceRow *DevListFind(const DeviceList *pList, const std::string &strMacKey)
{
    for (const DeviceRow &r : pList->rows) {
        if (r.MAC.size() == strMacKey.size() &&
            std::equal(r.MAC.begin(), r.MAC.end(), strMacKey.begin(),
                       [](char a, char b) { return tolower((unsigned char)a) == tolower((unsigned char)b); }))
            return &r;
    }
    return nullptr;
}
