// PTZ commands (see ptz.h).
#include "ptzproto.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "mediaplayer.h"

namespace {

// Turns a PTZ command code into the serial text a device writes to its line. A code is looked up
// here for its name, the name finds a template in the loaded protocol list, and BuildPtzCode fills
// that template with address and speed to make a hex string. PtzCommandText wraps the hex with the
// line settings, and SendPtzCommand passes the result to the player. The list must be loaded
// first, because a command without a template yields no bytes.
struct CodeName {
    int nCode;
    const char *pszName;
};

// Movement, iris, focus and zoom stop with the negated start code, but scan, light and rain have
// separate positive stop codes. The names are keys into the protocol list, so a changed spelling
// here no longer finds its template.
const CodeName s_aNames[] = {
    {1, "Up_Start"}, {-1, "Up_Stop"}, {2, "Down_Start"}, {-2, "Down_Stop"}, {3, "Left_Start"}, {-3, "Left_Stop"},
    {4, "Right_Start"}, {-4, "Right_Stop"}, {5, "Iris_Add_Start"}, {-5, "Iris_Add_Stop"},
    {6, "Iris_Dec_Start"}, {-6, "Iris_Dec_Stop"}, {7, "Focus_Add_Start"}, {-7, "Focus_Add_Stop"},
    {8, "Focus_Dec_Start"}, {-8, "Focus_Dec_Stop"}, {9, "Zoom_Add_Start"}, {-9, "Zoom_Add_Stop"},
    {10, "Zoom_Dec_Start"}, {-10, "Zoom_Dec_Stop"}, {11, "Set_Point"}, {12, "Clear_Point"}, {13, "Goto_Point"},
    {14, "Zero_Point"}, {15, "Scan_Start"}, {16, "Scan_Stop"}, {17, "Light_Start"}, {18, "Light_Stop"},
    {19, "Rain_Start"}, {20, "Rain_Stop"}, {21, "LeftUp_Start"}, {22, "LeftDown_Start"}, {23, "RightUp_Start"},
    {24, "RightDown_Start"}, {-21, "LeftUp_Stop"}, {-22, "LeftDown_Stop"}, {-23, "RightUp_Stop"},
    {-24, "RightDown_Stop"},
};

// Keeps the low byte only, so the result is two digits: 300 gives "2C".
std::string Hex2(int n)
{
    char sz[8];
    snprintf(sz, sizeof(sz), "%02X", n & 0xFF);
    return sz;
}

// Upper case suffices because the template is upper-cased before its tokens are tested.
bool IsHexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

void LoadPtzProtocolsText(const std::string &strText, PtzProtocolList *pList)
{
    pList->lines.clear();
    std::istringstream in(strText);
    std::string strLine;
    while (std::getline(in, strLine)) {
        size_t nEq = strLine.find('=');
        if (nEq == std::string::npos)
            continue;
        std::string strName = Trim(strLine.substr(0, nEq));
        // Only the first "=" splits a line, so a value may contain more. Repeated names are all
        // kept, and PtzFindTemplate returns the first.
        if (strName.empty() || strName[0] == ';' || strName[0] == '#')
            continue;
        pList->lines.emplace_back(strName, Trim(strLine.substr(nEq + 1)));
    }
}

int LoadPtzProtocols(const char *pszPath, PtzProtocolList *pList)
{
    std::ifstream f(pszPath, std::ios::binary);
    // On failure the caller's list keeps its former lines; it is cleared only once there is text
    // to parse.
    if (!f)
        return 0;
    std::stringstream ss;
    ss << f.rdbuf();
    LoadPtzProtocolsText(ss.str(), pList);
    return 1;
}

const char *PtzCodeName(int nCode)
{
    // Reads the low byte as signed, so 253 and -3 both mean "Left_Stop".
    int n = (signed char)(nCode & 0xFF);
    for (const CodeName &c : s_aNames)
        if (c.nCode == n)
            return c.pszName;
    return nullptr;
}

const std::string *PtzFindTemplate(const PtzProtocolList &list, const char *pszName)
{
    if (!pszName)
        return nullptr;
    for (const auto &l : list.lines)
        if (l.first == pszName)
            return &l.second;
    // A found template is returned as a pointer into the list, valid only until the list is
    // changed or reloaded.
    return nullptr;
}

int HexNibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

unsigned char HexByte(const char *psz)
{
    // A nonempty string makes reading psz[1] valid, if only as the terminator, which counts 0: "A"
    // gives 160.
    if (!psz || !psz[0])
        return 0;
    const int nHi = HexNibble(psz[0]), nLo = HexNibble(psz[1]);
    return (unsigned char)(16 * (nHi < 0 ? 0 : nHi) + (nLo < 0 ? 0 : nLo));
}

// Tokens are comma-separated: "^" is the address, "H" and "V" the speeds, "!" the extra byte, "%"
// a hex modulus, "+n" a checksum over the n tokens before it, and hex digits stand for themselves.
// With "%100,FF,^,00,04,H,V,+5", code 3, address 1 and speed 32, the sum covers 01, 00, 04, 20 and
// 00, giving "FF010004200025".
int BuildPtzCode(const PtzProtocolList &list, int nCode, int nAddress, int nSpeed, std::string *pstrOut, int nExtra)
{
    pstrOut->clear();
    const int nSigned = (signed char)(nCode & 0xFF);
    const std::string *pTemplate = PtzFindTemplate(list, PtzCodeName(nSigned));
    if (!pTemplate)
        return 1;
    std::string strUpper = *pTemplate;
    for (char &c : strUpper)
        c = (char)toupper((unsigned char)c);
    std::vector<std::string> tokens;
    std::stringstream ss(strUpper);
    std::string t;
    while (std::getline(ss, t, ','))
        tokens.push_back(Trim(t));
    // getline does not report the empty field after a final comma, so it is added by hand.
    if (!strUpper.empty() && strUpper.back() == ',')
        tokens.push_back("");
    const bool bPan = nSigned == 3 || nSigned == 4, bTilt = nSigned == 1 || nSigned == 2;
    const bool bDiagonal = nSigned >= 21 && nSigned <= 24;
    long nModulus = 0;
    int nSumFrom = -1, nSumTo = -1;
    std::string strOut;
    for (size_t i = 0; i < tokens.size(); i++) {
        // A reference, so a filled-in placeholder replaces its token and the checksum below adds
        // the value sent.
        std::string &tok = tokens[i];
        // Empty tokens write nothing but keep their index, so they still count in "+n".
        if (tok.empty())
            continue;
        char c = tok[0];
        if (tok == "^") {
            tok = Hex2(nAddress);
            strOut += tok;
        } else if (tok == "H") {
            // Pan codes get the full speed here, diagonals half (63 gives "1F"), and others zero,
            // stop codes included because they are negative.
            tok = Hex2(bPan ? nSpeed : bDiagonal ? nSpeed / 2 : 0);
            strOut += tok;
        } else if (tok == "V") {
            tok = Hex2(bTilt ? nSpeed : bDiagonal ? nSpeed / 2 : 0);
            strOut += tok;
        } else if (tok == "!") {
            tok = Hex2(nExtra);
            strOut += tok;
        } else if (c == '%') {
            nModulus = strtol(tok.c_str() + 1, nullptr, 16);
        } else if (c == '+') {
            // The count is clamped to the tokens there are before it.
            long n = strtol(tok.c_str() + 1, nullptr, 10);
            if (n < 0)
                n = 0;
            if (n > (long)i)
                n = (long)i;
            nSumFrom = (int)i - (int)n;
            nSumTo = (int)i - 1;
        } else if (IsHexChar(c)) {
            strOut += tok;
        }
        // Two hex digits make a byte, so the limit is 256 characters. It is tested again after the
        // checksum has been added.
        if (strOut.size() > 2 * PTZ_MAX_BYTES) {
            pstrOut->clear();
            return 0;
        }
    }
    if (nSumFrom > 0) {
        long nSum = 0;
        for (int i = nSumFrom; i <= nSumTo; i++)
            nSum += HexByte(tokens[(size_t)i].c_str());
        if (nModulus > 0)
            nSum %= nModulus;
        // The checksum goes at the end of the string, wherever its "+" token stood.
        char sz[24];
        snprintf(sz, sizeof(sz), "%02lX", nSum);
        strOut += sz;
    }
    if (strOut.size() > 2 * PTZ_MAX_BYTES) {
        pstrOut->clear();
        return 0;
    }
    *pstrOut = strOut;
    return 1;
}

std::string PtzCommandText(const PtzProtocolList &list, const PtzSerialSettings &settings,
                           const PtzCommandRecord &cmd)
{
    std::string strHex;
    BuildPtzCode(list, cmd.nCode, cmd.nAddress, cmd.nSpeed, &strHex, 0);
    for (char &c : strHex)
        c = (char)tolower((unsigned char)c);
    // With 2400 baud and repeat set, the whole text is
    // "ptzcmd&baud=2400n81&cmd=0x..&pause=10&cmd=0x..", the same hex both times.
    std::string strPart = "&cmd=0x" + strHex;
    if (cmd.bRepeat)
        strPart = strPart + "&pause=10" + strPart;
    char szHead[48];
    snprintf(szHead, sizeof(szHead), "ptzcmd&baud=%dn81", settings.nBaudrate);
    return szHead + strPart;
}

int SendPtzCommand(const PtzProtocolList &list, const PtzSerialSettings &settings, const PtzCommandRecord &cmd,
                   TMediaPlayer *pPlayer)
{
    std::string strText = PtzCommandText(list, settings, cmd);
    return pPlayer && pPlayer->SendToSerial(strText.c_str()) ? 1 : 0;
}
