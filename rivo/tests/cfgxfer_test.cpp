// The Wi-Fi scan list made from iwlist's output, and the token comparison.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ext/cfgxfer.h"

namespace {

std::string Parse(const std::string &s) { return ParseWifiScan(s.data(), s.size()); }

TEST(WifiScan, CellsBecomeLines)
{
    // The cells cover the security cases: both WPA versions, a key without any IE line (WEP), an
    // IE line without a key line, and no encryption. The third ends a line with CR LF, and the
    // fourth has no name.
    const std::string strScan =
        "wlan0     Scan completed :\n"
        "          Quality=99/100  before any cell: ignored\n"
        "          Cell 01 - Address: 00:11:22:33:44:55\n"
        "                    ESSID:\"MyNet\"\n"
        "                    Quality=70/100  Signal level=-50 dBm\n"
        "                    Encryption key:on\n"
        "                    IE: WPA Version 1\n"
        "                    IE: IEEE 802.11i/WPA2 Version 1\n"
        "          Cell 02 - Address: 66:77:88:99:AA:BB\n"
        "                    ESSID:\"Old\"\n"
        "                    Quality=100/100 Signal\n"
        "                    Encryption key:on\n"
        "          Cell 03 - Address: 01:02:03:04:05:06\n"
        "                    ESSID:\"W\"\r\n"
        "                    IE: WPA Version 1\n"
        "          Cell 04 - Address: 0A:0B:0C:0D:0E:0F\n"
        "                    Encryption key:off\n";
    // The name keeps its opening quote and loses the closing one; a missing name or quality leaves
    // nothing in its place. The extra line ends close a list that has cells.
    EXPECT_EQ(Parse(strScan), "\"MyNet [00:11:22:33:44:55] 70/100 WPA/WPA2\n"
                              "\"Old [66:77:88:99:AA:BB] 100/100 WEP\n"
                              "\"W [01:02:03:04:05:06] WPA\n"
                              " [0A:0B:0C:0D:0E:0F] OPEN\n\r\n\r\n");
    // Without a cell the result is entirely empty, with no closing line ends.
    EXPECT_EQ(Parse("no cells here\n"), "");
    EXPECT_EQ(Parse(""), "");
    // Long lines are cut, never overrun.
    EXPECT_EQ(Parse("Cell 1 - Address: " + std::string(500, 'x')).substr(0, 2), " [");
}

TEST(WifiScan, TokensCompareWhole)
{
    EXPECT_TRUE(TokenEqual("0123456789abcdef", "0123456789abcdef"));
    // Case matters, and a difference in the last character is enough.
    EXPECT_FALSE(TokenEqual("0123456789abcdef", "0123456789abcdeF"));
    // A prefix does not match, whichever side is shorter.
    EXPECT_FALSE(TokenEqual("0123456789abcdef", "0123456789abcde"));
    EXPECT_FALSE(TokenEqual("0123456789abcde", "0123456789abcdef"));
    EXPECT_FALSE(TokenEqual("", "x"));
    EXPECT_TRUE(TokenEqual("", ""));
    // Null differs even from an empty token.
    EXPECT_FALSE(TokenEqual(nullptr, ""));
}

} // namespace
