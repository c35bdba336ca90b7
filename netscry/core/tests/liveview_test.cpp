// Live view presenter and upload texts: tables of cases.
#include <gtest/gtest.h>

#include "liveview.h"
#include "upgrade.h"

TEST(LiveView, UrlCamInfoAndLabels)
{
    EXPECT_EQ("ltsp://192.0.2.10:8554/ch1-s1", LiveViewUrl("192.0.2.10", "8554"));
    CamInfo a = ShowCamInfo("[MAIN]\nVersion=3.2.1.0\nAudioInType=1\n");
    EXPECT_EQ("3.2.1.0", a.strVersion);
    EXPECT_EQ("MIC", a.strAudioIn);
    // Only keys below [MAIN] count: Version=9 belongs to [NETWORK], so the version falls back to
    // 1.0.0.0.
    CamInfo b = ShowCamInfo("[NETWORK]\nVersion=9\n[MAIN]\nAudioInType=0\n");
    EXPECT_EQ("1.0.0.0", b.strVersion);
    EXPECT_EQ("Line In", b.strAudioIn);
    EXPECT_EQ("Line In", ShowCamInfo("").strAudioIn);

    EXPECT_EQ("Playing...", LiveStateText(PLAYER_NOTIFY_PLAYING, "x"));
    EXPECT_EQ("Connecting...", LiveStateText(PLAYER_NOTIFY_CONNECTING, "x"));
    EXPECT_EQ("Buffering...", LiveStateText(PLAYER_NOTIFY_BUFFERING, "x"));
    EXPECT_EQ("Stopped", LiveStateText(PLAYER_NOTIFY_STOPPED, "x"));
    EXPECT_EQ("Paused", LiveStateText(PLAYER_NOTIFY_PAUSED, "x"));
    // A code without a fixed label shows the text that came with the notification.
    EXPECT_EQ("RTSP/1.0 401", LiveStateText(0x20003, "RTSP/1.0 401"));

    PlayerStatistics st = {};
    // Both values round down: 2047 / 1024 gives 1, where dividing by 1000 would give 2, and 2499
    // hundredths of a frame give 24.
    st.uBitRate = 2047;
    st.uFrameRate100 = 2499;
    EXPECT_EQ("( 1kbps, ", LiveRateText(st));
    EXPECT_EQ("24FPS )", LiveFrameText(st));
}

TEST(LiveView, PadCodesPicturesAndSpeed)
{
    struct {
        int nButton, nCode, nPressed, nHover;
    } aCases[] = {
        {LIVE_BT_UP, 1, 1, 2},         {LIVE_BT_DOWN, 2, 3, 4},        {LIVE_BT_LEFT, 3, 13, 14},
        {LIVE_BT_RIGHT, 4, 5, 6},      {LIVE_BT_ZOOMIN, 9, 0, 0},      {LIVE_BT_ZOOMOUT, 10, 0, 0},
        {LIVE_BT_LEFTUP, 21, 15, 16},  {LIVE_BT_LEFTDOWN, 22, 17, 18}, {LIVE_BT_RIGHTUP, 23, 7, 8},
        {LIVE_BT_RIGHTDOWN, 24, 9, 10}, {LIVE_BT_AUTOPAN, 0, 11, 12},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(c.nCode, LivePadCode(c.nButton)) << c.nButton;
        // Pressed wins over hover when both are set. The zoom buttons have no picture and give 0
        // in either state.
        EXPECT_EQ(c.nPressed, LivePadPicture(c.nButton, true, true)) << c.nButton;
        EXPECT_EQ(c.nHover, LivePadPicture(c.nButton, false, true)) << c.nButton;
        EXPECT_EQ(0, LivePadPicture(c.nButton, false, false)) << c.nButton;
    }
    EXPECT_EQ(31, LiveSpeedFromClick(50, 100)); // the middle: 63 x half / width, rounded down
    EXPECT_EQ(0, LiveSpeedFromClick(0, 100));
    EXPECT_EQ(63, LiveSpeedFromClick(100, 100));
    // A control of zero width gives 0 instead of a division by zero.
    EXPECT_EQ(0, LiveSpeedFromClick(10, 0));
    // The flag overrides the given speed with the maximum, 63.
    EXPECT_EQ(63, LivePtzSpeed(10, true));
    EXPECT_EQ(10, LivePtzSpeed(10, false));
}

TEST(LiveView, RelayAndPtzOnlyWhileConnected)
{
    TMediaPlayer p(nullptr); // never attached: not connected
    EXPECT_EQ(0, LiveSetRelay(&p, 1));
    PtzProtocolList list;
    // A usable Left_Start template is loaded, so the 0 below comes from the missing connection and
    // not from an empty table.
    LoadPtzProtocolsText("Left_Start=FF,^,00,04,H,V,+5,%100\n", &list);
    EXPECT_EQ(0, LivePtz(list, &p, LIVE_BT_LEFT, true, 31));
}

TEST(Upgrade, FtpSettingsAndUpdateText)
{
    unsigned short nPort = 0;
    std::string strRoot;
    UpgradeFtpSettings("[MAIN]\nFtpPort=2121\nFtpRoot=/ftproot/\n", &nPort, &strRoot);
    EXPECT_EQ(2121, nPort);
    EXPECT_EQ("[UPDATE]\nUpdateFile=/ftproot//firmware.tar.gz\n", UpgradeConfigText(strRoot));
    // 99999 does not fit a 16-bit port: the default 21 is taken, not the wrapped value 34463.
    UpgradeFtpSettings("[MAIN]\nFtpPort=99999\n", &nPort, &strRoot);
    EXPECT_EQ(21, nPort);
    EXPECT_EQ("/ftproot/", strRoot); // the device's default
    // A key that is present but empty stays empty; the default root is for a missing key.
    UpgradeFtpSettings("[MAIN]\nFtpRoot=\n", &nPort, &strRoot);
    EXPECT_EQ("[UPDATE]\nUpdateFile=/firmware.tar.gz\n", UpgradeConfigText(strRoot));
    // A line break in the root would add a second UpdateFile line to the text, so nothing is
    // built.
    EXPECT_EQ("", UpgradeConfigText("/a\nUpdateFile=/etc/passwd"));
    EXPECT_EQ(0, UpgradePercent(0, 10 * 1024 * 1024));
    EXPECT_EQ(50, UpgradePercent(5 * 1024 * 1024, 10 * 1024 * 1024));
    EXPECT_EQ(100, UpgradePercent(10 * 1024 * 1024, 10 * 1024 * 1024));
    // Multiplying the sent size by 100 first would wrap here.
    EXPECT_EQ(50, UpgradePercent(UINT64_MAX / 2, UINT64_MAX)); // 64-bit sizes
}
