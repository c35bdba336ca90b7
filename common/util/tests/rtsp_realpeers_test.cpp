// RTSP client against third-party peers: the GStreamer RTSP server for Basic and
// Digest authentication, tinyproxy as the HTTP CONNECT proxy.
#include <gtest/gtest.h>

#include <fstream>

#include "rtsp/librtsp.h"
#include "rtsp/rtp.h"
#include "rtsp_test_kit.h"

using namespace rtsptest;

namespace {

// Pushes a JPEG track through the client and judges the result by the events it raises and by what
// the far side reports. The login suite starts a GStreamer server per case and tells a passed
// login from a refused one by the text of the error that ends the push. The proxy tests send the
// same push through tinyproxy to the scripted peer, once with the peer's port allowed for CONNECT
// and once with it barred. A server has to be started before the client connects, because its port
// is known just from its first output line.
const char kJpegTrack[] = "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n";

struct GstCase {
    const char *pszAuth;
    const char *pszPassword;
    bool bAccepted;
};

class GstRtspAuth : public ::testing::TestWithParam<GstCase> {};

// The server's RECORD media takes ANNOUNCE and, once authenticated, answers the
// push SETUP (mode=receive) with 461: both requests have passed authentication.
TEST_P(GstRtspAuth, ChallengeAnswered)
{
    // Both outcomes end in an answer error, so the test waits for that one event first and lets
    // bAccepted decide which text and which state events must go with it.
    const GstCase &c = GetParam();
    Child server;
    if (!server.Start({"/usr/bin/python3", SourceDir() + "/tests/kit/gst_rtsp_record_server.py", "--auth", c.pszAuth,
                       "--max-seconds", "30"}))
        FAIL() << "cannot run: GStreamer RTSP server (python3-gi, gir1.2-gst-rtsp-server-1.0) not available";
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    ASSERT_EQ(1, RtspSetUserAndPassword(pC, "admin", c.pszPassword));
    std::string strUrl = "rtsp://127.0.0.1:" + std::to_string(server.Number()) + "/ch1-s1";
    ASSERT_EQ(1, RtspConnect2Server(pC, strUrl.c_str()));
    // Payload type 26 and clock 90000 repeat the rtpmap line of kJpegTrack; keep the three in
    // step.
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_ANSWER)) << ev.Texts();
    // A refused ANNOUNCE closes the connection, so the PLAY queued behind it may
    // also report the lost connection; the answer's error comes once.
    std::string strText = ev.FirstText(RTSP_EVENT_ERROR, RTSP_ERR_ANSWER);
    if (c.bAccepted) {
        // ANNOUNCED proves that the credentials were taken; the error then belongs to the SETUP
        // behind it.
        EXPECT_EQ(1, ev.Count(RTSP_EVENT_STATE, RTSP_STATE_ANNOUNCED)) << ev.Texts();
        EXPECT_EQ("Unsupported transport", strText) << ev.Texts();
        EXPECT_EQ(1, ev.Count(RTSP_EVENT_ERROR)) << ev.Texts();
    } else {
        // Without a code Count takes any state, so a refused login must not have reached even
        // ANNOUNCED.
        EXPECT_EQ(0, ev.Count(RTSP_EVENT_STATE)) << ev.Texts();
        EXPECT_EQ("Unauthorized", strText) << ev.Texts();
    }
    EXPECT_EQ(1, ev.Count(RTSP_EVENT_ERROR, RTSP_ERR_ANSWER)) << ev.Texts();
    RtspRelease(pC);
}

INSTANTIATE_TEST_SUITE_P(Schemes, GstRtspAuth,
                         ::testing::Values(GstCase{"basic", "secret", true}, GstCase{"digest", "secret", true},
                                           GstCase{"basic", "wrong", false}, GstCase{"digest", "wrong", false}),
                         [](const ::testing::TestParamInfo<GstCase> &i) {
                             // Scheme and outcome together keep the four names distinct, such as
                             // digest_good and digest_bad.
                             return std::string(i.param.pszAuth) + (i.param.bAccepted ? "_good" : "_bad");
                         });

class Tinyproxy {
public:
    bool Start(int nAllowedPort)
    {
        if (!HaveFile("/usr/bin/tinyproxy"))
            return false;
        std::string strDir = TempDir();
        m_nPort = FreePort();
        std::string strConf = strDir + "/tinyproxy.conf";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before tinyproxy reads it. ConnectPort limits CONNECT to the one port given.
        std::ofstream(strConf) << "Port " << m_nPort << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                               << "Allow 127.0.0.1\nConnectPort " << nAllowedPort << "\nLogFile \"" << strDir
                               << "/tinyproxy.log\"\nPidFile \"" << strDir << "/tinyproxy.pid\"\n";
        // With -d tinyproxy stays in the foreground, so m_child holds the proxy itself and can
        // stop it. It prints no port line to wait for; readiness is a successful connect to
        // m_nPort instead.
        return m_child.Start({"/usr/bin/tinyproxy", "-d", "-c", strConf}, 0, false) && WaitListening(m_nPort);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }

private:
    Child m_child;
    int m_nPort = -1;
};

TEST(RtspProxy, PushThroughTinyproxy)
{
    Peer peer;
    ASSERT_TRUE(peer.Start({}));
    Tinyproxy proxy;
    if (!proxy.Start(peer.Port()))
        FAIL() << "cannot run: tinyproxy not available";
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, proxy.Address().c_str(), 1);
    ASSERT_NE(nullptr, pC);
    ASSERT_EQ(1, RtspConnect2Server(pC, peer.Url().c_str())) << ev.Texts();
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_PLAYING)) << ev.Texts();
    // Ten blocks of four packets make the 40 frames expected in the report. A step of 3000 ticks
    // on the 90 kHz clock is 1/30 s.
    for (int i = 0; i < 10; i++) {
        std::vector<unsigned char> b = MediaBlock(pC, 0, 3000u * i, 1000, 4);
        EXPECT_EQ(1, SendRtpMediaData(pC, 0, b.data(), (int)b.size()));
    }
    Sleep(300);
    RtspRelease(pC);
    std::vector<std::string> r = peer.Finish();
    EXPECT_EQ(1u, Grep(r, "request 2 PLAY ").size()) << ::testing::PrintToString(r);
    EXPECT_TRUE(Has(r, "frames 0 40"));
}

TEST(RtspProxy, RefusedConnectFailsWithoutEvent)
{
    Peer peer;
    ASSERT_TRUE(peer.Start({"--max-seconds", "3"}));
    Tinyproxy proxy;
    // Port 1 is allowed unless the peer itself sits there, then port 2, so the allowed port
    // differs from the peer's in either case.
    if (!proxy.Start(peer.Port() == 1 ? 2 : 1))  // CONNECT allowed to another port only
        FAIL() << "cannot run: tinyproxy not available";
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, proxy.Address().c_str(), 1);
    ASSERT_NE(nullptr, pC);
    // The refusal shows in the return value alone; no error event may come with it.
    EXPECT_EQ(0, RtspConnect2Server(pC, peer.Url().c_str()));
    EXPECT_EQ(0, ev.Count(RTSP_EVENT_ERROR)) << ev.Texts();
    RtspRelease(pC);
    peer.Finish(5000);
}

}  // namespace
