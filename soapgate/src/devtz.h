// Time-zone texts of the ONVIF date and time: POSIX TZ ("UTC-8" is eight
// hours east: POSIX counts west positive; "CET-1CEST,M3.5.0,M10.5.0/3" with
// its daylight-saving rule) and the legacy "GTM+8" form (signed hours east).
// The device clock keeps one offset, in minutes east of UTC.
#ifndef SOAPGATE_DEVTZ_H
#define SOAPGATE_DEVTZ_H

#include <stddef.h>
#include <time.h>

#define DEVTZ_EAST_MIN (-12 * 60)
#define DEVTZ_EAST_MAX (14 * 60)

// POSIX text of nMinutesEast ("UTC-8", "UTC+5", "UTC-1:30", "UTC0") into pszOut.
void DevTzFormat(int nMinutesEast, char *pszOut, size_t nSize);

// What a time-zone text says.
struct DevTz {
    int bPosix;     // a POSIX text (else the legacy form)
    int nStdEast;   // standard offset, minutes east
    int bDst;       // it names a daylight-saving time
    int nDstEast;   // that time's offset (standard + 60 unless given)
};
// Reads a POSIX TZ, with or without a daylight-saving name, offset and rule
// (Jn, n or Mm.w.d, each with an optional /time), or "GTM" with signed hours
// east. 1 when the whole text parses and both offsets lie within
// DEVTZ_EAST_MIN..DEVTZ_EAST_MAX; pTz (may be null) gets the parts.
int DevTzRead(const char *pszTz, DevTz *pTz);
// The standard offset of DevTzRead, as before: 1 with *pnMinutesEast, else 0.
int DevTzParse(const char *pszTz, int *pnMinutesEast);
// The offset in effect at tUtc (minutes east) and whether it is daylight
// time, by the text's own rule. 1 when the text parses.
int DevTzOffsetAt(const char *pszTz, time_t tUtc, int *pnMinutesEast, int *pbDst);

#endif
