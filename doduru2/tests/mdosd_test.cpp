// Motion detection, overlay items and snapshot names: area texts and their
// fitting into the encoded picture, sensitivity, OSDItem texts, NickName as a
// file name; the detector fed by two push threads while the areas are read
// again and again on the simulated platform (run under TSan too); and its
// reports handed to the sink set at start-up.
#include "media/mdosd.h"
#include "media/record.h"

#include "base/pushstate.h"
#include "config/cfgmodel.h"
#include "media/encoders.h"
#include "media/pushpump.h"
#include "media/pushsession.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Supplies the two host directories used below: m_strRoot, under which device paths such as
// /opt/app/cfg lie, and m_strMpp, which holds the simulator's journal.log and its control file.
[[maybe_unused]] SimEnv *const g_pEnv = SimEnvAdd("mdosd");

// An area is exactly four whole numbers separated by commas. Blanks around a number and negative
// values pass; a missing, extra, empty, non-numeric or too large field refuses the whole text.
// Fitting the area into the picture is left to MdClipArea.
TEST(MdArea, ParsesFourNumbersOnly)
{
    struct Case {
        const char *pszText;
        int bOk;
        MD_RECT_S rc;
    } aCases[] = {
        {"176,144,88,72", 1, {176, 144, 88, 72}},
        {" 1 , 2 ,3, 4 ", 1, {1, 2, 3, 4}},
        {"-5,0,10,10", 1, {-5, 0, 10, 10}},
        {"1,2,3", 0, {}},
        {"1,2,3,4,5", 0, {}},
        {"1,2,3,x", 0, {}},
        {"1,,3,4", 0, {}},
        {"", 0, {}},
        {"99999999999,0,1,1", 0, {}}, // does not fit an int
        {"2147483647,2147483647,2147483647,2147483647", 1, {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}},
    };
    for (const Case &c : aCases) {
        // No accepted row contains -1, so a field the parser failed to fill in shows up in the
        // comparison.
        MD_RECT_S rc = {-1, -1, -1, -1};
        ASSERT_EQ(MdParseArea(c.pszText, &rc), c.bOk) << c.pszText;
        if (c.bOk) {
            EXPECT_TRUE(rc.x == c.rc.x && rc.y == c.rc.y && rc.width == c.rc.width && rc.height == c.rc.height)
                << c.pszText;
        }
    }
    // A missing text is refused before the rectangle is touched, so a null rectangle does no harm
    // here.
    EXPECT_EQ(MdParseArea(nullptr, nullptr), 0);
}

// An oversized area is first cut to the picture and then moved back inside: x 600 with width 200
// in a 704-pixel picture becomes 704 - 200 = 504. A negative position becomes 0 without setting a
// flag. An area with no width or height is reported as MD_CLIP_EMPTY and left as it was.
TEST(MdArea, ClipsIntoThePicture)
{
    struct Case {
        MD_RECT_S in;
        int nW, nH;
        MD_RECT_S out;
        int nFlags;
    } aCases[] = {
        {{600, 0, 200, 100}, 704, 576, {504, 0, 200, 100}, MD_CLIP_X},
        {{0, 500, 100, 100}, 704, 576, {0, 476, 100, 100}, MD_CLIP_Y},
        {{650, 550, 100, 100}, 704, 576, {604, 476, 100, 100}, MD_CLIP_X | MD_CLIP_Y},
        {{10, 10, 50, 50}, 352, 288, {10, 10, 50, 50}, 0},
        {{0, 0, 352, 288}, 352, 288, {0, 0, 352, 288}, 0}, // exactly the picture
        // Larger than the picture: the size first, then the place.
        {{100, 100, 1000, 1000}, 352, 288, {0, 0, 352, 288}, MD_CLIP_X | MD_CLIP_Y},
        {{-20, -30, 40, 40}, 352, 288, {0, 0, 40, 40}, 0},
        // Sums that would overflow an int.
        {{INT32_MAX, INT32_MAX, 10, 10}, 352, 288, {342, 278, 10, 10}, MD_CLIP_X | MD_CLIP_Y},
        {{10, 10, 0, 20}, 352, 288, {10, 10, 0, 20}, MD_CLIP_EMPTY},
        {{10, 10, 20, -5}, 352, 288, {10, 10, 20, -5}, MD_CLIP_EMPTY},
    };
    for (const Case &c : aCases) {
        // MdClipArea changes its argument in place, so it works on a copy and the row keeps the
        // input for the message.
        MD_RECT_S rc = c.in;
        EXPECT_EQ(MdClipArea(&rc, c.nW, c.nH), c.nFlags) << c.in.x << "," << c.in.y;
        EXPECT_TRUE(rc.x == c.out.x && rc.y == c.out.y && rc.width == c.out.width && rc.height == c.out.height)
            << c.in.x << "," << c.in.y << " -> " << rc.x << "," << rc.y << "," << rc.width << "," << rc.height;
    }
}

TEST(MdArea, ThresholdIsTheRestOfTheSensitivity)
{
    // The threshold is 100 minus the sensitivity, which is first limited to 0 to 100: 35 gives 65,
    // -7 counts as 0 and gives 100, and 250 counts as 100 and gives 0.
    const int an[][2] = {{35, 65}, {80, 20}, {0, 100}, {100, 0}, {-7, 100}, {250, 0}};
    for (const auto &a : an)
        EXPECT_EQ(MdThreshold(a[0]), a[1]) << a[0];
}

// An item is type, show, position, alpha, font and then the content, which is all the text after
// the fifth comma, so "Gate, north side" keeps its own comma. A wrong type or position and missing
// content have their own results, and the fields are filled in all the same.
TEST(OsdItem, ChecksEveryField)
{
    struct Case {
        const char *pszText;
        int nResult;
        int nType, nShow, nPos, nAlpha, nFont;
        const char *pszContent;
    } aCases[] = {
        {"1,1,2,0,0,Front door", OSD_ITEM_OK, 1, 1, 2, 0, 0, "Front door"},
        {"0,1,0,128,3", OSD_ITEM_OK, 0, 1, 0, 128, 3, ""}, // time needs no content
        {"0,0,5,0,1,", OSD_ITEM_OK, 0, 0, 5, 0, 1, ""},
        {"2,1,1,0,0,/opt/app/logo.bmp", OSD_ITEM_OK, 2, 1, 1, 0, 0, "/opt/app/logo.bmp"},
        {"1,1,3,0,0,Gate, north side", OSD_ITEM_OK, 1, 1, 3, 0, 0, "Gate, north side"},
        {"1,1,2,0,0", OSD_ITEM_NOCONTENT, 1, 1, 2, 0, 0, ""},
        {"1,1,2,0,0,", OSD_ITEM_NOCONTENT, 1, 1, 2, 0, 0, ""},
        {"3,1,2,0,0,x", OSD_ITEM_TYPE, 3, 1, 2, 0, 0, "x"},
        {"-1,1,2,0,0,x", OSD_ITEM_TYPE, -1, 1, 2, 0, 0, "x"},
        {"1,1,6,0,0,x", OSD_ITEM_POS, 1, 1, 6, 0, 0, "x"},
        {"1,1,-1,0,0,x", OSD_ITEM_POS, 1, 1, -1, 0, 0, "x"},
        {"1,1,2,0", OSD_ITEM_FEW, 0, 0, 0, 0, 0, ""},
        {"a,1,2,0,0,x", OSD_ITEM_FEW, 0, 0, 0, 0, 0, ""},
        {"", OSD_ITEM_FEW, 0, 0, 0, 0, 0, ""},
    };
    for (const Case &c : aCases) {
        OSD_ITEM_S it;
        // Fills the item with a pattern, so a field the parser leaves unset does not happen to
        // look like a correct 0.
        memset(&it, 0x55, sizeof it);
        ASSERT_EQ(OsdParseItem(c.pszText, &it), c.nResult) << c.pszText;
        // With too few or unreadable fields the item's contents are not checked; the zeros in
        // those rows just fill the table.
        if (c.nResult == OSD_ITEM_FEW)
            continue;
        EXPECT_EQ(it.type, c.nType) << c.pszText;
        EXPECT_EQ(it.show, c.nShow) << c.pszText;
        EXPECT_EQ(it.pos_id, c.nPos) << c.pszText;
        EXPECT_EQ(it.alpha, c.nAlpha) << c.pszText;
        EXPECT_EQ(it.font_type, c.nFont) << c.pszText;
        EXPECT_STREQ(it.content, c.pszContent) << c.pszText;
        // The channel is not part of the text, yet it has to be set to 0 and not keep the fill
        // pattern.
        EXPECT_EQ(it.venc_chn, 0);
    }
    // The content is cut to 63 characters.
    std::string strLong = "1,1,0,0,0," + std::string(200, 'A');
    OSD_ITEM_S it;
    ASSERT_EQ(OsdParseItem(strLong.c_str(), &it), OSD_ITEM_OK);
    EXPECT_EQ(strlen(it.content), (size_t)OSD_CONTENT_LEN - 1);
    EXPECT_STREQ(OsdTypeName(0), "time");
    EXPECT_STREQ(OsdTypeName(1), "text");
    EXPECT_STREQ(OsdTypeName(2), "bmp");
}

// Slashes, backslashes and control characters are removed and leading dots are dropped, so
// "../../opt/app/cfg" becomes "optappcfg" and the name cannot lead out of its directory. Dots
// further on stay, as in "v1.2". If nothing is left, the fallback name is used.
TEST(SnapName, NickNameBecomesOneSafeElement)
{
    // One nickname has its literal split after \x7f, because the compiler would otherwise read the
    // following 1 as part of the hex escape.
    struct Case {
        const char *pszNick;
        const char *pszOut;
    } aCases[] = {
        {"main", "main"},
        {"../../opt/app/cfg", "optappcfg"},
        {"..hidden", "hidden"},
        {"a\\b/c", "abc"},
        {"cam\x01\x1f\x7f" "1", "cam1"},
        {"", "ch1-s1"},
        {"/..", "ch1-s1"},
        {"front door", "front door"},
        {"v1.2", "v1.2"},
    };
    for (const Case &c : aCases) {
        char sz[64];
        ASSERT_EQ(SnapSafeName(c.pszNick, "ch1-s1", sz, sizeof sz), 1) << c.pszNick;
        EXPECT_STREQ(sz, c.pszOut) << c.pszNick;
    }
    // "camera" needs 7 bytes with its terminator, so 4 bytes must give a failure and not a
    // shortened name.
    char szSmall[4];
    EXPECT_EQ(SnapSafeName("camera", "x", szSmall, sizeof szSmall), 0);
}

// Writes a host file whole under a new name, then renames it in place.
void WriteWhole(const std::string &strHost, const std::string &strText)
{
    {
        std::ofstream out(strHost + ".tmp");
        out << strText;
    }
    // The inner block has closed and so flushed the file by now. rename swaps it in as one step,
    // so a simulator or config reader sees the old text or the new one, never half of it.
    rename((strHost + ".tmp").c_str(), strHost.c_str());
}

// Counts how often the text occurs in the journal so far. A journal that does not exist yet reads
// as empty and gives 0, so callers can poll with it.
int CountInJournal(const char *pszText)
{
    std::ifstream f(g_pEnv->m_strMpp + "/journal.log");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    int n = 0;
    for (size_t at = s.find(pszText); at != std::string::npos; at = s.find(pszText, at + 1))
        n++;
    return n;
}

// One program: H.264 352x288 on input 0, no audio, no snapshot.
void OneH264Program(ViChnRecord &vi, VeRecord &ve, ProgRecord &prog)
{
    memset(&vi, 0, sizeof vi);
    memset(&ve, 0, sizeof ve);
    memset(&prog, 0, sizeof prog);
    vi.nWidth = 352;
    vi.nHeight = 288;
    vi.nYuvFormat = 19;
    vi.nBrightness = vi.nContrast = vi.nSaturation = 128;
    vi.bValid = 1;
    snprintf(ve.szVideoEncFormat, sizeof ve.szVideoEncFormat, "H264");
    ve.nWidth = 352;
    ve.nHeight = 288;
    ve.nBitrate = 256;
    ve.nFps = 25;
    ve.nGop = 50;
    ve.nMaxDelay = 5;
    prog.bProgEnable = 1;
    snprintf(prog.szTargetURL, sizeof prog.szTargetURL, "rtsp://127.0.0.1:8554/ch1-s1");
    // prog only points at vi and ve, so the caller must keep all three alive for as long as the
    // program is in use.
    prog.pViChn = &vi;
    prog.pVe = &ve;
    prog.nVideoPayloadType = CFG_PT_H264;
    prog.nAiChnCfg = prog.nAeCfg = -1;
    prog.nDataPayloadType = CFG_PT_DATA;
}

// Two threads feed frames through the push hooks while this thread keeps reading the areas again.
// Reports are awaited after the updates have ended, and then the test checks switched-off alarms
// and the shutdown.
TEST(MdFeed, PushThreadsFeedWhileAreasAreReadAgain)
{
    ViChnRecord vi;
    VeRecord ve;
    ProgRecord prog;
    OneH264Program(vi, ve, prog);
    g_nProductType = 0;
    ASSERT_EQ(doInitMpp(0, 40, 352, 288), 0);
    ASSERT_EQ(InitProgramEncoders(&prog), 1);
    // The global table points at the local prog, so it has to be cleared again before the test
    // returns.
    g_nNumProgChns = 1;
    g_pProgChns[0] = &prog;

    const std::string strCfgDir = g_pEnv->m_strRoot + "/opt/app/cfg";
    ASSERT_EQ(system(("mkdir -p '" + strCfgDir + "'").c_str()), 0);
    // MDArea0 starts at x 300 and is 100 wide, ending at 400 in a 352-pixel picture, so it is
    // moved to 352 - 100 = 252. Sensitivity 50 gives threshold 50.
    const std::string strCfg =
        "[ALARM]\nAlarmEnable=1\n[PROG_CHN0]\nMDEnable=1\nMDTestFrame=1\nMDSensitivity=50\nMDCount=2\n"
        "MDArea0=300,0,100,50\nMDArea1=0,200,40,40\nOSDCount=1\nOSDItem0=1,1,0,0,0,cam\n";
    WriteWhole(strCfgDir + "/md.cfg", strCfg);
    const char *const kPath = "/opt/app/cfg/md.cfg";
    ProfileHandle *h = ProfileInit(kPath);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(InitMd(h), 0);
    ASSERT_EQ(InitOsd(h), 0);
    ProfileUninit(h);
    MD_CTX_S *pCtx = MdGetContext();
    ASSERT_EQ(pCtx->chn_num, 1);
    ASSERT_EQ(pCtx->chn_info[0].md_area_num_in_chn, 2);
    EXPECT_EQ(pCtx->chn_info[0].md_area[0].x, 252); // moved inside the 352-pixel width
    EXPECT_EQ(pCtx->chn_info[0].md_area[0].threshold, 50);
    EXPECT_EQ(MdAlarmEnabled(), 1);

    const PushHooks *pH = PushHooksGet();
    ASSERT_TRUE(pH->pfnHasMdAreas && pH->pfnEnableMd && pH->pfnMdFrame);
    ASSERT_EQ(pH->pfnHasMdAreas(&prog), 1);
    pH->pfnEnableMd(&prog);
    // The moving region spans the whole 352x288 picture, so both configured areas lie inside it.
    WriteWhole(g_pEnv->m_strMpp + "/control", "motion 0 0 0 352 288 on\n");

    std::atomic<bool> bStop{false};
    std::atomic<int> nFed{0};
    auto feed = [&] {
        while (!bStop.load()) {
            pH->pfnMdFrame(&prog);
            nFed++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread t1(feed), t2(feed);
    for (int i = 0; i < 40; i++) {
        // Alternates between reading all programs again (odd i) and reading program 0 alone (even
        // i), so both paths run against the feeding threads.
        EXPECT_EQ(i % 2 ? UpdateMd(kPath) : MDChnUpdate(kPath, 0), 0);
        EXPECT_EQ(OSDChnUpdate(kPath, 0), 0);
        MdLockAreas(); // as the console does
        EXPECT_EQ(pCtx->chn_info[0].md_area_num_in_chn, 2);
        MdUnlockAreas();
    }
    // Reports come while nothing changes the areas.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The feeding threads must still run here, since they deliver the frames that lead to a
    // report. The deadline makes a missing report a failed check and not an endless wait.
    while (CountInJournal("event md report venc_chn=0 area_id=1") == 0 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bStop = true;
    t1.join();
    t2.join();
    EXPECT_GT(nFed.load(), 0);
    EXPECT_GT(CountInJournal("event md report venc_chn=0 area_id=1"), 0);
    EXPECT_EQ(MDChnUpdate(kPath, 1), -1);  // no such program
    EXPECT_EQ(OSDChnUpdate(kPath, 1), -1);

    // Alarms off: a frame is not handed over.
    MdSetAlarmEnable(0);
    // Both threads have been joined, so the 50 calls below are the only source of frames and the
    // count must stay exactly the same.
    const int nReports = CountInJournal("event md report");
    for (int i = 0; i < 50; i++)
        pH->pfnMdFrame(&prog);
    EXPECT_EQ(CountInJournal("event md report"), nReports);

    // Shutdown order: detection and overlay first, then one late frame through the old hook, then
    // the hooks and the program table, and the encoders and the platform last.
    EXPECT_EQ(UninitMdOsd(), 0);
    EXPECT_EQ(pCtx->chn_num, 0);
    pH->pfnMdFrame(&prog); // after the end: nothing, no crash
    PushSessionSetHooks(nullptr);
    g_pProgChns[0] = nullptr;
    g_nNumProgChns = 0;
    DestroyProgramEncoders(&prog);
    UninitMpp();
}

// The detector's reports go to the sink start-up sets (the alarms' entry).
std::atomic<int> g_nSinkReports{0};
// Starts at -1, which is not a valid area number, so the expected area 0 can only come from a real
// report.
std::atomic<int> g_nSinkArea{-1};

// Stores the area before it raises the count, so a thread that sees a non-zero count also finds
// the area of a report.
void CountReport(int, MD_AREA_S *pArea)
{
    g_nSinkArea = pArea ? pArea->area_id : -1;
    g_nSinkReports++;
}

TEST(MdReport, GoesToTheSinkSetAtStartUp)
{
    ViChnRecord vi;
    VeRecord ve;
    ProgRecord prog;
    OneH264Program(vi, ve, prog);
    g_nProductType = 0;
    ASSERT_EQ(doInitMpp(0, 40, 352, 288), 0);
    ASSERT_EQ(InitProgramEncoders(&prog), 1);
    g_nNumProgChns = 1;
    g_pProgChns[0] = &prog;

    const std::string strCfgDir = g_pEnv->m_strRoot + "/opt/app/cfg";
    ASSERT_EQ(system(("mkdir -p '" + strCfgDir + "'").c_str()), 0);
    WriteWhole(strCfgDir + "/sink.cfg", "[ALARM]\nAlarmEnable=1\n[PROG_CHN0]\nMDEnable=1\nMDTestFrame=1\n"
                                        "MDCount=1\nMDArea0=0,200,40,40\n");
    // Set before InitMd starts detection, so that even the first report reaches the sink.
    MdSetReportSink(CountReport);
    ProfileHandle *h = ProfileInit("/opt/app/cfg/sink.cfg");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(InitMd(h), 0);
    ProfileUninit(h);
    const PushHooks *pH = PushHooksGet();
    ASSERT_TRUE(pH->pfnEnableMd && pH->pfnMdFrame);
    pH->pfnEnableMd(&prog);
    WriteWhole(g_pEnv->m_strMpp + "/control", "motion 0 0 0 352 288 on\n");
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // No feeding thread here: this loop hands in the frames itself until the sink is called or a
    // minute has passed.
    while (g_nSinkReports.load() == 0 && std::chrono::steady_clock::now() < tEnd) {
        pH->pfnMdFrame(&prog);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(g_nSinkReports.load(), 0);
    // The configuration has a single area, whose number is 0.
    EXPECT_EQ(g_nSinkArea.load(), 0);

    EXPECT_EQ(UninitMdOsd(), 0);
    // Taken away after detection has been shut down, so the sink is in place for as long as
    // reports can come.
    MdSetReportSink(nullptr);
    PushSessionSetHooks(nullptr);
    g_pProgChns[0] = nullptr;
    g_nNumProgChns = 0;
    DestroyProgramEncoders(&prog);
    UninitMpp();
}

} // namespace
