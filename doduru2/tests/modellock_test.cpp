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
#include "media/encoders.h"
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

// The configuration the model is read from: a large input caps the rates,
// with two programs to 10 for an encoder of 1600x1200 or more, to 15 below.
// Both programs' encoders start at 640x480.
const char kModelCfg[] =
    "[MAIN]\nNumViChnCfgs=1\nNumVeCfgs=2\nNumAiChnCfgs=0\nNumAeCfgs=0\nNumProgChns=2\n"
    "[VI_CHN_CFG0]\nSensorType=2\nInputNorm=0\nViDev=0\nViChn=0\nWidth=1600\nHeight=1200\nYuvFormat=19\n"
    "[VE_CFG0]\nVideoEncFormat=H264\nResolution=CUSTOM\nWidth=640\nHeight=480\nBitrate=1024\nFPS=15\nGOP=60\n"
    "[VE_CFG1]\nVideoEncFormat=H264\nResolution=CUSTOM\nWidth=640\nHeight=480\nBitrate=1024\nFPS=15\nGOP=60\n"
    "[PROG_CHN0]\nProgEnable=1\nChnStreamIndex=0\nViChnCfg=0\nVeCfg=0\nAiChnCfg=-1\nAeCfg=-1\n"
    "[PROG_CHN1]\nProgEnable=1\nChnStreamIndex=1\nViChnCfg=0\nVeCfg=1\nAiChnCfg=-1\nAeCfg=-1\n";

// The model as pusher reads it at start, from the configuration file at
// strPath; program 0, or null.
ProgRecord *ReadModel(const std::string &strPath)
{
    std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
    std::ofstream(strPath) << kModelCfg;
    CfgModelReset();
    ProfileHandle *h = ProfileInit(strPath.c_str());
    const int nProgs = h ? GetConfigs(h) : -1;
    if (h)
        ProfileUninit(h);
    CfgModelCapFps();
    return nProgs == 2 ? g_pProgChns[0] : nullptr;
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
        const std::string strRoot = g_pEnv->m_strRoot;
        ProgRecord *pProg = ReadModel(strRoot + kCfg);
        ASSERT_NE(pProg, nullptr);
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
