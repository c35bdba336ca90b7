// Settings dialog rules (see dialogs.h).
#include "dialogs.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include "netshim.h"

namespace {

DialogOutcome Outcome(int nKind, const char *pszText)
{
    DialogOutcome o;
    o.nKind = nKind;
    if (pszText)
        o.strText = pszText;
    return o;
}

// The target of a settings command: the row's current IP and its MAC.
void Target(SearchRecord *pRec, const DeviceRow &row, int nCommand)
{
    SearchRecordInit(pRec, nCommand);
    snprintf(pRec->szIp, sizeof(pRec->szIp), "%s", row.IP.c_str());
    // The row keys its MAC with "-" but the record wants ":", so 00-11-22-33-44-55 goes out as
    // 00:11:22:33:44:55.
    snprintf(pRec->szTargetMac, sizeof(pRec->szTargetMac), "%s", DevRecordMac(row.MAC).c_str());
}

// The record must encode (the row may hold something the record refuses).
DialogOutcome Checked(DialogOutcome o)
{
    // The encoded bytes are thrown away; encoding here only brings out a bad record while the
    // dialog can still show the reason.
    uint8_t aBuf[SEARCH_RECORD_SIZE];
    const char *pszWhy = "";
    if (o.nKind == DLG_SEND && !SearchRecordEncode(&o.rec, aBuf, &pszWhy)) {
        o.nKind = DLG_WARNING;
        o.strText = pszWhy;
    }
    return o;
}

uint32_t Addr(const std::string &s)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Ones first, then zeros; /1 to /30 (a smaller subnet holds no device and gateway).
bool GoodMask(uint32_t m)
{
    uint32_t uInv = ~m;
    return (uInv & (uInv + 1)) == 0 && m != 0 && uInv >= 3;
}

bool HostOf(uint32_t a, uint32_t m)
{
    uint32_t uTop = a >> 24;
    if (uTop == 0 || uTop == 127 || uTop >= 224)
        return false;
    return (a & ~m) != 0 && (a & ~m) != ~m;
}

std::string NoBlanks(const std::string &s)
{
    // Blanks inside the text go too, so "192.168. 1.5" is read as 192.168.1.5.
    std::string r;
    for (char c : s)
        if (c != ' ' && c != '\t')
            r += c;
    return r;
}

} // namespace

int DlgUpdateIpOpen(const DeviceRow &row, std::string *pstrText)
{
    if (row.SoftwareType == 2) {
        *pstrText = DLG_TEXT_NOT_CLIENT_IP;
        return 0;
    }
    return 1;
}

int DlgChangeSoftwareOpen(const DeviceRow &row, std::string *pstrText)
{
    if (row.InsideVersion <= 1) {
        *pstrText = DLG_TEXT_SOFTWARE_OLD_VERSION;
        return 0;
    }
    return 1;
}

int DlgSetAudioOpen(const DeviceRow &row, std::string *pstrText)
{
    if (row.InsideVersion <= 2) {
        *pstrText = DLG_TEXT_AUDIO_OLD_VERSION;
        return 0;
    }
    return 1;
}

int DlgPlayAllowed(const DeviceRow &row, std::string *pstrText)
{
    if (row.IP.empty()) {
        // A row without an address is refused without a message; clearing the text keeps an older
        // one from being shown.
        pstrText->clear();
        return 0;
    }
    if (row.SoftwareType == 2) {
        *pstrText = DLG_TEXT_NOT_CLIENT_PLAY;
        return 0;
    }
    return 1;
}

DialogOutcome DlgUpdateIp(const DeviceRow &row, const std::string &strIp, const std::string &strMask,
                          const std::string &strGateway, const std::vector<std::string> &pcAddrs)
{
    std::string strText;
    // The opening rule is applied again, so the command is refused even when the caller skipped
    // DlgUpdateIpOpen.
    if (!DlgUpdateIpOpen(row, &strText))
        return Outcome(DLG_REFUSED, strText.c_str());
    std::string ip = NoBlanks(strIp), mask = NoBlanks(strMask), gw = NoBlanks(strGateway);
    if (ip.empty())
        return Outcome(DLG_NOTHING, nullptr);
    // Compared as text, and before the version test, so an unchanged entry gets its own message on
    // an old device too.
    if (ip == row.IP && mask == row.NetMask && gw == row.GateWay)
        return Outcome(DLG_WARNING, DLG_TEXT_NOT_CHANGED);
    if (row.InsideVersion <= 3)
        return Outcome(DLG_WARNING, DLG_TEXT_IP_OLD_VERSION);
    if (!NetIsIPv4(ip.c_str()) || !NetIsIPv4(mask.c_str()) || !NetIsIPv4(gw.c_str()))
        return Outcome(DLG_WARNING, DLG_TEXT_BAD_ADDRESS);
    uint32_t a = Addr(ip), m = Addr(mask), g = Addr(gw);
    if (!GoodMask(m))
        return Outcome(DLG_WARNING, DLG_TEXT_BAD_MASK);
    if (!HostOf(a, m))
        return Outcome(DLG_WARNING, DLG_TEXT_BAD_HOST);
    if ((g & m) != (a & m) || !HostOf(g, m) || g == a)
        return Outcome(DLG_WARNING, DLG_TEXT_GATEWAY_OUTSIDE);
    for (const std::string &strPc : pcAddrs)
        if (strPc == ip)
            return Outcome(DLG_WARNING, DLG_TEXT_PC_ADDRESS);
    DialogOutcome o = Outcome(DLG_SEND, nullptr);
    Target(&o.rec, row, SEARCH_CMD_SET_IP);
    snprintf(o.rec.szNewIp, sizeof(o.rec.szNewIp), "%s", ip.c_str());
    snprintf(o.rec.szNewNetMask, sizeof(o.rec.szNewNetMask), "%s", mask.c_str());
    snprintf(o.rec.szNewGateWay, sizeof(o.rec.szNewGateWay), "%s", gw.c_str());
    return Checked(o);
}

std::string PadMacPart(const std::string &strPart)
{
    return strPart.size() == 1 ? "0" + strPart : strPart;
}

int DlgMacPartKeyAllowed(int nChar)
{
    // The range test comes first because isxdigit is undefined for negative values other than EOF
    // and for values above an unsigned char.
    return nChar == 8 || (nChar >= 0 && nChar < 128 && isxdigit(nChar));
}

DialogOutcome DlgUpdateMac(const DeviceRow &row, const std::string astrParts[6])
{
    std::string strMac;
    // A separate pass, so an empty part anywhere is reported before a part that is not hex.
    for (int i = 0; i < 6; i++) {
        if (astrParts[i].empty())
            return Outcome(DLG_WARNING, DLG_TEXT_MAC_EMPTY);
    }
    for (int i = 0; i < 6; i++) {
        std::string p = PadMacPart(astrParts[i]);
        if (p.size() != 2 || !isxdigit((unsigned char)p[0]) || !isxdigit((unsigned char)p[1]))
            return Outcome(DLG_WARNING, DLG_TEXT_MAC_NOT_HEX);
        strMac += (i ? ":" : "") + p;
    }
    if (row.InsideVersion <= 1)
        return Outcome(DLG_WARNING, DLG_TEXT_MAC_OLD_VERSION);
    DialogOutcome o = Outcome(DLG_SEND, nullptr);
    Target(&o.rec, row, SEARCH_CMD_SET_MAC);
    // szMac carries the new address; Target has already put the present one in szTargetMac, which
    // picks the device.
    snprintf(o.rec.szMac, sizeof(o.rec.szMac), "%s", strMac.c_str());
    return Checked(o);
}

DialogOutcome DlgChangeSoftware(const DeviceRow &row, int nType)
{
    std::string strText;
    if (!DlgChangeSoftwareOpen(row, &strText))
        return Outcome(DLG_REFUSED, strText.c_str());
    if (nType != 1 && nType != 2)
        return Outcome(DLG_WARNING, "software type must be 1 or 2");
    DialogOutcome o = Outcome(DLG_SEND, nullptr);
    Target(&o.rec, row, SEARCH_CMD_SET_SOFTWARE_TYPE);
    o.rec.nSoftwareType = (uint8_t)nType;
    return Checked(o);
}

DialogOutcome DlgSetAudio(const DeviceRow &row, int nInput, const std::string &strVolume)
{
    std::string strText;
    if (!DlgSetAudioOpen(row, &strText))
        return Outcome(DLG_REFUSED, strText.c_str());
    if (nInput != 0 && nInput != 1)
        return Outcome(DLG_WARNING, "audio input must be 0 (line in) or 1 (microphone)");
    std::string strVol = NoBlanks(strVolume);
    // Two characters at most keep the value within 0 to 99, so atoi can not overflow and the later
    // cast to uint8_t loses nothing. "100" is refused for its length.
    bool bNumber = !strVol.empty() && strVol.size() <= 2;
    for (char c : strVol)
        bNumber = bNumber && c >= '0' && c <= '9';
    if (!bNumber)
        return Outcome(DLG_WARNING, DLG_TEXT_VOLUME);
    int nVolume = atoi(strVol.c_str());
    DialogOutcome o = Outcome(DLG_SEND, nullptr);
    Target(&o.rec, row, SEARCH_CMD_SET_AUDIO);
    o.rec.nAudioInType = (uint8_t)nInput;
    o.rec.nAudioInVol = (uint8_t)nVolume;
    return Checked(o);
}
