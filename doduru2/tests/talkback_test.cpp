// Talk-back: the frame walk by each frame's header, and blocks played through
// the simulated decoder and output into the output's WAV file; one talker at
// a time.
#include "media/talkback.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hi_mpp.h"
#include "media/encoders.h"
#include "sim_fixture.h"

namespace {

[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("talkback");

const int kSizes[9] = {13, 14, 16, 18, 20, 21, 27, 32, 6};

// A frame of type nType with its header byte (Q bit set) and filler bytes.
std::vector<unsigned char> Frame(int nType)
{
    int n = nType <= 8 ? kSizes[nType] : 1;
    std::vector<unsigned char> v((size_t)n, 0x55);
    v[0] = (unsigned char)(nType << 3 | 0x04);
    return v;
}

std::vector<unsigned char> Cat(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

TEST(AmrWalk, FramesByTheirOwnHeaders)
{
    struct Case {
        const char *pszName;
        std::vector<unsigned char> block;
        std::vector<std::pair<int, int>> frames;
        bool bCut;
    } cases[] = {
        {"ten mode-7 frames", Cat({Frame(7), Frame(7), Frame(7), Frame(7), Frame(7), Frame(7), Frame(7), Frame(7),
                                   Frame(7), Frame(7)}),
         {{0, 32}, {32, 32}, {64, 32}, {96, 32}, {128, 32}, {160, 32}, {192, 32}, {224, 32}, {256, 32}, {288, 32}},
         false},
        {"mixed modes", Cat({Frame(7), Frame(0), Frame(4), Frame(8)}), {{0, 32}, {32, 13}, {45, 20}, {65, 6}}, false},
        {"NO_DATA skipped", Cat({Frame(15), Frame(0), Frame(15), Frame(15), Frame(7)}), {{1, 13}, {16, 32}}, false},
        {"only NO_DATA", Cat({Frame(15), Frame(15)}), {}, false},
        {"cut last frame", Cat({Frame(7), std::vector<unsigned char>{0x3c, 1, 2}}), {{0, 32}}, true},
        {"33 bytes of mode 7", Cat({Frame(7), std::vector<unsigned char>{0x3c}}), {{0, 32}}, true},
        {"unknown type ends", Cat({Frame(1), std::vector<unsigned char>{(unsigned char)(9 << 3)}, Frame(7)}),
         {{0, 14}},
         true},
        {"type 14", Cat({std::vector<unsigned char>{(unsigned char)(14 << 3)}, Frame(7)}), {}, true},
        {"empty", {}, {}, false},
    };
    for (const Case &c : cases) {
        bool bCut = !c.bCut;
        auto v = AmrWalkBlock(c.block.data(), (int)c.block.size(), &bCut);
        EXPECT_EQ(v, c.frames) << c.pszName;
        EXPECT_EQ(bCut, c.bCut) << c.pszName;
    }
}

// The data bytes of a WAV file the output wrote (44-byte header).
long WavSamples(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary | std::ios::ate);
    if (!f)
        return -1;
    long n = (long)f.tellg();
    return n < 44 ? -1 : (n - 44) / 2;
}

class TalkBackPlay : public ::testing::Test {
protected:
    ProgRecord m_prog;
    void SetUp() override
    {
        memset(&m_prog, 0, sizeof m_prog);
        m_prog.nIndex = 1;
        m_prog.bAoEnable = 1;
        m_prog.nAoDev = 0;
        m_prog.nAoChn = 2;
        ASSERT_EQ(doInitMpp(0, 40, 352, 288), 0);
        ASSERT_EQ(CreateAoChnDec(&m_prog), 0);
    }
    void TearDown() override
    {
        DestroyAoChnDec(&m_prog);
        UninitMpp();
    }
    std::string Wav() { return g_pEnv->m_strMpp + "/ao0-2.wav"; }
    bool WaitSamples(long n)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (WavSamples(Wav()) >= n)
                return WavSamples(Wav()) == n;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(TalkBackPlay, MixedBlocksPlayFrameByFrameAndOneViewerTalks)
{
    ASSERT_EQ(TalkBackAvailable(&m_prog), 1);
    // 3 speech frames of two modes, a SID and NO_DATA frames: 4 frames of 160 samples.
    auto block = Cat({Frame(15), Frame(7), Frame(0), Frame(15), Frame(8), Frame(5)});
    EXPECT_EQ(doVoicePlay(&m_prog, block.data(), (int)block.size(), 101), 1);
    EXPECT_EQ(TalkBackTalker(&m_prog), 101u);
    EXPECT_TRUE(WaitSamples(4 * 160)) << WavSamples(Wav());
    // Another viewer is refused while the first talks; its block is dropped.
    EXPECT_EQ(doVoicePlay(&m_prog, block.data(), (int)block.size(), 202), 0);
    // A cut block plays its whole frames.
    auto cut = Cat({Frame(7), Frame(7), std::vector<unsigned char>{0x3c, 0}});
    EXPECT_EQ(doVoicePlay(&m_prog, cut.data(), (int)cut.size(), 101), 1);
    EXPECT_TRUE(WaitSamples(6 * 160)) << WavSamples(Wav());
    // More than the idle time without data lets the talker go.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TalkBackTalker(&m_prog) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TalkBackTalker(&m_prog), 0u);
    EXPECT_EQ(doVoicePlay(&m_prog, block.data(), (int)block.size(), 202), 1);
    EXPECT_EQ(TalkBackTalker(&m_prog), 202u);
    EXPECT_TRUE(WaitSamples(10 * 160));
}

TEST_F(TalkBackPlay, AChannelHasOneProgram)
{
    ProgRecord other = m_prog;
    other.nIndex = 2;
    EXPECT_EQ(CreateAoChnDec(&other), -1);
    DestroyAoChnDec(&other); // takes nothing of the first program's
    EXPECT_EQ(TalkBackAvailable(&other), 0);
    auto block = Frame(7);
    EXPECT_EQ(doVoicePlay(&m_prog, block.data(), (int)block.size(), 7), 1);
    EXPECT_TRUE(WaitSamples(160));
    EXPECT_EQ(doVoicePlay(&other, block.data(), (int)block.size(), 7), 0);
}

} // namespace
