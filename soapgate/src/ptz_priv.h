// What the PTZ handlers share: radazed.cfg of the request, the checks every
// operation starts with, and running frames on the dome's line.
#ifndef SOAPGATE_PTZ_PRIV_H
#define SOAPGATE_PTZ_PRIV_H

#include <string>

#include "handler.h"
#include "ini/inifile.h"
#include "ptz.h"

#define PTZ_CONFIG_TOKEN "PTZ"
#define PTZ_NODE_TOKEN "PTZNODE1"
#define PTZ_SPACE_BASE "http://www.onvif.org/ver10/tptz/"
#define PTZ_PRESETS_MAX 255
#define PTZ_NAME_MAX 63

// radazed.cfg as loaded for one request; released with the object.
class PtzCfg {
public:
    PtzCfg() = default;
    ~PtzCfg() { ProfileUninit(m_pHandle); }
    PtzCfg(const PtzCfg &) = delete;
    PtzCfg &operator=(const PtzCfg &) = delete;
    // 1 loaded; 0 after filling the CriticalError fault.
    int Load(struct soap *soap);
    const ProfileHandle *Handle() const { return m_pHandle; }
    int Int(const char *pszSection, const char *pszKey, int nDefault) const;
    std::string Str(const char *pszSection, const char *pszKey, const char *pszDefault) const;
    bool Has(const char *pszSection, const char *pszKey) const;
    // The dome's line: PTZ Baud, and Address (Adress when Address is missing).
    PtzLine Line() const;
    // PTZ PTZTimeout (ms), the stop of a continuous move without a timeout.
    int DefaultTimeoutMs() const;
    // PTZ PanTiltSpeedXY as generic speeds 0..1 (1, 1 when missing).
    void DefaultSpeed(float *px, float *py) const;
    // PTZNODE1 HomeSupported.
    bool HomeSupported() const;

private:
    ProfileHandle *m_pHandle = nullptr;
};

enum PtzGate {
    PTZ_GATE_ENABLED,  // PTZ PtzEnable nonzero
    PTZ_GATE_EXACTLY1, // PTZ PtzEnable 1
};
// The start of every PTZ handler: with NeedAuth the account level (nLevel,
// -1 for none), then the file, then the PtzEnable gate. 0 go on; else the
// fault status to return.
int PtzBegin(struct soap *soap, PtzCfg &cfg, int nLevel, PtzGate nGate = PTZ_GATE_ENABLED);
// A profile is PROG_CHN0..3, below MAIN NumProgChns, with its section. 0 go
// on; else the NoProfile fault status.
int PtzProfileCheck(struct soap *soap, const PtzCfg &cfg, const char *pszToken);
// A frame of a move, due nAtMs after the move's first frame.
struct PtzTimedFrame {
    int nAtMs;
    PtzFrame frame;
};
// Runs a move on the line: frames[0] at once; the later frames (a timed
// stop, say) from a process of its own that sends each when it is due, as
// long as no newer command was sent meanwhile (every command supersedes the
// moves before it, so a stop always ends a timed move and nothing of the old
// move follows it). The request never waits for a pause and holds the line
// only while a frame is written. 0 run; else the fault status (the line
// cannot be opened or stays busy).
int PtzRun(struct soap *soap, const PtzCfg &cfg, const PtzTimedFrame *pFrames, int nFrames);
// One frame at once that supersedes the move in progress (a stop, a goto).
int PtzSend(struct soap *soap, const PtzCfg &cfg, const PtzFrame &frame);
// One frame at once that moves nothing (a preset stored or cleared): the
// move in progress goes on and still gets its timed frames.
int PtzSendAside(struct soap *soap, const PtzCfg &cfg, const PtzFrame &frame);
// The axes of a move that runs and that no stop has ended yet: 0, or
// PTZ_MOVING_PANTILT and PTZ_MOVING_ZOOM.
#define PTZ_MOVING_PANTILT 1
#define PTZ_MOVING_ZOOM 2
int PtzMoving(void);
// Printable ASCII, no CR/LF, 1..PTZ_NAME_MAX characters.
bool PtzTextOk(const char *psz);
// The Receiver fault of a store of radazed.cfg that failed.
int PtzStoreFault(struct soap *soap);

#endif
