// The camera-control bridge's text rules: action levels, relay values, the
// Forward status, the uploaded [USERS] section and the getcamcfg filter.
#include "ext/camctlbridge.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CamControlRules, ActionLevels)
{
    // The relay's level is the action table's, with its name rule.
    for (const char *psz : {"doconfig", "cfgauto", "cfgfile", "checkupdate", "doupdate", "reset", "restore",
                            "reboot", "restart", "reboot  ", "reset\t", " restart", "\tcfgfile "})
        EXPECT_EQ(CamActionMaxLevel(psz), 0) << psz;
    for (const char *psz : {"toserial", "setiostate", "synctime", "insertidr", "snapfile", "beginrecord",
                            "endrecord", "rebootx", "Reboot", "RESTART", "reboot\v", "unknown", ""})
        EXPECT_EQ(CamActionMaxLevel(psz), 1) << psz;
}

TEST(CamControlRules, RelayValuesAndForward)
{
    EXPECT_TRUE(CamValueIsClean("baud=2400n81&cmd=ff01"));
    EXPECT_TRUE(CamValueIsClean("ClientSsId: 7"));
    EXPECT_FALSE(CamValueIsClean("x\r\nClientSsId: 7"));
    EXPECT_FALSE(CamValueIsClean("x\nClientSsId: 7"));
    EXPECT_FALSE(CamValueIsClean("x\r"));
    EXPECT_FALSE(CamValueIsClean(nullptr));

    struct {
        const char *psz;
        int bValid;
    } aCases[] = {
        {"600 Send data to serial OK", 1},
        {"652 The camera's time: 2024-02-01 08:00:01", 1},
        {"603", 1},
        {"60 short", 0},
        {"6000 long", 0},
        {"600\tTab", 0},
        {"600 bell\x07", 0},
        {"600 del\x7f", 0},
        {"abc text", 0},
        {"", 0},
    };
    for (auto &c : aCases)
        EXPECT_EQ(CamForwardIsValid(c.psz), c.bValid) << c.psz;
}

TEST(CamControlRules, UploadedUsersSection)
{
    struct {
        const char *pszText;
        const char *pszUsers; // null: none taken
    } aCases[] = {
        {"[MAIN]\r\nA=1\r\n[USERS]\r\nSuperUser=a\r\nSuperPwd=b\r\n[SERVER]\r\nX=1\r\n",
         "[USERS]\r\nSuperUser=a\r\nSuperPwd=b\r\n"},
        // The last section runs to the end of the text.
        {"[MAIN]\nA=1\n[USERS]\nSuperUser=a\nSuperPwd=b", "[USERS]\nSuperUser=a\nSuperPwd=b"},
        // A '[' inside a value is no section.
        {"[USERS]\nSuperPwd=a[b\nUserName0=op\n[SMTP]\n", "[USERS]\nSuperPwd=a[b\nUserName0=op\n"},
        // Only a header at a line start counts; the first one is taken.
        {"[MAIN]\nNote=[USERS]\n[USERS]\nSuperUser=x\n[USERS]\nSuperUser=y\n", "[USERS]\nSuperUser=x\n"},
        {"[MAIN]\nA=1\n", nullptr},
        {"[users]\nSuperUser=a\n", nullptr},
        {"[MAIN]\n[USERS]", nullptr},
    };
    for (auto &c : aCases) {
        std::string strUsers = "unchanged";
        int bFound = CamCfgUsersSection(c.pszText, strUsers);
        EXPECT_EQ(bFound, c.pszUsers ? 1 : 0) << c.pszText;
        EXPECT_EQ(strUsers, c.pszUsers ? c.pszUsers : "unchanged") << c.pszText;
    }
}

const char kConfig[] =
    "[MAIN]\r\nAnnounceUser=admin\r\nAnnouncePwd=apw\r\nTimezone=480\r\n"
    "[USERS]\r\nSuperUser=admin\r\nSuperPwd=spw\r\nNumUsers=2\r\n"
    "UserName0=op\r\nUserPwd0=oppw\r\nUserLevel0=1\r\n"
    "UserName1=guest\r\nUserPwd1=gpw\r\nUserLevel1=2\r\n"
    "UserName5=stale\r\nUserPwd5=stalepw\r\n"
    " SuperPwd =spaced\r\n;SuperPwd=comment\r\n"
    "[NETWORK]\r\nIpAddr=192.0.2.10\r\nDdnsPwd=dpw\r\n"
    "[SMTP]\r\nUserName=mail\r\nPassword=mpw\r\n"
    "[SEND2FTP]\r\nPassword=fpw\r\n"
    "[PPPOE]\r\nPppPwd=ppw\r\n"
    "[WIFI]\r\nWpaKey=wpa\r\nWepKey0=w0\r\nWepKey3=w3\r\nDevName=wlan0\r\n"
    "[PROG_CHN0]\r\nAnnouncePwd=ppw0\r\nNickName=main\r\n"
    "[smtp]\r\nPassword=lower\r\n";

TEST(CamControlRules, ConfigFilteredByLevel)
{
    std::string strOut;
    ASSERT_EQ(CamCfgForViewer(kConfig, 0, "admin", strOut), 1);
    EXPECT_EQ(strOut, kConfig);

    ASSERT_EQ(CamCfgForViewer(kConfig, 2, "op", strOut), 1);
    const char kExpect[] =
        "[MAIN]\r\nAnnounceUser=admin\r\nTimezone=480\r\n"
        "[USERS]\r\nNumUsers=2\r\n"
        "UserName0=op\r\nUserPwd0=oppw\r\nUserLevel0=1\r\n"
        ";SuperPwd=comment\r\n"
        "[NETWORK]\r\nIpAddr=192.0.2.10\r\n"
        "[WIFI]\r\nDevName=wlan0\r\n"
        "[PROG_CHN0]\r\nNickName=main\r\n";
    EXPECT_EQ(strOut, kExpect);

    // Someone without an account of the file (an anonymous viewer) keeps none.
    ASSERT_EQ(CamCfgForViewer(kConfig, 3, "", strOut), 1);
    EXPECT_EQ(strOut.find("UserName0"), std::string::npos);
    EXPECT_EQ(strOut.find("UserPwd"), std::string::npos);
}

TEST(CamControlRules, ConfigFilterFollowsTheIniLineRules)
{
    std::string strOut;
    // Lines that end with a lone CR or LF; nothing after a 0xFF byte is shown.
    const char kOdd[] = "[USERS]\rSuperPwd=a\rUserName0=op\nUserPwd0=p\n[SMTP]\rPassword=x\r[MAIN]\nK=v\xff"
                        "[USERS]\nSuperPwd=hidden\n";
    ASSERT_EQ(CamCfgForViewer(kOdd, 1, "op", strOut), 1);
    EXPECT_EQ(strOut, "[USERS]\rUserName0=op\nUserPwd0=p\n[MAIN]\nK=v");
    ASSERT_EQ(CamCfgForViewer("", 1, "op", strOut), 1);
    EXPECT_EQ(strOut, "");
    // Every line starting with '[' ends a section; a slot named for someone
    // else anywhere is not the viewer's.
    ASSERT_EQ(CamCfgForViewer("[USERS]\nUserName0=guest\nUserPwd0=gpw\n[junk\nUserName0=op\nUserPwd0=x\n", 2, "op",
                              strOut),
              1);
    EXPECT_EQ(strOut, "[USERS]\n[junk\nUserName0=op\nUserPwd0=x\n");
    ASSERT_EQ(CamCfgForViewer("[USERS]\nUserName0=guest\nUserPwd0=gpw\nUserName1=op\nUserPwd1=oppw\n"
                              "[USERS]\nUserName0=op\n",
                              2, "op", strOut),
              1);
    EXPECT_EQ(strOut, "[USERS]\nUserName1=op\nUserPwd1=oppw\n[USERS]\n");
    // Duplicated keys all go.
    ASSERT_EQ(CamCfgForViewer("[USERS]\nSuperPwd=a\nSuperPwd=b\nUserPwd0=c\nUserPwd0=d\n", 2, "x", strOut), 1);
    EXPECT_EQ(strOut, "[USERS]\n");
}

} // namespace
