// PTZ service: moves, stop, presets and the home position. Every dome
// command runs on the line inside the request; timed moves hold it for their
// pause.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ptz_priv.h"

namespace {

const int kZoomStepMs = 100;    // per unit of relative zoom
const float kZoomRelMax = 30.0f;

int PresetFault(struct soap *soap)
{
    return ArgFault(soap, "ter:NoToken", "Token does not exist.", "The requested preset token does not exist");
}

// A preset token of an existing key: its number, else 0.
int ExistingPreset(const PtzCfg &cfg, const char *pszToken)
{
    const int n = PtzPresetNumber(pszToken);
    return n && cfg.Has("PTZ", pszToken) ? n : 0;
}

PtzFrame PresetFrame(int nOp, int nPreset) { return PtzFrame{nOp, 0, nPreset}; }

// A move's start: account, file, gate and profile.
int BeginMove(struct soap *soap, PtzCfg &cfg, const char *pszProfile)
{
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    return PtzProfileCheck(soap, cfg, pszProfile);
}

int SendStop(struct soap *soap, const PtzCfg &cfg) { return PtzSend(soap, cfg, PtzFrame{PTZ_OP_STOP, 0, 0}, -1); }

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
    int nPauseMs = -1;
    if (q->Timeout && !PtzDurationMs(q->Timeout, PTZ_PAUSE_MAX_MS, &nPauseMs))
        return ArgFault(soap, "ter:TimeoutNotSupported", "Timeout not supported",
                        "The specified timeout argument is not within the supported timeout range.");
    PtzFrame f;
    const int nPt = pPt ? PtzVelocityFrame(pPt->x, pPt->y, &f) : 0;
    if (nPt < 0 || (pZoom && PtzVelocitySpeed(pZoom->x) < 0))
        return ArgFault(soap, "ter:InvalidSpeed", "Reqested speed out of bounds",
                        "he  requested speed  is out of bounds.");
    // Zero in every component given is a stop (clients stop a move so).
    if (nPt == 0 && (!pZoom || pZoom->x == 0))
        return SendStop(soap, cfg);
    if (nPt > 0) {
        if (int e = PtzSend(soap, cfg, f, nPauseMs))
            return e;
    }
    // The zoom follows once the pan-tilt text has run; its speed is not used.
    if (pZoom && pZoom->x != 0)
        return PtzSend(soap, cfg, PtzFrame{pZoom->x > 0 ? PTZ_OP_ZOOM_IN : PTZ_OP_ZOOM_OUT, 0, 0}, nPauseMs);
    return SOAP_OK;
}

int __tptz__RelativeMove(struct soap *soap, _tptz__RelativeMove *q, _tptz__RelativeMoveResponse *)
{
    PtzCfg cfg;
    if (int e = BeginMove(soap, cfg, q->ProfileToken))
        return e;
    const ns2__PTZVector *t = q->Translation;
    float fPanSpeed = 0, fTiltSpeed = 0;
    if (q->Speed && q->Speed->PanTilt && q->Speed->Zoom) {
        fPanSpeed = q->Speed->PanTilt->x;
        fTiltSpeed = q->Speed->PanTilt->y;
    }
    if (t && t->PanTilt) {
        PtzFrame f;
        int nPauseMs = 0;
        if (!PtzTranslationFrame(t->PanTilt->x, t->PanTilt->y, fPanSpeed, fTiltSpeed, &f, &nPauseMs))
            return ArgFault(soap, "ter:InvalidTranslation", "Translation out of bounds",
                            "The requested translation is out of bounds.");
        if (int e = PtzSend(soap, cfg, f, nPauseMs))
            return e;
    }
    if (t && t->Zoom) {
        const float z = t->Zoom->x;
        if (z != 0 && z >= -kZoomRelMax && z <= kZoomRelMax)
            return PtzSend(soap, cfg, PtzFrame{z > 0 ? PTZ_OP_ZOOM_IN : PTZ_OP_ZOOM_OUT, 0, 0},
                           (int)(fabsf(z) * kZoomStepMs));
    }
    return SOAP_OK;
}

int __tptz__AbsoluteMove(struct soap *soap, _tptz__AbsoluteMove *q, _tptz__AbsoluteMoveResponse *)
{
    // The dome knows no positions: accepted without effect.
    PtzCfg cfg;
    return BeginMove(soap, cfg, q->ProfileToken);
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
    if (int e = PtzSend(soap, cfg, PresetFrame(PTZ_OP_SET_PRESET, n), -1))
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
    if (int e = PtzSend(soap, cfg, PresetFrame(PTZ_OP_CLEAR_PRESET, n), -1))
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
    return PtzSend(soap, cfg, PresetFrame(PTZ_OP_GOTO_PRESET, n), -1);
}

int __tptz__GotoHomePosition(struct soap *soap, _tptz__GotoHomePosition *q, _tptz__GotoHomePositionResponse *)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    if (cfg.Int("PTZ", "HomePosition", 0) == 0)
        return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:NoHomePosition",
                                "No home position has been defined for this Profile.", "");
    if (int e = PtzProfileCheck(soap, cfg, q->ProfileToken))
        return e;
    return PtzSend(soap, cfg, PresetFrame(PTZ_OP_GOTO_PRESET, PTZ_HOME_PRESET), -1);
}

int __tptz__SetHomePosition(struct soap *soap, _tptz__SetHomePosition *, _tptz__SetHomePositionResponse *)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    if (cfg.Int("PTZ", "HomePosition", 0) != 0)
        return FillSoapFaultMsg(soap, 1, "ter:Action", "ter:CannotOverwriteHome", "Home position cannot be overwritten ",
                                "The  home  position  is  fixed and cannot be overwritten.");
    // The home position is the dome's preset 34: stored, not gone to.
    if (int e = PtzSend(soap, cfg, PresetFrame(PTZ_OP_SET_PRESET, PTZ_HOME_PRESET), -1))
        return e;
    return write_profile_int("PTZ", "HomePosition", 1, SOAPGATE_CFG) ? SOAP_OK : PtzStoreFault(soap);
}
