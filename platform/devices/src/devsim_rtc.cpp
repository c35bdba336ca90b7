// Simulated real-time clock: a calendar time kept as an offset in seconds to
// the host clock, so it runs on without ever setting the host's time. With
// DEVIO_SIM_DIR the offset lives in $DEVIO_SIM_DIR/rtc and survives restarts.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "devio_req.h"
#include "devsim.h"

namespace devsim {

namespace {

static_assert(sizeof(HiRtcTime) == 28, "the RTC record is seven 32-bit words");

std::mutex g_lock;
bool g_bHaveOffset = false;
long long g_nOffset = 0;

// Until someone sets it, the clock shows the host's local time, as a device
// clock that was last set from the system time does.
long long DefaultOffset()
{
    time_t t = time(nullptr);
    struct tm tmLocal;
    if (!localtime_r(&t, &tmLocal))
        return 0;
    return (long long)tmLocal.tm_gmtoff;
}

void EnsureOffsetLocked()
{
    if (!g_bHaveOffset) {
        g_nOffset = DefaultOffset();
        g_bHaveOffset = true;
    }
}

std::string OffsetPath()
{
    std::string strDir = SimDir();
    return strDir.empty() ? std::string() : strDir + "/rtc";
}

void SaveOffset(long long nOffset)
{
    std::string strPath = OffsetPath();
    if (strPath.empty())
        return;
    std::string strTmp = strPath + ".tmp";
    FILE *fp = fopen(strTmp.c_str(), "we");
    if (!fp)
        return;
    bool bOk = fprintf(fp, "%lld\n", nOffset) > 0;
    bOk = fclose(fp) == 0 && bOk;
    if (!bOk || rename(strTmp.c_str(), strPath.c_str()) != 0)
        remove(strTmp.c_str());
}

int DaysInMonth(int nYear, int nMonth)
{
    static const int s_aDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    return s_aDays[nMonth] + (nMonth == 1 && bLeap ? 1 : 0);
}

bool ValidTime(const HiRtcTime &t)
{
    return t.nYear >= 1970 && t.nYear <= 2099 && t.nMonth >= 0 && t.nMonth <= 11 && t.nDay >= 1 &&
           t.nDay <= DaysInMonth(t.nYear, t.nMonth) && t.nHour >= 0 && t.nHour <= 23 &&
           t.nMinute >= 0 && t.nMinute <= 59 && t.nSecond >= 0 && t.nSecond <= 59;
}

std::string TimeText(const HiRtcTime &t)
{
    return Format(" time=%04d-%02d-%02dT%02d:%02d:%02d wday=%d", t.nYear, t.nMonth + 1, t.nDay,
                  t.nHour, t.nMinute, t.nSecond, t.nWeekday);
}

} // namespace

void RtcOnOpen()
{
    // The driver is opened for each access, so a restarted program or
    // another process that set the clock is seen at the next open.
    std::string strPath = OffsetPath();
    if (strPath.empty())
        return;
    FILE *fp = fopen(strPath.c_str(), "re");
    if (!fp)
        return;
    long long n;
    int nGot = fscanf(fp, "%lld", &n);
    fclose(fp);
    if (nGot == 1) {
        std::lock_guard<std::mutex> lk(g_lock);
        g_nOffset = n;
        g_bHaveOffset = true;
    }
}

int RtcIoctl(unsigned long nRequest, const Arg &arg, Out &out)
{
    int r;
    HiRtcTime t;
    switch (nRequest) {
    case HIRTC_SET_TIME: {
        out.pszName = "HIRTC_SET_TIME";
        if ((r = NeedPointer(arg, out)) != 0)
            return r;
        memcpy(&t, arg.p, sizeof t);
        out.strArgs = TimeText(t);
        if (!ValidTime(t))
            return -EINVAL;
        struct tm tmSet;
        memset(&tmSet, 0, sizeof tmSet);
        tmSet.tm_year = t.nYear - 1900;
        tmSet.tm_mon = t.nMonth;
        tmSet.tm_mday = t.nDay;
        tmSet.tm_hour = t.nHour;
        tmSet.tm_min = t.nMinute;
        tmSet.tm_sec = t.nSecond;
        long long nOffset = (long long)timegm(&tmSet) - (long long)time(nullptr);
        {
            std::lock_guard<std::mutex> lk(g_lock);
            g_nOffset = nOffset;
            g_bHaveOffset = true;
        }
        SaveOffset(nOffset);
        return 0;
    }
    case HIRTC_RD_TIME: {
        out.pszName = "HIRTC_RD_TIME";
        if ((r = NeedPointer(arg, out)) != 0)
            return r;
        long long nOffset;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            EnsureOffsetLocked();
            nOffset = g_nOffset;
        }
        time_t tNow = (time_t)((long long)time(nullptr) + nOffset);
        struct tm tmNow;
        if (!gmtime_r(&tNow, &tmNow))
            return -EIO;
        t.nYear = tmNow.tm_year + 1900;
        t.nMonth = tmNow.tm_mon;
        t.nDay = tmNow.tm_mday;
        t.nHour = tmNow.tm_hour;
        t.nMinute = tmNow.tm_min;
        t.nSecond = tmNow.tm_sec;
        t.nWeekday = tmNow.tm_wday;
        memcpy(arg.p, &t, sizeof t);
        out.strArgs = TimeText(t);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

void RtcReset()
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_bHaveOffset = false;
    g_nOffset = 0;
}

} // namespace devsim
