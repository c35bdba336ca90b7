// searchd's start.log lines: dated, one line each, a budget per sender and
// for all, the rest counted once a minute, and the log moved past its size.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "searchdlog.h"
#include "sys/process.h"

namespace {

struct TempLog {
    std::string strDir, strPath;
    TempLog()
    {
        char sz[] = "/tmp/searchdlog.XXXXXX";
        strDir = mkdtemp(sz);
        strPath = strDir + "/start.log";
    }
    ~TempLog()
    {
        unlink(strPath.c_str());
        unlink((strPath + ".1").c_str());
        rmdir(strDir.c_str());
    }
    std::vector<std::string> Lines(const std::string &strFile) const
    {
        std::ifstream in(strFile);
        std::vector<std::string> v;
        std::string s;
        while (std::getline(in, s))
            v.push_back(s);
        return v;
    }
};

} // namespace

TEST(SearchdLog, BudgetsPerSenderAndSummaryLine)
{
    TempLog t;
    SearchdLog *pLog = SearchdLogCreate(t.strPath.c_str());
    uint32_t uNow = getTickCount();
    int nWritten = 0;
    for (int i = 0; i < 50; i++)
        nWritten += SearchdLogRecord(pLog, 0x4202000A, uNow, "malformed record from 192.0.2.66 (%d bytes)", i);
    EXPECT_EQ(5, nWritten);
    // The owner still gets a line.
    EXPECT_EQ(1, SearchdLogRecord(pLog, 0x6402000A, uNow, "command 11 from 192.0.2.100 taken"));
    // The datagram's text cannot start a line of its own.
    EXPECT_EQ(1, SearchdLogRecord(pLog, 0x0302000A, uNow, "from %s", "a\r\n2020-01-01 00:00:00 forged"));
    SearchdLogTick(pLog, uNow + 61000);
    SearchdLogRelease(pLog);
    std::vector<std::string> v = t.Lines(t.strPath);
    ASSERT_EQ(8u, v.size());
    // Each line: "YYYY-MM-DD hh:mm:ss searchd: " and a text (no std::regex:
    // GCC warns of an uninitialised std::function inside it under the sanitizers).
    for (const std::string &s : v) {
        static const char kShape[] = "####-##-## ##:##:## searchd: ";
        bool bOk = s.size() > sizeof kShape - 1;
        for (size_t i = 0; bOk && i < sizeof kShape - 1; i++)
            bOk = kShape[i] == '#' ? s[i] >= '0' && s[i] <= '9' : s[i] == kShape[i];
        EXPECT_TRUE(bOk) << s;
    }
    EXPECT_NE(std::string::npos, v[5].find("command 11 from 192.0.2.100 taken"));
    EXPECT_NE(std::string::npos, v[6].find("a  2020-01-01 00:00:00 forged"));
    EXPECT_NE(std::string::npos, v[7].find("45 more records not logged in the last minute"));
}

TEST(SearchdLog, GlobalBudgetAndRotation)
{
    TempLog t;
    {
        std::ofstream out(t.strPath);
        out << std::string(SEARCHD_LOG_MAX + 1, 'x') << "\n";
    }
    SearchdLog *pLog = SearchdLogCreate(t.strPath.c_str());
    uint32_t uNow = getTickCount();
    int nWritten = 0;
    for (uint32_t a = 1; a <= 200; a++)
        nWritten += SearchdLogRecord(pLog, a, uNow, "record from sender %u", a);
    EXPECT_EQ(60, nWritten);
    SearchdLogLine(pLog, "the settings window is closed");
    SearchdLogRelease(pLog);
    std::vector<std::string> v = t.Lines(t.strPath);
    ASSERT_EQ(61u, v.size());
    EXPECT_NE(std::string::npos, v[60].find("searchd: the settings window is closed"));
    struct stat st;
    ASSERT_EQ(0, stat((t.strPath + ".1").c_str(), &st));
    EXPECT_GT(st.st_size, SEARCHD_LOG_MAX);
}
