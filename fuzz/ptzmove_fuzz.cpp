// fuzz-libs: soapgate_core
// PTZ moves from any request values: velocities, translations, speeds,
// addresses, rates and durations become command texts that fit their buffer,
// that the serial interpreter reads back as whole Pelco-D frames with right
// checksums and speeds 1..63, and whose pauses stay within their caps. The
// PTZ configuration is built from any key values of a radazed.cfg in an
// empty temporary device tree.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>

#include <string>

#include "camera/ptzcmd.h"
#include "ini/inifile.h"
#include "ptz.h"
#include "soapH.h"
#include "svcentry.h"

namespace {

float TakeFloat(const uint8_t *&p, size_t &n)
{
    float f = 0;
    if (n >= sizeof f) {
        memcpy(&f, p, sizeof f);
        p += sizeof f;
        n -= sizeof f;
    }
    return f;
}

int TakeInt(const uint8_t *&p, size_t &n)
{
    int v = 0;
    if (n >= sizeof v) {
        memcpy(&v, p, sizeof v);
        p += sizeof v;
        n -= sizeof v;
    }
    return v;
}

void CheckText(const PtzLine &line, const PtzFrame &f, int nPauseMs, bool bMove)
{
    char sz[PTZ_TEXT_SIZE];
    if (!PtzCommandString(sz, sizeof sz, line, f, nPauseMs))
        abort(); // every rate an int can hold fits
    PtzText t;
    if (PtzParseText(sz, &t) != 1)
        abort();
    int nCmds = 0;
    for (const PtzStep &s : t.steps) {
        if (s.nKind == PtzStep::kPause) {
            if (s.nPauseMs < 0 || s.nPauseMs > PTZ_PAUSE_MAX_MS)
                abort();
            continue;
        }
        if (s.nKind != PtzStep::kCmd || s.bytes.size() != 7 || s.bytes[0] != 0xFF)
            abort();
        if (((s.bytes[1] + s.bytes[2] + s.bytes[3] + s.bytes[4] + s.bytes[5]) & 0xFF) != s.bytes[6])
            abort();
        // Moves carry a speed on each axis they move.
        if (bMove && nCmds == 0 && s.bytes[3] != PTZ_OP_UP && s.bytes[3] != PTZ_OP_DOWN &&
            (s.bytes[4] < 1 || s.bytes[4] > PTZ_MAX_SPEED))
            abort();
        nCmds++;
    }
    if (nCmds != (nPauseMs >= 0 ? 2 : 1))
        abort();
}

struct soap g_soap;
std::string g_strCfg; // host path of the tree's radazed.cfg

// The configuration from key values cut out of the text ('|' between them).
void BuildFrom(const std::string &strText)
{
    std::string v[4];
    size_t i = 0;
    for (char c : strText) {
        if (c == '|' && i < 3)
            i++;
        else if (c != '\r' && c != '\n')
            v[i] += c;
    }
    FILE *f = fopen(g_strCfg.c_str(), "w");
    if (!f)
        abort();
    fprintf(f, "[PTZ]\nName=%s\nPanTiltSpeedXY=%s\nPanTiltLimits=%s\nZoomLimits=%s\nPTZTimeout=%d\n",
            v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), (int)strText.size() * 997 - 5000);
    fclose(f);
    ProfileHandle *h = ProfileInit(SOAPGATE_CFG);
    if (!h)
        abort();
    const ns2__PTZConfiguration *c = BuildPtzConfiguration(&g_soap, h);
    ProfileUninit(h);
    if (!c || !c->Name || strlen(c->Name) > 63 || !c->PanTiltLimits || !c->DefaultPTZTimeout)
        abort();
    int nMs = -1;
    if (!PtzDurationMs(c->DefaultPTZTimeout, 0x7fffffff, &nMs))
        abort();
    soap_destroy(&g_soap);
    soap_end(&g_soap);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char szRoot[] = "/tmp/ptzmove-fuzz-XXXXXX";
    if (!mkdtemp(szRoot))
        abort();
    setenv("DEVICE_ROOT", szRoot, 1);
    for (const char *psz : {"/opt", "/opt/app", "/opt/app/cfg"})
        mkdir((std::string(szRoot) + psz).c_str(), 0700);
    g_strCfg = std::string(szRoot) + SOAPGATE_CFG;
    SoapgateInit(&g_soap);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    const uint8_t *p = pData;
    size_t n = nSize;
    const float x = TakeFloat(p, n), y = TakeFloat(p, n), ps = TakeFloat(p, n), ts = TakeFloat(p, n);
    PtzLine line{TakeInt(p, n), TakeInt(p, n)};
    PtzFrame f;
    int r = PtzVelocityFrame(x, y, &f);
    if (r < -1 || r > 1)
        abort();
    if (r == 1)
        CheckText(line, f, -1, true);
    // Speeds of the generic space only; the map never falls as |v| grows.
    const int nPs = PtzSpeedByte(ps), nTs = PtzSpeedByte(ts);
    if (nPs < -1 || nPs > PTZ_MAX_SPEED || nTs < -1 || nTs > PTZ_MAX_SPEED ||
        (nPs >= 0 && nTs >= 0 && (ps < ts) && nPs > nTs))
        abort();
    int nPause = -1;
    r = PtzTranslationFrame(x, y, nPs, nTs, &f, &nPause);
    if (r < -1 || r > 1)
        abort();
    if (r == 1) {
        if (nPause < 0 || nPause > PTZ_MOVE_MAX_MS)
            abort();
        CheckText(line, f, -1, true);
    }
    CheckText(line, PtzFrame{PTZ_OP_GOTO_PRESET, 0, TakeInt(p, n)}, TakeInt(p, n), false);

    std::string strRest((const char *)p, n);
    strRest = strRest.c_str();
    int nMs = -1;
    if (PtzDurationMs(strRest.c_str(), PTZ_PAUSE_MAX_MS, &nMs) && (nMs < 0 || nMs > PTZ_PAUSE_MAX_MS))
        abort();
    char szDur[32];
    PtzDurationText(TakeInt(p, n), szDur, sizeof szDur);
    if (!PtzDurationMs(szDur, 0x7fffffff, &nMs))
        abort();
    const int nPreset = PtzPresetNumber(strRest.c_str());
    if (nPreset < 0 || nPreset > 255)
        abort();
    BuildFrom(strRest);
    return 0;
}
