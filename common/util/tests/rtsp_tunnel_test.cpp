// RTSP client: RTSP over HTTP against a scripted tunnel peer, the session
// description table of pull mode, positions of received media, cookies.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "rtsp/librtsp.h"
#include "rtsp/rtsp_priv.h"
#include "rtsp_test_kit.h"

using namespace rtsptest;

namespace {

// Exercises the client in two ways. Against scripted peers it pushes and pulls, mostly through an
// HTTP tunnel, and compares the events with the peer's report of GET, POST and request lines,
// where a shared cookie ties the two connections together. Without a peer it calls the session
// description parser and the media handler directly on a client that has no connection, and reads
// the client's fields. In the tunnel tests the client is released before the report is read,
// because the peer has to end first.
const char kJpegTrack[] = "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n";

// Works like Peer but starts the tunnel script and hands out an http URL. Its report can also be
// watched while the peer is running.
class TunnelPeer {
public:
    bool Start(const std::vector<std::string> &extra)
    {
        m_strDir = TempDir();
        m_strReport = m_strDir + "/report.txt";
        std::vector<std::string> args = {"/usr/bin/python3", SourceDir() + "/tests/kit/rtsp_tunnel_peer.py",
                                         "--report", m_strReport};
        args.insert(args.end(), extra.begin(), extra.end());
        return m_child.Start(args);
    }
    std::string Url(const std::string &strPath = "ch1-s1") const
    {
        return "http://127.0.0.1:" + std::to_string(m_child.Number()) + "/" + strPath;
    }
    std::vector<std::string> Finish(int nTimeoutMs = 20000)
    {
        m_child.Wait(nTimeoutMs);
        return ReadLines(m_strReport);
    }
    std::string Dir() const { return m_strDir; }
    // Waits until the report holds a line starting with the text (the peer
    // writes as it goes).
    bool WaitLine(const std::string &strStart, int nTimeoutMs = 10000)
    {
        // Reads the whole report again every 20 ms. The match is by prefix, so waiting for "frames
        // 0 20" would also accept "frames 0 200"; a test that needs the exact count checks it with
        // Has afterwards.
        for (int nWaited = 0; nWaited < nTimeoutMs; nWaited += 20) {
            if (!Grep(ReadLines(m_strReport), strStart).empty())
                return true;
            Sleep(20);
        }
        return false;
    }

private:
    Child m_child;
    std::string m_strDir, m_strReport;
};

// Returns the text between "cookie=" and the next blank or the end of the line. A line without the
// word gives an empty string, while "cookie=-" gives "-".
std::string CookieOf(const std::string &strLine)
{
    size_t n = strLine.find("cookie=");
    if (n == std::string::npos)
        return "";
    std::string s = strLine.substr(n + 7);
    return s.substr(0, s.find(' '));
}

// Follows one push from end to end: the GET opens the tunnel, the POST with the same cookie
// carries the requests, and the media is counted by the peer.
TEST(RtspTunnel, PushGetThenPostThenBase64RequestsAndMediaOnTheGet)
{
    TunnelPeer peer;
    ASSERT_TRUE(peer.Start({"--max-seconds", "15"}));
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    ASSERT_EQ(1, RtspConnect2Server(pC, peer.Url().c_str())) << ev.Texts();
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_PLAYING)) << ev.Texts();
    // Ten blocks of two packets give the 20 frames the report must show.
    for (int i = 0; i < 10; i++) {
        std::vector<unsigned char> b = MediaBlock(pC, 0, 3000u * i, 800, 2);
        EXPECT_EQ(1, SendRtpMediaData(pC, 0, b.data(), (int)b.size()));
    }
    // A request while playing goes Base64 on the POST, in turn with the media.
    EXPECT_EQ(1, RtspSendExtCmd(pC, "PUTCAMCFG", nullptr, "[MAIN]\r\n", 8));
    // Both waits come before the release, so the media and the extra request have reached the peer
    // before the client goes away.
    EXPECT_TRUE(peer.WaitLine("frames 0 20"));
    EXPECT_TRUE(peer.WaitLine("request 4 PUTCAMCFG "));
    RtspRelease(pC);
    std::vector<std::string> r = peer.Finish();
    std::vector<std::string> gets = Grep(r, "get ");
    ASSERT_EQ(1u, gets.size()) << ::testing::PrintToString(r);
    // A find result of 0 means that the line starts with this text.
    EXPECT_EQ(0u, gets[0].find("get /ch1-s1 cookie=")) << gets[0];
    EXPECT_NE(std::string::npos, gets[0].find("accept=application/x-rtsp-tunnelled"));
    std::string strCookie = CookieOf(gets[0]);
    EXPECT_EQ(20u, strCookie.size());
    std::vector<std::string> posts = Grep(r, "post ");
    ASSERT_EQ(1u, posts.size());
    // The whole line is compared: the first POST, on the address the GET went to, with the GET's
    // cookie.
    EXPECT_EQ("post 1 on 127.0.0.1 cookie=" + strCookie, posts[0]);
    std::vector<std::string> reqs = Grep(r, "request ");
    // Indexing below needs four requests. More are allowed, and what follows the fourth is not
    // judged.
    ASSERT_GE(reqs.size(), 4u) << ::testing::PrintToString(r);
    // ANNOUNCE carries the cookie inside the encoded text; the others do not.
    EXPECT_EQ(0u, reqs[0].find("request 1 ANNOUNCE rtsp://127.0.0.1:")) << reqs[0];
    EXPECT_EQ(strCookie, CookieOf(reqs[0]));
    EXPECT_NE(std::string::npos, reqs[1].find(" SETUP ")) << reqs[1];
    // A dash is how the report shows a request without a cookie.
    EXPECT_NE(std::string::npos, reqs[1].find("cookie=-"));
    EXPECT_NE(std::string::npos, reqs[2].find(" PLAY "));
    EXPECT_NE(std::string::npos, reqs[3].find(" PUTCAMCFG "));
    EXPECT_TRUE(Has(r, "frames 0 20")) << ::testing::PrintToString(r);
}

// Pairs the answer the peer gives to the GET with the error code the client must raise for it.
struct GetAnswerCase {
    const char *pszAnswer;
    int nError;
};

class RtspTunnelGetAnswer : public ::testing::TestWithParam<GetAnswerCase> {};

TEST_P(RtspTunnelGetAnswer, RefusedTunnelRaisesItsErrorAndCloses)
{
    TunnelPeer peer;
    ASSERT_TRUE(peer.Start({"--get-answer", GetParam().pszAnswer, "--max-seconds", "10"}));
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    // Connecting succeeds even here. The refusal arrives with the answer to the GET and shows
    // later as an event.
    ASSERT_EQ(1, RtspConnect2Server(pC, peer.Url().c_str()));
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_ERROR, GetParam().nError)) << ev.Texts();
    // One error in total and no state event: the queued ANNOUNCE must not add a report of its own.
    EXPECT_EQ(1, ev.Count(RTSP_EVENT_ERROR)) << ev.Texts();
    EXPECT_EQ(0, ev.Count(RTSP_EVENT_STATE));
    RtspRelease(pC);
    std::vector<std::string> r = peer.Finish();
    // The POST may be opened just after the GET has been accepted, so a refused tunnel leaves none
    // in the report.
    EXPECT_EQ(0u, Grep(r, "post ").size()) << ::testing::PrintToString(r);
}

INSTANTIATE_TEST_SUITE_P(Answers, RtspTunnelGetAnswer,
                         ::testing::Values(GetAnswerCase{"notype", RTSP_ERR_NOT_RTSP},
                                           GetAnswerCase{"404", RTSP_ERR_NOT_FOUND}),
                         [](const ::testing::TestParamInfo<GetAnswerCase> &i) {
                             // The first character is enough to tell the two answers apart: 404
                             // starts with 4, notype does not.
                             return std::string(i.param.pszAnswer[0] == '4' ? "NotFound" : "NoTunnelType");
                         });

// The peer is given a second loopback address to name, and the client has to open its POST there
// while the GET stays on 127.0.0.1.
TEST(RtspTunnel, ServerAddressMovesThePost)
{
    TunnelPeer peer;
    ASSERT_TRUE(peer.Start({"--server-ip", "127.0.0.2", "--max-seconds", "10"}));
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_EQ(1, RtspConnect2Server(pC, peer.Url().c_str()));
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    // ANNOUNCED can come only if the request went through the moved POST and was answered on the
    // GET.
    EXPECT_TRUE(ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_ANNOUNCED)) << ev.Texts();
    RtspRelease(pC);
    std::vector<std::string> r = peer.Finish();
    std::vector<std::string> posts = Grep(r, "post ");
    ASSERT_EQ(1u, posts.size()) << ::testing::PrintToString(r);
    EXPECT_EQ(0u, posts[0].find("post 1 on 127.0.0.2 ")) << posts[0];
}

// The peer drops the POST connection after ANNOUNCE. The client has to open a second one for the
// remaining requests and still reach PLAYING.
TEST(RtspTunnel, ClosedPostIsOpenedAgainForPlay)
{
    TunnelPeer peer;
    ASSERT_TRUE(peer.Start({"--close-post-after", "ANNOUNCE", "--max-seconds", "10"}));
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_EQ(1, RtspConnect2Server(pC, peer.Url().c_str()));
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    EXPECT_TRUE(ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_PLAYING)) << ev.Texts();
    RtspRelease(pC);
    std::vector<std::string> r = peer.Finish();
    std::vector<std::string> posts = Grep(r, "post ");
    ASSERT_EQ(2u, posts.size()) << ::testing::PrintToString(r);
    // The cookie must stay the same, as it is what joins the new POST to the GET that is still
    // open.
    EXPECT_EQ(CookieOf(posts[0]), CookieOf(posts[1]));
    // SETUP appears once as request 2, so it was neither lost with the old connection nor sent
    // twice.
    EXPECT_EQ(1u, Grep(r, "request 2 SETUP ").size()) << ::testing::PrintToString(r);
}

TEST(RtspTunnel, PullDescribesThroughTheTunnel)
{
    std::string strDir = TempDir();
    // The bad description has no media line. Both files are closed at the end of their statements,
    // before a peer reads them.
    std::ofstream(strDir + "/bad.sdp") << "v=0\r\ns=no media\r\n";
    std::ofstream(strDir + "/good.sdp") << "v=0\r\na=range:npt=0-12.345\r\nm=video 0 RTP/AVP 26\r\n"
                                           "a=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n";
    for (const char *pszSdp : {"good", "bad"}) {
        // A new peer and client for each description, so that the request numbers and the cookie
        // start afresh.
        TunnelPeer peer;
        ASSERT_TRUE(peer.Start({"--sdp", strDir + "/" + pszSdp + ".sdp", "--max-seconds", "10"}));
        Events ev;
        RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
        ASSERT_EQ(1, RtspDescribe(pC, peer.Url().c_str()));
        if (pszSdp[0] == 'g') {
            // Looks for the description up to 500 times, 20 ms apart, which is 10 seconds. If it
            // does not come, the two checks behind the loop fail.
            for (int i = 0; i < 500 && !RtspGetSdp(pC); i++)
                Sleep(20);
            EXPECT_EQ(1, RtspQuery(pC, "tracks", 0));
            // The range end of 12.345 seconds is returned in milliseconds.
            EXPECT_EQ(12345, RtspQuery(pC, "duration", 0));
        } else {
            // A description that cannot be used is reported with this code, the same one whatever
            // its name suggests.
            EXPECT_TRUE(ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_MEMORY)) << ev.Texts();
        }
        RtspRelease(pC);
        std::vector<std::string> r = peer.Finish();
        std::vector<std::string> reqs = Grep(r, "request 1 DESCRIBE ");
        ASSERT_EQ(1u, reqs.size()) << ::testing::PrintToString(r);
        // In pull mode DESCRIBE is the first request and carries the cookie, as ANNOUNCE does when
        // pushing.
        EXPECT_EQ(CookieOf(Grep(r, "get ")[0]), CookieOf(reqs[0]));
    }
}

// 65535 bytes is the most the 16-bit length field of an interleaved frame can state, so the
// receive buffer is tested at its limit.
TEST(RtspReceive, LargestInterleavedFrameArrivesWhole)
{
    Peer peer;
    ASSERT_TRUE(peer.Start({"--after-play", "big-frame"}));
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_EQ(1, RtspConnect2Server(pC, peer.Url().c_str()));
    RtspAddTrack(pC, kJpegTrack, 26, 90000);
    RtspAnnounce(pC, "ch1-s1", nullptr);
    RtspPlay(pC);
    // For media the event's code is its length, so this waits for a frame of exactly that size.
    ASSERT_TRUE(ev.WaitFor(RTSP_EVENT_MEDIA, 65535)) << ev.Texts();
    std::string want;
    // The pattern repeats after 251 bytes, which no power of two is a multiple of. Data shifted by
    // 256 bytes would show: position 256 holds 5, not 0.
    for (int i = 0; i < 65535; i++)
        want += (char)(i % 251);
    for (const Event &e : ev.All()) {
        if (e.nKind == RTSP_EVENT_MEDIA) {
            EXPECT_EQ(want, e.strText);
        }
    }
    // A frame at the limit must not be taken for an error that breaks the connection.
    EXPECT_FALSE(RtspIsInBroken(pC));
    RtspRelease(pC);
    peer.Finish();
}

// ---- session descriptions ----

const char kHead[] = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\n";

// One description and what the parser must make of it. Tracks and range end are compared only when
// bOk is 1.
struct SdpCase {
    const char *pszName;
    const char *pszBody;   // after kHead
    int bOk;
    const char *pszTracks; // "v JPEG 90000 640x480; a PCMA 8000 ch2" for the parsed tracks
    int nRangeEndMs;
};

// Writes the parsed tracks as one line to compare with pszTracks, for instance "v JPEG 90000
// 640x480 id1; a PCMA 8000 ch2 id2". A text track has neither size nor channels.
std::string Describe(RtspClient *pC)
{
    std::string s;
    for (int i = 0; i < pC->nTrackCount.load(); i++) {
        const RtspTrack &t = pC->tracks[i];
        if (!s.empty())
            s += "; ";
        s += std::string(1, t.fmt.cMedia) + " " + t.fmt.szCodec + " " + std::to_string(t.nTimescale);
        // nWidth has two uses: the picture's width for video and the number of channels for audio.
        if (t.fmt.cMedia == 'v')
            s += " " + std::to_string(t.fmt.nWidth) + "x" + std::to_string(t.fmt.nHeight);
        else if (t.fmt.cMedia == 'a')
            s += " ch" + std::to_string(t.fmt.nWidth);
        s += " id" + std::to_string(t.nTrackId);
    }
    return s;
}

class SdpTable : public ::testing::TestWithParam<SdpCase> {};

TEST_P(SdpTable, Parse)
{
    const SdpCase &c = GetParam();
    // The client just holds the parser's results here: it has no callback and is never connected.
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    std::string strSdp = std::string(kHead) + c.pszBody;
    EXPECT_EQ(c.bOk, ParseRtspSdp(pC, strSdp.data(), (int)strSdp.size()));
    if (c.bOk) {
        EXPECT_EQ(c.pszTracks, Describe(pC));
        EXPECT_EQ(c.nRangeEndMs, pC->nRangeEndMs.load());
    }
    RtspRelease(pC);
}

const char kVideo[] = "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n";

// Unknown media and a fifth track are skipped, but an unusable block among the known ones fails
// the whole description. Audio without a channel count gets 2, as PCMA/8000 shows; 0 and 9 are
// refused. A cliprect of 0,0,720,1280 means height before width and gives 1280x720. Codec names
// are cut to 15 characters. Clocks of 0 and 10000001 are refused. An rtpmap must belong to its own
// block and carry that block's payload type. An open range, now-, leaves the end at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SdpTable,
    ::testing::Values(
        SdpCase{"ApplicationBlockSkipped",
                "a=range:npt=0-12.345\r\nm=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n"
                "a=framesize:26 640-480\r\nm=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n"
                "a=control:trackID=5\r\nm=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n",
                1, "v JPEG 90000 640x480 id1; a PCMA 8000 ch2 id2", 12345},
        SdpCase{"OneChannel", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:trackID=3\r\n", 1,
                "a PCMA 8000 ch1 id3", 0},
        SdpCase{"ClipRect", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=cliprect:0,0,720,1280\r\n"
                            "a=control:trackID=1\r\n", 1, "v H264 90000 1280x720 id1", 0},
        SdpCase{"RangeNow", "a=range:npt=now-\r\n" "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n"
                            "a=control:trackID=1\r\n", 1, "v JPEG 90000 0x0 id1", 0},
        SdpCase{"LongCodecNameCut", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 ABCDEFGHIJKLMNOPQRST/16000/2\r\n"
                                    "a=control:trackID=1\r\n", 1, "a ABCDEFGHIJKLMNO 16000 ch2 id1", 0},
        SdpCase{"FifthTrackSkipped",
                "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n"
                "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n"
                "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=3\r\n"
                "m=text 0 RTP/AVP 98\r\na=rtpmap:98 T140/1000\r\na=control:trackID=4\r\n"
                "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=control:trackID=5\r\n",
                1, "v JPEG 90000 0x0 id1; a PCMA 8000 ch2 id2; a PCMU 8000 ch2 id3; t T140 1000 id4", 0},
        SdpCase{"NoMediaLine", "a=range:npt=0-5\r\n", 0, "", 0},
        SdpCase{"ClockZero", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/0\r\na=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"ClockTooHigh", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/10000001\r\na=control:trackID=1\r\n", 0,
                "", 0},
        SdpCase{"NoRtpmapDoesNotTakeTheNextBlocks",
                "m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\n"
                "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n", 0, "", 0},
        SdpCase{"RtpmapOfAnotherPayloadType", "m=video 0 RTP/AVP 26\r\na=rtpmap:96 H264/90000\r\n"
                                              "a=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"NoTrackId", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n" "m=audio 0 RTP/AVP 8\r\n"
                             "a=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n", 0, "", 0},
        SdpCase{"NineChannels", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/8000/9\r\na=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"ZeroChannels", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/8000/0\r\na=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"FrameSizeTooLarge", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=framesize:26 9000-480\r\n"
                                     "a=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"FrameSizeNoHeight", "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=framesize:26 640\r\n"
                                     "a=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"MediaLineWithoutSpace", "m=video\r\na=rtpmap:26 JPEG/90000\r\na=control:trackID=1\r\n", 0, "", 0},
        SdpCase{"OnlyUnknownMedia", "m=application 0 RTP/AVP 107\r\na=rtpmap:107 x/90000\r\na=control:trackID=1\r\n",
                0, "", 0}),
    [](const ::testing::TestParamInfo<SdpCase> &i) { return std::string(i.param.pszName); });

// ---- received media ----

int CollectMedia(uintptr_t nUser, const RtspEvent *pEv, RtspClient *)
{
    // The user value is the address of the test's vector, which has to outlive the client.
    std::vector<std::pair<int, uint32_t>> *pOut = (std::vector<std::pair<int, uint32_t>> *)nUser;
    if (pEv->nKind == RTSP_EVENT_MEDIA) {
        const unsigned char *p = (const unsigned char *)pEv->pData;
        // Bytes 4 to 7 of an RTP header are the timestamp, high byte first. By the time the
        // callback sees them they hold the position in milliseconds, which is what the test
        // compares.
        pOut->push_back({pEv->nTrack, (uint32_t)p[4] << 24 | (uint32_t)p[5] << 16 | (uint32_t)p[6] << 8 | p[7]});
    } else if (pEv->nKind == RTSP_EVENT_STATE && pEv->nCode == RTSP_STATE_FINISHED) {
        // Track -1 marks the end of the range in the same list, so its place among the frames can
        // be checked too.
        pOut->push_back({-1, 0});
    }
    return 0;
}

std::vector<unsigned char> Rtp(int nPt, uint32_t nTs)
{
    // Twelve bytes of header and 20 of zero payload. The sequence number and the source stay 0, so
    // frames differ by their timestamps alone.
    std::vector<unsigned char> v(12 + 20, 0);
    // 0x80 is RTP version 2 with no padding, extension or contributing sources.
    v[0] = 0x80;
    v[1] = (unsigned char)nPt;
    v[4] = (unsigned char)(nTs >> 24);
    v[5] = (unsigned char)(nTs >> 16);
    v[6] = (unsigned char)(nTs >> 8);
    v[7] = (unsigned char)nTs;
    return v;
}

// Feeds packets straight into the media handler, without a server, and checks the positions, the
// order and the single finish mark in what the callback received.
TEST(RtspPullMedia, PositionsAcrossTheTimestampWrapAndFinishedOnce)
{
    std::vector<std::pair<int, uint32_t>> got;
    RtspClient *pC = RtspCreate(CollectMedia, (uintptr_t)&got, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    std::string strSdp = std::string(kHead) + "a=range:npt=0-1.000\r\n" + kVideo +
                         "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=2\r\n";
    ASSERT_EQ(1, ParseRtspSdp(pC, strSdp.data(), (int)strSdp.size()));
    // Track 1 is put on channel 6 and not on 2, so a lookup that assumed twice the track number
    // would fail.
    pC->tracks[1].nChannel = 6;  // as the server's SETUP answer said
    // Playing has to be set by hand because no PLAY was answered, and the positions are reset to 0
    // before the first packet.
    RtspResetPositions(pC, 0);
    pC->bPlaying = 1;
    // Video at 25 fps on a 90 kHz clock that wraps after the second frame.
    uint32_t nTs = 0xFFFFFFFFu - 3600u * 2 + 1;
    // 3600 ticks at 90 kHz are 40 ms. The timestamps are 2^32 - 7200, 2^32 - 3600, then 0, yet the
    // positions must run on as 0, 40, 80 and end at 960.
    for (int i = 0; i < 25; i++) {
        std::vector<unsigned char> v = Rtp(26, nTs + 3600u * (uint32_t)i);
        RtspHandleMedia(pC, 0, v.data(), (int)v.size());
    }
    std::vector<unsigned char> a = Rtp(8, 1000);
    // The first audio timestamp is 1000 but its position must be 0: a track counts from its own
    // first packet.
    RtspHandleMedia(pC, 6, a.data(), (int)a.size());
    RtspHandleMedia(pC, 1, a.data(), (int)a.size());  // RTCP: not handed on
    RtspHandleMedia(pC, 2, a.data(), (int)a.size());  // nobody's channel
    // A frame behind the newest one keeps its own place.
    std::vector<unsigned char> late = Rtp(26, nTs + 3600u * 23);
    // Frame 23 again, after frame 24. Its position is 23 * 40 = 920, and it must be neither pushed
    // forward nor taken for another wrap.
    RtspHandleMedia(pC, 0, late.data(), (int)late.size());
    pC->bPlaying = 0;
    RtspRelease(pC);
    // 25 video frames, the finish mark, one audio frame and the late one. The packets on channels
    // 1 and 2 would raise the count if they were handed on.
    ASSERT_EQ(25u + 1 + 1 + 1, got.size());
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(std::make_pair(0, (uint32_t)(40 * i)), got[(size_t)i]) << i;
    // The last frame ends at 1000 ms, the range's end: finished, once.
    EXPECT_EQ(std::make_pair(0, 960u), got[24]);
    // The mark directly follows frame 24, since 960 + 40 reaches the 1000 ms of the range. The
    // audio and the late frame after it are still delivered and bring no second mark.
    EXPECT_EQ(std::make_pair(-1, 0u), got[25]);
    EXPECT_EQ(std::make_pair(1, 0u), got[26]);
    EXPECT_EQ(std::make_pair(0, 920u), got[27]);
}

// ---- cookies ----

TEST(RtspCookie, ClientsMadeAtOnceGetDifferentBase64Cookies)
{
    std::set<std::string> cookies;
    std::vector<RtspClient *> clients;
    // All four clients exist at the same time, so a cookie drawn from the clock alone could
    // repeat.
    for (int i = 0; i < 4; i++) {
        RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
        ASSERT_NE(nullptr, pC);
        clients.push_back(pC);
        std::string s = pC->szCookie;
        EXPECT_EQ(20u, s.size());
        // The equals sign is not in the list: 20 characters hold exactly 15 bytes, which need no
        // padding.
        EXPECT_EQ(std::string::npos,
                  s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
            << s;
        cookies.insert(s);
    }
    // The set drops duplicates, so four entries mean four different cookies.
    EXPECT_EQ(4u, cookies.size());
    // A closed connection draws a new one.
    std::string strOld = clients[0]->szCookie;
    // The old cookie was copied first because the client keeps it in an array that closing
    // overwrites. A closed client still has to be released, which the loop below does.
    RtspClose(clients[0], 1);
    EXPECT_NE(strOld, std::string(clients[0]->szCookie));
    for (RtspClient *pC : clients)
        RtspRelease(pC);
}

}  // namespace
