// Front-end chips through the simulated driver nodes: the journal shows every
// request in order, the chip registers what they hold.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devio.h"
#include "hw/frontend.h"
#include "hw/memmap.h"

namespace {

// mkdtemp overwrites the X characters of its argument in place, so it gets the string's own
// buffer, which then holds the real directory name. A failure gives an empty string, and SetUp
// checks for that before it uses the name.
std::string MakeTempDir(const char *pszName)
{
    std::string strTmpl = (std::filesystem::temp_directory_path() / pszName).string() + "-XXXXXX";
    return mkdtemp(&strTmpl[0]) ? strTmpl : std::string();
}

// DEVICE_ROOT is read once per process: set before anything maps a path.
class RootEnv : public ::testing::Environment {
public:
    // Default initialisers run before the constructor's body, so setenv in the constructor already
    // gets the finished path.
    std::string m_strRoot = MakeTempDir("frontend-root");
    RootEnv() { setenv("DEVICE_ROOT", m_strRoot.c_str(), 1); }
    void TearDown() override
    {
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the tear-down.
        std::error_code ec;
        std::filesystem::remove_all(m_strRoot, ec);
    }
};
::testing::Environment *const g_pRoot = ::testing::AddGlobalTestEnvironment(new RootEnv);

// The node paths serve twice: as the text a journal line starts with, and as the key under which
// DevIoSimChipReg looks up a chip's registers.
const char kTvp[] = "/dev/tvp5150";
const char kMt[] = "/dev/misc/mt9d131";
const char kTwA[] = "/dev/misc/tw2815adev";
const char kTwB[] = "/dev/misc/tw2815bdev";
const char kTlv[] = "/dev/misc/tlv320aic31";

// Gives a test its own simulator directory, named by DEVIO_SIM_DIR. The front-end calls leave
// their traces there in journal.log, which Requests filters per node, while Reg reads what a
// simulated chip now holds. The front end keeps descriptors and settings in the process, so SetUp
// and TearDown both close the nodes and reset the simulator; otherwise one test's state would leak
// into the next.
class FrontendTest : public ::testing::Test {
protected:
    std::string m_strDir;

    void SetUp() override
    {
        m_strDir = MakeTempDir("frontend-sim");
        ASSERT_FALSE(m_strDir.empty());
        setenv("DEVIO_SIM_DIR", m_strDir.c_str(), 1);
        // The tests read journal.log inside m_strDir, so a journal setting inherited from the
        // caller's environment is dropped first.
        unsetenv("DEVIO_SIM_JOURNAL");
        // Descriptors kept by an earlier test would belong to the old simulator.
        close_5150();
        close_mt9d131();
        close_tw2815();
        // This setting lives in the process and outlasts a test. It changes the sensor's size
        // request: with 0 the size 1600x1200 is sent as 0x105, while the row with 1 sends 1280x720
        // as plain 0x4.
        FrontendSetVfr(0);
        DevIoSimReset();
    }

    // Closes the kept descriptors while the simulator directory still exists and removes the
    // directory last. Fresh calls this in the middle of a test too, so it has to leave a state
    // from which SetUp can start again.
    void TearDown() override
    {
        close_5150();
        close_mt9d131();
        close_tw2815();
        unsetenv("DEVIO_SIM_DIR");
        DevIoSimReset();
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }

    // Reads the whole journal again on each call, so the result covers what was logged since the
    // directory was made. If there is no journal file yet, the stream fails, the loop ends at once
    // and the list is empty; the tests for refused calls depend on that.
    std::vector<std::string> JournalLines() const
    {
        std::ifstream in(m_strDir + "/journal.log");
        std::vector<std::string> v;
        for (std::string s; std::getline(in, s);)
            v.push_back(s);
        return v;
    }

    // The requests on one node in order, as "NAME field", where field is the
    // journal's text after the name up to " -> " (cut to its first word
    // for the codec: the control word).
    std::vector<std::string> Requests(const std::string &strPath) const
    {
        std::vector<std::string> v;
        for (const std::string &s : JournalLines()) {
            // The space after the path is part of the comparison, so a node whose path merely
            // begins with strPath does not match. A line shorter than the prefix compares unequal
            // and is skipped too.
            if (s.compare(0, strPath.size() + 1, strPath + " ") != 0)
                continue;
            std::string strRest = s.substr(strPath.size() + 1);
            // Register notes and the opening and closing of the node are not requests. A test that
            // must prove a node was never opened therefore looks at JournalLines instead.
            if (strRest.compare(0, 4, "reg ") == 0 || strRest.compare(0, 5, "open ") == 0 ||
                strRest.compare(0, 5, "close") == 0)
                continue;
            // Drops the result: "MT9D131_SET_CONTRAST value=0x21 -> 0" becomes
            // "MT9D131_SET_CONTRAST value=0x21". Without an arrow, find gives npos and the whole
            // text stays.
            std::string strHead = strRest.substr(0, strRest.find(" -> "));
            // nWord is the position of the space before "word=", so the search for the end of the
            // value starts one further on. Starting at nWord would find that same space and cut
            // the word off. If nothing follows the value, the text is kept whole.
            size_t nWord = strHead.find(" word=");
            if (nWord != std::string::npos)
                strHead = strHead.substr(0, strHead.find(' ', nWord + 1));
            v.push_back(strHead);
        }
        return v;
    }

    // A fresh simulator directory and closed descriptors, for one row of a table.
    void Fresh()
    {
        // Removing the directory also removes its journal and its list of absent nodes, so a row
        // is judged by its own requests alone. The fixture's final TearDown then cleans up the
        // directory made last.
        TearDown();
        SetUp();
    }

    // Makes the simulator treat the listed nodes as missing; callers put one path on a line and
    // end it with a newline. The file is rewritten, so a second call replaces the list. Call it
    // after Fresh, which would otherwise discard the file with the old directory.
    void Absent(const std::string &strPaths) const
    {
        std::ofstream out(m_strDir + "/absent");
        out << strPaths;
    }

    static unsigned int Reg(const char *pszPath, unsigned int nReg)
    {
        // A start value unlike the ones the tests write, so a lookup that stored nothing cannot
        // pass for a register holding 0.
        unsigned int v = 0xDEADBEEF;
        EXPECT_EQ(DevIoSimChipReg(pszPath, nReg, &v), 1) << pszPath << " reg 0x" << std::hex << nReg;
        return v;
    }
};

// Runs fn with standard output captured; its result into *pnResult.
std::string Captured(const std::function<int()> &fn, int *pnResult)
{
    // googletest allows one capture of standard output at a time, so fn must not start another.
    // The text is the return value, which is why fn's own result travels through the pointer.
    testing::internal::CaptureStdout();
    *pnResult = fn();
    return testing::internal::GetCapturedStdout();
}

using Seq = std::vector<std::string>;

// The codec's control word through the full set-up, for two input types.
const Seq kCodecLineIn40 = {
    "TLV320_SET_TRANSFER_MODE word=0x00000000",   "TLV320_SET_LEFT_DAC_ROUTE word=0x00000000",
    "TLV320_SET_RIGHT_DAC_ROUTE word=0x00000000", "TLV320_SET_LEFT_DAC_POWER word=0x00000040",
    "TLV320_SET_RIGHT_DAC_POWER word=0x00000040", "TLV320_SET_CTRL_MODE word=0x00000040",
    "TLV320_SET_DATA_LENGTH word=0x00000040",     "TLV320_SET_LEFT_DAC_VOL word=0x00000060",
    "TLV320_SET_RIGHT_DAC_VOL word=0x00000060",   "TLV320_SET_LEFT_LINEOUT word=0x00000060",
    "TLV320_SET_RIGHT_LINEOUT word=0x00000060",   "TLV320_SET_LEFT_INPUT_GAIN word=0x00000A40",
    "TLV320_SET_RIGHT_INPUT_GAIN word=0x00000A40", "TLV320_SET_LEFT_INPUT word=0x00000040",
    "TLV320_SET_RIGHT_INPUT word=0x00000040",     "TLV320_SET_MIC_BIAS word=0x00000040",
    "TLV320_SET_LEFT_ADC_POWER word=0x000007C0",  "TLV320_SET_RIGHT_ADC_POWER word=0x000007C0",
};

// Product type set-up: every request of the board's chips in order.
TEST_F(FrontendTest, SetUpPerProductType)
{
    // One board: the configuration passed to InitFrontend, the requests expected per node, and a
    // line that must appear in the output.
    struct Case {
        FrontendCfg cfg;
        std::vector<std::pair<const char *, Seq>> vecNodes; // nodes and their requests
        const char *pszLog;                                   // a line the set-up prints
    };
    // A node listed with an empty sequence must get no request at all; a node that is not listed
    // is not checked. The 40 in each configuration is the volume, seen in the codec's gain word
    // 0x00000A40: half of 40 is 20, and 20 << 7 is 0xA00, beside the 0x40 set earlier. On the
    // tw2815 board the codec stays untouched and the tw2815 pair gets the audio requests.
    const Case aCases[] = {
        {{FRONTEND_CCD_5150, 0, 0, 40, 704, 576}, {{kTvp, {}}, {kTlv, kCodecLineIn40}}, "Input use LineIn\n"},
        {{FRONTEND_CMOS_QOND, 0, 0, 40, 1280, 720}, {{kTvp, {}}, {kMt, {}}, {kTlv, kCodecLineIn40}},
         "Tlv320_CfgAudio(0, 0, 0, 0, 40)\n"},
        {{FRONTEND_CMOS_9D131, 0, 0, 40, 640, 480},
         {{kMt, {"MT9D131_SET_IMAGE_SIZE value=0x102"}}, {kTlv, kCodecLineIn40}},
         "mt9d131_SetImageSize(chn: 0, val: 2)\n"},
        {{FRONTEND_CMOS_9D131, 1, 0, 40, 1600, 1200},
         {{kMt, {"MT9D131_SET_IMAGE_SIZE value=0x5"}}, {kTlv, kCodecLineIn40}},
         "mt9d131_SetImageSize(chn: 0, val: 5)\n"},
        {{FRONTEND_CCD_2815, 0, 0, 40, 704, 576},
         {{kTwA,
           {"TW2815_SET_SAMPLE_RATE value=0", "TW2815_SET_BIT_WIDTH value=0", "TW2815_SET_AUDIO_OUTPUT value=8",
            "TW2815_SET_MIX_OUTPUT value=1", "TW2815_SET_VIDEO_MODE chn=0 value=0x2",
            "TW2815_SET_VIDEO_MODE chn=1 value=0x3"}},
          {kTwB,
           {"TW2815_WRITE_REG addr=0x6C value=0x42", "TW2815_SET_CASCADE_RATE value=0",
            "TW2815_SET_CASCADE_WIDTH value=0", "TW2815_SET_RECORD_CHN value=0", "TW2815_SET_RECORD_CHN value=1",
            "TW2815_SET_RECORD_CHN value=2", "TW2815_SET_RECORD_CHN value=3", "TW2815_SET_CASCADE",
            "TW2815_SET_VIDEO_MODE chn=0 value=0x2", "TW2815_SET_VIDEO_MODE chn=1 value=0x3"}},
          {kTlv, {}}},
         "tw2815_set_audio()\n"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE("product type " + std::to_string(c.cfg.nProductType));
        // Without a new directory the journal would still hold the previous board's requests, and
        // comparing whole sequences would fail.
        Fresh();
        int r;
        std::string strOut = Captured([&] { return InitFrontend(&c.cfg); }, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(strOut.find(c.pszLog), std::string::npos) << strOut;
        for (const auto &node : c.vecNodes)
            EXPECT_EQ(Requests(node.first), node.second) << node.first;
        UninitFrontend(c.cfg.nProductType);
    }
    // A null configuration and an unknown type give -1 instead of a crash or a silent success.
    // Type 4 lies just past 3, the number the tests use for the tw2815 board.
    EXPECT_EQ(InitFrontend(nullptr), -1);
    FrontendCfg bad = {4, 0, 0, 40, 0, 0};
    EXPECT_EQ(InitFrontend(&bad), -1);
}

// The codec calls on their own: master, rate, microphone inputs, clamping.
TEST_F(FrontendTest, CodecControlWords)
{
    // One codec call and the exact requests it must send; pszName labels the row in a failure
    // message.
    struct Case {
        const char *pszName;
        std::function<int()> fn;
        Seq seq;
    };
    // One word is carried from request to request, each changing its own bits, so a wrong bit
    // shows in the later rows as well. The gain is half the volume, shifted by 7: volume 150
    // counts as 100, giving 50 << 7 = 0x1900; volume 61 gives 30 << 7 = 0xF00, the half rounded
    // down; volume -5 counts as 0.
    const Case aCases[] = {
        {"master, rate code 1, mode 1, mic 1, volume 150",
         [] { return Tlv320_CfgAudio(1, 1, 1, 1, 150); },
         {"TLV320_SET_TRANSFER_MODE word=0x00800000", "TLV320_SET_ADC_SAMPLE word=0x00810000",
          "TLV320_SET_DAC_SAMPLE word=0x00810000", "TLV320_SET_LEFT_DAC_ROUTE word=0x00810000",
          "TLV320_SET_RIGHT_DAC_ROUTE word=0x00810000", "TLV320_SET_LEFT_DAC_POWER word=0x00810040",
          "TLV320_SET_RIGHT_DAC_POWER word=0x00810040", "TLV320_SET_CTRL_MODE word=0x00910040",
          "TLV320_SET_DATA_LENGTH word=0x00910040", "TLV320_SET_LEFT_DAC_VOL word=0x00910060",
          "TLV320_SET_RIGHT_DAC_VOL word=0x00910060", "TLV320_SET_LEFT_LINEOUT word=0x00910060",
          "TLV320_SET_RIGHT_LINEOUT word=0x00910060", "TLV320_SET_LEFT_INPUT_GAIN word=0x00911940",
          "TLV320_SET_RIGHT_INPUT_GAIN word=0x00911940", "TLV320_SET_LEFT_INPUT word=0x00911FC0",
          "TLV320_SET_RIGHT_INPUT word=0x00911FC0", "TLV320_SET_MIC_BIAS word=0x00910140",
          "TLV320_SET_LEFT_ADC_POWER word=0x02910040", "TLV320_SET_RIGHT_ADC_POWER word=0x02910040"}},
        {"input 2, volume 61",
         [] { return Tlv320_CfgInput(2, 61); },
         {"TLV320_SET_LEFT_INPUT_GAIN word=0x00000F00", "TLV320_SET_RIGHT_INPUT_GAIN word=0x00000F00",
          "TLV320_SET_LEFT_INPUT word=0x00000F80", "TLV320_SET_RIGHT_INPUT word=0x00000F80",
          "TLV320_SET_MIC_BIAS word=0x00000100", "TLV320_SET_LEFT_ADC_POWER word=0x00000040",
          "TLV320_SET_RIGHT_ADC_POWER word=0x00000040"}},
        {"volume -5 clamped to 0",
         [] { return Tlv320_SetAudioVolume(-5); },
         {"TLV320_SET_LEFT_INPUT_GAIN word=0x00000000", "TLV320_SET_RIGHT_INPUT_GAIN word=0x00000000"}},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        Fresh();
        EXPECT_EQ(c.fn(), 0);
        EXPECT_EQ(Requests(kTlv), c.seq);
        // Opened and closed within the call.
        std::vector<std::string> v = JournalLines();
        // back() on an empty vector is undefined, so the test stops here if the call logged
        // nothing.
        ASSERT_FALSE(v.empty());
        // The close has to be the journal's very last line, so no request may follow it and no
        // descriptor stays open after the call.
        EXPECT_EQ(v.back(), std::string(kTlv) + " close -> 0");
    }
    Fresh();
    // A sample-rate code without a field costs no descriptor.
    int r;
    // The 5 is the code without a field. It must be refused before the node is opened, so the
    // journal, empty since Fresh, stays empty. JournalLines is used because Requests would hide an
    // open line.
    std::string strOut = Captured([] { return Tlv320_CfgAudio(0, 1, 5, 0, 40); }, &r);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(JournalLines().empty());
}

// Every colour control lands in its chip's register for the colour type.
TEST_F(FrontendTest, ImageControlsReachTheChipRegisters)
{
    // One control set through SetImageColor, with the chip register that must then hold nValue and
    // the text the chip's function prints.
    struct Case {
        int nProduct, nChn, nType, nValue;
        const char *pszPath;
        unsigned int nReg;
        const char *pszLog;
    };
    // The printed type is the chip's own number, not the common colour constant: contrast shows as
    // 4 for tvp5150, 6 for mt9d131 and 57 for tw2815. The value is printed in hex, so 255 appears
    // as ff. On tvp5150 the channel does not choose the register, while tw2815 adds
    // TW2815_REG_CHN(n) for channel n.
    const Case aCases[] = {
        {0, 0, FRONTEND_COLOR_CONTRAST, 0x11, kTvp, TVP5150_REG_CONTRAST, "tvp5150_SetImageColor(chn: 0, type: 4, val: 11)\n"},
        {0, 0, FRONTEND_COLOR_BRIGHTNESS, 255, kTvp, TVP5150_REG_BRIGHTNESS, "tvp5150_SetImageColor(chn: 0, type: 3, val: ff)\n"},
        {0, 3, FRONTEND_COLOR_HUE, 0, kTvp, TVP5150_REG_HUE, "tvp5150_SetImageColor(chn: 3, type: 5, val: 0)\n"},
        {0, 1, FRONTEND_COLOR_SATURATION, 0x44, kTvp, TVP5150_REG_SATURATION, "(chn: 1, type: 6, val: 44)"},
        {2, 0, FRONTEND_COLOR_CONTRAST, 0x21, kMt, DEVIO_SIM_REQ_REG(MT9D131_SET_CONTRAST), "mt9d131_SetImageColor(chn: 0, type: 6, val: 21)\n"},
        {2, 0, FRONTEND_COLOR_BRIGHTNESS, 0x22, kMt, DEVIO_SIM_REQ_REG(MT9D131_SET_BRIGHTNESS), "(chn: 0, type: 5, val: 22)"},
        {2, 0, FRONTEND_COLOR_HUE, 0x23, kMt, DEVIO_SIM_REQ_REG(MT9D131_SET_HUE), "(chn: 0, type: 7, val: 23)"},
        {2, 0, FRONTEND_COLOR_SATURATION, 0x24, kMt, DEVIO_SIM_REQ_REG(MT9D131_SET_SATURATION), "(chn: 0, type: 8, val: 24)"},
        {3, 2, FRONTEND_COLOR_CONTRAST, 0x31, kTwA, TW2815_REG_CHN(2) + TW2815_REG_CONTRAST, "tw2815_SetImageColor(chn: 2, type: 57, val: 31)\n"},
        {3, 0, FRONTEND_COLOR_BRIGHTNESS, 0x32, kTwA, TW2815_REG_CHN(0) + TW2815_REG_BRIGHTNESS, "(chn: 0, type: 64, val: 32)"},
        {3, 3, FRONTEND_COLOR_HUE, 0x33, kTwA, TW2815_REG_CHN(3) + TW2815_REG_HUE, "(chn: 3, type: 55, val: 33)"},
        {3, 1, FRONTEND_COLOR_SATURATION, 0x34, kTwA, TW2815_REG_CHN(1) + TW2815_REG_SATURATION, "(chn: 1, type: 56, val: 34)"},
    };
    // The rows share one simulator without Fresh. Each has a value of its own, so what an earlier
    // row wrote cannot satisfy a later check.
    for (const Case &c : aCases) {
        SCOPED_TRACE(std::string(c.pszPath) + " type " + std::to_string(c.nType));
        int r;
        std::string strOut = Captured([&] { return SetImageColor(c.nProduct, c.nChn, c.nType, c.nValue); }, &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(Reg(c.pszPath, c.nReg), (unsigned int)c.nValue);
        EXPECT_NE(strOut.find(c.pszLog), std::string::npos) << strOut;
    }
    unsigned int v;
    // Here 0 is the wanted result, where Reg expects 1: contrast for channel 2 went to the first
    // tw2815 chip and must not have reached the second one.
    EXPECT_EQ(DevIoSimChipReg(kTwB, TW2815_REG_CHN(2) + TW2815_REG_CONTRAST, &v), 0) << "only the a chip";

    // An input's four controls in the start-up order.
    Fresh();
    // The four values differ, so two controls swapped on the way would show. They are listed in
    // the order in which the requests are expected: brightness, contrast, hue, saturation.
    FrontendImage img = {0x80, 0x81, 0x10, 0x82};
    EXPECT_EQ(FrontendApplyImage(FRONTEND_CCD_5150, 0, &img), 0);
    EXPECT_EQ(Requests(kTvp), (Seq{"TVP5150_SET_BRIGHTNESS value=0x80", "TVP5150_SET_CONTRAST value=0x81",
                                   "TVP5150_SET_HUE value=0x10", "TVP5150_SET_SATURATION value=0x82"}));
    // This board has no colour controls, which SetImageColor refuses as well.
    EXPECT_EQ(FrontendApplyImage(FRONTEND_CMOS_QOND, 0, &img), -1);
}

// Refused before any node is opened: nothing reaches the journal.
TEST_F(FrontendTest, OutOfRangeControlsRefused)
{
    // One SetImageColor call that has to return -1, with the message it must print, if one is
    // expected.
    struct Case {
        int nProduct, nChn, nType, nValue;
        const char *pszLog; // null: no particular text
    };
    // The limits are tested just outside: values 0 and 255 and channel 3 are accepted in the
    // previous test, so -1, 256 and channel 4 are the nearest refused ones.
    const Case aCases[] = {
        {0, 0, FRONTEND_COLOR_BRIGHTNESS, -1, nullptr},  {0, 0, FRONTEND_COLOR_BRIGHTNESS, 256, nullptr},
        {2, 0, FRONTEND_COLOR_HUE, -1, nullptr},         {2, 0, FRONTEND_COLOR_HUE, 256, nullptr},
        {3, 0, FRONTEND_COLOR_CONTRAST, -1, nullptr},    {3, 0, FRONTEND_COLOR_CONTRAST, 300, nullptr},
        {0, 4, FRONTEND_COLOR_BRIGHTNESS, 1, nullptr},   {3, -1, FRONTEND_COLOR_BRIGHTNESS, 1, nullptr},
        {0, 0, 0, 1, "Invalid color type: 0!\n"},        {3, 0, 5, 1, "Invalid color type: 5!\n"},
        {FRONTEND_CMOS_QOND, 0, FRONTEND_COLOR_BRIGHTNESS, 1, nullptr},
        {4, 0, FRONTEND_COLOR_BRIGHTNESS, 1, nullptr},   {-1, 0, FRONTEND_COLOR_BRIGHTNESS, 1, nullptr},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE("product " + std::to_string(c.nProduct) + " chn " + std::to_string(c.nChn) + " type " +
                     std::to_string(c.nType) + " value " + std::to_string(c.nValue));
        int r;
        std::string strOut = Captured([&] { return SetImageColor(c.nProduct, c.nChn, c.nType, c.nValue); }, &r);
        EXPECT_EQ(r, -1);
        // find must not be given a null pointer, so rows without an expected text skip the check.
        if (c.pszLog) {
            EXPECT_NE(strOut.find(c.pszLog), std::string::npos) << strOut;
        }
    }
    // One check after the loop is enough: nothing clears the journal between rows, so a node
    // opened by a single one of them would still show here.
    EXPECT_TRUE(JournalLines().empty());
    // The direct calls check their own arguments too. Size code 5 and decoder inputs 0 and 1 are
    // used elsewhere in these tests, so 6 and 2 are the next values up.
    EXPECT_EQ(mt9d131_SetImageSize(0, 6), -1);
    EXPECT_EQ(mt9d131_SetImageSize(4, 2), -1);
    EXPECT_EQ(SetVideoInputChn(2), -1);
    EXPECT_EQ(tw2815_set_audio(2, 0, 8, 1), -1);
    EXPECT_EQ(tw2815_set_audio(0, -1, 8, 1), -1);
    EXPECT_TRUE(JournalLines().empty());
}

// A board without the chip: the call fails with the open texts.
TEST_F(FrontendTest, MissingNodeFails)
{
    // A node made absent, a call that needs it, and the messages that must all appear in its
    // output.
    struct Case {
        const char *pszAbsent;
        std::function<int()> fn;
        std::vector<const char *> vecLog;
    };
    // Declared ahead of the table because a row's lambda captures it by reference; the last part
    // of the test uses it again.
    FrontendCfg cfg5150 = {FRONTEND_CCD_5150, 0, 0, 40, 704, 576};
    // The tw2815_set_mode row hides just the second chip: one missing chip of the pair is enough
    // to fail the call. The memmap row turns the returned pointer into 0 or -1, so that it fits
    // the same check as the others.
    const Case aCases[] = {
        {kTvp, [] { return SetImageColor(0, 0, FRONTEND_COLOR_HUE, 1); }, {"can't open 5150\n", "open_5150() failed!"}},
        {kTvp, [] { return SetVideoInputChn(1); }, {"SetVideoInputChn(InputChnId=1)\n", "can't open 5150\n"}},
        {kTvp, [&] { return InitFrontend(&cfg5150); }, {"can't open 5150\n"}},
        {kMt, [] { return SetImageColor(2, 0, FRONTEND_COLOR_HUE, 1); }, {"can't open mt9d131\n", "open_mt9d131() failed!"}},
        {kMt, [] { return open_mt9d131(); }, {"can't open mt9d131\n"}},
        {kTwA, [] { return SetImageColor(3, 0, FRONTEND_COLOR_HUE, 1); }, {"can't open tw2815a\n", "open_tw2815() failed!"}},
        {kTwB, [] { return tw2815_set_mode(); }, {"can't open tw2815b\n", "open_tw2815() failed!"}},
        {kTlv, [] { return Tlv320_CfgAudio(0, 0, 0, 0, 40); }, {"can't open tlv320,/dev/misc/tlv320aic31\n"}},
        {kTlv, [] { return Tlv320_CfgInput(1, 40); }, {"can't open tlv320,/dev/misc/tlv320aic31\n"}},
        {kTlv, [] { return Tlv320_SetAudioVolume(40); }, {"can't open tlv320,/dev/misc/tlv320aic31\n"}},
        {"/dev/mem", [] { return memmap(0x9006004CUL, 4) ? 0 : -1; }, {"memmap():open /dev/mem error!\n"}},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszAbsent);
        Fresh();
        // Has to follow Fresh, since the list of absent nodes lies in the directory Fresh has just
        // made.
        Absent(std::string(c.pszAbsent) + "\n");
        int r;
        std::string strOut = Captured(c.fn, &r);
        EXPECT_EQ(r, -1);
        for (const char *psz : c.vecLog)
            EXPECT_NE(strOut.find(psz), std::string::npos) << psz << " in:\n" << strOut;
    }
    // The pair opens together or not at all; the chip that did open is closed.
    Fresh();
    Absent(std::string(kTwB) + "\n");
    EXPECT_EQ(open_tw2815(), -1);
    std::vector<std::string> v = JournalLines();
    // The close line proves both that the first chip had been opened and that it was released
    // again. It is searched for in the whole journal, so its place relative to the failed open
    // does not matter.
    EXPECT_NE(std::find(v.begin(), v.end(), std::string(kTwA) + " close -> 0"), v.end());

    // A codec missing from a board with a video chip leaves it without audio.
    Fresh();
    Absent(std::string(kTlv) + "\n");
    int r;
    std::string strOut = Captured([&] { return InitFrontend(&cfg5150); }, &r);
    // The set-up still returns 0 and just prints a warning. With the same configuration a missing
    // tvp5150 gives -1 in the table above: the video chip is required, the codec is not.
    EXPECT_EQ(r, 0);
    EXPECT_NE(strOut.find("Tlv320_CfgAudio() failed! NO AUDIO FUNCTION.\n"), std::string::npos);
}

// Sensor size codes, the grey/colour switch and the decoder's input.
TEST_F(FrontendTest, SensorAndDecoderSwitches)
{
    // A picture size, the setting passed to FrontendSetVfr, and the one request it should cause.
    struct Size {
        int nVfr, nWidth, nHeight;
        const char *pszReq; // null: no request
    };
    // The request is a size code, with 0x100 added when nVfr is 0: 640x480 has code 2 and is sent
    // as 0x102, while 1280x720 with nVfr 1 is sent as plain 0x4. A size without a code, 800x600,
    // sends nothing, yet the call returns 0.
    const Size aSizes[] = {{0, 640, 480, "MT9D131_SET_IMAGE_SIZE value=0x102"},
                           {0, 320, 240, "MT9D131_SET_IMAGE_SIZE value=0x101"},
                           {1, 1280, 720, "MT9D131_SET_IMAGE_SIZE value=0x4"},
                           {0, 1600, 1200, "MT9D131_SET_IMAGE_SIZE value=0x105"},
                           {0, 800, 600, nullptr}};
    // mt9d131_SetResolution does not open the sensor itself, and SetUp has closed it, so the call
    // must fail. The rows below open it first.
    EXPECT_EQ(mt9d131_SetResolution(640, 480), -1) << "sensor not open";
    for (const Size &s : aSizes) {
        SCOPED_TRACE(std::to_string(s.nWidth) + "x" + std::to_string(s.nHeight));
        Fresh();
        ASSERT_EQ(open_mt9d131(), 0);
        // Must come after Fresh, because SetUp puts the setting back to 0.
        FrontendSetVfr(s.nVfr);
        EXPECT_EQ(mt9d131_SetResolution(s.nWidth, s.nHeight), 0);
        EXPECT_EQ(Requests(kMt), s.pszReq ? Seq{s.pszReq} : Seq{});
    }

    // Grey and colour; a closed sensor sees nothing.
    EXPECT_EQ(SetColorMode(0), 0);
    // The sensor is still open from the last row of the loop. Grey and colour differ in the lowest
    // bit of the register: 0x6440 and 0x6441.
    EXPECT_EQ(Reg(kMt, MT9D131_REG_COLOR_MODE), 0x6440u);
    int r;
    EXPECT_NE(Captured([] { return SetColorMode(1); }, &r).find("mt9d131 Switch to COLOR\n"), std::string::npos);
    EXPECT_EQ(Reg(kMt, MT9D131_REG_COLOR_MODE), 0x6441u);
    close_mt9d131();
    // With the sensor closed the call still prints its text and returns 0, but the register keeps
    // 0x6441 from the colour switch before.
    EXPECT_NE(Captured([] { return SetColorMode(0); }, &r).find("mt9d131 Switch to GREY\n"), std::string::npos);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Reg(kMt, MT9D131_REG_COLOR_MODE), 0x6441u);

    // Decoder inputs 0 and 1 are the chip's AIP1A and AIP1B.
    EXPECT_EQ(SetVideoInputChn(1), 0);
    // No open call is needed first, as SetVideoInputChn opens the decoder itself. Input 1 is tried
    // before input 0, so that the second call has something to change back.
    EXPECT_EQ(Reg(kTvp, TVP5150_REG_INPUT), TVP5150_INPUT_AIP1B);
    EXPECT_EQ(SetVideoInputChn(0), 0);
    EXPECT_EQ(Reg(kTvp, TVP5150_REG_INPUT), TVP5150_INPUT_AIP1A);
}

// Ranges within one page share a single mapping, which lasts until the last of them is released.
// The test follows this through the mmap and munmap lines of the journal and through the distance
// between the returned pointers.
TEST_F(FrontendTest, MemmapSharesPages)
{
    const unsigned long kReg = 0x9006004CUL;
    EXPECT_EQ(memmap(kReg, 0), nullptr);
    // An address that memmap never handed out is refused.
    EXPECT_EQ(memunmap((void *)&kReg), -1);

    auto *p1 = static_cast<volatile unsigned int *>(memmap(kReg, 4));
    auto *p2 = static_cast<volatile unsigned int *>(memmap(0x90060100UL, 8));
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    // Both registers lie in the page at 0x90060000, so with one mapping the pointers are as far
    // apart as the physical addresses: 0x100 - 0x4C = 0xB4 bytes. Two separate mappings would give
    // some other distance.
    EXPECT_EQ((const volatile char *)p2 - (const volatile char *)p1, 0x100 - 0x4C) << "one mapping";
    *p1 |= 0x20000000U;
    unsigned int v = 0;
    // Read back by physical address, which shows that p1 points at the register itself and not at
    // the start of its page.
    ASSERT_EQ(DevIoSimMemRead32(kReg, &v), 1);
    EXPECT_EQ(v, 0x20000000U);

    // Counts the journal lines that begin with pszWhat; each comparison adds 0 or 1.
    auto CountMaps = [this](const char *pszWhat) {
        size_t n = 0;
        for (const std::string &s : JournalLines())
            n += s.compare(0, strlen(pszWhat), pszWhat) == 0;
        return n;
    };
    EXPECT_EQ(CountMaps("/dev/mem mmap "), 1u);
    // Releases the second user first: the mapping must survive, because p1 still points into it.
    EXPECT_EQ(memunmap((void *)p2), 0);
    EXPECT_EQ(CountMaps("/dev/mem munmap "), 0u) << "still referenced";
    int r;
    EXPECT_NE(Captured([&] { return memunmap((void *)p1); }, &r).find("memunmap(): map node will be remove!"),
              std::string::npos);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(CountMaps("/dev/mem munmap "), 1u);
    // A second release finds no mapping any more and must fail rather than unmap something again.
    EXPECT_EQ(memunmap((void *)p1), -1) << "gone";

    // A range across a page boundary maps both pages.
    unsigned long nPage = (unsigned long)sysconf(_SC_PAGESIZE);
    // With 4096-byte pages nEdge is 0x90061000, and the four bytes from nEdge - 2 run from
    // 0x90060FFE to 0x90061001. The mapping must then start at 0x90060000 and be 0x2000 long.
    // Using the real page size keeps this right on systems with larger pages.
    unsigned long nEdge = 0x90060000UL + nPage;
    auto *p3 = static_cast<char *>(memmap(nEdge - 2, 4));
    ASSERT_NE(p3, nullptr);
    char szWant[96];
    // The space at the end closes the length field, so a longer number that starts with the same
    // digits does not match.
    snprintf(szWant, sizeof szWant, "/dev/mem mmap phys=0x%lx len=0x%lx ", nEdge - nPage, 2 * nPage);
    EXPECT_EQ(JournalLines().back().compare(0, strlen(szWant), szWant), 0) << JournalLines().back();
    // p3 + 3 is the last byte of the range and lies in the second page: an address inside the
    // mapping releases it, not just the one memmap returned.
    EXPECT_EQ(memunmap(p3 + 3), 0);
}

// A merge thread, the work-signal thread and a teardown may meet on one node:
// requests and closes stay serialised (checked under ThreadSanitizer).
TEST_F(FrontendTest, ConcurrentCallsAndCloses)
{
    // The capture starts before the threads and ends after both joins, so it does not change while
    // they print.
    testing::internal::CaptureStdout();
    // The last round writes 199, the value checked at the end. The mask keeps the value within 0
    // to 255, though i does not reach 256 here.
    std::thread t1([] {
        for (int i = 0; i < 200; i++)
            SetImageColor(FRONTEND_CCD_5150, 0, FRONTEND_COLOR_BRIGHTNESS, i & 0xFF);
    });
    std::thread t2([] {
        for (int i = 0; i < 200; i++) {
            SetVideoInputChn(i & 1);
            // Closes the node 20 times while the other thread may be using it, so each side has to
            // cope with a node that was closed and must be opened again.
            if (i % 10 == 0)
                close_5150();
        }
    });
    t1.join();
    t2.join();
    testing::internal::GetCapturedStdout();
    // The simulator keeps register values across closes, so the last brightness written is still
    // there, however the two threads interleaved.
    EXPECT_EQ(Reg(kTvp, TVP5150_REG_BRIGHTNESS), 199u);
    // EBADF in the journal would mean that a request had gone out on a descriptor the other thread
    // had already closed.
    for (const std::string &s : JournalLines())
        EXPECT_EQ(s.find("EBADF"), std::string::npos) << s;
}

} // namespace
