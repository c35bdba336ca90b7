// Pelco-D command texts of the PTZ service: frames, speeds, pauses, presets.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ptz.h"
#include "camera/ptzcmd.h"

namespace {

// Turns generic ONVIF values into Pelco-D frames and command texts, and converts durations and
// preset tokens between text and numbers. PtzVelocityFrame and PtzTranslationFrame choose a
// direction and speed bytes; PtzCommandString then writes the frame as a command, with a pause and
// a stop frame when the move is timed. The functions keep no state. Bad input is reported through
// the return value, and the frame, pause or duration results are written only on success.
int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

void FrameHex(char *psz, int nAddress, const PtzFrame &f)
{
    PtzPelcoFrameHex(psz, nAddress, f.nOp, f.nData1, f.nData2);
}

// |v| of 0..1 as a speed byte 1..63.
int ScaleSpeed(float a) { return Clamp((int)(a * PTZ_MAX_SPEED), 1, PTZ_MAX_SPEED); }

int PauseMs(double fMs)
{
    // The range is tested on the double before the cast, because converting NaN or a value too
    // large for int is undefined.
    if (!(fMs >= 0)) // NaN too
        return 0;
    return fMs > PTZ_MOVE_MAX_MS ? PTZ_MOVE_MAX_MS : (int)fMs;
}

} // namespace

int PtzCommandString(char *pszOut, size_t nSize, const PtzLine &line, const PtzFrame &frame, int nPauseMs)
{
    // FrameHex passes no buffer size, so each array must be able to hold a whole frame as text
    // with its terminator.
    char szMove[16], szStop[16];
    FrameHex(szMove, line.nAddress, frame);
    int n;
    // A negative pause sends the move alone, without a stop frame. Zero or more sends move, pause
    // and stop in one text, with the pause cut to PTZ_PAUSE_MAX_MS.
    if (nPauseMs < 0) {
        n = snprintf(pszOut, nSize, "baud=%dn81&cmd=%s", line.nBaud, szMove);
    } else {
        FrameHex(szStop, line.nAddress, PtzFrame{PTZ_OP_STOP, 0, 0});
        n = snprintf(pszOut, nSize, "baud=%dn81&cmd=%s&pause=%d&cmd=%s", line.nBaud, szMove,
                     nPauseMs > PTZ_PAUSE_MAX_MS ? PTZ_PAUSE_MAX_MS : nPauseMs, szStop);
    }
    // snprintf returns the length it needed, so a text that did not fit yields 0 and a cut-off
    // command is not taken for a good one.
    return n > 0 && (size_t)n < nSize;
}

int PtzVelocitySpeed(float v)
{
    if (!(v >= -1.0f && v <= 1.0f))
        return -1;
    // Only exact zero means standstill. With a top of 63, 0.5 gives 31, and 0.01 would truncate to
    // 0 but is raised to 1, so a slow move still moves.
    return v == 0.0f ? 0 : ScaleSpeed(fabsf(v));
}

int PtzSpeedByte(float s)
{
    if (!(s >= 0.0f && s <= 1.0f))
        return -1;
    return s == 0.0f ? 0 : ScaleSpeed(s);
}

// Returns -1 for a value out of range, 0 when both axes stand still and 1 with the frame filled.
// Speeds carry no sign, so the direction comes from x and y: 0.5 and -1 give down-right with
// speeds 31 and 63.
int PtzVelocityFrame(float x, float y, PtzFrame *pFrame)
{
    const int nPan = PtzVelocitySpeed(x), nTilt = PtzVelocitySpeed(y);
    if (nPan < 0 || nTilt < 0)
        return -1;
    if (nPan == 0 && nTilt == 0)
        return 0;
    int nOp;
    if (nTilt == 0)
        nOp = x > 0 ? PTZ_OP_RIGHT : PTZ_OP_LEFT;
    else if (nPan == 0)
        nOp = y > 0 ? PTZ_OP_UP : PTZ_OP_DOWN;
    else if (y > 0)
        nOp = x > 0 ? PTZ_OP_UP_RIGHT : PTZ_OP_UP_LEFT;
    else
        nOp = x > 0 ? PTZ_OP_DOWN_RIGHT : PTZ_OP_DOWN_LEFT;
    *pFrame = PtzFrame{nOp, nPan, nTilt};
    return 1;
}

int PtzTranslationFrame(float x, float y, int nPanSpeed, int nTiltSpeed, PtzFrame *pFrame, int *pnPauseMs)
{
    if (!(x >= -1.0f && x <= 1.0f && y >= -1.0f && y <= 1.0f))
        return -1;
    if (x == 0 && y == 0)
        return 0;
    // The lower bound of 1 also keeps the divisions below from dividing by zero.
    const int nPan = Clamp(nPanSpeed, 1, PTZ_MAX_SPEED), nTilt = Clamp(nTiltSpeed, 1, PTZ_MAX_SPEED);
    // Time is the share of a full turn, scaled up for slower speeds: at a third of the top speed
    // the move takes three times as long. Tilt is reckoned the same way from the time for 90
    // degrees.
    const double fPanMs = PTZ_TURN_MS * (fabs(x) * PTZ_PAN_FULL_DEG / 360.0) * PTZ_MAX_SPEED / nPan;
    const double fTiltMs = PTZ_TILT_90_MS * (fabs(y) * PTZ_TILT_FULL_DEG / 90.0) * PTZ_MAX_SPEED / nTilt;
    const int nPanMs = PauseMs(fPanMs), nTiltMs = PauseMs(fTiltMs);
    if (y == 0) {
        *pFrame = PtzFrame{x > 0 ? PTZ_OP_RIGHT : PTZ_OP_LEFT, nPan, 0};
        *pnPauseMs = nPanMs;
    } else if (x == 0) {
        *pFrame = PtzFrame{y > 0 ? PTZ_OP_UP : PTZ_OP_DOWN, 0, nTilt};
        *pnPauseMs = nTiltMs;
    } else {
        // A diagonal has a single pause for both axes, so the axis that needs more time sets it.
        int nOp = y > 0 ? (x > 0 ? PTZ_OP_UP_RIGHT : PTZ_OP_UP_LEFT) : (x > 0 ? PTZ_OP_DOWN_RIGHT : PTZ_OP_DOWN_LEFT);
        *pFrame = PtzFrame{nOp, nPan, nTilt};
        *pnPauseMs = nPanMs > nTiltMs ? nPanMs : nTiltMs;
    }
    return 1;
}

int PtzDurationMs(const char *pszDuration, int nCapMs, int *pnMs)
{
    // PnYnMnDTnHnMnS with a fraction on the seconds; years and months count
    // as 365 and 30 days (they only ever reach the cap).
    const char *p = pszDuration;
    if (!p)
        return 0;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p++ != 'P')
        return 0;
    static const double kDateMs[] = {365 * 86400e3, 30 * 86400e3, 86400e3};
    static const char kDate[] = "YMD";
    static const double kTimeMs[] = {3600e3, 60e3, 1e3};
    static const char kTime[] = "HMS";
    double fMs = 0;
    bool bTime = false, bAny = false;
    // Moving past each unit used refuses repeats and wrong order, such as "PT5S1M". The T starts
    // the count again, which is why M is a month before it and a minute after it.
    int nNext = 0; // next unit allowed, in order
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
        if (*p == 'T') {
            if (bTime)
                return 0;
            bTime = true;
            nNext = 0;
            p++;
            // Something must follow the T, so "PT" and "P1DT" are refused.
            if (!*p || !((*p >= '0' && *p <= '9') || *p == '.'))
                return 0;
            continue;
        }
        double v = 0;
        int nDigits = 0, nFrac = 0;
        bool bDot = false;
        for (; (*p >= '0' && *p <= '9') || (*p == '.' && !bDot); p++) {
            if (*p == '.') {
                bDot = true;
                continue;
            }
            if (nDigits + nFrac > 15)
                continue; // beyond any cap: precision no longer matters
            if (bDot) {
                v += (*p - '0') * pow(10.0, -(++nFrac));
            } else {
                v = v * 10 + (*p - '0');
                nDigits++;
            }
        }
        if (nDigits + nFrac == 0)
            return 0;
        const char *pUnits = bTime ? kTime : kDate;
        // strchr would also find the terminator of the unit list, so the end of the text is tested
        // first.
        const char *pUnit = *p ? strchr(pUnits, *p) : nullptr;
        if (!pUnit || (int)(pUnit - pUnits) < nNext || (bDot && !(bTime && *p == 'S')))
            return 0;
        nNext = (int)(pUnit - pUnits) + 1;
        fMs += v * (bTime ? kTimeMs : kDateMs)[pUnit - pUnits];
        bAny = true;
        p++;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    // Refuses text after the trailing blanks and a bare "P". "PT1M30.5S" arrives here as 90500.
    if (*p || !bAny)
        return 0;
    *pnMs = fMs > nCapMs ? nCapMs : (int)(fMs + 0.5);
    return 1;
}

void PtzDurationText(int nMs, char *pszOut, size_t nSize)
{
    if (nMs < 0)
        nMs = 0;
    const int nMin = nMs / 60000, nSec = nMs / 1000 % 60, nFrac = nMs % 1000;
    char szMin[16] = "", szFrac[8] = "";
    if (nMin)
        snprintf(szMin, sizeof szMin, "%dM", nMin);
    if (nFrac) {
        snprintf(szFrac, sizeof szFrac, ".%03d", nFrac);
        for (size_t n = strlen(szFrac); szFrac[n - 1] == '0'; n--)
            szFrac[n - 1] = '\0';
    }
    // Whole minutes drop the seconds: 60000 gives "PT1M", 90500 gives "PT1M30.5S" and 0 gives
    // "PT0S". Hours are not split off, so an hour is "PT60M".
    if (nMin && !nSec && !nFrac)
        snprintf(pszOut, nSize, "PT%s", szMin);
    else
        snprintf(pszOut, nSize, "PT%s%d%sS", szMin, nSec, szFrac);
}

int PtzPresetNumber(const char *pszToken)
{
    if (!pszToken || strncmp(pszToken, "Preset", 6) != 0)
        return 0;
    const char *p = pszToken + 6;
    // The first digit may not be 0, so each number has one spelling: "Preset7" is 7, while
    // "Preset07" and "Preset0" give 0, meaning no preset.
    if (*p < '1' || *p > '9')
        return 0;
    int n = 0;
    for (int i = 0; p[i]; i++) {
        if (p[i] < '0' || p[i] > '9' || i >= 3)
            return 0;
        n = n * 10 + (p[i] - '0');
    }
    return n <= 255 ? n : 0;
}
