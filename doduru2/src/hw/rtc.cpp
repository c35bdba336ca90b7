// The real-time clock (see rtc.h).
#include "hw/rtc.h"

#include <fcntl.h>
#include <string.h>

#include "camera/devclock.h"
#include "devio.h"
#include "sys/process.h"

namespace {

// Both directions share this path. The descriptor is closed before the ioctl result is examined,
// so a failed request leaks nothing.
int Access(unsigned long nRequest, HiRtcTime *pTime)
{
    int fd = DevIoOpen(RTC_DEV_PATH, O_RDWR);
    if (fd < 0) {
        trace_print("can't open hi_rtc\n");
        return -1;
    }
    int r = DevIoIoctl(fd, nRequest, pTime);
    DevIoClose(fd);
    return r < 0 ? -1 : 0;
}

} // namespace

int RtcWrite(const HiRtcTime *pTime)
{
    if (!pTime)
        return -1;
    // The ioctl takes a non-const pointer, so it works on a copy and the caller's const structure
    // stays untouched.
    HiRtcTime t = *pTime;
    return Access(HIRTC_SET_TIME, &t);
}

int RtcRead(HiRtcTime *pTime)
{
    if (!pTime)
        return -1;
    return Access(HIRTC_RD_TIME, pTime);
}

int SyncRtcFromSystem(void)
{
    struct tm tmNow;
    if (!DevClockLocal(&tmNow))
        return -1;
    HiRtcTime t;
    // Clears whatever the assignments below do not set, padding included.
    memset(&t, 0, sizeof t);
    // tm_year counts from 1900: 124 becomes 2024.
    t.nYear = tmNow.tm_year + 1900;
    t.nMonth = tmNow.tm_mon;
    t.nDay = tmNow.tm_mday;
    t.nHour = tmNow.tm_hour;
    t.nMinute = tmNow.tm_min;
    t.nSecond = tmNow.tm_sec;
    t.nWeekday = tmNow.tm_wday;
    return RtcWrite(&t);
}
