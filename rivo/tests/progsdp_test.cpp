// Program session descriptions: the pushed SDP read into tracks, and the
// name and attribute helpers.
#include "rtp/progsdp.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

// What an older pusher announced for H.264 + G.711 + data (no "t=" line, the
// data track as "m=data").
const char *const g_pszPushed =
    "v=0\r\no=- 1700000000 1700000000 IN IP4 0.0.0.0\r\ns=ch1-s1\r\nc=IN IP4 0.0.0.0\r\n"
    "a=DevVer:doduru2\r\na=GroupName:Hall\r\na=NickName:Front door\r\na=CfgSection:PROG_CHN0\r\n"
    "a=voiceout:0\r\n"
    "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
    "a=fmtp:96 profile-level-id=42001F; sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==; "
    "packetization-mode=1\r\nb=AS:3000\r\na=framesize:96 1280-720\r\na=cliprect:0,0,720,1280\r\n"
    "a=framerate:25\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\na=rtpmap:0 PCMU/8000/1\r\n"
    "a=fmtp:0 octet-align=1\r\nb=AS:64\r\n"
    "m=data 0 RTP/AVP 98\r\na=control:trackID=3\r\na=rtpmap:98 X-PLIM/1000\r\n"
    "a=fmtp:98 octet-align=1\r\nb=AS:2\r\n";

// Hands the text over by pointer and length and returns the info by value. The defaults stand for
// a live program with no duration passed in. pnOk may stay null when a test judges the info alone.
ProgramSdpInfo Parse(const std::string &sdp, int bLive = 1, uint32_t uDuration = 0, int *pnOk = nullptr)
{
    ProgramSdpInfo info;
    int nOk = SdpParseTracks(sdp.data(), sdp.size(), bLive, uDuration, &info);
    if (pnOk)
        *pnOk = nOk;
    return info;
}

TEST(SdpParseTracks, PushedDescription)
{
    int nOk = 0;
    ProgramSdpInfo info = Parse(g_pszPushed, 1, 0, &nOk);
    ASSERT_EQ(1, nOk);
    // Fatal, because the checks below read aTracks[0] to aTracks[2].
    ASSERT_EQ(3, info.nTracks);
    EXPECT_EQ(0, info.nVideoTrack);
    EXPECT_EQ(1, info.nAudioTrack);
    EXPECT_EQ(2, info.nDataTrack);
    const ProgramTrack &v = info.aTracks[0], &a = info.aTracks[1], &d = info.aTracks[2];
    EXPECT_EQ((uint32_t)TRACK_H264, v.uType);
    EXPECT_STREQ("H264", v.szEncoding);
    EXPECT_EQ(96, v.nPayloadType);
    EXPECT_EQ(1000u, v.uClockRate);
    EXPECT_EQ(1, v.nTrackId);
    // a=framesize gives width-height (1280-720), while a=cliprect ends in height,width (720,1280).
    // This block has both, and they agree.
    EXPECT_EQ(1280, v.nWidth);
    EXPECT_EQ(720, v.nHeight);
    EXPECT_EQ(10000, v.nKindConst);
    // The channels follow from the track's index, not from its track id: RTP on 2 * index and RTCP
    // on the next one. The data track at index 2 therefore gets 4 and 5, though its id is 3.
    EXPECT_EQ(0, v.nRtpChannel);
    EXPECT_EQ(1, v.nRtcpChannel);
    EXPECT_EQ((uint32_t)TRACK_G711, a.uType);
    EXPECT_EQ(0, a.nPayloadType);
    EXPECT_EQ(8000u, a.uClockRate);
    EXPECT_EQ(8000u, a.uSampleRate);
    EXPECT_EQ(1, a.nChannels);
    EXPECT_EQ(2, a.nTrackId);
    EXPECT_EQ(16, a.nKindConst);
    EXPECT_EQ(2, a.nRtpChannel);
    EXPECT_EQ((uint32_t)TRACK_DATA, d.uType);
    EXPECT_EQ(98, d.nPayloadType);
    EXPECT_EQ(3, d.nTrackId);
    EXPECT_EQ(4, d.nRtpChannel);
    EXPECT_EQ(5, d.nRtcpChannel);
}

// One bad block refuses the whole description: in the row with track id 1 used twice, each block
// could be read on its own, yet the result is 0. A media kind the parser does not know is merely
// skipped, and the rest is kept.
TEST(SdpParseTracks, CasesTable)
{
    const std::string head = "v=0\r\ns=x\r\n";
    // The fields ending in 0 describe the first track and are filler where nOk is 0. Without
    // a=control the track id is the position among the accepted blocks, so the video behind the
    // skipped m=message block gets 1, not 2. Static types need no a=rtpmap: 26 gives JPEG at 90000
    // and 8 gives G.711 at 8000.
    struct Case {
        const char *pszName;
        std::string sdp;
        int nOk;
        int nTracks;
        uint32_t uType0;
        int nTrackId0;
        uint32_t uRate0;
    } cases[] = {
        {"JPEG by static type, no rtpmap", head + "m=video 0 RTP/AVP 26\r\na=control:trackID=1\r\n", 1, 1,
         TRACK_JPEG, 1, 90000},
        {"PCMA by static type", head + "m=audio 0 RTP/AVP 8\r\na=control:trackID=4\r\n", 1, 1,
         TRACK_G711, 4, 8000},
        {"AMR normalised", head + "m=audio 0 RTP/AVP 97\r\na=control:trackID=2\r\na=rtpmap:97 AMR/8000/1\r\n",
         1, 1, TRACK_AMR_NB, 2, 8000},
        {"SAWB is AMR-WB", head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 SAWB/16000\r\n", 1, 1, TRACK_AMR_WB,
         1, 16000},
        {"control given as a URL", head + "m=video 0 RTP/AVP 96\r\na=control:rtsp://h/p/streamid=7\r\n"
                                          "a=rtpmap:96 H264/90000\r\n",
         1, 1, TRACK_H264, 7, 90000},
        {"no control: position", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", 1, 1, TRACK_H264,
         1, 90000},
        {"MJPEG", head + "m=video 0 RTP/AVP 100\r\na=rtpmap:100 MJPEG/90000\r\n", 1, 1, TRACK_JPEG, 1, 90000},
        {"unsupported video keeps plain type", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n", 1, 1,
         TRACK_VIDEO, 1, 90000},
        {"unknown media skipped", head + "m=message 0 RTP/AVP 99\r\na=rtpmap:99 X/1000\r\n"
                                         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/1000\r\n",
         1, 1, TRACK_H264, 1, 1000},
        {"application is the data track", head + "m=application 0 RTP/AVP 98\r\na=rtpmap:98 X-PLIM/1000\r\n", 1, 1,
         TRACK_DATA, 1, 1000},
        {"bare LF line ends", "v=0\ns=x\nm=video 0 RTP/AVP 96\na=control:trackID=1\na=rtpmap:96 H264/1000\n", 1,
         1, TRACK_H264, 1, 1000},
        {"rtpmap of the next block does not count",
         head + "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:96 H264/1000\r\n",
         0, 0, 0, 0, 0},
        {"clock rate 0", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/0\r\n", 0, 0, 0, 0, 0},
        {"rtpmap without clock", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264\r\n", 0, 0, 0, 0, 0},
        {"audio channels 0", head + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/0\r\n", 0, 0, 0, 0, 0},
        {"framesize without '-'", head + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/1000\r\n"
                                         "a=framesize:96 1280x720\r\n",
         0, 0, 0, 0, 0},
        {"same track id twice", head + "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n"
                                       "m=audio 0 RTP/AVP 0\r\na=control:trackID=1\r\n",
         0, 0, 0, 0, 0},
        {"m-line without format", head + "m=video 0 RTP/AVP\r\na=rtpmap:96 H264/1000\r\n", 0, 0, 0, 0, 0},
        {"no media", head, 0, 0, 0, 0, 0},
        {"payload type above 127", head + "m=video 0 RTP/AVP 300\r\n", 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        int nOk = -1;
        ProgramSdpInfo info = Parse(c.sdp, 1, 0, &nOk);
        EXPECT_EQ(c.nOk, nOk) << c.pszName;
        // After a refusal the contents of info are not part of what is checked.
        if (nOk != 1)
            continue;
        EXPECT_EQ(c.nTracks, info.nTracks) << c.pszName;
        EXPECT_EQ(c.uType0, info.aTracks[0].uType) << c.pszName;
        EXPECT_EQ(c.nTrackId0, info.aTracks[0].nTrackId) << c.pszName;
        EXPECT_EQ(c.uRate0, info.aTracks[0].uClockRate) << c.pszName;
    }
}

TEST(SdpParseTracks, SizesFromFramesizeOrCliprectOfTheirOwnBlock)
{
    // The first block has just a=cliprect:0,0,480,640, read as height 480 and width 640, and the
    // second just a=framesize. Neither has a=control, so their ids come from their positions and
    // do not clash.
    ProgramSdpInfo info = Parse("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/1000\r\na=cliprect:0,0,480,640\r\n"
                                "m=video 0 RTP/AVP 26\r\na=framesize:26 320-240\r\n");
    ASSERT_EQ(2, info.nTracks);
    EXPECT_EQ(640, info.aTracks[0].nWidth);
    EXPECT_EQ(480, info.aTracks[0].nHeight);
    EXPECT_EQ(320, info.aTracks[1].nWidth);
    EXPECT_EQ(240, info.aTracks[1].nHeight);
    EXPECT_EQ(0, info.nVideoTrack) << "the first video block is the video track";
}

TEST(SdpParseTracks, AtMostFourTracks)
{
    std::string sdp;
    // Six blocks with ids 1 to 6 are offered. The first four stay in order, so index 3 holds id 4,
    // and the last two are dropped.
    for (int i = 1; i <= 6; i++)
        sdp += "m=audio 0 RTP/AVP 0\r\na=control:trackID=" + std::to_string(i) + "\r\n";
    ProgramSdpInfo info = Parse(sdp);
    EXPECT_EQ(4, info.nTracks);
    EXPECT_EQ(4, info.aTracks[3].nTrackId);
}

TEST(SdpParseTracks, FileProgramsRangeAndClock)
{
    const std::string body = "m=video 0 RTP/AVP 96\r\na=control:trackID=1\r\na=rtpmap:96 H264/1000\r\n";
    // The range is in seconds and the stored duration in milliseconds, so 61.25 becomes 61250. The
    // track takes the same value as the program.
    ProgramSdpInfo info = Parse("a=range:npt=0-61.25\r\n" + body, 0);
    EXPECT_EQ(61250u, info.uDurationMs);
    EXPECT_EQ(61250u, info.aTracks[0].uDurationMs);
    info = Parse("a=Range:npt=0-12\r\n" + body, 0);
    EXPECT_EQ(12000u, info.uDurationMs);
    // A duration argument of 0 leaves the choice to a=range; 5000 replaces the 12000 ms that the
    // line would give.
    info = Parse("a=range:npt=0-12\r\n" + body, 0, 5000);
    EXPECT_EQ(5000u, info.uDurationMs) << "the reader's duration wins";
    info = Parse("a=range:npt=0-12\r\n" + body, 1);
    EXPECT_EQ(0u, info.uDurationMs) << "live programs have none";
    int nOk = -1;
    // 44100 / 1000 is 44.1, so the file program is refused. The same text passes below as a live
    // program, where this rule does not apply.
    Parse("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/2\r\n", 0, 0, &nOk);
    EXPECT_EQ(0, nOk) << "a file program's clock must be whole kHz";
    Parse("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/44100/2\r\n", 1, 0, &nOk);
    EXPECT_EQ(1, nOk);
}

TEST(SdpHelpers, SessionAttributesAndServedPart)
{
    char sz[64];
    EXPECT_EQ(1, SdpGetSessionAttr(g_pszPushed, "GroupName", sz, sizeof(sz)));
    EXPECT_STREQ("Hall", sz);
    EXPECT_EQ(1, SdpGetSessionAttr(g_pszPushed, "NickName", sz, sizeof(sz)));
    EXPECT_STREQ("Front door", sz);
    // In this text a=control stands only below m= lines, where the search does not look. A miss
    // also empties the buffer, so "Front door" from the call before does not survive.
    EXPECT_EQ(0, SdpGetSessionAttr(g_pszPushed, "control", sz, sizeof(sz))) << "media attributes do not count";
    EXPECT_STREQ("", sz);
    char szSmall[4];
    // A value too long for the buffer is cut to size - 1 characters plus the NUL, here 3 of 10.
    // The result is still 1, so it does not tell a caller that the value was cut.
    EXPECT_EQ(1, SdpGetSessionAttr(g_pszPushed, "NickName", szSmall, sizeof(szSmall)));
    EXPECT_STREQ("Fro", szSmall);

    const char *pszAuth = "v=0\r\nm=video 0 RTP/AVP 96\r\na=ProgramAuth:secret\r\na=x\r\n";
    // The served part stops where the a=ProgramAuth line begins, which leaves out that line and
    // also the a=x after it. The line break before it stays, so the part ends with a whole line.
    EXPECT_EQ(strstr(pszAuth, "a=ProgramAuth") - pszAuth, (long)SdpServedLength(pszAuth));
    EXPECT_EQ(strlen(g_pszPushed), SdpServedLength(g_pszPushed));
}

// Viewers get H.264 and the data track at 90 kHz, whatever clock they were
// pushed with, a "t=" line in the session part, the data track as
// "m=application" and the lines in
// RFC 4566's order (pushers write "b=" after "a="); every other line (and
// what follows a=ProgramAuth: nothing) stays as pushed.
TEST(SdpHelpers, ViewerSdpServesH264At90kHz)
{
    const std::string pushed = g_pszPushed;
    // Each b= line now sits directly under its m= line, and the a= lines keep their order among
    // themselves.
    const std::string served =
        "v=0\r\no=- 1700000000 1700000000 IN IP4 0.0.0.0\r\ns=ch1-s1\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=DevVer:doduru2\r\na=GroupName:Hall\r\na=NickName:Front door\r\na=CfgSection:PROG_CHN0\r\n"
        "a=voiceout:0\r\n"
        "m=video 0 RTP/AVP 96\r\nb=AS:3000\r\na=control:trackID=1\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 profile-level-id=42001F; sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==; "
        "packetization-mode=1\r\na=framesize:96 1280-720\r\na=cliprect:0,0,720,1280\r\n"
        "a=framerate:25\r\n"
        "m=audio 0 RTP/AVP 0\r\nb=AS:64\r\na=control:trackID=2\r\na=rtpmap:0 PCMU/8000/1\r\n"
        "a=fmtp:0 octet-align=1\r\n"
        "m=application 0 RTP/AVP 98\r\nb=AS:2\r\na=control:trackID=3\r\na=rtpmap:98 X-PLIM/90000\r\n"
        "a=fmtp:98 octet-align=1\r\n";
    // This input already has two of the changes the builder makes. Expecting the same served text
    // shows that a t= line is not doubled and that m=application passes through.
    std::string current = pushed; // what pusher announces now: t= and m=application
    current.replace(current.find("m=data"), 6, "m=application");
    current.insert(current.find("a=DevVer"), "t=0 0\r\n");
    // The added t= line takes the line end of the text, and a text that starts at m= gets none. An
    // r= line stays behind its t= line, and lines of one kind, such as b=AS and b=TIAS, keep their
    // order. In the last row 96 is the first format of the m= line, so its map goes from AVC/8000
    // to AVC/90000, while H264/1000 of format 97 stays.
    struct Case {
        const char *pszName;
        std::string sdp;
        std::string expect;
    } aCases[] = {
        {"pushed at 1000 Hz by an older pusher", pushed, served},
        {"pushed with t= and m=application", current, served},
        {"already 90 kHz",
         "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
         "v=0\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"},
        {"other codecs keep theirs, no session part",
         "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n"
         "m=data 0 RTP/AVP 98\r\na=rtpmap:98 X-PLIM/1000\r\n",
         "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\n"
         "m=application 0 RTP/AVP 98\r\na=rtpmap:98 X-PLIM/90000\r\n"},
        {"a t= line is kept, in its place",
         "v=0\r\ns=x\r\na=x:1\r\nt=0 0\r\nr=7d 1h 0 25h\r\nb=AS:9\r\nm=video 0 RTP/AVP 26\r\n",
         "v=0\r\ns=x\r\nb=AS:9\r\nt=0 0\r\nr=7d 1h 0 25h\r\na=x:1\r\nm=video 0 RTP/AVP 26\r\n"},
        {"media lines in their order, unknown ones last",
         "m=video 0 RTP/AVP 26\r\na=x:1\r\nb=AS:5\r\nc=IN IP4 0.0.0.0\r\nq=?\r\ni=cam\r\nb=TIAS:5000\r\n",
         "m=video 0 RTP/AVP 26\r\ni=cam\r\nc=IN IP4 0.0.0.0\r\nb=AS:5\r\nb=TIAS:5000\r\na=x:1\r\nq=?\r\n"},
        {"bare LF line ends", "v=0\ns=x\nm=video 0 RTP/AVP 26\n", "v=0\ns=x\nt=0 0\nm=video 0 RTP/AVP 26\n"},
        {"second format's map and a hidden part",
         "m=video 0 RTP/AVP 96 97\r\na=rtpmap:97 H264/1000\r\na=rtpmap:96 AVC/8000\r\na=ProgramAuth:x\r\n",
         "m=video 0 RTP/AVP 96 97\r\na=rtpmap:97 H264/1000\r\na=rtpmap:96 AVC/90000\r\n"},
    };
    for (const Case &c : aCases) {
        ProgramSdpInfo info = Parse(c.sdp);
        // The viewer text is built from the pushed text together with the info parsed from it, so
        // a row without a track ends the test before that call.
        ASSERT_GE(info.nTracks, 1) << c.pszName;
        if (info.aTracks[0].uType == TRACK_H264) {
            EXPECT_EQ(90000u, info.aTracks[0].uViewClockRate) << c.pszName;
        }
        for (int i = 0; i < info.nTracks; i++)
            if (info.aTracks[i].uType == TRACK_DATA) {
                EXPECT_EQ(90000u, info.aTracks[i].uViewClockRate) << c.pszName;
            }
        char sz[4096];
        // The result is the length without the NUL. The string built from sz and n checks text and
        // length in one step, and strlen then shows that the NUL sits right at n.
        size_t n = SdpBuildViewerSdp(c.sdp.c_str(), &info, sz, sizeof sz);
        EXPECT_EQ(c.expect, std::string(sz, n)) << c.pszName;
        EXPECT_EQ(n, strlen(sz)) << c.pszName;
        // One byte short of the copy and its NUL: refused, not cut.
        char szSmall[4096];
        EXPECT_EQ(0u, SdpBuildViewerSdp(c.sdp.c_str(), &info, szSmall, c.expect.size())) << c.pszName;
    }
    ProgramSdpInfo info = Parse(g_pszPushed);
    // uViewClockRate is the rate served to viewers, kept apart from the pushed uClockRate. G.711
    // stays at 8000, while the data track goes from 1000 to 90000.
    EXPECT_EQ(8000u, info.aTracks[1].uViewClockRate);
    EXPECT_EQ(90000u, info.aTracks[2].uViewClockRate) << "the data track as players time it";
}

// The name is the path of the URI with its leading slash; a URI without a path gives the empty
// string, which is not valid. The rows refuse an empty element (/a//b or a trailing slash), a "."
// or ".." element and a space. A dot that merely begins a longer element is accepted.
TEST(SdpHelpers, NamesTable)
{
    struct Case {
        const char *pszUri;
        const char *pszName;
        int bValid;
        // A file name needs the extension in upper or lower case and something before it: /a.rvf
        // is one, while /.rvf is a valid name but no file.
        int bFile;
    } cases[] = {
        {"rtsp://10.0.0.5:554/ch1-s1", "/ch1-s1", 1, 0},
        {"rtsp://h/cam1001", "/cam1001", 1, 0},
        {"/ch2-s1", "/ch2-s1", 1, 0},
        {"rtsp://h/2026/01/rec_0001.RVF", "/2026/01/rec_0001.RVF", 1, 1},
        {"rtsp://h/a.rvf", "/a.rvf", 1, 1},
        {"rtsp://h/.rvf", "/.rvf", 1, 0},
        {"rtsp://h/../etc/passwd", "/../etc/passwd", 0, 0},
        {"rtsp://h/a//b", "/a//b", 0, 0},
        {"rtsp://h/a b", "/a b", 0, 0},
        {"rtsp://h/", "/", 0, 0},
        {"rtsp://h", "", 0, 0},
        {"rtsp://h/ch1-s1/", "/ch1-s1/", 0, 0},
        // A "." element: the same place as without it, to a client that resolves it.
        {"rtsp://h/./ch1-s1", "/./ch1-s1", 0, 0},
        {"rtsp://h/a/./ch1-s1", "/a/./ch1-s1", 0, 0},
        {"rtsp://h/ch1-s1/.", "/ch1-s1/.", 0, 0},
        {"rtsp://h/.ch1-s1", "/.ch1-s1", 1, 0},
        {"rtsp://h/a/.b/c.rvf", "/a/.b/c.rvf", 1, 1},
    };
    for (const Case &c : cases) {
        const char *pszName = GetProgramName(c.pszUri);
        EXPECT_STREQ(c.pszName, pszName) << c.pszUri;
        EXPECT_EQ(c.bValid, IsValidProgramName(pszName)) << c.pszUri;
        EXPECT_EQ(c.bFile, IsFileProgramName(pszName)) << c.pszUri;
    }
}

} // namespace
