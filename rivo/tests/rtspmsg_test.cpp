// The request-head parser, header lookup, URI unescaping, Date and reply texts.
#include "server/rtspmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds copies of the parse results as std::string, so a test can compare them after the message
// has been reset or the input buffer is gone.
struct Parsed {
    int nResult;
    std::string strMethod, strUri, strProto, strVersion;
    int nHeadLen;
};

Parsed Parse(const std::string &strHead, RtspMessage *pMsg)
{
    // The parser gets a writable copy with a NUL behind it, while the length passed below leaves
    // that NUL out. The length comes from the string's size, not from strlen, so a NUL inside a
    // test head is counted as input.
    std::vector<char> buf(strHead.begin(), strHead.end());
    buf.push_back('\0');
    Parsed p;
    p.nResult = ParseRtspMessage(pMsg, buf.data(), strHead.size());
    // These fields are read whatever the result was, so StrText has to give usable text even for a
    // message whose head was refused or is still incomplete.
    p.strMethod = StrText(&pMsg->strMethod);
    p.strUri = StrText(&pMsg->strUri);
    p.strProto = StrText(&pMsg->strProtocol);
    p.strVersion = StrText(&pMsg->strVersion);
    p.nHeadLen = pMsg->nHeadLen;
    return p;
}

// One row of the table below. The head is a std::string, not a char pointer, because one row holds
// a NUL byte and others are put together from long URIs.
struct HeadCase {
    const char *pszName;
    std::string strHead;
    // 1 means the head was read, -1 that it was refused, and 0 that the last line is not finished
    // and more bytes are needed.
    int nResult;
    const char *pszMethod; // checked when the result is 1
    const char *pszUri;
    const char *pszProto;
    const char *pszVersion;
};

TEST(RtspParse, RequestLinesAndHeads)
{
    const std::string strUri300 = "rtsp://h/" + std::string(291, 'a');
    // Must outlive the table: its row keeps the c_str() pointer as the expected URI.
    const std::string strUri255 = std::string(255, 'b');
    // Two neighbouring outcomes are easy to mix up. A head whose last header line has its CRLF but
    // no blank line after it counts as complete (1), while one that stops inside a header line
    // gives 0. A request line without its CRLF is not waited for but refused with -1.
    const std::vector<HeadCase> cases = {
        {"options star", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1, "OPTIONS", "*", "RTSP", "1.0"},
        {"describe", "DESCRIBE rtsp://10.0.0.5/ch1-s1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", 1, "DESCRIBE",
         "rtsp://10.0.0.5/ch1-s1", "RTSP", "1.0"},
        {"http get", "GET /x HTTP/1.1\r\n\r\n", 1, "GET", "/x", "HTTP", "1.1"},
        {"tab separated", "OPTIONS\t*\tRTSP/1.0\r\n\r\n", 1, "OPTIONS", "*", "RTSP", "1.0"},
        {"escaped uri", "DESCRIBE rtsp://h/%41b%4 RTSP/1.0\r\n\r\n", 1, "DESCRIBE", "rtsp://h/Ab%4", "RTSP",
         "1.0"},
        {"not hex stays", "DESCRIBE /%zz%g1% RTSP/1.0\r\n\r\n", 1, "DESCRIBE", "/%zz%g1%", "RTSP", "1.0"},
        {"uri of 255", "DESCRIBE " + strUri255 + " RTSP/1.0\r\n\r\n", 1, "DESCRIBE", strUri255.c_str(),
         "RTSP", "1.0"},
        {"used up without blank line", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 1, "OPTIONS", "*", "RTSP", "1.0"},
        {"two tokens", "OPTIONS *\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"third token without slash", "OPTIONS * RTSP1.0\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"protocol split by blank", "OPTIONS * RTSP /1.0\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"empty version", "OPTIONS * RTSP/\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"status line", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"status line with slash", "RTSP/1.0 200 OK/x\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"leading blank", " OPTIONS * RTSP/1.0\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"empty first line", "\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"no line end at all", "OPTIONS * RTSP/1.0", -1, nullptr, nullptr, nullptr, nullptr},
        {"method with control byte", "OPT\x01IONS * RTSP/1.0\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"uri of 300", "DESCRIBE " + strUri300 + " RTSP/1.0\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"uri with %00", "DESCRIBE rtsp://h/a%00.rvf RTSP/1.0\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"uri with %0d%0a", "DESCRIBE rtsp://h/a%0d%0aX:%20y RTSP/1.0\r\n\r\n", -1, nullptr, nullptr, nullptr,
         nullptr},
        {"empty value", "OPTIONS * RTSP/1.0\r\nSession:\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"blank value", "OPTIONS * RTSP/1.0\r\nSession:   \r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"line without colon", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nBogus\r\n\r\n", -1, nullptr, nullptr, nullptr,
         nullptr},
        {"empty name", "OPTIONS * RTSP/1.0\r\n: x\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"bare LF", "OPTIONS * RTSP/1.0\r\nCSeq: 1\nX: y\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"bare CR", "OPTIONS * RTSP/1.0\r\nX: a\rb\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"NUL byte", std::string("OPTIONS * RTSP/1.0\r\nX: a\0b\r\n\r\n", 31), -1, nullptr, nullptr, nullptr,
         nullptr},
        {"folded first header", "OPTIONS * RTSP/1.0\r\n  more\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr},
        {"last line without colon, no CRLF yet", "OPTIONS * RTSP/1.0\r\nCSeq", 0, nullptr, nullptr, nullptr,
         nullptr},
        {"last line with colon, no CRLF yet", "OPTIONS * RTSP/1.0\r\nCSeq: 1", 0, nullptr, nullptr, nullptr,
         nullptr},
    };
    for (const HeadCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        RtspMessage msg;
        // A fresh message for each row, so nothing from an earlier head can make a later row pass.
        RtspMessageInit(&msg);
        Parsed p = Parse(c.strHead, &msg);
        EXPECT_EQ(p.nResult, c.nResult);
        // On refused and unfinished heads the expected texts are null pointers, so they must not
        // be compared.
        if (c.nResult == 1) {
            EXPECT_EQ(p.strMethod, c.pszMethod);
            EXPECT_EQ(p.strUri, c.pszUri);
            EXPECT_EQ(p.strProto, c.pszProto);
            EXPECT_EQ(p.strVersion, c.pszVersion);
            // No row has bytes behind its head, so the head length is the whole input, line ends
            // and any closing blank line included.
            EXPECT_EQ(p.nHeadLen, (int)c.strHead.size());
            EXPECT_EQ(msg.bComplete, 1);
        }
        RtspMessageReset(&msg);
    }
}

// A refused head tells the status to answer with and, when it can be read,
// the CSeq of the request.
TEST(RtspParse, RefusalStatusAndCSeq)
{
    // 9 + 247 characters make 256, one more than the limit, which is answered with 414 instead of
    // the general 400.
    const std::string strUri256 = "rtsp://h/" + std::string(247, 'a');
    // Each "%41" is three characters on the wire and one "A" once decoded: 9 + 300 sent, 9 + 100
    // kept. The limit applies to the decoded length, so this URI passes.
    std::string strEscaped = "rtsp://h/"; // 309 characters sent, 109 after unescaping
    for (int i = 0; i < 100; ++i)
        strEscaped += "%41";
    struct Case {
        const char *pszName;
        std::string strHead;
        // nError is the status to answer with, and bCSeq tells whether a CSeq could be read. In
        // the row that succeeds these are not looked at, which is why it lists 0 although its head
        // carries a CSeq.
        int nResult, nError, bCSeq;
        uint32_t uCSeq;
    } aCases[] = {
        {"uri of 256", "DESCRIBE " + strUri256 + " RTSP/1.0\r\nCSeq: 12\r\n\r\n", -1, 414, 1, 12},
        {"escapes count once", "DESCRIBE " + strEscaped + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1, 0, 0, 0},
        {"bad line before CSeq", "OPTIONS * RTSP/1.0\r\nBogus\r\ncseq :  77\r\n\r\n", -1, 400, 1, 77},
        {"bad line after CSeq", "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nBogus\r\n\r\n", -1, 400, 1, 5},
        {"status line", "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n", -1, 400, 1, 3},
        {"%00 in the uri", "DESCRIBE /a%00 RTSP/1.0\r\nCSeq: 4\r\n\r\n", -1, 400, 1, 4},
        {"no CSeq", "OPTIONS *\r\nX: y\r\n\r\n", -1, 400, 0, 0},
        {"CSeq not a number", "OPTIONS *\r\nCSeq: x\r\n\r\n", -1, 400, 0, 0},
        {"CSeq beyond 32 bits", "OPTIONS *\r\nCSeq: 99999999999\r\n\r\n", -1, 400, 0, 0},
    };
    // The rows show that a bad line does not end the search for the CSeq. In "bad line before
    // CSeq" the number 77 is still found behind "Bogus", even with lower-case letters and a blank
    // before the colon.
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszName);
        RtspMessage msg;
        RtspMessageInit(&msg);
        Parsed p = Parse(c.strHead, &msg);
        EXPECT_EQ(p.nResult, c.nResult);
        if (c.nResult < 0) {
            EXPECT_EQ(msg.nError, c.nError);
            EXPECT_EQ(msg.bErrorCSeq, c.bCSeq);
            // The number has a meaning only with the flag set. 99999999999 is larger than
            // 4294967295, so it must leave the flag at 0 and not show up as a wrapped value.
            if (c.bCSeq) {
                EXPECT_EQ(msg.uErrorCSeq, c.uCSeq);
            }
        }
        RtspMessageReset(&msg);
    }
}

// The name is what remains of the URI without scheme, host, query and closing slashes. A query
// ends at the next slash, not at the end of the text: "/ch1-s1?token=x/trackID=1" becomes
// "/ch1-s1/trackID=1", because players may add the track behind the query.
TEST(RtspParse, RequestProgramName)
{
    struct Case {
        const char *pszUri;
        // When set, the last path part is dropped if another stands before it: "/ch1-s1/trackID=2"
        // gives "/ch1-s1", but "/trackID=1" stays whole. A closing slash is not a part of its own,
        // so "/ch1-s1/" also stays "/ch1-s1".
        int bControl;
        const char *pszName;
    } aCases[] = {
        {"rtsp://10.0.0.5:554/ch1-s1", 0, "/ch1-s1"},
        {"rtsp://10.0.0.5/ch1-s1/", 0, "/ch1-s1"},
        {"rtsp://10.0.0.5/ch1-s1//", 0, "/ch1-s1"},
        {"rtsp://10.0.0.5/ch1-s1?token=x&y=2", 0, "/ch1-s1"},
        {"rtsp://10.0.0.5/ch1-s1/?token=x", 0, "/ch1-s1"},
        {"rtsp://h/ch1-s1?token=x/trackID=1", 0, "/ch1-s1/trackID=1"},
        {"rtsp://h/ch1-s1?token=x/trackID=1", 1, "/ch1-s1"},
        {"rtsp://h/ch1-s1/trackID=2?token=x", 1, "/ch1-s1"},
        {"rtsp://h/ch1-s1/trackID=2", 1, "/ch1-s1"},
        {"rtsp://h/ch1-s1/", 1, "/ch1-s1"},
        {"rtsp://h/2026/a.rvf/trackID=1", 1, "/2026/a.rvf"},
        {"rtsp://h/trackID=1", 1, "/trackID=1"},
        {"rtsp://h/", 0, "/"},
        {"rtsp://h", 0, ""},
        {"rtsp://h?x=1", 0, ""},
        {"/ch1", 0, "/ch1"},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszUri);
        char sz[64];
        EXPECT_EQ(RequestProgramName(c.pszUri, c.bControl, sz, sizeof sz), 1);
        EXPECT_STREQ(sz, c.pszName);
    }
    // "/ch1-s1" needs 8 bytes with its NUL. With 4 the call fails and leaves an empty string, so a
    // caller can't mistake "/ch" for a program name.
    char szSmall[4];
    EXPECT_EQ(RequestProgramName("rtsp://h/ch1-s1", 0, szSmall, sizeof szSmall), 0);
    EXPECT_STREQ(szSmall, "");
}

TEST(RtspParse, Headers)
{
    RtspMessage msg;
    RtspMessageInit(&msg);
    // The head mixes a repeated name, a folded line, blanks around names and values, and bytes
    // after the blank line that belong to whatever comes next.
    const std::string strHead =
        "SETUP rtsp://h/ch1-s1/trackID=1 RTSP/1.0\r\n"
        "CSeq: 3\r\n"
        "cseq: 4\r\n"
        "Transport: RTP/AVP/TCP;\r\n"
        "\tunicast;interleaved=0-1\r\n"
        "X-Blanks: a  \r\n"
        "Name : spaced\r\n"
        "User-Agent:  \t lead\r\n"
        "\r\n"
        "trailing bytes are not the head's";
    // Parse's buffer is destroyed when it returns, so the values looked up below must be the
    // message's own copies and not pointers into the input.
    Parsed p = Parse(strHead, &msg);
    ASSERT_EQ(p.nResult, 1);
    // The blank line still counts as part of the head; the first byte behind it does not. A caller
    // can use this length to find where the body or the next request begins.
    EXPECT_EQ(p.nHeadLen, (int)(strHead.size() - strlen("trailing bytes are not the head's")));
    // A repeated name replaces the earlier value; names ignore case.
    EXPECT_STREQ(GetHeaderValue(&msg, "CSEQ"), "4");
    // A folded line continues the value with one blank.
    EXPECT_STREQ(GetHeaderValue(&msg, "transport"), "RTP/AVP/TCP; unicast;interleaved=0-1");
    // Values keep trailing blanks and lose leading separators; names are not trimmed.
    EXPECT_STREQ(GetHeaderValue(&msg, "X-Blanks"), "a  ");
    EXPECT_STREQ(GetHeaderValue(&msg, "User-Agent"), "lead");
    // The header was sent as "Name :", so it is stored with the blank and found only when asked
    // for with it.
    EXPECT_EQ(GetHeaderValue(&msg, "Name"), nullptr);
    EXPECT_STREQ(GetHeaderValue(&msg, "Name "), "spaced");
    // A header that was not sent gives nullptr, which a caller must check for before using the
    // text.
    EXPECT_EQ(GetHeaderValue(&msg, "Session"), nullptr);
    RtspMessageReset(&msg);
    // Looking up a header is still allowed after the reset, and nothing of the old head may be
    // found.
    EXPECT_EQ(GetHeaderValue(&msg, "CSeq"), nullptr);
    EXPECT_EQ(msg.bComplete, 0);
}

TEST(RtspParse, ContentLengthValues)
{
    // nMax is the largest value accepted, itself included: with 16383, the text "16383" passes and
    // "16384" fails.
    struct Case {
        const char *pszValue;
        uint32_t nMax;
        int bOk;
        uint32_t nValue;
    };
    // Leading zeros and blanks or tabs behind the digits are allowed; signs, hex, letters and a
    // second number are not. "4294967296" is one above UINT32_MAX and would wrap to 0 if the
    // digits were summed up without an overflow check.
    const Case cases[] = {
        {"0", 16383, 1, 0},          {"100", 16383, 1, 100},    {"00012", 16383, 1, 12},
        {"16383", 16383, 1, 16383}, {"16384", 16383, 0, 0},    {"10 \t", 16383, 1, 10},
        {"+1", 16383, 0, 0},        {"-1", 16383, 0, 0},       {"1a", 16383, 0, 0},
        {"1 2", 16383, 0, 0},       {"0x10", 16383, 0, 0},     {"4294967295", UINT32_MAX, 1, UINT32_MAX},
        {"4294967296", UINT32_MAX, 0, 0}, {"99999999999999999999999", UINT32_MAX, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszValue);
        RtspMessage msg;
        RtspMessageInit(&msg);
        std::string strHead = std::string("ANNOUNCE /a RTSP/1.0\r\nContent-Length: ") + c.pszValue + "\r\n\r\n";
        // Values such as "-1" and "1a" still parse as a head with result 1. The number rules are
        // applied in GetHeaderNumber, so a caller has to check its result.
        ASSERT_EQ(Parse(strHead, &msg).nResult, 1);
        // No row expects 7, so a call that reports success without storing a number is noticed.
        uint32_t n = 7;
        EXPECT_EQ(GetHeaderNumber(&msg, "Content-Length", c.nMax, &n), c.bOk);
        if (c.bOk) {
            EXPECT_EQ(n, c.nValue);
        }
        EXPECT_EQ(GetHeaderNumber(&msg, "CSeq", c.nMax, &n), 0); // absent
        RtspMessageReset(&msg);
    }
}

TEST(RtspParse, UrlUnescape)
{
    struct Case {
        const char *pszIn;
        int bOk;
        const char *pszOut;
    };
    // A percent sign without two hex digits behind it is kept as it is. In "%%41" the first one is
    // followed by "%4", so it stays, and the "%41" after it becomes "A". Decoded NUL, CR and LF
    // are refused in either letter case, and the output is then empty.
    const Case cases[] = {
        {"%41", 1, "A"},       {"a%2fb", 1, "a/b"},     {"%4", 1, "%4"},   {"%", 1, "%"},
        {"%%41", 1, "%A"},     {"%e4%C3", 1, "\xe4\xc3"}, {"%00", 0, ""},  {"a%0Db", 0, ""},
        {"a%0a", 0, ""},       {"", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszIn);
        char szOut[256];
        EXPECT_EQ(UrlUnescape(c.pszIn, szOut, sizeof szOut), c.bOk);
        EXPECT_STREQ(szOut, c.pszOut);
    }
    char szOut[256];
    // The buffer has 256 bytes: 255 characters and the NUL fit, while 256 characters leave no room
    // for it.
    std::string str255(255, 'x'), str256(256, 'x');
    EXPECT_EQ(UrlUnescape(str255.c_str(), szOut, sizeof szOut), 1);
    EXPECT_EQ(UrlUnescape(str256.c_str(), szOut, sizeof szOut), 0);
    // Escapes count after decoding: 255 decoded characters fit.
    std::string strEsc;
    for (int i = 0; i < 255; ++i)
        strEsc += "%41";
    // 765 characters go in and 255 come out, so the size check must count what is written and not
    // the length of the input.
    EXPECT_EQ(UrlUnescape(strEsc.c_str(), szOut, sizeof szOut), 1);
    EXPECT_EQ(strlen(szOut), 255u);
}

TEST(RtspParse, Body)
{
    RtspMessage msg;
    RtspMessageInit(&msg);
    // Adding nothing from a null pointer is a success and leaves the length at 0.
    EXPECT_EQ(AppendBody(&msg, nullptr, 0), 1);
    EXPECT_EQ(msg.nBodyLen, 0u);
    EXPECT_EQ(AppendBody(&msg, "v=0\r\n", 5), 1);
    EXPECT_EQ(AppendBody(&msg, "m=video", 7), 1);
    EXPECT_EQ(msg.nBodyLen, 12u);
    // The length is 5 + 7 = 12, and comparing as a C string also needs a NUL behind those 12
    // bytes, which the length doesn't count.
    EXPECT_STREQ(msg.pBody, "v=0\r\nm=video");
    // Pointer and length are cleared together, and the reset below then runs on a message whose
    // body has already gone.
    FreeBody(&msg);
    EXPECT_EQ(msg.nBodyLen, 0u);
    EXPECT_EQ(msg.pBody, nullptr);
    RtspMessageReset(&msg);
}

TEST(RtspReply, DateText)
{
    char sz[RTSP_DATE_SIZE];
    // tm_year counts from 1900 and tm_mon from 0, so 0 is January and 11 below is December. timegm
    // reads the fields as UTC, which keeps the test independent of the machine's time zone.
    struct tm t = {};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    EXPECT_STREQ(MakeDateTextAt(timegm(&t), sz, sizeof sz), "Fri, 01 Jan 2027 00:00:00 GMT");
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 6;
    t.tm_min = 28;
    t.tm_sec = 17;
    EXPECT_STREQ(MakeDateTextAt(timegm(&t), sz, sizeof sz), "Mon, 14 Dec 2026 06:28:17 GMT");
}

TEST(RtspReply, Texts)
{
    char sz[512];
    size_t n = RtspFormatReply(sz, sizeof sz, RTSP_200, REPLY_LONG | REPLY_DATE, 7,
                               "Public: DESCRIBE, SETUP, PLAY, TEARDOWN, SET_PARAMETER, GETCAMINFO, CAMCONTROL\r\n",
                               0, "Fri, 01 Jan 2027 00:00:00 GMT", nullptr);
    EXPECT_STREQ(sz, "RTSP/1.0 200 OK\r\nServer: RIVO/2.3.1.2\r\nCSeq: 7\r\n"
                     "Public: DESCRIBE, SETUP, PLAY, TEARDOWN, SET_PARAMETER, GETCAMINFO, CAMCONTROL\r\n"
                     "Pragma: no-cache\r\nCache-Control: no-cache\r\nDate: Fri, 01 Jan 2027 00:00:00 GMT\r\n\r\n");
    // The returned size is the text's length without its NUL.
    EXPECT_EQ(n, strlen(sz));
    RtspFormatReply(sz, sizeof sz, RTSP_403, REPLY_NO_SERVER, 9, nullptr, 0, nullptr, nullptr);
    EXPECT_STREQ(sz, "RTSP/1.0 403 Forbidden\r\nCSeq: 9\r\n\r\n");
    // The session number is written in hex with 0x in front, and the second block of headers comes
    // last, behind the date. The date text is copied as given, so "D" is enough here.
    RtspFormatReply(sz, sizeof sz, RTSP_200, REPLY_LONG | REPLY_SESSION | REPLY_DATE, 3, nullptr, 0x1a2bu,
                    "D", "RTP-Info: url=x\r\n");
    EXPECT_STREQ(sz, "RTSP/1.0 200 OK\r\nServer: RIVO/2.3.1.2\r\nCSeq: 3\r\nPragma: no-cache\r\n"
                     "Cache-Control: no-cache\r\nSession: 0x1a2b\r\nDate: D\r\nRTP-Info: url=x\r\n\r\n");
    // The status chosen also decides the protocol in the first line, here HTTP/1.1. With
    // REPLY_NO_CSEQ the 0 passed as CSeq is not written.
    RtspFormatReply(sz, sizeof sz, HTTP_400_MISMATCH, REPLY_NO_CSEQ | REPLY_LONG, 0, nullptr, 0, nullptr,
                    "Connection: Close\r\n");
    EXPECT_STREQ(sz, "HTTP/1.1 400 Bad Request(Content Types Mismatched)\r\nServer: RIVO/2.3.1.2\r\n"
                     "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: Close\r\n\r\n");
    // The session timeout, once set, goes with every Session line.
    RtspSetSessionTimeout(30);
    RtspFormatReply(sz, sizeof sz, RTSP_200, REPLY_SESSION, 4, nullptr, 0x1a2bu, nullptr, nullptr);
    // The timeout is shared by the whole process, so it goes back to 0 before any other reply is
    // formatted.
    RtspSetSessionTimeout(0);
    EXPECT_STREQ(sz, "RTSP/1.0 200 OK\r\nServer: RIVO/2.3.1.2\r\nCSeq: 4\r\nSession: 0x1a2b;timeout=30\r\n\r\n");
    // A reply that does not fit is not sent cut.
    char szSmall[40];
    // Status line and Server line take 17 + 22 = 39 characters, which with a NUL just fill the 40
    // bytes, so the text runs out of room at the CSeq line. The call then gives 0 and an empty
    // string.
    EXPECT_EQ(RtspFormatReply(szSmall, sizeof szSmall, RTSP_200, REPLY_LONG, 1, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_STREQ(szSmall, "");
}

} // namespace
