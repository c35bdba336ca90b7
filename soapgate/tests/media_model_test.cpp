// Tables of the media model's pure parts: the resolution tables both ways,
// the strict token rule, names, and the stream URI a profile announces.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "media_model.h"

namespace {

// A configuration text seen through a profile handle, as ProfileInit makes one.
struct TextCfg {
    explicit TextCfg(const std::string &strText) : s(strText)
    {
        // Fields that are not set below stay zero.
        memset(&h, 0, sizeof h);
        strcpy(h.szFileName, "test.cfg");
        // The handle points into this object's own string, so the TextCfg must outlive every use
        // of h, and a copy of it would still point at the original's text.
        h.pszText = &s[0];
        h.nLength = (int32_t)s.size();
    }
    ProfileHandle h;
    std::string s;
};

} // namespace

// The same name gives different sizes by sensor and norm: CIF on sensor 0 is 352x288 with norm 0
// and 352x240 with norm 1. Names match in either case but only as a whole, so "CIFX" fails. A name
// that the sensor lacks, an unknown sensor and "CUSTOM" all return 0.
TEST(MediaResolution, NameToSize)
{
    struct Case {
        int nSensor, nNorm;
        const char *pszName;
        int nOk, nWidth, nHeight;
    } aCase[] = {
        {0, 1, "cif", 1, 352, 240},     {0, 0, "CIF", 1, 352, 288},      {3, 0, "2CIF", 1, 704, 288},
        {3, 1, "4cif", 1, 704, 480},    {0, 0, "QCIF", 1, 176, 144},     {1, 0, "2CIF", 0, 0, 0},
        {1, 1, "QCIF", 1, 160, 112},    {1, 0, "1.0mega", 1, 1280, 720}, {1, 0, "2.0MEGA", 0, 0, 0},
        {2, 0, "2CIF", 0, 0, 0},    {2, 1, "2.0MEGA", 1, 1600, 1200}, {0, 0, "1.0MEGA", 0, 0, 0},
        {4, 0, "CIF", 0, 0, 0},         {-1, 0, "CIF", 0, 0, 0},         {0, 0, "CUSTOM", 0, 0, 0},
        {0, 0, "", 0, 0, 0},            {0, 0, "CIFX", 0, 0, 0},
    };
    for (const Case &c : aCase) {
        int w = 0, h = 0;
        EXPECT_EQ(ResolutionNameToSize(c.nSensor, c.nNorm, c.pszName, &w, &h), c.nOk) << c.pszName << " " << c.nSensor;
        // The outputs are compared only on success; what they hold after a refusal is left open.
        if (c.nOk) {
            EXPECT_EQ(w, c.nWidth) << c.pszName;
            EXPECT_EQ(h, c.nHeight) << c.pszName;
        }
    }
}

// The reverse lookup always yields a name: a size the sensor's table lacks, or an unknown sensor,
// reads as "CUSTOM". 640x480 is "4CIF" on sensor 1 but "CUSTOM" on sensor 0. A norm of 5 finds
// 352x240 just as norm 1 does.
TEST(MediaResolution, SizeToName)
{
    struct Case {
        int nSensor, nNorm, nWidth, nHeight;
        const char *pszName;
    } aCase[] = {
        {1, 0, 640, 480, "4CIF"},  {0, 0, 640, 480, "CUSTOM"}, {0, 0, 352, 288, "CIF"},   {0, 0, 352, 240, "CUSTOM"},
        {0, 5, 352, 240, "CIF"},   {2, 0, 1600, 1200, "2.0MEGA"}, {1, 0, 1600, 1200, "CUSTOM"},
        {3, 1, 704, 240, "2CIF"},  {1, 0, 0, 0, "CUSTOM"},     {7, 0, 352, 288, "CUSTOM"},
    };
    for (const Case &c : aCase)
        EXPECT_STREQ(ResolutionSizeToName(c.nSensor, c.nNorm, c.nWidth, c.nHeight), c.pszName)
            << c.nSensor << " " << c.nWidth << "x" << c.nHeight;
}

TEST(MediaToken, OnlyExactSectionsOfTheirKind)
{
    // The counts in MAIN are deliberately at odds with the sections: PROG_CHN2, VE_CFG3 and
    // VI_CHN_CFG1 exist but lie beyond their counts. A token must pass both tests, and sections of
    // another kind, such as USERS, must not pass as profiles.
    TextCfg cfg("[MAIN]\nNumProgChns=2\nNumVeCfgs=2\nNumViChnCfgs=1\n[USERS]\n[PTZ]\n[PROG_CHN0]\n[PROG_CHN1]\n"
                "[PROG_CHN2]\n[VE_CFG0]\n[VE_CFG1]\n[VE_CFG3]\n[VI_CHN_CFG0]\n[VI_CHN_CFG1]\n");
    struct Case {
        MediaKind k;
        const char *pszToken;
        int n;
    } aCase[] = {
        {MEDIA_PROFILE, "PROG_CHN0", 0},
        {MEDIA_PROFILE, "PROG_CHN1", 1},
        {MEDIA_PROFILE, "PROG_CHN2", -1}, // beyond NumProgChns although the section exists
        {MEDIA_PROFILE, "PROG_CHN01", -1},
        {MEDIA_PROFILE, "PROG_CHN9", -1},
        {MEDIA_PROFILE, "PROG_CHN-1", -1},
        {MEDIA_PROFILE, "PROG_CHN", -1},
        {MEDIA_PROFILE, "MAIN", -1},
        {MEDIA_PROFILE, "USERS", -1},
        {MEDIA_PROFILE, "PTZ", -1},
        {MEDIA_PROFILE, "prog_chn0", -1},
        {MEDIA_PROFILE, "PROG_CHN0 ", -1},
        {MEDIA_PROFILE, nullptr, -1},
        {MEDIA_VIDEO_ENCODER, "VE_CFG1", 1},
        {MEDIA_VIDEO_ENCODER, "VE_CFG3", -1},
        {MEDIA_VIDEO_ENCODER, "PROG_CHN0", -1},
        {MEDIA_VIDEO_SOURCE, "VI_CHN_CFG0", 0},
        {MEDIA_VIDEO_SOURCE, "VI_CHN_CFG1", -1},
        {MEDIA_AUDIO_SOURCE, "AI_CHN_CFG0", -1}, // no section
    };
    // Streaming a null char pointer is undefined, hence the substitute text in the message.
    for (const Case &c : aCase)
        EXPECT_EQ(MediaTokenIndex(&cfg.h, c.k, c.pszToken), c.n) << (c.pszToken ? c.pszToken : "(null)");
}

// An empty name passes and 63 characters is the longest. Line breaks must be refused because the
// configuration is made of lines: "a\r\nKey=1" would otherwise add a key of its own. Bytes above
// ASCII, as in the UTF-8 of the last letter of "caf\xc3\xa9", are refused too.
TEST(MediaName, PrintableAndShort)
{
    EXPECT_TRUE(MediaNameOk(""));
    EXPECT_TRUE(MediaNameOk("Main stream #1"));
    EXPECT_TRUE(MediaNameOk(std::string(63, 'a').c_str()));
    EXPECT_FALSE(MediaNameOk(std::string(64, 'a').c_str()));
    EXPECT_FALSE(MediaNameOk("a\r\nKey=1"));
    EXPECT_FALSE(MediaNameOk("tab\there"));
    EXPECT_FALSE(MediaNameOk("caf\xc3\xa9"));
    EXPECT_FALSE(MediaNameOk(nullptr));
}

// The default form is "ch" and "s" with channel and stream index, each counted from 1: ViChn=2 and
// ChnStreamIndex=2 give ch3-s3. A usable TargetURL replaces host, port and path, except that a
// loopback host gives way to pszHost while its port and path stay. Of the two long hosts, the one
// of 32 characters falls back and the one of 31 is kept.
TEST(GetProfileUrl, Table)
{
    struct Case {
        const char *pszProg; // the PROG_CHN1 section body
        const char *pszHost;
        const char *pszUri;
    } aCase[] = {
        {"ViChnCfg=0\nChnStreamIndex=0\n", "192.168.1.20", "rtsp://192.168.1.20:554/ch1-s1"},
        {"ViChnCfg=0\n", "192.168.1.20", "rtsp://192.168.1.20:554/ch1-s2"}, // stream index defaults to the number
        {"ViChnCfg=1\nChnStreamIndex=2\n", "h", "rtsp://h:554/ch3-s3"},     // VI_CHN_CFG1 ViChn=2
        {"ViChnCfg=2\nChnStreamIndex=0\n", "h", "rtsp://h:554/ch2-s1"},     // ViChn defaults to 1
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=/default\n", "h", "rtsp://h:554/ch1-s1"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://10.1.2.3:8554/live\n", "h", "rtsp://10.1.2.3:8554/live"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://10.1.2.3/default\n", "h", "rtsp://10.1.2.3:554/ch1-s1"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://10.1.2.3\n", "h", "rtsp://10.1.2.3:554/ch1-s2"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://10.1.2.3/a/b\n", "h", "rtsp://10.1.2.3:554/a/b"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=http://10.1.2.3:80/x\n", "h", "http://10.1.2.3:80/x"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://127.0.0.1:8554/cam\n", "10.0.0.9", "rtsp://10.0.0.9:8554/cam"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://localhost/default\n", "10.0.0.9", "rtsp://10.0.0.9:554/ch1-s1"},
        // an authority over 31 characters, an empty one, no stream name: the default form
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://a2345678901234567890123456789012/x\n", "h", "rtsp://h:554/ch1-s1"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://a234567890123456789012345678901/x\n", "h",
         "rtsp://a234567890123456789012345678901:554/x"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp:///x\n", "h", "rtsp://h:554/ch1-s1"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp://10.1.2.3/\n", "h", "rtsp://h:554/ch1-s1"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=ftp://10.1.2.3/x\n", "h", "rtsp://h:554/ch1-s1"},
        {"ViChnCfg=0\nChnStreamIndex=0\nTargetURL=rtsp:/x://y\n", "h", "rtsp://h:554/ch1-s1"},
    };
    for (const Case &c : aCase) {
        // PROG_CHN1 comes last in the text so that the row's lines fall into it. The two ViChn
        // values, 0 and 2, differ from the default of 1, so a row that misses its source section
        // shows up as ch2.
        TextCfg cfg(std::string("[SERVER]\nListenPort=554\n[VI_CHN_CFG0]\nViChn=0\n[VI_CHN_CFG1]\nViChn=2\n"
                                "[PROG_CHN1]\n") + c.pszProg);
        std::string strUri;
        // Even a TargetURL that cannot be used must return 1, since the default form takes its
        // place.
        ASSERT_EQ(GetProfileUrl(&cfg.h, "PROG_CHN1", c.pszHost, &strUri), 1) << c.pszProg;
        EXPECT_EQ(strUri, c.pszUri) << c.pszProg;
    }
    // The port is SERVER ListenPort (554 when it is missing or out of range).
    TextCfg cfg("[SERVER]\nListenPort=8554\n[PROG_CHN0]\nViChnCfg=0\n");
    std::string strUri;
    GetProfileUrl(&cfg.h, "PROG_CHN0", "cam", &strUri);
    // There is no VI_CHN_CFG0 section here, so ViChn falls back to 1 and gives ch2; the missing
    // stream index takes the profile number 0 and gives s1.
    EXPECT_EQ(strUri, "rtsp://cam:8554/ch2-s1");
    TextCfg bad("[SERVER]\nListenPort=70000\n[PROG_CHN0]\nViChnCfg=0\n");
    GetProfileUrl(&bad.h, "PROG_CHN0", "cam", &strUri);
    EXPECT_EQ(strUri, "rtsp://cam:554/ch2-s1");
}
