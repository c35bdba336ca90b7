// RTSP client against the scripted peer (tests/kit/rtsp_peer.py): request
// sequences and texts, authentication, server requests, framing, broken state,
// the drop rule under a stalled peer, extended requests; and the pure helpers.
#include "rtsp/librtsp.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "auth/md5.h"
#include "rtsp/rtp.h"
#include "rtsp_test_kit.h"

using namespace rtsptest;

namespace {

// The a=control value is what SETUP appends to the URL, as in url + "/trackID=1" below.
const char kVideo[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
const char kAudio[] = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n";

// Joins one client to one scripted peer for the length of a test. The client gets the address of
// ev as its callback argument, so ev must outlive it. The destructor ensures this by releasing the
// client in its body, before the members are destroyed.
struct Session {
    Events ev;
    Peer peer;
    RtspClient *pC = nullptr;

    // Runs a push from connecting to the PLAY call. The handler and the credentials are set before
    // connecting, and tracks are added before RtspAnnounce, which refuses to work without them.
    // True means only that the calls were accepted; the peer's answers arrive later as events, so
    // tests go on to wait with Playing().
    bool Open(const std::vector<std::string> &peerArgs, int nTracks = 1, RtspExtCmdHandler pfn = nullptr,
              RtspEventCallback pfnEvent = Events::Callback)
    {
        if (!peer.Start(peerArgs))
            return false;
        pC = RtspCreate(pfnEvent, (uintptr_t)&ev, nullptr, 1);
        if (!pC)
            return false;
        if (pfn)
            RtspSetExtCmdHandler(pC, pfn);
        RtspSetUserAndPassword(pC, "admin", "secret");
        if (!RtspConnect2Server(pC, peer.Url().c_str()))
            return false;
        RtspAddTrack(pC, kVideo, 96, 90000);
        if (nTracks > 1)
            RtspAddTrack(pC, kAudio, 0, 8000);
        return RtspAnnounce(pC, "ch1-s1", nullptr) && RtspPlay(pC);
    }
    bool Playing(int nMs = 10000) { return ev.WaitFor(RTSP_EVENT_STATE, RTSP_STATE_PLAYING, nMs); }
    // Ends the client; the peer sees the close and writes its report.
    std::vector<std::string> Finish()
    {
        RtspRelease(pC);
        // Cleared so that the destructor does not release the same client twice. RtspRelease
        // accepts null, as ApiWithoutConnection checks.
        pC = nullptr;
        return peer.Finish();
    }
    ~Session() { RtspRelease(pC); }
};

// Polls every 20 ms, so nMs = 500 gives 25 tries. False means that no break was seen in that time,
// which is the wanted result for a connection that should survive.
bool WaitBroken(RtspClient *pC, int nMs = 10000)
{
    for (int i = 0; i < nMs / 20; i++) {
        if (RtspIsInBroken(pC))
            return true;
        Sleep(20);
    }
    return false;
}

TEST(RtspPush, RequestSequenceTextsAndMedia)
{
    Session s;
    ASSERT_TRUE(s.Open({}, 2));
    ASSERT_TRUE(s.Playing()) << s.ev.Texts();
    EXPECT_EQ(1, s.ev.Count(RTSP_EVENT_STATE, RTSP_STATE_ANNOUNCED));
    EXPECT_FALSE(RtspIsInBroken(s.pC));
    ASSERT_NE(nullptr, RtspGetSdp(s.pC));
    std::string strSdp = RtspGetSdp(s.pC);
    unsigned nO1 = 0, nO2 = 0;
    // sscanf returns 2 as soon as both numbers are converted, whatever follows them. The text
    // after them is checked by the searches below.
    EXPECT_EQ(2, sscanf(strSdp.c_str(), "v=0\r\no=- %u %u IN IP4 0.0.0.0\r\n", &nO1, &nO2));
    // RFC 4566 requires the "t=" line (strict parsers refuse a description without it).
    EXPECT_NE(std::string::npos, strSdp.find(" IN IP4 0.0.0.0\r\ns=ch1-s1\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"));
    // The track sections follow directly, unchanged and in the order in which they were added.
    EXPECT_NE(std::string::npos, strSdp.find(std::string("t=0 0\r\n") + kVideo + kAudio));
    for (int i = 0; i < 20; i++) {
        // 3000 ticks of the 90 kHz clock are one frame at 30 per second. Each block holds 3
        // packets, so 20 blocks give the 60 frames expected on channel 0 below.
        std::vector<unsigned char> b = MediaBlock(s.pC, 0, 3000u * i, 1000, 3);
        EXPECT_EQ(1, SendRtpMediaData(s.pC, 0, b.data(), (int)b.size()));
    }
    // Gives the worker time to write the queued media before the release ends the connection.
    Sleep(300);
    std::vector<std::string> r = s.Finish();
    std::string url = s.peer.Url();
    std::vector<std::string> reqs = Grep(r, "request ");
    ASSERT_EQ(5u, reqs.size()) << ::testing::PrintToString(r);
    // The peer numbers requests from 0 and the client counts CSeq from 1, so the two stay one
    // apart.
    EXPECT_EQ("request 0 ANNOUNCE " + url + " cseq=1", reqs[0]);
    EXPECT_EQ("request 1 SETUP " + url + "/trackID=1 cseq=2", reqs[1]);
    EXPECT_EQ("request 2 SETUP " + url + "/trackID=2 cseq=3", reqs[2]);
    EXPECT_EQ("request 3 PLAY " + url + " cseq=4", reqs[3]);
    EXPECT_EQ("request 4 TEARDOWN " + url + " cseq=5", reqs[4]);
    // ANNOUNCE: "Content-length" as written, no User-Agent.
    EXPECT_TRUE(Has(r, "header 0 Content-Type: application/sdp"));
    EXPECT_EQ(1u, Grep(r, "header 0 Content-length: ").size());
    EXPECT_TRUE(Grep(r, "header 0 User-Agent").empty());
    // Each track takes a pair of interleaved channels, 2n and 2n+1: 0-1 for the first track, 2-3
    // for the second.
    EXPECT_TRUE(Has(r, "header 1 Transport: RTP/AVP/TCP;unicast;mode=receive;interleaved=0-1"));
    EXPECT_TRUE(Has(r, "header 1 User-Agent: OrvexPusher/1.0 (os=Linux 2.6.1.4)"));
    // The session is assigned in the answer to the first SETUP, so that request cannot carry it
    // yet, while the second one must.
    EXPECT_TRUE(Grep(r, "header 1 Session").empty());
    // The Session parameters are not sent back.
    EXPECT_TRUE(Has(r, "header 2 Session: sess123"));
    EXPECT_TRUE(Has(r, "header 2 Transport: RTP/AVP/TCP;unicast;mode=receive;interleaved=2-3"));
    EXPECT_TRUE(Has(r, "header 3 Session: sess123"));
    EXPECT_TRUE(Has(r, "header 3 Range: npt=0.000-"));
    std::vector<std::string> dates = Grep(r, "header 3 Date: ");
    ASSERT_EQ(1u, dates.size());
    // RFC 1123: "Sun, 05 Jan 2025 12:34:56 GMT".
    struct tm tmDate = {};
    // strptime returns the first character it did not read, or null on a mismatch, so a zero there
    // means that the whole text fitted the format.
    const char *pEnd = strptime(dates[0].c_str() + strlen("header 3 Date: "), "%a, %d %b %Y %H:%M:%S GMT", &tmDate);
    ASSERT_TRUE(pEnd && !*pEnd) << dates[0];
    // strptime also takes a day without its leading zero; comparing the length with a full sample
    // catches that.
    EXPECT_EQ(dates[0].size(), strlen("header 3 Date: Sun, 05 Jan 2025 12:34:56 GMT")) << dates[0];
    // timegm reads the fields as UTC, where mktime would apply the local time zone. The hour of
    // tolerance below covers a slow run and still exposes a zone error of more than an hour.
    time_t tDate = timegm(&tmDate);
    EXPECT_LT(llabs((long long)(tDate - time(nullptr))), 3600) << dates[0];
    EXPECT_TRUE(Has(r, "frames 0 60"));
    EXPECT_TRUE(Has(r, "seqgaps 0"));
    EXPECT_TRUE(Has(r, "client_closed"));
}

struct AuthCase {
    const char *pszMode;
};

class RtspAuth : public ::testing::TestWithParam<AuthCase> {};

TEST_P(RtspAuth, EveryChallengeAnsweredOnceAndSecretsNeverLogged)
{
    std::string strDir = TempDir();
    Session s;
    std::string strLog;
    {
        // Capturing starts before the connection is opened and ends after the client is released,
        // so the log covers the login requests as well as the teardown.
        StdoutCapture cap(strDir + "/stdout.txt");
        ASSERT_TRUE(s.Open({"--auth", GetParam().pszMode}));
        bool bPlaying = s.Playing();
        std::vector<unsigned char> b = MediaBlock(s.pC, 0, 0, 100);
        // One more request while playing, so that the log search also covers what is printed for
        // requests after the login.
        RtspSendExtCmd(s.pC, "OPTIONS", nullptr, nullptr, 0);
        Sleep(200);
        std::vector<std::string> r = s.Finish();
        strLog = cap.Finish();
        ASSERT_TRUE(bPlaying) << s.ev.Texts() << ::testing::PrintToString(r);
        // ANNOUNCE, SETUP, PLAY each: challenged once, then accepted.
        const char *kMethods[] = {"ANNOUNCE", "SETUP", "PLAY"};
        std::vector<std::string> reqs = Grep(r, "request ");
        // Three methods sent twice make six. More requests may follow, such as the OPTIONS above,
        // so the count is a lower bound.
        ASSERT_GE(reqs.size(), 6u);
        // Requests come in pairs: for i = 1, request 2 is the SETUP without credentials and
        // request 3 its accepted repeat. The client thus waits for a challenge on each method,
        // even after an earlier one succeeded.
        for (int i = 0; i < 3; i++) {
            EXPECT_NE(std::string::npos, reqs[2 * i].find(kMethods[i])) << reqs[2 * i];
            EXPECT_NE(std::string::npos, reqs[2 * i + 1].find(kMethods[i])) << reqs[2 * i + 1];
            EXPECT_TRUE(Has(r, "auth " + std::to_string(2 * i) + " none"));
            EXPECT_TRUE(Has(r, "auth " + std::to_string(2 * i + 1) + " ok"));
        }
        EXPECT_EQ(0, s.ev.Count(RTSP_EVENT_ERROR));
    }
    EXPECT_EQ(std::string::npos, strLog.find("secret"));
    EXPECT_EQ(std::string::npos, strLog.find("YWUkaM59x0YpbvG0"));  // base64 of admin:secret
    EXPECT_EQ(std::string::npos, strLog.find("response="));
    // Shows that the header was logged in masked form. Without this, an empty log would pass the
    // three checks above.
    EXPECT_NE(std::string::npos, strLog.find("Authorization: ***")) << strLog.substr(0, 2000);
}

// The lambda names each instance after its mode, so a failure is reported with "basic" or "digest"
// and not with an index.
INSTANTIATE_TEST_SUITE_P(Schemes, RtspAuth, ::testing::Values(AuthCase{"basic"}, AuthCase{"digest"}),
                         [](const ::testing::TestParamInfo<AuthCase> &i) { return std::string(i.param.pszMode); });

TEST(RtspPush, SecondChallengeIsError9AndNoBreak)
{
    for (const char *pszMode : {"basic", "digest"}) {
        Session s;
        // This peer goes on refusing even when credentials are sent, so the retry fails as well.
        ASSERT_TRUE(s.Open({"--auth", pszMode, "--auth-never"}));
        ASSERT_TRUE(s.ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_ANSWER)) << s.ev.Texts();
        EXPECT_EQ("Unauthorized", s.ev.FirstText(RTSP_EVENT_ERROR, RTSP_ERR_ANSWER));
        // Not even the announced state is reached, so the SETUP and PLAY asked for by Open are
        // never sent; the count of two requests below confirms it.
        EXPECT_EQ(0, s.ev.Count(RTSP_EVENT_STATE));
        EXPECT_FALSE(RtspIsInBroken(s.pC));
        std::vector<std::string> r = s.Finish();
        EXPECT_EQ(2u, Grep(r, "request ").size()) << pszMode;  // the ANNOUNCE and its one retry
        EXPECT_TRUE(Has(r, "auth 1 bad"));
    }
}

TEST(RtspPush, SplitInterleavedFrameArrivesOnceWhole)
{
    Session s;
    ASSERT_TRUE(s.Open({"--after-play", "split-frame"}));
    ASSERT_TRUE(s.Playing());
    // For a media event the code is the payload length, here two runs of 256 bytes.
    ASSERT_TRUE(s.ev.WaitFor(RTSP_EVENT_MEDIA, 512));
    // Leaves time for a second piece to arrive, which would show that the split frame was
    // delivered in parts.
    Sleep(200);
    std::vector<Event> media;
    for (const Event &e : s.ev.All())
        if (e.nKind == RTSP_EVENT_MEDIA)
            media.push_back(e);
    ASSERT_EQ(1u, media.size());
    EXPECT_EQ(0, media[0].nTrack);
    // Each byte value occurs twice, zero included. Comparing as std::string covers the full
    // length, where a C string comparison would stop at the first byte.
    std::string want;
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 256; i++)
            want += (char)i;
    EXPECT_EQ(want, media[0].strText);
    EXPECT_FALSE(RtspIsInBroken(s.pC));
}

// Atomic because the handler counts on the client's thread while the test polls the value from its
// own.
std::atomic<int> g_nHandled{0};
// Returning 1 claims the request. Returning 0 leaves it to the client, which answers an OPTIONS
// with 501.
int TakeSleep(uintptr_t, const char *pszMsg, int)
{
    // The space is part of the comparison, so a longer method that merely begins with SLEEP is not
    // taken.
    if (strncmp(pszMsg, "SLEEP ", 6) == 0) {
        g_nHandled++;
        return 1;
    }
    return 0;
}

TEST(RtspPush, ServerRequests)
{
    {
        // OPTIONS that no handler takes: 501; SLEEP taken by the handler.
        Session s;
        ASSERT_TRUE(s.Open({"--after-play", "options,sleep-request"}, 1, TakeSleep));
        ASSERT_TRUE(s.Playing());
        // Polls for up to 1000 times 20 ms, that is 20 seconds, and stops at the first handled
        // request.
        for (int i = 0; i < 1000 && g_nHandled == 0; i++)
            Sleep(20);
        EXPECT_EQ(1, g_nHandled.load());
        // An error event that should not occur gets time to arrive before it is counted.
        Sleep(200);
        EXPECT_EQ(0, s.ev.Count(RTSP_EVENT_ERROR)) << s.ev.Texts();
        EXPECT_FALSE(RtspIsInBroken(s.pC));
        std::vector<std::string> r = s.Finish();
        EXPECT_TRUE(Has(r, "response RTSP/1.0 501 not implemented"));
    }
    {
        // SLEEP without a handler: error 7, closed, and after PLAY that is a break.
        Session s;
        ASSERT_TRUE(s.Open({"--after-play", "sleep-request"}));
        ASSERT_TRUE(s.Playing());
        ASSERT_TRUE(s.ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_NOT_RTSP));
        EXPECT_TRUE(WaitBroken(s.pC));
    }
}

TEST(RtspPush, LosingThePlayingConnectionIsABreak)
{
    // Pairs what the peer does after PLAY with the error code expected and with whether the client
    // must then count as broken.
    struct Case {
        const char *pszAction;
        int nError;
        bool bBroken;
    } cases[] = {
        {"close", RTSP_ERR_LOST, true},
        {"garbage", RTSP_ERR_NOT_RTSP, true},
        {"bad-length", RTSP_ERR_NOT_RTSP, true},
        {"huge-length", RTSP_ERR_NOT_RTSP, true},
        // An error answer with nothing outstanding keeps the connection.
        {"error-answer", RTSP_ERR_ANSWER, false},
    };
    for (const Case &c : cases) {
        Session s;
        ASSERT_TRUE(s.Open({"--after-play", c.pszAction}));
        ASSERT_TRUE(s.Playing());
        ASSERT_TRUE(s.ev.WaitFor(RTSP_EVENT_ERROR, c.nError)) << c.pszAction << ": " << s.ev.Texts();
        // An expected break ends the wait early, so its limit can be generous. Where none is
        // expected the whole time passes, hence the shorter 500 ms.
        EXPECT_EQ(c.bBroken, WaitBroken(s.pC, c.bBroken ? 5000 : 500)) << c.pszAction;
    }
}

TEST(RtspPush, StalledPeerMakesTheClientDropThenResume)
{
    Session s;
    // The small receive buffer makes the connection fill up soon after the peer stops reading.
    ASSERT_TRUE(s.Open({"--stall", "3", "--stall-after", "10", "--rcvbuf", "65536"}));
    ASSERT_TRUE(s.Playing());
    // Both limits are milliseconds of queued media: blocks are refused once the backlog reaches
    // 3000, and accepted again only when it has shrunk to the lower limit.
    RtspSetBufferThreshold(s.pC, 3000, 500);
    // Media at six times real time: 16 KB frames, 30 per media second.
    uint32_t nTs = 0;
    int nRefused = 0, nAcceptedAfter = 0, nDelayReports = 0;
    bool bWaitingForBacklog = false, bResumed = false;
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < tEnd && nAcceptedAfter < 30) {
        // After a refusal no more blocks are offered until RtspIsBuffDelay reports that the
        // backlog has drained. The continue comes before nTs is advanced, so media time stands
        // still during the wait.
        if (bWaitingForBacklog) {
            if (RtspIsBuffDelay(s.pC)) {
                nDelayReports++;
                Sleep(5);
                continue;
            }
            bWaitingForBacklog = false;
            bResumed = true;
        }
        // 12 packets of 1400 bytes make 16800 bytes of payload. The 3000 ticks added next are 33
        // ms of media, offered about every 5 ms.
        std::vector<unsigned char> b = MediaBlock(s.pC, 0, nTs, 1400, 12);
        nTs += 3000;
        if (SendRtpMediaData(s.pC, 0, b.data(), (int)b.size())) {
            if (bResumed)
                nAcceptedAfter++;
        } else {
            nRefused++;
            bWaitingForBacklog = true;
        }
        Sleep(5);
    }
    EXPECT_GT(nRefused, 0);
    EXPECT_GT(nDelayReports, 0);
    EXPECT_TRUE(bResumed);
    // The loop stops at exactly 30 accepted blocks. A smaller number means that the 20 second
    // limit ended it first.
    EXPECT_EQ(30, nAcceptedAfter);
    Sleep(500);
    EXPECT_FALSE(RtspIsInBroken(s.pC)) << s.ev.Texts();
    std::vector<std::string> r = s.Finish();
    EXPECT_EQ(1u, Grep(r, "stall_done").size());
    // The refused blocks leave one gap in the numbering (the drop adds one).
    EXPECT_TRUE(Has(r, "seqgaps 1")) << ::testing::PrintToString(Grep(r, "seqgaps"));
}

TEST(RtspPush, UnansweredOptionsTripsTheWatchdog)
{
    Session s;
    ASSERT_TRUE(s.Open({"--ignore", "OPTIONS"}));
    ASSERT_TRUE(s.Playing());
    // The 1 only says that the request was queued. That no answer came is reported later, by the
    // event.
    EXPECT_EQ(1, RtspSendExtCmd(s.pC, "OPTIONS", nullptr, nullptr, 0));
    // The watchdog acts after the 5 seconds named in its text; 9 seconds leave room for a slow
    // run.
    ASSERT_TRUE(s.ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_LOST, 9000)) << s.ev.Texts();
    EXPECT_EQ("Could NOT receive OPTIONS respond within 5 seconds, the connection must be lost",
              s.ev.All().back().strText);
    EXPECT_TRUE(WaitBroken(s.pC));
}

TEST(RtspPush, ReleaseReturnsWhileTheWorkerIsStuckWriting)
{
    Session s;
    ASSERT_TRUE(s.Open({"--stall", "25", "--stall-after", "1", "--rcvbuf", "65536", "--max-seconds", "40"}));
    ASSERT_TRUE(s.Playing());
    // Raised so that the drop rule does not refuse blocks before the connection is full.
    RtspSetBufferThreshold(s.pC, 60000, 5000);
    // Fill the socket and the queue until the worker blocks in its write.
    for (int i = 0; i < 200; i++) {
        // The timestamps advance by only 300 ticks, so 200 blocks span 59700 ticks, or 663 ms, far
        // below the threshold, yet they carry 200 * 12 * 1400 = 3360000 payload bytes.
        std::vector<unsigned char> b = MediaBlock(s.pC, 0, 300u * i, 1400, 12);
        // The result is ignored on purpose: once the queue is full, refusals are expected.
        SendRtpMediaData(s.pC, 0, b.data(), (int)b.size());
    }
    Sleep(500);
    auto t0 = std::chrono::steady_clock::now();
    RtspRelease(s.pC);
    s.pC = nullptr;
    long nMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // About the 2 s grace; far below the 15 s write deadline.
    EXPECT_LT(nMs, 6000);
    // The lower bound shows that the worker really was stuck. With an idle worker the release
    // would return sooner, and the test would prove nothing.
    EXPECT_GE(nMs, 1500);
}

TEST(RtspPush, ExtendedRequestWhilePlayingQueuesBehindMedia)
{
    Session s;
    ASSERT_TRUE(s.Open({"--lower-headers"}, 2));  // "session:" is read all the same
    ASSERT_TRUE(s.Playing());
    std::string strBody(5000, 'c');
    for (int i = 0; i < 5; i++) {
        std::vector<unsigned char> b = MediaBlock(s.pC, 0, 3000u * i, 1000, 2);
        ASSERT_EQ(1, SendRtpMediaData(s.pC, 0, b.data(), (int)b.size()));
    }
    // Queued after five blocks and before five more, so its place among the media can be checked
    // in the peer's report.
    EXPECT_EQ(1, RtspSendExtCmd(s.pC, "PUTCAMCFG", "X-Test: 1\r\n", strBody.data(), (int)strBody.size()));
    // Texts that would break the head are refused.
    EXPECT_EQ(0, RtspSendExtCmd(s.pC, "PUT CFG", nullptr, nullptr, 0));
    // The empty line in the middle would end the head early and turn the rest into body. The next
    // call has a bare newline where a header line must end in CR LF.
    EXPECT_EQ(0, RtspSendExtCmd(s.pC, "RESPOND", "A: 1\r\n\r\nB: 2\r\n", nullptr, 0));
    EXPECT_EQ(0, RtspSendExtCmd(s.pC, "RESPOND", "A: 1\nB: 2\r\n", nullptr, 0));
    for (int i = 5; i < 10; i++) {
        std::vector<unsigned char> b = MediaBlock(s.pC, 0, 3000u * i, 1000, 2);
        ASSERT_EQ(1, SendRtpMediaData(s.pC, 0, b.data(), (int)b.size()));
    }
    Sleep(300);
    std::vector<std::string> r = s.Finish();
    EXPECT_TRUE(Has(r, "header 2 Session: sess123"));  // second SETUP
    // Index 4 because ANNOUNCE, two SETUPs and PLAY come first.
    std::vector<std::string> reqs = Grep(r, "request 4 PUTCAMCFG ");
    ASSERT_EQ(1u, reqs.size()) << ::testing::PrintToString(r);
    // The five blocks of 2 packets queued before the request must all precede it, which makes 10
    // frames. With the five blocks after it the total is the 20 checked at the end, so the request
    // displaced no media.
    EXPECT_TRUE(Has(r, "frames_before_request 4 10"));
    EXPECT_TRUE(Has(r, "header 4 X-Test: 1"));
    EXPECT_TRUE(Has(r, "header 4 Content-Type: text/plain"));
    EXPECT_TRUE(Has(r, "header 4 Content-length: 5000"));
    // An MD5 sum is 32 hex digits, plus the terminating zero. Comparing sums checks the whole body
    // without the peer having to report 5000 bytes.
    char hex[33];
    MD5Gen(strBody.data(), strBody.size(), hex);
    EXPECT_TRUE(Has(r, std::string("body 4 5000 ") + hex));
    EXPECT_TRUE(Has(r, "frames 0 20"));
}

// As a pusher does: the configuration upload leaves from the announcement's
// event, before the worker takes the queued SETUP.
int UploadOnAnnounce(uintptr_t nUser, const RtspEvent *pEv, RtspClient *pClient)
{
    if (pEv->nKind == RTSP_EVENT_STATE && pEv->nCode == RTSP_STATE_ANNOUNCED) {
        static const char kCfg[] = "[MAIN]\nA=1\n";  // with its zero byte
        // sizeof counts the terminating zero: 7 + 4 characters + 1 = 12, the Content-length
        // expected in the test below.
        RtspSendExtCmd(pClient, "PUTCAMCFG", nullptr, kCfg, (int)sizeof(kCfg));
    }
    // Passes the event on, so that the session's Events still records it and Playing() can see the
    // later states.
    return Events::Callback(nUser, pEv, pClient);
}

TEST(RtspPush, ExtendedRequestAnswersAreTheirOwn)
{
    // Answered with nothing, refused, or answered late (after the next request
    // was written): SETUP and PLAY still get their own answers and it plays.
    const std::vector<std::string> kPeers[] = {
        {"--ignore", "PUTCAMCFG"}, {"--answer", "PUTCAMCFG=400"}, {"--answer", "PUTCAMCFG=late"}};
    for (const std::vector<std::string> &args : kPeers) {
        std::string strDir = TempDir();
        Session s;
        std::string strLog;
        std::vector<std::string> r;
        {
            StdoutCapture cap(strDir + "/stdout.txt");
            ASSERT_TRUE(s.Open(args, 2, nullptr, UploadOnAnnounce));
            bool bPlaying = s.Playing();
            ASSERT_TRUE(bPlaying) << args[1] << ": " << s.ev.Texts();
            for (int i = 0; i < 10; i++) {
                // One packet per block here, so ten blocks give the 10 frames expected below.
                std::vector<unsigned char> b = MediaBlock(s.pC, 0, 3000u * i, 500);
                EXPECT_EQ(1, SendRtpMediaData(s.pC, 0, b.data(), (int)b.size()));
            }
            Sleep(300);
            // A refused or missing answer to the upload must not surface as an error event; the
            // client carries on with the session.
            EXPECT_EQ(0, s.ev.Count(RTSP_EVENT_ERROR)) << args[1] << ": " << s.ev.Texts();
            EXPECT_FALSE(RtspIsInBroken(s.pC));
            r = s.Finish();
            strLog = cap.Finish();
        }
        std::string url = s.peer.Url();
        std::vector<std::string> reqs = Grep(r, "request ");
        ASSERT_GE(reqs.size(), 5u) << ::testing::PrintToString(r);
        // The upload takes the place between ANNOUNCE and the first SETUP, so the usual requests
        // move up by one index and one CSeq.
        EXPECT_EQ("request 1 PUTCAMCFG " + url + " cseq=2", reqs[1]);
        EXPECT_EQ("request 2 SETUP " + url + "/trackID=1 cseq=3", reqs[2]);
        EXPECT_EQ("request 3 SETUP " + url + "/trackID=2 cseq=4", reqs[3]);
        EXPECT_EQ("request 4 PLAY " + url + " cseq=5", reqs[4]);
        // PLAY went out after both SETUPs were answered: it knows the session.
        EXPECT_TRUE(Has(r, "header 3 Session: sess123")) << args[1];
        EXPECT_TRUE(Has(r, "header 4 Session: sess123")) << args[1];
        EXPECT_TRUE(Has(r, "header 1 Content-length: 12"));
        EXPECT_TRUE(Has(r, "frames 0 10")) << args[1];
        // The refusal is only logged, so the captured log is the one place where it can be
        // checked.
        if (args[1] == "PUTCAMCFG=400") {
            EXPECT_NE(std::string::npos, strLog.find("PUTCAMCFG answered: RTSP/1.0 400 Refused")) << strLog;
        }
    }
}

TEST(RtspClient, ExtendedRequestWithoutConnectionFailsQuietly)
{
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    // Refused at once with 0, unlike RtspOptions, which returns 1 without a connection and reports
    // the error through an event.
    EXPECT_EQ(0, RtspSendExtCmd(pC, "RECORDEX", nullptr, nullptr, 0));
    Sleep(50);
    EXPECT_EQ(0, ev.Count(RTSP_EVENT_ERROR));
    RtspRelease(pC);
}

TEST(RtspClient, UrlChecks)
{
    Peer peer;
    // A real listener stands behind strPort, so a bad URL with that port fails because of its text
    // and not because nobody answers.
    ASSERT_TRUE(peer.Start({"--max-seconds", "5"}));
    std::string strPort = std::to_string(peer.Port());
    // Covers a foreign scheme, a missing path, a space, an overlong path, the UDP scheme and ports
    // outside 1 to 65535. The row with port 1 relies on nothing listening there. The last row
    // shows that a login inside the URL is accepted.
    struct Case {
        std::string strUrl;
        int nResult;
        int nError;  // 0: none
    } cases[] = {
        {"ftp://127.0.0.1/x", 0, RTSP_ERR_URL},
        {"rtsp://127.0.0.1", 0, RTSP_ERR_URL},
        {"rtsp://127.0.0.1:" + strPort + "/a b", 0, RTSP_ERR_URL},
        {"rtsp://127.0.0.1/" + std::string(130, 'x'), 0, RTSP_ERR_URL},
        {"rtspu://127.0.0.1:" + strPort + "/x", 0, RTSP_ERR_UDP},
        {"rtsp://127.0.0.1:0/x", 0, RTSP_ERR_ADDRESS},
        {"rtsp://127.0.0.1:70000/x", 0, RTSP_ERR_ADDRESS},
        {"rtsp://127.0.0.1:1/x", 0, RTSP_ERR_CONNECT},
        {"rtspt://user:pw@127.0.0.1:" + strPort + "/ch1-s1", 1, 0},
    };
    for (const Case &c : cases) {
        Events ev;
        RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
        ASSERT_NE(nullptr, pC);
        EXPECT_EQ(c.nResult, RtspConnect2Server(pC, c.strUrl.c_str())) << c.strUrl;
        if (c.nError) {
            // Counted directly after the call without waiting, so the error event has to be raised
            // before RtspConnect2Server returns, and only once.
            EXPECT_EQ(1, ev.Count(RTSP_EVENT_ERROR, c.nError)) << c.strUrl << ": " << ev.Texts();
        } else {
            EXPECT_EQ(0, ev.Count(RTSP_EVENT_ERROR)) << ev.Texts();
            EXPECT_EQ(1, RtspConnect2Server(pC, c.strUrl.c_str()));  // already connected
        }
        RtspRelease(pC);
    }
    peer.Finish();
}

TEST(RtspClient, ApiWithoutConnection)
{
    Events ev;
    RtspClient *pC = RtspCreate(Events::Callback, (uintptr_t)&ev, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    EXPECT_EQ(0, RtspAnnounce(pC, "x", nullptr));  // no tracks
    // Unlike kVideo, this text has neither a control line nor a closing line break.
    EXPECT_EQ(0, RtspAddTrack(pC, "m=video 0 RTP/AVP 96", 96, 90000));
    // Four tracks are the limit, so the fifth attempt below returns 0 and the count stays at 4,
    // even though all of them share the same text.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(1, RtspAddTrack(pC, kVideo, 96, 90000));
    EXPECT_EQ(0, RtspAddTrack(pC, kVideo, 96, 90000));
    EXPECT_EQ(4, RtspGetTrackCount(pC));
    EXPECT_EQ(4, RtspQuery(pC, "TRACKS", 0));
    EXPECT_EQ(1, RtspQuery(pC, "enable", -4));
    EXPECT_EQ(1, RtspEnableTrack(pC, 'v', 0));
    EXPECT_EQ(0, RtspQuery(pC, "enable", -1));
    // Tracks can also be given as negative numbers. With four tracks -4 is still valid, as the
    // query above shows, and -5 is out of range.
    EXPECT_EQ(0, RtspEnableTrack(pC, -5, 1));
    EXPECT_EQ(0, RtspSetUserAndPassword(pC, std::string(64, 'u').c_str(), "p"));
    // A line break inside the password could start a header of its own in a request, so it is
    // refused.
    EXPECT_EQ(0, RtspSetUserAndPassword(pC, "u", "p\r\nX: y"));
    // 63 characters is the longest user name taken; 64 was refused above.
    EXPECT_EQ(1, RtspSetUserAndPassword(pC, std::string(63, 'u').c_str(), "p"));
    // Commands on no connection: error 4 from the worker.
    EXPECT_EQ(1, RtspOptions(pC));
    EXPECT_TRUE(ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_LOST));
    // ANNOUNCE with no URL at all: error 1.
    EXPECT_EQ(1, RtspAnnounce(pC, "x", nullptr));
    EXPECT_TRUE(ev.WaitFor(RTSP_EVENT_ERROR, RTSP_ERR_URL));
    RtspRelease(pC);
    RtspRelease(nullptr);
    // With an unusable address creation itself fails and returns null, so there is nothing to
    // release.
    EXPECT_EQ(nullptr, RtspCreate(nullptr, 0, "not-an-address", 1));
    EXPECT_EQ(nullptr, RtspCreate(nullptr, 0, "127.0.0.1:0", 1));
}

TEST(RtspClient, BufferThresholdClamps)
{
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    // Observed through the drop rule: media queued with nothing written.
    RtspAddTrack(pC, kVideo, 96, 90000);
    // Values inside the allowed range are used as given: 4000/1000 refuses at 4000 ms. Others are
    // pulled into it: 1000/100000 refuses only at 10000 ms.
    struct Case {
        int nHigh, nLow;
        int nDropsAtMs;  // backlog at which the first block is refused
    } cases[] = {{1000, 100000, 10000}, {70000, 100, 16000}, {4000, 1000, 4000}};
    for (const Case &c : cases) {
        RtspSetBufferThreshold(pC, c.nHigh, c.nLow);
        RtspBufferReset(pC);
        RtspAnnounce(pC, "x", nullptr);  // empties the queue
        // The worker empties the queue on its own thread. Without the pause, blocks from the
        // previous row could still count towards this row's backlog.
        Sleep(50);
        int nAt = -1;
        // One block per 100 ms step. In the 70000 row the slots run out before the time limit: of
        // 256 slots 9 are kept back, so steps 0 to 246 fit and step 247, at 24700 ms, is refused.
        for (int ms = 0; ms <= 30000; ms += 100) {
            // The start value lies 65536 ticks, or 728 ms, below the 32-bit wrap, so each row also
            // crosses the wrap, at its 800 ms step.
            std::vector<unsigned char> b = MediaBlock(pC, 0, (uint32_t)(0xFFFF0000u + ms * 90u), 10);
            if (!SendRtpMediaData(pC, 0, b.data(), (int)b.size())) {
                nAt = ms;
                break;
            }
        }
        // With 60000 ms the queue's reserve refuses first.
        if (c.nHigh == 70000)
            EXPECT_EQ(100 * (256 - 9), nAt);
        else
            EXPECT_EQ(c.nDropsAtMs, nAt) << c.nHigh << "/" << c.nLow;
    }
    RtspRelease(pC);
}

TEST(RtspClient, DropAcrossTimestampWrapAndReset)
{
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    RtspAddTrack(pC, kVideo, 96, 90000);
    RtspAddTrack(pC, kAudio, 0, 8000);
    RtspSetBufferThreshold(pC, 6000, 2000);
    // Video's 90 kHz clock wraps in the middle; audio's clock is elsewhere.
    int nAt = -1;
    for (int ms = 0; ms <= 8000; ms += 100) {
        // Starts 270000 ticks before the maximum, so the value reaches 0xFFFFFFFF at ms = 3000 and
        // wraps on the next step. Audio advances by 8 ticks per ms, matching its 8000 Hz clock.
        std::vector<unsigned char> v = MediaBlock(pC, 0, (uint32_t)(0xFFFFFFFFu - 90u * 3000 + 90u * ms), 10);
        std::vector<unsigned char> a = MediaBlock(pC, 1, (uint32_t)(12345u + 8u * ms), 10);
        // The || offers the audio block only if the video block was accepted. Either refusal ends
        // the loop.
        if (!SendRtpMediaData(pC, 0, v.data(), (int)v.size()) || !SendRtpMediaData(pC, 1, a.data(), (int)a.size())) {
            nAt = ms;
            break;
        }
    }
    EXPECT_EQ(6000, nAt);
    EXPECT_EQ(1, RtspIsBuffDelay(pC));
    std::vector<unsigned char> v = MediaBlock(pC, 0, 0, 10);
    // Nothing drains the queue without a connection, so the client goes on refusing until the
    // reset below clears the state.
    EXPECT_EQ(0, SendRtpMediaData(pC, 0, v.data(), (int)v.size()));
    RtspBufferReset(pC);
    EXPECT_EQ(0, RtspIsBuffDelay(pC));
    RtspRelease(pC);
}

TEST(RtspClient, QueueReserveForTexts)
{
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    RtspAddTrack(pC, kVideo, 96, 90000);
    int nQueued = 0;
    for (int i = 0; i < 300; i++) {
        // The timestamp stays 0, so the backlog in time never grows and only the number of free
        // slots can cause a refusal.
        std::vector<unsigned char> b = MediaBlock(pC, 0, 0, 10);
        nQueued += SendRtpMediaData(pC, 0, b.data(), (int)b.size());
    }
    EXPECT_EQ(256 - 9, nQueued);  // refused at 9 free slots, queued at 10
    // Allocated with malloc because the queue takes ownership of an accepted block and frees it.
    unsigned char *pBlock = (unsigned char *)malloc(20);
    memset(pBlock, 0, 20);
    // Media was refused at 9 free slots, yet this block still goes in: the reserve is open to what
    // RtspForward queues here.
    EXPECT_EQ(1, RtspForward(pC, pBlock, 20, -2));
    EXPECT_EQ(0, RtspForward(pC, nullptr, 20, -2));
    unsigned char small[8] = {0};
    // The array on the stack does not end up in the queue, because 8 bytes are too short to be
    // accepted and a refused block stays with the caller.
    EXPECT_EQ(0, RtspForward(pC, small, 8, -2));
    RtspRelease(pC);  // the queue frees what it holds
}

TEST(RtpHeader, SequencePerTrackAndMarker)
{
    RtspClient *pC = RtspCreate(nullptr, 0, nullptr, 1);
    ASSERT_NE(nullptr, pC);
    RtspAddTrack(pC, kVideo, 96, 90000);
    RtspAddTrack(pC, kAudio, 8, 8000);
    // An RTP header has 12 bytes; the extra one lets the first call write at an odd offset.
    unsigned char h[13];
    SetRtpHeader(pC, h + 1, 0, 0x11223344u, 1);  // any alignment
    EXPECT_EQ(0x80, h[1]);
    // The top bit is the marker, set by the last argument, and the low seven bits are the payload
    // type given to RtspAddTrack.
    EXPECT_EQ(0x80 | 96, h[2]);
    // The timestamp fills bytes 4 to 7 of the header, highest byte first. With the offset of one
    // that is h[5] to h[8].
    EXPECT_EQ(0x11, h[5]);
    EXPECT_EQ(0x44, h[8]);
    // The first number is read and not assumed; the next call only has to continue from it, modulo
    // 65536.
    int nSeq0 = h[3] << 8 | h[4];
    SetRtpHeader(pC, h, 0, 0, 2);  // only bit 0 counts
    EXPECT_EQ(96, h[1]);
    EXPECT_EQ((nSeq0 + 1) & 0xFFFF, h[2] << 8 | h[3]);
    SetRtpHeader(pC, h, 1, 0, 0);
    EXPECT_EQ(8, h[1]);
    // Track 0 has already used two numbers, but the audio track starts at 0, so the tracks count
    // separately.
    EXPECT_EQ(0, h[2] << 8 | h[3]);
    // After number 0, another 65535 calls bring the counter to its largest 16-bit value, and the
    // call after the loop must wrap to 0.
    for (int i = 0; i < 65535; i++)
        SetRtpHeader(pC, h, 1, 0, 0);
    EXPECT_EQ(65535, h[2] << 8 | h[3]);
    SetRtpHeader(pC, h, 1, 0, 0);
    EXPECT_EQ(0, h[2] << 8 | h[3]);
    RtspRelease(pC);
}

TEST(RtspHelpers, OsVersion)
{
    char os[8];
    // The full text is longer than the buffer, so it is cut to 7 characters plus the zero, and the
    // result counts the characters without the zero.
    EXPECT_EQ(7, GetOsVersionInfo(os, sizeof(os)));
    EXPECT_STREQ("Linux 2", os);
}

}  // namespace
