// Time-zone texts of the ONVIF date and time: POSIX TZ ("UTC-8" is eight
// hours east: POSIX counts west positive) and the legacy "GTM+8" form (signed
// hours east). The device keeps one offset, in minutes east of UTC.
#ifndef SOAPGATE_DEVTZ_H
#define SOAPGATE_DEVTZ_H

#include <stddef.h>

#define DEVTZ_EAST_MIN (-12 * 60)
#define DEVTZ_EAST_MAX (14 * 60)

// POSIX text of nMinutesEast ("UTC-8", "UTC+5", "UTC-1:30", "UTC0") into pszOut.
void DevTzFormat(int nMinutesEast, char *pszOut, size_t nSize);
// Reads a POSIX TZ (a DST rule after the offset is ignored) or "GTM" with
// signed hours east. 1 with the minutes east in *pnMinutesEast when the text
// parses and lies within DEVTZ_EAST_MIN..DEVTZ_EAST_MAX, else 0.
int DevTzParse(const char *pszTz, int *pnMinutesEast);

#endif
