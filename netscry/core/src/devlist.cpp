// Device list (see devlist.h).
#include "devlist.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <ctype.h>

#include <algorithm>

#include "netshim.h"

namespace {

// Keeps a table of devices in step with the search records they send. DevListHandleDatagram
// decodes a record and either updates the row through PutRow or, when a known MAC turns up at
// another address, holds it in a check. DevListSent notes a command before its answer arrives, so
// that the answer and the move it causes are recognised. The caller drives the timers by polling
// DevListSearchWanted, DevListWaitMs and DevListTick with the same tick clock. Rows, checks, moves
// and pending commands are matched by MAC without regard to letter case.
const int BOOT_REPEAT_SECONDS = 3;
const int RESULT_REPEAT_MS = 1000;
// The two maps are keyed by MACs taken from the network, so each needs a bound. A new key arriving
// at a full map empties it first.
const size_t DEV_STATUS_KEPT = 1024;
const size_t DEV_KNOWN_KEPT = 1024;

// Limits a text to the column's width, counted in bytes; a null pointer gives an empty text.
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
    // Derived from the shortened text just stored, so the sort value and the shown address agree.
    pRow->IPValue = DevIpValue(pRow->IP);
    pRow->Version = Cut(rec.szVersion, IPT_VERSION);
    pRow->WebVersion = Cut(rec.szWebVersion, IPT_WEBVERSION);
    pRow->Interface = Cut(rec.szInterface, IPT_INTERFACE);
    pRow->AutoFetchIp = (uint16_t)rec.uAutoFetchIp;
    pRow->InsideVersion = rec.nInsideVersion;
    pRow->SoftwareType = rec.nSoftwareType;
    pRow->VideoDecoder = Cut(rec.szVideoDecoder, IPT_VIDEODECODER);
    pRow->Vender = Cut(rec.szVender, IPT_VENDER);
    // Any type other than 2 is shown as "Client".
    pRow->SoftwareName = rec.nSoftwareType == 2 ? "Platform" : "Client";
    // Records of inside version 2 or lower leave the row's audio values as they were.
    if (rec.nInsideVersion > 2) {
        pRow->AudioInType = rec.nAudioInType;
        pRow->AudioInVol = rec.nAudioInVol;
    }
}

} // namespace

// Reads the dotted parts as digits in base 256, so that addresses sort by number: "1.2" gives 1 *
// 256 + 2 = 258. Anything from a ':' on is dropped. A part that is empty, not numeric or longer
// than nine digits counts as 0 but still takes its place. Four parts can exceed a signed 32-bit
// value, hence int64_t.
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

// The table's key form uses dashes: "00:1A" becomes "00-1A". Letter case is kept, so comparisons
// have to ignore it. Null gives an empty key.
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

namespace {

// The cast matters: toupper is undefined for negative values other than EOF, which a plain char
// from 0x80 up can be.
std::string Upper(const std::string &s)
{
    std::string r = s;
    for (char &c : r)
        c = (char)toupper((unsigned char)c);
    return r;
}

void Remember(DeviceList *pList, const std::string &strKey, const std::string &strIp)
{
    // Only a new key can trigger the clearing; a device already in a full map is just updated.
    if (pList->known.size() >= DEV_KNOWN_KEPT && !pList->known.count(Upper(strKey)))
        pList->known.clear(); // a flood of MACs: at worst a device is checked again
    pList->known[Upper(strKey)] = strIp;
}

// The pointer holds until a row is added or removed.
DeviceRow *FindRow(DeviceList *pList, const std::string &strKey)
{
    for (DeviceRow &r : pList->rows)
        if (Upper(r.MAC) == Upper(strKey))
            return &r;
    return nullptr;
}

void PutRow(DeviceList *pList, const SearchRecord &rec, const std::string &strKey)
{
    DeviceRow *pRow = FindRow(pList, strKey);
    if (!pRow) {
        DeviceRow r;
        // The number is given once, when the row is made; later records for the same MAC keep it.
        r.RecNo = pList->nNextRecNo++;
        pList->rows.push_back(r);
        // push_back may move the whole vector, so the pointer is taken afterwards.
        pRow = &pList->rows.back();
    }
    FillRow(pRow, rec, strKey);
    // Stores the address as cut for the row, the same form in which the next record's address is
    // compared.
    Remember(pList, strKey, pRow->IP);
}

void RemoveRow(DeviceList *pList, const std::string &strKey)
{
    for (size_t i = 0; i < pList->rows.size(); i++) {
        if (Upper(pList->rows[i].MAC) == Upper(strKey)) {
            pList->rows.erase(pList->rows.begin() + (long)i);
            break;
        }
    }
    // The address is forgotten even when no row was found, so the MAC can turn up elsewhere later
    // without starting a check.
    pList->known.erase(Upper(strKey));
}

// The move the tool asked for: taken, and forgotten.
bool ExpectedMove(DeviceList *pList, const std::string &strKey, const std::string &strIp, uint32_t uTick)
{
    for (size_t i = 0; i < pList->moves.size(); i++) {
        const DevMove &m = pList->moves[i];
        // MAC, address and age must all fit. An entry that is too old is passed over here and
        // removed by DevListTick.
        if (Upper(m.MAC) == Upper(strKey) && m.IP == strIp && NetTickDiff(uTick, m.uTick) < DEV_MOVE_MS) {
            pList->moves.erase(pList->moves.begin() + (long)i);
            return true;
        }
    }
    return false;
}

// There is at most one check per MAC, because the datagram handler adds one only when this finds
// none.
DevCheck *FindCheck(DeviceList *pList, const std::string &strKey)
{
    for (DevCheck &c : pList->checks)
        if (Upper(c.MAC) == Upper(strKey))
            return &c;
    return nullptr;
}

// The attribute lets the compiler compare the arguments with the format; pszFormat is parameter 2
// and the values start at 3.
void Log(std::vector<std::string> *pLogs, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));
void Log(std::vector<std::string> *pLogs, const char *pszFormat, ...)
{
    char sz[512];
    va_list ap;
    va_start(ap, pszFormat);
    // Longer lines are cut to fit the buffer, terminator included.
    vsnprintf(sz, sizeof(sz), pszFormat, ap);
    va_end(ap);
    pLogs->push_back(sz);
}

// The settings command's answer: the pending one is done. 1 when the tool
// had asked for it.
bool Answered(DeviceList *pList, const SearchRecord &rec, const std::string &strKey)
{
    // Records that name no target are taken to speak for their sender.
    std::string strTarget = rec.szTargetMac[0] ? DevMacKey(rec.szTargetMac) : strKey;
    for (size_t i = 0; i < pList->pending.size(); i++) {
        const DevPending &p = pList->pending[i];
        // After a MAC change the sender has a new key, while the pending entry still holds the old
        // one; comparing with both target and sender covers either way of answering.
        if (p.nCommand == rec.nCommand && (Upper(p.MAC) == Upper(strTarget) || Upper(p.MAC) == Upper(strKey))) {
            pList->pending.erase(pList->pending.begin() + (long)i);
            return true;
        }
    }
    return false;
}

} // namespace

const char *DevRefusalAdvice(int nRefusal)
{
    switch (nRefusal) {
    case SEARCH_REFUSED_WINDOW:
        return "Restart the device and send it within 10 minutes of its start, or change it in the device's web "
               "pages or by ONVIF.";
    case SEARCH_REFUSED_STARTING:
        return "The device is still starting: send it again in a moment.";
    case SEARCH_REFUSED_VALUE:
        return "The device does not take this value.";
    case SEARCH_REFUSED_FAILED:
        return "The device could not apply it: send it again, or use the device's web pages.";
    default:
        return "";
    }
}

int DevListHandleDatagram(DeviceList *pList, const uint8_t *pData, size_t nLen, const char *pszFrom, uint32_t uTick,
                          int nSecondsToday, std::vector<std::string> *pLogs, SearchRecord *pRecOut,
                          const char **ppszWhy)
{
    SearchRecord rec;
    // A datagram that does not decode changes nothing but the counter, and pRecOut stays
    // untouched.
    if (!SearchRecordDecodeAnswer(pData, nLen, &rec, ppszWhy)) {
        pList->uIgnored++;
        return DEV_IGNORED;
    }
    if (pRecOut)
        *pRecOut = rec;
    std::string strKey = DevMacKey(rec.szMac);
    std::string strIp = Cut(rec.szIp, IPT_IP);
    // Sent from the address it names (unknown: taken as such).
    bool bFromItself = !pszFrom || strIp == pszFrom;

    // A known device at another address: held until it is clear who answers where.
    DeviceRow *pRow = FindRow(pList, strKey);
    // The row's address comes first. The known map fills in when the row is gone, as after
    // DevListClear, so a moved device is still noticed. With neither, strWas is empty and the
    // device is simply new.
    auto itKnown = pList->known.find(Upper(strKey));
    std::string strWas = pRow ? pRow->IP : itKnown != pList->known.end() ? itKnown->second : "";
    DevCheck *pCheck = FindCheck(pList, strKey);
    // The old address speaks up during a check: this is noted for the verdict. Where that address
    // is still the recorded one, the record then goes on to the normal handling below.
    if (pCheck && strIp == pCheck->OldIP && bFromItself)
        pCheck->bOld = true;
    // ExpectedMove uses up its entry, so it is asked last, when the address really differs.
    if (!strWas.empty() && strIp != strWas && !ExpectedMove(pList, strKey, strIp, uTick)) {
        if (!pCheck) {
            DevCheck c;
            c.MAC = strKey;
            c.OldIP = strWas;
            c.NewIP = strIp;
            c.uStartTick = uTick;
            pList->checks.push_back(c);
            pCheck = &pList->checks.back();
            Log(pLogs, "IPCAM IP[%s], MAC[%s]: a record%s%s puts the device of IP[%s] here; checking which answers",
                strIp.c_str(), strKey.c_str(), pszFrom ? " from " : "", pszFrom ? pszFrom : "", strWas.c_str());
            // What counts is what answers the check's searches.
            return DEV_CHECKING;
        }
        // The claim counts only when it is sent from the address it names. The latest such record
        // is kept for DevListTick to apply. A record naming a third address is held back as well,
        // but proves nothing.
        if (strIp == pCheck->NewIP && bFromItself) {
            pCheck->bNew = true;
            pCheck->newRec = rec;
        }
        return DEV_CHECKING;
    }

    char szText[400];
    int nKind = DEV_ANSWER;
    if (rec.nStatus == SEARCH_STATUS_BOOT) {
        nKind = DEV_BOOT;
        snprintf(szText, sizeof(szText), "IPCAM IP[%s], MAC[%s] BOOT SUCCESS", rec.szIp, strKey.c_str());
        bool bFound = false;
        // A boot notice is logged again only 3 seconds or more after the last logged one. Notices
        // at seconds 100, 102 and 103 give lines for 100 and 103, as BootTime is not moved by a
        // skipped notice.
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
        // Set after the boot test, so a record that is both counts as a result.
        nKind = DEV_RESULT;
        if (rec.nStatus == SEARCH_STATUS_REFUSED)
            snprintf(szText, sizeof(szText), "IPCAM IP[%s], MAC[%s] %s refused: %s. %s", rec.szIp, strKey.c_str(),
                     ResultVerb(rec.nCommand), rec.szReason[0] ? rec.szReason : "no reason given",
                     DevRefusalAdvice(rec.nRefusal));
        else
            snprintf(szText, sizeof(szText), "IPCAM IP[%s], MAC[%s] %s %s", rec.szIp, strKey.c_str(),
                     ResultVerb(rec.nCommand), rec.szReason);
        // The same text within one second is logged once. A repeat does not renew the tick, so a
        // steady stream still gives a line about every second.
        bool bRepeat = pList->bHaveLastResult && pList->strLastResult == szText &&
                       NetTickDiff(uTick, pList->uLastResultTick) < RESULT_REPEAT_MS;
        if (!bRepeat) {
            pLogs->push_back(szText);
            pList->strLastResult = szText;
            pList->uLastResultTick = uTick;
            pList->bHaveLastResult = true;
        }
        // Called for repeats too, since it also clears the pending entry. Its answer guards the
        // removal below: a result nobody asked for cannot take away a row.
        bool bAsked = Answered(pList, rec, strKey);
        if (rec.nStatus == SEARCH_STATUS_REFUSED) {
            // The asked-for move will not come.
            for (size_t i = 0; i < pList->moves.size(); i++)
                if (Upper(pList->moves[i].MAC) == Upper(strKey))
                    pList->moves.erase(pList->moves.begin() + (long)i--);
        }
        // A device under a new MAC: its old row goes.
        std::string strTarget = DevMacKey(rec.szTargetMac);
        if (bAsked && rec.nStatus == SEARCH_STATUS_ANSWER && rec.nCommand == SEARCH_CMD_SET_MAC && !strTarget.empty() &&
            Upper(strTarget) != Upper(strKey)) {
            DeviceRow *pOld = FindRow(pList, strTarget);
            // The old row goes only if it stands at the address the answer names; a row at another
            // address may be a different device.
            if (pOld && pOld->IP == strIp)
                RemoveRow(pList, strTarget);
        }
    }
    if (rec.szUpdateStatus[0]) {
        if (pList->updateStatus.size() >= DEV_STATUS_KEPT && !pList->updateStatus.count(strKey))
            pList->updateStatus.clear(); // a flood of MACs: at worst a status is logged again
        // A new key starts with an empty text, so a device's first status always differs and is
        // logged; after that only changes are.
        std::string &strSeen = pList->updateStatus[strKey];
        if (strSeen != rec.szUpdateStatus) {
            strSeen = rec.szUpdateStatus;
            pLogs->push_back(std::string("IPCAM IP[") + rec.szIp + "], MAC[" + strKey + "] " + rec.szUpdateStatus);
        }
    }
    // Rows follow what the devices report, the answers to settings too.
    PutRow(pList, rec, strKey);
    return nKind;
}

void DevListSent(DeviceList *pList, const SearchRecord &req, uint32_t uTick)
{
    if (!SearchIsSettingsCommand(req.nCommand))
        return;
    std::string strKey = DevMacKey(req.szTargetMac);
    // A command sent again replaces its earlier entry, so the timeout starts anew and one answer
    // settles it. The i-- makes up for the erased element; at index 0 it wraps around and the
    // loop's i++ brings it back to 0.
    for (size_t i = 0; i < pList->pending.size(); i++)
        if (pList->pending[i].nCommand == req.nCommand && Upper(pList->pending[i].MAC) == Upper(strKey))
            pList->pending.erase(pList->pending.begin() + (long)i--);
    DevPending p;
    p.MAC = strKey;
    p.IP = req.szIp;
    p.nCommand = req.nCommand;
    p.uSentTick = uTick;
    pList->pending.push_back(p);
    DevMove m;
    m.uTick = uTick;
    // Only an address change is expected as a move; other commands leave the device where it is.
    if (req.nCommand == SEARCH_CMD_SET_IP) {
        m.MAC = strKey;
        m.IP = req.szNewIp;
        pList->moves.push_back(m);
    } else if (req.nCommand == SEARCH_CMD_SET_MAC) {
        // The new MAC is a new row at the same address: nothing to check.
        pList->known.erase(Upper(DevMacKey(req.szMac)));
    }
}

int DevListSearchWanted(DeviceList *pList, uint32_t uTick)
{
    for (DevCheck &c : pList->checks) {
        // One search at once, another half-way (a datagram may be lost).
        int nDue = NetTickDiff(uTick, c.uStartTick) >= DEV_CHECK_MS / 2 ? 2 : 1;
        // Raising the count to nDue instead of adding one means that a first call after the
        // half-way point asks for one search, not two. Each call serves one check, and the next
        // call takes the following one.
        if (c.nSearches < nDue) {
            c.nSearches = nDue;
            return 1;
        }
    }
    return 0;
}

// Gives the time to the nearest timer: -1 when none is running, 0 when one is overdue. Expected
// moves set no wait, because ExpectedMove tests their age itself.
int DevListWaitMs(const DeviceList *pList, uint32_t uTick)
{
    int nWait = -1;
    auto Take = [&](int32_t nLeft) {
        int n = nLeft < 0 ? 0 : (int)nLeft;
        if (nWait < 0 || n < nWait)
            nWait = n;
    };
    for (const DevCheck &c : pList->checks) {
        // The steps mirror DevListSearchWanted: the first search is due at once, the second at
        // half the period, and then only the verdict at its end remains.
        Take(c.nSearches < 1 ? 0 : c.nSearches < 2 ? DEV_CHECK_MS / 2 - NetTickDiff(uTick, c.uStartTick)
                                                   : DEV_CHECK_MS - NetTickDiff(uTick, c.uStartTick));
    }
    for (const DevPending &p : pList->pending)
        Take(DEV_PENDING_MS - NetTickDiff(uTick, p.uSentTick));
    return nWait;
}

int DevListTick(DeviceList *pList, uint32_t uTick, std::vector<std::string> *pLogs)
{
    int nChanged = 0;
    for (size_t i = 0; i < pList->checks.size(); i++) {
        // A copy, because the entry is erased before its texts are used in the log lines.
        DevCheck c = pList->checks[i];
        if (NetTickDiff(uTick, c.uStartTick) < DEV_CHECK_MS)
            continue;
        pList->checks.erase(pList->checks.begin() + (long)i--);
        const char *pszMac = c.MAC.c_str(), *pszOld = c.OldIP.c_str(), *pszNew = c.NewIP.c_str();
        // Only the new address answering on its own moves the row. In the other cases row and
        // known address stay, so a later record from the new address starts another check.
        if (c.bOld && c.bNew) {
            Log(pLogs, "IPCAM MAC[%s] answers from IP[%s] and from IP[%s]: two hosts claim this MAC (one may not be "
                       "the device); the row stays at IP[%s]",
                pszMac, pszOld, pszNew, pszOld);
        } else if (c.bNew) {
            Log(pLogs, "IPCAM IP[%s], MAC[%s] moved from IP[%s]: only the new address answers", pszNew, pszMac, pszOld);
            // PutRow also stores the new address as known, so the device's next record there is
            // treated as ordinary.
            PutRow(pList, c.newRec, DevMacKey(c.newRec.szMac));
            nChanged = 1;
        } else if (c.bOld) {
            Log(pLogs, "IPCAM IP[%s], MAC[%s] still answers there: the record that put it at IP[%s] was not its "
                       "own; the row stays",
                pszOld, pszMac, pszNew);
        } else {
            Log(pLogs, "IPCAM MAC[%s]: neither IP[%s] nor IP[%s] answered; the row stays at IP[%s]", pszMac, pszOld,
                pszNew, pszOld);
        }
    }
    for (size_t i = 0; i < pList->pending.size(); i++) {
        // Copied for the same reason as the check above. An expired command only gives a log line;
        // the row keeps what the device last reported.
        const DevPending p = pList->pending[i];
        if (NetTickDiff(uTick, p.uSentTick) < DEV_PENDING_MS)
            continue;
        pList->pending.erase(pList->pending.begin() + (long)i--);
        Log(pLogs, "IPCAM IP[%s], MAC[%s] %s: no answer within %d s (the device may be off or too old to answer; "
                   "search again to see its values)",
            p.IP.c_str(), p.MAC.c_str(), ResultVerb(p.nCommand), DEV_PENDING_MS / 1000);
    }
    // Clears out moves that never happened, so that a much later change of address is checked
    // again.
    for (size_t i = 0; i < pList->moves.size(); i++)
        if (NetTickDiff(uTick, pList->moves[i].uTick) >= DEV_MOVE_MS)
            pList->moves.erase(pList->moves.begin() + (long)i--);
    return nChanged;
}

// Empties the visible table and its sorting only. Known addresses, open checks and pending
// commands stay, and record numbers go on counting.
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
    // Read before the markers are reset, since the next state depends on the old one. The three
    // states follow in a circle: (2 + 1) % 3 is 0 again. Resetting the rest leaves at most one
    // sorted column.
    int nNext = (pList->anMarkers[nColumn] + 1) % 3;
    for (int &m : pList->anMarkers)
        m = SORT_NONE;
    pList->anMarkers[nColumn] = nNext;
}

// Describes the current order as a query text; the sorting itself is done in DevListView.
// SORT_DOWN is the ascending order, so it gets no "desc".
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

// Returns pointers into the table in display order without moving the rows. They hold until a row
// is added or removed.
std::vector<const DeviceRow *> DevListView(const DeviceList *pList)
{
    std::vector<const DeviceRow *> v;
    for (const DeviceRow &r : pList->rows)
        v.push_back(&r);
    for (int i = 0; i < SORT_COLS; i++) {
        int m = pList->anMarkers[i];
        if (m == SORT_NONE)
            continue;
        // Addresses are compared by their number, so a last part of 9 comes before 10, which a
        // text comparison would reverse.
        auto less = [i](const DeviceRow *a, const DeviceRow *b) {
            if (i == SORT_COL_NAME)
                return a->Name < b->Name;
            if (i == SORT_COL_MAC)
                return a->MAC < b->MAC;
            return a->IPValue < b->IPValue;
        };
        // Stable sorting keeps equal rows in table order. The descending case swaps the arguments
        // instead of reversing the result, so that this holds there too.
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
        // The sizes are compared first because std::equal reads as many characters from the second
        // text as the first one has.
        if (r.MAC.size() == strMacKey.size() &&
            std::equal(r.MAC.begin(), r.MAC.end(), strMacKey.begin(),
                       [](char a, char b) { return tolower((unsigned char)a) == tolower((unsigned char)b); }))
            return &r;
    }
    return nullptr;
}
