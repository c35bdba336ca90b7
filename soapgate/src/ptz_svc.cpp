// PTZ service: the configuration, its options, the node, the status and the
// checks every PTZ operation shares.
#include <stdio.h>
#include <string.h>

#include <utility>

#include "camera/ptzcmd.h"
#include "media_model.h"
#include "ptz_priv.h"

namespace {

// Answers the SOAP calls that read or change the PTZ settings and describe what the dome can do.
// Each operation starts with PtzBegin, which checks the account where one is asked for, loads the
// configuration into the operation's own PtzCfg and stops when PTZ is switched off; only then are
// tokens compared and the answer built. The Build functions and GenericSpaces fill gSOAP
// structures allocated from the request's soap context, so nothing here frees them.
// SetConfiguration is the one writer: it stores the keys that BuildPtzConfiguration reads back
// through TimeoutOf, SpeedOf and GenericOf, so both sides must agree on units and order.
const char kPanTiltLimits[] = "180.0,-180.0,45.0,-45.0";
const int kTimeoutMinMs = 100;
// Tied to the longest timed move, so a timeout offered to clients does not exceed what PauseMs
// lets through.
const int kTimeoutMaxMs = PTZ_MOVE_MAX_MS;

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

// The one-dimensional form fills XRange alone. It serves zoom and also the pan/tilt speed space,
// where a single 0..1 range covers both axes.
ns2__Space1DDescription *Space1D(struct soap *soap, const char *pszPath, float x0, float x1)
{
    ns2__Space1DDescription *p = soap_new_ns2__Space1DDescription(soap);
    p->URI = Space(soap, pszPath);
    p->XRange = Range(soap, x0, x1);
    return p;
}

// The spaces the dome moves in: the generic ones with their standard ranges.
// It knows no positions, so there is no absolute space.
ns2__PTZSpaces *GenericSpaces(struct soap *soap)
{
    ns2__PTZSpaces *s = soap_new_ns2__PTZSpaces(soap);
    // gSOAP sends an array as a pointer and a count. Each list here holds one entry, so the
    // pointer to a single description serves as the array; with the count left at 0 the space
    // would be missing from the answer.
    s->__sizeRelativePanTiltTranslationSpace = 1;
    s->RelativePanTiltTranslationSpace = Space2D(soap, "PanTiltSpaces/TranslationGenericSpace", -1, 1, -1, 1);
    s->__sizeRelativeZoomTranslationSpace = 1;
    s->RelativeZoomTranslationSpace = Space1D(soap, "ZoomSpaces/TranslationGenericSpace", -1, 1);
    s->__sizeContinuousPanTiltVelocitySpace = 1;
    s->ContinuousPanTiltVelocitySpace = Space2D(soap, "PanTiltSpaces/VelocityGenericSpace", -1, 1, -1, 1);
    s->__sizeContinuousZoomVelocitySpace = 1;
    s->ContinuousZoomVelocitySpace = Space1D(soap, "ZoomSpaces/VelocityGenericSpace", -1, 1);
    s->__sizePanTiltSpeedSpace = 1;
    s->PanTiltSpeedSpace = Space1D(soap, "PanTiltSpaces/GenericSpeedSpace", 0, 1);
    s->__sizeZoomSpeedSpace = 1;
    s->ZoomSpeedSpace = Space1D(soap, "ZoomSpaces/ZoomGenericSpeedSpace", 0, 1);
    return s;
}

// The node token doubles as the name of the configuration section that holds the node's own keys.
// Both GetNodes and GetNode build their answer here, so they cannot differ.
ns2__PTZNode *BuildNode(struct soap *soap, const PtzCfg &cfg)
{
    ns2__PTZNode *n = soap_new_ns2__PTZNode(soap);
    n->token = Dup(soap, PTZ_NODE_TOKEN);
    // The name is optional: an empty or missing key leaves the element out instead of sending an
    // empty one.
    std::string strName = cfg.Str(PTZ_NODE_TOKEN, "Name", "");
    if (!strName.empty())
        n->Name = Dup(soap, strName);
    n->MaximumNumberOfPresets = cfg.Int(PTZ_NODE_TOKEN, "MaxPresets", 32);
    n->HomeSupported = cfg.HomeSupported();
    n->SupportedPTZSpaces = GenericSpaces(soap);
    return n;
}

// Degrees of PanTiltLimits in the generic position space (-1..1).
float GenericOf(float fDeg, float fFull)
{
    // The division turns degrees into a share of the full range, so half of fFull gives 0.5.
    // Settings beyond the range are cut: twice fFull gives 2 and is returned as 1.
    const float f = fDeg / fFull;
    return f < -1 ? -1 : (f > 1 ? 1 : f);
}

// PTZ PTZTimeout within the offered range.
int TimeoutOf(const ProfileHandle *h)
{
    // The file may hold a value from outside the range SetConfiguration accepts, so it is clamped
    // on reading: a stored 50 is used as 100. A missing key counts as 1000 ms before the clamp.
    const int n = ProfileGetInt("PTZ", "PTZTimeout", 1000, h);
    return n < kTimeoutMinMs ? kTimeoutMinMs : (n > kTimeoutMaxMs ? kTimeoutMaxMs : n);
}

// PTZ PanTiltSpeedXY as generic speeds; full speed when it is missing.
void SpeedOf(const ProfileHandle *h, float *px, float *py)
{
    char sz[64];
    ProfileGetStr("PTZ", "PanTiltSpeedXY", sz, sizeof sz, "", h);
    float a[2] = {1, 1};
    // sscanf may have filled the first value before it failed on the second. Both are reset, so a
    // text like "0.5" gives full speed on both axes and not a mix.
    if (sscanf(sz, "%f,%f", &a[0], &a[1]) != 2)
        a[0] = a[1] = 1;
    for (float &f : a) {
        // Anything up to 1 is already a generic speed. Larger values are divided by the top speed
        // byte and cut at 1: with a top of 63, a stored 32 becomes about 0.51 and 200 becomes 1.
        if (f > 1) // a Pelco-D speed of older settings
            f = f / PTZ_MAX_SPEED > 1 ? 1 : f / PTZ_MAX_SPEED;
        // Written as a negated comparison so that NaN is caught along with zero and negative
        // values.
        if (!(f > 0)) // no speed is full speed
            f = 1;
    }
    *px = a[0];
    *py = a[1];
}

int NoToken(struct soap *soap)
{
    return ArgFault(soap, "ter:NoToken", "Token does not exist.", "The requested Configuration token does not exist");
}

} // namespace

// ---- shared checks ----

int PtzCfg::Load(struct soap *soap)
{
    // The handle is opened once and kept, so a second Load on the same object reuses it. The
    // reading methods below pass m_pHandle on as it is, so Load has to succeed before they are
    // used.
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
    // Values are read through a fixed buffer, so a text longer than it can hold does not come back
    // whole.
    char sz[256];
    ProfileGetStr(pszSection, pszKey, sz, sizeof sz, pszDefault, m_pHandle);
    return sz;
}

bool PtzCfg::Has(const char *pszSection, const char *pszKey) const
{
    // Room for one character and the terminator is enough, because only the presence of a value
    // matters here and not its content.
    char sz[2];
    return ProfileGetStr(pszSection, pszKey, sz, sizeof sz, nullptr, m_pHandle) == 1;
}

// Int cannot tell a missing key from one that holds the default, so Has decides which spelling is
// read. When both keys carry a value, Address wins; with neither, the address is 1.
PtzLine PtzCfg::Line() const
{
    PtzLine line;
    line.nBaud = Int("PTZ", "Baud", 2400);
    // Merges and the Windows tool write Address; Adress is the old key.
    line.nAddress = Has("PTZ", "Address") ? Int("PTZ", "Address", 1) : Int("PTZ", "Adress", 1);
    return line;
}

int PtzCfg::DefaultTimeoutMs() const { return TimeoutOf(m_pHandle); }

void PtzCfg::DefaultSpeed(float *px, float *py) const { SpeedOf(m_pHandle, px, py); }

bool PtzCfg::HomeSupported() const { return Int(PTZ_NODE_TOKEN, "HomeSupported", 0) != 0; }

// Returns 0 when the operation may go on, otherwise an error the caller must return unchanged, as
// the fault is already filled in. A negative nLevel skips the account check. The account is
// checked before the configuration is opened, so a refused caller learns nothing about the PTZ
// settings.
int PtzBegin(struct soap *soap, PtzCfg &cfg, int nLevel, PtzGate nGate)
{
    if (nLevel >= 0) {
        if (int e = NeedLevel(soap, nLevel))
            return e;
    }
    if (!cfg.Load(soap))
        return SOAP_FAULT;
    // A missing key counts as switched off. PTZ_GATE_EXACTLY1 insists on the value 1, while the
    // other gate takes any nonzero value: PtzEnable=2 passes the second and is refused by the
    // first.
    const int nEnable = cfg.Int("PTZ", "PtzEnable", 0);
    // Without the dome nothing goes to the line: another device may hang there.
    if (nGate == PTZ_GATE_EXACTLY1 ? nEnable != 1 : nEnable == 0)
        return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", "ter:PTZNotSupported", "PTZ not supported",
                                "PTZ is not supported by the NVT.");
    return 0;
}

// Returns 0 for a known profile, else the filled fault. It reads through the handle in cfg, so
// PtzBegin has to come first.
int PtzProfileCheck(struct soap *soap, const PtzCfg &cfg, const char *pszToken)
{
    // The media service's one token rule.
    if (MediaTokenIndex(cfg.Handle(), MEDIA_PROFILE, pszToken) >= 0)
        return 0;
    return ArgFault(soap, "ter:NoProfile", "The profile does not exist", nullptr);
}

bool PtzTextOk(const char *psz) { return AccountTextOk(psz, PTZ_NAME_MAX, 0) != 0; }

// Shared by both ways a store can fail: the batch could not be opened, or a set or the commit
// failed.
int PtzStoreFault(struct soap *soap)
{
    return FillSoapFaultMsg(soap, 1, "ter:Action", nullptr, "Configuration not stored",
                            "The device could not store the PTZ settings.");
}

// ---- the configuration ----

ns2__PTZConfiguration *BuildPtzConfiguration(struct soap *soap, const ProfileHandle *pCfg)
{
    // A caller that already holds the configuration passes its handle. Without one the function
    // opens its own, and a null result then means that this failed.
    ProfileHandle *pOwn = pCfg ? nullptr : ProfileInit(SOAPGATE_CFG);
    const ProfileHandle *h = pCfg ? pCfg : pOwn;
    if (!h)
        return nullptr;
    char sz[256];
    ns2__PTZConfiguration *c = soap_new_ns2__PTZConfiguration(soap);
    // The name is limited to 64 bytes although the buffer is larger; the rest of the buffer is for
    // the limits read further down.
    ProfileGetStr("PTZ", "Name", sz, 64, "DOM", h);
    c->Name = soap_strdup(soap, sz);
    // Every profile carries it.
    c->UseCount = MediaCount(h, MEDIA_PROFILE, 1);
    c->token = Dup(soap, PTZ_CONFIG_TOKEN);
    c->NodeToken = Dup(soap, PTZ_NODE_TOKEN);
    c->DefaultRelativePanTiltTranslationSpace = Space(soap, "PanTiltSpaces/TranslationGenericSpace");
    c->DefaultRelativeZoomTranslationSpace = Space(soap, "ZoomSpaces/TranslationGenericSpace");
    c->DefaultContinuousPanTiltVelocitySpace = Space(soap, "PanTiltSpaces/VelocityGenericSpace");
    c->DefaultContinuousZoomVelocitySpace = Space(soap, "ZoomSpaces/VelocityGenericSpace");

    c->DefaultPTZSpeed = soap_new_ns2__PTZSpeed(soap);
    ns2__Vector2D *v = soap_new_ns2__Vector2D(soap);
    // Fills x and y in place, already normalised to 0..1, which is the range announced for the
    // speed space named next.
    SpeedOf(h, &v->x, &v->y);
    v->space = Space(soap, "PanTiltSpaces/GenericSpeedSpace");
    c->DefaultPTZSpeed->PanTilt = v;

    char szDur[32];
    // The timeout goes out as an XML duration, so the milliseconds are converted: 1000 becomes
    // "PT1S". The text is copied into soap memory because szDur ends with this function.
    PtzDurationText(TimeoutOf(h), szDur, sizeof szDur);
    c->DefaultPTZTimeout = soap_strdup(soap, szDur);

    float a[4];
    ProfileGetStr("PTZ", "PanTiltLimits", sz, sizeof sz, kPanTiltLimits, h);
    // All four numbers must be readable. A partial text may already have overwritten some of the
    // array, so the whole set is taken from the defaults again.
    if (sscanf(sz, "%f,%f,%f,%f", &a[0], &a[1], &a[2], &a[3]) != 4)
        sscanf(kPanTiltLimits, "%f,%f,%f,%f", &a[0], &a[1], &a[2], &a[3]);
    c->PanTiltLimits = soap_new_ns2__PanTiltLimits(soap);
    // The key holds each maximum before its minimum: pan max, pan min, tilt max, tilt min. Space2D
    // wants the minimum first, hence the swapped indexes 1, 0, 3, 2.
    c->PanTiltLimits->Range =
        Space2D(soap, "PanTiltSpaces/PositionGenericSpace", GenericOf(a[1], PTZ_PAN_FULL_DEG),
                GenericOf(a[0], PTZ_PAN_FULL_DEG), GenericOf(a[3], PTZ_TILT_FULL_DEG), GenericOf(a[2], PTZ_TILT_FULL_DEG));
    // pOwn is the handle opened above, or null when the caller's was used, so a borrowed handle
    // stays open for its owner.
    ProfileUninit(pOwn);
    return c;
}

int __tptz__GetConfigurations(struct soap *soap, _tptz__GetConfigurations *, _tptz__GetConfigurationsResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    // Passing the loaded handle spares a second opening of the file. There is one configuration,
    // so the count is fixed at 1.
    r->PTZConfiguration = BuildPtzConfiguration(soap, cfg.Handle());
    r->__sizePTZConfiguration = 1;
    return SOAP_OK;
}

int __tptz__GetConfiguration(struct soap *soap, _tptz__GetConfiguration *q, _tptz__GetConfigurationResponse *r)
{
    PtzCfg cfg;
    // Stricter than GetConfigurations: this call answers only when PtzEnable is exactly 1.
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
    // The one operation here that asks for an account; level 1 is checked before the request is
    // looked at.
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
    // Names are optional. A missing one leaves its stored key untouched, while one that is given
    // must pass PtzTextOk.
    if ((c->Name && !PtzTextOk(c->Name)) || (c->NodeToken && !PtzTextOk(c->NodeToken)))
        return refuse();
    int nTimeoutMs = -1;
    // The cap is one above the maximum on purpose. PtzDurationMs cuts long durations to the cap,
    // so an hour-long one comes back as maximum plus 1 and is refused; capped at the maximum
    // itself, it would pass as valid. The value -1 stays when no timeout was sent and later means
    // that nothing is written.
    if (c->DefaultPTZTimeout && (!PtzDurationMs(c->DefaultPTZTimeout, kTimeoutMaxMs + 1, &nTimeoutMs) ||
                                 nTimeoutMs < kTimeoutMinMs || nTimeoutMs > kTimeoutMaxMs))
        return refuse();
    // Defaults only in the spaces the node offers.
    const std::pair<const char *, const char *> aSpaces[] = {
        {c->DefaultRelativePanTiltTranslationSpace, "PanTiltSpaces/TranslationGenericSpace"},
        {c->DefaultRelativeZoomTranslationSpace, "ZoomSpaces/TranslationGenericSpace"},
        {c->DefaultContinuousPanTiltVelocitySpace, "PanTiltSpaces/VelocityGenericSpace"},
        {c->DefaultContinuousZoomVelocitySpace, "ZoomSpaces/VelocityGenericSpace"},
        {c->DefaultAbsolutePantTiltPositionSpace, nullptr},
        {c->DefaultAbsoluteZoomPositionSpace, nullptr},
    };
    // A null or empty space means the client did not choose one. The two absolute entries have no
    // permitted value, so any text there is refused. The spaces are only checked and not stored,
    // since BuildPtzConfiguration reports fixed ones.
    for (const auto &sp : aSpaces)
        if (sp.first && *sp.first && (!sp.second || std::string(PTZ_SPACE_BASE) + sp.second != sp.first))
            return refuse();
    const ns2__Vector2D *pSpeed = c->DefaultPTZSpeed ? c->DefaultPTZSpeed->PanTilt : nullptr;
    // PtzSpeedByte gives -1 for NaN and anything outside 0..1, and 0 for zero. Zero is refused
    // too, because SpeedOf would read it back as full speed.
    if (pSpeed && (PtzSpeedByte(pSpeed->x) <= 0 || PtzSpeedByte(pSpeed->y) <= 0))
        return refuse();
    const ns2__Space2DDescription *pLim = c->PanTiltLimits ? c->PanTiltLimits->Range : nullptr;
    if (pLim) {
        const ns2__FloatRange *x = pLim->XRange, *y = pLim->YRange;
        // Refuses a missing range, a minimum above its maximum and bounds outside -1..1. NaN fails
        // these comparisons as well.
        auto in = [](const ns2__FloatRange *r) { return r && r->Min >= -1 && r->Min <= r->Max && r->Max <= 1; };
        if (!in(x) || !in(y))
            return refuse();
    }

    IniBatch *b = IniBatchOpen(&g_IniMoru, SOAPGATE_CFG);
    if (!b)
        return PtzStoreFault(soap);
    char sz[160];
    // Once a set fails, bOk skips the remaining sets and the commit. The batch is released on
    // either path.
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
    // The reverse of GenericOf, with each maximum first as BuildPtzConfiguration expects: a pan
    // range of -0.5..0.5 is stored as plus and minus half of PTZ_PAN_FULL_DEG.
    if (pLim) {
        // Stored in degrees, as the key has always held them.
        snprintf(sz, sizeof sz, "%f,%f,%f,%f", pLim->XRange->Max * PTZ_PAN_FULL_DEG,
                 pLim->XRange->Min * PTZ_PAN_FULL_DEG, pLim->YRange->Max * PTZ_TILT_FULL_DEG,
                 pLim->YRange->Min * PTZ_TILT_FULL_DEG);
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
    // These are the same bounds SetConfiguration enforces; 100 ms is written as "PT0.1S". The
    // buffer is reused for the maximum, so the minimum must be copied before that.
    PtzDurationText(kTimeoutMinMs, sz, sizeof sz);
    o->PTZTimeout->Min = soap_strdup(soap, sz);
    PtzDurationText(kTimeoutMaxMs, sz, sizeof sz);
    o->PTZTimeout->Max = soap_strdup(soap, sz);
    o->Spaces = GenericSpaces(soap);
    r->PTZConfigurationOptions = o;
    return SOAP_OK;
}

// ---- the node and the status ----

int __tptz__GetNodes(struct soap *soap, _tptz__GetNodes *, _tptz__GetNodesResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    r->PTZNode = BuildNode(soap, cfg);
    r->__sizePTZNode = 1;
    return SOAP_OK;
}

int __tptz__GetNode(struct soap *soap, _tptz__GetNode *q, _tptz__GetNodeResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    // The only node is the one GetNodes lists, so any other token, or none, is an unknown entity.
    if (!q->NodeToken || strcmp(q->NodeToken, PTZ_NODE_TOKEN) != 0)
        return ArgFault(soap, "ter:NoEntity", "No such PTZ node", "No such PTZ Node on the NVT");
    r->PTZNode = BuildNode(soap, cfg);
    return SOAP_OK;
}

int __tptz__GetStatus(struct soap *soap, _tptz__GetStatus *q, _tptz__GetStatusResponse *r)
{
    PtzCfg cfg;
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    if (int e = PtzProfileCheck(soap, cfg, q->ProfileToken))
        return e;
    // The dome reports nothing back: no position; whether it moves is what
    // the last command made it do.
    ns2__PTZStatus *s = soap_new_ns2__PTZStatus(soap);
    // Read once, so that pan/tilt and zoom are judged from the same moment.
    const int nMoving = PtzMoving();
    s->MoveStatus = soap_new_ns2__PTZMoveStatus(soap);
    // The two states are optional elements and therefore pointers. soap_malloc does not initialise
    // the memory, so both are assigned right below; it is released with the soap context.
    s->MoveStatus->PanTilt = (ns2__MoveStatus *)soap_malloc(soap, sizeof(ns2__MoveStatus));
    s->MoveStatus->Zoom = (ns2__MoveStatus *)soap_malloc(soap, sizeof(ns2__MoveStatus));
    *s->MoveStatus->PanTilt = (nMoving & PTZ_MOVING_PANTILT) ? ns2__MoveStatus__MOVING : ns2__MoveStatus__IDLE;
    *s->MoveStatus->Zoom = (nMoving & PTZ_MOVING_ZOOM) ? ns2__MoveStatus__MOVING : ns2__MoveStatus__IDLE;
    s->UtcTime = SoapDeviceUtc(SOAPGATE_CFG);
    r->PTZStatus = s;
    return SOAP_OK;
}

int __tptz__SendAuxiliaryCommand(struct soap *soap, _tptz__SendAuxiliaryCommand *q,
                                 _tptz__SendAuxiliaryCommandResponse *r)
{
    // Not offered: answered alike at every level, no account asked.
    PtzCfg cfg;
    // With PTZ switched off the caller gets the PTZ fault from here and not the one about
    // auxiliary commands.
    if (int e = PtzBegin(soap, cfg, -1))
        return e;
    // The node lists no auxiliary command: nothing to send.
    (void)q;
    (void)r;
    return FillSoapFaultMsg(soap, 1, "ter:ActionNotSupported", nullptr, "No auxiliary commands",
                            "The PTZ node offers no auxiliary commands.");
}
