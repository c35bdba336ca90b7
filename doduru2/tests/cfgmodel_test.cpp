/*
 * Checks how GetConfigs turns the text of an INI profile into the global video, encoder, audio and
 * program records, and tests the helpers for resolutions, name lists, push URLs and schema widths
 * directly. Most model tests take a small base text, apply a few key edits, wrap the result in an
 * in-memory profile handle and run GetConfigs with stdout captured. They then compare the global
 * records and the captured log with expectations. Results live in globals, so a test must check
 * them before the next read. The last two tests load real files through ProfileInit, one of them
 * generated by a script.
 */
#include "config/cfgmodel.h"

#include "ini/inifile.h"
#include "sys/spawner.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A profile handle over a text, as ProfileInit would give for a file.
struct TextProfile {
    // Owns the characters that h.pszText points at. A copy of this struct would carry a handle
    // still pointing into the source's string, so keep it in place and alive for as long as the
    // handle is in use.
    std::string strText;
    ProfileHandle h;
    explicit TextProfile(const std::string &s) : strText(s)
    {
        // Zeroes the whole handle first, so a field not set below reads as 0 and not as stack
        // garbage.
        memset(&h, 0, sizeof h);
        // A label for the handle; no file of this name is opened here.
        snprintf(h.szFileName, sizeof h.szFileName, "%s", "test.cfg");
        h.pszText = &strText[0];
        // Counts the characters without the closing NUL, which std::string still keeps right after
        // them.
        h.nLength = (int32_t)strText.size();
    }
};

// Finds the root of the source tree for tests that need files from it. MORU_SOURCE_DIR wins if
// set; otherwise the path of this source is cut at its last "/doduru2/", so
// /src/doduru2/tests/cfgmodel_test.cpp gives /src. If the compiler was given a path without that
// part, the path comes back uncut, and the variable has to be set.
std::string SourceDir()
{
    const char *p = getenv("MORU_SOURCE_DIR");
    if (p)
        return p;
    std::string s = __FILE__; // <source>/doduru2/tests/cfgmodel_test.cpp
    return s.substr(0, s.rfind("/doduru2/"));
}

// Runs GetConfigs over a text; the log it printed.
std::string RunGetConfigs(const std::string &strText, int *pnResult)
{
    // Must outlive the GetConfigs call, because the handle points into its string.
    TextProfile prof(strText);
    // Google Test allows one stdout capture at a time, so each start must be paired with a
    // GetCapturedStdout before the next one. Keeping the pair here lets callers run several reads
    // in a row.
    testing::internal::CaptureStdout();
    *pnResult = GetConfigs(&prof.h);
    return testing::internal::GetCapturedStdout();
}

// One program wired to slot 0 of each table, so a case has to name just what it changes. There is
// no TargetURL, which makes the program push to the local server on ListenPort, and GOP 50 lies
// below the cap of 5 x 25 = 125, so the base is read without correction. Keys left out here show
// the schema defaults.
const char kBase[] = "[MAIN]\n"
                     "NumViChnCfgs=1\n"
                     "NumVeCfgs=1\n"
                     "NumAiChnCfgs=1\n"
                     "NumAeCfgs=1\n"
                     "NumProgChns=1\n"
                     "AnnounceUser=push\n"
                     "AnnouncePwd=pushpw\n"
                     "[SERVER]\n"
                     "ListenPort=554\n"
                     "[VI_CHN_CFG0]\n"
                     "SensorType=0\n"
                     "InputNorm=0\n"
                     "ViDev=0\n"
                     "ViChn=0\n"
                     "[VE_CFG0]\n"
                     "VideoEncFormat=H264\n"
                     "Resolution=CIF\n"
                     "FPS=25\n"
                     "GOP=50\n"
                     "[AI_CHN_CFG0]\n"
                     "AiDev=0\n"
                     "AiChn=0\n"
                     "[AE_CFG0]\n"
                     "AudioEncFormat=AMR\n"
                     "[PROG_CHN0]\n"
                     "ProgEnable=1\n"
                     "ViChnCfg=0\n"
                     "VeCfg=0\n"
                     "AiChnCfg=0\n"
                     "AeCfg=0\n"
                     "AiEnable=1\n";

// One change to the base text. It holds bare pointers, so a value built at run time, such as
// strLong.c_str(), must come from a string that outlives the edit.
struct Edit {
    const char *pszSection;
    const char *pszKey;
    const char *pszValue; // NULL: remove the key
};

// Applies the edits in order to a fresh copy of kBase, so a later edit of the same key wins and no
// case sees another's changes. Setting also has to create what is absent: the base has no
// PROG_CHN1 section, yet a test below fills one.
std::string Edited(const std::vector<Edit> &edits)
{
    std::string s = kBase;
    for (const Edit &e : edits) {
        // A set that fails marks the test as failed but lets the remaining edits go on. The result
        // of a removal is not checked.
        if (e.pszValue)
            EXPECT_TRUE(IniTextSet(s, e.pszSection, e.pszKey, e.pszValue));
        else
            IniTextRemoveKey(s, e.pszSection, e.pszKey);
    }
    return s;
}

// ---------------------------------------------------------------- resolution table

TEST(CfgModel, ResolutionLookup)
{
    // Sensor types 0 and 3 take the norm into account: CIF is 352x288 for norm 0 and 352x240 for
    // norm 1. Types 1 and 2 have sizes of their own, such as 320x240 for CIF. A name can exist for
    // one type and be refused for another, as 2CIF is on type 1. Case is ignored, but a trailing
    // space is not, and CUSTOM is no table entry since its size comes from other keys.
    struct Case {
        int nType, nNorm;
        const char *pszName;
        int bFound, nWidth, nHeight;
    } cases[] = {
        {0, 0, "QCIF", 1, 176, 144},    {0, 1, "cif", 1, 352, 240},     {0, 0, "CIF", 1, 352, 288},
        {3, 0, "2CIF", 1, 704, 288},    {3, 2, "2cif", 1, 704, 240},    {0, 0, "4CIF", 1, 704, 576},
        {3, 1, "4CIF", 1, 704, 480},    {1, 0, "QCIF", 1, 160, 112},    {1, 1, "CIF", 1, 320, 240},
        {1, 0, "4CIF", 1, 640, 480},    {1, 0, "1.0mega", 1, 1280, 720}, {2, 0, "2.0MEGA", 1, 1600, 1200},
        {2, 1, "QCIF", 1, 160, 112},    {1, 0, "2CIF", 0, 0, 0},        {2, 0, "2CIF", 0, 0, 0},
        {1, 0, "2.0MEGA", 0, 0, 0},     {0, 0, "1.0MEGA", 0, 0, 0},     {3, 0, "2.0MEGA", 0, 0, 0},
        {0, 0, "CUSTOM", 0, 0, 0},      {2, 0, "custom", 0, 0, 0},      {4, 0, "CIF", 0, 0, 0},
        {-1, 0, "CIF", 0, 0, 0},        {0, 0, "", 0, 0, 0},            {0, 0, "CIF ", 0, 0, 0},
        {0, 0, "VGA", 0, 0, 0},         {0, 0, NULL, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // A null name cannot be turned into a std::string, so the trace text substitutes a word
        // for it.
        SCOPED_TRACE(std::to_string(c.nType) + "/" + std::to_string(c.nNorm) + " " +
                     (c.pszName ? c.pszName : "(null)"));
        // -7 is no possible size, so it reveals a lookup that writes to its outputs although it
        // found nothing.
        int w = -7, h = -7;
        EXPECT_EQ(LookupResolution(c.nType, c.nNorm, c.pszName, &w, &h), c.bFound);
        EXPECT_EQ(w, c.bFound ? c.nWidth : -7);
        EXPECT_EQ(h, c.bFound ? c.nHeight : -7);
    }
}

TEST(CfgModel, NameList)
{
    // Whole items are compared, not substrings: "CIF" is not found in "4CIF", nor the other way
    // round. Blanks around an item and letter case do not matter. An empty name matches nothing,
    // not even the empty items of "CIF,,".
    struct Case {
        const char *pszList, *pszName;
        int bIn;
    } cases[] = {
        {"QCIF,CIF,4CIF", "CIF", 1}, {"4CIF", "CIF", 0},      {"CIF", "4CIF", 0},
        {"qcif, cif ", "CIF", 1},    {"2CIF,CUSTOM", "custom", 1}, {"", "CIF", 0},
        {"CIF,,", "", 0},            {"1.0MEGA", "1.0mega", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CfgNameInList(c.pszList, c.pszName), c.bIn) << c.pszList << " / " << c.pszName;
}

// ---------------------------------------------------------------- push URL

TEST(CfgModel, TargetUrlCompletion)
{
    // The first number picks the scheme: 1 builds rtsp URLs with the second number as the port, 0
    // builds http URLs with the third. badPort has 0 as its rtsp port, which matters just when the
    // URL brings no port of its own.
    const PushUrlRules rtsp = {1, 8554, 80};
    const PushUrlRules http = {0, 8554, 8080};
    const PushUrlRules badPort = {1, 0, 80};
    // The host part counts its port: 61 + ":1" is 63 characters.
    const std::string strHost63 = "rtsp://" + std::string(61, 'h') + ":1/x";
    // One character more than above: 62 + 2 = 64, the first length that is refused.
    const std::string strHost64 = "rtsp://" + std::string(62, 'h') + ":1/x";
    // "rtsp://h:1/" is 11 characters: a name of 116 gives 127, of 117 gives 128.
    const std::string strFit = "rtsp://h:1/" + std::string(116, 'n');
    const std::string strLong = "rtsp://h:1/" + std::string(117, 'n');
    // The loop passes stream index 4 and program index 1 for all rows, and the URL counts from 1.
    // A missing URL or the path /default therefore ends in "-s5" (4 + 1), while a bare host
    // without a path ends in "-s2" (1 + 1). Input channel 0 becomes "ch1" and channel 1 "ch2".
    // Other paths are kept, with the port added if it is missing.
    struct Case {
        const char *pszRaw;
        const PushUrlRules *pRules;
        int nViChn;
        int bOk;
        std::string strUrl;
        int bLocal;
    } cases[] = {
        {NULL, &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        {"", &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        {NULL, &rtsp, 1, 1, "rtsp://127.0.0.1:8554/ch2-s5", 1},
        {NULL, &http, 0, 1, "http://127.0.0.1:8080/ch1-s5", 1},
        {"rtsp://10.0.0.5/default", &rtsp, 0, 1, "rtsp://10.0.0.5:8554/ch1-s5", 0},
        {"rtsp://10.0.0.5", &rtsp, 0, 1, "rtsp://10.0.0.5:8554/ch1-s2", 0}, // program index + 1
        {"rtsp://10.0.0.5:554", &rtsp, 1, 1, "rtsp://10.0.0.5:554/ch2-s2", 0},
        {"rtsp://10.0.0.5/live/cam", &rtsp, 0, 1, "rtsp://10.0.0.5:8554/live/cam", 0},
        {"rtsp://10.0.0.5:554/live", &rtsp, 0, 1, "rtsp://10.0.0.5:554/live", 0},
        {"rtsp://10.0.0.5:554/getname", &rtsp, 0, 1, "rtsp://10.0.0.5:554/getname", 0},
        {"rtsp://10.0.0.5/getname", &rtsp, 0, 1, "rtsp://10.0.0.5:8554/getname", 0},
        {"http://10.0.0.5/x", &http, 0, 1, "http://10.0.0.5:8080/x", 0},
        {"rtsp://127.0.0.1:9000/x", &rtsp, 0, 1, "rtsp://127.0.0.1:9000/x", 1},
        {"rtsp://127.0.0.1/default", &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        // not a push URL: the default
        {"rtsp:/10.0.0.5/x", &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        {"ftp://10.0.0.5/x", &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        {"10.0.0.5/x", &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        {"RTSP://10.0.0.5/x", &rtsp, 0, 1, "rtsp://127.0.0.1:8554/ch1-s5", 1},
        // refused
        {"rtsp://", &rtsp, 0, 0, "", 0},
        {"rtsp:///x", &rtsp, 0, 0, "", 0},
        {"rtsp://10.0.0.5/", &rtsp, 0, 0, "", 0},
        {"rtsp://10.0.0.5/live/", &rtsp, 0, 0, "", 0},
        {NULL, &badPort, 0, 0, "", 0},
        {"rtsp://10.0.0.5/x", &badPort, 0, 0, "", 0},
        {strLong.c_str(), &rtsp, 0, 0, "", 0},
        {strHost64.c_str(), &rtsp, 0, 0, "", 0},
        // limits that still fit
        {strFit.c_str(), &rtsp, 0, 1, strFit, 0},
        {strHost63.c_str(), &rtsp, 0, 1, strHost63, 0},
        {"rtsp://10.0.0.5:1/x", &badPort, 0, 1, "rtsp://10.0.0.5:1/x", 0}, // port given: none needed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszRaw ? c.pszRaw : "(missing)");
        char szUrl[CFG_URL_SIZE];
        // Leaves the buffer without a NUL, so a refusal must itself write the empty string that is
        // compared below; an untouched buffer would not pass as empty.
        memset(szUrl, 'x', sizeof szUrl);
        // Neither 0 nor 1, so a success that forgets to set the flag is noticed.
        int bLocal = -1;
        testing::internal::CaptureStdout();
        int r = CompleteTargetUrl(c.pszRaw, c.pRules, c.nViChn, 4, 1, szUrl, sizeof szUrl, &bLocal);
        std::string strLog = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.bOk);
        EXPECT_EQ(std::string(szUrl), c.strUrl);
        // The flag is compared for accepted URLs alone. For a refusal the log has to name the
        // program instead, and "PROG_CHN1" comes from the index 1 passed above.
        if (c.bOk) {
            EXPECT_EQ(bLocal, c.bLocal);
        } else {
            EXPECT_NE(strLog.find("Invalid PROG_CHN1 config"), std::string::npos) << strLog;
        }
    }
}

// ---------------------------------------------------------------- programs

TEST(CfgModel, ProgramCases)
{
    // Captured by reference in the checks below. The table is built while this is still null; the
    // loop points it at the fresh record before it runs a check.
    const ProgRecord *p = NULL;
    // 16 + 130 = 146 characters, above the limit of 127. It is a named string because the edit
    // that uses it keeps just the pointer.
    std::string strLong = "rtsp://10.0.0.5/" + std::string(130, 'a');
    // One edited configuration and what program 0 must look like after it. bAudio is the state of
    // bAiEnable after reading, not the value of the key: a refused audio input turns it off as
    // well. nCodec is independent of that, since it follows the AeCfg slot, which is why AiEnable
    // 0 still expects AMR.
    struct Case {
        const char *pszName;
        std::vector<Edit> edits;
        int bEnable, nVideoPt, bAudio, nCodec;
        // An empty string is a real expectation: the record must hold no URL. NULL skips the
        // comparison.
        const char *pszUrl; // NULL: not checked
        const char *pszLog; // a line the reading printed, or NULL
        // Extra checks for one case, or nullptr. They return void, which the ASSERT macros need; a
        // failing ASSERT inside one leaves that check and not the loop.
        std::function<void()> fnMore;
    } cases[] = {
        {"base", {}, 1, CFG_PT_H264, 1, CFG_ACODEC_AMR, "rtsp://127.0.0.1:554/ch1-s1",
         "Resolution(CIF) width=352, height=288\n",
         [&] {
             EXPECT_TRUE(p->bLocalServer);
             EXPECT_STREQ(p->szAnnounceUser, "push");
             EXPECT_STREQ(p->szGroupName, "OrvexShow");
             EXPECT_STREQ(p->szSnapPath, "/snapshot");
             EXPECT_EQ(p->nDataPayloadType, CFG_PT_DATA);
             // The record points into the global table rather than holding a copy, so a change to
             // the slot shows through the program.
             EXPECT_EQ(p->pVe, &g_VeCfgs[0]);
             EXPECT_EQ(g_VeCfgs[0].nBitrate, 512); // defaults of the schema
             EXPECT_EQ(g_VeCfgs[0].nMaxDelay, 5);
             EXPECT_EQ(g_VeCfgs[0].nPicLevel, 0); // not read without VBR
             EXPECT_EQ(g_ViChnCfgs[0].nYuvFormat, 19);
             EXPECT_EQ(g_ViChnCfgs[0].nBrightness, 128);
             // This is the capture size, separate from the encoder's 352x288. The norm affects it
             // too: the next case sets norm 1 and expects 240 lines.
             EXPECT_EQ(g_ViChnCfgs[0].nWidth, 704); // sensor type 0, norm 0 default
             EXPECT_EQ(g_ViChnCfgs[0].nHeight, 288);
             EXPECT_EQ(g_AeCfgs[0].nSampleRate, 8000);
             EXPECT_EQ(g_nMaxThreshold, 6000);
             EXPECT_EQ(g_nMinThreshold, 2000);
             // Counts enabled programs, unlike the return value of GetConfigs, which is 1 here
             // even for a disabled program.
             EXPECT_EQ(g_nNumEnabledProgChns, 1);
         }},
        {"lower-case cif, norm 1",
         {{"VE_CFG0", "Resolution", "cif"}, {"VI_CHN_CFG0", "InputNorm", "1"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, "Resolution(cif) width=352, height=240\n",
         [&] { EXPECT_EQ(g_ViChnCfgs[0].nHeight, 240); }},
        {"GOP capped at 5 x FPS", {{"VE_CFG0", "GOP", "200"}}, 1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL,
         "GOP is too big, change from 200 to 125!\r\n", [&] { EXPECT_EQ(g_VeCfgs[0].nGop, 125); }},
        {"VBR reads PicLevel", {{"VE_CFG0", "VBR", "1"}, {"VE_CFG0", "PicLevel", "4"}}, 1, CFG_PT_H264,
         1, CFG_ACODEC_AMR, NULL, NULL, [&] { EXPECT_EQ(g_VeCfgs[0].nPicLevel, 4); }},
        {"AeCfg -1: audio off", {{"PROG_CHN0", "AeCfg", "-1"}}, 1, CFG_PT_H264, 0, CFG_ACODEC_NONE,
         NULL, NULL, [&] { EXPECT_EQ(p->pAe, nullptr); }},
        {"AiChnCfg beyond the count: no audio input", {{"PROG_CHN0", "AiChnCfg", "1"}}, 1,
         CFG_PT_H264, 0, CFG_ACODEC_AMR, NULL, NULL, [&] { EXPECT_EQ(p->pAiChn, nullptr); }},
        {"AiEnable 0", {{"PROG_CHN0", "AiEnable", "0"}}, 1, CFG_PT_H264, 0, CFG_ACODEC_AMR, NULL, NULL,
         nullptr},
        {"G711", {{"AE_CFG0", "AudioEncFormat", "g711"}}, 1, CFG_PT_H264, 1, CFG_ACODEC_G711, NULL,
         NULL, nullptr},
        {"other audio format", {{"AE_CFG0", "AudioEncFormat", "AAC"}}, 1, CFG_PT_H264, 1,
         CFG_ACODEC_NONE, NULL, NULL, nullptr},
        {"SupportRes CIF, encoder 4CIF",
         {{"VE_CFG0", "Resolution", "4CIF"}, {"PROG_CHN0", "SupportRes", "CIF"}}, 0, 0, 0, 0, NULL,
         "Invalid PROG_CHN0 config, because it use unsupported resolution[4CIF]!\r\n", nullptr},
        {"SupportRes 4CIF, encoder CIF", {{"PROG_CHN0", "SupportRes", "4CIF"}}, 0, 0, 0, 0, NULL,
         "unsupported resolution[CIF]", nullptr},
        {"SupportRes list without regard to case", {{"PROG_CHN0", "SupportRes", "qcif, cif"}}, 1,
         CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, NULL, nullptr},
        {"2CIF on sensor type 1",
         {{"VI_CHN_CFG0", "SensorType", "1"}, {"VE_CFG0", "Resolution", "2CIF"}}, 0, CFG_PT_H264, 0, 0, NULL,
         "Invalid PROG_CHN0 config!\r\n", nullptr},
        {"CUSTOM without a size", {{"VE_CFG0", "Resolution", "CUSTOM"}}, 0, CFG_PT_H264, 0, 0, NULL,
         "Invalid VE_CFG0 config!\r\n", nullptr},
        {"CUSTOM too large",
         {{"VE_CFG0", "Resolution", "CUSTOM"}, {"VE_CFG0", "Width", "100000"}, {"VE_CFG0", "Height", "8"}},
         0, CFG_PT_H264, 0, 0, NULL, "Invalid PROG_CHN0 config!\r\n", nullptr},
        {"CUSTOM 800x600",
         {{"VE_CFG0", "Resolution", "custom"}, {"VE_CFG0", "Width", "800"}, {"VE_CFG0", "Height", "600"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, NULL, [&] {
             // CUSTOM takes its size from Width and Height instead of the resolution table. The
             // two cases above show the limits: without a size the encoder section is refused, and
             // 100000x8 is refused when the program is checked.
             EXPECT_EQ(g_VeCfgs[0].nWidth, 800);
             EXPECT_EQ(g_VeCfgs[0].nHeight, 600);
         }},
        {"MJPEG", {{"VE_CFG0", "VideoEncFormat", "mjpeg"}}, 1, CFG_PT_JPEG, 1, CFG_ACODEC_AMR, NULL,
         NULL, nullptr},
        {"unsupported video format", {{"VE_CFG0", "VideoEncFormat", "MPEG4"}}, 1, CFG_PT_NONE, 1,
         CFG_ACODEC_AMR, NULL, "Unsupported video encode format MPEG4!\n", nullptr},
        {"disabled program is not read",
         {{"PROG_CHN0", "ProgEnable", "0"}, {"PROG_CHN0", "TargetURL", "rtsp://10.0.0.5/x"}}, 0, 0, 0,
         0, "", NULL, [&] {
             // ProgEnable 0 ends the reading of the section early: the slot numbers stay at -1
             // although the base text sets them to 0, and the TargetURL given in the edit does not
             // reach the record.
             EXPECT_EQ(p->nViChnCfg, -1);
             EXPECT_EQ(p->nVeCfg, -1);
             EXPECT_EQ(p->nAeCfg, -1);
             EXPECT_EQ(p->pVe, nullptr);
             EXPECT_EQ(g_nNumEnabledProgChns, 0);
         }},
        {"ViChnCfg -1: enabled, nothing to push", {{"PROG_CHN0", "ViChnCfg", "-1"}}, 1, 0, 0, 0, "",
         NULL, [&] {
             // -1 is an accepted way to have no video input. The program stays enabled, but the
             // encoder is not attached either, even though VeCfg is still 0 in the text.
             EXPECT_EQ(p->pViChn, nullptr);
             EXPECT_EQ(p->pVe, nullptr);
         }},
        {"ViChnCfg names an unread slot", {{"PROG_CHN0", "ViChnCfg", "1"}}, 0, 0, 0, 0, "",
         "Invalid PROG_CHN0 config, because ViChnCfg=1 names no usable video input!\r\n",
         [&] { EXPECT_EQ(p->pViChn, nullptr); }},
        {"ViChnCfg far outside the table", {{"PROG_CHN0", "ViChnCfg", "1000000"}}, 0, 0, 0, 0, "",
         "ViChnCfg=1000000", nullptr},
        {"VeCfg beyond the count", {{"PROG_CHN0", "VeCfg", "1"}}, 0, 0, 1, CFG_ACODEC_AMR, NULL,
         "VeCfg=1 names no video encoder", [&] {
             // Slot 1 is out of range because NumVeCfgs is 1. The program ends up disabled, but
             // unlike a bad ViChnCfg, which also leaves the audio fields at 0, this does not stop
             // the reading.
             EXPECT_EQ(p->pVe, nullptr);
             EXPECT_EQ(p->pAe, &g_AeCfgs[0]); // the audio steps still ran
         }},
        {"ViDev 4 refuses the input", {{"VI_CHN_CFG0", "ViDev", "4"}}, 0, 0, 0, 0, "",
         "Invalid VI_CHN_CFG0 config, ViDev=4, ViChn=0!\r\n", [&] {
             // A refused input loses both numbers, even the ViChn=0 that was in range, and program
             // 0, which names this slot, is disabled with it.
             EXPECT_FALSE(g_ViChnCfgs[0].bValid);
             EXPECT_EQ(g_ViChnCfgs[0].nViDev, -1);
             EXPECT_EQ(g_ViChnCfgs[0].nViChn, -1);
         }},
        {"ViChn 2 refuses the input", {{"VI_CHN_CFG0", "ViChn", "2"}}, 0, 0, 0, 0, NULL,
         "ViDev=0, ViChn=2!", nullptr},
        {"ViDev -1 refuses the input", {{"VI_CHN_CFG0", "ViDev", "-1"}}, 0, 0, 0, 0, NULL,
         "ViDev=-1, ViChn=0!", nullptr},
        {"ViChn missing takes 1", {{"VI_CHN_CFG0", "ViChn", NULL}}, 1, CFG_PT_H264, 1, CFG_ACODEC_AMR,
         "rtsp://127.0.0.1:554/ch2-s1", NULL, nullptr},
        {"NumCoverRgns 5 refuses the input", {{"VI_CHN_CFG0", "NumCoverRgns", "5"}}, 0, 0, 0, 0, NULL,
         "Invalid VI_CHN_CFG0 config, NumCoverRgns=5!\r\n", nullptr},
        {"malformed cover region is left out",
         {{"VI_CHN_CFG0", "NumCoverRgns", "2"}, {"VI_CHN_CFG0", "CoverRgn0", "1,2,3"},
          {"VI_CHN_CFG0", "CoverRgn1", "8,16,32,64,4294967295,1,0"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, "CoverRgn0, the region is left out", [&] {
             // Kept regions are packed: CoverRgn0 has three numbers and is dropped, so CoverRgn1
             // lands in slot 0 and the count is 1, not 2. The assert stops the checks on slot 0 if
             // nothing was stored there.
             ASSERT_EQ(g_ViChnCfgs[0].nNumCoverRgns, 1);
             EXPECT_EQ(g_ViChnCfgs[0].aCoverRgns[0].nX, 8);
             EXPECT_EQ(g_ViChnCfgs[0].aCoverRgns[0].nHeight, 64);
             // The largest unsigned 32-bit value; it would not survive being read into a signed
             // 32-bit number.
             EXPECT_EQ(g_ViChnCfgs[0].aCoverRgns[0].nColor, 4294967295u);
         }},
        {"AiDev 2: the platform has devices 0..1", {{"AI_CHN_CFG0", "AiDev", "2"}}, 1, CFG_PT_H264,
         0, CFG_ACODEC_AMR, NULL, "Invalid AI_CHN_CFG0 config, AiDev=2, AiChn=0!\r\n", [&] {
             // A bad audio input costs the program its sound but not its video: it stays enabled,
             // and the codec is still taken from AeCfg.
             EXPECT_EQ(p->pAiChn, nullptr);
             EXPECT_EQ(g_AiChnCfgs[0].nAiDev, -1);
         }},
        {"AiChn 3: the platform has channels 0..3", {{"AI_CHN_CFG0", "AiChn", "3"}}, 1, CFG_PT_H264, 1,
         CFG_ACODEC_AMR, NULL, NULL, nullptr},
        {"AiChn 4 refuses the audio input", {{"AI_CHN_CFG0", "AiChn", "4"}}, 1, CFG_PT_H264, 0,
         CFG_ACODEC_AMR, NULL, "AiDev=0, AiChn=4!", nullptr},
        {"AoDev 2 turns talk-back off", {{"PROG_CHN0", "AoEnable", "1"}, {"PROG_CHN0", "AoDev", "2"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, "AoDev=2, AoChn=0: no talk-back!",
         [&] { EXPECT_FALSE(p->bAoEnable); }},
        {"talk-back in range", {{"PROG_CHN0", "AoEnable", "1"}, {"PROG_CHN0", "AoChn", "3"}}, 1,
         CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, NULL, [&] { EXPECT_TRUE(p->bAoEnable); }},
        {"EnableRtsp 0 pushes over HTTP",
         {{"SERVER", "EnableRtsp", "0"}, {"MAIN", "HttpPort", "8080"}}, 1, CFG_PT_H264, 1,
         CFG_ACODEC_AMR, "http://127.0.0.1:8080/ch1-s1", NULL, nullptr},
        {"remote /default", {{"PROG_CHN0", "TargetURL", "rtsp://10.0.0.5/default"},
                             {"PROG_CHN0", "ChnStreamIndex", "3"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, "rtsp://10.0.0.5:554/ch1-s4", NULL,
         [&] { EXPECT_FALSE(p->bLocalServer); }},
        {"ListenPort 0 refused", {{"SERVER", "ListenPort", "0"}}, 0, 0, 0, 0, "",
         "push port 0 is out of range", nullptr},
        {"too long TargetURL refused, never cut", {{"PROG_CHN0", "TargetURL", strLong.c_str()}}, 0, 0,
         0, 0, "", "longer than 127 characters", nullptr},
        {"MT9D131 captures at least the encoder size",
         {{"VI_CHN_CFG0", "SensorType", "2"}, {"VI_CHN_CFG0", "Width", "320"},
          {"VI_CHN_CFG0", "Height", "240"}, {"VE_CFG0", "Resolution", "4CIF"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, "Resolution(4CIF) width=640, height=480\n", [&] {
             // The configured 320x240 is smaller than the 640x480 that 4CIF means on sensor type
             // 2, so the capture size is raised to the encoder's.
             EXPECT_EQ(g_ViChnCfgs[0].nWidth, 640);
             EXPECT_EQ(g_ViChnCfgs[0].nHeight, 480);
             EXPECT_EQ(g_ViChnCfgs[0].nInputMode, 2);
         }},
        {"schedules cut to 4, missing numbers 0",
         {{"PROG_CHN0", "RecScheduleCount", "9"}, {"PROG_CHN0", "RecSchedule0", "127,60,120,1"},
          {"PROG_CHN0", "RecSchedule2", "3,7"}},
         1, CFG_PT_H264, 1, CFG_ACODEC_AMR, NULL, "NumRecSchedules=4\n", [&] {
             // The count of 9 is cut to 4, and those 4 all count, including numbers 1 and 3, which
             // have no key in the text.
             EXPECT_EQ(p->nNumRecSchedules, 4);
             // The numbers are weekdays, start, end and enabled, in that order: "127,60,120,1"
             // gives 127, 60, 120 and 1.
             EXPECT_EQ(p->aRecSchedules[0].nWeekdays, 127);
             EXPECT_EQ(p->aRecSchedules[0].nEnd, 120);
             EXPECT_EQ(p->aRecSchedules[0].bEnabled, 1);
             EXPECT_EQ(p->aRecSchedules[1].nWeekdays, 0);
             // "3,7" stops after the start, so the end is filled with 0.
             EXPECT_EQ(p->aRecSchedules[2].nStart, 7);
             EXPECT_EQ(p->aRecSchedules[2].nEnd, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszName);
        int r = 0;
        // Reads a complete configuration anew for each case, so GetConfigs has to replace whatever
        // the previous case left in the globals.
        std::string strLog = RunGetConfigs(Edited(c.edits), &r);
        // The number of program records, which is 1 in all cases since no edit touches
        // NumProgChns. A failure here ends the whole test, because the record used below could not
        // be relied on.
        ASSERT_EQ(r, 1);
        // Has to come after the read and before fnMore, whose checks look at the record through p.
        p = g_pProgChns[0];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->nIndex, 0);
        EXPECT_EQ(p->bProgEnable, c.bEnable);
        EXPECT_EQ(p->nVideoPayloadType, c.nVideoPt);
        EXPECT_EQ(p->bAiEnable, c.bAudio);
        EXPECT_EQ(p->nAudioCodec, c.nCodec);
        if (c.pszUrl) {
            EXPECT_STREQ(p->szTargetURL, c.pszUrl);
        }
        // A substring search, so a case may give just the telling part of a line, such as
        // "ViChnCfg=1000000".
        if (c.pszLog) {
            EXPECT_NE(strLog.find(c.pszLog), std::string::npos) << strLog;
        }
        EXPECT_EQ(strLog.find("pushpw"), std::string::npos); // the push password is never logged
        // Calling an empty std::function throws, so cases with nullptr are skipped.
        if (c.fnMore)
            c.fnMore();
    }
}

TEST(CfgModel, ProgramCountsAndOrder)
{
    int r = 0;
    std::string strLog = RunGetConfigs(Edited({{"MAIN", "NumProgChns", NULL}}), &r);
    // Without NumProgChns there are no programs: the result is 0, not an error, and all record
    // slots must be null, whatever an earlier read had put there.
    EXPECT_EQ(r, 0);
    for (ProgRecord *p : g_pProgChns)
        EXPECT_EQ(p, nullptr);

    // Above 4: 4 records, those without a section disabled.
    RunGetConfigs(Edited({{"MAIN", "NumProgChns", "7"}, {"MAIN", "NumVeCfgs", "9"}}), &r);
    // Both counts are cut to 4, the 7 for programs and the 9 for encoders. PROG_CHN1 to 3 have no
    // section, yet each gets a record with its own index, so callers can walk all 4 without null
    // checks.
    EXPECT_EQ(r, 4);
    EXPECT_EQ(g_nNumProgChns, 4);
    EXPECT_EQ(g_nNumVeCfgs, 4);
    for (int n = 0; n < 4; n++) {
        ASSERT_NE(g_pProgChns[n], nullptr);
        EXPECT_EQ(g_pProgChns[n]->nIndex, n);
        EXPECT_EQ(g_pProgChns[n]->bProgEnable, n == 0);
    }

    // A second program without TargetURL and ChnStreamIndex: both numbers default.
    strLog = RunGetConfigs(Edited({{"MAIN", "NumProgChns", "2"},
                                   {"PROG_CHN1", "ProgEnable", "1"},
                                   {"PROG_CHN1", "ViChnCfg", "0"},
                                   {"PROG_CHN1", "VeCfg", "0"}}),
                           &r);
    EXPECT_EQ(r, 2);
    // The stream index falls back to the program's own index, 1, and the URL counts from 1, hence
    // "-s2". Two programs without any URL therefore get different stream names.
    EXPECT_STREQ(g_pProgChns[1]->szTargetURL, "rtsp://127.0.0.1:554/ch1-s2");
    EXPECT_EQ(g_pProgChns[1]->nChnStreamIndex, 1);
    EXPECT_EQ(g_nNumEnabledProgChns, 2);

    // Reading order and the closing line.
    const char *apszSteps[] = {"handle video channel...\n", "handle video encoder...\n",
                               "handle audio channel...\n", "handle audio encoder...\n",
                               "handle media profile...\n", "GetConfigs() OK.\n"};
    // Each search starts where the last hit began, so a step printed too early is not found and
    // the order is checked along with the presence.
    size_t nAt = 0;
    for (const char *psz : apszSteps) {
        size_t nPos = strLog.find(psz, nAt);
        ASSERT_NE(nPos, std::string::npos) << psz;
        nAt = nPos;
    }
    // A null handle gives -1, which keeps it apart from the 0 of a profile without programs.
    EXPECT_EQ(GetConfigs(NULL), -1);
}

// The record fields hold what the schema says the reader keeps.
TEST(CfgModel, FieldWidthsMatchTheSchema)
{
    // Pairs a key's width in the schema with the size of the array that receives it. When one of
    // the two changes, the other must follow. Section and field need not share a name: MAIN's
    // announce keys and STORAGE's SnapPath end up in each program record. SupportRes has no field
    // of its own here and is held against CFG_URL_SIZE.
    struct Case {
        const char *pszSection, *pszKey;
        size_t nField;
    } cases[] = {
        {"VI_CHN_CFG0", "Name", sizeof(ViChnRecord::szName)},
        {"AI_CHN_CFG0", "Name", sizeof(AiChnRecord::szName)},
        {"VE_CFG0", "VideoEncFormat", sizeof(VeRecord::szVideoEncFormat)},
        {"VE_CFG0", "Resolution", sizeof(VeRecord::szResolution)},
        {"AE_CFG0", "AudioEncFormat", sizeof(AeRecord::szAudioEncFormat)},
        {"PROG_CHN0", "TargetURL", sizeof(ProgRecord::szTargetURL)},
        {"PROG_CHN0", "NickName", sizeof(ProgRecord::szNickName)},
        {"PROG_CHN0", "GroupName", sizeof(ProgRecord::szGroupName)},
        {"MAIN", "AnnounceUser", sizeof(ProgRecord::szAnnounceUser)},
        {"MAIN", "AnnouncePwd", sizeof(ProgRecord::szAnnouncePwd)},
        {"STORAGE", "SnapPath", sizeof(ProgRecord::szSnapPath)},
        {"PROG_CHN0", "SupportRes", CFG_URL_SIZE},
    };
    for (const Case &c : cases) {
        const CfgKeyDef *pDef = CfgSchemaFind(c.pszSection, c.pszKey);
        // Must stop the test, as pDef is dereferenced next.
        ASSERT_NE(pDef, nullptr) << c.pszKey;
        EXPECT_EQ((size_t)pDef->nWidth, c.nField) << c.pszKey;
    }
}

// ---------------------------------------------------------------- shipped and maximal files

TEST(CfgModel, ShippedConfiguration)
{
    std::string strPath = SourceDir() + "/device/cfg/radazed.cfg";
    ProfileHandle *h = ProfileInit(strPath.c_str());
    ASSERT_NE(h, nullptr) << strPath;
    testing::internal::CaptureStdout();
    int r = GetConfigs(h);
    std::string strLog = testing::internal::GetCapturedStdout();
    // Released before the checks, which also shows that the records do not depend on the profile's
    // text once GetConfigs has returned.
    ProfileUninit(h);
    ASSERT_EQ(r, 2) << strLog;
    // Refusals are logged with this word, so its absence means that no section of the file was
    // turned down.
    EXPECT_EQ(strLog.find("Invalid"), std::string::npos) << strLog;

    const ProgRecord *p0 = g_pProgChns[0];
    ASSERT_NE(p0, nullptr);
    EXPECT_TRUE(p0->bProgEnable);
    EXPECT_STREQ(p0->szTargetURL, "rtsp://127.0.0.1:8554/ch1-s1");
    EXPECT_TRUE(p0->bLocalServer);
    EXPECT_EQ(p0->nVideoPayloadType, CFG_PT_H264);
    EXPECT_EQ(p0->pVe->nWidth, 640); // 4CIF on the CMOS front end
    EXPECT_EQ(p0->pVe->nHeight, 480);
    EXPECT_TRUE(p0->bAiEnable);
    EXPECT_EQ(p0->nAudioCodec, CFG_ACODEC_AMR);
    EXPECT_TRUE(p0->bEnableDataTrack);
    EXPECT_TRUE(p0->bEnableJpegSnap);
    EXPECT_STREQ(p0->szNickName, "main");

    const ProgRecord *p1 = g_pProgChns[1];
    ASSERT_NE(p1, nullptr);
    EXPECT_TRUE(p1->bProgEnable);
    EXPECT_STREQ(p1->szTargetURL, "rtsp://127.0.0.1:8554/ch1-s2");
    EXPECT_EQ(p1->nVideoPayloadType, CFG_PT_JPEG);
    // 320x240 is what the resolution table gives for CIF on sensor type 1, the type checked
    // further down.
    EXPECT_EQ(p1->pVe->nWidth, 320);
    EXPECT_EQ(p1->pVe->nHeight, 240);
    EXPECT_FALSE(p1->bAiEnable);
    EXPECT_FALSE(p1->bEnableDataTrack);
    EXPECT_EQ(g_nNumEnabledProgChns, 2);
    EXPECT_EQ(g_ViChnCfgs[0].nSensorType, 1);
    EXPECT_TRUE(g_ViChnCfgs[0].bBounds);
    EXPECT_EQ(g_ViChnCfgs[0].nBoundsWidth, 1280);
}

// Fills all four slots of every table at once, using a file written by a script, to show that the
// slots do not mix: each index has its own size, codec and stream name.
TEST(CfgModel, MaximalConfiguration)
{
    // A missing interpreter counts as a failure and not as a skip, so the test cannot drop out
    // unnoticed.
    if (access("/usr/bin/python3", X_OK) != 0)
        FAIL() << "cannot run: /usr/bin/python3 is not installed";
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char szDir[] = "/tmp/pmodel-max-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    std::string strCfg = std::string(szDir) + "/max.cfg";
    std::string strScript = SourceDir() + "/tests/kit/gen-max-cfg.py";
    // The list ends with NULL, as argument vectors do.
    const char *argv[] = {"/usr/bin/python3", strScript.c_str(), strCfg.c_str(), NULL};
    int nExit = -1;
    // Two separate results: 1 says that the run itself worked, while the script's own exit status
    // arrives in nExit and must be 0.
    ASSERT_EQ(SpawnRun(argv, 60000, &nExit), 1);
    ASSERT_EQ(nExit, 0);

    ProfileHandle *h = ProfileInit(strCfg.c_str());
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    int r = GetConfigs(h);
    std::string strLog = testing::internal::GetCapturedStdout();
    ProfileUninit(h);
    // The file goes first, since rmdir removes just an empty directory. Both are gone before the
    // assert on r, so a wrong count leaves nothing behind.
    unlink(strCfg.c_str());
    rmdir(szDir);
    ASSERT_EQ(r, 4) << strLog;

    // By program index: the sizes that sensor type 1 gives for 4CIF, CIF, QCIF and 1.0MEGA.
    const int anWidth[] = {640, 320, 160, 1280}, anHeight[] = {480, 240, 112, 720};
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        const ProgRecord *p = g_pProgChns[n];
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->bProgEnable);
        EXPECT_EQ(p->pViChn, &g_ViChnCfgs[n]);
        // Devices 0 to 3 are all accepted for video; 4 is the first one refused in the program
        // cases.
        EXPECT_EQ(g_ViChnCfgs[n].nViDev, n);
        EXPECT_EQ(g_ViChnCfgs[n].nNumCoverRgns, 4);
        EXPECT_EQ(g_ViChnCfgs[n].aCoverRgns[3].nX, 192);
        EXPECT_EQ(p->nVideoPayloadType, n % 2 == 0 ? CFG_PT_H264 : CFG_PT_JPEG);
        EXPECT_EQ(p->pVe->nWidth, anWidth[n]);
        EXPECT_EQ(p->pVe->nHeight, anHeight[n]);
        // Compares contents and not addresses, because the right side is a std::string.
        EXPECT_EQ(p->szTargetURL, "rtsp://127.0.0.1:8554/ch1-s" + std::to_string(n + 1));
        EXPECT_TRUE(p->bLocalServer);
        EXPECT_TRUE(p->bEnableDataTrack);
        EXPECT_EQ(p->nNumRecSchedules, 4);
        EXPECT_EQ(p->aRecSchedules[3].nStart, 64800);
        EXPECT_EQ(p->aRecSchedules[3].nEnd, 86399);
        // AI_CHN_CFG2 and 3 name AiDev 2 and 3, which the audio platform lacks.
        EXPECT_EQ(p->bAiEnable, n < 2);
        // The codec is expected for programs 2 and 3 as well, although their audio input was
        // refused.
        EXPECT_EQ(p->nAudioCodec, n % 2 == 0 ? CFG_ACODEC_AMR : CFG_ACODEC_G711);
    }
    EXPECT_NE(strLog.find("Invalid AI_CHN_CFG2 config, AiDev=2, AiChn=0!"), std::string::npos);
    EXPECT_NE(strLog.find("Invalid AI_CHN_CFG3 config"), std::string::npos);
}

} // namespace
