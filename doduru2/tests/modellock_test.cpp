// The media model under a change: a push thread that makes its encoders anew
// while the configuration-change thread resizes or merges into the same
// encoder record gets encoders of one whole record (size and the rate capped
// for that size; bit rate, rate and GOP of one change), never a new width with
// the old height or a rate capped for the other size. Run
// under ThreadSanitizer too, where an unlocked read is reported even when the
// values happen to agree.
#include "base/pushstate.h"
#include "config/cfgmodel.h"
#include "config/cfgschema.h"
#include "link/pushlink.h"
#include "media/avenc.h"
#include "merge/cfgmerge.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <filesystem>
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

// A file of VE_CFG0 keys: a custom size for a resize, or the stored values of
// a change for the merge.
std::string WriteVeFile(const std::string &strPath, const std::string &strKeys)
{
    char szSec[32];
    snprintf(szSec, sizeof szSec, CFG_SEC_VE_CFG_FMT, 0);
    std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
    std::ofstream(strPath) << "[" << szSec << "]\n" << strKeys;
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

// A large input caps the rates: with two programs to 10 for an encoder of
// 1600x1200 or more, to 15 below. Both programs' encoders start at 640x480.
ProgRecord *MakeModel(void)
{
    CfgModelReset();
    ViChnRecord &vi = g_ViChnCfgs[0];
    vi.nSensorType = 2;
    vi.nWidth = 1600;
    vi.nHeight = 1200;
    vi.nYuvFormat = 19;
    vi.nBrightness = vi.nContrast = vi.nSaturation = 128;
    vi.bValid = 1;
    g_nNumViChnCfgs = 1;
    static ProgRecord aProg[2];
    for (int i = 0; i < 2; i++) {
        VeRecord &ve = g_VeCfgs[i];
        snprintf(ve.szVideoEncFormat, sizeof ve.szVideoEncFormat, "H264");
        snprintf(ve.szResolution, sizeof ve.szResolution, "CUSTOM");
        ve.nWidth = 640;
        ve.nHeight = 480;
        ve.nBitrate = 1024;
        ve.nFps = 15;
        ve.nGop = 60;
        ve.nMaxDelay = 5;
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
    g_nNumVeCfgs = g_nNumProgChns = 2;
    return &aProg[0];
}

// The two writers of encoder records, each between two whole states: the
// resize (size and rate, capped for the size) and the merge of a change
// (bit rate, rate and GOP).
struct Writer {
    const char *pszName;
    std::string astrKeys[2];
    bool bMerge;
    int anFps[2]; // the rate each state leaves in the record
};

const char kCfg[] = "/opt/app/cfg/radazed.cfg";
const char kChanges[] = "/mnt/ramdisk0/tmp1-2.cfg";

bool Write(const Writer &w, const std::string astrFile[2], int k)
{
    if (!w.bMerge)
        return PushSessionRestartResized(1u, astrFile[k].c_str()) == 1;
    WriteVeFile(g_pEnv->m_strRoot + kChanges, w.astrKeys[k]);
    return MergeConfigFileEx(kCfg, kChanges, nullptr) == 1;
}

TEST(MediaModelLock, EncodersMadeDuringAChangeTakeOneWholeRecord)
{
    g_nProductType = 2;
    ASSERT_EQ(doInitMpp(0, 40, 1600, 1200), 0);
    const Writer aWriters[] = {
        {"resize", {"Resolution=CUSTOM\nWidth=1600\nHeight=1200\nFPS=30\n",
                    "Resolution=CUSTOM\nWidth=640\nHeight=480\nFPS=30\n"}, false, {10, 15}},
        {"merge", {"Bitrate=512\nFPS=10\nGOP=40\n", "Bitrate=2000\nFPS=12\nGOP=50\n"}, true, {10, 12}},
    };
    for (const Writer &w : aWriters) {
        SCOPED_TRACE(w.pszName);
        ProgRecord *pProg = MakeModel();
        const std::string strRoot = g_pEnv->m_strRoot;
        WriteVeFile(strRoot + kCfg, "Resolution=CUSTOM\nWidth=640\nHeight=480\n");
        const std::string astrFile[2] = {WriteVeFile(strRoot + "/large.ini", w.astrKeys[0]),
                                         WriteVeFile(strRoot + "/small.ini", w.astrKeys[1])};

        // The whole states, one change at a time: what the encoders get for each.
        std::set<Attr> whole;
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(Write(w, astrFile, k));
            VeRecord stVe;
            ASSERT_TRUE(CfgModelCopyVe(pProg, &stVe));
            EXPECT_EQ(stVe.nFps, w.anFps[k]);
            Attr a;
            ASSERT_TRUE(RemakeAndRead(pProg, &a));
            whole.insert(a);
        }
        ASSERT_EQ(whole.size(), 2u);

        // A change after every remake the reader finishes, and the other way
        // round, so that the two keep crossing whatever the machine's pace.
        const int kRounds = 200;
        std::mutex mtx;
        std::condition_variable cv;
        int nRemakes = 0, nWrites = 0, nFailedWrites = 0;
        std::thread writer([&] {
            for (int i = 0; i < kRounds; i++) {
                {
                    std::unique_lock<std::mutex> lk(mtx);
                    cv.wait(lk, [&] { return nRemakes >= i; });
                }
                const bool bOk = Write(w, astrFile, i % 2);
                {
                    std::lock_guard<std::mutex> lk(mtx);
                    nWrites++;
                    nFailedWrites += bOk ? 0 : 1;
                }
                cv.notify_all();
            }
        });
        std::multiset<Attr> seen;
        int nRemakeFailed = 0;
        for (int i = 0; i < kRounds; i++) {
            {
                std::unique_lock<std::mutex> lk(mtx);
                cv.wait(lk, [&] { return nWrites >= i; });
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

        EXPECT_EQ(nFailedWrites, 0);
        EXPECT_EQ(nRemakeFailed, 0);
        EXPECT_EQ(seen.size(), (size_t)kRounds);
        for (const Attr &a : seen)
            EXPECT_EQ(whole.count(a), 1u)
                << "encoder made with " << std::get<0>(a) << "x" << std::get<1>(a) << " at " << std::get<2>(a)
                << " fps, bit rate " << std::get<3>(a) << ", GOP " << std::get<4>(a);
    }
    UninitMpp();
}

} // namespace
