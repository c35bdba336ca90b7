// The packet cache of a live program: bounded in time, starting at a key
// frame, with at most 15 older key frames kept, across timestamp wrap.
#include "program.h"
#include "server.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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

} // namespace
