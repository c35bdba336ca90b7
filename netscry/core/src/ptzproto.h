// PTZ commands: the protocol table (name=value lines, data/Protocol.dat beside
// the tool), the hex byte string of a command built from its template, the
// device address and the speed, and the serial command text that the device
// writes to its PTZ line ("ptzcmd&baud=%dn81&cmd=0x...").
#ifndef NETSCRY_PTZPROTO_H
#define NETSCRY_PTZPROTO_H

#include <string>
#include <utility>
#include <vector>

class TMediaPlayer;

#define PTZ_TABLE_MISSING_TEXT "Can not find record talbe, please reinstall the program!"
#define PTZ_MAX_BYTES 128 // the most the device writes in one step

// The table: (name, template) lines in file order.
struct PtzProtocolList {
    std::vector<std::pair<std::string, std::string>> lines;
};

struct PtzSerialSettings {
    int nBaudrate = 2400;
};

struct PtzCommandRecord {
    int nCode = 0;    // signed 8-bit: a stop code is the negative of its start code
    int nSpeed = 0;   // 0..63 from the tool
    int nAddress = 1;
    bool bRepeat = false;
};

// Reads name=value lines (blank lines and lines without "=" are skipped;
// CR LF or LF). 1 read; 0 when the file cannot be opened (the caller shows
// PTZ_TABLE_MISSING_TEXT and ends).
int LoadPtzProtocols(const char *pszPath, PtzProtocolList *pList);
// The same from a text.
void LoadPtzProtocolsText(const std::string &strText, PtzProtocolList *pList);
// The command's name ("Left_Start"), or null for a code without one.
const char *PtzCodeName(int nCode);
// The template of a name, or null.
const std::string *PtzFindTemplate(const PtzProtocolList &list, const char *pszName);

// Value of one hex digit (either case; anything else -1), as libmoru's
// HexDigitValue: the tool is built for Windows and cannot link libmoru.
int HexNibble(char c);
// Value of two hex digits; a digit that is none counts 0.
unsigned char HexByte(const char *psz);

// The command's hex string in upper case (empty for a code without a
// template). Returns 0, with an empty string, when it would pass PTZ_MAX_BYTES.
int BuildPtzCode(const PtzProtocolList &list, int nCode, int nAddress, int nSpeed, std::string *pstrOut,
                 int nExtra);
// The serial text of a command: "ptzcmd&baud=%dn81&cmd=0x" and the lower-case
// hex (twice, with "&pause=10" between, when repeated).
std::string PtzCommandText(const PtzProtocolList &list, const PtzSerialSettings &settings,
                           const PtzCommandRecord &cmd);
// Sends PtzCommandText through the player while it is connected. 1 sent.
int SendPtzCommand(const PtzProtocolList &list, const PtzSerialSettings &settings, const PtzCommandRecord &cmd,
                   TMediaPlayer *pPlayer);

#endif
