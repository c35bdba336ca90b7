// The live view's presenter, apart from any window: the URL, the device
// information of its configuration text, the state, rate and frame labels,
// the PTZ pad's codes and pictures, the speed bar, and the relay command.
#ifndef NETSCRY_LIVEVIEW_H
#define NETSCRY_LIVEVIEW_H

#include <string>

#include "mediaplayer.h"
#include "ptzproto.h"

#define LIVE_TEXT_CONNECT_FAIL "Connect IPCAM Fail!"
#define LIVE_SPEED_MAX 63
#define LIVE_SPEED_START 31 // the bar at half
#define LIVE_PTZ_BAUD 2400

// The pad's buttons.
enum {
    LIVE_BT_UP = 0, LIVE_BT_DOWN, LIVE_BT_LEFT, LIVE_BT_RIGHT, LIVE_BT_ZOOMIN, LIVE_BT_ZOOMOUT, LIVE_BT_LEFTUP,
    LIVE_BT_LEFTDOWN, LIVE_BT_RIGHTUP, LIVE_BT_RIGHTDOWN, LIVE_BT_AUTOPAN, LIVE_BUTTONS
};

// "ltsp://IP:PORT/ch1-s1".
std::string LiveViewUrl(const std::string &strIp, const std::string &strPort);

struct CamInfo {
    std::string strVersion; // [MAIN] Version, default "1.0.0.0"
    std::string strAudioIn; // [MAIN] AudioInType: not 0 "MIC", 0 "Line In"
};
CamInfo ShowCamInfo(const std::string &strIni);

// The state label for a notification: "Stopped", "Connecting...", "Paused",
// "Buffering...", "Playing...", or the library's text for any other code.
std::string LiveStateText(int nCode, const std::string &strLibText);
// "( N kbps, " and "NFPS )" of the statistics (bit rate / 1024, frame rate x 100 / 100).
std::string LiveRateText(const PlayerStatistics &st);
std::string LiveFrameText(const PlayerStatistics &st);

// The command code of a pad button (0: none, as for AutoPan).
int LivePadCode(int nButton);
// The picture of the pad: 0 normal; the button's base picture while pressed,
// base + 1 while hovered (direction buttons only).
int LivePadPicture(int nButton, bool bPressed, bool bHover);
// Speed bar: completed parts of a click at x of a bar nWidth wide (0..63).
int LiveSpeedFromClick(int x, int nWidth);
// The speed sent: 63 with Ctrl held, else the bar's.
int LivePtzSpeed(int nBar, bool bCtrl);
// The PTZ command of a press (bDown) or a release of a pad button: address 1,
// no repetition, at 2400 baud. 1 sent (only while connected).
int LivePtz(const PtzProtocolList &list, TMediaPlayer *pPlayer, int nButton, bool bDown, int nSpeed);
// Relay: "setiostate" "5,7,%d", only while connected. 1 sent.
int LiveSetRelay(TMediaPlayer *pPlayer, int nValue);

#endif
