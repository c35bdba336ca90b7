// The player wrapper over a recording stand-in of the library's calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "mediaplayer.h"
#include "ptzproto.h"

namespace {

struct Fake {
    std::vector<std::string> calls;
    PlayerNotifyProc pfn = nullptr;
    void *pUser = nullptr;
    int nWidth = 704, nHeight = 576;
    bool bFormat = true;
    // The section name sits between other lines, so reading it has to stop at the line break to
    // give PROG_CHN0.
    std::string strSdp = "v=0\r\na=CfgSection:PROG_CHN0\r\nm=video 0 RTP/AVP 96\r\n";
    int nPosted = 0;
    bool bPostFails = false;
    std::vector<std::pair<int, std::string>> posts;
} g_fake;

HPLAYER PLAYER_CALL FCreate(int, uintptr_t, int, int)
{
    g_fake.calls.push_back("Create");
    return (HPLAYER)&g_fake;
}
int PLAYER_CALL FSetNotify(HPLAYER, PlayerNotifyProc pfn, void *pUser)
{
    g_fake.calls.push_back(pfn ? "SetNotify" : "SetNotify(NULL)");
    g_fake.pfn = pfn;
    g_fake.pUser = pUser;
    return 1;
}
int PLAYER_CALL FOpen(HPLAYER, const char *pszUrl)
{
    g_fake.calls.push_back(std::string("Open ") + pszUrl);
    return 1;
}
int PLAYER_CALL FPlay(HPLAYER)
{
    g_fake.calls.push_back("Play");
    return 1;
}
int PLAYER_CALL FStop(HPLAYER)
{
    g_fake.calls.push_back("Stop");
    return 1;
}
int PLAYER_CALL FSetVideoPos(HPLAYER, int x, int y)
{
    g_fake.calls.push_back("Pos " + std::to_string(x) + "," + std::to_string(y));
    return 1;
}
int PLAYER_CALL FZoom(HPLAYER, int n)
{
    g_fake.calls.push_back("Zoom " + std::to_string(n));
    return 1;
}
int PLAYER_CALL FResize(HPLAYER, int w, int h)
{
    g_fake.calls.push_back("Size " + std::to_string(w) + "x" + std::to_string(h));
    return 1;
}
int PLAYER_CALL FDiscard(HPLAYER, int m, int d)
{
    g_fake.calls.push_back("Discard " + std::to_string(m) + "," + std::to_string(d));
    return 1;
}
int PLAYER_CALL FFormat(HPLAYER, int, void *p, int n)
{
    // Format and statistics queries are not logged, so the call counts in the tests leave them
    // out.
    if (!g_fake.bFormat || n < (int)sizeof(PlayerStreamFormat))
        return 0;
    PlayerStreamFormat *f = (PlayerStreamFormat *)p;
    f->nWidth = g_fake.nWidth;
    f->nHeight = g_fake.nHeight;
    return 1;
}
int PLAYER_CALL FStats(HPLAYER, void *p)
{
    memset(p, 0, sizeof(PlayerStatistics));
    return 1;
}
intptr_t PLAYER_CALL FExt(HPLAYER, int nCmd, intptr_t a, intptr_t b)
{
    std::string s = "Ext " + std::to_string(nCmd);
    // Only for these commands is the argument known to be text. For others it is a number or an
    // output buffer and must not be read as a string. A login logs the user name but not the
    // password.
    if (nCmd == PLAYER_EXT_SET_DIRECT_URL || nCmd == PLAYER_EXT_GET_CAM_INFO || nCmd == PLAYER_EXT_LOGIN)
        s += std::string(" ") + (const char *)a;
    if (nCmd == PLAYER_EXT_NAMED_CMD)
        s += std::string(" ") + (const char *)a + " " + (const char *)b;
    g_fake.calls.push_back(s);
    if (nCmd == PLAYER_EXT_GET_SDP) {
        snprintf((char *)a, (size_t)b, "%s", g_fake.strSdp.c_str());
        return 1;
    }
    // Only switching on answers 1; switching off answers 0.
    if (nCmd == PLAYER_EXT_TALK)
        return a == 1 ? 1 : 0;
    return 1;
}

// Filled by position: the order must match the members of PlayerApi.
const PlayerApi g_api = {FCreate, FSetNotify, FOpen, FPlay, FStop, FSetVideoPos, FZoom, FResize,
                         FDiscard, FFormat, FStats, FExt};

int Post(void *, uintptr_t, unsigned int nMsg, intptr_t w, intptr_t l)
{
    EXPECT_EQ(PLAYER_NOTIFY_MESSAGE, (int)nMsg);
    // A failed post leaves the text unfreed, because it still belongs to the sender; only a
    // successful one hands it over.
    if (g_fake.bPostFails)
        return 0;
    g_fake.posts.emplace_back((int)w, (const char *)l);
    free((void *)l); // the receiver frees it
    return 1;
}

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before Attach, which hooks the notification into g_fake; the other way
        // round would wipe the hook that Notify calls.
        g_fake = Fake();
        PlayerVideoControl c;
        c.hWnd = 5;
        c.nRight = 400;
        c.nBottom = 400;
        ASSERT_TRUE(p.Attach(c, 7, PLAYER_NOTIFY_MESSAGE, Post, nullptr));
        // Drops the calls Attach made, so each test counts from zero.
        g_fake.calls.clear();
    }
    // Plays the library's part: the player's callback runs at once on the test's thread, so its
    // effects can be checked on the next line.
    void Notify(int nCode, const char *pszText) { g_fake.pfn(g_fake.pUser, nCode, pszText); }
    TMediaPlayer p{&g_api};
};

TEST_F(Wrapper, StreamReadyReadsSizeSectionAndAsksForTheConfiguration)
{
    Notify(PLAYER_NOTIFY_STREAM_READY, "H264 704x576");
    EXPECT_EQ("PROG_CHN0", p.SectionName());
    int w = 0, h = 0;
    p.PictureSize(&w, &h);
    EXPECT_EQ(704, w);
    EXPECT_EQ(576, h);
    ASSERT_EQ(2u, g_fake.calls.size());
    EXPECT_EQ("Ext 102", g_fake.calls[0]);
    EXPECT_EQ("Ext 2 getcamcfg", g_fake.calls[1]);
    ASSERT_EQ(1u, g_fake.posts.size());
    EXPECT_EQ(PLAYER_NOTIFY_STREAM_READY, g_fake.posts[0].first);
    EXPECT_EQ("H264 704x576", g_fake.posts[0].second);
    EXPECT_EQ(PLAYER_NOTIFY_STREAM_READY, p.LastCode());
}

TEST_F(Wrapper, StatesAndPosts)
{
    EXPECT_EQ(PLAYER_STATE_STOPPED, p.State()) << "state 0 reads as 2";
    Notify(PLAYER_NOTIFY_CONNECTING, nullptr);
    EXPECT_EQ(PLAYER_STATE_CONNECTING, p.State());
    EXPECT_TRUE(g_fake.posts.empty()) << "no text, no message";
    // Connecting is not yet connected: the command is refused and must leave no trace in the log.
    EXPECT_FALSE(p.SendToSerial("ptzcmd&baud=2400n81&cmd=0xff"));
    EXPECT_TRUE(g_fake.calls.empty()) << "nothing sent while connecting";
    Notify(PLAYER_NOTIFY_PLAYING, "Playing");
    EXPECT_EQ(PLAYER_STATE_PLAYING, p.State());
    EXPECT_TRUE(p.SendToSerial("ptzcmd&baud=2400n81&cmd=0xff"));
    EXPECT_EQ("Ext 1 toserial ptzcmd&baud=2400n81&cmd=0xff", g_fake.calls.back());
    EXPECT_EQ("toserial", p.LastCommandName());
    g_fake.bPostFails = true;
    Notify(0x2028A, "x"); // a failed post frees the copy: the leak check sees it
    EXPECT_EQ(PLAYER_STATE_2028A, p.State());
    p.Stop();
    EXPECT_EQ("Stop", g_fake.calls.back()) << "a notification came since the last Play";
}

TEST_F(Wrapper, ExtensionRouting)
{
    p.SetUrl("ltsp://192.0.2.10:8554/ch1-s1");
    char szBuf[16] = "";
    // The player first hands over the stored URL (107), then makes the request (12). SetUrl by
    // itself calls nothing, or there would be more than two entries.
    p.ExtCommand(PLAYER_EXT_GET_CONFIG, (intptr_t)szBuf, sizeof(szBuf));
    ASSERT_EQ(2u, g_fake.calls.size());
    EXPECT_EQ("Ext 107 ltsp://192.0.2.10:8554/ch1-s1", g_fake.calls[0]);
    EXPECT_EQ("Ext 12", g_fake.calls[1]);
    g_fake.calls.clear();
    // An unknown command number is stopped in the wrapper and does not reach the library.
    EXPECT_EQ(0, p.ExtCommand(99, 0, 0));
    EXPECT_TRUE(g_fake.calls.empty());
    p.Login("admin", "secret");
    EXPECT_EQ("Ext 101 admin", g_fake.calls.back());
    EXPECT_TRUE(p.TalkOn());
    EXPECT_TRUE(p.Talking());
    p.TalkOff();
    EXPECT_FALSE(p.Talking());
    p.SetAudio(false);
    EXPECT_EQ("Discard 1,1", g_fake.calls.back());
}

TEST_F(Wrapper, FitVideoKeepsTheAspectRatio)
{
    p.FitVideo(1);
    ASSERT_EQ(3u, g_fake.calls.size());
    // The 704x576 picture is limited by the width of the 400x400 area: 400 * 576 / 704 = 327
    // rounded down, and (400 - 327) / 2 = 36 is left above it.
    EXPECT_EQ("Pos 0,36", g_fake.calls[0]);
    EXPECT_EQ("Zoom 0", g_fake.calls[1]);
    EXPECT_EQ("Size 400x327", g_fake.calls[2]);
    g_fake.calls.clear();
    g_fake.nWidth = 100;
    g_fake.nHeight = 400;
    p.FitVideo(1);
    // A tall picture is limited by the height instead: 400 * 100 / 400 = 100 wide, with (400 -
    // 100) / 2 = 150 to its left.
    EXPECT_EQ("Pos 150,0", g_fake.calls[0]);
    EXPECT_EQ("Size 100x400", g_fake.calls[2]);
    g_fake.calls.clear();
    // Mode 0 fills the whole area and gives up the aspect ratio.
    p.FitVideo(0);
    EXPECT_EQ("Zoom 2", g_fake.calls[1]);
    EXPECT_EQ("Size 400x400", g_fake.calls[2]);
    g_fake.calls.clear();
    // Without a stream format there is no ratio to keep, so the window is left as it is.
    g_fake.bFormat = false;
    p.FitVideo(1);
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(Wrapper, PlayStopsFirstAndTheDestructorUnhooks)
{
    // The notification is what makes Play issue a Stop before it opens the new URL.
    Notify(PLAYER_NOTIFY_PLAYING, nullptr);
    EXPECT_TRUE(p.Play("ltsp://h:1/ch1-s1"));
    ASSERT_EQ(3u, g_fake.calls.size());
    EXPECT_EQ("Stop", g_fake.calls[0]);
    EXPECT_EQ("Open ltsp://h:1/ch1-s1", g_fake.calls[1]);
    EXPECT_EQ("ltsp://h:1/ch1-s1", p.Url());
    {
        // Attaching q moves the shared hook from p to q, and its destructor clears it. Notify
        // would call a null pointer after this block.
        TMediaPlayer q(&g_api);
        PlayerVideoControl c;
        ASSERT_TRUE(q.Attach(c, 0, PLAYER_NOTIFY_MESSAGE, nullptr, nullptr));
    }
    EXPECT_EQ("SetNotify(NULL)", g_fake.calls.back());
}

TEST_F(Wrapper, SendPtzCommandGoesThroughTheConnectedPlayer)
{
    PtzProtocolList l;
    LoadPtzProtocolsText("Left_Start=FF,^,00,04,H,V,+5,%100\n", &l);
    PtzSerialSettings s;
    PtzCommandRecord cmd;
    cmd.nCode = 3;
    cmd.nSpeed = 32;
    EXPECT_EQ(0, SendPtzCommand(l, s, cmd, &p));
    // Buffering already counts as connected; the same command was refused just before, while the
    // player was stopped.
    Notify(PLAYER_NOTIFY_BUFFERING, nullptr);
    EXPECT_EQ(1, SendPtzCommand(l, s, cmd, &p));
    EXPECT_EQ("Ext 1 toserial ptzcmd&baud=2400n81&cmd=0xff010004200025", g_fake.calls.back());
}

} // namespace
