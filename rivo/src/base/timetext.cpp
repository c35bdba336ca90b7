/*
 * Formats a time as local calendar text; tm_year counts from 1900 and tm_mon from 0, so 124 and 0
 * print as 2024-01.
 */
#include "base/timetext.h"

#include <stdio.h>

char *GetLocalTimeText(time_t tSeconds, char *pszOut, size_t nSize)
{
    if (!pszOut || nSize == 0)
        return pszOut;
    struct tm tm;
    if (!localtime_r(&tSeconds, &tm)) {
        pszOut[0] = '\0';
        return pszOut;
    }
    snprintf(pszOut, nSize, "%4d-%02d-%02d-%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return pszOut;
}
