// The tool's log lines and files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "applog.h"

namespace {

// Checks the log against a real temporary folder and against a path under /proc where no folder
// can be made, using fixed times so that lines and file names compare exactly.
TEST(AppLog, LinesFilesAndTheCap)
{
    char szTmpl[] = "/tmp/netscry-log-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szTmpl));
    std::string strFolder = std::string(szTmpl) + "/Log";
    AppLog log;
    AppLogInit(&log, strFolder.c_str());
    // The expected stamps are in UTC, so the zone is set before the first line is formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t t = 1700000000; // 2023-11-14 22:13:20 UTC
    EXPECT_EQ("[2023-11-14 22:13:20]->hello", AddLog(&log, "hello", t));
    EXPECT_EQ(strFolder + "/20231114.log", AppLogFileName(&log, t));
    for (int i = 0; i < APPLOG_MAX_LINES + 5; i++)
        AddLog(&log, "line " + std::to_string(i), t);
    EXPECT_EQ((size_t)APPLOG_MAX_LINES, log.lines.size());
    EXPECT_EQ("[2023-11-14 22:13:20]->line 5", log.lines.front());
    std::ifstream f(AppLogFileName(&log, t));
    std::stringstream ss;
    ss << f.rdbuf();
    // The file still begins with "hello", so the cap holds for memory only.
    EXPECT_EQ(0u, ss.str().find("[2023-11-14 22:13:20]->hello\r\n"));
    std::filesystem::remove_all(szTmpl);
}

TEST(AppLog, AFolderThatCannotBeMadeIsSaid)
{
    AppLog log;
    AppLogInit(&log, "/proc/netscry-no/Log");
    std::vector<std::string> box; // what a window shows: both lines
    // The return value is the caller's own line; the folder failure comes after it, in both the
    // log and the box.
    std::string strLine = AddLog(&log, "x", 0, &box);
    ASSERT_EQ(2u, log.lines.size());
    EXPECT_EQ("创建目录/proc/netscry-no/Log失败", log.lines.back());
    ASSERT_EQ(2u, box.size());
    EXPECT_EQ(strLine, box[0]);
    EXPECT_EQ(log.lines.back(), box[1]);
}

} // namespace
