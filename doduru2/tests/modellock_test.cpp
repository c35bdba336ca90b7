// The media model under a change: a push thread that makes its encoders anew
// while the configuration-change thread resizes the same encoder record gets
// encoders of one whole record (size and the rate capped for that size), never
// a new width with the old height or a rate capped for the other size. Run
// under ThreadSanitizer too, where an unlocked read is reported even when the
// values happen to agree.
#include "base/pushstate.h"
#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "link/pushlink.h"
#include "media/avenc.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

namespace {

[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("modellock");

// What the platform was told: size, target rate, bit rate, GOP.
using Attr = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned>;

struct Size {
    int nW, nH, nFps;
};

// A configuration file that gives VE_CFG0 a custom size and rate.
std::string WriteSizeFile(const std::string &strDir, const char *pszName, const Size &z)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_VE_CFG_FMT, 0);
    const std::string strPath = strDir + "/" + pszName;
    std::ofstream out(strPath);
    out << "[" << szSec << "]\n"
        << CFG_KEY_RESOLUTION << "=CUSTOM\n"
        << CFG_KEY_WIDTH << "=" << z.nW << "\n"
        << CFG_KEY_HEIGHT << "=" << z.nH << "\n"
        << CFG_KEY_FPS << "=" << z.nFps << "\n";
    return strPath;
}

// Program 0's encoders made anew from the model, as a push thread does after
// a change, and what the platform holds for them.
bool RemakeAndRead(ProgRecord *pProg, Attr *pOut)
{
    DestroyProgramEncoders(pProg);
    if (!InitProgramEncoders(pProg))
        return false;
    ProgEnc e;
    VENC_CHN_ATTR_S a;
    if (!GetProgEnc(pProg, &e) || e.nVeChn < 0 || HI_MPI_VENC_GetChnAttr(e.nVeChn, &a) != HI_SUCCESS)
        return false;
    const VENC_ATTR_H264_S &h = a.stAttrH264e;
    *pOut = Attr(h.u32PicWidth, h.u32PicHeight, h.u32TargetFramerate, h.u32Bitrate, h.u32Gop);
    return true;
}

TEST(MediaModelLock, EncodersMadeDuringResizesTakeOneWholeRecord)
{
    // A large input caps the rates: with two programs 10 for an encoder of
    // 1600x1200 or more, 15 below. Both sizes are stored at 30 frames.
    CfgModelReset();
    g_nProductType = 2;
    ASSERT_EQ(doInitMpp(0, 40, 1600, 1200), 0);
    ViChnRecord &vi = g_ViChnCfgs[0];
    vi.nSensorType = 2;
    vi.nWidth = 1600;
    vi.nHeight = 1200;
    vi.nYuvFormat = 19;
    vi.nBrightness = vi.nContrast = vi.nSaturation = 128;
    vi.bValid = 1;
    g_nNumViChnCfgs = 1;
    for (int n = 0; n < 2; n++) {
        VeRecord &ve = g_VeCfgs[n];
        snprintf(ve.szVideoEncFormat, sizeof ve.szVideoEncFormat, "H264");
        snprintf(ve.szResolution, sizeof ve.szResolution, "CUSTOM");
        ve.nWidth = 640;
        ve.nHeight = 480;
        ve.nBitrate = 1024;
        ve.nFps = 30;
        ve.nGop = 60;
        ve.nMaxDelay = 5;
    }
    g_nNumVeCfgs = 2;
    static ProgRecord aProg[2];
    for (int i = 0; i < 2; i++) {
        ProgRecord &p = aProg[i];
        memset(&p, 0, sizeof p);
        p.nIndex = i;
        p.bProgEnable = 1;
        snprintf(p.szTargetURL, sizeof p.szTargetURL, "rtsp://127.0.0.1:8554/ch1-s%d", i + 1);
        p.pViChn = &vi;
        p.nVeCfg = i;
        p.pVe = &g_VeCfgs[i];
        p.nVideoPayloadType = CFG_PT_H264;
        p.nAiChnCfg = p.nAeCfg = -1;
        p.nDataPayloadType = CFG_PT_DATA;
        g_pProgChns[i] = &p;
    }
    g_nNumProgChns = 2;
    ProgRecord *pProg = &aProg[0];

    const Size aSizes[2] = {{1600, 1200, 30}, {640, 480, 30}};
    const std::string strDir = g_pEnv->m_strRoot;
    const std::string astrFile[2] = {WriteSizeFile(strDir, "large.ini", aSizes[0]),
                                     WriteSizeFile(strDir, "small.ini", aSizes[1])};

    // The whole states, one resize at a time: what the encoders get for each.
    std::set<Attr> whole;
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(astrFile[k]);
        ASSERT_EQ(PushSessionRestartResized(1u, astrFile[k].c_str()), 1);
        VeRecord stVe;
        ASSERT_TRUE(CfgModelCopyVe(pProg, &stVe));
        EXPECT_EQ(stVe.nWidth, aSizes[k].nW);
        EXPECT_EQ(stVe.nHeight, aSizes[k].nH);
        EXPECT_EQ(stVe.nFps, k == 0 ? 10 : 15);
        Attr a;
        ASSERT_TRUE(RemakeAndRead(pProg, &a));
        whole.insert(a);
    }
    ASSERT_EQ(whole.size(), 2u);

    // A resize after every remake the reader finishes, and the other way
    // round, so that the two keep crossing whatever the machine's pace.
    const int kRounds = 300;
    std::mutex mtx;
    std::condition_variable cv;
    int nRemakes = 0, nResizes = 0;
    std::atomic<int> nFailedResizes{0};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; i++) {
            {
                std::unique_lock<std::mutex> lk(mtx);
                cv.wait(lk, [&] { return nRemakes >= i; });
            }
            if (PushSessionRestartResized(1u, astrFile[i % 2].c_str()) != 1)
                nFailedResizes++;
            {
                std::lock_guard<std::mutex> lk(mtx);
                nResizes++;
            }
            cv.notify_all();
        }
    });
    std::multiset<Attr> seen;
    int nRemakeFailed = 0;
    for (int i = 0; i < kRounds; i++) {
        {
            std::unique_lock<std::mutex> lk(mtx);
            cv.wait(lk, [&] { return nResizes >= i; });
        }
        Attr a;
        if (RemakeAndRead(pProg, &a))
            seen.insert(a);
        else
            nRemakeFailed++;
        {
            std::lock_guard<std::mutex> lk(mtx);
            nRemakes++;
        }
        cv.notify_all();
    }
    writer.join();
    DestroyProgramEncoders(pProg);

    EXPECT_EQ(nFailedResizes.load(), 0);
    EXPECT_EQ(nRemakeFailed, 0);
    for (const Attr &a : seen) {
        EXPECT_EQ(whole.count(a), 1u)
            << "encoder made with " << std::get<0>(a) << "x" << std::get<1>(a) << " at "
            << std::get<2>(a) << " fps, bit rate " << std::get<3>(a) << ", GOP " << std::get<4>(a);
    }
    EXPECT_EQ(seen.size(), (size_t)kRounds);
    UninitMpp();
}

} // namespace
