// Push session in the process: the URL and naming rules, sleep requests, the
// NOTIFY text, and one live session on the simulated platform against a small
// receiving server: data-track texts, recording copies (also while backed
// up), and a client kept until its last borrower lets go.
#include "media/pushsession.h"

#include "base/pushstate.h"
#include "link/datatrack.h"
#include "link/respond.h"
#include "media/encoders.h"
#include "push_receiver.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("pushsession");

TEST(PushUrl, NamesAndRegisteredNames)
{
    EXPECT_TRUE(PushUrlWantsName("rtsp://10.0.0.5:554/getname"));
    EXPECT_FALSE(PushUrlWantsName("rtsp://10.0.0.5:554/getname2"));
    EXPECT_FALSE(PushUrlWantsName("rtsp://10.0.0.5:554/ch1-s1"));
    EXPECT_FALSE(PushUrlWantsName("rtsp://getname"));
    EXPECT_STREQ(PushStreamName("rtsp://127.0.0.1:554/ch1-s1"), "ch1-s1");

    struct Case {
        const char *pszName;
        const char *pszUrl; // null: refused
    } cases[] = {
        {"cam1001", "rtsp://h:554/cam1001"},
        {"a.b_c-D9", "rtsp://h:554/a.b_c-D9"},
        {"1234567890123456789012345678901", "rtsp://h:554/1234567890123456789012345678901"},
        {"12345678901234567890123456789012", nullptr}, // 32 characters
        {"", nullptr},
        {"cam/1001", nullptr},
        {"cam 1001", nullptr},
        {"cam\r\n", nullptr},
        {"cam%2f", nullptr},
    };
    for (const auto &c : cases) {
        char sz[CFG_URL_SIZE];
        int r = PushUrlWithName("rtsp://h:554/getname", c.pszName, sz, sizeof sz);
        EXPECT_EQ(r, c.pszUrl ? 1 : 0) << c.pszName;
        if (c.pszUrl) {
            EXPECT_STREQ(sz, c.pszUrl);
        }
    }
    char szSmall[20];
    EXPECT_EQ(PushUrlWithName("rtsp://h:554/getname", "cam1001", szSmall, sizeof szSmall), 0);
}

TEST(Notify, TextAndLength)
{
    char sz[128];
    int n = FormatNotifyMsg(1, NOTIFY_CONFIG_CHANGED, sz, sizeof sz);
    EXPECT_STREQ(sz, "NOTIFY: 1\r\nType: config changed\r\n\r\n");
    EXPECT_EQ(n, 35);
    EXPECT_GT(FormatNotifyMsg(7, NOTIFY_SYSTEM_REBOOT, sz, sizeof sz), 0);
    EXPECT_STREQ(sz, "NOTIFY: 7\r\nType: system reboot\r\n\r\n");
    FormatNotifyMsg(2, NOTIFY_APP_RESTART, sz, sizeof sz);
    EXPECT_STREQ(sz, "NOTIFY: 2\r\nType: app restart\r\n\r\n");
    EXPECT_EQ(FormatNotifyMsg(1, 0, sz, sizeof sz), 0);
    EXPECT_EQ(FormatNotifyMsg(1, 4, sz, sizeof sz), 0);
    EXPECT_EQ(FormatNotifyMsg(1, 3, sz, 10), 0);
}

// What the recording hooks were given.
struct Recorded {
    std::mutex mtx;
    std::vector<std::pair<int, std::string>> samples; // flags, data
    int Count(int nFlags)
    {
        std::lock_guard<std::mutex> lk(mtx);
        int n = 0;
        for (auto &s : samples)
            n += s.first == nFlags;
        return n;
    }
    bool Has(int nFlags, const std::string &strData)
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (auto &s : samples)
            if (s.first == nFlags && s.second == strData)
                return true;
        return false;
    }
} g_rec;

template <typename F> bool WaitFor(F f, int nMs)
{
    for (int i = 0; i < nMs / 20; i++) {
        if (f())
            return true;
        usleep(20 * 1000);
    }
    return f();
}

TEST(PushSessionLive, DataTrackRecordingAndBorrowedClient)
{
    Receiver rx;
    ViChnRecord vi{};
    vi.nSensorType = 1;
    vi.nWidth = 640;
    vi.nHeight = 480;
    vi.nYuvFormat = 19;
    vi.nBrightness = vi.nContrast = vi.nSaturation = 128;
    vi.bValid = 1;
    VeRecord ve{};
    strcpy(ve.szVideoEncFormat, "H264");
    ve.nWidth = 352;
    ve.nHeight = 288;
    ve.nBitrate = 256;
    ve.nFps = 25;
    ve.nGop = 25; // a key frame every second ends a back-up soon
    ve.nMaxDelay = 5;
    AiChnRecord ai{};
    ai.bValid = 1;
    AeRecord ae{};
    strcpy(ae.szAudioEncFormat, "G711");
    ae.nSampleRate = 8000;
    static ProgRecord prog{}, other{};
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
    prog.nAudioCodec = CFG_ACODEC_G711;
    prog.nDataPayloadType = CFG_PT_DATA;
    prog.bEnableDataTrack = 1;
    prog.bLocalServer = 1;
    other = prog;
    other.nIndex = 1; // never pushed
    g_pProgChns[0] = &prog;
    g_pProgChns[1] = &other;
    g_nNumProgChns = 2;
    g_nMaxThreshold = 6000;
    g_nMinThreshold = 2000;

    PushHooks hooks{};
    hooks.pfnIsRecording = [](ProgRecord *) { return 1; };
    hooks.pfnRecordSample = [](ProgRecord *, const unsigned char *p, int n, uint32_t, int nFlags) {
        std::lock_guard<std::mutex> lk(g_rec.mtx);
        if (g_rec.samples.size() < 2000)
            g_rec.samples.emplace_back(nFlags, std::string((const char *)p, (size_t)n));
    };
    PushSessionSetHooks(&hooks);

    ASSERT_EQ(doInitMpp(0, 40, 640, 480), 0);
    ASSERT_EQ(InitProgramEncoders(&prog), 1);
    std::atomic<bool> bEnded{false};
    std::thread t([&] {
        ProgramThreadProc(&prog);
        bEnded = true;
    });
    struct Joiner {
        std::thread &t;
        ~Joiner()
        {
            PusherStop(0);
            if (t.joinable())
                t.join();
        }
    } joiner{t};

    ASSERT_TRUE(WaitFor([&] { return PushSessionIsReady(&prog) && rx.MediaFrames() > 30; }, 20000));
    EXPECT_EQ(PushSessionDataTrack(&prog), 2); // video, audio, data
    EXPECT_FALSE(PushSessionIsReady(&other));
    EXPECT_EQ(PushSessionAcquire(&other, 0), nullptr);

    // The first NOTIFY of the process: number 1, the zero byte sent along.
    EXPECT_EQ(PostNotifyMsg(NOTIFY_CONFIG_CHANGED), 1u);
    const std::string strNotify("NOTIFY: 1\r\nType: config changed\r\n\r\n\0", 36);
    ASSERT_TRUE(WaitFor([&] { return !rx.DataFrames().empty(); }, 5000));
    std::string f = rx.DataFrames()[0];
    ASSERT_EQ(f.size(), 12 + strNotify.size());
    EXPECT_EQ((unsigned char)f[1], 0x80 | 98); // marker, payload type 98
    EXPECT_EQ(f.substr(12), strNotify);
    uint32_t nTs = (uint32_t)(unsigned char)f[4] << 24 | (uint32_t)(unsigned char)f[5] << 16 |
                   (uint32_t)(unsigned char)f[6] << 8 | (unsigned char)f[7];
    EXPECT_LE((int32_t)(nTs - PushSessionStreamTime(&prog)), 0);
    EXPECT_TRUE(g_rec.Has(0x7500, strNotify));
    EXPECT_GT(g_rec.Count(0x7640), 0); // key frames recorded
    EXPECT_GT(g_rec.Count(0x6100), 0); // audio recorded

    // Sizes: 1,460 bytes with the zero go out, one more is refused.
    std::string strMax(1459, 'a');
    EXPECT_EQ(SendDataToProgs(&prog, strMax.c_str(), 1460), 1);
    std::string strOver(1460, 'b');
    EXPECT_EQ(doDataPush(&prog, -1, strOver.c_str(), 1461), 0);
    EXPECT_EQ(SendDataToProgs(&other, "ALARM", 6), 0); // not playing
    ASSERT_TRUE(WaitFor([&] { return rx.DataFrames().size() == 2; }, 5000));
    EXPECT_EQ(rx.DataFrames()[1].size(), 12u + 1460);

    // Backed up: the text is lost on the link but kept by the recorders; the
    // next key frame ends the back-up and texts flow again.
    PushSessionSetDelayed(&prog);
    const std::string strAlarm("ALARM: 1\r\n\r\n", 13);
    EXPECT_EQ(SendDataToProgs(NULL, strAlarm.c_str(), (int)strAlarm.size()), 0);
    EXPECT_TRUE(g_rec.Has(0x7500, strAlarm));
    ASSERT_TRUE(WaitFor([&] { return !PushSessionIsDelayed(&prog); }, 5000));
    EXPECT_EQ(SendDataToProgs(NULL, strAlarm.c_str(), (int)strAlarm.size()), 1);
    ASSERT_TRUE(WaitFor([&] { return rx.DataFrames().size() == 3; }, 5000));
    EXPECT_EQ(rx.DataFrames()[2].substr(12), strAlarm);

    // Sleep requests: a wake while awake is ignored, one sleep is taken.
    EXPECT_EQ(PushSessionRequestSleep(&prog, PUSH_REQ_WAKE), 0);
    EXPECT_EQ(PushSessionRequestSleep(&prog, PUSH_REQ_SLEEP), 1);
    EXPECT_EQ(PushSessionRequestSleep(&prog, PUSH_REQ_SLEEP), 0); // one pending
    ASSERT_TRUE(WaitFor([&] { return PushSessionIsSleeping(&prog) == 1; }, 20000));
    EXPECT_EQ(PushSessionRequestSleep(&prog, PUSH_REQ_SLEEP), 0);
    EXPECT_EQ(PushSessionRequestSleep(&prog, PUSH_REQ_WAKE), 1);
    ASSERT_TRUE(WaitFor([&] { return PushSessionIsSleeping(&prog) == 0; }, 20000));

    // A borrowed client outlives the session's end until it is given back:
    // once the ending session took it away from new borrowers, it waits for
    // this one.
    RtspClient *pClient = PushSessionAcquire(&prog, 1);
    ASSERT_NE(pClient, nullptr);
    PusherStop(0);
    ASSERT_TRUE(WaitFor(
        [&] {
            RtspClient *p = PushSessionAcquire(&prog, 0);
            PushSessionRelease(&prog, p);
            return p == nullptr;
        },
        20000));
    EXPECT_FALSE(bEnded);
    EXPECT_EQ(RtspGetTrackCount(pClient), 3); // still a live handle
    PushSessionRelease(&prog, pClient);
    t.join();
    EXPECT_TRUE(bEnded);
    EXPECT_FALSE(PushSessionIsReady(&prog));
    EXPECT_EQ(SendDataToProgs(NULL, "late", 5), 0);
    PushSessionSetHooks(NULL);
}

} // namespace
