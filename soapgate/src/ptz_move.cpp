// PTZ service: moves, stop, presets and the home position. A move's first
// frame runs on the line inside the request; its timed stop follows from a
// process of its own (ptz_run.cpp), so the request answers at once and any
// later command, a stop above all, supersedes it.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ptz_priv.h"

namespace {

int PresetFault(struct soap *soap)
{
    return ArgFault(soap, "ter:NoToken", "Token does not exist.", "The requested preset token does not exist");
}

int SpeedFault(struct soap *soap)
{
    return ArgFault(soap, "ter:InvalidSpeed", "Reqested speed out of bounds", "he  requested speed  is out of bounds.");
}

// A preset token of an existing key: its number, else 0.
int ExistingPreset(const PtzCfg &cfg, const char *pszToken)
{
    const int n = PtzPresetNumber(pszToken);
    return n && cfg.Has("PTZ", pszToken) ? n : 0;
}

PtzFrame PresetFrame(int nOp, int nPreset) { return PtzFrame{nOp, 0, nPreset}; }

const PtzFrame kStop = {PTZ_OP_STOP, 0, 0};

// A move's start: account, file, gate and profile.
int BeginMove(struct soap *soap, PtzCfg &cfg, const char *pszProfile)
{
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    return PtzProfileCheck(soap, cfg, pszProfile);
}

int SendStop(struct soap *soap, const PtzCfg &cfg) { return PtzSend(soap, cfg, kStop); }

int HomeNotSupported(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "Home position not supported",
                            "The PTZ node does not support a home position.");
}

} // namespace

// ---- moves ----

int __tptz__ContinuousMove(struct soap *soap, _tptz__ContinuousMove *q, _tptz__ContinuousMoveResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    const ns2__Vector2D *pPt = q->Velocity ? q->Velocity->PanTilt : nullptr;
    const ns2__Vector1D *pZoom = q->Velocity ? q->Velocity->Zoom : nullptr;
    if (!pPt && !pZoom)
        return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:PTZNotSupported", "", "");
    // Without a timeout the move stops after the configured default.
    int nTimeoutMs = cfg.DefaultTimeoutMs();
    if (q->Timeout && (!PtzDurationMs(q->Timeout, PTZ_MOVE_MAX_MS + 1, &nTimeoutMs) || nTimeoutMs > PTZ_MOVE_MAX_MS ||
                       nTimeoutMs <= 0))
        return ArgFault(soap, "ter:TimeoutNotSupported", "Timeout not supported",
                        "The specified timeout argument is not within the supported timeout range.");
    PtzFrame f = kStop;
    const int nPt = pPt ? PtzVelocityFrame(pPt->x, pPt->y, &f) : 0;
    if (nPt < 0 || (pZoom && PtzVelocitySpeed(pZoom->x) < 0))
        return SpeedFault(soap);
    // Zero in every component given is a stop (clients stop a move so).
    if (nPt == 0 && (!pZoom || pZoom->x == 0))
        return SendStop(soap, cfg);
    // Pan, tilt and zoom go in one frame: the zoom speed is the dome's own.
    if (pZoom && pZoom->x != 0)
        f.nOp |= pZoom->x > 0 ? PTZ_OP_ZOOM_IN : PTZ_OP_ZOOM_OUT;
    const PtzTimedFrame aFrames[] = {{0, f}, {nTimeoutMs, kStop}};
    return PtzRun(soap, cfg, aFrames, 2);
}

int __tptz__RelativeMove(struct soap *soap, _tptz__RelativeMove *q, _tptz__RelativeMoveResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    const ns2__PTZVector *t = q->Translation;
    float fPan, fTilt;
    cfg.DefaultSpeed(&fPan, &fTilt);
    if (q->Speed && q->Speed->PanTilt) {
        fPan = q->Speed->PanTilt->x;
        fTilt = q->Speed->PanTilt->y;
    }
    const int nPanSpeed = PtzSpeedByte(fPan), nTiltSpeed = PtzSpeedByte(fTilt);
    if (nPanSpeed < 0 || nTiltSpeed < 0 || (q->Speed && q->Speed->Zoom && PtzSpeedByte(q->Speed->Zoom->x) < 0))
        return SpeedFault(soap);
    PtzFrame fPt = kStop;
    int nPtMs = 0;
    const int nPt = t && t->PanTilt ? PtzTranslationFrame(t->PanTilt->x, t->PanTilt->y, nPanSpeed ? nPanSpeed : PTZ_MAX_SPEED,
                                                            nTiltSpeed ? nTiltSpeed : PTZ_MAX_SPEED, &fPt, &nPtMs)
                                     : 0;
    const float z = t && t->Zoom ? t->Zoom->x : 0;
    if (nPt < 0 || !(z >= -1.0f && z <= 1.0f))
        return ArgFault(soap, "ter:InvalidTranslation", "Translation out of bounds",
                        "The requested translation is out of bounds.");
    const int nZoomOp = z > 0 ? PTZ_OP_ZOOM_IN : z < 0 ? PTZ_OP_ZOOM_OUT : 0;
    const int nZoomMs = (int)(fabsf(z) * PTZ_ZOOM_FULL_MS);
    const bool bPt = nPt > 0 && nPtMs > 0, bZoom = nZoomOp && nZoomMs > 0;
    // A move of nothing sends nothing.
    if (!bPt && !bZoom)
        return SOAP_OK;
    // Both axes start together; the one that is done first leaves the frame.
    if (bPt && bZoom) {
        PtzFrame fBoth = fPt;
        fBoth.nOp |= nZoomOp;
        const PtzFrame fRest = nPtMs > nZoomMs ? fPt : PtzFrame{nZoomOp, 0, 0};
        const int nFirst = nPtMs < nZoomMs ? nPtMs : nZoomMs, nLast = nPtMs < nZoomMs ? nZoomMs : nPtMs;
        if (nFirst == nLast) {
            const PtzTimedFrame aFrames[] = {{0, fBoth}, {nLast, kStop}};
            return PtzRun(soap, cfg, aFrames, 2);
        }
        const PtzTimedFrame aFrames[] = {{0, fBoth}, {nFirst, fRest}, {nLast, kStop}};
        return PtzRun(soap, cfg, aFrames, 3);
    }
    const PtzTimedFrame aFrames[] = {{0, bPt ? fPt : PtzFrame{nZoomOp, 0, 0}}, {bPt ? nPtMs : nZoomMs, kStop}};
    return PtzRun(soap, cfg, aFrames, 2);
}

int __tptz__AbsoluteMove(struct soap *soap, _tptz__AbsoluteMove *q, _tptz__AbsoluteMoveResponse *)
{
    // Not offered: answered alike at every level, no account asked.
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    if (int e = PtzProfileCheck(soap, cfg, q->ProfileToken))
        return e;
    // The dome knows no positions (the node lists no absolute space).
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "Absolute moves not supported",
                            "The PTZ node has no absolute position space.");
}

int __tptz__Stop(struct soap *soap, _tptz__Stop *q, _tptz__StopResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    return SendStop(soap, cfg);
}

// Stops the dome; the fault status when it could not.
int PtzStop(struct soap *soap)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    return SendStop(soap, cfg);
}

// No answer, stopped or not: the client only waits for the connection to close.
int PtzStopRequest(struct soap *soap)
{
    PtzStop(soap);
    soap->keep_alive = 0;
    soap_closesock(soap);
    return SOAP_STOP;
}

int __tptz__StopRequest(struct soap *soap, _tptz__StopRequest *, _tptz__StopRequestResponse *)
{
    return PtzStopRequest(soap);
}

// ---- presets and home ----

int __tptz__GetPresets(struct soap *soap, _tptz__GetPresets *q, _tptz__GetPresetsResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    if (int e = PtzProfileCheck(soap, cfg, q->ProfileToken))
        return e;
    int nWant = cfg.Int("PTZ", "PresetNum", 0);
    if (nWant > PTZ_PRESETS_MAX)
        nWant = PTZ_PRESETS_MAX;
    if (nWant <= 0)
        return SOAP_OK;
    r->Preset = soap_new_ns2__PTZPreset(soap, nWant);
    for (int n = 1; n <= PTZ_PRESETS_MAX && r->__sizePreset < nWant; n++) {
        const std::string strKey = "Preset" + std::to_string(n);
        std::string strName = cfg.Str("PTZ", strKey.c_str(), "");
        if (strName.empty())
            continue;
        ns2__PTZPreset &p = r->Preset[r->__sizePreset++];
        p.token = Dup(soap, strKey);
        p.Name = Dup(soap, strName);
    }
    return SOAP_OK;
}

int __tptz__SetPreset(struct soap *soap, _tptz__SetPreset *q, _tptz__SetPresetResponse *r)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    const bool bName = q->PresetName && *q->PresetName;
    if (bName && !PtzTextOk(q->PresetName))
        return ArgFault(soap, "ter:InvalidPresetName", "Invalid preset name",
                        "The preset name is too long or holds characters that are not allowed.");
    int n = 0;
    bool bNew = false;
    if (q->PresetToken) {
        n = PtzPresetNumber(q->PresetToken);
        if (!n)
            return PresetFault(soap);
        bNew = !cfg.Has("PTZ", q->PresetToken);
    } else {
        for (int i = 1; i <= PTZ_PRESETS_MAX && !n; i++)
            if (!cfg.Has("PTZ", ("Preset" + std::to_string(i)).c_str()))
                n = i;
        if (!n)
            return FillSoapFaultMsg(soap, 0, "ter:Action", "ter:TooManyPresets", "Number of presets limit reached",
                                    "Maximum number of Presets reached.");
        bNew = true;
    }
    const std::string strToken = "Preset" + std::to_string(n);
    if (int e = PtzSendAside(soap, cfg, PresetFrame(PTZ_OP_SET_PRESET, n)))
        return e;
    IniBatch *b = IniBatchOpen(&g_IniMoru, SOAPGATE_CFG);
    bool bOk = b && IniBatchSet(b, "PTZ", strToken.c_str(), bName ? q->PresetName : strToken.c_str());
    // A new key counts, so GetPresets finds it.
    if (bOk && bNew) {
        char sz[16];
        IniBatchGet(b, "PTZ", "PresetNum", sz, sizeof sz, "0");
        bOk = IniBatchSetInt(b, "PTZ", "PresetNum", atoi(sz) + 1);
    }
    bOk = bOk && IniBatchCommit(b);
    IniBatchRelease(b);
    if (!bOk)
        return PtzStoreFault(soap);
    r->PresetToken = Dup(soap, strToken);
    return SOAP_OK;
}

int __tptz__RemovePreset(struct soap *soap, _tptz__RemovePreset *q, _tptz__RemovePresetResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    const int n = ExistingPreset(cfg, q->PresetToken);
    if (!n)
        return PresetFault(soap);
    if (int e = PtzSendAside(soap, cfg, PresetFrame(PTZ_OP_CLEAR_PRESET, n)))
        return e;
    IniBatch *b = IniBatchOpen(&g_IniMoru, SOAPGATE_CFG);
    bool bOk = b && IniBatchRemoveKey(b, "PTZ", q->PresetToken);
    if (bOk) {
        char sz[16];
        IniBatchGet(b, "PTZ", "PresetNum", sz, sizeof sz, "0");
        const int nLeft = atoi(sz) - 1;
        bOk = IniBatchSetInt(b, "PTZ", "PresetNum", nLeft > 0 ? nLeft : 0);
    }
    bOk = bOk && IniBatchCommit(b);
    IniBatchRelease(b);
    return bOk ? SOAP_OK : PtzStoreFault(soap);
}

int __tptz__GotoPreset(struct soap *soap, _tptz__GotoPreset *q, _tptz__GotoPresetResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    const int n = ExistingPreset(cfg, q->PresetToken);
    if (!n)
        return PresetFault(soap);
    // The dome moves at its own preset speed: the request's is not used.
    return PtzSend(soap, cfg, PresetFrame(PTZ_OP_GOTO_PRESET, n));
}

int __tptz__GotoHomePosition(struct soap *soap, _tptz__GotoHomePosition *q, _tptz__GotoHomePositionResponse *)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    if (!cfg.HomeSupported())
        return HomeNotSupported(soap);
    if (cfg.Int("PTZ", "HomePosition", 0) == 0)
        return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:NoHomePosition",
                                "No home position has been defined for this Profile.", "");
    if (int e = PtzProfileCheck(soap, cfg, q->ProfileToken))
        return e;
    return PtzSend(soap, cfg, PresetFrame(PTZ_OP_GOTO_PRESET, PTZ_HOME_PRESET));
}

int __tptz__SetHomePosition(struct soap *soap, _tptz__SetHomePosition *q, _tptz__SetHomePositionResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    // The node says whether there is a home; it is never fixed, so a new one
    // replaces the old.
    if (!cfg.HomeSupported())
        return HomeNotSupported(soap);
    // The home position is the dome's preset 34: stored, not gone to.
    if (int e = PtzSendAside(soap, cfg, PresetFrame(PTZ_OP_SET_PRESET, PTZ_HOME_PRESET)))
        return e;
    if (cfg.Int("PTZ", "HomePosition", 0) == 1)
        return SOAP_OK;
    return write_profile_int("PTZ", "HomePosition", 1, SOAPGATE_CFG) ? SOAP_OK : PtzStoreFault(soap);
}
