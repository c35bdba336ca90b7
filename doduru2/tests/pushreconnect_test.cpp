// A push session whose connection the server closes again and again: every
// reconnect gives back what the last connection held. Run under the
// sanitizer build, the leak check at the end sees anything a connection left
// behind; in the plain build the process's resident memory stays where the
// first connections put it.
#include "media/pushsession.h"

#include "base/pushstate.h"
#include "media/encoders.h"
#include "push_receiver.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <thread>

namespace {

[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("pushreconnect");

long ResidentKb()
{
    long nPages = 0, nResident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    int n = fscanf(f, "%ld %ld", &nPages, &nResident);
    fclose(f);
    return n == 2 ? nResident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

template <typename F> bool WaitFor(F f, int nMs)
{
    for (int i = 0; i < nMs / 20; i++) {
        if (f())
            return true;
        usleep(20 * 1000);
    }
    return f();
}

TEST(PushReconnect, EveryReconnectGivesBackWhatTheLastHeld)
{
    const int kConnections = 7;
    Receiver rx(40); // each connection ends after 40 media frames
    ViChnRecord vi{};
    vi.nSensorType = 1;
    vi.nWidth = 640;
    vi.nHeight = 480;
    vi.nYuvFormat = 19;
    vi.nBrightness = vi.nContrast = vi.nSaturation = 128;
    vi.bValid = 1;
    VeRecord ve{};
    strcpy(ve.szVideoEncFormat, "H264");
    ve.nWidth = 640;
    ve.nHeight = 480;
    ve.nBitrate = 512;
    ve.nFps = 25;
    ve.nGop = 25;
    ve.nMaxDelay = 5;
    AiChnRecord ai{};
    ai.bValid = 1;
    AeRecord ae{};
    strcpy(ae.szAudioEncFormat, "AMR");
    ae.nSampleRate = 8000;
    static ProgRecord prog{};
    prog.nIndex = 0;
    prog.bProgEnable = 1;
    snprintf(prog.szTargetURL, sizeof prog.szTargetURL, "rtsp://127.0.0.1:%d/ch1-s1", rx.Port());
    strcpy(prog.szGroupName, "OrvexShow");
    strcpy(prog.szNickName, "main");
    prog.pViChn = &vi;
    prog.pVe = &ve;
    prog.nVideoPayloadType = CFG_PT_H264;
    prog.bAiEnable = 1;
    prog.pAiChn = &ai;
    prog.pAe = &ae;
    prog.nAudioCodec = CFG_ACODEC_AMR;
    prog.nDataPayloadType = CFG_PT_DATA;
    prog.bEnableDataTrack = 1;
    prog.bLocalServer = 1;
    g_pProgChns[0] = &prog;
    g_nNumProgChns = 1;
    g_nMaxThreshold = 6000;
    g_nMinThreshold = 2000;

    ASSERT_EQ(doInitMpp(0, 40, 640, 480), 0);
    ASSERT_EQ(InitProgramEncoders(&prog), 1);
    std::thread t([&] { ProgramThreadProc(&prog); });
    struct Joiner {
        std::thread &t;
        ~Joiner()
        {
            PusherStop(0);
            if (t.joinable())
                t.join();
        }
    } joiner{t};

    // The first connections set the working memory up; later ones add none.
    ASSERT_TRUE(WaitFor([&] { return rx.Connections() >= 3; }, 60000)) << rx.Connections();
    const long nSettled = ResidentKb();
    ASSERT_TRUE(WaitFor([&] { return rx.Connections() >= kConnections; }, 90000)) << rx.Connections();
    ASSERT_TRUE(WaitFor([&] { return PushSessionIsReady(&prog); }, 20000));
    const long nLater = ResidentKb();
    PusherStop(0);
    t.join();
#if !defined(__SANITIZE_ADDRESS__)
    // One connection's encoder working memory is megabytes: four of them would
    // show many times over.
    EXPECT_LT(nLater - nSettled, 2048) << "resident kB after 3 connections " << nSettled << ", after "
                                       << kConnections << ": " << nLater;
#else
    (void)nSettled;
    (void)nLater;
#endif
}

} // namespace
