// The packet cache of a live program: bounded in time, starting at a key
// frame, with at most 15 older key frames kept, across timestamp wrap.
#include "media/playback.h"
#include "media/program.h"
#include "server/server.h"
#include "sys/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

DataBlock *Frame(uint32_t uTime, int bVideo, int bKey, int bMarker)
{
    unsigned char a[4 + 12 + 8] = {'$', (unsigned char)(bVideo ? 0 : 2), 0, 20, 0x80};
    a[5] = (unsigned char)((bVideo ? 96 : 0) | (bMarker ? 0x80 : 0));
    a[16] = bKey ? 0x67 : 0x41;
    DataBlock *p = MakeDataBlock(a, sizeof a, 1, bVideo, bKey);
    p->uMediaTime = uTime;
    return p;
}

struct CacheFixture : ::testing::Test {
    Program *pProgram = nullptr;
    void SetUp() override
    {
        g_Server.nCacheLimit = 10;
        pProgram = ProgramNew("/ch1-s1", 1);
        ASSERT_NE(nullptr, pProgram);
        pProgram->nVideoTrack = 0;
    }
    void TearDown() override { ProgramFree(pProgram); }

    void Add(DataBlock *p)
    {
        ProgramCacheAdd(pProgram, p);
        ProgramCacheTrim(pProgram, p);
    }
    std::vector<DataBlock *> Blocks()
    {
        std::vector<DataBlock *> v;
        for (uintptr_t u = ListFirst(&pProgram->cache, 0); u; u = ListNext(&pProgram->cache, u, 0))
            v.push_back(reinterpret_cast<DataBlock *>(u));
        return v;
    }
    // 25 fps video (3 packets a frame, a key frame every nGop frames) with a
    // 20 ms audio packet between, for nSeconds from uStart; checks after each
    // packet.
    void Feed(uint32_t uStart, int nSeconds, int nGop, bool bCheck)
    {
        for (int f = 0; f < nSeconds * 25; f++) {
            uint32_t t = uStart + (uint32_t)f * 40;
            int bKey = f % nGop == 0;
            for (int k = 0; k < 3; k++) {
                Add(Frame(t, 1, bKey && k == 0, k == 2));
                if (bCheck)
                    Check(t);
            }
            Add(Frame(t, 0, 0, 1));
            Add(Frame(t + 20, 0, 0, 1));
        }
    }
    void Check(uint32_t uNow)
    {
        DataBlock *pStart = pProgram->pCacheStart;
        if (!pStart)
            return;
        int32_t nSpan = (int32_t)(uNow - pStart->uMediaTime);
        EXPECT_LE(nSpan, 12500 + 40);
        EXPECT_TRUE((pStart->uFlags & DB_VIDEO) && (pStart->uFlags & DB_KEY)) << "the window starts at a key frame";
        EXPECT_LE(pProgram->nKeptKeyFrames, 15);
        // Before the window only whole key frames' video packets remain.
        int nKeyFrames = 0;
        for (DataBlock *p : Blocks()) {
            if (p == pStart)
                break;
            EXPECT_TRUE(p->uFlags & DB_VIDEO);
            if (p->uFlags & DB_KEY)
                nKeyFrames++;
        }
        EXPECT_LE(nKeyFrames, 15);
    }
};

TEST_F(CacheFixture, WindowOfTenSecondsWithGopOfTwo)
{
    Feed(1000, 60, 50, true);
    ASSERT_NE(nullptr, pProgram->pCacheStart);
    std::vector<DataBlock *> v = Blocks();
    uint32_t uLast = v.back()->uMediaTime;
    int32_t nSpan = (int32_t)(uLast - pProgram->pCacheStart->uMediaTime);
    EXPECT_GE(nSpan, 8000);
    EXPECT_LE(nSpan, 12500);
    EXPECT_EQ(15, pProgram->nKeptKeyFrames) << "a minute of two-second GOPs fills the kept key frames";
}

TEST_F(CacheFixture, WrapOfMediaTime)
{
    Feed(0xFFFFFFFFu - 20000, 50, 50, true);
    ASSERT_NE(nullptr, pProgram->pCacheStart);
    int32_t nSpan = (int32_t)(Blocks().back()->uMediaTime - pProgram->pCacheStart->uMediaTime);
    EXPECT_GE(nSpan, 8000);
    EXPECT_LE(nSpan, 12500);
}

TEST_F(CacheFixture, AudioOnlyIsEmptiedPastTheWindow)
{
    pProgram->nVideoTrack = -1;
    size_t nMax = 0;
    for (int i = 0; i < 50 * 30; i++) {
        Add(Frame(5000 + (uint32_t)i * 20, 0, 0, 1));
        std::vector<DataBlock *> v = Blocks();
        nMax = v.size() > nMax ? v.size() : nMax;
        if (!v.empty()) {
            EXPECT_LE((int32_t)(v.back()->uMediaTime - v.front()->uMediaTime), 12500 + 20);
        }
    }
    EXPECT_LE(nMax, 12500u / 20 + 2);
}

// Fan-out copies nothing: TCP and UDP viewers queue the cached frame itself,
// and their references outlive the cache.
TEST_F(CacheFixture, ViewersShareTheCachedFrame)
{
    RtspSession aSession[2] = {};
    ProgramViewer *apViewer[2];
    pProgram->nRef = 1; // its pusher's: the fixture frees the program
    for (int i = 0; i < 2; i++) {
        aSession[i].nState = STATE_PLAYING;
        aSession[i].nTracks = 1;
        aSession[i].aTracks[0].bSetup = 1;
        aSession[i].aTracks[0].nPayloadType = 96;
        apViewer[i] = ProgramAttach(pProgram, &aSession[i]);
        ASSERT_NE(nullptr, apViewer[i]);
        EXPECT_EQ(apViewer[i], aSession[i].pViewer);
        EXPECT_EQ(apViewer[i], FindViewer(pProgram, &aSession[i]));
    }
    aSession[0].uFlags = SESSION_INTERLEAVED;
    DataBlock *p = Frame(100, 1, 1, 0);
    Add(p);
    for (ProgramViewer *pViewer : apViewer)
        EXPECT_EQ(1, PushPacket2SessionQueue(pViewer, p));
    EXPECT_EQ(3, p->nRef.load()) << "the cache and two viewers";
    EXPECT_EQ(p, OutQueueLast(&aSession[0].outq));
    EXPECT_EQ(p, OutQueueLast(&aSession[1].outq));
    ProgramClearCache(pProgram);
    EXPECT_EQ(0, ListCount(&pProgram->cache));
    EXPECT_EQ(nullptr, pProgram->pCacheStart);
    EXPECT_EQ(2, p->nRef.load());
    for (RtspSession &s : aSession) {
        OutQueueFree(&s.outq);
        ProgramDetach(&s);
        EXPECT_EQ(nullptr, s.pViewer);
        EXPECT_EQ(nullptr, s.pProgram);
    }
    EXPECT_EQ(0, pProgram->nViewers);
}

// A playing interleaved viewer is written at every frame end, whatever the
// frame rate, also across the wrap of the media time; no frame is held back
// and nothing is lost on the way.
TEST_F(CacheFixture, ViewerWrittenAtFrameEnds)
{
    struct Case {
        uint32_t uStart;
        uint32_t uGapMs;
        const char *pszWritten; // after each frame: 'w' written, '-' held
    };
    const Case aCases[] = {
        {1000, 33, "wwwwwwww"},
        {1000, 40, "wwwwwwww"},
        {1000, 100, "wwwwwwww"},
        {0xFFFFFFFFu - 60, 40, "wwwwwwww"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(testing::Message() << "gap " << c.uGapMs << " ms from " << c.uStart);
        TearDown();
        SetUp();
        pProgram->nRef = 1; // its pusher's
        int aSv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, aSv));
        RtspPort *pPort = new RtspPort();
        pPort->nSocket = aSv[0];
        pPort->nKind = PORT_TCP;
        RtspSession session = {};
        session.uFlags = SESSION_INTERLEAVED;
        session.nState = STATE_PLAYING;
        session.nTracks = 1;
        session.aTracks[0].bSetup = 1;
        session.aTracks[0].nPayloadType = 96;
        session.pReplyPort = session.pCmdPort = pPort;
        ASSERT_NE(nullptr, ProgramAttach(pProgram, &session));
        std::string strSeen;
        size_t nWritten = 0, nQueuedBytes = 0;
        for (size_t f = 0; c.pszWritten[f]; f++) {
            uint32_t t = c.uStart + (uint32_t)f * c.uGapMs;
            for (int k = 0; k < 3; k++) {
                DataBlock *p = Frame(t, 1, f == 0 && k == 0, k == 2);
                nQueuedBytes += p->nLen;
                CachePacketEx(pProgram, p);
            }
            int bWritten = session.outq.nItems == 0;
            strSeen += bWritten ? 'w' : '-';
            if (bWritten)
                nWritten = nQueuedBytes;
        }
        EXPECT_EQ(c.pszWritten, strSeen);
        char aBuf[4096];
        ssize_t n = recv(aSv[1], aBuf, sizeof aBuf, MSG_DONTWAIT);
        EXPECT_EQ((ssize_t)nWritten, n) << "every written frame arrived whole";
        OutQueueFree(&session.outq);
        ProgramDetach(&session);
        delete pPort;
        close(aSv[0]);
        close(aSv[1]);
    }
}

// --- pushed packets through the timestamp conversion -----------------------

// A pusher's session on a program made from an SDP, fed interleaved RTP
// frames through the session module's push entry (the real conversion).
struct PushFixture : ::testing::Test {
    Program *pProgram = nullptr;
    RtspSession pusher = {};
    uint16_t auSeq[4] = {};
    void SetUp() override
    {
        PlaybackInstall();
        g_Server.nCacheLimit = 10;
    }
    void Announce(const char *pszSdp)
    {
        pProgram = ProgramNew("/ch1-s1", 1);
        ASSERT_NE(nullptr, pProgram);
        pProgram->pszSdp = strdup(pszSdp);
        ASSERT_EQ(1, ParseProgramSdp(pProgram, pProgram->pszSdp, 1));
        pProgram->nRef = 1;
        pProgram->pPusher = &pusher;
        pusher.uFlags = SESSION_ANNOUNCE;
        pusher.pProgram = pProgram;
    }
    void TearDown() override
    {
        if (pProgram)
            ProgramFree(pProgram);
    }
    // One RTP packet of nPayload bytes on track nTrack: 1 pushed.
    int Push(int nTrack, uint32_t uTs, int bMarker, const std::vector<unsigned char> &payload)
    {
        std::vector<unsigned char> a(4 + 12 + payload.size());
        size_t nRtp = a.size() - 4;
        a[0] = '$';
        a[1] = (unsigned char)(2 * nTrack);
        a[2] = (unsigned char)(nRtp >> 8);
        a[3] = (unsigned char)nRtp;
        a[4] = 0x80;
        a[5] = (unsigned char)(pProgram->aTracks[nTrack].nPayloadType | (bMarker ? 0x80 : 0));
        uint16_t uSeq = auSeq[nTrack]++;
        a[6] = (unsigned char)(uSeq >> 8);
        a[7] = (unsigned char)uSeq;
        for (int i = 0; i < 4; i++)
            a[8 + i] = (unsigned char)(uTs >> (24 - 8 * i));
        a[12] = 0x11;
        memcpy(a.data() + 16, payload.data(), payload.size());
        return SessionGetProgramOps()->pfnPushFrame(&pusher, a.data(), (unsigned)a.size());
    }
    DataBlock *Last() { return reinterpret_cast<DataBlock *>(ListLast(&pProgram->cache, 0)); }
    static uint32_t TsOf(const DataBlock *p)
    {
        const unsigned char *b = DataBlockBytes(p) + 8;
        return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    }
    // After each packet: the window starts at a key frame and spans at most
    // 1.25 windows; the whole cache holds at most that plus 15 key frames.
    void CheckBounded(size_t nMaxBlocks)
    {
        ASSERT_LE((size_t)ListCount(&pProgram->cache), nMaxBlocks);
        DataBlock *pStart = pProgram->pCacheStart;
        if (!pStart)
            return;
        ASSERT_LE((int32_t)(Last()->uMediaTime - pStart->uMediaTime), 12500 + 40);
    }
};

std::vector<unsigned char> JpegPayload(uint32_t uOffset)
{
    std::vector<unsigned char> v(8 + 900, 0x55);
    v[0] = 0;
    v[1] = (unsigned char)(uOffset >> 16);
    v[2] = (unsigned char)(uOffset >> 8);
    v[3] = (unsigned char)uOffset;
    return v;
}

// JPEG/90000 video with 8 kHz audio, the way pusher stamps them (one stream
// clock in ms, times 90 and times 8), from a random stream time shortly before
// the 90 kHz timestamp wraps (2^32 / 90 ms, some 13 h): the cache keeps being
// trimmed after the wrap, and media times run on without a jump.
TEST_F(PushFixture, CacheTrimmedAcross90kHzWrap)
{
    std::random_device rd;
    uint32_t uSeed = rd();
    SCOPED_TRACE(testing::Message() << "seed " << uSeed);
    std::mt19937 gen(uSeed);
    Announce("v=0\r\nm=video 0 RTP/AVP 26\r\na=control:trackID=1\r\na=rtpmap:26 JPEG/90000\r\n"
             "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\na=rtpmap:0 PCMU/8000/1\r\n");
    const uint32_t uWrapMs = (uint32_t)(4294967296ull / 90);
    uint32_t uStart = uWrapMs - 5000 - (uint32_t)(gen() % 15000); // wraps 5..20 s in
    uint32_t uFirstMs = 0;
    for (uint32_t uMs = 0; uMs < 60000; uMs += 20) {
        uint32_t uStream = uStart + uMs;
        if (uMs % 40 == 0) {
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(1, Push(0, uStream * 90u, k == 2, JpegPayload((uint32_t)k * 900)));
                if (uMs == 0 && k == 0)
                    uFirstMs = Last()->uMediaTime;
                EXPECT_EQ(uMs, Last()->uMediaTime - uFirstMs) << "video at " << uMs;
                EXPECT_EQ(uStream * 90u, TsOf(Last())) << "JPEG goes out as pushed";
                CheckBounded(13 * (75 + 50) + 45);
            }
        }
        ASSERT_EQ(1, Push(1, uStream * 8u, 1, std::vector<unsigned char>(160, 0xFF)));
        EXPECT_EQ(uMs, Last()->uMediaTime - uFirstMs) << "audio at " << uMs;
        CheckBounded(13 * (75 + 50) + 45);
    }
    ASSERT_NE(nullptr, pProgram->pCacheStart);
    EXPECT_GE((int32_t)(Last()->uMediaTime - pProgram->pCacheStart->uMediaTime), 8000);
}

// An 8 kHz audio-only program from a random timestamp shortly before its
// wrap (2^32 / 8 ms, some 6 days): emptied past 1.25 windows after the wrap too.
TEST_F(PushFixture, AudioOnlyTrimmedAcross8kHzWrap)
{
    std::random_device rd;
    uint32_t uSeed = rd();
    SCOPED_TRACE(testing::Message() << "seed " << uSeed);
    std::mt19937 gen(uSeed);
    Announce("v=0\r\nm=audio 0 RTP/AVP 97\r\na=control:trackID=1\r\na=rtpmap:97 AMR/8000/1\r\n");
    uint32_t uTs = 0u - 8u * (5000 + (uint32_t)(gen() % 15000));
    size_t nMax = 0;
    for (int i = 0; i < 50 * 40; i++, uTs += 160) {
        ASSERT_EQ(1, Push(0, uTs, 1, std::vector<unsigned char>(32, 0x3C)));
        size_t n = (size_t)ListCount(&pProgram->cache);
        nMax = n > nMax ? n : nMax;
        DataBlock *pFirst = reinterpret_cast<DataBlock *>(ListFirst(&pProgram->cache, 0));
        if (pFirst) { // emptied whenever it passes 1.25 windows
            ASSERT_LE((int32_t)(Last()->uMediaTime - pFirst->uMediaTime), 12500 + 20);
        }
    }
    EXPECT_LE(nMax, 12500u / 20 + 2);
}

// H.264 pushed on pusher's 1000 Hz clock goes to viewers at 90 kHz: each
// timestamp is scaled once when it is cached, continuously across the pushed
// clock's wrap (a random start before it) and the 90 kHz one's, and the
// media times follow the pushed clock.
TEST_F(PushFixture, H264RescaledTo90kHzAcrossWraps)
{
    std::random_device rd;
    uint32_t uSeed = rd();
    SCOPED_TRACE(testing::Message() << "seed " << uSeed);
    std::mt19937 gen(uSeed);
    Announce("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
             "m=audio 0 RTP/AVP 97\r\na=control:trackID=2\r\na=rtpmap:97 AMR/8000/1\r\n");
    EXPECT_NE(nullptr, strstr(pProgram->pszViewSdp, "a=rtpmap:96 H264/90000\r\n"));
    EXPECT_EQ(nullptr, strstr(pProgram->pszViewSdp, "H264/1000"));
    uint32_t uStart = 0u - 1000u * (5 + (uint32_t)(gen() % 20)); // the 1000 Hz clock wraps 5..25 s in
    uint32_t uFirstOut = 0, uFirstMs = 0;
    const std::vector<unsigned char> sps = {0x67, 0x42, 0, 0x1E}, slice = {0x41, 0x9A, 0, 0};
    for (uint32_t f = 0; f < 30 * 25; f++) {
        uint32_t uIn = uStart + f * 40;
        for (int k = 0; k < 2; k++) {
            ASSERT_EQ(1, Push(0, uIn, k == 1, (f % 50 == 0 && k == 0) ? sps : slice));
            if (f == 0 && k == 0) {
                uFirstOut = TsOf(Last());
                uFirstMs = Last()->uMediaTime;
                EXPECT_EQ(uIn * 90u, uFirstOut);
            }
            EXPECT_EQ(f * 40u * 90u, TsOf(Last()) - uFirstOut) << "frame " << f;
            EXPECT_EQ(f * 40u, Last()->uMediaTime - uFirstMs) << "frame " << f;
        }
        // Audio on the same stream clock keeps the same media time.
        ASSERT_EQ(1, Push(1, uIn * 8u, 1, std::vector<unsigned char>(32, 0x3C)));
        EXPECT_EQ(f * 40u, Last()->uMediaTime - uFirstMs);
        EXPECT_EQ(uIn * 8u, TsOf(Last()));
    }
    // The live edge and a media time map onto the viewers' clocks.
    uint32_t uTs = 0;
    ASSERT_EQ(1, ProgramTrackLiveEdge(pProgram, 0, pProgram->uEdgeNs, 0, &uTs));
    EXPECT_EQ((uStart + 749u * 40u) * 90u, uTs) << "the newest video packet";
    EXPECT_EQ((uStart + 749u * 40u) * 90u, ProgramTrackTsAtMs(pProgram, 0, uFirstMs + 749u * 40u));
    EXPECT_EQ((uStart + 749u * 40u) * 8u, ProgramTrackTsAtMs(pProgram, 1, uFirstMs + 749u * 40u));
    ASSERT_EQ(1, ProgramTrackLiveEdge(pProgram, 1, pProgram->uEdgeNs + 1000000000u, 0, &uTs));
    EXPECT_EQ((uStart + 749u * 40u + 1000u) * 8u, uTs) << "a second after the newest video packet";
}

// The live edge the reports map is taken from the least-delayed arrival:
// frames a loaded pusher delivers late (alone or in a burst after a stall)
// leave it where it was, on every track alike; an earlier arrival, a slow
// drift and a stream time that goes back move it.
TEST_F(PushFixture, LiveEdgeFollowsTheLeastDelayedArrival)
{
    Announce("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
             "m=audio 0 RTP/AVP 97\r\na=control:trackID=2\r\na=rtpmap:97 AMR/8000/1\r\n");
    const uint64_t uMs = 1000000, uT0 = 5000 * uMs;
    uint32_t uOut = 0, uMedia = 0;
    // Frame f (40 ms apart) arrives at uT0 + 40 f ms plus its delay.
    auto frame = [&](uint32_t f, uint64_t uDelayNs) {
        ProgramMapTimestamp(pProgram, 1, f * 320u, uT0 + f * 40 * uMs + uDelayNs, &uOut, &uMedia);
        ProgramMapTimestamp(pProgram, 0, f * 40u, uT0 + f * 40 * uMs + uDelayNs, &uOut, &uMedia);
    };
    // The video and audio timestamps of now (ms after uT0).
    auto edgeAt = [&](uint64_t uNowMs, uint32_t *puVideo, uint32_t *puAudio) {
        ASSERT_EQ(1, ProgramTrackLiveEdge(pProgram, 0, uT0 + uNowMs * uMs, 0, puVideo));
        ASSERT_EQ(1, ProgramTrackLiveEdge(pProgram, 1, uT0 + uNowMs * uMs, 0, puAudio));
    };
    uint32_t uVideo = 0, uAudio = 0;
    frame(0, 30 * uMs); // the first one late
    for (uint32_t f = 1; f < 25; f++)
        frame(f, (f % 3) * uMs);
    edgeAt(1000, &uVideo, &uAudio);
    EXPECT_EQ(1000u * 90u, uVideo) << "on the arrivals without delay";
    EXPECT_EQ(1000u * 8u, uAudio);
    struct Case {
        const char *pszWhat;
        uint32_t uDelayMs[5]; // of frames 25..29
    } aCases[] = {
        {"one frame 150 ms late", {0, 0, 150, 0, 0}},
        {"a stall of 300 ms, then a burst", {0, 300, 260, 220, 180}},
        {"the newest frame late", {0, 0, 0, 0, 190}},
    };
    for (const Case &c : aCases) {
        for (uint32_t f = 25; f < 30; f++)
            frame(f, c.uDelayMs[f - 25] * uMs);
        edgeAt(1400, &uVideo, &uAudio);
        // (the late ones move it by the slew: microseconds)
        EXPECT_NEAR(1400.0 * 90, (double)uVideo, 90.0) << c.pszWhat;
        EXPECT_NEAR(1400.0 * 8, (double)uAudio, 8.0) << c.pszWhat;
        // Begin again on time for the next case.
        ProgramClearCache(pProgram);
        for (uint32_t f = 0; f < 25; f++)
            frame(f, 0);
    }
    // Earlier than the edge predicts: taken at once.
    frame(25, 0);
    ProgramMapTimestamp(pProgram, 0, 26 * 40u, uT0 + 26 * 40 * uMs - 20 * uMs, &uOut, &uMedia);
    edgeAt(1400, &uVideo, &uAudio);
    EXPECT_EQ(1420u * 90u, uVideo) << "an earlier arrival";
    // A capture clock 500 ppm slower than ours: followed within 1 ms.
    ProgramClearCache(pProgram);
    for (uint32_t f = 0; f < 1500; f++)
        ProgramMapTimestamp(pProgram, 0, f * 40u, uT0 + f * 40 * uMs + f * 40 * 500, &uOut, &uMedia);
    ASSERT_EQ(1, ProgramTrackLiveEdge(pProgram, 0, uT0 + 1499 * 40 * uMs + 1499 * 40 * 500, 0, &uVideo));
    EXPECT_NEAR(1499.0 * 40 * 90, (double)uVideo, 90.0) << "a slow drift";
    // The stream time goes back 5 s: the edge starts again from the arrival.
    ProgramClearCache(pProgram);
    for (uint32_t f = 200; f < 225; f++)
        frame(f, 0);
    ProgramMapTimestamp(pProgram, 0, 100 * 40u, uT0 + 225 * 40 * uMs, &uOut, &uMedia);
    ASSERT_EQ(1, ProgramTrackLiveEdge(pProgram, 0, uT0 + 225 * 40 * uMs, 0, &uVideo));
    EXPECT_EQ(100u * 40u * 90u, uVideo) << "after the stream time went back";
}

// A paced viewer moves with the pushed frames; once the pusher is quiet it
// goes on by the due clock, VIEWER_PACE_QUIET_MS behind, so the tail of what
// was pushed goes out; pushing again takes it back to the frames.
TEST_F(PushFixture, PacedViewerGoesOnWhileThePusherIsQuiet)
{
    Announce("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n");
    const uint64_t uMs = 1000000, uT0 = 5000 * uMs;
    uint32_t uOut = 0, uMedia = 0;
    for (uint32_t f = 0; f < 25; f++)
        ProgramMapTimestamp(pProgram, 0, f * 40u, uT0 + f * 40 * uMs + (f % 2) * uMs, &uOut, &uMedia);
    ProgramViewer paced = {}, live = {};
    paced.pProgram = live.pProgram = pProgram;
    paced.bPaced = 1;
    paced.uBehindMs = 500;
    ASSERT_EQ(460u, ViewerPaceMs(&paced));
    struct Step {
        uint32_t uAtMs; // after uT0
        int bMoved;
        uint32_t uPaceMs;
    } aSteps[] = {
        {960 + VIEWER_PACE_QUIET_MS - 1, 0, 460},       // not quiet yet
        {960 + VIEWER_PACE_QUIET_MS + 200, 1, 660},     // on by the due clock
        {960 + VIEWER_PACE_QUIET_MS + 200, 0, 660},     // no time passed
        {960 + VIEWER_PACE_QUIET_MS + 500, 1, 960},     // the last frame is due
        {960 + VIEWER_PACE_QUIET_MS + 3000, 1, 3460},   // and it goes on
    };
    for (const Step &s : aSteps) {
        SCOPED_TRACE(testing::Message() << "at " << s.uAtMs << " ms");
        EXPECT_EQ(s.bMoved, ProgramCoast(pProgram, uT0 + s.uAtMs * uMs));
        EXPECT_EQ(s.uPaceMs, ViewerPaceMs(&paced));
        EXPECT_EQ(960u, ViewerPaceMs(&live)) << "an unpaced viewer is at the newest frame";
    }
    // The pusher is back (a real-time one: its stream time went on meanwhile).
    ProgramMapTimestamp(pProgram, 0, 4480u, uT0 + 4480 * uMs, &uOut, &uMedia);
    EXPECT_EQ(0u, pProgram->uCoastMs);
    EXPECT_EQ(3980u, ViewerPaceMs(&paced));
    EXPECT_EQ(0, ProgramCoast(pProgram, uT0 + 4490 * uMs));
    ProgramClearCache(pProgram);
    EXPECT_EQ(0, ProgramCoast(pProgram, uT0 + 9000 * uMs)) << "nothing pushed: nothing to go on from";
}

// Tracks stamped from independent random origins (as RTP allows) are lined
// up by arrival: their media times stay together and the cache is trimmed.
TEST_F(PushFixture, IndependentTimestampOriginsLinedUp)
{
    std::random_device rd;
    uint32_t uSeed = rd();
    SCOPED_TRACE(testing::Message() << "seed " << uSeed);
    std::mt19937 gen(uSeed);
    Announce("v=0\r\nm=video 0 RTP/AVP 26\r\na=control:trackID=1\r\na=rtpmap:26 JPEG/90000\r\n"
             "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\na=rtpmap:0 PCMU/8000/1\r\n");
    uint32_t uVideo = gen(), uAudio = gen();
    for (uint32_t uMs = 0; uMs < 40000; uMs += 40) {
        for (int k = 0; k < 3; k++)
            ASSERT_EQ(1, Push(0, uVideo + uMs * 90u, k == 2, JpegPayload((uint32_t)k * 900)));
        uint32_t uVideoMs = Last()->uMediaTime;
        ASSERT_EQ(1, Push(1, uAudio + uMs * 8u, 1, std::vector<unsigned char>(160, 0xFF)));
        ASSERT_LE(std::abs((int32_t)(Last()->uMediaTime - uVideoMs)), 1000) << "at " << uMs;
        CheckBounded(13 * 100 + 45);
    }
}

// A pusher that never ends its frame (FU-A without end bit or marker, one
// timestamp): the frame is dropped at the packet limit, the cache does not
// grow, and the next frame is cached again.
TEST_F(PushFixture, UnendingFrameDropped)
{
    Announce("v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n");
    std::vector<unsigned char> fu(1400, 0xAA);
    fu[0] = 0x7C; // FU-A
    fu[1] = 0x85; // start, IDR
    ASSERT_EQ(1, Push(0, 5000, 0, fu));
    fu[1] = 0x05; // middle fragments, never an end
    for (int i = 1; i < 3 * PROGRAM_FRAME_MAX_PACKETS; i++) {
        ASSERT_EQ(1, Push(0, 5000, 0, fu));
        ASSERT_LE((uint32_t)ListCount(&pProgram->cache), (uint32_t)PROGRAM_FRAME_MAX_PACKETS);
    }
    EXPECT_EQ(0, ListCount(&pProgram->cache)) << "the dropped frame left nothing";
    EXPECT_EQ(0u, pProgram->uCacheBytes);
    ASSERT_EQ(1, Push(0, 5040, 1, {0x65, 0x88, 0, 0}));
    EXPECT_EQ(1, ListCount(&pProgram->cache)) << "a new timestamp is a new frame";
    // Frames above the byte limit go the same way.
    std::vector<unsigned char> big(60000, 0x41);
    for (uint32_t n = 0; n <= PROGRAM_FRAME_MAX_BYTES / big.size() + 1; n++)
        ASSERT_EQ(1, Push(0, 5080, 0, big));
    EXPECT_EQ(1, ListCount(&pProgram->cache));
}

// Whatever a pusher sends within one window, the cache holds at most its
// limits, oldest first out.
TEST_F(PushFixture, CacheLimitedInBytes)
{
    Announce("v=0\r\nm=video 0 RTP/AVP 26\r\na=control:trackID=1\r\na=rtpmap:26 JPEG/90000\r\n"
             "m=data 0 RTP/AVP 98\r\na=control:trackID=2\r\na=rtpmap:98 X-PLIM/1000\r\n");
    std::vector<unsigned char> big(60000, 0x20);
    for (uint32_t i = 0; i < 2 * PROGRAM_CACHE_MAX_BYTES / big.size(); i++) {
        if (i % 100 == 0) {
            ASSERT_EQ(1, Push(0, i * 90u, 1, JpegPayload(0)));
        }
        ASSERT_EQ(1, Push(1, i, 1, big));
        ASSERT_LE(pProgram->uCacheBytes, (uint64_t)PROGRAM_CACHE_MAX_BYTES);
        ASSERT_LE(pProgram->nKeptKeyFrames, PROGRAM_KEPT_KEY_FRAMES);
    }
    std::vector<unsigned char> tiny(1, 0);
    for (uint32_t i = 0; i < PROGRAM_CACHE_MAX_BLOCKS + 1000; i++)
        ASSERT_EQ(1, Push(1, 100000, 1, tiny));
    EXPECT_LE(pProgram->nCacheBlocks, (uint32_t)PROGRAM_CACHE_MAX_BLOCKS);
    EXPECT_EQ((uint32_t)ListCount(&pProgram->cache), pProgram->nCacheBlocks);
}

// --- a viewer that cannot keep up ----------------------------------------------

// An interleaved viewer on a socket nobody reads: past the queue limit it
// skips ahead (the frame on the wire completed, nothing until the next key
// frame) instead of being ended; only after taking nothing for the stall
// time is it ended.
TEST_F(CacheFixture, FullQueueSkipsToTheNextKeyFrame)
{
    pProgram->nRef = 1; // its pusher's
    int aSv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, aSv));
    int nSmall = 4096;
    setsockopt(aSv[0], SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
    RtspPort *pPort = new RtspPort();
    pPort->nSocket = aSv[0];
    pPort->nKind = PORT_TCP;
    RtspSession session = {};
    session.uFlags = SESSION_INTERLEAVED;
    session.nState = STATE_PLAYING;
    session.nTracks = 2;
    session.aTracks[0].bSetup = session.aTracks[1].bSetup = 1;
    session.aTracks[0].nPayloadType = 96;
    session.aTracks[1].nPayloadType = 0;
    session.pReplyPort = session.pCmdPort = pPort;
    ProgramViewer *pViewer = ProgramAttach(pProgram, &session);
    ASSERT_NE(nullptr, pViewer);
    pViewer->uLastTakenTick = getTickCount();
    // Frames of 3 packets, a key frame every 50: until the queue overflows.
    uint32_t t = 1000;
    int f = 0;
    while (!pViewer->bSkipToKey) {
        ASSERT_LT(f, 5000) << "the queue never overflowed";
        for (int k = 0; k < 3; k++) {
            DataBlock *p = Frame(t, 1, f % 50 == 0 && k == 0, k == 2);
            ASSERT_EQ(1, PushPacket2SessionQueue(pViewer, p)) << "frame " << f;
            DataBlockRelease(p);
        }
        t += 40;
        f++;
    }
    // What is left ends at a frame end (or is what is on the wire).
    ASSERT_LE(session.outq.nItems, 3u);
    if (session.outq.nItems > 1) {
        EXPECT_TRUE(FrameMarker(OutQueueLast(&session.outq)));
    }
    uint32_t nLeft = session.outq.nItems;
    // Until the next key frame nothing is taken, audio neither.
    for (; f % 50 != 0; f++, t += 40) {
        for (int k = 0; k < 3; k++) {
            DataBlock *p = Frame(t, 1, 0, k == 2);
            ASSERT_EQ(1, PushPacket2SessionQueue(pViewer, p));
            DataBlockRelease(p);
        }
        DataBlock *pAudio = Frame(t, 0, 0, 1);
        ASSERT_EQ(1, PushPacket2SessionQueue(pViewer, pAudio));
        DataBlockRelease(pAudio);
        ASSERT_EQ(nLeft, session.outq.nItems);
    }
    DataBlock *pKey = Frame(t, 1, 1, 0);
    ASSERT_EQ(1, PushPacket2SessionQueue(pViewer, pKey));
    EXPECT_EQ(0, pViewer->bSkipToKey);
    EXPECT_EQ(pKey, OutQueueLast(&session.outq)) << "it goes on at the key frame";
    DataBlockRelease(pKey);
    // A viewer that took nothing for the stall time is ended at the next overflow.
    pViewer->uLastTakenTick = getTickCount() - VIEWER_STALL_MS - 1;
    int nResult = 1;
    for (int i = 0; i < 2 * VIEWER_DROP_AT && nResult; i++) {
        DataBlock *p = Frame(t + 40 + (uint32_t)i, 1, 0, 1);
        nResult = PushPacket2SessionQueue(pViewer, p);
        DataBlockRelease(p);
    }
    EXPECT_EQ(0, nResult);
    OutQueueFree(&session.outq);
    ProgramDetach(&session);
    delete pPort;
    close(aSv[0]);
    close(aSv[1]);
}

// A connected TCP pair on loopback with small buffers: [0] the server's end
// (non-blocking), [1] the viewer's.
int SmallTcpPair(int aFd[2])
{
    int nListen = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof a;
    if (nListen < 0 || bind(nListen, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        listen(nListen, 1) != 0 || getsockname(nListen, reinterpret_cast<struct sockaddr *>(&a), &nLen) != 0)
        return 0;
    aFd[1] = socket(AF_INET, SOCK_STREAM, 0);
    int nSmall = 4096;
    setsockopt(aFd[1], SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
    if (connect(aFd[1], reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0)
        return 0;
    aFd[0] = accept4(nListen, nullptr, nullptr, SOCK_NONBLOCK);
    close(nListen);
    setsockopt(aFd[0], SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
    return aFd[0] >= 0;
}

// With the crowded rule on, a viewer that takes a little at every write is
// not crowded: its media are not dropped, and the bytes it gets are the queued
// frames exactly, none lost or doubled, however the writes cut them.
TEST_F(CacheFixture, SlowReaderIsNotCrowdedOut)
{
    g_Server.bAutoDrop = 1;
    pProgram->nRef = 1; // its pusher's
    int aFd[2] = {-1, -1};
    ASSERT_TRUE(SmallTcpPair(aFd));
    RtspPort *pPort = new RtspPort();
    pPort->nSocket = aFd[0];
    pPort->nKind = PORT_TCP;
    RtspSession session = {};
    session.uFlags = SESSION_INTERLEAVED;
    session.nState = STATE_PLAYING;
    session.nTracks = 1;
    session.aTracks[0].bSetup = 1;
    session.aTracks[0].nPayloadType = 96;
    session.pReplyPort = session.pCmdPort = pPort;
    ProgramViewer *pViewer = ProgramAttach(pProgram, &session);
    ASSERT_NE(nullptr, pViewer);
    // Frames of 8 packets of 1400 bytes; far more than the buffers hold.
    std::string strExpected;
    for (int f = 0; f < 40; f++) {
        for (int k = 0; k < 8; k++) {
            std::vector<unsigned char> a(4 + 1400);
            a[0] = '$';
            a[2] = (unsigned char)(1400 >> 8);
            a[3] = (unsigned char)(1400 & 0xFF);
            a[4] = 0x80;
            a[5] = (unsigned char)(96 | (k == 7 ? 0x80 : 0));
            a[16] = (f == 0 && k == 0) ? 0x67 : 0x41;
            for (size_t i = 17; i < a.size(); i++)
                a[i] = (unsigned char)(f * 8 + k + i);
            DataBlock *p = MakeDataBlock(a.data(), a.size(), 1, 1, f == 0 && k == 0);
            p->uMediaTime = 1000 + (uint32_t)f * 40;
            ASSERT_TRUE(OutQueuePush(&session.outq, p));
            strExpected.append(reinterpret_cast<const char *>(a.data()), a.size());
        }
    }
    std::string strGot;
    char aBuf[1500];
    int nRounds = 0;
    while (strGot.size() < strExpected.size() && nRounds < 100000) {
        ASSERT_EQ(1, ViewerFlush(pViewer, 1));
        ASSERT_LT(session.nBlocked, (uint32_t)SESSION_CROWDED_BLOCKS) << "round " << nRounds;
        ASSERT_EQ(0, pViewer->bSkipToKey) << "round " << nRounds;
        // The viewer takes a little, once something is there.
        struct pollfd pfd = {aFd[1], POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1)
            break;
        ssize_t n = recv(aFd[1], aBuf, sizeof aBuf, 0);
        if (n <= 0)
            break;
        strGot.append(aBuf, (size_t)n);
        nRounds++;
    }
    EXPECT_GT(nRounds, 2 * SESSION_CROWDED_BLOCKS) << "the writes were partial";
    ASSERT_EQ(strExpected.size(), strGot.size());
    EXPECT_TRUE(strExpected == strGot) << "the frames arrived exactly";
    EXPECT_EQ(0u, session.outq.nItems);
    g_Server.bAutoDrop = 0;
    OutQueueFree(&session.outq);
    ProgramDetach(&session);
    delete pPort;
    close(aFd[0]);
    close(aFd[1]);
}

// A viewer that reads nothing keeps its queue while it lags less than
// VIEWER_MAX_LAG_MS of media, however many packets that is (a stream of 10
// packets a frame), and skips ahead to the next key frame past it.
TEST_F(CacheFixture, LaggingViewerKeepsItsFramesUpToTheLagLimit)
{
    pProgram->nRef = 1; // its pusher's
    int aSv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, aSv));
    int nSmall = 4096;
    setsockopt(aSv[0], SOL_SOCKET, SO_SNDBUF, &nSmall, sizeof nSmall);
    RtspPort *pPort = new RtspPort();
    pPort->nSocket = aSv[0];
    pPort->nKind = PORT_TCP;
    RtspSession session = {};
    session.uFlags = SESSION_INTERLEAVED;
    session.nState = STATE_PLAYING;
    session.nTracks = 1;
    session.aTracks[0].bSetup = 1;
    session.aTracks[0].nPayloadType = 96;
    session.pReplyPort = session.pCmdPort = pPort;
    ProgramViewer *pViewer = ProgramAttach(pProgram, &session);
    ASSERT_NE(nullptr, pViewer);
    pViewer->uLastTakenTick = getTickCount();
    uint32_t t = 0xFFFFFFFFu - 3000; // across the wrap of the media time
    int f = 0;
    int32_t nLagAtSkip = -1;
    for (; f < 25 * 30 && nLagAtSkip < 0; f++, t += 40) {
        for (int k = 0; k < 10; k++) {
            DataBlock *p = Frame(t, 1, f % 50 == 0 && k == 0, k == 9);
            ASSERT_EQ(1, PushPacket2SessionQueue(pViewer, p)) << "frame " << f;
            DataBlockRelease(p);
            if (pViewer->bSkipToKey) {
                nLagAtSkip = f * 40;
                break;
            }
        }
    }
    ASSERT_GE(nLagAtSkip, 0) << "it skipped ahead";
    EXPECT_GE(nLagAtSkip, VIEWER_MAX_LAG_MS) << "no skip before the lag limit";
    EXPECT_LE(nLagAtSkip, VIEWER_MAX_LAG_MS + 1000) << "what the socket took first is not lag";
    EXPECT_GT(nLagAtSkip / 40 * 10, 2000) << "far more packets than a count limit of 1000 would keep";
    EXPECT_LE(session.outq.nItems, 10u) << "what was queued went";
    OutQueueFree(&session.outq);
    ProgramDetach(&session);
    delete pPort;
    close(aSv[0]);
    close(aSv[1]);
}

} // namespace
