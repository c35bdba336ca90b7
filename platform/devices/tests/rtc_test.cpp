/*
 * Checks the simulated real-time clock: setting and reading it, running on, surviving a reset, and
 * refusing impossible dates. Access makes each request on a freshly opened descriptor, so no test
 * relies on one staying open. Seconds turns clock records into plain numbers for comparison, with
 * a few seconds' allowance for time passing during the test.
 */
#include <time.h>

#include "devio_fixture.h"

namespace {

// Months count from 0 and years are full, so {2001, 1, 3, ...} is 3 February 2001. timegm reads
// the fields as UTC, which keeps the host's time zone out of the comparison.
long long Seconds(const HiRtcTime &t)
{
    struct tm tm = {};
    tm.tm_year = t.nYear - 1900;
    tm.tm_mon = t.nMonth;
    tm.tm_mday = t.nDay;
    tm.tm_hour = t.nHour;
    tm.tm_min = t.nMinute;
    tm.tm_sec = t.nSecond;
    return (long long)timegm(&tm);
}

// One access as pusher makes it: open, one request, close.
int Access(unsigned long nRequest, HiRtcTime *pTime)
{
    int fd = DevIoOpen("/dev/misc/hi_rtc", O_RDWR);
    if (fd < 0)
        return -1;
    int r = DevIoIoctl(fd, nRequest, pTime);
    // The close may change errno, and callers check the error of the request.
    int nErr = errno;
    DevIoClose(fd);
    errno = nErr;
    return r;
}

using RtcTest = DevIoTest;

TEST_F(RtcTest, SetTimeRunsOnWithoutTouchingHostClock)
{
    time_t tHostBefore = time(nullptr);
    HiRtcTime set = {2001, 1, 3, 4, 5, 6, 0};
    ASSERT_EQ(Access(HIRTC_SET_TIME, &set), 0);

    HiRtcTime got = {};
    ASSERT_EQ(Access(HIRTC_RD_TIME, &got), 0);
    long long nFirst = Seconds(got);
    EXPECT_GE(nFirst, Seconds(set));
    EXPECT_LE(nFirst, Seconds(set) + 5);
    // The record was set with weekday 0, so the 6 must come from the date itself.
    EXPECT_EQ(got.nWeekday, 6) << "3 February 2001 is a Saturday";

    // 1.2 seconds is more than a whole second, so the seconds read must advance.
    struct timespec ts = {1, 200 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    ASSERT_EQ(Access(HIRTC_RD_TIME, &got), 0);
    EXPECT_GT(Seconds(got), nFirst) << "the clock runs on";

    time_t tHostAfter = time(nullptr);
    EXPECT_GE(tHostAfter, tHostBefore);
    EXPECT_LE(tHostAfter, tHostBefore + 60) << "the host clock stays where it was";

    // The journal prints the month from 1, so month 1 appears as 02, and the weekday as it was
    // passed in.
    EXPECT_NE(Journal().find("/dev/misc/hi_rtc HIRTC_SET_TIME time=2001-02-03T04:05:06 wday=0 -> 0"),
              std::string::npos);
    EXPECT_NE(Journal().find("/dev/misc/hi_rtc HIRTC_RD_TIME time=2001-02-03T04:05:"),
              std::string::npos);
}

TEST_F(RtcTest, ClockSurvivesProgramRestart)
{
    HiRtcTime set = {2030, 11, 31, 23, 59, 50, 0};
    ASSERT_EQ(Access(HIRTC_SET_TIME, &set), 0);
    DevIoSimReset(); // a new pusher: nothing left in memory
    HiRtcTime got = {};
    ASSERT_EQ(Access(HIRTC_RD_TIME, &got), 0);
    EXPECT_GE(Seconds(got), Seconds(set));
    EXPECT_LE(Seconds(got), Seconds(set) + 5);

    // Without a simulator directory the clock starts at the host's local time.
    unsetenv("DEVIO_SIM_DIR");
    // The reset makes the simulator drop the time set above along with the directory.
    DevIoSimReset();
    ASSERT_EQ(Access(HIRTC_RD_TIME, &got), 0);
    time_t tNow = time(nullptr);
    struct tm tmLocal;
    localtime_r(&tNow, &tmLocal);
    // Adding the zone offset gives local time as if it were UTC, matching Seconds: at UTC+2, 7200
    // is added.
    long long nLocal = (long long)tNow + tmLocal.tm_gmtoff;
    EXPECT_LE(llabs(Seconds(got) - nLocal), 5);
}

TEST_F(RtcTest, InvalidTimesRefused)
{
    HiRtcTime set = {2010, 5, 15, 12, 0, 0, 0};
    ASSERT_EQ(Access(HIRTC_SET_TIME, &set), 0);
    // Each row breaks one field: month 12, 29 February in a common year, day 0, hour 24, minute
    // 60, second 60, year 1969, month -1.
    const HiRtcTime aBad[] = {
        {2010, 12, 1, 0, 0, 0, 0}, {2001, 1, 29, 0, 0, 0, 0}, {2010, 0, 0, 0, 0, 0, 0},
        {2010, 0, 1, 24, 0, 0, 0}, {2010, 0, 1, 0, 60, 0, 0}, {2010, 0, 1, 0, 0, 60, 0},
        {1969, 0, 1, 0, 0, 0, 0},  {2010, -1, 1, 0, 0, 0, 0},
    };
    for (const HiRtcTime &t : aBad) {
        HiRtcTime c = t;
        errno = 0;
        EXPECT_EQ(Access(HIRTC_SET_TIME, &c), -1) << t.nYear << "-" << t.nMonth << "-" << t.nDay;
        EXPECT_EQ(errno, EINVAL);
    }
    HiRtcTime got = {};
    ASSERT_EQ(Access(HIRTC_RD_TIME, &got), 0);
    EXPECT_EQ(got.nYear, 2010) << "a refused time leaves the clock alone";
    EXPECT_EQ(got.nMonth, 5);

    // 2000 is divisible by 400 and so a leap year; the same day was refused for 2001.
    HiRtcTime leap = {2000, 1, 29, 0, 0, 0, 0};
    EXPECT_EQ(Access(HIRTC_SET_TIME, &leap), 0);
    errno = 0;
    EXPECT_EQ(Access(0x7001, &leap), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
