#include "devtz.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

void DevTzFormat(int nMinutesEast, char *pszOut, size_t nSize)
{
    if (nMinutesEast == 0) {
        snprintf(pszOut, nSize, "UTC0");
        return;
    }
    const char cSign = nMinutesEast > 0 ? '-' : '+';
    int nAbs = nMinutesEast > 0 ? nMinutesEast : -nMinutesEast;
    if (nAbs % 60)
        snprintf(pszOut, nSize, "UTC%c%d:%02d", cSign, nAbs / 60, nAbs % 60);
    else
        snprintf(pszOut, nSize, "UTC%c%d", cSign, nAbs / 60);
}

namespace {

// [+-]hh[:mm[:ss]]: 1 with the signed seconds and p moved past it.
int ReadOffset(const char *&p, long *plSeconds)
{
    int nSign = 1;
    if (*p == '+' || *p == '-') {
        nSign = *p == '-' ? -1 : 1;
        p++;
    }
    long aPart[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            if (*p != ':')
                break;
            p++;
        }
        int nDigits = 0;
        long v = 0;
        while (isdigit((unsigned char)*p) && nDigits < 2) {
            v = v * 10 + (*p - '0');
            p++;
            nDigits++;
        }
        if (nDigits == 0 || (i > 0 && v > 59) || (i == 0 && v > 24))
            return 0;
        aPart[i] = v;
    }
    *plSeconds = nSign * (aPart[0] * 3600 + aPart[1] * 60 + aPart[2]);
    return 1;
}

} // namespace

int DevTzParse(const char *pszTz, int *pnMinutesEast)
{
    if (!pszTz)
        return 0;
    const char *p = pszTz;
    bool bLegacy = strncmp(p, "GTM", 3) == 0 && (p[3] == '+' || p[3] == '-' || isdigit((unsigned char)p[3]));
    if (*p == '<') {
        const char *e = strchr(p, '>');
        if (!e || e - p < 4)
            return 0;
        p = e + 1;
    } else {
        const char *s = p;
        while (isalpha((unsigned char)*p))
            p++;
        if (p - s < 3)
            return 0;
    }
    long lSeconds = 0;
    if (!ReadOffset(p, &lSeconds))
        return 0;
    // After the offset only a DST rule may follow (a name, then anything).
    if (*p && !isalpha((unsigned char)*p) && *p != '<')
        return 0;
    if (bLegacy && *p)
        return 0;
    long lEast = bLegacy ? lSeconds : -lSeconds;
    if (lEast % 60)
        return 0;
    long lMin = lEast / 60;
    if (lMin < DEVTZ_EAST_MIN || lMin > DEVTZ_EAST_MAX)
        return 0;
    *pnMinutesEast = (int)lMin;
    return 1;
}
