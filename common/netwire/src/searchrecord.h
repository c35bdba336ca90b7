// The search and settings record: 520 bytes exchanged by UDP broadcast between
// the tool (port 24679) and the devices (port 24678). Little-endian integers,
// NUL-padded ASCII texts, written and read field by field at fixed offsets.
//
// Reading is strict: a datagram that is too short, of an unknown status, or
// whose MAC, IP or ports are not what they must be is refused with a reason,
// never half read. Writing carries checked values only.
#ifndef NETWIRE_SEARCHRECORD_H
#define NETWIRE_SEARCHRECORD_H

#include <stddef.h>
#include <stdint.h>

#define SEARCH_DEVICE_PORT 24678
#define SEARCH_TOOL_PORT 24679
#define SEARCH_RECORD_SIZE 520
#define SEARCH_RECORD_MIN 292 // the fields the tool needs end here

#define SEARCH_CMD_SEARCH 1
#define SEARCH_CMD_SET_CAMERA 2
#define SEARCH_CMD_SET_SOFTWARE_TYPE 9
#define SEARCH_CMD_SET_MAC 10
#define SEARCH_CMD_SET_IP 11
#define SEARCH_CMD_SET_AUDIO 12

#define SEARCH_STATUS_REQUEST 0
#define SEARCH_STATUS_ANSWER 1
#define SEARCH_STATUS_BOOT 2
// A device's answer to a settings command it did not take: Refusal says the
// kind, Reason why. Tools that know only 1 and 2 ignore it.
#define SEARCH_STATUS_REFUSED 3

// Refusal kinds (what the sender can do about it).
enum {
    SEARCH_REFUSED_NONE = 0,
    SEARCH_REFUSED_WINDOW = 1,   // outside the settings window, or records are off
    SEARCH_REFUSED_STARTING = 2, // the device is not ready for records yet
    SEARCH_REFUSED_VALUE = 3,    // the device does not take the values
    SEARCH_REFUSED_FAILED = 4    // the device could not apply them
};

#define SEARCH_VOLUME_MAX 99

// Field widths in the record (a text holds at most width - 1 characters when
// written; a reader takes up to the whole width).
enum {
    SR_VERSION = 16, SR_NAME = 24, SR_INTERFACE = 16, SR_MAC = 20, SR_ADDR = 20, SR_PORT = 8,
    SR_WEBVERSION = 16, SR_VIDEODECODER = 16, SR_VENDER = 12, SR_UPDATESTATUS = 128, SR_REASON = 99
};

// One record, decoded. Texts are NUL-terminated (one byte more than the field).
struct SearchRecord {
    int32_t nCommand;
    int32_t nStatus;
    char szVersion[SR_VERSION + 1];
    char szName[SR_NAME + 1];
    char szInterface[SR_INTERFACE + 1];
    char szMac[SR_MAC + 1];
    uint32_t uAutoFetchIp; // 16 bits in answers, a 32-bit word in command 2
    char szNewIp[SR_ADDR + 1];
    char szNewNetMask[SR_ADDR + 1];
    char szNewGateWay[SR_ADDR + 1];
    char szIp[SR_ADDR + 1];
    char szNetMask[SR_ADDR + 1];
    char szGateWay[SR_ADDR + 1];
    char szDataPort[SR_PORT + 1];
    char szHttpPort[SR_PORT + 1];
    char szTargetMac[SR_MAC + 1];
    uint8_t nSoftwareType;
    uint8_t nInsideVersion;
    uint8_t nAudioInType;
    uint8_t nAudioInVol;
    char szWebVersion[SR_WEBVERSION + 1];
    char szVideoDecoder[SR_VIDEODECODER + 1];
    char szVender[SR_VENDER + 1];
    // Answers and boot notices: what became of the firmware image the device
    // tried to install at its last start (empty: none). In the first bytes of
    // the part that was reserved; a datagram that stops at 292 has none.
    char szUpdateStatus[SR_UPDATESTATUS + 1];
    // Answers to settings commands (status 1 or 3): why it was refused, or
    // what came of it ("nothing to change"); Refusal one of SEARCH_REFUSED_*
    // (status 3). After the firmware status, in the part that was reserved.
    uint8_t nRefusal;
    char szReason[SR_REASON + 1];
};

// Everything 0 (empty texts), then the command.
void SearchRecordInit(SearchRecord *pRec, int nCommand);

// Six two-digit hex groups joined by cSep (':' or '-'). 1 or 0.
int SearchIsMac(const char *pszText, char cSep);
// A decimal port 1..65535 without sign or blanks. 1 or 0.
int SearchIsPort(const char *pszText);

// Writes the record into pOut (SEARCH_RECORD_SIZE bytes). Checks what the
// command carries (addresses IPv4, MACs hex, types 1/2 and 0/1, ports);
// the volume is cut to 99. 1 written; 0 with *ppszWhy naming the bad field
// (pOut then holds nothing usable).
int SearchRecordEncode(const SearchRecord *pRec, uint8_t *pOut, const char **ppszWhy);

// Reads a device's datagram (an answer or a boot notice, status 1 or 2; or a
// refusal, status 3 with a settings command).
// 1 accepted into *pRec; 0 refused with *ppszWhy. Bytes past 520 are ignored.
int SearchRecordDecodeAnswer(const uint8_t *pData, size_t nLen, SearchRecord *pRec, const char **ppszWhy);
// Reads a tool's request (status 0, command 1, 2 or 9..12, with the fields
// that command needs checked). 1 or 0 with *ppszWhy.
int SearchRecordDecodeRequest(const uint8_t *pData, size_t nLen, SearchRecord *pRec, const char **ppszWhy);

// A command of the settings set (2, 9..12).
int SearchIsSettingsCommand(int nCommand);

#endif
