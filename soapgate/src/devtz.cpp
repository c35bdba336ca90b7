#include "devtz.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

// A zone name: three or more letters, or <...> (letters, digits, + and -).
int ReadName(const char *&p)
{
    const char *s = p;
    if (*p == '<') {
        const char *e = strchr(p, '>');
        if (!e || e - p < 4)
            return 0;
        for (const char *q = p + 1; q < e; q++)
            if (!isalnum((unsigned char)*q) && *q != '+' && *q != '-')
                return 0;
        p = e + 1;
        return 1;
    }
    while (isalpha((unsigned char)*p))
        p++;
    return p - s >= 3;
}

// A decimal number lo..hi.
int ReadNumber(const char *&p, int lo, int hi)
{
    if (!isdigit((unsigned char)*p))
        return 0;
    long v = 0;
    while (isdigit((unsigned char)*p) && v <= hi)
        v = v * 10 + (*p++ - '0');
    return v >= lo && v <= hi && !isdigit((unsigned char)*p);
}

// A change rule: Jn (1..365), n (0..365) or Mm.w.d, then an optional /time.
int ReadRule(const char *&p)
{
    if (*p == 'J') {
        p++;
        if (!ReadNumber(p, 1, 365))
            return 0;
    } else if (*p == 'M') {
        p++;
        if (!ReadNumber(p, 1, 12) || *p++ != '.' || !ReadNumber(p, 1, 5) || *p++ != '.' || !ReadNumber(p, 0, 6))
            return 0;
    } else if (!ReadNumber(p, 0, 365)) {
        return 0;
    }
    if (*p == '/') {
        p++;
        long l = 0;
        if (!ReadOffset(p, &l))
            return 0;
    }
    return 1;
}

bool InRange(long lMinutes) { return lMinutes >= DEVTZ_EAST_MIN && lMinutes <= DEVTZ_EAST_MAX; }

} // namespace

int DevTzRead(const char *pszTz, DevTz *pTz)
{
    if (!pszTz)
        return 0;
    DevTz tz = {1, 0, 0, 0};
    const char *p = pszTz;
    long lSeconds = 0;
    if (strncmp(p, "GTM", 3) == 0 && (p[3] == '+' || p[3] == '-' || isdigit((unsigned char)p[3]))) {
        // Signed hours east, nothing behind.
        p += 3;
        if (!ReadOffset(p, &lSeconds) || *p || lSeconds % 60 || !InRange(lSeconds / 60))
            return 0;
        tz.bPosix = 0;
        tz.nStdEast = (int)(lSeconds / 60);
    } else {
        if (!ReadName(p) || !ReadOffset(p, &lSeconds) || lSeconds % 60 || !InRange(-lSeconds / 60))
            return 0;
        tz.nStdEast = (int)(-lSeconds / 60);
        if (*p) {
            if (!ReadName(p))
                return 0;
            tz.bDst = 1;
            tz.nDstEast = tz.nStdEast + 60;
            if (*p && *p != ',') {
                if (!ReadOffset(p, &lSeconds) || lSeconds % 60 || !InRange(-lSeconds / 60))
                    return 0;
                tz.nDstEast = (int)(-lSeconds / 60);
            }
            if (*p) {
                if (*p++ != ',' || !ReadRule(p) || *p++ != ',' || !ReadRule(p) || *p)
                    return 0;
            }
            if (!InRange(tz.nDstEast))
                return 0;
        }
    }
    if (pTz)
        *pTz = tz;
    return 1;
}

int DevTzParse(const char *pszTz, int *pnMinutesEast)
{
    DevTz tz;
    if (!DevTzRead(pszTz, &tz))
        return 0;
    *pnMinutesEast = tz.nStdEast;
    return 1;
}

int DevTzOffsetAt(const char *pszTz, time_t tUtc, int *pnMinutesEast, int *pbDst)
{
    DevTz tz;
    if (!DevTzRead(pszTz, &tz))
        return 0;
    if (!tz.bDst) {
        *pnMinutesEast = tz.nStdEast;
        *pbDst = 0;
        return 1;
    }
    // The C library knows the rules; the process's own TZ comes back after.
    const char *pszOld = getenv("TZ");
    const std::string strOld = pszOld ? pszOld : "";
    setenv("TZ", pszTz, 1);
    tzset();
    struct tm tm;
    const bool bOk = localtime_r(&tUtc, &tm) != nullptr;
    if (pszOld)
        setenv("TZ", strOld.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    if (!bOk)
        return 0;
    *pnMinutesEast = (int)(tm.tm_gmtoff / 60);
    *pbDst = tm.tm_isdst > 0;
    return 1;
}
