// Live view presenter (see liveview.h).
#include "liveview.h"

#include <stdio.h>
#include <stdlib.h>

#include "toolsettings.h"

std::string LiveViewUrl(const std::string &strIp, const std::string &strPort)
{
    return "ltsp://" + strIp + ":" + strPort + "/ch1-s1";
}

CamInfo ShowCamInfo(const std::string &strIni)
{
    CamInfo info;
    std::string v;
    // The call fills v before the conditional reads it, so a missing key gives the default.
    info.strVersion = IniTextValue(strIni, "MAIN", "Version", &v) ? v : "1.0.0.0";
    // A missing key and text that atoi reads as 0 both end as "Line In".
    bool bMic = IniTextValue(strIni, "MAIN", "AudioInType", &v) && atoi(v.c_str()) != 0;
    info.strAudioIn = bMic ? "MIC" : "Line In";
    return info;
}

std::string LiveStateText(int nCode, const std::string &strLibText)
{
    switch (nCode) {
    case PLAYER_NOTIFY_STOPPED: return "Stopped";
    case PLAYER_NOTIFY_CONNECTING: return "Connecting...";
    case PLAYER_NOTIFY_PAUSED: return "Paused";
    case PLAYER_NOTIFY_BUFFERING: return "Buffering...";
    case PLAYER_NOTIFY_PLAYING: return "Playing...";
    default: return strLibText;
    }
}

// Opens the parenthesis that LiveFrameText closes, so the two labels belong side by side. Division
// drops the fraction: 2047 gives 1kbps.
std::string LiveRateText(const PlayerStatistics &st) { return "( " + std::to_string(st.uBitRate / 1024) + "kbps, "; }

std::string LiveFrameText(const PlayerStatistics &st) { return std::to_string(st.uFrameRate100 / 100) + "FPS )"; }

namespace {

struct Pad {
    int nCode, nPicture;
    bool bHover;
};

// Indexed by the LIVE_BT_ values, so the rows must keep that enum's order. A hover picture is
// nPicture + 1; the zoom rows have no picture and AutoPan has no code.
const Pad s_aPad[LIVE_BUTTONS] = {
    {1, 1, true},   {2, 3, true},   {3, 13, true},  {4, 5, true},   {9, 0, false}, {10, 0, false},
    {21, 15, true}, {22, 17, true}, {23, 7, true},  {24, 9, true},  {0, 11, true},
};

} // namespace

int LivePadCode(int nButton) { return nButton >= 0 && nButton < LIVE_BUTTONS ? s_aPad[nButton].nCode : 0; }

int LivePadPicture(int nButton, bool bPressed, bool bHover)
{
    if (nButton < 0 || nButton >= LIVE_BUTTONS)
        return 0;
    const Pad &p = s_aPad[nButton];
    // Pressed wins over hover; a zoom button still gives 0 here.
    if (bPressed)
        return p.nPicture;
    if (bHover && p.bHover && p.nPicture)
        return p.nPicture + 1;
    return 0;
}

int LiveSpeedFromClick(int x, int nWidth)
{
    if (nWidth <= 0 || x <= 0)
        return 0;
    if (x >= nWidth)
        return LIVE_SPEED_MAX;
    // Rounds down: x = 50 of a width of 100 gives 50 * 63 / 100 = 31.
    return x * LIVE_SPEED_MAX / nWidth;
}

int LivePtzSpeed(int nBar, bool bCtrl) { return bCtrl ? LIVE_SPEED_MAX : nBar; }

int LivePtz(const PtzProtocolList &list, TMediaPlayer *pPlayer, int nButton, bool bDown, int nSpeed)
{
    int nCode = LivePadCode(nButton);
    if (!nCode)
        return 0;
    PtzSerialSettings settings;
    settings.nBaudrate = LIVE_PTZ_BAUD;
    PtzCommandRecord cmd;
    // A release sends the negated code: LEFT is 3 when pressed, -3 when let go. Code 0 has no such
    // pair and has already returned.
    cmd.nCode = bDown ? nCode : -nCode;
    cmd.nSpeed = nSpeed;
    cmd.nAddress = 1;
    cmd.bRepeat = false;
    return SendPtzCommand(list, settings, cmd, pPlayer);
}

int LiveSetRelay(TMediaPlayer *pPlayer, int nValue)
{
    if (!pPlayer->Connected())
        return 0;
    char szArg[16];
    // Any nonzero nValue becomes 1, giving "5,7,1". szArg lives on the stack, so its pointer is
    // valid only until this function returns.
    snprintf(szArg, sizeof(szArg), "5,7,%d", nValue ? 1 : 0);
    return pPlayer->ExtCommand(PLAYER_EXT_NAMED_CMD, (intptr_t) "setiostate", (intptr_t)szArg) != 0;
}
