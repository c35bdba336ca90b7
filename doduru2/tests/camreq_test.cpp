// Reading camera-control requests: headers only at line starts inside the
// head, bodies bounded by the bytes received, queue texts split and cut, the
// program a queue request names, synctime fields, the replies' texts.
#include "link/camreq.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

namespace {

// The message parsed last: the request's body points into it.
std::string g_strMsg;

CamRequest Rtsp(const std::string &s, int nContent)
{
    g_strMsg = s;
    CamRequest r;
    CamParseRtsp(g_strMsg.data(), (int)g_strMsg.size(), nContent, &r);
    return r;
}

TEST(CamReq, RtspRequestsTheServerRelays)
{
    CamRequest r = Rtsp("CAMCONTROL RTSP/1.0\r\nServer: RIVO/2.3.1.2\r\nCSeq: 5\r\nCamAction: synctime\r\n"
                        "ActionParam: 20240131-235959\r\nClientSsId: 3141592\r\n\r\n",
                        0);
    EXPECT_EQ(r.nKind, CAMREQ_CAMCONTROL);
    EXPECT_TRUE(r.bName);
    EXPECT_EQ(r.strName, "synctime");
    EXPECT_TRUE(r.bParam);
    EXPECT_EQ(r.strParam, "20240131-235959");
    EXPECT_TRUE(r.bSsId);
    EXPECT_EQ(r.nClientSsId, 3141592u);
    EXPECT_EQ(r.nBodyLen, 0);

    const std::string strBody = "[SERVER]\r\nListenPort=8554\r\n";
    r = Rtsp("CAMCONTROL RTSP/1.0\r\nCSeq: 6\r\nCamAction: doconfig\r\nActionParam: none\r\n"
             "Content-Type: text/plain\r\nContent-length: " +
                 std::to_string(strBody.size()) + "\r\nClientSsId: 9\r\n\r\n" + strBody,
             (int)strBody.size());
    EXPECT_EQ(r.strParam, "none");
    ASSERT_EQ(r.nBodyLen, (int)strBody.size());
    EXPECT_EQ(std::string(r.pBody, (size_t)r.nBodyLen), strBody);

    r = Rtsp("getcaminfo RTSP/1.0\r\nCSeq: 7\r\ngetinfotype: getcamtime\r\nclientssid: 12\r\n\r\n", 0);
    EXPECT_EQ(r.nKind, CAMREQ_GETCAMINFO);
    EXPECT_EQ(r.strName, "getcamtime");
    EXPECT_EQ(r.nClientSsId, 12u);

    const std::string strVoice("\x3c\x00\x01\x02", 4);
    r = Rtsp("PUTVOICE RTSP/1.0\r\nContent-Type: audio/amr\r\nContent-length: 4\r\nClientSsId: 4\r\n\r\n" + strVoice, 4);
    EXPECT_EQ(r.nKind, CAMREQ_PUTVOICE);
    ASSERT_EQ(r.nBodyLen, 4);
    EXPECT_EQ(memcmp(r.pBody, strVoice.data(), 4), 0);

    EXPECT_EQ(Rtsp("SLEEP RTSP/1.0\r\nCSeq: 2\r\n\r\n", 0).nKind, CAMREQ_SLEEP);
    EXPECT_EQ(Rtsp("wake RTSP/1.0\r\nCSeq: 2\r\n\r\n", 0).nKind, CAMREQ_WAKE);
    // Answers and other methods are not requests of the set.
    for (const char *psz : {"RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                            "CAMCONTROLX RTSP/1.0\r\n\r\n", "SLEEPY RTSP/1.0\r\n\r\n", "CAMCONTROL", ""})
        EXPECT_EQ(Rtsp(psz, 0).nKind, CAMREQ_NONE) << psz;
}

TEST(CamReq, HeadersCountOnlyAtLineStartsInsideTheHead)
{
    struct Case {
        const char *pszText;
        bool bSsId;
        uint32_t nSsId;
        const char *pszAction; // null: none
    } cases[] = {
        // A value that holds another header's name never redirects the answer.
        {"CAMCONTROL RTSP/1.0\r\nCamAction: x\r\nActionParam: ClientSsId: 7\r\nClientSsId: 42\r\n\r\n", true, 42,
         "x"},
        {"CAMCONTROL RTSP/1.0\r\nCamAction: x\r\nActionParam: ClientSsId: 7\r\n\r\n", false, 0, "x"},
        {"CAMCONTROL RTSP/1.0\r\nCamAction: x ClientSsId: 7\r\n\r\n", false, 0, "x ClientSsId: 7"},
        // Body lines are not headers.
        {"CAMCONTROL RTSP/1.0\r\nCamAction: x\r\nContent-length: 15\r\n\r\nClientSsId: 7\r\n", false, 0, "x"},
        {"CAMCONTROL RTSP/1.0\r\nContent-length: 21\r\nClientSsId: 8\r\n\r\nCamAction: reboot\r\n\r\n", true, 8,
         nullptr},
        // Names are whole: a longer name or a blank before ':' is another header.
        {"CAMCONTROL RTSP/1.0\r\nXClientSsId: 7\r\nClientSsIdX: 7\r\nClientSsId : 7\r\nCamActions: y\r\n\r\n",
         false, 0, nullptr},
        // The request line is not a header line.
        {"CAMCONTROL ClientSsId: 7\r\nCamAction: x\r\n\r\n", false, 0, "x"},
        // Numbers: decimal 32-bit and nothing else.
        {"CAMCONTROL RTSP/1.0\r\nClientSsId: 4294967295\r\n\r\n", true, 4294967295u, nullptr},
        {"CAMCONTROL RTSP/1.0\r\nClientSsId: 4294967296\r\n\r\n", false, 0, nullptr},
        {"CAMCONTROL RTSP/1.0\r\nClientSsId: -1\r\n\r\n", false, 0, nullptr},
        {"CAMCONTROL RTSP/1.0\r\nClientSsId: 12x\r\n\r\n", false, 0, nullptr},
        {"CAMCONTROL RTSP/1.0\r\nClientSsId:    77  \r\n\r\n", true, 77, nullptr},
        // The first of two counts.
        {"CAMCONTROL RTSP/1.0\r\nClientSsId: 5\r\nClientSsId: 6\r\n\r\n", true, 5, nullptr},
        // A bare LF still starts a line; a value ends at CR or LF.
        {"CAMCONTROL RTSP/1.0\nCamAction: a\nClientSsId: 9\n\r\n\r\n", true, 9, "a"},
    };
    for (const Case &c : cases) {
        const std::string s = c.pszText;
        const char *pBody = strstr(c.pszText, "\r\n\r\n");
        int nContent = pBody ? (int)strlen(pBody + 4) : 0;
        CamRequest r = Rtsp(s, nContent);
        EXPECT_EQ(r.nKind, CAMREQ_CAMCONTROL) << c.pszText;
        EXPECT_EQ(r.bSsId, c.bSsId) << c.pszText;
        EXPECT_EQ(r.nClientSsId, c.nSsId) << c.pszText;
        EXPECT_EQ(r.bName, c.pszAction != nullptr) << c.pszText;
        if (c.pszAction) {
            EXPECT_EQ(r.strName, c.pszAction) << c.pszText;
        }
    }
}

TEST(CamReq, BodiesNeverReachPastTheBytesReceived)
{
    const std::string s = "CAMCONTROL RTSP/1.0\r\nCamAction: doconfig\r\nClientSsId: 1\r\n\r\n[A]\r\n";
    struct Case {
        int nLen, nContent, nBody;
    } cases[] = {
        {(int)s.size(), 5, 5},
        {(int)s.size(), 1000000, 5}, // a length far above what came
        {(int)s.size() - 2, 5, 3},
        {(int)s.size(), 0, 0},
        {(int)s.size(), -4, 0},
        {(int)s.size() - 5, 5, 0}, // nothing after the head
    };
    for (const Case &c : cases) {
        CamRequest r;
        CamParseRtsp(s.data(), c.nLen, c.nContent, &r);
        EXPECT_EQ(r.nBodyLen, c.nBody) << c.nLen << " " << c.nContent;
        if (r.nBodyLen) {
            EXPECT_GE(r.pBody, s.data());
        }
    }
    // Without an empty line the whole text is head: there is no body.
    const std::string t = "CAMCONTROL RTSP/1.0\r\nCamAction: doconfig\r\nClientSsId: 3\r\n";
    CamRequest r;
    CamParseRtsp(t.data(), (int)t.size(), 10, &r);
    EXPECT_EQ(r.nBodyLen, 0);
    EXPECT_EQ(r.nClientSsId, 3u);
}

TEST(CamReq, QueueTextsSplitIntoRequests)
{
    std::string s;
    for (int i = 0; i < 25; i++)
        s += "CAMCONTROL PROG_CHN0\r\nCamAction: a" + std::to_string(i) + "\r\n\r\n";
    // At most the given number of texts, each with its empty line.
    auto v = CamSplitQueueText(s.data(), (int)s.size(), 20);
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v[0].first, 0);
    EXPECT_EQ(s.compare(v[0].first + v[0].second - 4, 4, "\r\n\r\n"), 0);
    EXPECT_EQ(v[19].first, v[18].first + v[18].second);

    struct Case {
        const char *pszText;
        size_t nTexts;
    } cases[] = {
        {"", 0},
        {"GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime", 1}, // no empty line: the rest is one text
        {"A\r\n\r\nB\r\n\r\n", 2},                            // nothing follows the last one
        {"A\r\n\r\nB", 2},
        {"\r\n\r\n\r\n\r\n", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CamSplitQueueText(c.pszText, (int)strlen(c.pszText), 20).size(), c.nTexts) << c.pszText;
}

TEST(CamReq, QueueRequests)
{
    struct Case {
        const char *pszText;
        int nKind;
        const char *pszUri, *pszName, *pszParam; // null: absent
    } cases[] = {
        {"CAMCONTROL orvex_cif.sdp\r\nCamAction: reboot\r\nActionParam: none\r\n\r\n", CAMREQ_CAMCONTROL,
         "orvex_cif.sdp", "reboot", "none"},
        {"camcontrol PROG_CHN1\r\nCamAction:    insertidr\r\n\r\n", CAMREQ_CAMCONTROL, "PROG_CHN1", "insertidr",
         nullptr},
        {"CAMCONTROL \r\nActionParam: x\r\nCamAction: cfgfile\r\n", CAMREQ_CAMCONTROL, "", "cfgfile", "x"},
        {"GETCAMINFO 0.sdp\r\nGetInfoType: getcamtime\r\n\r\n", CAMREQ_GETCAMINFO, "0.sdp", "getcamtime",
         nullptr},
        {"CAMCONTROL ch1-s2\r\nActionParam: y\r\n\r\n", CAMREQ_CAMCONTROL, "ch1-s2", nullptr, "y"},
        // A value ends at the end of the text when no CR comes.
        {"CAMCONTROL a\r\nCamAction: snapfile\r\nActionParam: /snapshot/x.jpg", CAMREQ_CAMCONTROL, "a",
         "snapfile", "/snapshot/x.jpg"},
        {"PUTVOICE x\r\n\r\n", CAMREQ_NONE, nullptr, nullptr, nullptr},
        {"CAMCONTROL\r\nCamAction: reboot\r\n\r\n", CAMREQ_NONE, nullptr, nullptr, nullptr},
        {"SLEEP x\r\n\r\n", CAMREQ_NONE, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        CamRequest r;
        EXPECT_EQ(CamParseQueue(c.pszText, (int)strlen(c.pszText), &r), c.nKind) << c.pszText;
        if (c.nKind == CAMREQ_NONE)
            continue;
        EXPECT_EQ(r.strUri, c.pszUri) << c.pszText;
        EXPECT_EQ(r.bName, c.pszName != nullptr) << c.pszText;
        if (c.pszName) {
            EXPECT_EQ(r.strName, c.pszName) << c.pszText;
        }
        EXPECT_EQ(r.bParam, c.pszParam != nullptr) << c.pszText;
        if (c.pszParam) {
            EXPECT_EQ(r.strParam, c.pszParam) << c.pszText;
        }
        EXPECT_EQ(r.nBodyLen, 0);
    }
}

TEST(CamReq, TheProgramAQueueRequestNames)
{
    const char *apszNames[4] = {"ch1-s1", "ch1-s2", nullptr, "cam1001"};
    struct Case {
        const char *pszUri;
        int nProg;
    } cases[] = {
        {"PROG_CHN0", 0},     {"PROG_CHN1", 1},       {"PROG_CHN2", -1}, // no program in that slot
        {"PROG_CHN4", -1},    {"PROG_CHN", -1},       {"PROG_CHN01", -1},
        {"prog_chn0", -1},    {"ch1-s2", 1},          {"/ch1-s1", 0},
        {"cam1001", 3},       {"rtsp://127.0.0.1:8554/ch1-s2", 1},
        {"rtsp://h", -1},     {"orvex_cif.sdp", -1},  {"0.sdp", -1},
        {"", -1},             {"ch1-s3", -1},         {"ch1-s1/x", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CamProgramOfUri(c.pszUri, apszNames, 4), c.nProg) << c.pszUri;
    EXPECT_EQ(CamProgramOfUri("PROG_CHN3", apszNames, 3), -1); // beyond the table
}

TEST(CamReq, SyncTimeFields)
{
    struct Case {
        const char *pszParam;
        bool bOk;
    } cases[] = {
        {"20240131-235959", true},  {"19700101-000000", true},  {"20991231-235959", true},
        {"20240229-120000", true},  {"20000229-120000", true},  {"19690101-000000", false},
        {"21000101-000000", false}, {"20231301-000000", false}, {"20230001-000000", false},
        {"20230229-000000", false}, {"19000229-000000", false}, {"20230431-000000", false},
        {"20230100-000000", false}, {"20230101-240000", false}, {"20230101-236000", false},
        {"20230101-235960", false}, {"2023011-235959", false},  {"20230101-23595", false},
        {"20230101 235959", false}, {"20230101-2359590", false}, {"2023o101-235959", false},
        {"+2023101-235959", false}, {"", false},
    };
    for (const Case &c : cases) {
        struct tm tm;
        EXPECT_EQ(CamParseSyncTime(c.pszParam, &tm), c.bOk ? 1 : 0) << c.pszParam;
    }
    EXPECT_EQ(CamParseSyncTime(nullptr, nullptr), 0);

    struct tm tm;
    ASSERT_EQ(CamParseSyncTime("20240131-235959", &tm), 1);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 0);
    EXPECT_EQ(tm.tm_mday, 31);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_sec, 59);
    // Read as local time (UTC here), plus 1 s, plus the zone's 480 minutes:
    // 2024-02-01 08:00:00 UTC.
    const char *pszTz = getenv("TZ");
    std::string strOld = pszTz ? pszTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(CamSyncTimeValue(&tm, 480), (time_t)1706774400);
    EXPECT_EQ(CamSyncTimeValue(&tm, 0), (time_t)1706745600);
    EXPECT_EQ(CamSyncTimeValue(&tm, -60), (time_t)1706742000);
    if (pszTz)
        setenv("TZ", strOld.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(CamReq, QueueRepliesAndRespondTexts)
{
    char sz[1028];
    EXPECT_EQ(CamFormatControlReply(sz, sizeof sz, "reboot", nullptr, 1),
              (int)strlen("CAMCONTROL\r\nCamAction: reboot\r\nActionParam: (null)\r\nResult: OK\r\n\r\n"));
    EXPECT_STREQ(sz, "CAMCONTROL\r\nCamAction: reboot\r\nActionParam: (null)\r\nResult: OK\r\n\r\n");
    CamFormatControlReply(sz, sizeof sz, "insertidr", "none", 0);
    EXPECT_STREQ(sz, "CAMCONTROL\r\nCamAction: insertidr\r\nActionParam: none\r\nResult: FAILED\r\n\r\n");
    CamFormatInfoReply(sz, sizeof sz, "getcamtime", 1, "The camera's time: 2024-02-01 08:00:00");
    EXPECT_STREQ(sz, "GETCAMINFO\r\nGetInfoType: getcamtime\r\nResult: OK\r\nThe camera's time: 2024-02-01 08:00:00");
    CamFormatInfoReply(sz, sizeof sz, "x", 0, "");
    EXPECT_STREQ(sz, "GETCAMINFO\r\nGetInfoType: x\r\nResult: FAILED\r\n");
    // Cut to the text field with its zero byte.
    std::string strLong(1023, 'a');
    EXPECT_EQ(CamFormatInfoReply(sz, sizeof sz, "getalarmlist", 1, strLong.c_str()), 1027);
    EXPECT_EQ(strlen(sz), 1027u);

    std::string s;
    EXPECT_EQ(CamRespondText("Remote reboot OK\r\n", &s), 1);
    EXPECT_EQ(s, "Remote reboot OK");
    EXPECT_EQ(CamRespondText("Start voice OK", &s), 1);
    EXPECT_EQ(s, "Start voice OK");
    EXPECT_EQ(CamRespondText("a\r\nForward: 600 b", &s), 0);
    EXPECT_EQ(CamRespondText("\r\n", &s), 0);
    EXPECT_EQ(CamRespondText(nullptr, &s), 0);
}

} // namespace
