// The merge's value rules: the interface address (every face reaches it
// through the merge), the rules of the texts the pages offer, and the scan of
// a changes text for NUL bytes and keys given twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "merge/cfgcheck.h"

namespace {

TEST(NetRule, AddressNetmaskAndGatewayTogether)
{
    struct Case {
        const char *pszIp, *pszMask, *pszGw;
        int nBad;           // CFG_NET_* or 0
        const char *pszWhy; // a part of the reason
    } aCases[] = {
        {"192.0.2.10", "255.255.255.0", "192.0.2.1", 0, ""},
        {"192.0.2.10", "255.255.255.0", "", 0, ""},
        {"10.1.2.3", "255.0.0.0", "10.200.0.1", 0, ""},
        {"192.0.2.10", "255.255.255.252", "192.0.2.9", 0, ""},
        {"999.1.1.1", "255.255.255.0", "", CFG_NET_IP, "not an IPv4 address"},
        {"camera", "255.255.255.0", "", CFG_NET_IP, "four numbers"},
        {"", "255.255.255.0", "", CFG_NET_IP, "empty"},
        {"192.0.2.010", "255.255.255.0", "", CFG_NET_IP, "not an IPv4 address"},
        {"0.1.2.3", "255.0.0.0", "", CFG_NET_IP, "0.x.x.x"},
        {"127.0.0.1", "255.0.0.0", "", CFG_NET_IP, "loopback"},
        {"224.0.0.5", "255.255.255.0", "", CFG_NET_IP, "multicast"},
        {"240.0.0.5", "255.255.255.0", "", CFG_NET_IP, "reserved"},
        {"255.255.255.255", "255.255.255.0", "", CFG_NET_IP, "broadcast"},
        {"192.0.2.0", "255.255.255.0", "", CFG_NET_IP, "subnet's own address"},
        {"192.0.2.255", "255.255.255.0", "", CFG_NET_IP, "broadcast address of the subnet 192.0.2.0/24"},
        {"192.0.2.10", "abc", "", CFG_NET_MASK, "not a netmask"},
        {"192.0.2.10", "255.255.0.255", "", CFG_NET_MASK, "one bits must all come first"},
        {"192.0.2.10", "0.0.0.0", "", CFG_NET_MASK, "no netmask"},
        {"192.0.2.10", "255.255.255.254", "", CFG_NET_MASK, "more than 30 bits"},
        {"192.0.2.10", "255.255.255.0", "10.0.0.1", CFG_NET_GATEWAY, "outside the device's subnet 192.0.2.0/24"},
        {"192.0.2.10", "255.255.255.0", "192.0.2.10", CFG_NET_GATEWAY, "own address"},
        {"192.0.2.10", "255.255.255.0", "192.0.2.255", CFG_NET_GATEWAY, "broadcast"},
        {"192.0.2.10", "255.255.255.0", "gw.lan", CFG_NET_GATEWAY, "not an IPv4 address"},
    };
    for (const Case &c : aCases) {
        std::string strWhy;
        EXPECT_EQ(CfgNetCheck(c.pszIp, c.pszMask, c.pszGw, &strWhy), c.nBad) << c.pszIp << " " << c.pszMask << " "
                                                                            << c.pszGw;
        EXPECT_NE(strWhy.find(c.pszWhy), std::string::npos) << strWhy;
    }
    EXPECT_EQ(CfgNetSubnet("10.1.2.3", "255.255.240.0"), "10.1.0.0/20");
}

// The reasons say what is wrong: the character, the form, the range.
TEST(ValueRules, RefusalsSayWhatIsWrong)
{
    struct Case {
        const char *pszSec, *pszKey, *pszValue;
        const char *pszWhy; // "" when taken
    } aCases[] = {
        {"NETWORK", "HostName", "my-cam", ""},
        {"NETWORK", "HostName", "my_cam", "'_' is not allowed"},
        {"NETWORK", "HostName", "my cam", "a blank is not allowed"},
        {"NETWORK", "HostName", "-cam", "starts with '-'"},
        {"NETWORK", "HostName", "a..b", "two dots in a row"},
        {"NETWORK", "DomainName", "cams.example", ""},
        {"NETWORK", "DomainName", "cams/example", "'/' is not allowed"},
        {"NETWORK", "MacAddr", "00:11:22:33:44:55", ""},
        {"NETWORK", "MacAddr", "01:11:22:33:44:55", "multicast"},
        {"NETWORK", "MacAddr", "00-11-22-33-44-55", "six two-digit"},
        {"NETWORK", "AutoFetchIp", "2", "out of range"},
        {"NETWORK", "DnsServer", "127.0.0.1", "loopback"},
        {"MAIN", "NtpServerAddr", "pool.ntp.org", ""},
        {"MAIN", "NtpServerAddr", "10.0.0.1", ""},
        {"MAIN", "NtpServerAddr", "-d", "starts with '-'"},
        {"MAIN", "NtpServerAddr", "1.2.3.999", "not an IPv4 address"},
        {"MAIN", "HttpPort", "abc", "not a number"},
        {"MAIN", "Timezone", "-1440", "minutes east of UTC"},
        {"PROG_CHN0", "RecSchedule0", "127,0,86400,1", ""},
        {"PROG_CHN0", "RecSchedule1", "every day", "not a schedule"},
        {"PROG_CHN0", "RecSchedule1", "128,0,86400,1", "weekdays"},
        {"PROG_CHN0", "RecSchedule1", "127,3600,60,1", "start must come before the end"},
        {"PROG_CHN0", "RecSchedule1", "127,0,90000,1", "seconds of the day"},
        {"PROG_CHN0", "RecSchedule1", "127,0,86400,2", "1 (on) or 0 (off)"},
        {"PROG_CHN0", "MDArea0", "0,0,176,144", ""},
        {"PROG_CHN0", "MDArea0", "left half", "not an area"},
        {"PROG_CHN0", "MDArea0", "0,0,0,144", "at least 1"},
        {"PROG_CHN0", "MDArea0", "-1,0,10,10", "start at 0"},
        {"PROG_CHN0", "NickName", "Front door", ""},
        {"PROG_CHN0", "NickName", "<b>door</b>", "without markup"},
        {"PROG_CHN0", "NickName", "a|b", "play list"},
        {"PROG_CHN0", "OSDItem0", "1,1,0,0,0,Gate", ""},
        {"PROG_CHN0", "OSDItem0", "1,1,9,0,0,Gate", "position"},
        {"VE_CFG0", "VideoEncFormat", "MPEG2", "codec"},
        {"AE_CFG0", "AudioEncFormat", "G711", ""},
        {"SMTP", "Sender", "cam@example.com", ""},
        {"SMTP", "Sender", "cam", "not an e-mail address"},
        {"SMTP", "Receiver", "a@example.com, b@example.com", ""},
        {"SMTP", "Receiver", "-t@example.com", "may not start with '-'"},
        {"SMTP", "SmtpServer", "mail.example:587", ""},
        {"SMTP", "SmtpServer", "mail.example:0", "port"},
        {"SEND2FTP", "FtpServer", "ftp_host", "'_' is not allowed"},
        {"USERS", "SuperUser", "admin", ""},
        {"USERS", "SuperUser", "ad=min", "'='"},
        {"USERS", "NumUsers", "11", "0 to 10"},
        {"SMTP", "UserName", "a\tb", "control character (byte 0x09)"},
    };
    for (const Case &c : aCases) {
        std::string strWhy;
        const int r = CfgValueOk(c.pszSec, c.pszKey, c.pszValue, &strWhy);
        EXPECT_EQ(r, c.pszWhy[0] ? 0 : 1) << c.pszSec << " " << c.pszKey << "=" << c.pszValue << ": " << strWhy;
        if (c.pszWhy[0]) {
            EXPECT_NE(strWhy.find(c.pszWhy), std::string::npos) << c.pszKey << "=" << c.pszValue << ": " << strWhy;
        }
    }
    std::string strWhy;
    EXPECT_EQ(CfgAreaOk("300,200,100,100", 352, 288, &strWhy), 0);
    EXPECT_NE(strWhy.find("past the picture of 352x288"), std::string::npos) << strWhy;
    EXPECT_EQ(CfgAreaOk("252,188,100,100", 352, 288, &strWhy), 1);
}

TEST(ChangesScan, NulLinesAndKeysGivenTwice)
{
    static const char szHead[] = "; a comment=x\n[NETWORK]\r\nHostName=cut\0;x\r\nDnsServer=10.0.0.2\n";
    const std::string strRaw = std::string(szHead, sizeof(szHead) - 1) +
                               "[MAIN]\nBrand=a\nBrand=b\n[NETWORK]\nDnsServer=10.0.0.3\nGateway=10.0.0.1\n"
                               "[MAIN\xff]\nVender=v\n";
    std::string strClean;
    std::vector<CfgChangeLine> refused;
    CfgScanChanges(strRaw, &strClean, &refused);
    ASSERT_EQ(refused.size(), 4u);
    EXPECT_EQ(refused[0].strSection + " " + refused[0].strKey, "NETWORK HostName");
    EXPECT_NE(refused[0].strWhy.find("NUL"), std::string::npos);
    EXPECT_EQ(refused[1].strSection + " " + refused[1].strKey, "MAIN Brand");
    EXPECT_NE(refused[1].strWhy.find("first value counts"), std::string::npos);
    EXPECT_EQ(refused[2].strSection + " " + refused[2].strKey, "NETWORK DnsServer");
    EXPECT_EQ(refused[3].strSection + " " + refused[3].strKey, "MAIN Vender");
    EXPECT_NE(refused[3].strWhy.find("section header holds byte 0xff"), std::string::npos);
    // The rest is read: the line with the NUL became a comment, the bad
    // header still ends its section (Vender belongs to none).
    EXPECT_EQ(strClean, "; a comment=x\n[NETWORK]\r\n;\nDnsServer=10.0.0.2\n[MAIN]\nBrand=a\nBrand=b\n[NETWORK]\n"
                        "DnsServer=10.0.0.3\nGateway=10.0.0.1\n[\nVender=v\n");
}

TEST(ValueRules, StrictIntegers)
{
    int n = 0;
    EXPECT_TRUE(CfgIntText("8554", &n));
    EXPECT_EQ(n, 8554);
    EXPECT_TRUE(CfgIntText("-60", &n));
    EXPECT_EQ(n, -60);
    for (const char *p : {"", "-", "8554 ", " 8554", "+1", "1e3", "0x10", "99999999999"})
        EXPECT_FALSE(CfgIntText(p, &n)) << "'" << p << "'";
}

} // namespace
