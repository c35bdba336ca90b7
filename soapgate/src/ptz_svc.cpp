// PTZ service: the configuration, its options, the node, the status and the
// checks every PTZ operation shares.
#include <stdio.h>
#include <string.h>

#include "media_model.h"
#include "ptz_priv.h"
#include "ptzcmd.h"

namespace {

const char kPanTiltLimits[] = "180.0,-180.0,45.0,-45.0";
const char kZoomLimitsOptions[] = "90,0";
const int kTimeoutMaxMs = 768000;
const char kAuxCommand[] = "baud=2400n81&cmd=ff01000700222A";

char *Space(struct soap *soap, const char *pszPath) { return Dup(soap, std::string(PTZ_SPACE_BASE) + pszPath); }

ns2__FloatRange *Range(struct soap *soap, float fMin, float fMax)
{
    ns2__FloatRange *p = soap_new_ns2__FloatRange(soap);
    p->Min = fMin;
    p->Max = fMax;
    return p;
}

ns2__Space2DDescription *Space2D(struct soap *soap, const char *pszPath, float x0, float x1, float y0, float y1)
{
    ns2__Space2DDescription *p = soap_new_ns2__Space2DDescription(soap);
    p->URI = Space(soap, pszPath);
    p->XRange = Range(soap, x0, x1);
    p->YRange = Range(soap, y0, y1);
    return p;
}

ns2__Space1DDescription *Space1D(struct soap *soap, const char *pszPath, float x0, float x1)
{
    ns2__Space1DDescription *p = soap_new_ns2__Space1DDescription(soap);
    p->URI = Space(soap, pszPath);
    p->XRange = Range(soap, x0, x1);
    return p;
}

// "max,min" of ZoomLimits; 0 when it does not parse.
int ZoomRange(const std::string &s, float *pMin, float *pMax)
{
    return sscanf(s.c_str(), "%f,%f", pMax, pMin) == 2;
}

// The zoom range of the relative space: ZoomLimits, or the options' default.
void ZoomLimitsOf(const PtzCfg &cfg, float *pMin, float *pMax)
{
    if (!ZoomRange(cfg.Str("PTZ", "ZoomLimits", kZoomLimitsOptions), pMin, pMax))
        ZoomRange(kZoomLimitsOptions, pMin, pMax);
}

ns2__PTZNode *BuildNode(struct soap *soap, const PtzCfg &cfg, bool bAbsolute)
{
    ns2__PTZNode *n = soap_new_ns2__PTZNode(soap);
    n->token = Dup(soap, PTZ_NODE_TOKEN);
    std::string strName = cfg.Str(PTZ_NODE_TOKEN, "Name", "");
    if (!strName.empty())
        n->Name = Dup(soap, strName);
    n->MaximumNumberOfPresets = cfg.Int(PTZ_NODE_TOKEN, "MaxPresets", 32);
    n->HomeSupported = cfg.Int(PTZ_NODE_TOKEN, "HomeSupported", 0) != 0;
    ns2__PTZSpaces *s = soap_new_ns2__PTZSpaces(soap);
    if (bAbsolute) {
        s->__sizeAbsolutePanTiltPositionSpace = 1;
        s->AbsolutePanTiltPositionSpace = Space2D(soap, "PanTiltSpaces/PositionGenericSpace", 1, 180, 1, 90);
        s->__sizeAbsoluteZoomPositionSpace = 1;
        s->AbsoluteZoomPositionSpace = Space1D(soap, "ZoomSpaces/PositionGenericSpace", 0, 10);
    }
    s->__sizeRelativePanTiltTranslationSpace = 1;
    s->RelativePanTiltTranslationSpace = Space2D(soap, "PanTiltSpaces/TranslationGenericSpace", -180, 180, -45, 45);
    float fMin, fMax;
    if (cfg.Has("PTZ", "ZoomLimits")) {
        ZoomLimitsOf(cfg, &fMin, &fMax);
        s->__sizeRelativeZoomTranslationSpace = 1;
        s->RelativeZoomTranslationSpace = Space1D(soap, "ZoomSpaces/TranslationGenericSpace", fMin, fMax);
    }
    s->__sizeContinuousPanTiltVelocitySpace = 1;
    s->ContinuousPanTiltVelocitySpace = Space2D(soap, "PanTiltSpaces/VelocityGenericSpace", -63, 63, -63, 63);
    s->__sizeContinuousZoomVelocitySpace = 1;
    s->ContinuousZoomVelocitySpace = Space1D(soap, "ZoomSpaces/VelocityGenericSpace", -63, 63);
    s->__sizePanTiltSpeedSpace = 1;
    s->PanTiltSpeedSpace = Space1D(soap, "PanTiltSpaces/GenericSpeedSpace", 0, 63);
    s->__sizeZoomSpeedSpace = 1;
    s->ZoomSpeedSpace = Space1D(soap, "ZoomSpaces/ZoomGenericSpeedSpace", 0, 10);
    n->SupportedPTZSpaces = s;
    return n;
}

int NoToken(struct soap *soap)
{
    return ArgFault(soap, "ter:NoToken", "Token does not exist.", "The requested Configuration token does not exist");
}

} // namespace

// ---- shared checks ----

int PtzCfg::Load(struct soap *soap)
{
    if (!m_pHandle)
        m_pHandle = ProfileInit(SOAPGATE_CFG);
    if (m_pHandle)
        return 1;
    FillSoapFaultMsg(soap, 1, "ter:CriticalError", nullptr, "Critical Error",
                     "The device has encountered an error condition which it cannot recover by itself and "
                     "needs reset or power cycle.");
    return 0;
}

int PtzCfg::Int(const char *pszSection, const char *pszKey, int nDefault) const
{
    return ProfileGetInt(pszSection, pszKey, nDefault, m_pHandle);
}

std::string PtzCfg::Str(const char *pszSection, const char *pszKey, const char *pszDefault) const
{
    char sz[256];
    ProfileGetStr(pszSection, pszKey, sz, sizeof sz, pszDefault, m_pHandle);
    return sz;
}

bool PtzCfg::Has(const char *pszSection, const char *pszKey) const
{
    char sz[2];
    return ProfileGetStr(pszSection, pszKey, sz, sizeof sz, nullptr, m_pHandle) == 1;
}

PtzLine PtzCfg::Line() const
{
    PtzLine line;
    line.nBaud = Int("PTZ", "Baud", 2400);
    // Merges and the Windows tool write Address; Adress is the old key.
    line.nAddress = Has("PTZ", "Address") ? Int("PTZ", "Address", 1) : Int("PTZ", "Adress", 1);
    return line;
}

int PtzBegin(struct soap *soap, PtzCfg &cfg, int nLevel, PtzGate nGate)
{
    if (nLevel >= 0) {
        if (int e = NeedLevel(soap, nLevel))
            return e;
    }
    if (!cfg.Load(soap))
        return SOAP_FAULT;
    const int nEnable = cfg.Int("PTZ", "PtzEnable", 0);
    // Without the dome nothing goes to the line: another device may hang there.
    if (nGate == PTZ_GATE_EXACTLY1 ? nEnable != 1 : nEnable == 0)
        return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:PTZNotSupported", "PTZ not supported",
                                "PTZ is not supported by the NVT.");
    return 0;
}

int PtzProfileCheck(struct soap *soap, const PtzCfg &cfg, const char *pszToken)
{
    // The media service's one token rule.
    if (MediaTokenIndex(cfg.Handle(), MEDIA_PROFILE, pszToken) >= 0)
        return 0;
    return ArgFault(soap, "ter:NoProfile", "The profile does not exist", nullptr);
}

int PtzSend(struct soap *soap, const PtzCfg &cfg, const PtzFrame &frame, int nPauseMs)
{
    char szText[PTZ_TEXT_SIZE];
    if (PtzCommandString(szText, sizeof szText, cfg.Line(), frame, nPauseMs) && RunSerialCommand(szText) == 1)
        return 0;
    return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "PTZ line not available",
                            "The command could not be sent to the PTZ unit.");
}

bool PtzTextOk(const char *psz) { return AccountTextOk(psz, PTZ_NAME_MAX, 0) != 0; }

int PtzStoreFault(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not stored",
                            "The device could not store the PTZ settings.");
}

// ---- the configuration ----

ns2__PTZConfiguration *BuildPtzConfiguration(struct soap *soap, const ProfileHandle *pCfg)
{
    ProfileHandle *pOwn = pCfg ? nullptr : ProfileInit(SOAPGATE_CFG);
    const ProfileHandle *h = pCfg ? pCfg : pOwn;
    if (!h)
        return nullptr;
    char sz[256];
    ns2__PTZConfiguration *c = soap_new_ns2__PTZConfiguration(soap);
    ProfileGetStr("PTZ", "Name", sz, 64, "DOM", h);
    c->Name = soap_strdup(soap, sz);
    c->UseCount = 1;
    c->token = Dup(soap, PTZ_CONFIG_TOKEN);
    c->NodeToken = Dup(soap, PTZ_NODE_TOKEN);
    c->DefaultAbsolutePantTiltPositionSpace = Space(soap, "PanTiltSpaces/SphericalPositionSpace");
    c->DefaultAbsoluteZoomPositionSpace = Space(soap, "ZoomSpaces/PositionSpaceMillimeter");
    c->DefaultRelativePanTiltTranslationSpace = Space(soap, "PanTiltSpaces/SphericalTranslation");
    c->DefaultRelativeZoomTranslationSpace = Space(soap, "ZoomSpaces/TranslationSpaceMillimeter");
    c->DefaultContinuousPanTiltVelocitySpace = Space(soap, "PanTiltSpaces/VelocitySpaceDegrees");
    c->DefaultContinuousZoomVelocitySpace = Space(soap, "ZoomSpaces/VelocitySpaceMillimeter");

    c->DefaultPTZSpeed = soap_new_ns2__PTZSpeed(soap);
    ns2__Vector2D *v = soap_new_ns2__Vector2D(soap);
    ProfileGetStr("PTZ", "PanTiltSpeedXY", sz, sizeof sz, "", h);
    if (sscanf(sz, "%f,%f", &v->x, &v->y) != 2)
        v->x = v->y = 0;
    v->space = Space(soap, "PanTiltSpaces/SpeedSpaceDegrees");
    c->DefaultPTZSpeed->PanTilt = v;

    char szDur[32];
    PtzDurationText(ProfileGetInt("PTZ", "PTZTimeout", 1000, h), szDur, sizeof szDur);
    c->DefaultPTZTimeout = soap_strdup(soap, szDur);

    float a[4];
    ProfileGetStr("PTZ", "PanTiltLimits", sz, sizeof sz, kPanTiltLimits, h);
    if (sscanf(sz, "%f,%f,%f,%f", &a[0], &a[1], &a[2], &a[3]) != 4)
        sscanf(kPanTiltLimits, "%f,%f,%f,%f", &a[0], &a[1], &a[2], &a[3]);
    c->PanTiltLimits = soap_new_ns2__PanTiltLimits(soap);
    c->PanTiltLimits->Range = Space2D(soap, "PanTiltSpaces/TranslationGenericSpace", a[1], a[0], a[3], a[2]);

    float fMin = 0, fMax = 0;
    if (ProfileGetStr("PTZ", "ZoomLimits", sz, sizeof sz, nullptr, h) == 1 && ZoomRange(sz, &fMin, &fMax)) {
        c->ZoomLimits = soap_new_ns2__ZoomLimits(soap);
        c->ZoomLimits->Range = Space1D(soap, "ZoomSpaces", fMin, fMax);
    }
    ProfileUninit(pOwn);
    return c;
}

int __tptz__GetConfigurations(struct soap *soap, _tptz__GetConfigurations *, _tptz__GetConfigurationsResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    r->PTZConfiguration = BuildPtzConfiguration(soap, cfg.Handle());
    r->__sizePTZConfiguration = 1;
    return SOAP_OK;
}

int __tptz__GetConfiguration(struct soap *soap, _tptz__GetConfiguration *q, _tptz__GetConfigurationResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1, PTZ_GATE_EXACTLY1))
        return e;
    if (!q->PTZConfigurationToken || strcmp(q->PTZConfigurationToken, PTZ_CONFIG_TOKEN) != 0)
        return NoToken(soap);
    r->PTZConfiguration = BuildPtzConfiguration(soap, cfg.Handle());
    return SOAP_OK;
}

int __tptz__SetConfiguration(struct soap *soap, _tptz__SetConfiguration *q, _tptz__SetConfigurationResponse *)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    const ns2__PTZConfiguration *c = q->PTZConfiguration;
    if (!c || !c->token || strcmp(c->token, PTZ_CONFIG_TOKEN) != 0)
        return ArgFault(soap, "ter:NoConfig", "No such configuration", "No such configuration exist.");
    // Everything is checked before anything is written.
    auto refuse = [soap]() {
        return ArgFault(soap, "ter:ConfigModify", "Parameters can not be set",
                        "The configuration parameters are not possible to set.");
    };
    if ((c->Name && !PtzTextOk(c->Name)) || (c->NodeToken && !PtzTextOk(c->NodeToken)))
        return refuse();
    int nTimeoutMs = -1;
    if (c->DefaultPTZTimeout &&
        (!PtzDurationMs(c->DefaultPTZTimeout, kTimeoutMaxMs + 1, &nTimeoutMs) || nTimeoutMs > kTimeoutMaxMs))
        return refuse();
    const ns2__Vector2D *pSpeed = c->DefaultPTZSpeed ? c->DefaultPTZSpeed->PanTilt : nullptr;
    const ns2__Space2DDescription *pLim = c->PanTiltLimits ? c->PanTiltLimits->Range : nullptr;
    if (pLim && (!pLim->XRange || !pLim->YRange))
        return refuse();

    IniBatch *b = IniBatchOpen(&g_IniMoru, SOAPGATE_CFG);
    if (!b)
        return PtzStoreFault(soap);
    char sz[160];
    bool bOk = true;
    if (c->Name)
        bOk = bOk && IniBatchSet(b, "PTZ", "Name", c->Name);
    if (c->NodeToken)
        bOk = bOk && IniBatchSet(b, "PTZ", "NodeToken", c->NodeToken);
    if (nTimeoutMs >= 0)
        bOk = bOk && IniBatchSetInt(b, "PTZ", "PTZTimeout", nTimeoutMs);
    if (pSpeed) {
        snprintf(sz, sizeof sz, "%f,%f", pSpeed->x, pSpeed->y);
        bOk = bOk && IniBatchSet(b, "PTZ", "PanTiltSpeedXY", sz);
    }
    if (pLim) {
        snprintf(sz, sizeof sz, "%f,%f,%f,%f", pLim->XRange->Max, pLim->XRange->Min, pLim->YRange->Max,
                 pLim->YRange->Min);
        bOk = bOk && IniBatchSet(b, "PTZ", "PanTiltLimits", sz);
    }
    bOk = bOk && IniBatchCommit(b);
    IniBatchRelease(b);
    return bOk ? SOAP_OK : PtzStoreFault(soap);
}

int __tptz__GetConfigurationOptions(struct soap *soap, _tptz__GetConfigurationOptions *q,
                                    _tptz__GetConfigurationOptionsResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    if (!q->ConfigurationToken || strcmp(q->ConfigurationToken, PTZ_CONFIG_TOKEN) != 0)
        return NoToken(soap);
    ns2__PTZConfigurationOptions *o = soap_new_ns2__PTZConfigurationOptions(soap);
    o->PTZTimeout = soap_new_ns2__DurationRange(soap);
    char sz[32];
    PtzDurationText(0, sz, sizeof sz);
    o->PTZTimeout->Min = soap_strdup(soap, sz);
    PtzDurationText(kTimeoutMaxMs, sz, sizeof sz);
    o->PTZTimeout->Max = soap_strdup(soap, sz);
    ns2__PTZSpaces *s = soap_new_ns2__PTZSpaces(soap);
    s->__sizeRelativePanTiltTranslationSpace = 1;
    s->RelativePanTiltTranslationSpace = Space2D(soap, "PanTiltSpaces/TranslationGenericSpace", -180, 180, -45, 45);
    float fMin, fMax;
    ZoomLimitsOf(cfg, &fMin, &fMax);
    s->__sizeRelativeZoomTranslationSpace = 1;
    s->RelativeZoomTranslationSpace = Space1D(soap, "ZoomSpaces/TranslationGenericSpace", fMin, fMax);
    s->__sizeContinuousPanTiltVelocitySpace = 1;
    s->ContinuousPanTiltVelocitySpace = Space2D(soap, "PanTiltSpaces/VelocityGenericSpace", -63, 63, -63, 63);
    s->__sizePanTiltSpeedSpace = 1;
    s->PanTiltSpeedSpace = Space1D(soap, "PanTiltSpaces/GenericSpeedSpace", 0, 63);
    o->Spaces = s;
    r->PTZConfigurationOptions = o;
    return SOAP_OK;
}

// ---- the node and the status ----

int __tptz__GetNodes(struct soap *soap, _tptz__GetNodes *, _tptz__GetNodesResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    r->PTZNode = BuildNode(soap, cfg, true);
    r->__sizePTZNode = 1;
    return SOAP_OK;
}

int __tptz__GetNode(struct soap *soap, _tptz__GetNode *q, _tptz__GetNodeResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    if (!q->NodeToken || strcmp(q->NodeToken, PTZ_NODE_TOKEN) != 0)
        return ArgFault(soap, "ter:NoEntity", "No such PTZ node", "No such PTZ Node on the NVT");
    ns2__PTZNode *n = BuildNode(soap, cfg, false);
    n->__sizeAuxiliaryCommands = 1;
    n->AuxiliaryCommands = (char **)soap_malloc(soap, sizeof(char *));
    n->AuxiliaryCommands[0] = soap_strdup(soap, kAuxCommand);
    r->PTZNode = n;
    return SOAP_OK;
}

int __tptz__GetStatus(struct soap *soap, _tptz__GetStatus *q, _tptz__GetStatusResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    if (int e = PtzProfileCheck(soap, cfg, q->ProfileToken))
        return e;
    // The dome reports nothing back: fixed values.
    ns2__PTZStatus *s = soap_new_ns2__PTZStatus(soap);
    s->Position = soap_new_ns2__PTZVector(soap);
    s->Position->PanTilt = soap_new_ns2__Vector2D(soap);
    s->Position->PanTilt->x = 1.0f;
    s->Position->PanTilt->y = 1.0f;
    s->Position->PanTilt->space = Space(soap, "PanTiltSpaces/");
    s->Position->Zoom = soap_new_ns2__Vector1D(soap);
    s->Position->Zoom->x = 1.0f;
    s->Position->Zoom->space = Space(soap, "ZoomSpaces/");
    s->MoveStatus = soap_new_ns2__PTZMoveStatus(soap);
    s->MoveStatus->PanTilt = (ns2__MoveStatus *)soap_malloc(soap, sizeof(ns2__MoveStatus));
    s->MoveStatus->Zoom = (ns2__MoveStatus *)soap_malloc(soap, sizeof(ns2__MoveStatus));
    *s->MoveStatus->PanTilt = ns2__MoveStatus__IDLE;
    *s->MoveStatus->Zoom = ns2__MoveStatus__IDLE;
    s->Error = soap_strdup(soap, "Unknown");
    s->UtcTime = SoapDeviceUtc(SOAPGATE_CFG);
    r->PTZStatus = s;
    return SOAP_OK;
}

int __tptz__SendAuxiliaryCommand(struct soap *soap, _tptz__SendAuxiliaryCommand *q,
                                 _tptz__SendAuxiliaryCommandResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, 1))
        return e;
    // Echoed, never sent to the dome.
    r->AuxiliaryResponse = soap_strdup(soap, q->AuxiliaryData ? q->AuxiliaryData : "");
    return SOAP_OK;
}
