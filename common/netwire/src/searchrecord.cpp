// Search and settings record (see searchrecord.h).
#include "searchrecord.h"

#include <stdlib.h>
#include <string.h>

#include "netshim.h"

namespace {

// Offsets of the fields.
enum {
    // Byte offsets into the 520-byte record. A field starts where the one before it ends: Name at
    // 24 with width 24 puts Interface at 48. The numbers are the format on the wire, so moving one
    // breaks exchange with peers that use the present layout. AutoFetchIp has four bytes, 84 to
    // 87, even when two are written.
    OFF_COMMAND = 0, OFF_STATUS = 4, OFF_VERSION = 8, OFF_NAME = 24, OFF_INTERFACE = 48, OFF_MAC = 64,
    OFF_AUTOFETCHIP = 84, OFF_NEWIP = 88, OFF_NEWNETMASK = 108, OFF_NEWGATEWAY = 128, OFF_IP = 148,
    OFF_NETMASK = 168, OFF_GATEWAY = 188, OFF_DATAPORT = 208, OFF_HTTPPORT = 216, OFF_TARGETMAC = 224,
    OFF_SOFTWARETYPE = 244, OFF_INSIDEVERSION = 245, OFF_AUDIOINTYPE = 246, OFF_AUDIOINVOL = 247,
    OFF_WEBVERSION = 248, OFF_VIDEODECODER = 264, OFF_VENDER = 280, OFF_UPDATESTATUS = 292, OFF_REFUSAL = 420,
    OFF_REASON = 421
};
// Ties the table to the header's widths at three places: 280 + 12 = 292, 292 + 128 = 420 and 421 +
// 99 = 520. Fields before Vender are not covered, so a changed width there must be followed
// through the offsets by hand.
static_assert(OFF_VENDER + SR_VENDER == SEARCH_RECORD_MIN, "field table");
static_assert(OFF_UPDATESTATUS + SR_UPDATESTATUS == OFF_REFUSAL, "field table");
static_assert(OFF_REASON + SR_REASON == SEARCH_RECORD_SIZE, "field table");

void PutU32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The top byte needs the cast: as an int, a value of 128 or more shifted by 24 would run into the
// sign bit. The other three stay below that.
uint32_t GetU32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Cut to the field less one byte, the rest NULs (the buffer is zeroed).
void PutText(uint8_t *pOut, int nOff, int nWidth, const char *psz)
{
    size_t n = strnlen(psz, (size_t)nWidth - 1);
    memcpy(pOut + nOff, psz, n);
}

// Up to the first NUL or other control byte, or the field's end.
void GetText(const uint8_t *pIn, int nOff, int nWidth, char *pszOut)
{
    // pszOut needs nWidth + 1 bytes: a text that fills its field is taken whole, and the NUL then
    // lands at index nWidth.
    int i = 0;
    for (; i < nWidth; i++) {
        uint8_t c = pIn[nOff + i];
        if (c < 0x20 || c == 0x7F)
            break;
        pszOut[i] = (char)c;
    }
    pszOut[i] = 0;
}

// Returns 0 so that a check can set its reason and leave in one statement. The reasons are string
// literals, so the pointer stays valid after the call; ppszWhy may be null.
int Fail(const char **ppszWhy, const char *pszWhy)
{
    if (ppszWhy)
        *ppszWhy = pszWhy;
    return 0;
}

int IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads up to byte 519, so the caller must hand over a full record, zero-filled where the datagram
// was shorter. Apart from cutting the volume it judges no value; the callers check afterwards.
void DecodeFields(const uint8_t *p, SearchRecord *pRec)
{
    // The command has to be in place first, as it decides below how wide AutoFetchIp is. Bytes 01
    // 00 01 00 there read as 65537 for command 2 and as 1 for the others.
    SearchRecordInit(pRec, (int32_t)GetU32(p + OFF_COMMAND));
    pRec->nStatus = (int32_t)GetU32(p + OFF_STATUS);
    GetText(p, OFF_VERSION, SR_VERSION, pRec->szVersion);
    GetText(p, OFF_NAME, SR_NAME, pRec->szName);
    GetText(p, OFF_INTERFACE, SR_INTERFACE, pRec->szInterface);
    GetText(p, OFF_MAC, SR_MAC, pRec->szMac);
    // Command 2 writes a 32-bit word here, everything else 16 bits.
    pRec->uAutoFetchIp = pRec->nCommand == SEARCH_CMD_SET_CAMERA ? GetU32(p + OFF_AUTOFETCHIP)
                                                                   : (uint32_t)(p[OFF_AUTOFETCHIP] | (p[OFF_AUTOFETCHIP + 1] << 8));
    GetText(p, OFF_NEWIP, SR_ADDR, pRec->szNewIp);
    GetText(p, OFF_NEWNETMASK, SR_ADDR, pRec->szNewNetMask);
    GetText(p, OFF_NEWGATEWAY, SR_ADDR, pRec->szNewGateWay);
    GetText(p, OFF_IP, SR_ADDR, pRec->szIp);
    GetText(p, OFF_NETMASK, SR_ADDR, pRec->szNetMask);
    GetText(p, OFF_GATEWAY, SR_ADDR, pRec->szGateWay);
    GetText(p, OFF_DATAPORT, SR_PORT, pRec->szDataPort);
    GetText(p, OFF_HTTPPORT, SR_PORT, pRec->szHttpPort);
    GetText(p, OFF_TARGETMAC, SR_MAC, pRec->szTargetMac);
    pRec->nSoftwareType = p[OFF_SOFTWARETYPE];
    pRec->nInsideVersion = p[OFF_INSIDEVERSION];
    pRec->nAudioInType = p[OFF_AUDIOINTYPE];
    pRec->nAudioInVol = p[OFF_AUDIOINVOL] > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : p[OFF_AUDIOINVOL];
    GetText(p, OFF_WEBVERSION, SR_WEBVERSION, pRec->szWebVersion);
    GetText(p, OFF_VIDEODECODER, SR_VIDEODECODER, pRec->szVideoDecoder);
    GetText(p, OFF_VENDER, SR_VENDER, pRec->szVender);
    GetText(p, OFF_UPDATESTATUS, SR_UPDATESTATUS, pRec->szUpdateStatus);
    pRec->nRefusal = p[OFF_REFUSAL];
    GetText(p, OFF_REASON, SR_REASON, pRec->szReason);
}

// The addresses a command must carry: bNew the three new ones, bOld the
// three current ones (only the IP when bOnlyIp).
int CheckAddrs(const SearchRecord *pRec, int bNew, int bOld, int bOnlyIp, const char **ppszWhy)
{
    if (bNew && (!NetIsIPv4(pRec->szNewIp) || !NetIsIPv4(pRec->szNewNetMask) || !NetIsIPv4(pRec->szNewGateWay)))
        return Fail(ppszWhy, "new IP, netmask or gateway is not a dotted IPv4 address");
    if (bOld && !NetIsIPv4(pRec->szIp))
        return Fail(ppszWhy, "IP is not a dotted IPv4 address");
    if (bOld && !bOnlyIp && (!NetIsIPv4(pRec->szNetMask) || !NetIsIPv4(pRec->szGateWay)))
        return Fail(ppszWhy, "netmask or gateway is not a dotted IPv4 address");
    return 1;
}

// What a request of this command must carry, checked.
int CheckRequest(const SearchRecord *pRec, const char **ppszWhy)
{
    // Search and command 2 are settled in this first switch. Commands 9 to 12 share the checks of
    // target MAC and current IP, so they break out to those and then meet their own rule in the
    // second switch. A number not listed here ends as unknown.
    switch (pRec->nCommand) {
    case SEARCH_CMD_SEARCH:
        return 1;
    case SEARCH_CMD_SET_CAMERA:
        if (!SearchIsMac(pRec->szTargetMac, ':') || !SearchIsMac(pRec->szMac, ':'))
            return Fail(ppszWhy, "MAC is not six hex pairs");
        if (!CheckAddrs(pRec, 1, 1, 0, ppszWhy))
            return 0;
        if (!SearchIsPort(pRec->szDataPort) || !SearchIsPort(pRec->szHttpPort))
            return Fail(ppszWhy, "port outside 1..65535");
        // The whole 32-bit word is compared, so a set bit in its upper half is refused as well:
        // 0x00010001 does not pass as 1.
        if (pRec->uAutoFetchIp > 1)
            return Fail(ppszWhy, "AutoFetchIp is neither 0 nor 1");
        return 1;
    case SEARCH_CMD_SET_SOFTWARE_TYPE:
    case SEARCH_CMD_SET_MAC:
    case SEARCH_CMD_SET_IP:
    case SEARCH_CMD_SET_AUDIO:
        break;
    default:
        return Fail(ppszWhy, "unknown command");
    }
    if (!SearchIsMac(pRec->szTargetMac, ':'))
        return Fail(ppszWhy, "target MAC is not six hex pairs");
    if (!CheckAddrs(pRec, 0, 1, 1, ppszWhy))
        return 0;
    switch (pRec->nCommand) {
    case SEARCH_CMD_SET_SOFTWARE_TYPE:
        if (pRec->nSoftwareType != 1 && pRec->nSoftwareType != 2)
            return Fail(ppszWhy, "software type is neither 1 nor 2");
        break;
    case SEARCH_CMD_SET_MAC:
        if (!SearchIsMac(pRec->szMac, ':'))
            return Fail(ppszWhy, "new MAC is not six hex pairs");
        break;
    case SEARCH_CMD_SET_IP:
        // The current IP has passed above, so this second call looks at the three new addresses
        // alone.
        return CheckAddrs(pRec, 1, 0, 0, ppszWhy);
    case SEARCH_CMD_SET_AUDIO:
        if (pRec->nAudioInType > 1)
            return Fail(ppszWhy, "audio input type is neither 0 nor 1");
        break;
    }
    return 1;
}

} // namespace

void SearchRecordInit(SearchRecord *pRec, int nCommand)
{
    memset(pRec, 0, sizeof(*pRec));
    pRec->nCommand = nCommand;
}

int SearchIsMac(const char *psz, char cSep)
{
    // Six pairs and five separators make 17, so the loop cannot meet the end early. Positions 2,
    // 5, 8, 11 and 14 must hold cSep, the others a hex digit of either case. A short group as in
    // 0:11:22:33:44:55 gives length 16 and fails at once.
    if (!psz || strlen(psz) != 17)
        return 0;
    for (int i = 0; i < 17; i++) {
        if (i % 3 == 2) {
            if (psz[i] != cSep)
                return 0;
        } else if (!IsHexDigit(psz[i])) {
            return 0;
        }
    }
    return 1;
}

int SearchIsPort(const char *psz)
{
    // Five digits at most keep n at 99999 or below, which fits a 32-bit long. Leading zeros count
    // toward the length: 00080 passes as 80, 000080 does not.
    if (!psz || !*psz || strlen(psz) > 5)
        return 0;
    long n = 0;
    for (const char *p = psz; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (*p - '0');
    }
    return n >= 1 && n <= 65535;
}

int SearchIsSettingsCommand(int nCommand)
{
    // Relies on 9 to 12 being consecutive. The result also decides which commands may carry status
    // 3, on writing and on reading.
    return nCommand == SEARCH_CMD_SET_CAMERA || (nCommand >= SEARCH_CMD_SET_SOFTWARE_TYPE && nCommand <= SEARCH_CMD_SET_AUDIO);
}

int SearchRecordEncode(const SearchRecord *pRec, uint8_t *pOut, const char **ppszWhy)
{
    // Clearing comes before the checks: PutText and the two-byte AutoFetchIp rely on zeros around
    // what they write, and after a failed check pOut is all zeros instead of an old record.
    memset(pOut, 0, SEARCH_RECORD_SIZE);
    if (pRec->nStatus == SEARCH_STATUS_REQUEST) {
        if (!CheckRequest(pRec, ppszWhy))
            return 0;
    } else if (pRec->nStatus == SEARCH_STATUS_ANSWER || pRec->nStatus == SEARCH_STATUS_BOOT ||
               pRec->nStatus == SEARCH_STATUS_REFUSED) {
        if (pRec->nStatus == SEARCH_STATUS_REFUSED && !SearchIsSettingsCommand(pRec->nCommand))
            return Fail(ppszWhy, "a refusal answers a settings command only");
        if (!SearchIsMac(pRec->szMac, ':'))
            return Fail(ppszWhy, "MAC is not six hex pairs");
        if (!NetIsIPv4(pRec->szIp))
            return Fail(ppszWhy, "IP is not a dotted IPv4 address");
        // Netmask, gateway and ports are optional in a device's record: empty passes, a filled one
        // must be valid. The reader asks for more in one case, a status 1 answer to a command
        // outside the settings set, where both ports must be present.
        if ((pRec->szNetMask[0] && !NetIsIPv4(pRec->szNetMask)) || (pRec->szGateWay[0] && !NetIsIPv4(pRec->szGateWay)))
            return Fail(ppszWhy, "netmask or gateway is not a dotted IPv4 address");
        if ((pRec->szDataPort[0] && !SearchIsPort(pRec->szDataPort)) ||
            (pRec->szHttpPort[0] && !SearchIsPort(pRec->szHttpPort)))
            return Fail(ppszWhy, "port outside 1..65535");
        if (pRec->nSoftwareType > 2 || pRec->nAudioInType > 1)
            return Fail(ppszWhy, "software type or audio input type out of range");
    } else {
        return Fail(ppszWhy, "unknown status");
    }
    PutU32(pOut + OFF_COMMAND, (uint32_t)pRec->nCommand);
    PutU32(pOut + OFF_STATUS, (uint32_t)pRec->nStatus);
    PutText(pOut, OFF_VERSION, SR_VERSION, pRec->szVersion);
    PutText(pOut, OFF_NAME, SR_NAME, pRec->szName);
    PutText(pOut, OFF_INTERFACE, SR_INTERFACE, pRec->szInterface);
    PutText(pOut, OFF_MAC, SR_MAC, pRec->szMac);
    // An answer to command 2 gets two bytes here but is read back as four; the zeroed bytes 86 and
    // 87 make both agree for values that fit 16 bits.
    if (pRec->nCommand == SEARCH_CMD_SET_CAMERA && pRec->nStatus == SEARCH_STATUS_REQUEST) {
        PutU32(pOut + OFF_AUTOFETCHIP, pRec->uAutoFetchIp);
    } else {
        pOut[OFF_AUTOFETCHIP] = (uint8_t)pRec->uAutoFetchIp;
        pOut[OFF_AUTOFETCHIP + 1] = (uint8_t)(pRec->uAutoFetchIp >> 8);
    }
    PutText(pOut, OFF_NEWIP, SR_ADDR, pRec->szNewIp);
    PutText(pOut, OFF_NEWNETMASK, SR_ADDR, pRec->szNewNetMask);
    PutText(pOut, OFF_NEWGATEWAY, SR_ADDR, pRec->szNewGateWay);
    PutText(pOut, OFF_IP, SR_ADDR, pRec->szIp);
    PutText(pOut, OFF_NETMASK, SR_ADDR, pRec->szNetMask);
    PutText(pOut, OFF_GATEWAY, SR_ADDR, pRec->szGateWay);
    PutText(pOut, OFF_DATAPORT, SR_PORT, pRec->szDataPort);
    PutText(pOut, OFF_HTTPPORT, SR_PORT, pRec->szHttpPort);
    PutText(pOut, OFF_TARGETMAC, SR_MAC, pRec->szTargetMac);
    pOut[OFF_SOFTWARETYPE] = pRec->nSoftwareType;
    pOut[OFF_INSIDEVERSION] = pRec->nInsideVersion;
    pOut[OFF_AUDIOINTYPE] = pRec->nAudioInType;
    pOut[OFF_AUDIOINVOL] = pRec->nAudioInVol > SEARCH_VOLUME_MAX ? SEARCH_VOLUME_MAX : pRec->nAudioInVol;
    PutText(pOut, OFF_WEBVERSION, SR_WEBVERSION, pRec->szWebVersion);
    PutText(pOut, OFF_VIDEODECODER, SR_VIDEODECODER, pRec->szVideoDecoder);
    PutText(pOut, OFF_VENDER, SR_VENDER, pRec->szVender);
    // A request leaves bytes 292 to 519 zero, even when the caller filled these members.
    if (pRec->nStatus != SEARCH_STATUS_REQUEST) {
        PutText(pOut, OFF_UPDATESTATUS, SR_UPDATESTATUS, pRec->szUpdateStatus);
        pOut[OFF_REFUSAL] = pRec->nRefusal;
        // The field's last byte stays NUL: a reader never runs past it.
        PutText(pOut, OFF_REASON, SR_REASON, pRec->szReason);
    }
    return 1;
}

int SearchRecordDecodeAnswer(const uint8_t *pData, size_t nLen, SearchRecord *pRec, const char **ppszWhy)
{
    if (!pData || nLen < SEARCH_RECORD_MIN)
        return Fail(ppszWhy, "shorter than 292 bytes");
    uint8_t aRec[SEARCH_RECORD_SIZE];
    // Missing bytes become zeros, so a 292-byte datagram decodes with an empty update status,
    // refusal 0 and no reason. The copy is capped at the buffer's 520 bytes.
    memset(aRec, 0, sizeof(aRec));
    memcpy(aRec, pData, nLen < sizeof(aRec) ? nLen : sizeof(aRec));
    // From here *pRec is overwritten even when a check below fails, so its content counts only
    // after a return of 1. A datagram that is too short leaves it untouched.
    DecodeFields(aRec, pRec);
    if (pRec->nStatus == SEARCH_STATUS_REFUSED) {
        if (!SearchIsSettingsCommand(pRec->nCommand))
            return Fail(ppszWhy, "a refusal answers a settings command only");
    } else if (pRec->nStatus != SEARCH_STATUS_ANSWER && pRec->nStatus != SEARCH_STATUS_BOOT) {
        return Fail(ppszWhy, "status is neither 1, 2 nor 3");
    }
    if (!SearchIsMac(pRec->szMac, ':'))
        return Fail(ppszWhy, "MAC is not six hex pairs");
    if (!NetIsIPv4(pRec->szIp))
        return Fail(ppszWhy, "IP is not a dotted IPv4 address");
    // A search answer fills the row: its ports must be ports.
    if (pRec->nStatus == SEARCH_STATUS_ANSWER && !SearchIsSettingsCommand(pRec->nCommand) &&
        (!SearchIsPort(pRec->szDataPort) || !SearchIsPort(pRec->szHttpPort)))
        return Fail(ppszWhy, "port outside 1..65535");
    return 1;
}

int SearchRecordDecodeRequest(const uint8_t *pData, size_t nLen, SearchRecord *pRec, const char **ppszWhy)
{
    if (!pData || nLen < SEARCH_RECORD_MIN)
        return Fail(ppszWhy, "shorter than 292 bytes");
    uint8_t aRec[SEARCH_RECORD_SIZE];
    memset(aRec, 0, sizeof(aRec));
    memcpy(aRec, pData, nLen < sizeof(aRec) ? nLen : sizeof(aRec));
    DecodeFields(aRec, pRec);
    if (pRec->nStatus != SEARCH_STATUS_REQUEST)
        return Fail(ppszWhy, "not a request (status is not 0)");
    // SearchRecordEncode runs the same check, so a rule changed in CheckRequest changes what is
    // written and what is accepted together.
    return CheckRequest(pRec, ppszWhy);
}
