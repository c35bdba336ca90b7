// PORT arguments, listing lines and the account check.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "accounts.h"
#include "ftpdata.h"
#include "ftplist.h"

namespace {

// Feeds three parts of the FTP server with values made up in memory or in a temporary folder, so
// no socket is opened. The port parser gets a table of texts, the listing formatter a stat record
// filled by hand, and the account check a configuration file written on the spot. The first two
// tests stand alone, while the account test depends on its order: check, load, check again, read
// the seconds, release.
TEST(FtpData, PortArguments)
{
    // The port is the fifth number times 256 plus the sixth: 31,64 gives 7936 + 64 = 8000. Only
    // the low 16 bits stay, so 300,1 gives 76801, which becomes 11265.
    struct {
        const char *pszArg;
        int bOk;
        int an[4];
        unsigned int nPort;
    } aCases[] = {
        {"127,0,0,1,31,64", 1, {127, 0, 0, 1}, 8000},
        {"192,168,1,20,255,255", 1, {192, 168, 1, 20}, 65535},
        {"1,0,0,0,0,21", 1, {1, 0, 0, 0}, 21},
        {"10,0,999,1,1,1", 1, {10, 0, 999, 1}, 257},    // taken as it is: matches no client
        {"127,0,0,1,300,1", 1, {127, 0, 0, 1}, (300 * 256 + 1) & 0xFFFF},
        {"127,0,0,1,31,64  ", 1, {127, 0, 0, 1}, 8000},
        {"0,0,0,0,31,64", 0, {}, 0},     // h1 1..254
        {"255,0,0,1,31,64", 0, {}, 0},
        {"127,255,0,1,31,64", 0, {}, 0}, // h2 0..254
        {"127,0,0,1,31", 0, {}, 0},      // a field missing
        {"127,0,0,1,31,", 0, {}, 0},
        {"127,0,0,1,31,64,7", 0, {}, 0},
        {"127,0,0,1,31,x", 0, {}, 0},
        {"127,0,0,1,-1,64", 0, {}, 0},
        {"127,0,0,1,999999,64", 0, {}, 0},
        {" 127,0,0,1,31,64", 0, {}, 0},
        {"", 0, {}, 0},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszArg);
        // No accepted row expects -1 or 12345, so a parser that returns 1 without filling its
        // outputs fails here.
        int an[4] = {-1, -1, -1, -1};
        unsigned int nPort = 12345;
        ASSERT_EQ(FtpParsePort(c.pszArg, an, &nPort), c.bOk);
        if (!c.bOk)
            continue;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(an[i], c.an[i]);
        EXPECT_EQ(nPort, c.nPort);
    }
}

TEST(FtpList, LineLayout)
{
    // The expected clock time is UTC, so the zone is fixed and tzset makes the C library take it
    // up before a line is formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    struct stat st;
    memset(&st, 0, sizeof st);
    // The line shows names for these ids, so the ids of the running process are used as the
    // likeliest to have one.
    st.st_uid = getuid();
    st.st_gid = getgid();
    st.st_nlink = 1;
    st.st_mtime = 1700000000; // 2023-11-14 22:13:20 UTC
    st.st_mode = S_IFREG | 0640;
    // Exactly 5 GiB; cut to 32 bits it would show as 1073741824.
    st.st_size = 5368709120LL; // past 2 GiB and 4 GiB: no wrap
    std::string strLine;
    if (!FormatListLine("big.img", &st, &strLine))
        FAIL() << "cannot run: this user or group has no name";
    // The user name starts at column 15, after ten mode characters, a link count four wide and a
    // space. It is taken from the line itself, so the next check covers its padding to four, not
    // which name it is.
    const std::string strUser = strLine.substr(15, strLine.find(' ', 15) - 15);
    char szWant[256];
    snprintf(szWant, sizeof szWant, "-rw-r-----   1 %-4s ", strUser.c_str());
    EXPECT_EQ(strLine.substr(0, strlen(szWant)), szWant) << strLine;
    EXPECT_NE(strLine.find(" 5368709120 Nov 14 22:13 big.img\r\n"), std::string::npos) << strLine;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 3;
    st.st_size = 4096;
    ASSERT_TRUE(FormatListLine("sub", &st, &strLine));
    EXPECT_EQ(strLine.substr(0, 14), "drwxr-xr-x   3");
    EXPECT_NE(strLine.find("     4096 Nov 14 22:13 sub\r\n"), std::string::npos) << strLine;
    // Links, devices and names with line ends are not listed.
    st.st_mode = S_IFLNK | 0777;
    EXPECT_FALSE(FormatListLine("link", &st, &strLine));
    // Back to a regular file, so that only the CR LF in the name can cause the refusal.
    st.st_mode = S_IFREG | 0644;
    EXPECT_FALSE(FormatListLine("a\r\n226 forged", &st, &strLine));
}

TEST(FtpAccounts, Check)
{
    std::string s = (std::filesystem::temp_directory_path() / "ferryd-acc-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(&s[0]));
    const std::string strCfg = s + "/ferryd.cfg";
    const std::string strLong(128, 'p');
    // The same user stands in two sections with different passwords, which shows that only [USER]
    // counts. The 127 and 128 character passwords sit on either side of the length limit.
    std::ofstream(strCfg) << "[OTHER]\nadmin=other\n[USER]\nadmin=admin\nempty=\nmax=" << std::string(127, 'q')
                          << "\nlong=" << strLong << "\n;x=y\n[FERRYD]\nIdleTimeout=7\nDataTimeout=0\n";
    EXPECT_EQ(FtpAccountCheck("admin", "admin"), 0); // nothing loaded yet
    ASSERT_EQ(FtpAccountsLoad(strCfg.c_str()), 1);
    struct {
        const char *pszUser;
        std::string strPwd;
        int bOk;
    } aCases[] = {
        {"admin", "admin", 1},
        {"admin", "admi", 0},
        {"admin", "admin ", 0},
        {"admin", "Admin", 0},
        {"admin", "", 0},
        {"admin", "other", 0},
        {"empty", "", 0}, // an empty password never logs in
        {"max", std::string(127, 'q'), 1},
        {"max", std::string(126, 'q'), 0},
        {"long", strLong, 0}, // longer than any password: refused, not cut
        {"long", strLong.substr(0, 127), 0},
        {"nobody", "admin", 0},
        {";x", "y", 0},
        {"admin=admin", "", 0},
        {"", "admin", 0},
        {"ADMIN", "admin", 0},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(FtpAccountCheck(c.pszUser, c.strPwd.c_str()), c.bOk) << c.pszUser << " / " << c.strPwd;
    // The second argument is the fallback: 7 comes from the file, whereas the 0 and the missing
    // key both give 60.
    EXPECT_EQ(FtpAccountsSeconds("IdleTimeout", 300), 7);
    EXPECT_EQ(FtpAccountsSeconds("DataTimeout", 60), 60); // out of range
    EXPECT_EQ(FtpAccountsSeconds("Missing", 60), 60);
    FtpAccountsRelease();
    EXPECT_EQ(FtpAccountsLoad((s + "/missing.cfg").c_str()), 0);
    std::filesystem::remove_all(s);
}

} // namespace
