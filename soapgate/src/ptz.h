// The PTZ service: one dome on the PTZ serial line, driven with Pelco-D
// frames that run as PTZ command texts (ptzcmd.h) inside the request. The
// configuration (token "PTZ"), the node ("PTZNODE1"), presets and the home
// flag live in radazed.cfg, sections PTZ and PTZNODE1.
#ifndef SOAPGATE_PTZ_H
#define SOAPGATE_PTZ_H

#include <stddef.h>

struct soap;
struct ns2__PTZConfiguration;
struct ProfileHandle;

// The PTZ configuration of section PTZ, allocated in the context (the
// runtime frees it with the response). pCfg is a loaded radazed.cfg, or null
// to load it here. Null when the file cannot be loaded.
struct ns2__PTZConfiguration *BuildPtzConfiguration(struct soap *soap, const struct ProfileHandle *pCfg);

// ---- command texts (pure, for tests) ----

#define PTZ_TEXT_SIZE 128      // a command text with its NUL
#define PTZ_MAX_SPEED 63       // Pelco-D pan and tilt speed
#define PTZ_PAUSE_MAX_MS 10000 // the pause of a command text (the interpreter's cap)
#define PTZ_MOVE_MAX_MS 768000 // a timed move: the longest PTZ timeout offered
#define PTZ_HOME_PRESET 34
// The generic spaces' full scale: a relative pan of 1 turns half round, a
// tilt of 1 goes the whole tilt range; at full speed these take the times below.
#define PTZ_PAN_FULL_DEG 180.0f
#define PTZ_TILT_FULL_DEG 45.0f
#define PTZ_TURN_MS 12000      // 360 degrees of pan at full speed
#define PTZ_TILT_90_MS 6000    // 90 degrees of tilt at full speed
#define PTZ_ZOOM_FULL_MS 3000  // a relative zoom of 1

// Pelco-D command 2 values.
enum PtzOp {
    PTZ_OP_STOP = 0x00,
    PTZ_OP_RIGHT = 0x02,
    PTZ_OP_LEFT = 0x04,
    PTZ_OP_UP = 0x08,
    PTZ_OP_DOWN = 0x10,
    PTZ_OP_UP_RIGHT = 0x0A,
    PTZ_OP_DOWN_RIGHT = 0x12,
    PTZ_OP_UP_LEFT = 0x0C,
    PTZ_OP_DOWN_LEFT = 0x14,
    PTZ_OP_ZOOM_IN = 0x20,
    PTZ_OP_ZOOM_OUT = 0x40,
    PTZ_OP_SET_PRESET = 0x03,
    PTZ_OP_CLEAR_PRESET = 0x05,
    PTZ_OP_GOTO_PRESET = 0x07,
};

// One frame's variable part: command 2, data 1, data 2.
struct PtzFrame {
    int nOp;
    int nData1;
    int nData2;
};

// The line settings every text starts with.
struct PtzLine {
    int nBaud;    // PTZ Baud
    int nAddress; // Pelco-D address, 0..255
};

// "baud=<rate>n81&cmd=ff<6 bytes>", and with nPauseMs >= 0 also
// "&pause=<ms>&cmd=<stop frame>" (the pause cut to PTZ_PAUSE_MAX_MS). Frame
// bytes are taken modulo 256. 1 written into pszOut (PTZ_TEXT_SIZE bytes), 0 not.
int PtzCommandString(char *pszOut, size_t nSize, const PtzLine &line, const PtzFrame &frame, int nPauseMs);

// A component of the generic velocity space, -1..1: the speed byte, 0 for 0,
// else |v| * 63 cut to a whole number, at least 1 (so the map only grows
// with |v|); -1 outside -1..1 (NaN too).
int PtzVelocitySpeed(float v);
// A speed of the generic speed space, 0..1: the speed byte 1..63 as above;
// 0 for 0 (no speed); -1 outside 0..1.
int PtzSpeedByte(float s);
// The frame of a generic pan-tilt velocity: 1 with the frame, 0 for x = y = 0
// (no move), -1 for a component out of range.
int PtzVelocityFrame(float x, float y, PtzFrame *pFrame);
// The frame and pause of a relative move in the generic translation space
// (x of PTZ_PAN_FULL_DEG, y of PTZ_TILT_FULL_DEG) at the speed bytes given
// (1..63): the pause of each axis is its full-speed time times 63 / speed;
// a diagonal takes the longer one. 1 with both, 0 for x = y = 0 (nothing to
// move), -1 for a translation out of -1..1.
int PtzTranslationFrame(float x, float y, int nPanSpeed, int nTiltSpeed, PtzFrame *pFrame, int *pnPauseMs);
// An xs:duration ("PT1.5S", "P1DT2H", ...) in milliseconds, cut to nCapMs.
// 1 parsed, 0 not a duration (or negative).
int PtzDurationMs(const char *pszDuration, int nCapMs, int *pnMs);
// Milliseconds as an xs:duration ("PT1S", "PT0.5S", "PT12M48S"); negative as 0.
void PtzDurationText(int nMs, char *pszOut, size_t nSize);
// The preset number of a token "Preset<n>", n 1..255 without sign or leading
// zero; 0 for any other text.
int PtzPresetNumber(const char *pszToken);

#endif
