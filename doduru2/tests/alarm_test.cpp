// Alarms and GPIO without a running pusher: the ALARM text forms and their
// cut, area rescaling, remote names, item parsing, safe snapshot names, the
// motion interval, input edges and the reset button by hold time (injected
// tick); then the module on the simulated GPIO driver: the watch thread raises
// input alarms from $DEVIO_SIM_DIR/gpio, "getalarmlist" lists them oldest
// first, alarms off raise nothing, live settings apply, setiostate drives only
// output lines.
#include "alarms/alarm.h"
#include "control/resetbutton.h"
#include "hw/gpio.h"

#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The text, item and edge tests call pure functions with fixed values and need no device. The
// module tests write a configuration under this environment's root, play the input lines through
// the "gpio" file in its device folder, and read the driver's journal and the alarm list to see
// what the watch thread did. Since that thread runs on its own time, they poll for a result before
// changing the input again.
SimEnv *g_pEnv = SimEnvAdd("alarm");

// Everything is zeroed first, so fields not set here have a known value. A description that is too
// long is cut.
AlarmItem Item(int nKind, uint32_t nSeq, uint32_t nTime, const char *pszDesc)
{
    AlarmItem it;
    memset(&it, 0, sizeof it);
    it.nKind = nKind;
    it.nSeq = nSeq;
    it.nTime = nTime;
    snprintf(it.szDesc, sizeof it.szDesc, "%s", pszDesc);
    return it;
}

TEST(AlarmText, FourFormsAndTheCut)
{
    const AlarmItem it = Item(ALARM_KIND_GPIO, 7, 1700000000u, "InputId=0,Group=0,Bit=3,Signal=1");
    const std::string head = "ALARM: 7\r\nType: gpio\r\nTime: 1700000000\r\nDescribe: InputId=0,Group=0,Bit=3,Signal=1\r\n";
    // A null path and an empty one both leave their line out, as the first and third rows show.
    // The closing blank line comes in all four forms.
    struct {
        const char *pszRec, *pszSnap, *pszTail;
    } cases[] = {
        {nullptr, nullptr, "\r\n"},
        {"/record/a.rvf", nullptr, "RecFile: /record/a.rvf\r\n\r\n"},
        {"", "/snapshot/s.jpg", "SnapFile: /snapshot/s.jpg\r\n\r\n"},
        {"/record/a.rvf", "/snapshot/s.jpg", "RecFile: /record/a.rvf\r\nSnapFile: /snapshot/s.jpg\r\n\r\n"},
    };
    for (const auto &c : cases) {
        char sz[ALARM_TEXT_MAX];
        int n = FormatAlarmMsg(&it, c.pszRec, c.pszSnap, sz, sizeof sz);
        EXPECT_EQ(head + c.pszTail, sz);
        EXPECT_EQ((int)strlen(sz), n);
    }
    const AlarmItem md = Item(ALARM_KIND_MD, 1, 5, "x");
    const std::string strLong(600, 'r');
    char sz[ALARM_TEXT_MAX + 100];
    // The buffer is 100 bytes larger than the limit, so the cut must come from ALARM_TEXT_MAX and
    // not from the buffer size. The result counts the characters without the terminator.
    EXPECT_EQ(ALARM_TEXT_MAX - 1, FormatAlarmMsg(&md, strLong.c_str(), nullptr, sz, sizeof sz));
    EXPECT_EQ(0, strncmp(sz, "ALARM: 1\r\nType: md\r\n", 20));
    // A kind outside the known ones still gives a complete text, with "unknown" as its type.
    const AlarmItem odd = Item(9, 2, 5, "y");
    FormatAlarmMsg(&odd, nullptr, nullptr, sz, sizeof sz);
    EXPECT_NE(nullptr, strstr(sz, "Type: unknown\r\n"));
}

TEST(AlarmText, AreaRescaledToTheOtherPicture)
{
    const std::string pre = "ALARM: 3\r\nType: md\r\nTime: 9\r\nDescribe: Channel=0,Stream=0,AreaId=1,";
    // Positions and sizes scale by the ratio of the pictures, here 704/352 = 2 and 576/288 = 2. In
    // the second row the area starts at 600,500 and would be 200 by 160, but only 704-600 = 104
    // and 576-500 = 76 are left inside the picture.
    struct {
        const char *pszArea;
        unsigned int w, h, w2, h2;
        const char *pszWant;
    } cases[] = {
        {"Area={176,144,88,72}", 352, 288, 704, 576, "Area={352,288,176,144}"},
        {"Area={300,250,100,80}", 352, 288, 704, 576, "Area={600,500,104,76}"}, // cut at the edges
        {"Area={352,288,176,144}", 704, 576, 352, 288, "Area={176,144,88,72}"},
    };
    for (const auto &c : cases) {
        const std::string in = pre + c.pszArea + "\r\n\r\n";
        char sz[ALARM_TEXT_MAX];
        ASSERT_EQ(1, RescaleAlarmArea(in.c_str(), c.w, c.h, c.w2, c.h2, sz, sizeof sz)) << c.pszArea;
        EXPECT_EQ(pre + c.pszWant + "\r\n\r\n", sz);
    }
    char sz[64];
    // Without an area the result is 0, yet the text is still copied unchanged, so the output can
    // be used either way.
    EXPECT_EQ(0, RescaleAlarmArea("ALARM: 1\r\nType: gpio\r\n", 352, 288, 704, 576, sz, sizeof sz));
    EXPECT_STREQ("ALARM: 1\r\nType: gpio\r\n", sz);
}

TEST(AlarmText, RemoteNamesJoinWithOneSlash)
{
    // Only the last element of the local path is kept. A slash is added when the remote folder
    // lacks one, and an empty folder gives the bare name.
    struct {
        const char *pszRemote, *pszLocal, *pszWant;
    } cases[] = {
        {"upload/", "/snapshot/cam-20240101-101010.jpg", "upload/cam-20240101-101010.jpg"},
        {"upload", "/snapshot/cam-20240101-101010.jpg", "upload/cam-20240101-101010.jpg"},
        {"./", "/record/a.rvf", "./a.rvf"},
        {"", "b.jpg", "b.jpg"},
    };
    for (const auto &c : cases) {
        char sz[128];
        ASSERT_EQ(1, FtpRemoteName(c.pszRemote, c.pszLocal, sz, sizeof sz));
        EXPECT_STREQ(c.pszWant, sz);
    }
    // "upload/long.jpg" needs 16 bytes with its terminator. A name that does not fit is refused,
    // not cut.
    char szSmall[8];
    EXPECT_EQ(0, FtpRemoteName("upload", "/snapshot/long.jpg", szSmall, sizeof szSmall));
}

TEST(AlarmItems, ParsedAndNamed)
{
    AlarmIoItem it;
    // The three numbers are group, bit and active level. The second argument is 0 for an input and
    // 1 for an output.
    ASSERT_EQ(1, ParseAlarmIoItem("0,3,1", 0, &it));
    EXPECT_EQ(0, it.nGroup);
    EXPECT_EQ(3, it.nBit);
    EXPECT_EQ(1, it.nLevel);
    ASSERT_EQ(1, ParseAlarmIoItem("5,7,0", 1, &it));
    EXPECT_EQ(1, it.nOther); // idle level of an active-low output
    // A level of 2 is accepted too, and the idle level is then 0.
    ASSERT_EQ(1, ParseAlarmIoItem("5,6,2", 1, &it));
    EXPECT_EQ(0, it.nOther);
    // Numbers left out at the end do not make the item invalid; the bit becomes 0.
    ASSERT_EQ(1, ParseAlarmIoItem("2", 0, &it));
    EXPECT_EQ(0, it.nBit);
    // Text without a number and a negative group are both refused.
    EXPECT_EQ(0, ParseAlarmIoItem("abc", 0, &it));
    EXPECT_EQ(0, ParseAlarmIoItem("-1,2,1", 0, &it));

    // Separators and control characters are dropped, and the dots of "../" with them, so a
    // nickname cannot lead out of the snapshot folder. When nothing is left, the fallback name is
    // used.
    struct {
        const char *pszNick, *pszWant;
    } names[] = {
        {"cam", "cam"}, {"../../etc/x", "etcx"}, {"a\\b/c", "abc"}, {"..", "ch1-s1"},
        {"", "ch1-s1"}, {"a\rb\x01", "ab"},
    };
    for (const auto &c : names) {
        char sz[64];
        AlarmSafeName(c.pszNick, "ch1-s1", sz, sizeof sz);
        EXPECT_STREQ(c.pszWant, sz) << c.pszNick;
    }
}

TEST(AlarmItems, MotionIntervalPerArea)
{
    // A last time of 0 stands for "never raised", so the first alarm does not wait for the
    // interval.
    EXPECT_EQ(1, MdAlarmDue(0, 1700000000u, 30));    // never raised
    EXPECT_EQ(0, MdAlarmDue(1000, 1010, 30));        // 10 s later: not again
    EXPECT_EQ(1, MdAlarmDue(1000, 1030, 30));
    // The unsigned difference is 0x20 - 0xFFFFFFF0 = 0x30, or 48 s, which is past the 30 s
    // interval.
    EXPECT_EQ(1, MdAlarmDue(0xFFFFFFF0u, 0x20u, 30)); // across the wrap
}

TEST(GpioPure, InputRaisesOnEachChangeIntoItsAlarmLevel)
{
    AlarmIoItem in;
    ASSERT_EQ(1, ParseAlarmIoItem("0,3,1", 0, &in));
    int nAlarms = 0;
    // The item carries the last level from call to call. In 0, 1, 1, 0, 1 only the two rises
    // count; the repeated 1 is no change.
    for (int v : {0, 1, 1, 0, 1})
        nAlarms += GpioInputEdge(&in, v);
    EXPECT_EQ(2, nAlarms);
    AlarmIoItem low;
    ASSERT_EQ(1, ParseAlarmIoItem("0,4,0", 0, &low));
    nAlarms = 0;
    for (int v : {0, 0, 1, 0})
        nAlarms += GpioInputEdge(&low, v);
    EXPECT_EQ(1, nAlarms); // level 0 at start raises nothing; the fall does
}

TEST(GpioPure, ResetButtonByHoldTime)
{
    struct {
        const char *pszName;
        unsigned int uStart;
        int nHoldMs;
        int nWant;
    } cases[] = {
        {"20 ms pulse", 1000, 20, 0},
        {"2 s press", 5000, 2000, 0},
        {"3.5 s hold", 0xFFFFF000u, 3500, 1}, // across the tick wrap
    };
    for (const auto &c : cases) {
        ResetButton b;
        ResetButtonInit(&b);
        int nResets = 0;
        // Adds up the results of all polls and of the release, so a wanted 1 also proves that a
        // long hold reports once and not at every poll past the limit.
        for (int t = 0; t <= c.nHoldMs; t += GPIO_RESET_POLL_MS)
            nResets += ResetButtonStep(&b, 1, c.uStart + (unsigned int)t);
        nResets += ResetButtonStep(&b, 0, c.uStart + (unsigned int)c.nHoldMs + 50);
        EXPECT_EQ(c.nWant, nResets) << c.pszName;
    }
    // Released and held again: a second reset.
    ResetButton b;
    ResetButtonInit(&b);
    int n = 0;
    for (int round = 0; round < 2; round++) {
        for (int t = 0; t <= 3200; t += 50)
            n += ResetButtonStep(&b, 1, 100000u * (round + 1) + (unsigned int)t);
        // The release ends the first hold, which lets the second round, 100 s later on the tick,
        // report again.
        n += ResetButtonStep(&b, 0, 100000u * (round + 1) + 4000);
    }
    EXPECT_EQ(2, n);
}

// ---------------------------------------------------------------- module

std::string DevioPath(const char *pszName) { return g_pEnv->m_strDevio + "/" + pszName; }

// Replaces the whole file, so the line given is the only input state. It reads "group,bit level",
// and the temporary stream is closed, and so flushed, before the return.
void SetInput(const char *pszLine)
{
    std::ofstream(DevioPath("gpio")) << pszLine << "\n";
}

std::string Journal()
{
    std::ifstream f(DevioPath("journal.log"));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int CountBlocks(const std::string &s)
{
    int n = 0;
    // Each alarm text starts with this word once, so the count equals the number of alarms listed.
    for (size_t p = s.find("ALARM: "); p != std::string::npos; p = s.find("ALARM: ", p + 1))
        n++;
    return n;
}

std::string List()
{
    char sz[ALARM_LIST_TEXT_MAX];
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // returning a string.
    EXPECT_EQ(1, GetAlarmList(sz, sizeof sz));
    return sz;
}

template <typename F> bool WaitFor(F f)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check, for a condition that came true during the final sleep.
    return f();
}

class AlarmModule : public ::testing::Test {
protected:
    void Start(const char *pszCfg)
    {
        std::ofstream(g_pEnv->m_strRoot + "/alarm.cfg") << pszCfg;
        ProfileHandle *h = ProfileInit("/alarm.cfg"); // a device path under the root
        ASSERT_NE(nullptr, h);
        ASSERT_EQ(1, InitAlarm(h));
        ProfileUninit(h);
    }
    void TearDown() override
    {
        // The GPIO side, which raises alarms, is closed before the alarm module that receives
        // them.
        GpioClose();
        UninitAlarm();
    }
};

// Input 1 is group 0, bit 3 and raises at level 1; its actions are 0 at first. Output 0 is group
// 2, bit 1 with active level 1, so it idles at 0.
const char kCfg[] = "[ALARM]\nAlarmEnable=1\nNumGPIns=2\nGPIn1=0,3,1\nGPIn1_Actions=0\n"
                    "NumGPOuts=1\nGPOut0=2,1,1\nGPOutInterval=1\n";

TEST_F(AlarmModule, WatchThreadRaisesInputAlarmsListedOldestFirst)
{
    Start(kCfg);
    EXPECT_EQ(0, GetAlarmActions(ALARM_KIND_GPIO, 1));
    // The setting applies at once, without a reload. The index picks the input it belongs to.
    AlarmSetLive("GPIn1_Actions", 1, ALARM_ACTION_DATA_TRACK);
    EXPECT_EQ(ALARM_ACTION_DATA_TRACK, GetAlarmActions(ALARM_KIND_GPIO, 1));
    EXPECT_EQ("", List());
    // The line is low before the watch thread starts, because a first reading only sets the
    // reference and the later rise must count as a change.
    SetInput("0,3 0");
    ASSERT_EQ(0, GpioOpen());
    ASSERT_EQ(1, StartGpioWatchThread());
    // The output went to its idle level at start.
    ASSERT_TRUE(WaitFor([] { return Journal().find("WRITE_BIT") != std::string::npos; })) << Journal();
    SetInput("0,3 1");
    ASSERT_TRUE(WaitFor([] { return CountBlocks(List()) == 1; }));
    SetInput("0,3 0");
    // The fall must have been read before the line rises again. If both changes fell between two
    // polls, the thread would see 1 and 1 and raise no second alarm. Only the newest read in the
    // journal is checked, as older ones may show 0 too.
    ASSERT_TRUE(WaitFor([] {
        const std::string j = Journal();
        size_t p = j.rfind("READ_BIT");
        return p != std::string::npos && j.find("group=0 bit=3 value=0", p) != std::string::npos;
    })) << Journal();
    SetInput("0,3 1");
    ASSERT_TRUE(WaitFor([] { return CountBlocks(List()) == 2; }));
    const std::string s = List();
    EXPECT_NE(std::string::npos, s.find("ALARM: 1\r\nType: gpio\r\n"));
    EXPECT_LT(s.find("ALARM: 1\r\n"), s.find("ALARM: 2\r\n"));
    EXPECT_NE(std::string::npos, s.find("Describe: InputId=1,Group=0,Bit=3,Signal=1\r\n\r\n"));
    // The only action set is the data track, so no snapshot or recording is named.
    EXPECT_EQ(std::string::npos, s.find("SnapFile"));
    EXPECT_EQ(std::string::npos, s.find("RecFile"));
}

TEST_F(AlarmModule, AlarmsOffRaiseNothingAndSetIoStateDrivesOnlyOutputs)
{
    Start(kCfg);
    // An index of -1 is used for a setting of the whole module, not of one input.
    AlarmSetLive("AlarmEnable", -1, 0);
    PostGpioAlarm(1, 0, 3, 1);
    AlarmSetLive("AlarmEnable", -1, 1);
    PostGpioAlarm(1, 0, 3, 1);
    ASSERT_TRUE(WaitFor([] { return CountBlocks(List()) == 1; }));
    EXPECT_NE(std::string::npos, List().find("ALARM: 1\r\n")); // the dropped one took no number

    ASSERT_EQ(0, GpioOpen());
    EXPECT_EQ(1, SetGpioLevel(2, 1, 1));                // configured output
    // The relay line may be driven although the configuration does not list it as an output.
    EXPECT_EQ(1, SetGpioLevel(GPIO_RELAY_GROUP, GPIO_RELAY_BIT, 1));
    EXPECT_EQ(0, SetGpioLevel(0, 3, 1));                // an input
    EXPECT_EQ(0, SetGpioLevel(2, 1, 5));                // not a level
    EXPECT_EQ(1, SetAlarmOutLevel(0, 0));
    // One output is configured, so index 0 is the only one accepted.
    EXPECT_EQ(0, SetAlarmOutLevel(1, 0));
}

} // namespace
