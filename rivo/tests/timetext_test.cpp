/*
 * Checks the local time text against fixed times in several zones, and that a small buffer gets a
 * cut text and a null one returns null.
 */
#include "base/timetext.h"

#include <gtest/gtest.h>

#include <stdlib.h>

TEST(LocalTimeText, Format)
{
    struct {
        const char *tz;
        time_t t;
        const char *text;
    } cases[] = {
        {"UTC0", 0, "1970-01-01-00:00:00"},
        {"UTC0", 1700000000, "2023-11-14-22:13:20"},
        {"CET-1", 1700000000, "2023-11-14-23:13:20"},
        {"UTC0", 4102444799, "2099-12-31-23:59:59"}, // past 2038
        {"EST5", 951782400, "2000-02-28-19:00:00"},
    };
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library take over the new TZ. In this notation CET-1 lies east, so 22:13 UTC
        // becomes 23:13.
        tzset();
        char buf[LOCAL_TIME_TEXT_SIZE];
        EXPECT_EQ(GetLocalTimeText(c.t, buf, sizeof buf), buf);
        EXPECT_STREQ(buf, c.text) << c.tz << " " << (long long)c.t;
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    char small[11];
    GetLocalTimeText(0, small, sizeof small); // cut to fit
    EXPECT_STREQ(small, "1970-01-01");
    EXPECT_EQ(GetLocalTimeText(0, nullptr, 0), nullptr);
}
